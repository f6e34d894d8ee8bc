// An in-memory page service for testing page-holding modules without a file.
//
// Pages live in a map; NewPage hands out numbers from 2 upwards (as a new
// database does) or pops the free list; FreePage pushes on it. Reads of a page
// never saved fail, as reads past the end of a file do. Individual pages can be
// made unreadable to test damage handling.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "DB/core/page/page.h"

namespace orvn::testing {

class MemHandle {
 public:
  MemHandle() : state_(std::make_shared<State>()) {}

  page::HandleDb Handle() const {
    auto st = state_;
    page::HandleDb h;
    h.NewPage = [st]() -> uint32_t {
      if (!st->free.empty()) {
        uint32_t p = st->free.back();
        st->free.pop_back();
        return p;
      }
      return st->next++;
    };
    h.FreePage = [st](uint32_t pid) {
      st->free.push_back(pid);
      st->freed.push_back(pid);
    };
    h.SavePage = [st](uint32_t pid, std::span<const uint8_t> data) -> util::Error {
      st->saves++;
      st->pages[pid] = page::Bytes(data.begin(), data.end());
      return util::Error();
    };
    h.ReadPage = [st](uint32_t pid, std::span<uint8_t> buf) -> util::Error {
      st->reads++;
      if (st->unreadable.count(pid)) return util::Error::Format("read page %u: injected failure", pid);
      auto it = st->pages.find(pid);
      if (it == st->pages.end()) return util::Error::Format("read page %u: EOF", pid);
      size_t n = std::min(buf.size(), it->second.size());
      std::memcpy(buf.data(), it->second.data(), n);
      if (n < buf.size()) std::memset(buf.data() + n, 0, buf.size() - n);
      return util::Error();
    };
    return h;
  }

  // Page images as stored (nullptr when never saved).
  const page::Bytes* Page(uint32_t pid) const {
    auto it = state_->pages.find(pid);
    return it == state_->pages.end() ? nullptr : &it->second;
  }
  page::Bytes* MutablePage(uint32_t pid) {
    auto it = state_->pages.find(pid);
    return it == state_->pages.end() ? nullptr : &it->second;
  }
  void SetUnreadable(uint32_t pid, bool on = true) {
    if (on)
      state_->unreadable.insert(pid);
    else
      state_->unreadable.erase(pid);
  }
  // Pages freed so far, in order (a page freed twice appears twice).
  const std::vector<uint32_t>& Freed() const { return state_->freed; }
  const std::vector<uint32_t>& FreeList() const { return state_->free; }
  uint32_t NextPage() const { return state_->next; }
  uint64_t Saves() const { return state_->saves; }
  uint64_t Reads() const { return state_->reads; }

 private:
  struct State {
    std::map<uint32_t, page::Bytes> pages;
    std::vector<uint32_t> free;
    std::vector<uint32_t> freed;
    std::set<uint32_t> unreadable;
    uint32_t next = 2;
    uint64_t saves = 0;
    uint64_t reads = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvn::testing

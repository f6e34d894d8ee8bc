// An in-memory page service for testing page-holding modules without a file.
//
// Pages live in a map; NewPage hands out numbers from 2 upwards (as a new
// database does) or pops the free list; FreePage pushes on it. Reads of a page
// never saved fail, as reads past the end of a file do. It offers only the
// copying calls: the fast paths are the service's defaults, so every read and
// save is counted.
//
// Failures can be injected: individual pages made unreadable, allocation
// made to fail as in a store that has run out of pages, or saves made to
// fail.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "DB/core/page/page.h"

namespace orvn::testing {

class MemHandle : public page::HandleDb {
 public:
  uint32_t NewPage() const override {
    if (noPages_) return 0;
    if (!free_.empty()) {
      uint32_t p = free_.back();
      free_.pop_back();
      return p;
    }
    return next_++;
  }
  void FreePage(uint32_t pid) const override {
    free_.push_back(pid);
    freed_.push_back(pid);
  }
  util::Error SavePage(uint32_t pid, std::span<const uint8_t> data) const override {
    if (savesLeft_ == 0) return util::Error::Format("save page %u: injected failure", pid);
    if (savesLeft_ > 0) savesLeft_--;
    saves_++;
    pages_[pid] = page::Bytes(data.begin(), data.end());
    return util::Error();
  }
  util::Error ReadPage(uint32_t pid, std::span<uint8_t> buf) const override {
    reads_++;
    if (unreadable_.count(pid)) return util::Error::Format("read page %u: injected failure", pid);
    auto it = pages_.find(pid);
    if (it == pages_.end()) return util::Error::Format("read page %u: EOF", pid);
    size_t n = std::min(buf.size(), it->second.size());
    std::memcpy(buf.data(), it->second.data(), n);
    if (n < buf.size()) std::memset(buf.data() + n, 0, buf.size() - n);
    return util::Error();
  }

  // Page images as stored (nullptr when never saved).
  const page::Bytes* Page(uint32_t pid) const {
    auto it = pages_.find(pid);
    return it == pages_.end() ? nullptr : &it->second;
  }
  page::Bytes* MutablePage(uint32_t pid) {
    auto it = pages_.find(pid);
    return it == pages_.end() ? nullptr : &it->second;
  }
  void SetUnreadable(uint32_t pid, bool on = true) {
    if (on)
      unreadable_.insert(pid);
    else
      unreadable_.erase(pid);
  }
  // After `n` more saves every save fails (n < 0: never).
  void FailSavesAfter(int64_t n) { savesLeft_ = n; }
  // While on, NewPage returns 0.
  void SetNoPages(bool on = true) { noPages_ = on; }
  // Pages freed so far, in order (a page freed twice appears twice).
  const std::vector<uint32_t>& Freed() const { return freed_; }
  const std::vector<uint32_t>& FreeList() const { return free_; }
  uint32_t NextPage() const { return next_; }
  uint64_t Saves() const { return saves_; }
  uint64_t Reads() const { return reads_; }

 private:
  // The store behind the const door.
  mutable std::map<uint32_t, page::Bytes> pages_;
  mutable int64_t savesLeft_ = -1;
  mutable std::vector<uint32_t> free_;
  mutable std::vector<uint32_t> freed_;
  std::set<uint32_t> unreadable_;
  bool noPages_ = false;
  mutable uint32_t next_ = 2;
  mutable uint64_t saves_ = 0;
  mutable uint64_t reads_ = 0;
};

}  // namespace orvn::testing

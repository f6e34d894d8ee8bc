// Helpers shared by the storage tests: page images and checks of a database
// file's raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "DB/core/HeadPage.h"
#include "DB/core/page/page.h"
#include "DB/core/util/util.h"

namespace orvn::core::testcheck {

using page::kPageSize;
using util::Bytes;

// A full page of pseudo-random bytes (no zero tail).
inline Bytes FullImg(uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(kPageSize);
  for (auto& x : b) x = static_cast<uint8_t>(rng() | 1);
  return b;
}

// A page with a short row-like prefix and zeros after it.
inline Bytes SmallImg(uint32_t seed, size_t used = 120) {
  Bytes b(kPageSize, 0);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < used; i++) b[i] = static_cast<uint8_t>(rng() | 1);
  return b;
}

// The raw file.
struct Disk {
  Bytes bytes;
  HeaderPage h;
  bool headerOk = false;

  explicit Disk(Bytes b) : bytes(std::move(b)) { headerOk = HeaderPage::Decode(bytes, &h).ok(); }
  // The page's image, or an empty array when it lies past the end.
  Bytes Page(uint32_t pid) const {
    uint64_t off = page::PageOffset(pid);
    if (off + kPageSize > bytes.size()) return Bytes();
    return Bytes(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + kPageSize));
  }
};

// Walks the free list on disk and checks it: no cycle, every page below the
// high-water mark holding a free image, the count matching, and no page of
// `inUse` on it. Returns the pages on the list.
inline std::set<uint32_t> CheckFreeList(const Disk& d, const std::set<uint32_t>& inUse, const std::string& ctx) {
  std::set<uint32_t> seen;
  uint32_t p = d.h.FreePageStart;
  while (p != 0) {
    EXPECT_TRUE(seen.insert(p).second) << ctx << ": cycle in the free list at " << p;
    if (seen.size() > d.h.FreePageCount + 1) break;
    EXPECT_LT(p, d.h.NextFreePage) << ctx;
    EXPECT_EQ(inUse.count(p), 0u) << ctx << ": page " << p << " is both free and in use";
    Bytes img = d.Page(p);
    if (img.size() != kPageSize) {
      ADD_FAILURE() << ctx << ": free page " << p << " lies past the end";
      break;
    }
    for (size_t i = 4; i < kPageSize; i++) {
      if (img[i] != 0) {
        ADD_FAILURE() << ctx << ": free page " << p << " is not a free image";
        break;
      }
    }
    p = util::LoadBE32(img.data());
  }
  EXPECT_EQ(seen.size(), d.h.FreePageCount) << ctx;
  return seen;
}

}  // namespace orvn::core::testcheck

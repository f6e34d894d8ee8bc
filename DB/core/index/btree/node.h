// In-memory view of an index node page, shared by the primary and the
// secondary B+tree.
//
// A node owns its 16384-byte image; header fields are read and written in the
// image directly (little-endian IndexHead, see page/page.h), entries lie back
// to back from byte 32. Nothing here trusts the image: Count and EntryLen are
// checked against the page size by Valid() before entries are touched.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "DB/core/page/page.h"

namespace orvn::btree {

using page::Bytes;
using page::Error;
using page::HandleDb;

// A range bound: absent (std::nullopt) leaves that side open; a present bound,
// even an empty one, is compared.
using Bound = std::optional<Bytes>;

// One step of a recorded descent: an internal node visited and the index of
// the entry whose child was followed.
struct btPathEntry {
  uint32_t nodePID = 0;
  int childIdx = 0;
};

struct btNode {
  Bytes buf;  // the page image, kPageSize bytes

  uint8_t* data() { return buf.data(); }
  const uint8_t* data() const { return buf.data(); }

  uint32_t pageID() const { return util::LoadLE32(buf.data() + page::off::kPageID); }
  uint32_t prePage() const { return util::LoadLE32(buf.data() + page::off::kPrePage); }
  uint32_t nextPage() const { return util::LoadLE32(buf.data() + page::off::kNextPage); }
  uint32_t useSize() const { return util::LoadLE32(buf.data() + page::off::kUseSize); }
  uint16_t entryLen() const { return util::LoadLE16(buf.data() + page::off::kEntryLen); }
  uint32_t count() const { return util::LoadLE32(buf.data() + page::off::kCount); }
  bool isLeaf() const { return buf[page::off::kIsLeaf] == 1; }
  uint8_t indexType() const { return buf[page::off::kIndexType]; }

  void setPrePage(uint32_t v) { util::StoreLE32(buf.data() + page::off::kPrePage, v); }
  void setNextPage(uint32_t v) { util::StoreLE32(buf.data() + page::off::kNextPage, v); }
  void setUseSize(uint32_t v) { util::StoreLE32(buf.data() + page::off::kUseSize, v); }
  void setCount(uint32_t v) { util::StoreLE32(buf.data() + page::off::kCount, v); }

  // True when the entry area described by the header fits the page: a node
  // read from disk is only walked when this holds.
  bool Valid() const {
    if (buf.size() != page::kPageSize) return false;
    uint32_t el = entryLen();
    if (el == 0) return count() == 0;
    return static_cast<uint64_t>(count()) * el <= page::kPageSize - page::kIndexHeadSize;
  }

  uint8_t* entry(uint32_t i) { return buf.data() + page::kIndexHeadSize + static_cast<size_t>(i) * entryLen(); }
  const uint8_t* entry(uint32_t i) const {
    return buf.data() + page::kIndexHeadSize + static_cast<size_t>(i) * entryLen();
  }
};

// Inserts the `entryLen`-byte `entry` at position `pos` of the node image
// `img` in place and sets Count and UseSize, provided the image still holds
// `count` entries of `entryLen` bytes and has room for one more. Returns false,
// with the image untouched, when it does not.
inline bool InsertEntryAt(std::span<uint8_t> img, uint32_t count, uint16_t entryLen, uint32_t pos,
                          const uint8_t* entry, uint32_t newUseSize) {
  if (img.size() != page::kPageSize || entryLen == 0 || pos > count) return false;
  uint8_t* p = img.data();
  if (util::LoadLE32(p + page::off::kCount) != count || util::LoadLE16(p + page::off::kEntryLen) != entryLen) {
    return false;
  }
  if (page::kIndexHeadSize + (static_cast<uint64_t>(count) + 1) * entryLen > page::kPageSize) return false;
  uint8_t* at = p + page::kIndexHeadSize + static_cast<size_t>(pos) * entryLen;
  std::memmove(at + entryLen, at, static_cast<size_t>(count - pos) * entryLen);
  std::memcpy(at, entry, entryLen);
  util::StoreLE32(p + page::off::kCount, count + 1);
  util::StoreLE32(p + page::off::kUseSize, newUseSize);
  return true;
}

}  // namespace orvn::btree

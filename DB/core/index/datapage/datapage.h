// Data pages: the pages that hold stored rows.
//
// A stored row is the row's primary id as 8 bytes big-endian followed by the
// row bytes (schema version byte, then the fields), so the row's first field
// starts at byte 9 of the stored row. The page treats everything after the
// first 8 bytes as opaque, except where an operation is told the offset of a
// key inside the stored row.
//
// Page image (16384 bytes, header numbers little-endian):
//    0  1  Type      2
//    1  3  reserved  zero
//    4  4  PageID    the page's own number
//    8  4  PrePage   0 (data pages are not chained)
//   12  4  NextPage  0
//   16  4  UseSize   dataEnd: offset of the first free byte, 40 when empty
//   20  4  count     row records on the page, deleted ones included
//   24  8  smallest primary id (big-endian, a copy of a stored row's head)
//   32  8  largest primary id (big-endian)
//   40  .. row records, back to back in append order, up to dataEnd
//
// Row record: a 4-byte little-endian length word (bits 0..30 the length L of
// the stored row, bit 31 set when the row is deleted) followed by the L bytes
// of the stored row. A delete only sets the flag, an update overwrites the row
// in place when the new one is not longer (the tail of the old slot is zeroed
// and the length word keeps L); only a row that grows (ReplaceRowByPK) moves
// the records behind it.
//
// The image is read shared and copied only when the page is changed, so a
// scan over many pages costs no copies. Load refuses a page whose records
// do not cover its used size; every walk still trusts nothing: a dataEnd
// outside 40..16384, a record count or a length word that does not fit the
// page ends the walk there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvn/errors.h"
#include "DB/core/page/page.h"

namespace orvn::datapage {

using page::Bytes;
using page::Error;
using page::HandleDb;

// "key not found": no live row matches (a value of this package, distinct
// from page::ErrNotFound).
inline const Error errNotFound = Error::New("key not found");
// The stored row does not fit: longer than the slot it replaces, or longer
// than the free room of the page.
inline const Error& errRowTooLarge = orvn::ErrRowTooLarge;

inline constexpr uint32_t kDataHeadSize = 40;
// Largest stored row a fresh page takes: one byte at the end of a page always
// stays free (see IsFull).
inline constexpr uint32_t kMaxStoredRow = page::kPageSize - kDataHeadSize - 4 - 1;  // 16339

namespace dpoff {
inline constexpr uint32_t kCount = 20;
inline constexpr uint32_t kMinPK = 24;
inline constexpr uint32_t kMaxPK = 32;
}  // namespace dpoff

class DataPage {
 public:
  // An empty object; use New or Load.
  DataPage() = default;

  // The object keeps a pointer to the page service: REQUIRES `h` outlives it.
  //
  // A fresh, empty page with a newly allocated number. Nothing is written
  // until Save. Fails when no page can be allocated.
  static Error New(const HandleDb& h, DataPage* out);
  // Reads page `pid`. A page of another type or number, or one whose
  // records do not cover its used size with as many records as its count
  // says, is refused with ErrCorrupt (and noted on `h`).
  static Error Load(const HandleDb& h, uint32_t pid, DataPage* out);

  // Writes dataEnd and count into the image and stores it. The image is
  // handed over to the page store when it can take it; the object stays
  // usable (it reads the stored image back when it is needed again).
  Error Save();

  // Appends a stored row. Refuses, with errRowTooLarge, a row that does not
  // fit into the free part of the page (nothing is written past the page).
  // Nothing is saved.
  Error AppendRow(std::span<const uint8_t> storeRow);
  // True when a stored row of `rowSize` bytes should not be appended:
  // dataEnd + rowSize + 4 >= 16384.
  bool IsFull(uint32_t rowSize) const;

  // Keys are the first 8 bytes of the argument; a shorter key never matches.
  //
  // First live row whose primary id equals the key. The walk stops at the
  // first larger id, so it is only right on pages filled in ascending order.
  std::optional<Bytes> FindRowByPK(std::span<const uint8_t> pkKeyBE) const;
  // First live row whose 8 bytes at `storedOffset` equal the key.
  std::optional<Bytes> FindRowByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset) const;
  // As FindRowByIndexKey, but a view into the page image instead of a copy;
  // valid until the page object is changed or destroyed.
  std::optional<std::span<const uint8_t>> ViewRowByIndexKey(std::span<const uint8_t> indexKeyBE,
                                                           uint32_t storedOffset) const;
  // First live row whose primary id equals the key (no early stop), as a view.
  std::optional<std::span<const uint8_t>> ViewRowByPK(std::span<const uint8_t> pkKeyBE) const;

  // Mark the first matching live row deleted; true when one was marked. When
  // `deletedRow` is given it receives a copy of the marked row. count,
  // dataEnd and the smallest/largest ids do not change; nothing is saved.
  bool DeleteByPK(std::span<const uint8_t> pkKeyBE, Bytes* deletedRow = nullptr);
  bool DeleteByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset, Bytes* deletedRow = nullptr);
  // The live row whose primary id is `pkKeyBE` and whose 8 bytes at
  // `storedOffset` equal `indexKeyBE`.
  bool DeleteByPKAndIndexKey(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> indexKeyBE,
                             uint32_t storedOffset, Bytes* deletedRow = nullptr);

  // Overwrite the first matching live row in place and Save. errNotFound when
  // none matches; errRowTooLarge (page unchanged) when the new stored row is
  // longer than the old one. A shorter row leaves zeros behind it.
  Error UpdateByPK(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> newStoreRow);
  Error FindAndUpdateByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset,
                                std::span<const uint8_t> newStoreRow);
  // Replaces the first live row whose primary id equals the key by a stored
  // row of any length, and Save. A row that is not longer is overwritten in
  // place (as UpdateByPK); a longer one grows its record, moving the records
  // behind it up (nothing refers to a record by its place on the page).
  // errNotFound when no live row matches; errRowTooLarge, page unchanged,
  // when the page has no room for the growth (one byte at the end of a page
  // always stays free, as IsFull keeps it).
  Error ReplaceRowByPK(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> newStoreRow);
  // Where the first live row whose primary id equals the key starts on the
  // page (the offset of its stored row); none when there is none.
  std::optional<uint32_t> RowOffsetByPK(std::span<const uint8_t> pkKeyBE) const;
  // Marks deleted the live row that starts at `rowOffset` (as RowOffsetByPK
  // gave it) when its primary id equals the key; true when it did. Nothing
  // is saved.
  bool DeleteAt(uint32_t rowOffset, std::span<const uint8_t> pkKeyBE, Bytes* deletedRow = nullptr);

  // True when no live row is reachable (an empty page included).
  bool AllDeleted() const;
  // Copies of the live stored rows, in append order.
  std::vector<Bytes> GetAllRows() const;
  // The live stored rows in append order as views into the image (valid
  // during the call only), until `f` returns false; false when it did.
  bool VisitRows(const std::function<bool(std::span<const uint8_t>)>& f) const;

  uint32_t Count() const { return count_; }
  uint32_t DataEnd() const { return dataEnd_; }
  uint32_t PageID() const { return pageID_; }
  // Smallest / largest primary id appended; meaningful only when Count() > 0.
  uint64_t MinPK() const;
  uint64_t MaxPK() const;

 private:
  // One row record met by a walk: the stored row lies at [off, off + len).
  struct Rec {
    uint32_t off;
    uint32_t len;
    bool deleted;
  };

  // Calls f(rec) for each record until f returns true or the walk ends; returns
  // the record f stopped at.
  template <class F>
  std::optional<Rec> walk(F&& f) const;
  template <class Match>
  std::optional<Rec> findLive(Match&& m) const;

  std::span<const uint8_t> image() const;
  uint8_t* mutableImage();
  bool damaged() const { return dataEnd_ < kDataHeadSize || dataEnd_ > page::kPageSize; }
  // What is wrong with the record layout, or null when it is sound.
  const char* layoutDamage() const;
  bool markDeleted(std::optional<Rec> r, Bytes* deletedRow);
  Error overwrite(std::optional<Rec> r, std::span<const uint8_t> newStoreRow);
  void updateMinMax(std::span<const uint8_t> row);

  const HandleDb* handle_ = nullptr;
  uint32_t pageID_ = 0;
  // The image is either shared (read, unchanged) or owned (changed). When
  // both are empty it was handed to the page store by Save and is read back
  // on demand.
  mutable page::PageRef shared_;
  Bytes owned_;
  uint32_t count_ = 0;
  uint32_t dataEnd_ = kDataHeadSize;
};

}  // namespace orvn::datapage

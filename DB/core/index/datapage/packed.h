// Packed data pages: the data pages of a packed primary index.
//
// The page image is that of every data page (datapage.h), used another way:
// a packed page holds the rows of one key range of its table, sorted by key
// (the row's first field, stored-row bytes 9..16, compared as unsigned
// bytes), each key once, and no deleted record. A row is inserted at its
// place and removed for good (the records behind it move), so the records
// cover the used area exactly and the count is the number of rows. The
// smallest and largest primary id in the header bound the ids on the page:
// exact when the page was built whole (BuildPackedPage), widened by inserts,
// left as they are by removals.
//
// The rows of one schema version all have one length, so the records of a
// page are usually all of one length: such a page (its used area a whole
// number of records of the first record's length) is searched by halving;
// any other is walked.
//
// Nothing read is trusted. PackedView checks the header before anything
// else, and every record before it hands it out: a length word that is
// deleted-marked, shorter than a row with a key, or runs past the used area,
// or a walk that does not end exactly at the used area with the count,
// makes the page damaged. The editing functions work on a whole writable
// page image and are only given positions a view of that same image found.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "DB/core/index/datapage/datapage.h"

namespace orvn::datapage {

// Where a row's key lies in a stored row (8-byte primary id, version byte,
// then the first field), and how long it is.
inline constexpr uint32_t kPackedKeyOffset = 9;
inline constexpr uint32_t kPackedKeyLen = 8;
// The shortest stored row that holds a key.
inline constexpr uint32_t kPackedMinRow = kPackedKeyOffset + kPackedKeyLen;
// The largest used length of a packed page: one byte at the end of a page
// always stays free, as on every data page (see DataPage::IsFull).
inline constexpr uint32_t kPackedMaxEnd = page::kPageSize - 1;
// Bytes of records a page holds at most.
inline constexpr uint32_t kPackedRoom = kPackedMaxEnd - kDataHeadSize;

// The key of a stored row. REQUIRES: row.size() >= kPackedMinRow.
inline std::span<const uint8_t> PackedKeyOf(std::span<const uint8_t> row) {
  return row.subspan(kPackedKeyOffset, kPackedKeyLen);
}

// A read-only view of one packed page image (possibly shorter than a page:
// the bytes past it read as zeros).
class PackedView {
 public:
  // A record: its length word at head, the stored row at [head + 4,
  // head + 4 + len).
  struct Rec {
    uint32_t head = 0;
    uint32_t len = 0;
    uint32_t row() const { return head + 4; }
    uint32_t end() const { return head + 4 + len; }
  };
  // Where a key lies or would go: the index of the first row whose key is
  // not below it (Count() when there is none), its record (head is the used
  // length when there is none), and whether that row's key equals it.
  struct Pos {
    uint32_t index = 0;
    Rec rec;
    bool exact = false;
  };

  PackedView() = default;

  // False when `img` is not the image of a sound-looking data page `pid`:
  // type, page number, a used length within 40..16383 that the image holds,
  // a count the used area can hold.
  bool Open(std::span<const uint8_t> img, uint32_t pid);

  uint32_t Count() const { return count_; }
  uint32_t DataEnd() const { return dataEnd_; }
  uint32_t Free() const { return kPackedMaxEnd - dataEnd_; }
  std::span<const uint8_t> Image() const { return img_; }
  // Whether a search or walk met damage (see above) since Open.
  bool Damaged() const { return damaged_; }

  std::span<const uint8_t> Row(const Rec& r) const { return img_.subspan(r.row(), r.len); }
  std::span<const uint8_t> KeyAt(const Rec& r) const { return img_.subspan(r.row() + kPackedKeyOffset, kPackedKeyLen); }

  // The first record (none on an empty or damaged page), and the one after
  // `r` (none after the last); a damaged record ends the walk and marks the
  // view damaged.
  bool First(Rec* r) const;
  bool Next(const Rec& cur, uint32_t curIndex, Rec* r) const;
  // Every record in order; false (with the view damaged) when the walk does
  // not cover the used area with exactly Count() records.
  bool Records(std::vector<Rec>* out) const;
  // The search; on a damaged page Pos{} with the view damaged.
  Pos LowerBound(std::span<const uint8_t> key) const;
  // The last record; none on an empty or damaged page.
  bool Last(Rec* r) const;

 private:
  // The record length shared by every record, or 0 when they differ.
  uint32_t uniformLen() const;
  bool readRec(uint32_t head, Rec* r) const;
  bool markDamaged() const {
    damaged_ = true;
    return false;
  }

  std::span<const uint8_t> img_;
  uint32_t dataEnd_ = kDataHeadSize;
  uint32_t count_ = 0;
  mutable bool damaged_ = false;
};

// ---- editing a whole writable page image (EditPage) ----
//
// REQUIRES for each: `img` is kPageSize bytes, a PackedView opened on the
// same bytes found the positions given, and the page has the room
// (PackedView::Free) for what grows.

// Inserts `row` as a record starting at `head` (a record head, or the used
// length to append).
void PackedInsert(std::span<uint8_t> img, uint32_t head, std::span<const uint8_t> row);
// Removes the record `r`; the bytes freed at the end of the used area are
// zeroed.
void PackedRemove(std::span<uint8_t> img, const PackedView::Rec& r);
// Replaces the record `r` by `row`, of any length.
void PackedReplace(std::span<uint8_t> img, const PackedView::Rec& r, std::span<const uint8_t> row);

// The image of packed page `pid` holding `rows` (sorted, each with a key,
// together within kPackedRoom) in that order, at its used length: the store
// keeps the rest of the page as zeros.
Bytes BuildPackedPage(uint32_t pid, std::span<const std::span<const uint8_t>> rows);

// How to share rows of these lengths (4 + row length each, in order) out
// over pages: the indexes at which the second, third, ... page start. Two
// pages of about equal bytes when two suffice, else as few as each page
// filled in turn gives. REQUIRES: every record fits a page on its own.
std::vector<size_t> PackedSplitPoints(std::span<const uint32_t> recordBytes);

}  // namespace orvn::datapage

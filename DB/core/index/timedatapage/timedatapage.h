// The page-level store of the time index, and its entry codec.
//
// A time index keeps a table's stored rows in ordinary data pages and lists
// those pages in a chain of entry pages. An entry is the time key of the row
// that opened (or, for the earliest page, last lowered) its data page,
// EntryLen - 4 bytes, followed by the data page id (4 bytes, big-endian).
//
// Times are the first 8 bytes of a key read as a signed 64-bit big-endian
// number, and are compared as signed numbers everywhere (entry order and
// look-ups alike), so times before 1970 order before later ones. In a stored
// row the time is the row's first field: bytes 9..16 (after the 8-byte
// primary id and the schema version byte).
//
// The store's operations work on the entry area of one entry page (the bytes
// from offset 32 of the page, holding `count` entries of `entryLen` bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/ientry.h"

namespace orvn::timeindex {

using index::Key;
using page::Bytes;
using page::Error;
using page::HandleDb;

// The row did not fit the data page its time leads to; a new data page was
// opened and needs an entry of its own.
inline const Error errNeedNewEntry = Error::New("need new index entry");
inline const Error errRowNotFound = Error::New("row not found");
inline const Error errShortKey = Error::New("time index key shorter than 8 bytes");
inline const Error errNeedPrimaryID = Error::New("time index: a new data page needs the row's primary id");
inline const Error errNotDataPage = Error::New("time index: not a data page");
inline const Error errAreaTooSmall = Error::New("time index: entry area too small");

// Where the time lies in a stored row, and its width.
inline constexpr uint32_t kTimeOffset = 9;
inline constexpr uint32_t kTimeLen = 8;

// The signed time at p (8 bytes, big-endian).
inline int64_t TimeAt(const uint8_t* p) { return static_cast<int64_t>(util::LoadBE64(p)); }
// The time of a stored row; none when the row is too short to hold one.
std::optional<int64_t> RowTime(std::span<const uint8_t> storedRow);
// The primary id as 8 bytes big-endian followed by the row bytes.
Bytes StoredRow(uint64_t pk, std::span<const uint8_t> row);

// Loads data page `pid` after checking that the stored image is a data page
// carrying its own number; anything else is errNotDataPage (a damaged or
// reused page is never walked as rows).
Error LoadDataPage(const HandleDb& h, uint32_t pid, datapage::DataPage* out);

class TimeDataPage : public index::IDateEntry {
 public:
  // Refused with errNeedPrimaryID: the first row of a data page must carry
  // its real primary id, which this form does not receive. Use the form below.
  Error CreateDataPage(const HandleDb& h, Key key, std::span<const uint8_t> row, uint32_t* dataPage) override;
  // Opens a data page holding the stored row (pk, row) and saves it.
  Error CreateDataPage(const HandleDb& h, Key key, uint64_t pk, std::span<const uint8_t> row, uint32_t* dataPage);

  // Marks deleted the first live row of the key's time in the data page the
  // time leads to (errRowNotFound when there is none). A page left without
  // live rows is freed and its entry removed from the area; the area must
  // then be the entry area inside a whole entry page image, whose Count and
  // UseSize (8 and 16 bytes before the area) are lowered to match. The caller
  // saves the entry page.
  Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key) override;
  // Appends the stored row (pk, row) to the data page of the last entry at or
  // before the key's time (the first entry's page for an earlier time). When
  // that page is full, or there is no entry, the row goes into a new data
  // page whose id is written big-endian into the 4 bytes after the last
  // entry (the area must hold them), and the result is errNeedNewEntry.
  Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, uint32_t count, Key key,
               uint64_t pk, std::span<const uint8_t> row) override;
  // The first live stored row of the key's time in the data page the time
  // leads to.
  std::optional<Bytes> Search(const HandleDb& h, std::span<const uint8_t> indexEntries, uint16_t entryLen,
                              Key key) override;
  // Replaces, in the data page the time leads to, the row with primary id
  // `pk` by the stored row (pk, row). errRowNotFound without a data page,
  // datapage::errNotFound when the page has no such row, errRowTooLarge when
  // the new row is longer than the old one.
  Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key, uint64_t pk,
               std::span<const uint8_t> row) override;

  // The data page id of the last of the first `count` entries whose time is
  // at or before the key's time, or of the first entry when the key's time
  // lies before all of them; 0 without entries. Entries beyond the area, an
  // entry length below 12 and a key shorter than 8 bytes give 0.
  static uint32_t findDataPageByTime(std::span<const uint8_t> indexEntries, uint16_t entryLen, uint32_t count,
                                     Key key);
};

// The entry codec registered for the time index. The engine only asks it for
// its store (DataEntry); the fields describe an entry but are not written.
class IndexTimeEntry : public index::IEntry {
 public:
  int64_t BeginTime = 0;
  int64_t LastTime = 0;
  uint32_t PageID = 0;

  // Orders two entries (or keys) by their signed time; when either is
  // shorter than 8 bytes, by their bytes.
  int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) override;
  // A new TimeDataPage.
  std::shared_ptr<index::IDateEntry> DataEntry() override;
  // 12: an 8-byte time and a 4-byte page id.
  uint16_t EntryLength() override;
};

}  // namespace orvn::timeindex

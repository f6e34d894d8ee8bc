// The handler of the time index (index type 1): the primary index of a
// time-series table. Stored rows live in data pages; a chain of entry pages
// lists the data pages, one entry (time key, data page id) each.
//
// Order and placement. Times are the keys' first 8 bytes read as signed
// 64-bit big-endian numbers; the entries of the whole chain are kept in that
// order (page after page), equal times in arrival order. A row goes into the
// data page of the last entry at or before its time, or into the first
// entry's page when it is earlier than every entry (that entry's time is
// then lowered to the row's). So every row of a data page is at or after its
// entry's time; rows inside a data page stay in arrival order, and pages may
// overlap in time when rows arrive out of order. A row that does not fit
// opens a new data page whose entry goes to its place in the chain: on the
// page that keeps the order when it has room, otherwise that page is split
// there and the new page is linked right after it.
//
// Rows are found by time in the data pages whose entries are at or before
// the time: first the pages of the entries with the target's time, then the
// earlier ones going back. Update and DeleteWithPK find the row by its
// primary id (falling back to every data page of the index).
//
// Everything read from the file is checked before it is walked: entry pages
// (type, own number, one entry length for the chain, Count within the page),
// data pages (type and own number), and a chain that comes back to a page it
// passed is an error.
#pragma once

#include "DB/core/index/ientry.h"

namespace orvn::index {

// The row's time (its first field, bytes 1..8 of the row bytes) is not the
// key it is indexed under.
inline const Error ErrTimeKeyMismatch = Error::New("time index: the row's first field is not its time key");

class TimeIndexHandler : public IndexHandler {
 public:
  // Deletes the first live row of the key's time (see the search order
  // above). A data page left without live rows is freed and its entry
  // removed; an entry page left empty stays in the chain. ErrNotFound when
  // no row has the time.
  Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) override;
  // The data pages in time order of their entries, each once.
  std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) override;
  // Stores the row (pk, then the row bytes). The key is the row's time:
  // refused when shorter than 8 bytes, when the row's first field differs
  // from it, when its length differs from the index's, and when the stored
  // row cannot fit a data page. On the first insert entryPage becomes the
  // chain's first page.
  Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
               size_t keyLen) override;
  // The live stored rows whose time lies within the bounds (compared as
  // signed times of their first 8 bytes), ascending by time, equal times in
  // entry and page order; with reverse exactly the opposite order. A present
  // bound shorter than 8 bytes is refused.
  Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end, bool startInclusive,
                  bool endInclusive, bool reverse, const ScanCallback& cb) override;
  // The live stored rows of one data page, in stored order.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) override;
  bool VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) override;
  // A live stored row of the key's time.
  std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) override;
  // Replaces the row with primary id `pk`. When the new row keeps the time it
  // is replaced on its data page, whatever its length, when the page has
  // room; otherwise, and when the time changed, the row is moved: the new
  // version is stored under its time first, then the old one is deleted.
  // ErrNotFound when no row has the id.
  Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
               size_t keyLen) override;
  // Deletes exactly the row with primary id `pk` and the key's time.
  Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) override;
  // The entry pages and the data pages they name, each once.
  void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) override;

  // ---- capabilities (see IndexHandler) ----
  //
  // Data pages are shared by rows in arrival order, so the kind can tell
  // neither its row count nor its order from the entries.

  // The range the page's header keeps: every id the page took, deleted rows
  // included, so the largest id of a table stays in use after its row is
  // deleted while its page lives on.
  std::optional<DataPageIDs> ReadDataPageIDs(const HandleDb& h, uint32_t dataPage) override;
};

}  // namespace orvn::index

// The handler of the packed primary index (index type 6): many rows to a
// data page.
//
// Data pages are packed pages (datapage/packed.h): each holds the rows of
// one key range, sorted by key. A primary B+tree of the usual node format
// (btree/primary.h) keeps one leaf entry per data page: the smallest key the
// page covers, and the page. The ranges never overlap and leave no gap: the
// first page covers every key from 0 (its entry's key is 0), every other
// page the keys from its entry's key up to the next entry's key.
//
// Insert: the row goes into the page that covers its key, at its place. A
// row past the end of the last page that finds the page full opens a new
// last page, so rows inserted in ascending key order fill their pages to
// the brim; any other full page splits into two of about equal bytes (more
// when the rows are too large to share two), each new page entered in the
// tree under its first key.
// Delete: the record goes (a packed page holds no deleted record). A page
// left empty is freed with its entry; the first page instead takes the rows
// of the page after it, so that key 0 stays first. A page left less than a
// quarter full is merged with a neighbour when the two fit in one page.
// Update: in place when the page has room for the new length, else the page
// splits. The row's key may not change.
//
// Keys as for the primary index (primary_handler.h): the value of the
// table's first field, 8 bytes, equal to the stored row's bytes 9..16.
// Refused writes change nothing: a key that is present already, a key of
// another length or other than the row's first field, a row too large for a
// data page, an update that would change the row's key.
//
// A page read from the file is checked (PackedView) before it is searched;
// damage is noted for the operation (HandleDb::NoteCorrupt) and answered
// with an error wrapping page::ErrCorrupt, or ends a scan.
#pragma once

#include "DB/core/index/ientry.h"

namespace orvn::index {

class PackedHandler : public IndexHandler {
 public:
  Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) override;
  std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) override;
  Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
               size_t keyLen) override;
  Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end, bool startInclusive,
                  bool endInclusive, bool reverse, const ScanCallback& cb) override;
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) override;
  bool VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) override;
  std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) override;
  // Replaces the row with primary id `pk`, found under its key (the new
  // row's first field, which must be the one it has).
  Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
               size_t keyLen) override;
  Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) override;
  // Under the id as key first; a row keyed otherwise is looked for page by
  // page.
  Error DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pk) override;
  void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) override;

  // ---- capabilities (see IndexHandler) ----

  bool RowsInKeyOrder() const override { return true; }
  // Counting the rows would read every data page; the table's record
  // counts them.
  bool TableCountsRows() const override { return true; }
  // Every row lies in the one page that covers its key.
  bool KeyLookupComplete() const override { return true; }
  // The last row's key, from the last data page.
  std::optional<Bytes> LargestKey(const HandleDb& h, uint32_t entryPage) override;
  std::optional<Bytes> SearchWithPK(const HandleDb& h, uint32_t entryPage, Key key, uint64_t pk) override;
  // From the page's header: its row count and the bounds of its ids.
  std::optional<DataPageIDs> ReadDataPageIDs(const HandleDb& h, uint32_t dataPage) override;

 private:
  // Insert and the upkeep after a removal: see the .cc.
  Error insertStored(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> stored);
  Error deleteRow(const HandleDb& h, uint32_t root, Key key, const std::optional<uint64_t>& pk);
};

}  // namespace orvn::index

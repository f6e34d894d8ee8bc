// The interfaces every index kind implements, and the registry that maps an
// index type code to its handler.
//
// Index type codes: 1 time index (primary index of a time-series table),
// 2 primary index, 3 and 5 secondary B+tree, 4 composite chain index.
//
// An IndexHandler works on one index given its entry page (the catalogue
// record's EntryPage: the root of a B+tree, the first page of an entry-page
// chain; 0 while the index is empty). Operations that can change the entry
// page take it by reference; the caller writes a changed value back to the
// catalogue. Handlers keep no state and are shared by every index of their
// type in every open database.
//
// Bytes handed out by Search and RangeScan are stored rows (8-byte big-endian
// primary id, then the row bytes) for the primary kinds (1 and 2), and the
// row's primary id as 8 bytes big-endian for the secondary kinds (3, 4, 5).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "DB/core/page/page.h"

namespace orvn::index {

using page::Bytes;
using page::Error;
using page::HandleDb;

using Key = std::span<const uint8_t>;
// A range bound: std::nullopt leaves that side open; a present bound, even an
// empty one, is compared.
using Bound = std::optional<Bytes>;
// Receives one entry's bytes; returns false to stop the scan.
using ScanCallback = std::function<bool(std::span<const uint8_t>)>;

class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Removes the key's entry (and, for the primary kinds, the row).
  virtual Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) = 0;
  // The index's data pages in key order; empty for kinds without data pages.
  virtual std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) = 0;
  // Enters the key for the row with primary id `pk`; the primary kinds also
  // store the row. On success entryPage holds the (possibly new) entry page.
  virtual Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                       std::span<const uint8_t> row, size_t keyLen) = 0;
  // Calls `cb` for the entries whose keys lie within the bounds, ascending by
  // key (descending with `reverse`), until it returns false.
  virtual Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                          bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) = 0;
  // The live stored rows of one data page, in stored order; empty for kinds
  // without data pages.
  virtual std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) = 0;
  // The same rows handed to `cb` one by one until it returns false (then
  // false is returned). The spans are valid during the call only; kinds that
  // keep rows in data pages hand out views of the page image, so a scan
  // copies nothing. The default copies through ReadDataPageRows.
  virtual bool VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) {
    for (const Bytes& row : ReadDataPageRows(h, dataPage)) {
      if (!cb(row)) return false;
    }
    return true;
  }
  // Exact look-up of the key.
  virtual std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) = 0;
  // Replaces the row (primary kinds) or the entry (secondary kinds).
  virtual Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
                       size_t keyLen) = 0;

  // Removes exactly the entry of the row with primary id `pk` under `key`,
  // even when other rows share the key. The default falls back to Delete.
  virtual Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
    (void)pk;
    return Delete(h, entryPage, key, key.size());
  }

  // Appends every page the index occupies to `out`: tree nodes (all leaves
  // included), entry pages and data pages. Each page is listed once; walks
  // check every page before following it and stop on cycles, so a damaged
  // index lists what it soundly reaches. The default walks a chain of entry
  // pages along NextPage (the layout of the chained kinds).
  virtual void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out);
};

// The store behind a chained index (composite chain, time index). Each
// operation works on the entry area of one entry page (the bytes from offset
// 32, holding `count` entries of `entryLen` bytes).
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;
  virtual Error CreateDataPage(const HandleDb& h, Key key, std::span<const uint8_t> row, uint32_t* dataPage) = 0;
  virtual Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key) = 0;
  virtual Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, uint32_t count,
                       Key key, uint64_t pk, std::span<const uint8_t> row) = 0;
  virtual std::optional<Bytes> Search(const HandleDb& h, std::span<const uint8_t> indexEntries, uint16_t entryLen,
                                      Key key) = 0;
  virtual Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key, uint64_t pk,
                       std::span<const uint8_t> row) = 0;
};

// An entry codec. The engine only asks it for the store of its index kind.
class IEntry {
 public:
  virtual ~IEntry() = default;
  virtual int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) = 0;
  virtual std::shared_ptr<IDateEntry> DataEntry() = 0;
  virtual uint16_t EntryLength() = 0;
};

// The registry: index type code to handler and to entry codec. Filled once at
// start-up (RegisterBuiltins) and only read afterwards.
struct ComposeType {
  std::unordered_map<uint8_t, std::shared_ptr<IEntry>> IndexEntry;
  std::unordered_map<uint8_t, std::shared_ptr<IndexHandler>> IndexHandlers;

  void RegisterHandler(uint8_t type, std::shared_ptr<IndexHandler> h) { IndexHandlers[type] = std::move(h); }
  void Register(uint8_t type, std::shared_ptr<IEntry> e) { IndexEntry[type] = std::move(e); }
  IndexHandler* GetHandler(uint8_t type) const {
    auto it = IndexHandlers.find(type);
    return it == IndexHandlers.end() ? nullptr : it->second.get();
  }
  IEntry* GetEntryHandler(uint8_t type) const {
    auto it = IndexEntry.find(type);
    return it == IndexEntry.end() ? nullptr : it->second.get();
  }
};

// Compares the first keyLen bytes of two entries as unsigned bytes: -1, 0, 1.
inline int compareEntryKeys(const uint8_t* a, const uint8_t* b, size_t keyLen) {
  return util::cmp3(std::span<const uint8_t>(a, keyLen), std::span<const uint8_t>(b, keyLen));
}

}  // namespace orvn::index

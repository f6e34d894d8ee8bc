// The interfaces every index kind implements, and the registry that maps an
// index type code to its handler.
//
// Index type codes: 1 time index (primary index of a time-series table),
// 2 primary index, 3 and 5 secondary B+tree, 4 composite chain index, 6
// packed primary index.
//
// An IndexHandler works on one index given its entry page (the catalogue
// record's EntryPage: the root of a B+tree, the first page of an entry-page
// chain; 0 while the index is empty). Operations that can change the entry
// page take it by reference; the caller writes a changed value back to the
// catalogue. Handlers keep no state and are shared by every index of their
// type in every open database.
//
// Bytes handed out by Search and RangeScan are stored rows (8-byte big-endian
// primary id, then the row bytes) for the primary kinds (1, 2 and 6), and the
// row's primary id as 8 bytes big-endian for the secondary kinds (3, 4, 5).
//
// Besides the operations every kind has, a handler offers the capabilities
// that let callers read less: a row count, the largest key, an ordered scan
// of the keys alone, the data page an insert wrote, the ids and single rows
// of one data page, an exact look-up of one row. Each has a plain default in
// the base ("not known", or the general route through the operations every
// kind has), so a kind implements only what its structure does better, and a
// caller that gets no answer takes its general path. The query engine and
// the catalogue reach the trees and pages only through these.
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
// Receives a batch of entries of an ordered key scan (see ScanKeyBatches):
// `entries` holds entries of `entryLen` bytes each; returns false to stop.
using KeyBatchCallback = std::function<bool(std::span<const uint8_t> entries, uint16_t entryLen)>;

// The answer of a capability a kind does not have.
inline const Error ErrUnsupported = Error::New("not supported by this index kind");

// What an insert tells besides its error (see InsertAndLocate).
struct InsertResult {
  // The data page that holds the row now; 0 for kinds without data pages
  // and for kinds that do not say.
  uint32_t dataPage = 0;
};

// The primary ids on one data page (see ReadDataPageIDs).
struct DataPageIDs {
  // Bounds of the ids on the page: they hold every live row's id and may be
  // wider (a page that keeps the range of every row it ever held).
  uint64_t minPK = 0;
  uint64_t maxPK = 0;
  // Whether any row on the page is live.
  bool live = false;
};

// The first entries of an index in key order (see FirstInKeyOrder). Each
// distinct key is kept once; an entry names its key by offset.
struct OrderedKeys {
  struct Entry {
    uint64_t pk;   // the row's primary id
    size_t keyAt;  // offset of the entry's key in `keys`
  };
  size_t keyWidth = 0;
  Bytes keys;
  std::vector<Entry> entries;

  std::span<const uint8_t> key(const Entry& e) const { return {keys.data() + e.keyAt, keyWidth}; }
};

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

  // ---- capabilities for the fast paths ----

  // True when every stored row sits on a data page of its own and
  // GetDataPageIDs lists the pages in key order: a data page then stands for
  // exactly one row, the pages' id ranges never overlap, and a walk over the
  // pages delivers the rows in key order. The default: false.
  virtual bool OneRowPerDataPage() const { return false; }

  // True when a walk over the pages GetDataPageIDs lists delivers the rows
  // in key order: the pages in key order, the rows of each in key order.
  // The default: what OneRowPerDataPage says.
  virtual bool RowsInKeyOrder() const { return OneRowPerDataPage(); }

  // True when the table's record counts the rows this kind holds (every
  // insert and delete through the kind keeps that count) and the kind has
  // no count of its own cheaper than reading its data pages. The default:
  // false.
  virtual bool TableCountsRows() const { return false; }

  // True when Search finds every row the index holds under its key, so that
  // a key it does not find is on no data page and no walk over the pages
  // needs to look again. The default: false.
  virtual bool KeyLookupComplete() const { return false; }

  // Removes the row with primary id `pk`, whatever its key (primary kinds).
  // The default, for kinds that keep no rows: page::ErrNotFound.
  virtual Error DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pk) {
    (void)h, (void)entryPage, (void)pk;
    return page::ErrNotFound;
  }

  // The number of stored rows that reading every data page would deliver,
  // told by the structure alone; nullopt when the kind cannot tell without
  // that reading (the default).
  virtual std::optional<uint64_t> RowCount(const HandleDb& h, uint32_t entryPage);

  // The largest key the index holds, read from the end of its structure;
  // nullopt when it holds none or the kind cannot tell without a scan (the
  // default).
  virtual std::optional<Bytes> LargestKey(const HandleDb& h, uint32_t entryPage);

  // Insert, telling in *out where the row went, so that a caller keeping a
  // map of the data pages need not look the row up again. The default runs
  // Insert and names no page.
  virtual Error InsertAndLocate(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                                std::span<const uint8_t> row, size_t keyLen, InsertResult* out);

  // The live stored row with primary id `pk` among the rows the index keeps
  // under `key`: an exact look-up also where several rows could answer the
  // key. nullopt when there is none, and always for kinds that keep no rows
  // (the default).
  virtual std::optional<Bytes> SearchWithPK(const HandleDb& h, uint32_t entryPage, Key key, uint64_t pk);

  // The ids on data page `dataPage`; nullopt when it cannot be read or holds
  // no row. The default derives them from VisitDataPageRows, which sees the
  // live rows only (so it answers nullopt for a page without live rows).
  virtual std::optional<DataPageIDs> ReadDataPageIDs(const HandleDb& h, uint32_t dataPage);

  // The live stored row with primary id `pk` on data page `dataPage`; nullopt
  // when there is none. The default looks through VisitDataPageRows.
  virtual std::optional<Bytes> ReadDataPageRow(const HandleDb& h, uint32_t dataPage, uint64_t pk);

  // The ordered key scan: the index's entries (key, then the row's primary
  // id as 8 bytes big-endian) in key order without resolving any row, a
  // batch at a time (a whole leaf of a tree). Batches come ascending, each in
  // ascending order; with `reverse` they come from the last to the first and
  // the caller reads each one backwards. `cb` returning false ends the scan;
  // so does a page that cannot be read or is damaged. ErrUnsupported, with
  // nothing called, for kinds without an ordered scan (the default).
  virtual Error ScanKeyBatches(const HandleDb& h, uint32_t entryPage, bool reverse, const KeyBatchCallback& cb);

  // Built on ScanKeyBatches: the first `n` entries (or all, when there are
  // fewer) in the order of their keys, descending with `reverse`, and among
  // equal keys ascending by primary id, which is where a stable sort by the
  // key puts rows that came in primary id order. Reads up to the end of the
  // run of keys equal to the n-th. nullopt when the kind has no ordered scan
  // or its entries cannot be trusted for the order: keys of a width other
  // than `keyWidth`, keys out of order, a primary id twice among the first n
  // (a row has one entry).
  std::optional<OrderedKeys> FirstInKeyOrder(const HandleDb& h, uint32_t entryPage, size_t keyWidth, bool reverse,
                                             uint64_t n);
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

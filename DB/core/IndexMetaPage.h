// The index catalogue of one table: a chain of catalogue pages (type 4) with
// one 60-byte record per index.
//
// Catalogue page: PageHdr (Type 4, PageID, NextPage = next catalogue page of
// the table or 0, UseSize = 20 + 60 * records), then the records back to back
// from offset 20 in creation order. A page holds at most 272 records.
//
// IndexMeta, 60 bytes, little-endian:
//   0 24 IndexName   zero-padded; a 24-byte name has no terminator
//  24  1 IndexType   1 time, 2 primary, 3/5 secondary B+tree, 4 composite chain
//  25  1 FieldCnt    1..16
//  26 16 FieldIDs    master field indices; the first FieldCnt are used
//  42  2 reserved
//  44  4 EntryPage   root / first entry page of the index, 0 while empty
//  48  4 PrevMetaID  written as 0
//  52  4 NextMetaID  written as 0
//  56  1 Flag        bit 7: deleted record (skipped by every reader)
//  57  3 reserved
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DB/core/names.h"
#include "DB/core/page/page.h"
#include "orvn/engine_table.h"
#include "orvn/types.h"

namespace orvn::index {
class IndexHandler;  // index/ientry.h
}  // namespace orvn::index

namespace orvn::core {

using page::Bytes;
using page::Error;


// The smallest and largest primary id stored on one data page of the primary
// index.
struct PKRange {
  uint64_t minPK = 0;
  uint64_t maxPK = 0;
  uint32_t pageID = 0;
};

// The catalogue's errors (ErrIndexExists, ErrIndexNameTooLong, ...) are in
// orvn/engine_table.h: applications tell them apart.

struct IndexMeta {
  static constexpr uint32_t kSize = 60;
  static constexpr uint32_t kNameSize = 24;
  static constexpr uint32_t kMaxFields = 16;

  std::array<uint8_t, kNameSize> IndexName{};
  uint8_t IndexType = 0;
  uint8_t FieldCnt = 0;
  std::array<uint8_t, kMaxFields> FieldIDs{};
  uint32_t EntryPage = 0;
  uint32_t PrevMetaID = 0;
  uint32_t NextMetaID = 0;
  uint8_t Flag = 0;

  // REQUIRES: p points at >= 60 bytes.
  static IndexMeta Decode(const uint8_t* p);
  // REQUIRES: p points at >= 60 bytes. Reserved bytes are written as zero.
  void Encode(uint8_t* p) const;

  // The stored name: the bytes up to the first zero, or all 24.
  std::string Name() const { return util::BytesToString(IndexName.data(), IndexName.size()); }
  bool Deleted() const { return util::IsHighBitSet(Flag); }
};

class IndexMetaPage {
 public:
  static constexpr uint32_t kMaxRecordsPerPage = (page::kPageSize - page::kPageHdrSize) / IndexMeta::kSize;

  // The catalogue keeps a pointer to the page service: REQUIRES `h`
  // outlives it (the default constructor leaves the pointer to be set).
  IndexMetaPage() = default;
  explicit IndexMetaPage(const page::HandleDb& h) : handle(&h) {}

  // Loads the chain that starts at `pageID` (0: the table has no catalogue
  // page yet). Loading stops, keeping what was read, at a page that cannot be
  // read, is not a catalogue page, has a UseSize out of range, or closes a
  // cycle; all but the cycle leave `loadDamage` naming the page (wrapping
  // ErrCorrupt), since the indexes past it, and the rows they keep, are
  // missing.
  void Init(uint32_t pageID);

  // Writes an empty catalogue page `pageID` and hands its image back.
  Error InitHeader(uint32_t pageID, Bytes* image = nullptr);

  // Appends a record for a new index and returns a copy of it in `*out`
  // (optional). Refuses (writing nothing) a field count outside 1..16, a name
  // that is empty, holds a zero byte or is longer than 24 bytes, a name
  // already used by a live index, an index type no handler serves, and a
  // last catalogue page that cannot be read or is damaged. (The field
  // positions are the table's to check: Table::CreateIndex.)
  Error CreateIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                    IndexMeta* out = nullptr);

  // Rewrites the on-disk copy of the first record (live or not) whose stored
  // name equals the record's. No matching record: nothing is written.
  Error saveMeta(const IndexMeta& meta);

  // Maps every secondary index to the nearest time or primary index created
  // before it. Only when the map is absent.
  void buildPrimaryLink();

  // The live record of the primary (or time) index that `name` belongs to.
  // The pointer stays valid while this object lives (records are never
  // removed from `metas`).
  IndexMeta* getPrimaryFor(std::string_view name);

  // The first live record with that stored name.
  IndexMeta* findIndexMetaByName(std::string_view name);

  // ---- row operations ----
  //
  // Every index gets the same three things: its key (the bytes of its first
  // field as the row holds them), the row's primary id and the row bytes. The
  // primary kinds (types 1 and 2) keep the stored row (8-byte big-endian
  // primary id, then the row bytes); the others map keys to primary ids. A
  // record whose type has no registered handler is passed over. Whenever a
  // handler hands back a different entry page the record takes it and is
  // rewritten with saveMeta, whether or not the call succeeded.
  //
  // The indexes are reached only through their handlers (index/ientry.h):
  // where a kind offers a faster way (an insert that names its data page, a
  // look-up of one row by id, the ids of a data page, its largest key) the
  // catalogue uses it, and otherwise takes the general path.

  using Fields = std::vector<types::FieldInfo>;
  using Versions = std::vector<SchemaVersion>;
  using Key = std::span<const uint8_t>;

  // The index's key inside `row`: a view of the bytes of the record's first
  // field, laid out by the schema version named in row byte 0. None when the
  // row is empty, its version is unknown, the field is not part of that
  // version or runs past the row. (`activeVersion` is not consulted: a row is
  // read by the version it was written under.)
  static std::optional<Key> extractIndexKey(std::span<const uint8_t> row, const IndexMeta& meta, const Fields& fields,
                                            uint8_t activeVersion, const Versions& versions);

  // Enters the row into every index, in catalogue order. Stops at the first
  // error, which is returned; the indexes visited before keep the row.
  Error InsertRow(const Fields& fields, uint64_t pk, std::span<const uint8_t> row, uint8_t activeVersion,
                  const Versions& versions);

  // The stored row that the named index finds under `key` (through the
  // primary index for the secondary kinds).
  std::optional<Bytes> SearchByIndex(std::string_view name, Key key, const Fields& fields);

  // The stored row with primary id `pk`, through the table's primary index
  // (the first live record of type 2 or 1). Where every row has a data page
  // of its own (the primary B+tree) this is the handler's look-up under the
  // id as key, or one halving search over primaryRanges in memory and one
  // data page read; otherwise the data pages whose ids can include `pk` are
  // searched one by one.
  std::optional<Bytes> ResolveByPK(uint64_t pk, const Fields& fields);

  // Deletes the row that the named index finds under `key` (among equal keys
  // of a secondary index, the one it finds first) together with the row's
  // own (key, primary id) entry in every index of the table. ErrNotFound
  // ("key not found") when the index is unknown or finds nothing; a secondary
  // entry whose row is gone is removed and also answered with ErrNotFound.
  // Otherwise the result of removing the row from the primary index.
  Error DeleteByKey(std::string_view name, Key key, const Fields& fields, uint8_t activeVersion,
                    const Versions& versions);

  // Replaces the row with primary id `pk` (`name` and `key` only say how the
  // caller found it). The primary index is updated first; when it refuses
  // (for instance a changed primary-key field) its error is returned and no
  // other index is touched. Then each other index moves the row's entry when
  // its key changed between `oldRow` and `newRow`, and leaves it otherwise.
  // `oldRow` is the row bytes before the update; when absent it is read
  // through ResolveByPK. The first error of a secondary index is returned
  // after every index was visited. `*rowReplaced` (optional) tells whether
  // the stored row was replaced.
  Error UpdateByKey(std::string_view name, Key key, std::span<const uint8_t> newRow, uint64_t pk,
                    const Fields& fields, uint8_t activeVersion, const Versions& versions,
                    std::optional<std::span<const uint8_t>> oldRow = std::nullopt, bool* rowReplaced = nullptr);

  // Enters every live row of the table into the named (secondary) index,
  // walking the primary index's data pages. Nothing to do for a primary kind,
  // an index without handler or a table without primary index.
  Error FillIndex(std::string_view name, const Fields& fields, uint8_t activeVersion, const Versions& versions);

  // The largest primary id in use: for the primary index the largest key
  // its handler reads from the tree's end (the keys equal the ids the typed
  // layer assigns), for a time index the largest id on its data pages. 0
  // when the table holds no row.
  uint64_t LargestPrimaryID();

  // Appends every page of the table's indexes (through their handlers) and
  // the catalogue pages themselves.
  void CollectPages(std::vector<uint32_t>* out);

  // The first live record of type 2 or 1: the index that keeps the rows.
  IndexMeta* primaryMeta();
  // Forgets the cached data pages of the primary index.
  void dropPrimaryCache();

  page::PageHdr hdr{};
  // Live records in chain (= creation) order. A deque keeps references into
  // it valid while records are appended.
  std::deque<IndexMeta> metas;
  const page::HandleDb* handle = nullptr;
  uint32_t hdrSize = page::kPageHdrSize;
  uint32_t metaSize = IndexMeta::kSize;
  uint32_t lastPageID = 0;
  // What the last Init found wrong with the chain; success when nothing.
  Error loadDamage;
  std::optional<std::unordered_map<std::string, std::string>> primaryLink;
  // The data pages of a primary index with one row per page, with the ids
  // each holds, ordered by their smallest id (for rows keyed by their
  // primary id that is key order); primaryDPs lists the same pages in the
  // same order. Built on the first ResolveByPK and then kept up to date by
  // InsertRow (from the data page the insert names) and DeleteByKey;
  // primaryRangesLoaded is false while it is not built.
  //
  // Readers build and drop it too (ResolveByPK), several at once under the
  // database's shared hold: they do so holding primaryRangesMu, and read the
  // flag, which tells whether to go there at all, without it. Writers,
  // which hold the database exclusively, need neither.
  std::vector<uint32_t> primaryDPs;
  std::vector<PKRange> primaryRanges;
  std::atomic<bool> primaryRangesLoaded{false};
  std::mutex primaryRangesMu;

 private:
  // Calls f(entryPage) with a copy of the record's EntryPage and writes a
  // changed value back (record and page).
  template <class F>
  Error withEntryPage(IndexMeta& meta, F&& f);
  void loadPrimaryRanges(index::IndexHandler& h, const IndexMeta& primary);
  // The row `pk` went alone onto `dataPage` (0: not known).
  void notePrimaryInsert(uint64_t pk, uint32_t dataPage);
  void notePrimaryDelete(uint64_t pk);
  // Removes the row `pk` (row bytes `row`) from a structure that keeps rows.
  Error removeRow(IndexMeta& holder, uint64_t pk, std::span<const uint8_t> row, const Fields& fields,
                  uint8_t activeVersion, const Versions& versions);
};

}  // namespace orvn::core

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
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DB/core/page/page.h"

namespace orvn::core {

using page::Bytes;
using page::Error;

inline const Error ErrIndexFieldCount = Error::New("索引字段数量必须在 1-16 之间");
inline const Error ErrIndexExists = Error::New("索引已存在");
// Names are stored in 24 bytes; a longer name is refused rather than cut, so
// two indexes can never end up sharing a stored name.
inline const Error ErrIndexNameTooLong = Error::New("索引名过长");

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

  IndexMetaPage() = default;
  explicit IndexMetaPage(page::HandleDb h) : handle(std::move(h)) {}

  // Loads the chain that starts at `pageID` (0: the table has no catalogue
  // page yet). Loading stops, keeping what was read, at a page that cannot be
  // read, is not a catalogue page, has a UseSize out of range, or closes a
  // cycle.
  void Init(uint32_t pageID);

  // Writes an empty catalogue page `pageID` and hands its image back.
  Error InitHeader(uint32_t pageID, Bytes* image = nullptr);

  // Appends a record for a new index and returns a copy of it in `*out`
  // (optional). Refuses (writing nothing) a field count outside 1..16, a name
  // longer than 24 bytes, a name already used by a live index, and a last
  // catalogue page that cannot be read or is damaged.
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

  page::PageHdr hdr{};
  // Live records in chain (= creation) order. A deque keeps references into
  // it valid while records are appended.
  std::deque<IndexMeta> metas;
  page::HandleDb handle;
  uint32_t hdrSize = page::kPageHdrSize;
  uint32_t metaSize = IndexMeta::kSize;
  uint32_t lastPageID = 0;
  std::optional<std::unordered_map<std::string, std::string>> primaryLink;
  std::vector<uint32_t> primaryDPs;
};

}  // namespace orvn::core

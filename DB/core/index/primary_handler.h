// The handler of the primary index (index type 2).
//
// Every row lives in a data page of its own; the primary B+tree maps the row's
// 8-byte key to that page. The key is the value of the table's primary-key
// field as the row holds it, and the row is found again in its page by that
// field at stored offset 9 (after the 8-byte primary id and the version
// byte). So the primary-key field must be the table's first field: an insert
// whose key is not the row's first field is refused rather than stored where
// no look-up would find it.
//
// Refused writes change nothing: a key that is already present, a key of a
// length other than 8, a row too large for a data page, an update that would
// change the row's key.
//
// One row per data page is what makes this kind fast to read around: the
// tree's leaf entries count the rows, its last key is the largest key, an
// insert names the page that holds the row alone, and that page's id range
// is the id of its one row.
#pragma once

#include "orvn/errors.h"
#include "DB/core/index/ientry.h"

namespace orvn::index {

inline const Error& errDuplicateKey = orvn::ErrDuplicateKey;
inline const Error errKeyNotFirstField = Error::New("primary key does not match the row's first field");
inline const Error& errKeyChanged = orvn::ErrKeyChanged;

class PrimaryHandler : public IndexHandler {
 public:
  // Marks the row deleted; frees its data page once no live row is left on it
  // (and removes its tree entry).
  Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) override;
  std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) override;
  // Stores (primary id, row) in a new data page and enters the key.
  Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
               size_t keyLen) override;
  Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end, bool startInclusive,
                  bool endInclusive, bool reverse, const ScanCallback& cb) override;
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) override;
  bool VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) override;
  std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) override;
  // Replaces the row with primary id `pk` on its data page, whatever its new
  // length (a row written under an older schema version is shorter than the
  // one an update writes). The row's key (its first field) must stay the
  // same.
  Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
               size_t keyLen) override;
  // Removes the row with primary id `pk` whose key field equals `key`.
  Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) override;

  // Removes the row with primary id `pk`.
  Error DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pk) override;
  // Stores an already built stored row (primary id, then row bytes) under the
  // key. The key must equal the stored row's bytes 9..16. *dataPage (when
  // given) receives the new row's data page.
  Error insertPrebuilt(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> storeRow,
                       uint32_t* dataPage = nullptr);
  // Every page the index occupies (see IndexHandler).
  void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) override;

  // ---- capabilities (see IndexHandler) ----

  bool OneRowPerDataPage() const override { return true; }
  // The leaves' entry counts: each entry names the data page of one row.
  std::optional<uint64_t> RowCount(const HandleDb& h, uint32_t entryPage) override;
  // The last key of the last leaf that holds one.
  std::optional<Bytes> LargestKey(const HandleDb& h, uint32_t entryPage) override;
  // Insert; out->dataPage is the new page that holds the row alone.
  Error InsertAndLocate(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
                        size_t keyLen, InsertResult* out) override;
  // The row with primary id `pk` on the data page the tree names for `key`.
  std::optional<Bytes> SearchWithPK(const HandleDb& h, uint32_t entryPage, Key key, uint64_t pk) override;
};

// Every page a primary B+tree reaches (see IndexHandler::CollectPages): its
// nodes and the data pages its leaves name, only those that really are data
// pages, so that a damaged leaf entry never hands another structure's page
// to the free list. Both layouts of the primary index keep theirs so.
void CollectPrimaryTreePages(const HandleDb& h, uint32_t root, std::vector<uint32_t>* out);

}  // namespace orvn::index

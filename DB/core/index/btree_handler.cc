#include "DB/core/index/btree_handler.h"

#include "DB/core/index/btree/secondary.h"
#include "DB/core/index/key_util.h"

namespace orvn::index {

Error BTreeHandler::Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) {
  if (entryPage == 0) return page::ErrNotFound;
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  std::optional<uint64_t> pk = btree::SBTSearch(entryPage, k, h);
  if (!pk) return page::ErrNotFound;
  return btree::SBTDeleteWithPKID(entryPage, k, *pk, h);
}

std::vector<uint32_t> BTreeHandler::GetDataPageIDs(const HandleDb&, uint32_t) { return {}; }

Error BTreeHandler::Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t>,
                           size_t keyLen) {
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  Bytes entry(k.begin(), k.end());
  entry.resize(k.size() + 8);
  util::StoreBE64(entry.data() + k.size(), pk);
  uint32_t root = entryPage;
  if (Error e = btree::SBTInsert(entryPage, entry, h, &root, split_)) return e;
  entryPage = root;
  return Error();
}

Error BTreeHandler::RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                              bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) {
  return btree::SBTRangeScan(entryPage, h, start, startInclusive, end, endInclusive, reverse, cb);
}

std::vector<Bytes> BTreeHandler::ReadDataPageRows(const HandleDb&, uint32_t) { return {}; }

std::optional<Bytes> BTreeHandler::Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) {
  if (entryPage == 0) return std::nullopt;
  Key k;
  if (!cutKey(key, keyLen, &k)) return std::nullopt;
  std::optional<uint64_t> pk = btree::SBTSearch(entryPage, k, h);
  if (!pk) return std::nullopt;
  return util::EncodeBE64(*pk);
}

Error BTreeHandler::Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
                           size_t keyLen) {
  if (entryPage == 0) return page::ErrNotFound;
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  // Replacing the row's own entry by the same pair changes nothing, so an
  // unchanged key costs one look-up; only a changed key needs the walk over
  // the leaves for the entry the row had.
  if (btree::SBTHasEntry(entryPage, k, pk, h)) return Error();
  std::optional<Bytes> old = btree::SBTFindKeyByPKID(entryPage, pk, h);
  if (!old) return page::ErrNotFound;
  // Enter the new pair first: should it be refused (a key of the wrong
  // length, no page to split into) the row keeps its old entry.
  if (Error e = Insert(h, entryPage, k, pk, row, k.size())) return e;
  return btree::SBTDeleteWithPKID(entryPage, *old, pk, h);
}

Error BTreeHandler::DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
  if (entryPage == 0) return page::ErrNotFound;
  return btree::SBTDeleteWithPKID(entryPage, key, pk, h);
}

Error BTreeHandler::ScanKeyBatches(const HandleDb& h, uint32_t entryPage, bool reverse, const KeyBatchCallback& cb) {
  return btree::SBTScanLeaves(entryPage, h, reverse, cb);
}

void BTreeHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  btree::SBTCollectPages(entryPage, h, out);
}

}  // namespace orvn::index

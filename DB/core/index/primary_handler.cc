#include "DB/core/index/primary_handler.h"

#include <cstring>

#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/page_walk.h"

namespace orvn::index {

namespace {

using datapage::DataPage;

constexpr uint32_t kKeyLen = btree::kPKKeyLen;
constexpr uint32_t kField = btree::kKeyFieldOffset;

Bytes storedRow(uint64_t pk, std::span<const uint8_t> row) {
  Bytes s(8 + row.size());
  util::StoreBE64(s.data(), pk);
  if (!row.empty()) std::memcpy(s.data() + 8, row.data(), row.size());
  return s;
}

void freePage(const HandleDb& h, uint32_t pid) {
  if (pid != 0) h.FreePage(pid);
}

// A row was marked deleted on `page`, reached through the tree entry `treeKey`:
// once the page holds no live row its entry goes and the page is freed,
// otherwise the page is saved with the mark.
Error finishDelete(const HandleDb& h, uint32_t root, Key treeKey, DataPage& page) {
  if (!page.AllDeleted()) return page.Save();
  uint32_t removed = 0;
  if (Error e = btree::BTreePKDelete(root, treeKey, h, &removed)) return e;
  if (removed == page.PageID()) freePage(h, removed);
  return Error();
}

// Loads the data page the tree names for `key`. The page holds the live row
// whose key field is `key` (an insert puts it there alone, and the delete
// that leaves the page without a live row removes the entry): a page that
// does not is damaged, and so is the row the tree promises.
Error loadNamed(const HandleDb& h, uint32_t dp, Key key, DataPage* page) {
  if (Error e = DataPage::Load(h, dp, page)) return e;
  if (page->ViewRowByIndexKey(key, kField)) return Error();
  static constexpr const char* kWhat = "data page does not hold the key the primary tree names it for";
  h.NoteCorrupt(dp, kWhat);
  return Error::Wrap(util::Sprintf("page %u: %s", dp, kWhat), page::ErrCorrupt);
}

}  // namespace

Error PrimaryHandler::insertPrebuilt(const HandleDb& h, uint32_t& entryPage, Key key,
                                     std::span<const uint8_t> storeRow, uint32_t* dataPage) {
  if (key.size() != kKeyLen) return btree::errKeyLength;
  if (storeRow.size() < kField + kKeyLen || std::memcmp(storeRow.data() + kField, key.data(), kKeyLen) != 0) {
    return errKeyNotFirstField;
  }
  if (storeRow.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;
  // Look first, so that a refused key costs no page.
  if (entryPage != 0 && btree::BTreePKSearch(entryPage, key, h)) return errDuplicateKey;

  DataPage page;
  if (Error e = DataPage::New(h, &page)) return e;
  uint32_t dp = page.PageID();
  if (Error e = page.AppendRow(storeRow)) {
    freePage(h, dp);
    return e;
  }
  if (Error e = page.Save()) {
    freePage(h, dp);
    return e;
  }
  btree::btInsertResult res;
  Error err = btree::BTreePKInsert(entryPage, key, dp, h, &res);
  if (err) {
    // Unless a split got half done (the leaf halves may already name the
    // page), the tree is unchanged and the page is not referenced.
    if (err != btree::errParentLoadFailed) freePage(h, dp);
    return err;
  }
  if (res.existed) {
    freePage(h, dp);
    return errDuplicateKey;
  }
  entryPage = res.root;
  if (dataPage) *dataPage = dp;
  return Error();
}

Error PrimaryHandler::Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                             std::span<const uint8_t> row, size_t /*keyLen*/) {
  return insertPrebuilt(h, entryPage, key, storedRow(pk, row));
}

Error PrimaryHandler::InsertAndLocate(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                                      std::span<const uint8_t> row, size_t /*keyLen*/, InsertResult* out) {
  *out = InsertResult();
  return insertPrebuilt(h, entryPage, key, storedRow(pk, row), &out->dataPage);
}

std::optional<Bytes> PrimaryHandler::Search(const HandleDb& h, uint32_t entryPage, Key key, size_t /*keyLen*/) {
  if (entryPage == 0 || key.size() != kKeyLen) return std::nullopt;
  auto dp = btree::BTreePKSearch(entryPage, key, h);
  if (!dp) return std::nullopt;
  DataPage page;
  if (loadNamed(h, *dp, key, &page)) return std::nullopt;
  return page.FindRowByIndexKey(key, kField);
}

Error PrimaryHandler::Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t /*keyLen*/) {
  if (entryPage == 0) return page::ErrNotFound;
  if (key.size() != kKeyLen) return btree::errKeyLength;
  if (auto dp = btree::BTreePKSearch(entryPage, key, h)) {
    DataPage page;
    if (Error e = loadNamed(h, *dp, key, &page)) return e;
    if (page.DeleteByIndexKey(key, kField) || page.DeleteByPK(key)) return finishDelete(h, entryPage, key, page);
  }
  uint32_t emptied = 0;
  Error err = btree::ScanAndDelete(entryPage, h, key, key, &emptied);
  if (!err) freePage(h, emptied);
  return err;
}

Error PrimaryHandler::DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pk) {
  if (entryPage == 0) return page::ErrNotFound;
  Bytes pkBE = util::EncodeBE64(pk);
  if (auto dp = btree::BTreePKSearch(entryPage, pkBE, h)) {
    DataPage page;
    if (Error e = loadNamed(h, *dp, pkBE, &page)) return e;
    if (page.DeleteByPK(pkBE)) return finishDelete(h, entryPage, pkBE, page);
  }
  uint32_t emptied = 0;
  Error err = btree::ScanAndDeleteByPK(entryPage, h, pkBE, &emptied);
  if (!err) freePage(h, emptied);
  return err;
}

Error PrimaryHandler::DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
  if (entryPage == 0) return page::ErrNotFound;
  if (key.size() != kKeyLen) return btree::errKeyLength;
  Bytes pkBE = util::EncodeBE64(pk);
  if (auto dp = btree::BTreePKSearch(entryPage, key, h)) {
    DataPage page;
    if (Error e = loadNamed(h, *dp, key, &page)) return e;
    if (page.DeleteByPKAndIndexKey(pkBE, key, kField)) return finishDelete(h, entryPage, key, page);
  }
  uint32_t emptied = 0;
  Error err = btree::ScanAndDeleteRow(entryPage, h, key, pkBE, &emptied);
  if (!err) freePage(h, emptied);
  return err;
}

Error PrimaryHandler::Update(const HandleDb& h, uint32_t& entryPage, Key /*key*/, std::span<const uint8_t> row,
                             uint64_t pk, size_t /*keyLen*/) {
  if (entryPage == 0) return page::ErrNotFound;
  // The row's key is its first field (row bytes 1..8); the tree keeps the
  // row under it, so it must not change.
  if (row.size() < 1 + kKeyLen) return errKeyNotFirstField;
  Key newKey = row.subspan(1, kKeyLen);
  Bytes pkBE = util::EncodeBE64(pk);
  Bytes stored = storedRow(pk, row);
  auto check = [&](std::span<const uint8_t> old) -> Error {
    if (old.size() < kField + kKeyLen || std::memcmp(old.data() + kField, newKey.data(), kKeyLen) != 0) {
      return errKeyChanged;
    }
    return Error();
  };

  // Through the tree: rows keyed by their primary id are found under it, rows
  // with a key of their own under that key (which may not change).
  for (Key probe : {Key(pkBE), newKey}) {
    auto dp = btree::BTreePKSearch(entryPage, probe, h);
    if (!dp) continue;
    DataPage page;
    if (Error e = loadNamed(h, *dp, probe, &page)) return e;
    auto old = page.ViewRowByPK(pkBE);
    if (!old) continue;
    if (Error e = check(*old)) return e;
    // The row has the page to itself, so a row that grew (one written under
    // an older, shorter schema version) still goes back in its place.
    return page.ReplaceRowByPK(pkBE, stored);
  }
  return btree::ScanAndUpdate(entryPage, h, pkBE, stored, check);
}

std::vector<uint32_t> PrimaryHandler::GetDataPageIDs(const HandleDb& h, uint32_t entryPage) {
  return btree::GetDataPageIDs(h, entryPage);
}

namespace {
constexpr const char* kNoRow = "data page named by the primary tree holds no row";
}  // namespace

std::vector<Bytes> PrimaryHandler::ReadDataPageRows(const HandleDb& h, uint32_t dataPage) {
  DataPage page;
  if (DataPage::Load(h, dataPage, &page)) return {};
  std::vector<Bytes> rows = page.GetAllRows();
  if (rows.empty()) h.NoteCorrupt(dataPage, kNoRow);
  return rows;
}

bool PrimaryHandler::VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) {
  DataPage page;
  // A page that cannot be read ends the scan (Load notes the damage for the
  // operation): its rows are not silently left out.
  if (DataPage::Load(h, dataPage, &page)) return false;
  // The tree names only pages that hold a live row.
  bool any = false;
  const bool whole = page.VisitRows([&](std::span<const uint8_t> row) {
    any = true;
    return cb(row);
  });
  if (!any) {
    h.NoteCorrupt(dataPage, kNoRow);
    return false;
  }
  return whole;
}

Error PrimaryHandler::RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                                bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) {
  return btree::BTreePKRangeScan(entryPage, h, start, startInclusive, end, endInclusive, reverse, cb);
}

std::optional<uint64_t> PrimaryHandler::RowCount(const HandleDb& h, uint32_t entryPage) {
  // An insert puts the row alone on a new page, an update rewrites it on
  // its page (whatever its new length), and the delete that leaves a page
  // without a live row removes the page's tree entry. Stored rows are never
  // shorter than 17 bytes. So the leaf entries are exactly the rows a walk
  // over the data pages delivers, rows of every schema version alike.
  return btree::CountLeafEntries(h, entryPage);
}

std::optional<Bytes> PrimaryHandler::LargestKey(const HandleDb& h, uint32_t entryPage) {
  return btree::BTreeLargestKey(entryPage, h);
}

std::optional<Bytes> PrimaryHandler::SearchWithPK(const HandleDb& h, uint32_t entryPage, Key key, uint64_t pk) {
  if (entryPage == 0 || key.size() != kKeyLen) return std::nullopt;
  auto dp = btree::BTreePKSearch(entryPage, key, h);
  if (!dp) return std::nullopt;
  DataPage page;
  if (loadNamed(h, *dp, key, &page)) return std::nullopt;
  auto row = page.ViewRowByPK(util::EncodeBE64(pk));
  if (!row) return std::nullopt;
  return Bytes(row->begin(), row->end());
}

void CollectPrimaryTreePages(const HandleDb& h, uint32_t root, std::vector<uint32_t>* out) {
  std::vector<uint32_t> dataPages;
  btree::BTreeCollectPages(root, h, out, &dataPages);
  for (uint32_t dp : dataPages) {
    if (isDataPage(h, dp)) out->push_back(dp);
  }
}

void PrimaryHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  CollectPrimaryTreePages(h, entryPage, out);
}

}  // namespace orvn::index

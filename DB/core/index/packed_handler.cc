#include "DB/core/index/packed_handler.h"

#include <array>
#include <cstring>

#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/packed.h"
#include "DB/core/index/primary_handler.h"

namespace orvn::index {

namespace {

using datapage::PackedView;
using Rec = PackedView::Rec;
using RowSpan = std::span<const uint8_t>;

constexpr uint32_t kKeyLen = btree::kPKKeyLen;
// The first page's entry: it covers every key from here on.
constexpr std::array<uint8_t, kKeyLen> kFirstKey{};
// A page left with fewer bytes of records than this looks for a neighbour
// to merge with. Well below the half that a split leaves, so that a page
// does not go back and forth between split and merge.
constexpr uint32_t kMergeBelow = datapage::kPackedRoom / 4;

Bytes storedRow(uint64_t pk, RowSpan row) {
  Bytes s(8 + row.size());
  util::StoreBE64(s.data(), pk);
  if (!row.empty()) std::memcpy(s.data() + 8, row.data(), row.size());
  return s;
}

Error damaged(const HandleDb& h, uint32_t pid, const char* what) {
  h.NoteCorrupt(pid, what);
  return Error::Wrap(util::Sprintf("page %u: %s", pid, what), page::ErrCorrupt);
}

// One packed page read for an operation: its image, shared with the store,
// and the view over it.
struct packedPage {
  uint32_t pid = 0;
  page::PageRef ref;
  PackedView view;

  // Lets go of the image, so that an edit can change the store's own copy
  // in place. The view (and every row span taken from it) goes with it.
  void release() {
    view = PackedView();
    ref.reset();
  }
  Error recordsDamaged(const HandleDb& h) const { return damaged(h, pid, kDamagedRecords); }
  // For walks that can only stop: notes the damage, and stops.
  bool stopDamaged(const HandleDb& h) const {
    h.NoteCorrupt(pid, kDamagedRecords);
    return false;
  }
  static constexpr const char* kDamagedRecords = "packed data page records are damaged";
};

Error loadPage(const HandleDb& h, uint32_t pid, packedPage* out) {
  out->release();
  out->pid = pid;
  if (Error e = h.ReadPagePrefix(pid, &out->ref)) {
    h.NoteCorrupt(pid, "packed data page cannot be read", e);
    return e;
  }
  // The store keeps a data page at least as long as its used length; an
  // image that is not is read whole, and the view decides.
  const page::PageRef& r = out->ref;
  if (r && r->size() < page::kPageSize &&
      (r->size() < datapage::kDataHeadSize || util::LoadLE32(r->data() + page::off::kUseSize) > r->size())) {
    if (Error e = h.ReadPageRef(pid, &out->ref)) {
      h.NoteCorrupt(pid, "packed data page cannot be read", e);
      return e;
    }
  }
  if (!out->ref || !out->view.Open(*out->ref, pid)) return damaged(h, pid, "not a packed data page");
  // A page is dropped from the tree with its last row: the tree names no
  // empty page, so one that reads as empty has lost its rows.
  if (out->view.Count() == 0) return damaged(h, pid, "packed data page named by the tree holds no row");
  return Error();
}

// Edits page `p` where the store keeps it (in place when nobody else holds
// the image): `fn` runs on the whole page image, which must still be the one
// `p` was read as (its used length and count), else nothing changes.
Error editPage(const HandleDb& h, packedPage& p, const std::function<void(std::span<uint8_t>)>& fn) {
  const uint32_t pid = p.pid, end = p.view.DataEnd(), count = p.view.Count();
  p.release();
  return h.EditPage(pid, [&](std::span<uint8_t> img) -> Error {
    if (img.size() != page::kPageSize || util::LoadLE32(img.data() + page::off::kUseSize) != end ||
        util::LoadLE32(img.data() + datapage::dpoff::kCount) != count) {
      return damaged(h, pid, "packed data page changed under an edit");
    }
    fn(img);
    return Error();
  });
}

Error savePage(const HandleDb& h, uint32_t pid, std::span<const RowSpan> rows) {
  return h.SavePageOwned(pid, datapage::BuildPackedPage(pid, rows));
}

// A new page holding `rows`; *pid receives its number.
Error newPage(const HandleDb& h, std::span<const RowSpan> rows, uint32_t* pid) {
  *pid = h.NewPage();
  if (*pid == 0) return btree::errNoPage;
  return savePage(h, *pid, rows);
}

// Enters page `pid` in the tree under `key`, the smallest key it covers.
Error enterPage(const HandleDb& h, uint32_t& root, Key key, uint32_t pid) {
  btree::btInsertResult res;
  if (Error e = btree::BTreePKInsert(root, key, pid, h, &res)) return e;
  if (res.existed) return damaged(h, pid, "the key of a new packed page is taken in the tree");
  root = res.root;
  return Error();
}

// Removes the tree entry `key`, which must name page `pid`, and frees the
// page.
Error dropPage(const HandleDb& h, uint32_t root, Key key, uint32_t pid) {
  uint32_t removed = 0;
  if (Error e = btree::BTreePKDelete(root, key, h, &removed)) return e;
  if (removed != pid) return damaged(h, pid, "the tree entry of a packed page names another page");
  h.FreePage(pid);
  return Error();
}

// The rows of page `p`, in order, as views into its image.
Error rowsOf(const HandleDb& h, const packedPage& p, std::vector<RowSpan>* out) {
  std::vector<Rec> recs;
  if (!p.view.Records(&recs)) return p.recordsDamaged(h);
  for (const Rec& r : recs) out->push_back(p.view.Row(r));
  return Error();
}

// The page that covers a key, and where in it the key lies.
struct located {
  std::optional<btree::btFloor> floor;  // none: the index is empty
  packedPage page;
  PackedView::Pos pos;
};

// `neighbours`: those of the page's tree entry the caller needs (see
// BTreePKFloor).
Error locate(const HandleDb& h, uint32_t root, Key key, located* out, unsigned neighbours) {
  if (Error e = btree::BTreePKFloor(root, key, h, &out->floor, neighbours)) return e;
  if (!out->floor) return Error();
  if (Error e = loadPage(h, out->floor->at.page, &out->page)) return e;
  out->pos = out->page.view.LowerBound(key);
  if (out->page.view.Damaged()) return out->page.recordsDamaged(h);
  return Error();
}

// Rewrites page `p` with its rows and `row`, put in at index `at` (with
// `replace`: in place of the row at `at`), spread over `p` and as many new
// pages as the bytes need, each new one entered in the tree under its first
// key.
Error rewriteSplit(const HandleDb& h, uint32_t& root, packedPage& p, uint32_t at, bool replace, RowSpan row) {
  std::vector<RowSpan> old;
  if (Error e = rowsOf(h, p, &old)) return e;
  std::vector<RowSpan> rows;
  rows.reserve(old.size() + 1);
  for (size_t i = 0; i <= old.size(); i++) {
    if (i == at) rows.push_back(row);
    if (i < old.size() && !(replace && i == at)) rows.push_back(old[i]);
  }
  std::vector<uint32_t> lens;
  lens.reserve(rows.size());
  for (RowSpan r : rows) lens.push_back(4 + static_cast<uint32_t>(r.size()));
  const std::vector<size_t> cuts = datapage::PackedSplitPoints(lens);
  // Every page number first: nothing is written while one may be missing.
  std::vector<uint32_t> pids{p.pid};
  for (size_t i = 0; i < cuts.size(); i++) {
    const uint32_t n = h.NewPage();
    if (n == 0) return btree::errNoPage;
    pids.push_back(n);
  }
  std::vector<Bytes> images;
  std::vector<std::array<uint8_t, kKeyLen>> firstKeys(pids.size());
  for (size_t g = 0; g < pids.size(); g++) {
    const size_t from = g == 0 ? 0 : cuts[g - 1];
    const size_t to = g < cuts.size() ? cuts[g] : rows.size();
    images.push_back(datapage::BuildPackedPage(pids[g], std::span<const RowSpan>(rows).subspan(from, to - from)));
    std::memcpy(firstKeys[g].data(), datapage::PackedKeyOf(rows[from]).data(), kKeyLen);
  }
  // The rows were views into the page's image: it is let go only now.
  rows.clear();
  old.clear();
  p.release();
  for (size_t g = 0; g < pids.size(); g++) {
    if (Error e = h.SavePageOwned(pids[g], std::move(images[g]))) return e;
  }
  for (size_t g = 1; g < pids.size(); g++) {
    if (Error e = enterPage(h, root, Key(firstKeys[g].data(), kKeyLen), pids[g])) return e;
  }
  return Error();
}

// Page `b` (the entry after `a`) goes into page `a` when the two fit in one.
// *merged tells whether they did.
Error mergeInto(const HandleDb& h, uint32_t root, const btree::btEntryAt& a, const btree::btEntryAt& b,
                bool* merged) {
  *merged = false;
  packedPage pa, pb;
  if (Error e = loadPage(h, a.page, &pa)) return e;
  if (Error e = loadPage(h, b.page, &pb)) return e;
  const uint64_t bytes = uint64_t{pa.view.DataEnd()} + pb.view.DataEnd() - 2 * datapage::kDataHeadSize;
  if (bytes > datapage::kPackedRoom) return Error();
  std::vector<RowSpan> rows;
  if (Error e = rowsOf(h, pa, &rows)) return e;
  if (Error e = rowsOf(h, pb, &rows)) return e;
  Bytes img = datapage::BuildPackedPage(a.page, rows);
  rows.clear();
  pa.release();
  pb.release();
  if (Error e = h.SavePageOwned(a.page, std::move(img))) return e;
  *merged = true;
  return dropPage(h, root, b.keySpan(), b.page);
}

// The row with primary id `pk`, looked for page by page (for rows stored
// under a key other than their id).
std::optional<Bytes> findByPK(const HandleDb& h, uint32_t root, uint64_t pk) {
  std::optional<Bytes> found;
  btree::BTreePKWalkEntries(root, std::nullopt, true, h, [&](Key, uint32_t dp) {
    packedPage p;
    if (loadPage(h, dp, &p)) return false;
    const uint8_t* img = p.view.Image().data();
    if (p.view.Count() == 0 || util::LoadBE64(img + datapage::dpoff::kMinPK) > pk ||
        util::LoadBE64(img + datapage::dpoff::kMaxPK) < pk) {
      return true;
    }
    std::vector<RowSpan> rows;
    if (rowsOf(h, p, &rows)) return false;
    for (RowSpan r : rows) {
      if (util::LoadBE64(r.data()) == pk) {
        found.emplace(r.begin(), r.end());
        return false;
      }
    }
    return true;
  });
  return found;
}

std::optional<Bytes> findRow(const HandleDb& h, uint32_t root, Key key, const std::optional<uint64_t>& pk) {
  if (root == 0 || key.size() != kKeyLen) return std::nullopt;
  located loc;
  if (locate(h, root, key, &loc, 0) || !loc.floor || !loc.pos.exact) return std::nullopt;
  const RowSpan row = loc.page.view.Row(loc.pos.rec);
  if (pk && util::LoadBE64(row.data()) != *pk) return std::nullopt;
  return Bytes(row.begin(), row.end());
}

}  // namespace

Error PackedHandler::insertStored(const HandleDb& h, uint32_t& entryPage, Key key, RowSpan stored) {
  located loc;
  if (entryPage != 0) {
    if (Error e = locate(h, entryPage, key, &loc, btree::kFloorNext)) return e;
  }
  const RowSpan one[] = {stored};
  if (!loc.floor) {
    // The index's first page: it covers every key.
    uint32_t pid = 0;
    if (Error e = newPage(h, one, &pid)) return e;
    return enterPage(h, entryPage, Key(kFirstKey.data(), kKeyLen), pid);
  }
  if (loc.pos.exact) return errDuplicateKey;
  PackedView& v = loc.page.view;
  if (v.Free() >= 4 + stored.size()) {
    const uint32_t head = loc.pos.rec.head;
    return editPage(h, loc.page, [&](std::span<uint8_t> img) { datapage::PackedInsert(img, head, stored); });
  }
  if (!loc.floor->next && loc.pos.index == v.Count()) {
    // Past the end of the last page, which is full: a new last page, and the
    // full one stays full.
    loc.page.release();
    uint32_t pid = 0;
    if (Error e = newPage(h, one, &pid)) return e;
    return enterPage(h, entryPage, key, pid);
  }
  return rewriteSplit(h, entryPage, loc.page, loc.pos.index, false, stored);
}

Error PackedHandler::Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, RowSpan row,
                            size_t /*keyLen*/) {
  if (key.size() != kKeyLen) return btree::errKeyLength;
  const Bytes stored = storedRow(pk, row);
  if (stored.size() < datapage::kPackedMinRow ||
      std::memcmp(datapage::PackedKeyOf(stored).data(), key.data(), kKeyLen) != 0) {
    return errKeyNotFirstField;
  }
  if (stored.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;
  return insertStored(h, entryPage, key, stored);
}

Error PackedHandler::deleteRow(const HandleDb& h, uint32_t root, Key key, const std::optional<uint64_t>& pk) {
  if (root == 0) return page::ErrNotFound;
  if (key.size() != kKeyLen) return btree::errKeyLength;
  located loc;
  if (Error e = locate(h, root, key, &loc, btree::kFloorPrev | btree::kFloorNext)) return e;
  if (!loc.floor || !loc.pos.exact) return page::ErrNotFound;
  const Rec rec = loc.pos.rec;
  if (pk && util::LoadBE64(loc.page.view.Row(rec).data()) != *pk) return page::ErrNotFound;
  const btree::btFloor f = *loc.floor;

  if (loc.page.view.Count() == 1) {
    if (!f.prev && f.next) {
      // The first page keeps key 0: it takes the rows of the page after it.
      loc.page.release();
      packedPage next;
      if (Error e = loadPage(h, f.next->page, &next)) return e;
      std::vector<RowSpan> rows;
      if (Error e = rowsOf(h, next, &rows)) return e;
      if (Error e = savePage(h, f.at.page, rows)) return e;
      rows.clear();
      next.release();
      return dropPage(h, root, f.next->keySpan(), f.next->page);
    }
    loc.page.release();
    return dropPage(h, root, f.at.keySpan(), f.at.page);
  }

  const uint32_t left = loc.page.view.DataEnd() - datapage::kDataHeadSize - (4 + rec.len);
  if (Error e = editPage(h, loc.page, [&](std::span<uint8_t> img) { datapage::PackedRemove(img, rec); })) return e;
  if (left >= kMergeBelow) return Error();
  bool merged = false;
  if (f.prev) {
    if (Error e = mergeInto(h, root, *f.prev, f.at, &merged)) return e;
  }
  if (!merged && f.next) return mergeInto(h, root, f.at, *f.next, &merged);
  return Error();
}

Error PackedHandler::Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t /*keyLen*/) {
  return deleteRow(h, entryPage, key, std::nullopt);
}

Error PackedHandler::DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
  return deleteRow(h, entryPage, key, pk);
}

Error PackedHandler::DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pk) {
  const Bytes pkBE = util::EncodeBE64(pk);
  Error e = deleteRow(h, entryPage, pkBE, pk);
  if (e != page::ErrNotFound) return e;
  std::optional<Bytes> row = findByPK(h, entryPage, pk);
  if (!row) return page::ErrNotFound;
  return deleteRow(h, entryPage, datapage::PackedKeyOf(*row), pk);
}

Error PackedHandler::Update(const HandleDb& h, uint32_t& entryPage, Key /*key*/, RowSpan row, uint64_t pk,
                            size_t /*keyLen*/) {
  if (entryPage == 0) return page::ErrNotFound;
  // The row's key is its first field (row bytes 1..8), which may not change.
  if (row.size() < 1 + kKeyLen) return errKeyNotFirstField;
  const Key newKey = row.subspan(1, kKeyLen);
  const Bytes stored = storedRow(pk, row);
  if (stored.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;
  located loc;
  if (Error e = locate(h, entryPage, newKey, &loc, 0)) return e;
  if (loc.floor && loc.pos.exact && util::LoadBE64(loc.page.view.Row(loc.pos.rec).data()) == pk) {
    const Rec rec = loc.pos.rec;
    if (stored.size() <= rec.len || loc.page.view.Free() >= stored.size() - rec.len) {
      return editPage(h, loc.page, [&](std::span<uint8_t> img) { datapage::PackedReplace(img, rec, stored); });
    }
    return rewriteSplit(h, entryPage, loc.page, loc.pos.index, true, stored);
  }
  loc.page.release();
  // Not under the new row's key: a row with this id anywhere else would have
  // its key changed.
  if (findRow(h, entryPage, util::EncodeBE64(pk), pk) || findByPK(h, entryPage, pk)) return errKeyChanged;
  return page::ErrNotFound;
}

std::optional<Bytes> PackedHandler::Search(const HandleDb& h, uint32_t entryPage, Key key, size_t /*keyLen*/) {
  return findRow(h, entryPage, key, std::nullopt);
}

std::optional<Bytes> PackedHandler::SearchWithPK(const HandleDb& h, uint32_t entryPage, Key key, uint64_t pk) {
  return findRow(h, entryPage, key, pk);
}

Error PackedHandler::RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                               bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) {
  if (entryPage == 0) return Error();
  auto below = [&](RowSpan k) {
    if (!start) return false;
    const int c = util::cmp3(k, *start);
    return c < 0 || (c == 0 && !startInclusive);
  };
  auto above = [&](RowSpan k) {
    if (!end) return false;
    const int c = util::cmp3(k, *end);
    return c > 0 || (c == 0 && !endInclusive);
  };
  std::vector<Rec> recs;
  btree::BTreePKWalkEntries(entryPage, reverse ? end : start, !reverse, h, [&](Key fence, uint32_t dp) {
    // Every key of a page lies at or above its entry's key.
    if (!reverse && above(fence)) return false;
    packedPage p;
    if (loadPage(h, dp, &p)) return false;
    const PackedView& v = p.view;
    if (!reverse) {
      Rec r;
      uint32_t i = 0;
      if (start && start->size() == kKeyLen) {
        const PackedView::Pos pos = v.LowerBound(*start);
        r = pos.rec;
        i = pos.index;
        if (i == v.Count()) return !v.Damaged() || p.stopDamaged(h);
      } else if (!v.First(&r)) {
        return !v.Damaged() || p.stopDamaged(h);
      }
      for (;; i++) {
        const RowSpan k = v.KeyAt(r);
        if (above(k)) return false;
        if (!below(k) && !cb(v.Row(r))) return false;
        Rec next;
        if (!v.Next(r, i, &next)) break;
        r = next;
      }
      return !v.Damaged() || p.stopDamaged(h);
    }
    if (!v.Records(&recs)) return p.stopDamaged(h);
    for (size_t i = recs.size(); i-- > 0;) {
      const RowSpan k = v.KeyAt(recs[i]);
      if (above(k)) continue;
      if (below(k) || !cb(v.Row(recs[i]))) return false;
    }
    // The pages before hold keys below this page's entry's key.
    return !start || util::cmp3(fence, *start) > 0;
  });
  return Error();
}

std::vector<uint32_t> PackedHandler::GetDataPageIDs(const HandleDb& h, uint32_t entryPage) {
  return btree::GetDataPageIDs(h, entryPage);
}

bool PackedHandler::VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) {
  packedPage p;
  // A page that cannot be read ends the scan (the damage is noted for the
  // operation): its rows are not silently left out.
  if (loadPage(h, dataPage, &p)) return false;
  Rec r;
  if (!p.view.First(&r)) return !p.view.Damaged() || p.stopDamaged(h);
  for (uint32_t i = 0;; i++) {
    if (!cb(p.view.Row(r))) return false;
    Rec next;
    if (!p.view.Next(r, i, &next)) break;
    r = next;
  }
  return !p.view.Damaged() || p.stopDamaged(h);
}

std::vector<Bytes> PackedHandler::ReadDataPageRows(const HandleDb& h, uint32_t dataPage) {
  std::vector<Bytes> rows;
  VisitDataPageRows(h, dataPage, [&](RowSpan r) {
    rows.emplace_back(r.begin(), r.end());
    return true;
  });
  return rows;
}

void PackedHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  CollectPrimaryTreePages(h, entryPage, out);
}

std::optional<Bytes> PackedHandler::LargestKey(const HandleDb& h, uint32_t entryPage) {
  std::optional<Bytes> key;
  btree::BTreePKWalkEntries(entryPage, std::nullopt, false, h, [&](Key, uint32_t dp) {
    packedPage p;
    if (loadPage(h, dp, &p)) return false;
    Rec r;
    if (p.view.Last(&r)) {
      const RowSpan k = p.view.KeyAt(r);
      key.emplace(k.begin(), k.end());
      return false;
    }
    if (p.view.Damaged()) return p.stopDamaged(h);
    return true;
  });
  return key;
}

std::optional<DataPageIDs> PackedHandler::ReadDataPageIDs(const HandleDb& h, uint32_t dataPage) {
  packedPage p;
  if (loadPage(h, dataPage, &p) || p.view.Count() == 0) return std::nullopt;
  const uint8_t* img = p.view.Image().data();
  return DataPageIDs{util::LoadBE64(img + datapage::dpoff::kMinPK), util::LoadBE64(img + datapage::dpoff::kMaxPK),
                     true};
}

}  // namespace orvn::index

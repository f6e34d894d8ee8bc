#include "DB/core/index/btree/primary.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "DB/core/index/datapage/datapage.h"

namespace orvn::btree {

namespace {

using datapage::DataPage;

constexpr uint32_t kMaxEntries = (page::kPageSize - page::kIndexHeadSize) / kPKEntryLen;  // 1362

uint32_t fillLimit() { return page::BTreeSplitThreshold(); }

// The checks a node read from the file must pass before it is walked.
template <class N>
bool nodeSound(const N& n, uint32_t pid) {
  if (n.data()[page::off::kType] != page::kPageTypeIndexNode) return false;
  if (n.data()[page::off::kIndexType] != page::kIndexPrimary) return false;
  if (n.entryLen() != kPKEntryLen) return false;
  if (n.count() > kMaxEntries) return false;
  if (n.pageID() != pid) return false;
  if (n.useSize() != page::kIndexHeadSize + kPKEntryLen * n.count()) return false;
  if (!n.isLeaf() && n.count() == 0) return false;
  return true;
}

// A child pointer that cannot be followed: the header page or the node itself.
bool badChild(uint32_t child, uint32_t self) { return child == 0 || child == self; }

void setSep(uint8_t* e, Key sep) {
  std::memset(e, 0, kPKKeyLen);
  std::memcpy(e, sep.data(), std::min<size_t>(sep.size(), kPKKeyLen));
}

bool fitTogether(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(a + b) * kPKEntryLen + page::kIndexHeadSize <= fillLimit();
}

// Appends `n` entries from `src` behind the entries of `dst`.
void appendEntries(btNode& dst, const uint8_t* src, uint32_t n) {
  uint32_t c = dst.count();
  if (n > 0) std::memcpy(dst.entry(c), src, static_cast<size_t>(n) * kPKEntryLen);
  dst.setCount(c + n);
  dst.setUseSize(page::kIndexHeadSize + kPKEntryLen * (c + n));
}

// Points the PrePage of leaf `next` (when there is one) back at `prev`.
Error relinkPrev(const HandleDb& h, uint32_t next, uint32_t prev) {
  if (next == 0) return Error();
  auto n = btLoad(h, next);
  if (!n || !n->isLeaf()) return Error();
  n->setPrePage(prev);
  return btSaveOwned(h, std::move(*n));
}

// Gives a node page that a merge left unreferenced back to the free list.
void releaseNode(const HandleDb& h, uint32_t pid) {
  if (pid != 0) h.FreePage(pid);
}

enum class Descend { kByKey, kFirst, kLast };

// Descends from the root to a leaf, read-only. Records the internal nodes in
// `path` when given. None when a node cannot be read or is damaged.
std::optional<btNodeRef> descendToLeaf(const HandleDb& h, uint32_t root, Key key, Descend how,
                                       std::vector<btPathEntry>* path) {
  uint32_t pid = root;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    auto n = btLoadShared(h, pid);
    if (!n) return std::nullopt;
    if (n->isLeaf()) return n;
    if (depth + 1 == kMaxDepth) {
      h.NoteCorrupt(pid, "primary tree deeper than any tree can grow");
      return std::nullopt;
    }
    int ci = how == Descend::kByKey  ? btChildIdx(*n, key)
             : how == Descend::kFirst ? 0
                                      : static_cast<int>(n->count()) - 1;
    uint32_t child = btPID(n->entry(ci));
    if (badChild(child, pid)) {
      h.NoteCorrupt(pid, "primary tree node names no child or itself");
      return std::nullopt;
    }
    if (path) path->push_back({pid, ci});
    pid = child;
  }
  return std::nullopt;
}

// Walks the leaf chain from `first` along NextPage (forward) or PrePage,
// calling f(leaf) until it returns false. Stops at the end of the chain, at a
// leaf that cannot be read and on a cycle.
template <class F>
void walkLeaves(const HandleDb& h, btNodeRef first, bool forward, F&& f) {
  std::unordered_set<uint32_t> seen;
  std::optional<btNodeRef> leaf = std::move(first);
  while (leaf) {
    if (!seen.insert(leaf->pageID()).second) return;
    if (!f(*leaf)) return;
    uint32_t next = forward ? leaf->nextPage() : leaf->prePage();
    if (next == 0) return;
    if (seen.count(next)) {
      h.NoteCorrupt(leaf->pageID(), "primary leaf chain comes round again");
      return;
    }
    leaf = btLoadShared(h, next);
    if (leaf && !leaf->isLeaf()) {
      h.NoteCorrupt(next, "primary leaf chain reaches an internal node");
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- nodes

std::optional<btNodeRef> btLoadShared(const HandleDb& h, uint32_t pid) {
  if (pid == 0) return std::nullopt;
  btNodeRef n;
  if (Error e = h.ReadPageRef(pid, &n.ref)) {
    h.NoteCorrupt(pid, "primary tree node cannot be read", e);
    return std::nullopt;
  }
  if (!n.ref || n.ref->size() != page::kPageSize || !nodeSound(n, pid)) {
    h.NoteCorrupt(pid, "not a sound primary tree node");
    return std::nullopt;
  }
  return n;
}

std::optional<btNode> btLoad(const HandleDb& h, uint32_t pid) {
  if (pid == 0) return std::nullopt;
  btNode n;
  if (Error e = h.ReadCopy(pid, &n.buf)) {
    h.NoteCorrupt(pid, "primary tree node cannot be read", e);
    return std::nullopt;
  }
  if (!n.Valid() || !nodeSound(n, pid)) {
    h.NoteCorrupt(pid, "not a sound primary tree node");
    return std::nullopt;
  }
  return n;
}

std::optional<btNode> btNew(const HandleDb& h, bool isLeaf) {
  uint32_t pid = h.NewPage();
  if (pid == 0) return std::nullopt;
  btNode n;
  n.buf.assign(page::kPageSize, 0);
  page::IndexHead head;
  head.Hdr.Type = page::kPageTypeIndexNode;
  head.Hdr.PageID = pid;
  head.Hdr.UseSize = page::kIndexHeadSize;
  head.IndexType = page::kIndexPrimary;
  head.EntryLen = kPKEntryLen;
  head.Count = 0;
  head.IsLeaf = isLeaf ? 1 : 0;
  head.Encode(n.buf.data());
  return n;
}

Error btSave(const HandleDb& h, const btNode& node) { return h.SavePage(node.pageID(), node.buf); }

Error btSaveOwned(const HandleDb& h, btNode&& node) {
  uint32_t pid = node.pageID();
  return h.SavePageOwned(pid, std::move(node.buf));
}

bool btInsEntry(btNode& node, const uint8_t* entry, uint32_t pos) {
  uint32_t c = node.count();
  if (pos > c || c + 1 > kMaxEntries) return false;
  uint8_t* at = node.entry(pos);
  std::memmove(at + kPKEntryLen, at, static_cast<size_t>(c - pos) * kPKEntryLen);
  std::memcpy(at, entry, kPKEntryLen);
  node.setCount(c + 1);
  node.setUseSize(node.useSize() + kPKEntryLen);
  return true;
}

bool btRmEntry(btNode& node, uint32_t pos) {
  uint32_t c = node.count();
  if (pos >= c) return false;
  uint8_t* at = node.entry(pos);
  std::memmove(at, at + kPKEntryLen, static_cast<size_t>(c - pos - 1) * kPKEntryLen);
  node.setCount(c - 1);
  node.setUseSize(node.useSize() - kPKEntryLen);
  return true;
}

std::optional<Bytes> btLeftmostKey(const HandleDb& h, uint32_t pid) {
  auto leaf = descendToLeaf(h, pid, Key(), Descend::kFirst, nullptr);
  if (!leaf || leaf->count() == 0) return std::nullopt;
  Key k = btKey(leaf->entry(0));
  return Bytes(k.begin(), k.end());
}

Error btPromote(const HandleDb& h, uint32_t root, std::vector<btPathEntry> path, uint32_t left, Key sep,
                uint32_t right, uint32_t* newRoot) {
  *newRoot = root;
  if (path.empty()) {
    auto r = btNew(h, false);
    if (!r) return errNoPage;
    uint8_t e[kPKEntryLen];
    setSep(e, sep);
    btSetPID(e, left);
    btInsEntry(*r, e, 0);
    btSetPID(e, right);
    btInsEntry(*r, e, 1);
    *newRoot = r->pageID();
    if (Error e = btSaveOwned(h, std::move(*r))) return e;
    return Error();
  }

  btPathEntry step = path.back();
  path.pop_back();
  auto P = btLoad(h, step.nodePID);
  if (!P || P->isLeaf() || step.childIdx < 0 || static_cast<uint32_t>(step.childIdx) >= P->count() ||
      P->count() + 1 > kMaxEntries) {
    return errParentLoadFailed;
  }
  uint32_t ci = static_cast<uint32_t>(step.childIdx);
  // Entry ci keeps the keys below sep for `left`; the new entry after it takes
  // sep up to the bound `left` had before.
  uint8_t e[kPKEntryLen];
  std::memcpy(e, btEntry(*P, ci), kPKKeyLen);
  btSetPID(e, right);
  setSep(btEntry(*P, ci), sep);
  btSetPID(btEntry(*P, ci), left);
  btInsEntry(*P, e, ci + 1);

  if (P->useSize() + kPKEntryLen <= fillLimit()) {
    if (Error e = btSaveOwned(h, std::move(*P))) return e;
    return Error();
  }

  // Split P: it keeps entries 0 .. w-1, Q takes w .. c-1.
  uint32_t c = P->count(), w = c / 2;
  auto Q = btNew(h, false);
  if (!Q) {
    // No page for the split: P is simply over the limit but still fits its page.
    if (Error e = btSaveOwned(h, std::move(*P))) return e;
    return errNoPage;
  }
  appendEntries(*Q, btEntry(*P, w), c - w);
  P->setCount(w);
  P->setUseSize(page::kIndexHeadSize + kPKEntryLen * w);
  // The last separator kept in P divides the halves: every key under P is
  // below it, every key under Q at or above it.
  const uint8_t* upEntry = btEntry(*P, w - 1);
  Bytes up(upEntry, upEntry + kPKKeyLen);
  uint32_t pPid = P->pageID(), qPid = Q->pageID();
  if (Error e = btSaveOwned(h, std::move(*P))) return e;
  if (Error e = btSaveOwned(h, std::move(*Q))) return e;
  return btPromote(h, root, std::move(path), pPid, up, qPid, newRoot);
}

// ---------------------------------------------------------------- search, insert

std::optional<uint32_t> BTreePKSearch(uint32_t root, Key key, const HandleDb& h) {
  if (root == 0) return std::nullopt;
  auto leaf = descendToLeaf(h, root, key, Descend::kByKey, nullptr);
  if (!leaf) return std::nullopt;
  auto pos = btLeafFind(*leaf, key);
  if (!pos) return std::nullopt;
  return btPID(leaf->entry(*pos));
}

Error BTreePKInsert(uint32_t root, Key key, uint32_t dpID, const HandleDb& h, btInsertResult* out) {
  *out = btInsertResult{root, 0, false};
  if (key.size() != kPKKeyLen) return errKeyLength;
  uint8_t e[kPKEntryLen];
  std::memcpy(e, key.data(), kPKKeyLen);
  btSetPID(e, dpID);

  if (root == 0) {
    auto leaf = btNew(h, true);
    if (!leaf) return errNoPage;
    btInsEntry(*leaf, e, 0);
    out->root = leaf->pageID();
    if (Error e = btSaveOwned(h, std::move(*leaf))) return e;
    return Error();
  }

  std::vector<btPathEntry> path;
  auto ref = descendToLeaf(h, root, key, Descend::kByKey, &path);
  if (!ref) return errLoadFailed;
  if (auto pos = btLeafFind(*ref, key)) {
    out->existingDP = btPID(ref->entry(*pos));
    out->existed = true;
    return Error();
  }
  uint32_t ip = btLeafPos(*ref, key);

  if (ref->useSize() + kPKEntryLen <= fillLimit()) {
    // Let go of the image first: when the pool then holds the only reference
    // the entry goes straight into it, with no 16 KiB copy.
    const uint32_t leafPid = ref->pageID(), c = ref->count(), use = ref->useSize();
    ref.reset();
    return h.EditPage(leafPid, [&](std::span<uint8_t> img) -> Error {
      if (!InsertEntryAt(img, c, kPKEntryLen, ip, e, use + kPKEntryLen)) return errLoadFailed;
      return Error();
    });
  }

  // Split: the c + 1 entries in order, the first (c + 1) / 2 stay in L.
  uint32_t c = ref->count();
  Bytes all(static_cast<size_t>(c + 1) * kPKEntryLen);
  std::memcpy(all.data(), ref->entry(0), static_cast<size_t>(ip) * kPKEntryLen);
  std::memcpy(all.data() + static_cast<size_t>(ip) * kPKEntryLen, e, kPKEntryLen);
  std::memcpy(all.data() + static_cast<size_t>(ip + 1) * kPKEntryLen, ref->entry(ip),
              static_cast<size_t>(c - ip) * kPKEntryLen);
  uint32_t keep = (c + 1) / 2;

  auto R = btNew(h, true);
  if (!R) return errNoPage;
  btNode L = ref->Copy();
  ref.reset();
  L.setCount(0);
  appendEntries(L, all.data(), keep);
  appendEntries(*R, all.data() + static_cast<size_t>(keep) * kPKEntryLen, c + 1 - keep);
  R->setNextPage(L.nextPage());
  R->setPrePage(L.pageID());
  L.setNextPage(R->pageID());

  uint32_t lPid = L.pageID(), rPid = R->pageID(), after = R->nextPage();
  Bytes sep(btEntry(*R, 0), btEntry(*R, 0) + kPKKeyLen);
  if (Error e = btSaveOwned(h, std::move(L))) return e;
  if (Error e = btSaveOwned(h, std::move(*R))) return e;
  if (Error e = relinkPrev(h, after, rPid)) return e;
  return btPromote(h, root, std::move(path), lPid, sep, rPid, &out->root);
}

// ---------------------------------------------------------------- delete

Error BTreePKDelete(uint32_t root, Key key, const HandleDb& h, uint32_t* dataPage) {
  *dataPage = 0;
  if (root == 0) return page::ErrNotFound;
  std::vector<btPathEntry> path;
  return btDeleteRec(h, root, key, path, dataPage);
}

Error btDeleteRec(const HandleDb& h, uint32_t pid, Key key, std::vector<btPathEntry>& path, uint32_t* dataPage,
                  int depth) {
  if (depth >= kMaxDepth) return page::ErrNotFound;
  auto ref = btLoadShared(h, pid);
  if (!ref) return page::ErrNotFound;

  if (ref->isLeaf()) {
    auto pos = btLeafFind(*ref, key);
    if (!pos) return page::ErrNotFound;
    *dataPage = btPID(ref->entry(*pos));
    btNode leaf = ref->Copy();
    ref.reset();
    btRmEntry(leaf, *pos);
    if (Error e = btSave(h, leaf)) return e;
    if (!path.empty() && leaf.count() > 0) return btTryMerge(h, path, leaf);
    return Error();
  }

  int ci = btChildIdx(*ref, key);
  uint32_t child = btPID(ref->entry(ci));
  if (badChild(child, pid)) return page::ErrNotFound;
  ref.reset();
  path.push_back({pid, ci});
  Error err = btDeleteRec(h, child, key, path, dataPage, depth + 1);
  path.pop_back();
  if (err) return err;

  // The level below may have changed this node; look at it afresh.
  auto again = btLoadShared(h, pid);
  if (!again || again->isLeaf()) return errReloadFailed;
  if (again->count() == 0) return Error();
  int ci2 = btChildIdx(*again, key);
  uint32_t c2 = btPID(again->entry(ci2));
  if (badChild(c2, pid)) return Error();
  auto childNode = btLoadShared(h, c2);
  if (childNode && childNode->count() == 0) {
    btNode P = again->Copy();
    again.reset();
    return btHandleUnderflow(P, ci2, h);
  }
  return Error();
}

Error btTryMerge(const HandleDb& h, const std::vector<btPathEntry>& path, btNode& leaf) {
  if (path.empty()) return Error();
  auto P = btLoad(h, path.back().nodePID);
  if (!P || P->isLeaf()) return Error();
  uint32_t self = leaf.pageID();
  uint32_t pc = P->count();
  uint32_t pos = pc;
  for (uint32_t i = 0; i < pc; i++) {
    if (btPID(btEntry(*P, i)) == self) {
      pos = i;
      break;
    }
  }
  if (pos == pc) return Error();

  if (pos > 0) {
    uint32_t lp = btPID(btEntry(*P, pos - 1));
    auto L = lp == self ? std::nullopt : btLoad(h, lp);
    if (L && L->isLeaf() && fitTogether(L->count(), leaf.count())) {
      appendEntries(*L, leaf.entry(0), leaf.count());
      L->setNextPage(leaf.nextPage());
      uint32_t next = L->nextPage();
      if (Error e = btSaveOwned(h, std::move(*L))) return e;
      if (Error e = relinkPrev(h, next, lp)) return e;
      std::memcpy(btEntry(*P, pos - 1), btEntry(*P, pos), kPKKeyLen);
      btRmEntry(*P, pos);
      if (Error e = btSaveOwned(h, std::move(*P))) return e;
      releaseNode(h, self);
      return Error();
    }
  }
  if (pos + 1 < pc) {
    uint32_t rp = btPID(btEntry(*P, pos + 1));
    auto R = rp == self ? std::nullopt : btLoad(h, rp);
    if (R && R->isLeaf() && fitTogether(leaf.count(), R->count())) {
      appendEntries(leaf, R->entry(0), R->count());
      leaf.setNextPage(R->nextPage());
      uint32_t next = leaf.nextPage();
      if (Error e = btSave(h, leaf)) return e;
      if (Error e = relinkPrev(h, next, self)) return e;
      std::memcpy(btEntry(*P, pos), btEntry(*P, pos + 1), kPKKeyLen);
      btRmEntry(*P, pos + 1);
      if (Error e = btSaveOwned(h, std::move(*P))) return e;
      releaseNode(h, rp);
    }
  }
  return Error();
}

Error btHandleUnderflow(btNode& P, int ci, const HandleDb& h) {
  if (ci < 0 || static_cast<uint32_t>(ci) >= P.count()) return Error();
  uint32_t pc = P.count();
  uint32_t cp = btPID(btEntry(P, ci));
  auto C = btLoad(h, cp);
  if (!C || !C->isLeaf()) return Error();

  if (ci > 0) {
    uint32_t lp = btPID(btEntry(P, ci - 1));
    auto L = lp == cp ? std::nullopt : btLoad(h, lp);
    if (L && L->isLeaf() && L->count() > 1) {
      uint32_t last = L->count() - 1;
      uint8_t moved[kPKEntryLen];
      std::memcpy(moved, btEntry(*L, last), kPKEntryLen);
      btRmEntry(*L, last);
      btInsEntry(*C, moved, 0);
      std::memcpy(btEntry(P, ci - 1), moved, kPKKeyLen);
      if (Error e = btSaveOwned(h, std::move(*L))) return e;
      if (Error e = btSaveOwned(h, std::move(*C))) return e;
      if (Error e = btSave(h, P)) return e;
      return Error();
    }
  }
  if (static_cast<uint32_t>(ci) + 1 < pc) {
    uint32_t rp = btPID(btEntry(P, ci + 1));
    auto R = rp == cp ? std::nullopt : btLoad(h, rp);
    if (R && R->isLeaf() && R->count() > 1) {
      uint8_t moved[kPKEntryLen];
      std::memcpy(moved, btEntry(*R, 0), kPKEntryLen);
      btRmEntry(*R, 0);
      btInsEntry(*C, moved, C->count());
      std::memcpy(btEntry(P, ci), btEntry(*R, 0), kPKKeyLen);
      if (Error e = btSaveOwned(h, std::move(*R))) return e;
      if (Error e = btSaveOwned(h, std::move(*C))) return e;
      if (Error e = btSave(h, P)) return e;
      return Error();
    }
  }
  if (ci > 0) return btMergeChildren(h, P, ci - 1);
  if (static_cast<uint32_t>(ci) + 1 < pc) return btMergeChildren(h, P, ci);
  return Error();
}

Error btMergeChildren(const HandleDb& h, btNode& P, int sepIdx) {
  if (sepIdx < 0 || static_cast<uint32_t>(sepIdx) + 1 >= P.count()) return Error();
  uint32_t lp = btPID(btEntry(P, sepIdx)), rp = btPID(btEntry(P, sepIdx + 1));
  if (lp == rp) return Error();
  auto L = btLoad(h, lp);
  auto R = btLoad(h, rp);
  if (!L || !R || !L->isLeaf() || !R->isLeaf() || !fitTogether(L->count(), R->count())) return Error();
  appendEntries(*L, R->entry(0), R->count());
  L->setNextPage(R->nextPage());
  uint32_t next = L->nextPage();
  if (Error e = btSaveOwned(h, std::move(*L))) return e;
  if (Error e = relinkPrev(h, next, lp)) return e;
  std::memcpy(btEntry(P, sepIdx), btEntry(P, sepIdx + 1), kPKKeyLen);
  btRmEntry(P, sepIdx + 1);
  if (Error e = btSave(h, P)) return e;
  releaseNode(h, rp);
  return Error();
}

// ---------------------------------------------------------------- scans

uint32_t BTreeFindRightmostLeaf(uint32_t root, const HandleDb& h) {
  auto leaf = descendToLeaf(h, root, Key(), Descend::kLast, nullptr);
  return leaf ? leaf->pageID() : 0;
}

namespace {

// Looks up the row of a leaf entry and hands it to the callback; true to go on.
bool produceRow(const HandleDb& h, Key key, uint32_t dp, const RowCallback& cb) {
  if (dp == 0) return true;
  DataPage page;
  if (Error e = DataPage::Load(h, dp, &page)) {
    h.NoteCorrupt(dp, "data page cannot be read", e);
    return false;
  }
  auto row = page.ViewRowByIndexKey(key, kKeyFieldOffset);
  if (!row) {
    // The tree names a page only for the key of a live row on it.
    h.NoteCorrupt(dp, "data page does not hold the key the primary tree names it for");
    return false;
  }
  return cb(*row);
}

bool aboveEnd(Key k, const Bound& end, bool endInc) {
  if (!end) return false;
  int c = btCmp(k, *end);
  return c > 0 || (c == 0 && !endInc);
}
bool belowStart(Key k, const Bound& start, bool startInc) {
  if (!start) return false;
  int c = btCmp(k, *start);
  return c < 0 || (c == 0 && !startInc);
}

}  // namespace

Error BTreePKRangeScan(uint32_t root, const HandleDb& h, const Bound& start, bool startInc, const Bound& end,
                       bool endInc, bool reverse, const RowCallback& cb) {
  if (root == 0) return Error();
  if (!reverse) {
    Key from = start ? Key(*start) : Key();
    auto first = descendToLeaf(h, root, from, Descend::kByKey, nullptr);
    if (!first) return Error();
    walkLeaves(h, std::move(*first), true, [&](const btNodeRef& leaf) {
      for (uint32_t i = 0; i < leaf.count(); i++) {
        Key k = btKey(leaf.entry(i));
        if (aboveEnd(k, end, endInc)) return false;
        if (belowStart(k, start, startInc)) continue;
        if (!produceRow(h, k, btPID(leaf.entry(i)), cb)) return false;
      }
      return true;
    });
    return Error();
  }

  std::optional<btNodeRef> last = end ? descendToLeaf(h, root, Key(*end), Descend::kByKey, nullptr)
                                      : descendToLeaf(h, root, Key(), Descend::kLast, nullptr);
  if (!last) return Error();
  walkLeaves(h, std::move(*last), false, [&](const btNodeRef& leaf) {
    for (uint32_t i = leaf.count(); i-- > 0;) {
      Key k = btKey(leaf.entry(i));
      if (belowStart(k, start, startInc)) return false;
      if (aboveEnd(k, end, endInc)) continue;
      if (!produceRow(h, k, btPID(leaf.entry(i)), cb)) return false;
    }
    return true;
  });
  return Error();
}

namespace {

// A set of page numbers: a bit per page for the numbers a file of sane size
// has (dense and cheap), a hash set for anything beyond, which only a damaged
// entry produces.
class pageSet {
 public:
  bool insert(uint32_t pid) {
    if (pid >= kDenseLimit) return far_.insert(pid).second;
    if (pid >= bits_.size()) bits_.resize(std::max<size_t>(size_t{pid} + 1, bits_.size() * 2));
    if (bits_[pid]) return false;
    bits_[pid] = true;
    return true;
  }

 private:
  static constexpr uint32_t kDenseLimit = 1u << 26;  // 1 TiB of pages
  std::vector<bool> bits_;
  std::unordered_set<uint32_t> far_;
};

}  // namespace

std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t root) {
  std::vector<uint32_t> ids;
  if (root == 0) return ids;
  auto first = descendToLeaf(h, root, Key(), Descend::kFirst, nullptr);
  if (!first) return ids;
  pageSet seen;
  walkLeaves(h, std::move(*first), true, [&](const btNodeRef& leaf) {
    for (uint32_t i = 0; i < leaf.count(); i++) {
      uint32_t dp = btPID(leaf.entry(i));
      if (dp != 0 && seen.insert(dp)) ids.push_back(dp);
    }
    return true;
  });
  return ids;
}

std::optional<Bytes> BTreeLargestKey(uint32_t root, const HandleDb& h) {
  if (root == 0) return std::nullopt;
  auto last = descendToLeaf(h, root, Key(), Descend::kLast, nullptr);
  if (!last) return std::nullopt;
  std::optional<Bytes> key;
  walkLeaves(h, std::move(*last), false, [&](const btNodeRef& leaf) {
    if (leaf.count() == 0) return true;
    Key k = btKey(leaf.entry(leaf.count() - 1));
    key.emplace(k.begin(), k.end());
    return false;
  });
  return key;
}

uint64_t CountLeafEntries(const HandleDb& h, uint32_t root) {
  if (root == 0) return 0;
  auto first = descendToLeaf(h, root, Key(), Descend::kFirst, nullptr);
  if (!first) return 0;
  uint64_t n = 0;
  walkLeaves(h, std::move(*first), true, [&](const btNodeRef& leaf) {
    n += leaf.count();
    return true;
  });
  return n;
}

void BTreeCollectPages(uint32_t root, const HandleDb& h, std::vector<uint32_t>* nodes,
                       std::vector<uint32_t>* dataPages) {
  std::unordered_set<uint32_t> seenNodes, seenData;
  std::vector<std::pair<uint32_t, int>> todo;
  if (root != 0) todo.push_back({root, 0});
  while (!todo.empty()) {
    auto [pid, depth] = todo.back();
    todo.pop_back();
    if (depth >= kMaxDepth || !seenNodes.insert(pid).second) continue;
    auto n = btLoadShared(h, pid);
    if (!n) continue;
    nodes->push_back(pid);
    for (uint32_t i = 0; i < n->count(); i++) {
      uint32_t target = btPID(n->entry(i));
      if (!n->isLeaf()) {
        if (!badChild(target, pid)) todo.push_back({target, depth + 1});
      } else if (dataPages && target != 0 && seenData.insert(target).second) {
        dataPages->push_back(target);
      }
    }
  }
}

namespace {

// Visits every (key, data page) leaf entry in key order until `visit` returns
// true. False when the leftmost leaf cannot be reached or nothing matched.
template <class Visit>
bool walkEntries(const HandleDb& h, uint32_t root, Visit&& visit) {
  if (root == 0) return false;
  auto first = descendToLeaf(h, root, Key(), Descend::kFirst, nullptr);
  if (!first) return false;
  bool hit = false;
  walkLeaves(h, std::move(*first), true, [&](const btNodeRef& leaf) {
    for (uint32_t i = 0; i < leaf.count(); i++) {
      uint8_t k[kPKKeyLen];
      std::memcpy(k, leaf.entry(i), kPKKeyLen);
      uint32_t dp = btPID(leaf.entry(i));
      if (dp != 0 && visit(Key(k, kPKKeyLen), dp)) {
        hit = true;
        return false;
      }
    }
    return true;
  });
  return hit;
}

// The shared body of the deleting walks: `mark` marks the wanted row on a page
// (returning a copy of it) or reports that the page has none.
template <class Mark>
Error scanDelete(uint32_t root, const HandleDb& h, uint32_t* emptiedPage, Mark&& mark) {
  if (emptiedPage) *emptiedPage = 0;
  Error result;
  bool hit = walkEntries(h, root, [&](Key entryKey, uint32_t dp) {
    DataPage page;
    if (DataPage::Load(h, dp, &page)) return false;
    Bytes row;
    if (!mark(page, &row)) return false;
    if (!page.AllDeleted()) {
      result = page.Save();
      return true;
    }
    // The page is left without a live row: drop the tree entry that leads to
    // it. That is the entry of the row's key field; when that entry names
    // another page (a row stored under some other key), the entry this walk
    // came through is the one that references the page.
    Bytes treeKey(entryKey.begin(), entryKey.end());
    if (row.size() >= kKeyFieldOffset + kPKKeyLen) {
      Key field(row.data() + kKeyFieldOffset, kPKKeyLen);
      if (BTreePKSearch(root, field, h) == std::optional<uint32_t>(dp)) treeKey.assign(field.begin(), field.end());
    }
    uint32_t removed = 0;
    result = BTreePKDelete(root, treeKey, h, &removed);
    if (!result && removed == dp && emptiedPage) *emptiedPage = dp;
    return true;
  });
  if (!hit) return page::ErrNotFound;
  return result;
}

}  // namespace

Error ScanAndDelete(uint32_t root, const HandleDb& h, Key indexKey, Key pkKeyBE, uint32_t* emptiedPage) {
  return scanDelete(root, h, emptiedPage, [&](DataPage& page, Bytes* row) {
    return page.DeleteByIndexKey(indexKey, kKeyFieldOffset, row) || page.DeleteByPK(pkKeyBE, row);
  });
}

Error ScanAndDeleteByPK(uint32_t root, const HandleDb& h, Key pkKeyBE, uint32_t* emptiedPage) {
  return scanDelete(root, h, emptiedPage, [&](DataPage& page, Bytes* row) { return page.DeleteByPK(pkKeyBE, row); });
}

Error ScanAndDeleteRow(uint32_t root, const HandleDb& h, Key indexKey, Key pkKeyBE, uint32_t* emptiedPage) {
  return scanDelete(root, h, emptiedPage, [&](DataPage& page, Bytes* row) {
    return page.DeleteByPKAndIndexKey(pkKeyBE, indexKey, kKeyFieldOffset, row);
  });
}

Error ScanAndUpdate(uint32_t root, const HandleDb& h, Key pkKeyBE, std::span<const uint8_t> storeRowData,
                    const RowCheck& check) {
  Error result;
  bool hit = walkEntries(h, root, [&](Key, uint32_t dp) {
    DataPage page;
    if (DataPage::Load(h, dp, &page)) return false;
    auto old = page.ViewRowByPK(pkKeyBE);
    if (!old) return false;
    if (check) {
      if (Error e = check(*old)) {
        result = e;
        return true;
      }
    }
    // The page is saved when the row was replaced.
    result = page.ReplaceRowByPK(pkKeyBE, storeRowData);
    return true;
  });
  if (!hit) return page::ErrNotFound;
  return result;
}

// ---------------------------------------------------------------- key ranges

namespace {

// A place among the leaf entries: a leaf and an index into it.
struct entryCursor {
  btNodeRef leaf;
  uint32_t pos = 0;
};

btEntryAt entryAt(const entryCursor& c) {
  btEntryAt e;
  std::memcpy(e.key.data(), c.leaf.entry(c.pos), kPKKeyLen);
  e.page = btPID(c.leaf.entry(c.pos));
  return e;
}

// A walk along the leaf chain: the leaves it visited (a chain that comes
// round again ends it) and whether it met a leaf it could not follow. The
// leaves are noted only once the walk leaves the first one, so a walk that
// stays in one leaf (most look-ups) allocates nothing.
struct chainWalk {
  std::unordered_set<uint32_t> seen;
  bool broken = false;
};

// The nearest entry at index `idx` or beyond in `leaf` and the leaves after
// it (forward), or at `idx` or before in it and the leaves before it
// (backward; idx may be -1 to start in the leaf before).
std::optional<entryCursor> seekEntry(const HandleDb& h, btNodeRef leaf, int64_t idx, bool forward, chainWalk& w) {
  for (;;) {
    const int64_t count = leaf.count();
    if (forward && idx < count) return entryCursor{std::move(leaf), static_cast<uint32_t>(std::max<int64_t>(idx, 0))};
    if (!forward && idx >= 0 && count > 0) {
      return entryCursor{std::move(leaf), static_cast<uint32_t>(std::min<int64_t>(idx, count - 1))};
    }
    const uint32_t next = forward ? leaf.nextPage() : leaf.prePage();
    if (next == 0) return std::nullopt;
    w.seen.insert(leaf.pageID());
    if (!w.seen.insert(next).second) {
      h.NoteCorrupt(leaf.pageID(), "primary leaf chain comes round again");
      w.broken = true;
      return std::nullopt;
    }
    auto n = btLoadShared(h, next);
    if (n && !n->isLeaf()) h.NoteCorrupt(next, "primary leaf chain reaches an internal node");
    if (!n || !n->isLeaf()) {
      w.broken = true;
      return std::nullopt;
    }
    leaf = std::move(*n);
    idx = forward ? 0 : static_cast<int64_t>(leaf.count()) - 1;
  }
}

// The floor entry of `key` (see BTreePKFloor); none with `w.broken` set when
// the tree could not be followed.
std::optional<entryCursor> floorEntry(const HandleDb& h, uint32_t root, Key key, chainWalk& w) {
  auto leaf = descendToLeaf(h, root, key, Descend::kByKey, nullptr);
  if (!leaf) {
    w.broken = true;
    return std::nullopt;
  }
  const uint32_t p = btLeafPos(*leaf, key);
  if (p < leaf->count() && btCmp(btKey(leaf->entry(p)), key) == 0) return entryCursor{std::move(*leaf), p};
  // Below every key of this leaf: the floor lies in a leaf before it, unless
  // no key at all is at or below `key`; then the first entry covers it.
  btNodeRef here = *leaf;
  if (auto c = seekEntry(h, std::move(*leaf), static_cast<int64_t>(p) - 1, false, w)) return c;
  if (w.broken) return std::nullopt;
  chainWalk again;
  auto c = seekEntry(h, std::move(here), 0, true, again);
  w.broken = again.broken;
  return c;
}

const Error errTreeDamaged = Error::Wrap("primary tree cannot be followed", page::ErrCorrupt);

}  // namespace

Error BTreePKFloor(uint32_t root, Key key, const HandleDb& h, std::optional<btFloor>* out, unsigned neighbours) {
  out->reset();
  if (root == 0) return Error();
  chainWalk w;
  auto c = floorEntry(h, root, key, w);
  if (!c) return w.broken ? errTreeDamaged : Error();
  btFloor f;
  f.at = entryAt(*c);
  chainWalk back, fwd;
  if (neighbours & kFloorPrev) {
    if (auto p = seekEntry(h, c->leaf, static_cast<int64_t>(c->pos) - 1, false, back)) f.prev = entryAt(*p);
  }
  if (neighbours & kFloorNext) {
    if (auto n = seekEntry(h, c->leaf, static_cast<int64_t>(c->pos) + 1, true, fwd)) f.next = entryAt(*n);
  }
  if (back.broken || fwd.broken) return errTreeDamaged;
  *out = f;
  return Error();
}

bool BTreePKWalkEntries(uint32_t root, const Bound& from, bool forward, const HandleDb& h,
                        const std::function<bool(Key, uint32_t)>& f) {
  if (root == 0) return true;
  chainWalk w;
  std::optional<entryCursor> c;
  if (from) {
    c = floorEntry(h, root, Key(*from), w);
    w.seen.clear();
  } else {
    auto leaf = descendToLeaf(h, root, Key(), forward ? Descend::kFirst : Descend::kLast, nullptr);
    if (!leaf) return false;
    const int64_t start = forward ? 0 : static_cast<int64_t>(leaf->count()) - 1;
    c = seekEntry(h, std::move(*leaf), start, forward, w);
  }
  while (c) {
    const btEntryAt e = entryAt(*c);
    if (!f(e.keySpan(), e.page)) return true;
    const int64_t step = forward ? 1 : -1;
    c = seekEntry(h, std::move(c->leaf), static_cast<int64_t>(c->pos) + step, forward, w);
  }
  return !w.broken;
}

}  // namespace orvn::btree

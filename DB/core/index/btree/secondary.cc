#include "DB/core/index/btree/secondary.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "DB/core/util/util.h"

namespace orvn::btree {

namespace {

using page::kIndexHeadSize;
using page::kPageSize;
using page::PageRef;

// No real tree comes near this depth (three levels hold over a billion
// 16-byte entries); a longer descent means the pages form a cycle.
constexpr int kMaxDepth = 48;

uint32_t imgCount(const uint8_t* p) { return util::LoadLE32(p + page::off::kCount); }
uint16_t imgEntryLen(const uint8_t* p) { return util::LoadLE16(p + page::off::kEntryLen); }
bool imgIsLeaf(const uint8_t* p) { return p[page::off::kIsLeaf] == 1; }
uint32_t imgNext(const uint8_t* p) { return util::LoadLE32(p + page::off::kNextPage); }
uint32_t imgPre(const uint8_t* p) { return util::LoadLE32(p + page::off::kPrePage); }

const uint8_t* imgEntry(const uint8_t* p, uint32_t i, uint16_t el) {
  return p + kIndexHeadSize + static_cast<size_t>(i) * el;
}
// The key part of entry i; in internal nodes this is the separator without its
// 4 zero bytes, which never take part in a comparison.
SKey entryKey(const uint8_t* p, uint32_t i, uint16_t el) { return SKey(imgEntry(p, i, el), el - 8u); }
uint64_t leafPK(const uint8_t* p, uint32_t i, uint16_t el) { return util::LoadBE64(imgEntry(p, i, el) + el - 8); }
uint32_t childPage(const uint8_t* p, uint32_t i, uint16_t el) { return util::LoadBE32(imgEntry(p, i, el) + el - 4); }

bool entryLenOk(uint16_t el) { return el > 8 && el <= kSBTMaxKeyLen + 8; }

// True when `img` is a secondary node that may be walked: the page it claims
// to be, entries of the tree's length (any sane length when `el` is 0) that
// fit the page, and at least one child in an internal node.
bool nodeOk(std::span<const uint8_t> img, uint32_t pid, uint16_t el) {
  if (img.size() != kPageSize) return false;
  const uint8_t* p = img.data();
  if (p[page::off::kType] != page::kPageTypeIndexNode) return false;
  if (util::LoadLE32(p + page::off::kPageID) != pid) return false;
  uint16_t got = imgEntryLen(p);
  if (el == 0 ? !entryLenOk(got) : got != el) return false;
  uint8_t leaf = p[page::off::kIsLeaf];
  if (leaf > 1) return false;
  uint64_t n = imgCount(p);
  if (n * got > kPageSize - kIndexHeadSize) return false;
  if (leaf == 0 && n == 0) return false;
  return true;
}

PageRef loadShared(const HandleDb& h, uint32_t pid, uint16_t el) {
  if (pid == 0) return nullptr;
  PageRef ref;
  if (Error e = h.ReadPageRef(pid, &ref)) {
    h.NoteCorrupt(pid, "secondary tree node cannot be read", e);
    return nullptr;
  }
  if (!ref || !nodeOk(*ref, pid, el)) {
    h.NoteCorrupt(pid, "not a sound secondary tree node");
    return nullptr;
  }
  return ref;
}

// Index of the last entry whose separator is < key (0 when none): the
// leftmost child that can hold an entry equal to key. As in sbtChildIdx the
// first entry's separator is not looked at.
int childIdxLeft(const uint8_t* p, SKey key) {
  uint16_t el = imgEntryLen(p);
  int lo = 1, hi = static_cast<int>(imgCount(p)) - 1, res = 0;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (sbtCmp(entryKey(p, mid, el), key) < 0) {
      res = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return res;
}

// First position whose key is > key (upper bound).
uint32_t upperBound(const uint8_t* p, SKey key) {
  uint16_t el = imgEntryLen(p);
  uint32_t lo = 0, hi = imgCount(p);
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(entryKey(p, mid, el), key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

enum class Dir {
  Right,  // last separator <= key: the rightmost child that can hold key
  Left,   // last separator < key: the leftmost child that can hold key
  First,
  Last,
};

struct Descent {
  PageRef leaf;
  uint32_t leafPid = 0;
  uint16_t el = 0;
  std::vector<btPathEntry> path;
};

// Descends from the root to a leaf. The root fixes the entry length that every
// node below must have. ErrSBTLoadFailed when a page cannot be read or is not
// a well-formed node of this tree.
Error descend(const HandleDb& h, uint32_t root, SKey key, Dir dir, Descent* d) {
  uint32_t pid = root;
  uint16_t el = 0;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    PageRef ref = loadShared(h, pid, el);
    if (!ref) return ErrSBTLoadFailed;
    const uint8_t* p = ref->data();
    el = imgEntryLen(p);
    if (imgIsLeaf(p)) {
      d->leaf = std::move(ref);
      d->leafPid = pid;
      d->el = el;
      return Error();
    }
    int ci = 0;
    switch (dir) {
      case Dir::Right:
        ci = sbtChildIdx(*ref, key);
        break;
      case Dir::Left:
        ci = childIdxLeft(p, key);
        break;
      case Dir::First:
        ci = 0;
        break;
      case Dir::Last:
        ci = static_cast<int>(imgCount(p)) - 1;
        break;
    }
    d->path.push_back(btPathEntry{pid, ci});
    const uint32_t child = childPage(p, ci, el);
    if (child == pid) {
      h.NoteCorrupt(pid, "secondary tree node names itself as a child");
      return ErrSBTLoadFailed;
    }
    pid = child;
  }
  h.NoteCorrupt(root, "secondary tree deeper than any tree can grow");
  return ErrSBTLoadFailed;
}

// Visits leaves from `ref` along NextPage (forward) or PrePage until fn
// returns false, the chain ends, a page is unreadable or damaged, or a page
// comes round a second time.
// Returns false when the walk stopped at a leaf it could not load (or at a
// page that is no leaf) rather than at the chain's end or where `fn` chose.
template <class Fn>
bool walkLeaves(const HandleDb& h, PageRef ref, uint32_t pid, uint16_t el, bool forward, Fn&& fn) {
  std::unordered_set<uint32_t> seen;
  while (ref) {
    if (!seen.insert(pid).second) {
      h.NoteCorrupt(pid, "secondary leaf chain comes round again");
      return true;
    }
    if (!fn(ref->data())) return true;
    uint32_t nxt = forward ? imgNext(ref->data()) : imgPre(ref->data());
    if (nxt == 0) return true;
    ref = loadShared(h, nxt, el);
    if (!ref) return false;
    if (!imgIsLeaf(ref->data())) {
      h.NoteCorrupt(nxt, "secondary leaf chain reaches an internal node");
      return false;
    }
    pid = nxt;
  }
  return true;
}

void setEntryArea(btNode& n, const uint8_t* src, uint32_t count, uint16_t el) {
  size_t bytes = static_cast<size_t>(count) * el;
  std::memcpy(n.data() + kIndexHeadSize, src, bytes);
  // Clear what lay behind so that no stale copies of moved entries remain.
  std::memset(n.data() + kIndexHeadSize + bytes, 0, kPageSize - kIndexHeadSize - bytes);
  n.setCount(count);
  n.setUseSize(static_cast<uint32_t>(kIndexHeadSize + bytes));
}

Bytes makeInternalEntry(SKey sep, uint32_t child) {
  Bytes e(sep.begin(), sep.end());
  e.resize(sep.size() + 4);
  util::StoreBE32(e.data() + sep.size(), child);
  return e;
}

Error keyLengthError(size_t got, size_t want) {
  return Error::Wrap(util::Sprintf("key of %zu bytes, index keys are %zu bytes", got, want), ErrSBTKeyLength);
}

}  // namespace

std::optional<btNode> sbtNew(const HandleDb& h, bool isLeaf, uint16_t entryLen) {
  uint32_t pid = h.NewPage();
  if (pid == 0) return std::nullopt;
  btNode n;
  n.buf.assign(kPageSize, 0);
  page::IndexHead head;
  head.Hdr.Type = page::kPageTypeIndexNode;
  head.Hdr.PageID = pid;
  head.Hdr.UseSize = kIndexHeadSize;
  head.IndexType = kSBTIndexType;
  head.EntryLen = entryLen;
  head.Count = 0;
  head.IsLeaf = isLeaf ? 1 : 0;
  head.Encode(n.data());
  return n;
}

std::optional<btNode> sbtLoad(const HandleDb& h, uint32_t pid, uint16_t entryLen) {
  if (pid == 0) return std::nullopt;
  btNode n;
  if (Error e = h.ReadCopy(pid, &n.buf)) {
    h.NoteCorrupt(pid, "secondary tree node cannot be read", e);
    return std::nullopt;
  }
  if (!nodeOk(n.buf, pid, entryLen)) {
    h.NoteCorrupt(pid, "not a sound secondary tree node");
    return std::nullopt;
  }
  return n;
}

Error sbtSave(const HandleDb& h, btNode&& n) {
  uint32_t pid = n.pageID();
  return h.SavePageOwned(pid, std::move(n.buf));
}

int sbtChildIdx(std::span<const uint8_t> img, SKey key) {
  const uint8_t* p = img.data();
  uint16_t el = imgEntryLen(p);
  int lo = 1, hi = static_cast<int>(imgCount(p)) - 1, res = 0;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (sbtCmp(entryKey(p, mid, el), key) <= 0) {
      res = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return res;
}

uint32_t sbtRoute(std::span<const uint8_t> img, SKey key) {
  return childPage(img.data(), sbtChildIdx(img, key), imgEntryLen(img.data()));
}

std::pair<uint32_t, bool> sbtLeafFind(std::span<const uint8_t> img, SKey key) {
  const uint8_t* p = img.data();
  uint16_t el = imgEntryLen(p);
  uint32_t n = imgCount(p);
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(entryKey(p, mid, el), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  bool found = lo < n && sbtCmp(entryKey(p, lo, el), key) == 0;
  return {lo, found};
}

uint32_t sbtLeafPos(std::span<const uint8_t> img, SKey key) { return upperBound(img.data(), key); }

void sbtInsEntry(btNode& n, SKey entry, uint32_t pos) {
  uint16_t el = n.entryLen();
  uint32_t c = n.count();
  uint8_t* at = n.entry(pos);
  std::memmove(at + el, at, static_cast<size_t>(c - pos) * el);
  std::memcpy(at, entry.data(), std::min<size_t>(entry.size(), el));
  n.setCount(c + 1);
  n.setUseSize(static_cast<uint32_t>(kIndexHeadSize + static_cast<size_t>(c + 1) * el));
}

std::optional<Bytes> sbtLeftmostKey(const HandleDb& h, uint32_t pid, uint16_t entryLen) {
  for (int depth = 0; depth < kMaxDepth; depth++) {
    PageRef ref = loadShared(h, pid, entryLen);
    if (!ref) return std::nullopt;
    const uint8_t* p = ref->data();
    if (imgIsLeaf(p)) {
      if (imgCount(p) == 0) return std::nullopt;
      SKey k = entryKey(p, 0, entryLen);
      Bytes sep(k.begin(), k.end());
      sep.resize(entryLen - 4u, 0);
      return sep;
    }
    pid = childPage(p, 0, entryLen);
  }
  return std::nullopt;
}

Error sbtPromote(const HandleDb& h, uint32_t root, std::vector<btPathEntry> path, uint32_t left, SKey sep,
                 uint32_t right, uint16_t entryLen, uint32_t* newRoot) {
  *newRoot = root;
  const uint16_t el = entryLen;
  if (sep.size() != el - 4u) return ErrSBTBadEntry;
  const uint32_t threshold = page::BTreeSplitThreshold();
  Bytes sepBuf(sep.begin(), sep.end());

  // One round per level: enter (sepBuf, right) into the parent of left; when
  // the parent splits, its new right half goes one level up.
  while (true) {
    if (path.empty()) {
      std::optional<btNode> n = sbtNew(h, false, el);
      if (!n) return ErrSBTNoPage;
      // The first separator takes no part in finding the leftmost child, so
      // a left half whose leftmost leaf was emptied by deletes gets zeros.
      Bytes lk = sbtLeftmostKey(h, left, el).value_or(Bytes(el - 4u, 0));
      Bytes e0 = makeInternalEntry(lk, left);
      Bytes e1 = makeInternalEntry(sepBuf, right);
      sbtInsEntry(*n, e0, 0);
      sbtInsEntry(*n, e1, 1);
      uint32_t pid = n->pageID();
      if (Error e = sbtSave(h, std::move(*n))) return e;
      *newRoot = pid;
      return Error();
    }

    btPathEntry step = path.back();
    path.pop_back();
    std::optional<btNode> parent = sbtLoad(h, step.nodePID, el);
    if (!parent || parent->isLeaf()) return ErrSBTParentLoadFailed;
    btNode& P = *parent;
    uint32_t c = P.count();
    if (kIndexHeadSize + static_cast<uint64_t>(c + 1) * el > kPageSize) return ErrSBTCorrupt;

    SKey sepKey = SKey(sepBuf).first(el - 8u);
    uint32_t pos = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{step.childIdx} + 1, 0, c));
    while (pos < c && sbtCmp(entryKey(P.data(), pos, el), sepKey) < 0) pos++;
    Bytes entry = makeInternalEntry(sepBuf, right);
    sbtInsEntry(P, entry, pos);

    if (kIndexHeadSize + static_cast<uint64_t>(P.count() + 1) * el <= threshold) return sbtSave(h, std::move(P));

    // No room for one more entry: split the parent and carry the new node's
    // first separator one level up.
    c = P.count();
    uint32_t g = c / 2;
    std::optional<btNode> q = sbtNew(h, false, el);
    if (!q) return ErrSBTNoPage;
    setEntryArea(*q, P.entry(g), c - g, el);
    Bytes qsep(q->entry(0), q->entry(0) + (el - 4u));
    Bytes keep(P.entry(0), P.entry(0) + static_cast<size_t>(g) * el);
    setEntryArea(P, keep.data(), g, el);
    uint32_t ppid = P.pageID();
    uint32_t qpid = q->pageID();
    if (Error e = sbtSave(h, std::move(P))) return e;
    if (Error e = sbtSave(h, std::move(*q))) return e;
    left = ppid;
    right = qpid;
    sepBuf = std::move(qsep);
  }
}

Error SBTInsert(uint32_t root, SKey entry, const HandleDb& h, uint32_t* newRoot, SBTSplit split) {
  *newRoot = root;
  if (entry.size() <= 8) return Error::Wrap(util::Sprintf("entry of %zu bytes has no key", entry.size()), ErrSBTBadEntry);
  if (entry.size() > kSBTMaxKeyLen + 8)
    return Error::Wrap(util::Sprintf("key of %zu bytes exceeds the limit of %zu bytes", entry.size() - 8, kSBTMaxKeyLen),
                       ErrSBTKeyLength);
  const uint16_t el = static_cast<uint16_t>(entry.size());
  SKey key = entry.first(el - 8u);

  if (root == 0) {
    std::optional<btNode> n = sbtNew(h, true, el);
    if (!n) return ErrSBTNoPage;
    sbtInsEntry(*n, entry, 0);
    uint32_t pid = n->pageID();
    if (Error e = sbtSave(h, std::move(*n))) return e;
    *newRoot = pid;
    return Error();
  }

  Descent d;
  if (Error e = descend(h, root, key, Dir::Right, &d)) return e;
  if (d.el != el) return keyLengthError(el - 8u, d.el - 8u);

  uint32_t pos = sbtLeafPos(*d.leaf, key);
  uint32_t c = imgCount(d.leaf->data());
  if (kIndexHeadSize + static_cast<uint64_t>(c + 1) * el <= page::BTreeSplitThreshold()) {
    // Let go of the image first: when the pool then holds the only reference
    // the entry goes straight into it, with no 16 KiB copy.
    d.leaf.reset();
    const uint32_t use = static_cast<uint32_t>(kIndexHeadSize + static_cast<size_t>(c + 1) * el);
    return h.EditPage(d.leafPid, [&](std::span<uint8_t> img) -> Error {
      if (!InsertEntryAt(img, c, el, pos, entry.data(), use)) return ErrSBTLoadFailed;
      return Error();
    });
  }

  btNode leaf{Bytes(*d.leaf)};
  d.leaf.reset();

  // Split: the old leaf keeps the first lc of the c + 1 entries (half of
  // them, or up to the end of the run the insert continues: see SBTSplit), a
  // new right leaf takes the rest and is linked in after it.
  uint32_t lc = (c + 1) / 2;
  if (split == SBTSplit::kAtRunEnd) {
    // The insert ends a run of its key that fills at least half the leaf
    // with the new entry: the key has many rows, and more are likely to
    // follow at the same place.
    const bool longRun = pos + 1 >= lc && sbtCmp(entryKey(leaf.data(), pos + 1 - lc, el), key) == 0;
    if (pos == c && (longRun || leaf.nextPage() == 0)) {
      lc = c;
    } else if (longRun) {
      lc = pos + 1;
    }
  }
  std::optional<btNode> right = sbtNew(h, true, el);
  if (!right) return ErrSBTNoPage;
  Bytes all(static_cast<size_t>(c + 1) * el);
  std::memcpy(all.data(), leaf.entry(0), static_cast<size_t>(pos) * el);
  std::memcpy(all.data() + static_cast<size_t>(pos) * el, entry.data(), el);
  std::memcpy(all.data() + static_cast<size_t>(pos + 1) * el, leaf.entry(pos), static_cast<size_t>(c - pos) * el);
  setEntryArea(leaf, all.data(), lc, el);
  setEntryArea(*right, all.data() + static_cast<size_t>(lc) * el, c + 1 - lc, el);

  uint32_t leftPid = leaf.pageID();
  uint32_t rightPid = right->pageID();
  uint32_t oldNext = leaf.nextPage();
  right->setNextPage(oldNext);
  right->setPrePage(leftPid);
  leaf.setNextPage(rightPid);

  Bytes sep(right->entry(0), right->entry(0) + (el - 8u));
  sep.resize(el - 4u, 0);

  if (Error e = sbtSave(h, std::move(leaf))) return e;
  if (Error e = sbtSave(h, std::move(*right))) return e;
  if (oldNext != 0) {
    std::optional<btNode> nb = sbtLoad(h, oldNext, el);
    if (nb && nb->isLeaf()) {
      nb->setPrePage(rightPid);
      if (Error e = sbtSave(h, std::move(*nb))) return e;
    }
  }
  return sbtPromote(h, root, std::move(d.path), leftPid, sep, rightPid, el, newRoot);
}

std::optional<uint64_t> SBTSearch(uint32_t root, SKey key, const HandleDb& h) {
  if (root == 0) return std::nullopt;
  Descent d;
  if (descend(h, root, key, Dir::Left, &d)) return std::nullopt;
  std::optional<uint64_t> out;
  walkLeaves(h, std::move(d.leaf), d.leafPid, d.el, true, [&](const uint8_t* p) {
    auto [pos, found] = sbtLeafFind(std::span<const uint8_t>(p, kPageSize), key);
    if (found) {
      out = leafPK(p, pos, d.el);
      return false;
    }
    // A greater key in this leaf ends the search; an exhausted leaf sends it
    // on to the next one (equal keys may continue there).
    return pos >= imgCount(p);
  });
  return out;
}

namespace {

// Finds the leaf page and position of the entry (key, pk): from the leftmost
// leaf that can hold the key, forwards while the keys are equal.
// page::ErrNotFound when the pair is not there; a page on the way that cannot
// be loaded is an error of its own, so that a delete never takes it for a
// missing entry.
Error findPair(uint32_t root, SKey key, uint64_t pk, const HandleDb& h, uint32_t* hitPid, uint32_t* hitPos,
               uint16_t* el) {
  if (root == 0) return page::ErrNotFound;
  Descent d;
  if (Error e = descend(h, root, key, Dir::Left, &d)) return e;
  *el = d.el;
  bool hit = false;
  const bool whole = walkLeaves(h, d.leaf, d.leafPid, d.el, true, [&](const uint8_t* p) {
    uint32_t n = imgCount(p);
    uint32_t i = sbtLeafFind(std::span<const uint8_t>(p, kPageSize), key).first;
    for (; i < n && sbtCmp(entryKey(p, i, d.el), key) == 0; i++) {
      if (leafPK(p, i, d.el) == pk) {
        *hitPid = util::LoadLE32(p + page::off::kPageID);
        *hitPos = i;
        hit = true;
        return false;
      }
    }
    return i >= n;
  });
  if (hit) return Error();
  return whole ? page::ErrNotFound : ErrSBTLoadFailed;
}

}  // namespace

bool SBTHasEntry(uint32_t root, SKey key, uint64_t pk, const HandleDb& h) {
  uint32_t pid = 0, pos = 0;
  uint16_t el = 0;
  return !findPair(root, key, pk, h, &pid, &pos, &el);
}

Error SBTDeleteWithPKID(uint32_t root, SKey key, uint64_t pk, const HandleDb& h) {
  uint32_t hitPid = 0, hitPos = 0;
  uint16_t el = 0;
  if (Error e = findPair(root, key, pk, h, &hitPid, &hitPos, &el)) return e;

  std::optional<btNode> leaf = sbtLoad(h, hitPid, el);
  if (!leaf) return ErrSBTLoadFailed;
  if (hitPos >= leaf->count()) return page::ErrNotFound;
  uint32_t c = leaf->count();
  uint8_t* at = leaf->entry(hitPos);
  std::memmove(at, at + el, static_cast<size_t>(c - hitPos - 1) * el);
  std::memset(leaf->entry(c - 1), 0, el);
  leaf->setCount(c - 1);
  leaf->setUseSize(kIndexHeadSize + (c - 1) * el);
  return sbtSave(h, std::move(*leaf));
}

void SBTCollectPages(uint32_t root, const HandleDb& h, std::vector<uint32_t>* out) {
  if (root == 0) return;
  PageRef rootRef = loadShared(h, root, 0);
  if (!rootRef) return;
  // The root fixes the entry length every node below must have.
  const uint16_t el = imgEntryLen(rootRef->data());
  std::unordered_set<uint32_t> seen;
  std::vector<std::pair<uint32_t, int>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [pid, depth] = todo.back();
    todo.pop_back();
    if (depth >= kMaxDepth || !seen.insert(pid).second) continue;
    PageRef ref = loadShared(h, pid, el);
    if (!ref) continue;
    out->push_back(pid);
    const uint8_t* p = ref->data();
    if (imgIsLeaf(p)) continue;
    for (uint32_t i = 0; i < imgCount(p); i++) {
      uint32_t child = childPage(p, i, el);
      if (child != 0 && child != pid) todo.push_back({child, depth + 1});
    }
  }
}

std::optional<Bytes> SBTFindKeyByPKID(uint32_t root, uint64_t pk, const HandleDb& h) {
  if (root == 0) return std::nullopt;
  Descent d;
  if (descend(h, root, SKey(), Dir::First, &d)) return std::nullopt;
  std::optional<Bytes> out;
  walkLeaves(h, std::move(d.leaf), d.leafPid, d.el, true, [&](const uint8_t* p) {
    uint32_t n = imgCount(p);
    for (uint32_t i = 0; i < n; i++) {
      if (leafPK(p, i, d.el) == pk) {
        SKey k = entryKey(p, i, d.el);
        out = Bytes(k.begin(), k.end());
        return false;
      }
    }
    return true;
  });
  return out;
}

namespace {

// The range scan behind SBTRangeScan.
Error rangeScan(uint32_t root, const HandleDb& h, const Bound& start, bool startInclusive, const Bound& end,
                bool endInclusive, bool reverse, const SBTScanCallback& cb) {
  if (root == 0) return Error();
  auto belowStart = [&](SKey k) {
    if (!start) return false;
    int c = sbtCmp(k, *start);
    return c < 0 || (c == 0 && !startInclusive);
  };
  auto aboveEnd = [&](SKey k) {
    if (!end) return false;
    int c = sbtCmp(k, *end);
    return c > 0 || (c == 0 && !endInclusive);
  };

  Descent d;
  if (!reverse) {
    Dir dir = start ? Dir::Left : Dir::First;
    if (descend(h, root, start ? SKey(*start) : SKey(), dir, &d)) return Error();
    const uint16_t el = d.el;
    walkLeaves(h, std::move(d.leaf), d.leafPid, el, true, [&](const uint8_t* p) {
      uint32_t n = imgCount(p);
      uint32_t i = start ? sbtLeafFind(std::span<const uint8_t>(p, kPageSize), *start).first : 0;
      for (; i < n; i++) {
        SKey k = entryKey(p, i, el);
        if (aboveEnd(k)) return false;
        if (belowStart(k)) continue;
        if (!cb(std::span<const uint8_t>(imgEntry(p, i, el) + el - 8, 8))) {
          return false;
        }
      }
      return true;
    });
  } else {
    Dir dir = end ? Dir::Right : Dir::Last;
    if (descend(h, root, end ? SKey(*end) : SKey(), dir, &d)) return Error();
    const uint16_t el = d.el;
    walkLeaves(h, std::move(d.leaf), d.leafPid, el, false, [&](const uint8_t* p) {
      uint32_t i = end ? upperBound(p, *end) : imgCount(p);
      while (i > 0) {
        i--;
        SKey k = entryKey(p, i, el);
        if (belowStart(k)) return false;
        if (aboveEnd(k)) continue;
        if (!cb(std::span<const uint8_t>(imgEntry(p, i, el) + el - 8, 8))) {
          return false;
        }
      }
      return true;
    });
  }
  return Error();
}

}  // namespace

Error SBTRangeScan(uint32_t root, const HandleDb& h, const Bound& start, bool startInclusive, const Bound& end,
                   bool endInclusive, bool reverse, const SBTScanCallback& cb) {
  return rangeScan(root, h, start, startInclusive, end, endInclusive, reverse, cb);
}

Error SBTScanLeaves(uint32_t root, const HandleDb& h, bool reverse, const SBTLeafCallback& cb) {
  if (root == 0) return Error();
  Descent d;
  if (descend(h, root, SKey(), reverse ? Dir::Last : Dir::First, &d)) return Error();
  const uint16_t el = d.el;
  // Every leaf was checked on loading: its Count entries lie within the page.
  walkLeaves(h, std::move(d.leaf), d.leafPid, el, !reverse, [&](const uint8_t* p) {
    return cb(std::span<const uint8_t>(imgEntry(p, 0, el), static_cast<size_t>(imgCount(p)) * el), el);
  });
  return Error();
}

}  // namespace orvn::btree

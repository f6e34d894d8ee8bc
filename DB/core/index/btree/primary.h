// The primary B+tree: maps each row's 8-byte key to the data page that holds
// the row.
//
// Node pages are index node pages (type 5) with IndexType 2 and EntryLen 12.
// Every entry is an 8-byte key (separator in internal nodes) followed by a
// 4-byte big-endian page number (the data page in leaves, the child in
// internal nodes). The header is little-endian, see page/page.h.
//
// Leaves hold the keys sorted and unique, chained both ways through
// PrePage/NextPage. In an internal node the separator of entry i (all but the
// last) is an exclusive upper bound of child i: keys under child i are below
// it, keys under child i + 1 are at or above it. The last entry's separator
// takes no part in routing.
//
// A node splits when an entry would take it past the fill limit (16384 bytes
// with the fill factor 100): a leaf receiving its 1363rd entry splits 681/682,
// an internal node receiving its 1362nd splits 681/681. Only the root's split
// grows the tree. Deletes merge and refill leaves but never replace the root
// or lower the tree; the page of a leaf merged away goes back to the free list.
//
// Functions take the root page number (0 for an empty tree) and the page
// service. Read-only descents work on shared page images; a node is copied
// only when it is changed. Every node read from the file is checked before it
// is walked (a primary index node page, entry area inside the page, EntryLen
// 12, UseSize matching Count, its own page number, no child 0 or pointing at
// itself) and chain walks stop on a cycle: a damaged
// tree gives "not found" or an error, never a crash or an endless loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "DB/core/index/btree/node.h"

namespace orvn::btree {

using Key = std::span<const uint8_t>;

inline const Error errLoadFailed = Error::New("load failed");
inline const Error errParentLoadFailed = Error::New("parent load failed");
inline const Error errReloadFailed = Error::New("reload node failed");
inline const Error errKeyLength = Error::New("primary key must be 8 bytes long");
inline const Error errNoPage = Error::New("no page could be allocated");

inline constexpr uint16_t kPKEntryLen = 12;
inline constexpr uint32_t kPKKeyLen = 8;
// Stored-row offset of the row's first field, which holds its key.
inline constexpr uint32_t kKeyFieldOffset = 9;
// Deeper than any real tree (three levels hold billions of keys); a descent
// that goes further is walking a cycle.
inline constexpr int kMaxDepth = 32;

// A read-only node over a shared page image: what the descents use, so that
// reading a node costs no copy.
struct btNodeRef {
  page::PageRef ref;

  const uint8_t* data() const { return ref->data(); }
  uint32_t pageID() const { return util::LoadLE32(data() + page::off::kPageID); }
  uint32_t prePage() const { return util::LoadLE32(data() + page::off::kPrePage); }
  uint32_t nextPage() const { return util::LoadLE32(data() + page::off::kNextPage); }
  uint32_t useSize() const { return util::LoadLE32(data() + page::off::kUseSize); }
  uint16_t entryLen() const { return util::LoadLE16(data() + page::off::kEntryLen); }
  uint32_t count() const { return util::LoadLE32(data() + page::off::kCount); }
  bool isLeaf() const { return data()[page::off::kIsLeaf] == 1; }
  const uint8_t* entry(uint32_t i) const {
    return data() + page::kIndexHeadSize + static_cast<size_t>(i) * entryLen();
  }
  // A writable copy.
  btNode Copy() const { return btNode{Bytes(ref->begin(), ref->end())}; }
};

// ---- node routines ----

// Loads page `pid` as a writable node; none for page 0, a read error or a
// node that fails the checks.
std::optional<btNode> btLoad(const HandleDb& h, uint32_t pid);
// Loads page `pid` read-only (shared image), with the same checks.
std::optional<btNodeRef> btLoadShared(const HandleDb& h, uint32_t pid);
// A new empty node on a newly allocated page; none when no page can be had.
// Nothing is written until btSave.
std::optional<btNode> btNew(const HandleDb& h, bool isLeaf);
// Stores the node's image under its own page number (the node keeps its copy).
Error btSave(const HandleDb& h, const btNode& node);
// Stores the node, handing its buffer to the page store when it can take it;
// the node must not be used afterwards.
Error btSaveOwned(const HandleDb& h, btNode&& node);

// Entry i (REQUIRES: i < count of a checked node).
inline uint8_t* btEntry(btNode& n, uint32_t i) { return n.entry(i); }
inline const uint8_t* btEntry(const btNode& n, uint32_t i) { return n.entry(i); }
inline const uint8_t* btEntry(const btNodeRef& n, uint32_t i) { return n.entry(i); }
// Key part and page number of a 12-byte entry.
inline Key btKey(const uint8_t* e) { return Key(e, kPKKeyLen); }
inline uint32_t btPID(const uint8_t* e) { return util::LoadBE32(e + kPKKeyLen); }
inline void btSetPID(uint8_t* e, uint32_t pid) { util::StoreBE32(e + kPKKeyLen, pid); }

// Unsigned lexicographic order; a proper prefix is smaller. -1, 0 or 1.
inline int btCmp(Key a, Key b) { return util::cmp3(a, b); }

// Index of the first entry whose separator is greater than the key, or the
// last entry when there is none. REQUIRES: count >= 1.
template <class N>
int btChildIdx(const N& node, Key key) {
  int left = 0, right = static_cast<int>(node.count()) - 1, result = right;
  while (left <= right) {
    int mid = left + (right - left) / 2;
    if (btCmp(btKey(node.entry(mid)), key) <= 0) {
      left = mid + 1;
    } else {
      result = mid;
      right = mid - 1;
    }
  }
  return result;
}
// The child page that holds the key's range.
template <class N>
uint32_t btRoute(const N& node, Key key) {
  return btPID(node.entry(btChildIdx(node, key)));
}
// First position whose key is >= the key, or count. Leaves are sorted, so
// this is a halving search.
template <class N>
uint32_t btLeafPos(const N& leaf, Key key) {
  uint32_t lo = 0, hi = leaf.count();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(btKey(leaf.entry(mid)), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
// Position of the key in the leaf, or none.
template <class N>
std::optional<uint32_t> btLeafFind(const N& leaf, Key key) {
  uint32_t pos = btLeafPos(leaf, key);
  if (pos < leaf.count() && btCmp(btKey(leaf.entry(pos)), key) == 0) return pos;
  return std::nullopt;
}

// Inserts a 12-byte entry at `pos`, moving later entries up; false (node
// unchanged) when pos is past the end or the entry area is full.
bool btInsEntry(btNode& node, const uint8_t* entry, uint32_t pos);
// Removes the entry at `pos`; false when there is none.
bool btRmEntry(btNode& node, uint32_t pos);
// The smallest key stored under page `pid`, or none.
std::optional<Bytes> btLeftmostKey(const HandleDb& h, uint32_t pid);
// Enters `right`, split off to the right of `left`, into the parent of `left`
// (the last step of `path`), splitting parents as needed; an empty path makes
// a new root with the entries (sep, left) and (sep, right). *newRoot receives
// the (possibly new) root.
Error btPromote(const HandleDb& h, uint32_t root, std::vector<btPathEntry> path, uint32_t left, Key sep,
                uint32_t right, uint32_t* newRoot);

// ---- search and insert ----

// The data page stored under the key, or none.
std::optional<uint32_t> BTreePKSearch(uint32_t root, Key key, const HandleDb& h);

struct btInsertResult {
  uint32_t root = 0;        // the (possibly new) root
  uint32_t existingDP = 0;  // data page already stored under the key
  bool existed = false;     // the key was present; nothing was changed
};
// Enters (key, dpID). A key of a length other than 8 is refused with
// errKeyLength and nothing is stored. Errors: errLoadFailed (a node on the
// path is unreadable; nothing changed), errParentLoadFailed (a split could not
// be entered into its parent; the split halves stay written).
Error BTreePKInsert(uint32_t root, Key key, uint32_t dpID, const HandleDb& h, btInsertResult* out);

// ---- delete and rebalancing ----

// Removes the key; *dataPage receives the data page its entry named. The root
// never changes. page::ErrNotFound when the tree is empty, the key is absent
// or a node on the path is unreadable.
Error BTreePKDelete(uint32_t root, Key key, const HandleDb& h, uint32_t* dataPage);
Error btDeleteRec(const HandleDb& h, uint32_t pid, Key key, std::vector<btPathEntry>& path, uint32_t* dataPage,
                  int depth = 0);
// After a removal left `leaf` non-empty: merge it with its left (else right)
// neighbour under the same parent when both fit into one node.
Error btTryMerge(const HandleDb& h, const std::vector<btPathEntry>& path, btNode& leaf);
// Child `ci` of P has become empty: borrow an entry from the left, else the
// right neighbour, else merge with a neighbour. Saves what it changes.
Error btHandleUnderflow(btNode& P, int ci, const HandleDb& h);
// Merges child sepIdx + 1 of P into child sepIdx. Saves what it changes.
// These three return the first error of a page they save (and stop there).
Error btMergeChildren(const HandleDb& h, btNode& P, int sepIdx);

// ---- scans and bulk walks ----

// Receives a stored row (valid only during the call); false stops the scan.
using RowCallback = std::function<bool(std::span<const uint8_t>)>;
// Checks a stored row before it is replaced; an error refuses the update.
using RowCheck = std::function<Error(std::span<const uint8_t>)>;

// Page of the last leaf, or 0.
uint32_t BTreeFindRightmostLeaf(uint32_t root, const HandleDb& h);
// Hands the stored row of every key within the bounds to `cb`, ascending
// (descending when `reverse`). An absent bound is open; a present one, even
// empty, is compared. Unreadable pages and rows missing from their page are
// passed over; the result is always success.
Error BTreePKRangeScan(uint32_t root, const HandleDb& h, const Bound& start, bool startInc, const Bound& end,
                       bool endInc, bool reverse, const RowCallback& cb);
// The largest key: the last entry of the last leaf that holds one (deletes
// may leave the last leaves empty). None for an empty tree, or when the walk
// meets a page it cannot read first.
std::optional<Bytes> BTreeLargestKey(uint32_t root, const HandleDb& h);
// Every data page reachable from the leaves, once each, in key order.
std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t root);
// The number of entries in the leaves, from each leaf's Count alone (no
// entry and no data page is read). Every row of a sound tree has one entry
// naming a data page of its own, so this is the number of pages
// GetDataPageIDs lists; leaves that name a page twice or name page 0 (a
// damaged tree) count each such entry.
uint64_t CountLeafEntries(const HandleDb& h, uint32_t root);
// Every page the tree reaches from its root: the nodes (internal nodes and
// leaves) into `nodes` and, when `dataPages` is given, the data pages named by
// the leaves into it; each page once. A node that fails the checks is not
// listed and not followed.
void BTreeCollectPages(uint32_t root, const HandleDb& h, std::vector<uint32_t>* nodes,
                       std::vector<uint32_t>* dataPages);

// The walks below visit every data page in key order and act on the first
// matching row. When a delete leaves its page without a live row, the tree
// entry of that page is removed: the entry of the row's key field (stored
// offset 9..16) when it leads to this page, else the entry the walk came
// through. *emptiedPage (when given) then receives the page, which the caller
// may free; otherwise it is 0. page::ErrNotFound when no row matches.
//
// The row whose key field equals `indexKey`, else the row whose primary id
// equals `pkKeyBE`.
Error ScanAndDelete(uint32_t root, const HandleDb& h, Key indexKey, Key pkKeyBE, uint32_t* emptiedPage = nullptr);
// The row whose primary id equals `pkKeyBE`.
Error ScanAndDeleteByPK(uint32_t root, const HandleDb& h, Key pkKeyBE, uint32_t* emptiedPage = nullptr);
// The row whose primary id equals `pkKeyBE` and whose key field equals `indexKey`.
Error ScanAndDeleteRow(uint32_t root, const HandleDb& h, Key indexKey, Key pkKeyBE, uint32_t* emptiedPage = nullptr);
// Replaces the first row whose primary id equals `pkKeyBE` by the new stored
// row, of any length (DataPage::ReplaceRowByPK). `check`, when given, sees the
// old row first and may refuse with an error, which is returned.
Error ScanAndUpdate(uint32_t root, const HandleDb& h, Key pkKeyBE, std::span<const uint8_t> storeRowData,
                    const RowCheck& check = nullptr);

// ---- the tree as a map of key ranges (the packed layout) ----
//
// A packed primary index keeps one leaf entry per data page: the smallest key
// the page covers, and the page. A key belongs to the entry with the largest
// key at or below it, its floor.

// One leaf entry.
struct btEntryAt {
  std::array<uint8_t, kPKKeyLen> key{};
  uint32_t page = 0;
  Key keySpan() const { return Key(key.data(), key.size()); }
};

// The floor entry of a key, with the entries before and after it in key
// order.
struct btFloor {
  btEntryAt at;
  std::optional<btEntryAt> prev;
  std::optional<btEntryAt> next;
};

// Which neighbours of the floor entry BTreePKFloor looks for.
inline constexpr unsigned kFloorPrev = 1;
inline constexpr unsigned kFloorNext = 2;

// *out: the entry with the largest key at or below `key`, or the first entry
// when every key lies above it, with the `neighbours` asked for (the others
// are left absent); none for an empty tree. An error wrapping
// page::ErrCorrupt when a node on the way cannot be read or followed (the
// damage is noted too).
Error BTreePKFloor(uint32_t root, Key key, const HandleDb& h, std::optional<btFloor>* out,
                   unsigned neighbours = kFloorPrev | kFloorNext);

// Calls f(key, page) for the leaf entries in key order (backwards when not
// `forward`), starting at the floor entry of `from`, or at the first (last)
// entry when `from` is absent, until f returns false. A node that cannot be
// read or followed ends the walk, noted as damage; false then.
bool BTreePKWalkEntries(uint32_t root, const Bound& from, bool forward, const HandleDb& h,
                        const std::function<bool(Key, uint32_t)>& f);

}  // namespace orvn::btree

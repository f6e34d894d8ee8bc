// The secondary B+tree: maps the key of an indexed field to the primary ids of
// the rows that hold it. Duplicate keys are allowed.
//
// Node pages are index node pages (type 5) with IndexType 5. Every entry of a
// tree has the same length EntryLen, fixed by the first insert:
//   leaf      key (EntryLen - 8 bytes) · primary id (8 bytes, big-endian)
//   internal  separator (key, then 4 zero bytes) · child page (4 bytes, BE)
// Leaves are sorted by key and chained both ways through PrePage/NextPage.
// An internal entry's separator is the smallest key its child held when the
// entry was made; from the second entry on, separators within a node are
// non-decreasing, and the first child takes every key below the second
// separator (its own separator goes stale once smaller keys arrive, so
// routing never reads it). Because equal
// keys may straddle a split, a child can hold keys equal to the separator of
// the next entry: look-ups that must see every copy of a key descend to the
// leftmost child that can hold it and walk the leaf chain forwards.
//
// Nothing read from a page is trusted: every node is checked (type, own page
// number, EntryLen equal to the root's, Count within the page) before it is
// walked, descents are bounded in depth and leaf-chain walks stop on cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "DB/core/index/btree/node.h"
#include "DB/core/page/page.h"

namespace orvn::btree {

using SKey = std::span<const uint8_t>;
// Receives the 8-byte big-endian primary id of one entry; false stops a scan.
using SBTScanCallback = std::function<bool(std::span<const uint8_t>)>;

// Node pages of a secondary tree carry this index type whatever code the
// catalogue record holds (3 and 5 behave alike).
inline constexpr uint8_t kSBTIndexType = 5;
// Keys longer than this are refused so that every node holds at least four
// entries and splits always make progress.
inline constexpr size_t kSBTMaxKeyLen = (page::kPageSize - page::kIndexHeadSize) / 4 - 8;

inline const Error ErrSBTLoadFailed = Error::New("sbt load failed");
inline const Error ErrSBTParentLoadFailed = Error::New("sbt parent load failed");
inline const Error ErrSBTKeyLength = Error::New("secondary index key length mismatch");
inline const Error ErrSBTBadEntry = Error::New("secondary index entry malformed");
inline const Error ErrSBTNoPage = Error::New("sbt page allocation failed");
inline const Error ErrSBTCorrupt = Error::New("secondary index node damaged");

// ---- node routines ----

// -1, 0, 1: unsigned bytes over the common length; equal common parts compare
// equal whatever the lengths (a shorter key matches every key it begins).
inline int sbtCmp(SKey a, SKey b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  return util::cmp3(a.first(n), b.first(n));
}

// A fresh, unsaved node on a newly allocated page; none when no page could be
// allocated.
std::optional<btNode> sbtNew(const HandleDb& h, bool isLeaf, uint16_t entryLen);
// A private, writable copy of page `pid`; none for page 0, a read failure or a
// page that is not a well-formed secondary node. `entryLen` 0 accepts any
// valid entry length (used for the root, which defines it).
std::optional<btNode> sbtLoad(const HandleDb& h, uint32_t pid, uint16_t entryLen = 0);
// Writes the node, handing its buffer over to the page store (`n` is left
// empty).
Error sbtSave(const HandleDb& h, btNode&& n);

// Index of the last entry whose separator is <= key, 0 when there is none.
// The first child takes every key below the second separator, so the first
// entry's separator is not looked at: it is the smallest key of its child
// only until a smaller key arrives, and must not steer the halving search.
// REQUIRES: `img` is a valid internal node image.
int sbtChildIdx(std::span<const uint8_t> img, SKey key);
inline int sbtChildIdx(const btNode& n, SKey key) { return sbtChildIdx(n.buf, key); }
// The child page of sbtChildIdx.
uint32_t sbtRoute(std::span<const uint8_t> img, SKey key);
inline uint32_t sbtRoute(const btNode& n, SKey key) { return sbtRoute(n.buf, key); }

// Position of the first entry whose key is >= key, and whether that entry's
// key equals key (so a hit is always the first of a run of equal keys).
std::pair<uint32_t, bool> sbtLeafFind(std::span<const uint8_t> img, SKey key);
inline std::pair<uint32_t, bool> sbtLeafFind(const btNode& n, SKey key) { return sbtLeafFind(n.buf, key); }
// Insertion position for a new entry with this key: after every equal key.
uint32_t sbtLeafPos(std::span<const uint8_t> img, SKey key);
inline uint32_t sbtLeafPos(const btNode& n, SKey key) { return sbtLeafPos(n.buf, key); }

// Moves the entries from `pos` up by one and copies `entry` into `pos`.
// REQUIRES: entry.size() == EntryLen, pos <= Count, room for one more entry.
void sbtInsEntry(btNode& n, SKey entry, uint32_t pos);

// The separator for the subtree at `pid`: the key of its leftmost leaf's first
// entry followed by 4 zero bytes (entryLen - 4 bytes). None when a page on the
// way cannot be read or the leftmost leaf is empty.
std::optional<Bytes> sbtLeftmostKey(const HandleDb& h, uint32_t pid, uint16_t entryLen);

// Enters (sep, right) into the parent of `left` (the last step of `path`),
// splitting parents as needed. Returns the new root in *newRoot.
Error sbtPromote(const HandleDb& h, uint32_t root, std::vector<btPathEntry> path, uint32_t left, SKey sep,
                 uint32_t right, uint16_t entryLen, uint32_t* newRoot);

// ---- tree functions ----

// Where a full leaf splits.
enum class SBTSplit {
  // Into two halves, whatever the insert: the file format's way, which the
  // trees of every file without packed tables keep, page for page.
  kHalves,
  // At the end of a long run. When the new entry ends a run of its key
  // that fills at least half the leaf, the old leaf keeps everything up to
  // the new entry and the new leaf takes what follows; when the new entry
  // goes at the end of the leaf (ending such a run, or at the end of the
  // last leaf), the old leaf keeps all its entries and the new leaf takes
  // the new one alone. Any other insert splits in halves. Entries of equal
  // keys are kept in insertion order, so each key's entries only grow at
  // the end of its run: rows arriving in key order, or many rows to each of
  // a few keys (an index on a status or an age, filled in id order), leave
  // the leaves behind them full, where halves leave each one half full for
  // good. Runs shorter than half a leaf split in halves: splitting at each
  // of them would give every key a leaf of its own.
  kAtRunEnd,
};

// Inserts `entry` (key · 8-byte big-endian primary id). The first insert fixes
// the tree's key length; later entries of another length are refused with
// ErrSBTKeyLength (wrapped with the lengths). *newRoot gets the root (changed
// by the first insert and by a root split); on error it is the old root.
// `split` chooses where a full leaf splits (internal nodes split in halves).
Error SBTInsert(uint32_t root, SKey entry, const HandleDb& h, uint32_t* newRoot, SBTSplit split = SBTSplit::kHalves);

// The primary id of the first entry (in key order) whose key equals `key`.
std::optional<uint64_t> SBTSearch(uint32_t root, SKey key, const HandleDb& h);

// Removes exactly the entry (key, pk), wherever it lies among equal keys.
// ErrNotFound when the tree holds no such pair. The root never changes.
Error SBTDeleteWithPKID(uint32_t root, SKey key, uint64_t pk, const HandleDb& h);

// True when the tree holds the entry (key, pk).
bool SBTHasEntry(uint32_t root, SKey key, uint64_t pk, const HandleDb& h);

// Walks every leaf for the entry of primary id `pk` and returns its key. A
// full scan: used only when an entry must be found without its key.
std::optional<Bytes> SBTFindKeyByPKID(uint32_t root, uint64_t pk, const HandleDb& h);

// Every node the tree reaches from its root (internal nodes and leaves), each
// once, into `out`. A node that fails the checks is not listed and not
// followed.
void SBTCollectPages(uint32_t root, const HandleDb& h, std::vector<uint32_t>* out);

// Calls cb with the primary id of each entry whose key lies within the bounds
// (absent bound: open), ascending by key, or descending with `reverse`, until
// cb returns false. A damaged or unreadable page ends the scan. Always success.
Error SBTRangeScan(uint32_t root, const HandleDb& h, const Bound& start, bool startInclusive, const Bound& end,
                   bool endInclusive, bool reverse, const SBTScanCallback& cb);

// Calls cb with each leaf's entries at once: Count entries of `entryLen`
// bytes each (key · 8-byte big-endian primary id) as stored, ascending by
// key. The leaves come from the first to the last, or from the last to the
// first with `reverse` (the caller then reads each leaf's entries backwards),
// until cb returns false. Lets a caller read keys without resolving rows, at
// the cost of one call per leaf instead of one per entry. A damaged or
// unreadable page ends the scan. Always success.
using SBTLeafCallback = std::function<bool(std::span<const uint8_t> entries, uint16_t entryLen)>;
Error SBTScanLeaves(uint32_t root, const HandleDb& h, bool reverse, const SBTLeafCallback& cb);

}  // namespace orvn::btree

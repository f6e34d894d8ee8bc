// ctest-label: btree
#include "DB/core/index/btree/primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "DB/core/index/datapage/datapage.h"
#include "tests/support/mem_handle.h"

namespace orvn::btree {
namespace {

using testing::MemHandle;

// Big-endian bytes compare in the same order as the numbers they hold, so a test can think in
// integers while the tree compares bytes. 255 ends in 00 FF and 256 in 01 00, and 255 still sorts
// first.
Bytes K(uint64_t v) { return util::EncodeBE64(v); }
// Reads eight bytes from the start of the key without looking at its length, so it suits only keys
// of at least eight bytes, such as those K makes.
uint64_t U(Key k) { return util::LoadBE64(k.data()); }
// The data page number stored for a key in tests that need no real pages.
uint32_t DP(uint64_t k) { return (static_cast<uint32_t>(k ^ (k >> 32)) * 2654435761u) | 1u; }

// ---- hand-built trees ----

uint32_t MakeLeaf(const HandleDb& h, const std::vector<uint64_t>& keys) {
  // Leaves and internal nodes share one entry format, an eight-byte key followed by a page number;
  // the flag alone makes this node a leaf.
  auto n = btNew(h, true);
  EXPECT_TRUE(n);
  for (uint64_t k : keys) {
    uint8_t e[kPKEntryLen];
    util::StoreBE64(e, k);
    btSetPID(e, DP(k));
    // Inserting at index count() appends. Nothing here sorts, so the caller must pass the keys in
    // ascending order, and no more of them than one page holds (1362), or the tree built on top is
    // invalid from the start.
    EXPECT_TRUE(btInsEntry(*n, e, n->count()));
  }
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the save succeeded.
  // The same reading applies wherever a test puts an Error straight into EXPECT_TRUE or
  // EXPECT_FALSE.
  EXPECT_FALSE(btSave(h, *n));
  return n->pageID();
}

// Links leaves into one chain in the given order.
void Chain(MemHandle& mem, const std::vector<uint32_t>& leaves) {
  // Writes the links straight into the stored page images, because MakeLeaf saves leaves that know
  // nothing of each other. For {A, B, C}, B gets A before it and C after it, while A's back link
  // and C's forward link become 0, which ends the chain. Running it again over a longer list
  // relinks all the leaves named.
  for (size_t i = 0; i < leaves.size(); i++) {
    uint8_t* p = mem.MutablePage(leaves[i])->data();
    util::StoreLE32(p + page::off::kPrePage, i == 0 ? 0 : leaves[i - 1]);
    util::StoreLE32(p + page::off::kNextPage, i + 1 == leaves.size() ? 0 : leaves[i + 1]);
  }
}

// Each entry pairs a child with the separator above it: the child holds keys below that number,
// and the separator itself belongs to the next child. The last separator bounds nothing, so
// callers may repeat the one before it. {1000, A}, {1300, B}, {1300, C} gives A the keys below
// 1000, B 1000 to 1299 and C the rest.
uint32_t MakeInternal(const HandleDb& h, const std::vector<std::pair<uint64_t, uint32_t>>& entries) {
  auto n = btNew(h, false);
  EXPECT_TRUE(n);
  for (auto [sep, child] : entries) {
    uint8_t e[kPKEntryLen];
    util::StoreBE64(e, sep);
    btSetPID(e, child);
    EXPECT_TRUE(btInsEntry(*n, e, n->count()));
  }
  EXPECT_FALSE(btSave(h, *n));
  return n->pageID();
}

// ---- checking a tree against a model ----

struct Shape {
  std::vector<std::pair<uint64_t, uint32_t>> inOrder;  // leaf entries by descent
  // -1 until the first leaf is met; that leaf sets the depth which the later ones must match.
  int leafDepth = -1;
  // 0 means not seen yet, which works because 0 stands for "no page" in roots and links.
  uint32_t firstLeaf = 0, lastLeaf = 0;
};

// Walks the subtree under pid from left to right and collects its leaf entries in s. The keys must
// lie in the range from lo, included, to hi, excluded; an absent bound leaves that side open. The
// parent's separators narrow the range at each level, so a key in the wrong leaf is noticed even
// when the leaf itself is in order.
void Descend(const HandleDb& h, uint32_t pid, std::optional<uint64_t> lo, std::optional<uint64_t> hi, int depth,
             Shape* s) {
  auto n = btLoadShared(h, pid);
  // ASSERT leaves only this call of Descend. The caller goes on with the next child, and the
  // entries lost here show up later as a difference from the model.
  ASSERT_TRUE(n) << "node " << pid << " unreadable";
  // A node uses 32 bytes of header and 12 per entry, so one entry makes 44 and 1362 entries make
  // 16376.
  EXPECT_EQ(n->useSize(), 32u + 12u * n->count());
  if (n->isLeaf()) {
    if (s->leafDepth < 0) s->leafDepth = depth;
    EXPECT_EQ(s->leafDepth, depth) << "leaves at different depths";
    // Children are visited left to right, so the first leaf met is the leftmost, and lastLeaf,
    // overwritten at each leaf, ends as the rightmost.
    if (s->firstLeaf == 0) s->firstLeaf = pid;
    s->lastLeaf = pid;
    for (uint32_t i = 0; i < n->count(); i++) {
      uint64_t k = U(btKey(n->entry(i)));
      if (lo) {
        EXPECT_GE(k, *lo) << "key " << k << " left of its separator";
      }
      if (hi) {
        EXPECT_LT(k, *hi) << "key " << k << " right of its separator";
      }
      s->inOrder.push_back({k, btPID(n->entry(i))});
    }
    return;
  }
  // An internal node without entries has no child to route to, so at least one is required; a leaf
  // may be empty.
  ASSERT_GE(n->count(), 1u);
  for (uint32_t i = 0; i < n->count(); i++) {
    // Child i covers the keys from separator i-1 up to separator i. The first child takes its
    // lower bound from the parent and the last its upper bound, so the last entry's own separator
    // is not tested. With separators 682 and 682 under a root, the left child gets everything
    // below 682 and the right one everything from 682 up.
    auto clo = i == 0 ? lo : std::optional<uint64_t>(U(btKey(n->entry(i - 1))));
    auto chi = i + 1 == n->count() ? hi : std::optional<uint64_t>(U(btKey(n->entry(i))));
    Descend(h, btPID(n->entry(i)), clo, chi, depth + 1, s);
  }
}

// Collects the keys by following the sibling links alone, without the internal nodes, so a leaf
// that the descent reaches but the chain skips becomes visible. Start must be the end of the chain
// that the walk moves away from.
std::vector<uint64_t> ChainKeys(const HandleDb& h, uint32_t start, bool forward) {
  std::vector<uint64_t> keys;
  uint32_t pid = start, prev = 0;
  // The limit on steps ends the walk when damaged links form a cycle; without it the test would
  // hang instead of failing.
  for (int guard = 0; pid != 0 && guard < 100000; guard++) {
    auto n = btLoadShared(h, pid);
    if (!n) {
      ADD_FAILURE() << "leaf " << pid << " unreadable";
      break;
    }
    // The link pointing back must name the leaf just left. For the first leaf prev is 0, so this
    // also checks that the walk began at an end of the chain.
    EXPECT_EQ(forward ? n->prePage() : n->nextPage(), prev) << "back link of leaf " << pid;
    for (uint32_t i = 0; i < n->count(); i++) {
      // Going backwards, the entries inside a leaf are turned round too, otherwise the result
      // would descend by leaf but ascend within each. With three entries the order is 2, 1, 0.
      uint32_t j = forward ? i : n->count() - 1 - i;
      keys.push_back(U(btKey(n->entry(j))));
    }
    prev = pid;
    pid = forward ? n->nextPage() : n->prePage();
  }
  return keys;
}

// Every model key is found with its data page, the descent sees exactly the
// model in order with every key inside its separators, and the leaf chain
// lists the model forwards and backwards.
void CheckTree(const HandleDb& h, uint32_t root, const std::map<uint64_t, uint32_t>& model) {
  SCOPED_TRACE("tree check");
  for (auto [k, dp] : model) {
    auto found = BTreePKSearch(root, K(k), h);
    ASSERT_TRUE(found) << "key " << k << " not found";
    ASSERT_EQ(*found, dp) << "key " << k;
  }
  // The descent supplies both the entries and the two outer leaves, which are then used as
  // starting points for the chain walks.
  Shape s;
  Descend(h, root, std::nullopt, std::nullopt, 0, &s);
  std::vector<std::pair<uint64_t, uint32_t>> want(model.begin(), model.end());
  EXPECT_EQ(s.inOrder, want);
  std::vector<uint64_t> keys;
  for (auto& kv : model) keys.push_back(kv.first);
  EXPECT_EQ(ChainKeys(h, s.firstLeaf, true), keys);
  // The keys are reversed in place, so the forward comparison has to come before this line.
  std::reverse(keys.begin(), keys.end());
  EXPECT_EQ(ChainKeys(h, s.lastLeaf, false), keys);
  EXPECT_EQ(BTreeFindRightmostLeaf(root, h), s.lastLeaf);
}

// Inserts a key that must be new and returns the root to use from then on. A split of the root
// gives the tree a new root page, so callers have to keep the returned number; going on with the
// old one would reach only part of the tree.
uint32_t Insert(const HandleDb& h, uint32_t root, uint64_t k, uint32_t dp) {
  btInsertResult r;
  Error e = BTreePKInsert(root, K(k), dp, h, &r);
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(r.existed) << "key " << k;
  return r.root;
}

// ---- insert ----

TEST(PrimaryTreeTest, FirstInsertMakesARootLeaf) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  // Root 0 is the empty tree. The first insert creates the leaf and hands back its page number.
  uint32_t root = Insert(h, 0, 42, DP(42));
  ASSERT_NE(root, 0u);
  auto n = btLoadShared(h, root);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->isLeaf());
  EXPECT_EQ(n->count(), 1u);
  EXPECT_EQ(n->useSize(), 44u);
  EXPECT_EQ(n->data()[page::off::kIndexType], page::kIndexPrimary);
  EXPECT_EQ(BTreePKSearch(root, K(42), h), DP(42));
  EXPECT_FALSE(BTreePKSearch(root, K(41), h));
  EXPECT_FALSE(BTreePKSearch(0, K(42), h));
  // The leaf has room for a second entry, so the root page stays the same.
  EXPECT_EQ(Insert(h, root, 7, DP(7)), root);
}

TEST(PrimaryTreeTest, LeafSplitShape) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  // 1362 entries are the most a leaf takes: 32 + 1362 * 12 = 16376, which leaves 8 bytes of the
  // 16384-byte page, too few for another 12-byte entry.
  for (uint64_t k = 1; k <= 1362; k++) root = Insert(h, root, k, DP(k));
  auto single = btLoadShared(h, root);
  ASSERT_TRUE(single && single->isLeaf());
  EXPECT_EQ(single->useSize(), 16376u);
  // The left half of a split stays on the old page, so the old root number is kept to recognise it
  // under the new root.
  uint32_t leafL = root;

  uint32_t newRoot = Insert(h, root, 1363, DP(1363));
  ASSERT_NE(newRoot, root);
  auto r = btLoadShared(h, newRoot);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isLeaf());
  ASSERT_EQ(r->count(), 2u);
  EXPECT_EQ(btPID(r->entry(0)), leafL);
  uint32_t leafR = btPID(r->entry(1));
  auto L = btLoadShared(h, leafL);
  auto R = btLoadShared(h, leafR);
  ASSERT_TRUE(L && R);
  // Of the 1363 entries, 1363 / 2 = 681 stay on the left and 682 go right, so the right leaf
  // starts at key 682.
  EXPECT_EQ(L->count(), 681u);
  EXPECT_EQ(R->count(), 682u);
  EXPECT_EQ(U(btKey(R->entry(0))), 682u);
  EXPECT_EQ(U(btKey(r->entry(0))), 682u);
  // The last entry repeats the separator 682 although larger keys lie under it, which is harmless
  // because routing does not use the last separator as a bound. Key 1363 still goes right.
  EXPECT_EQ(U(btKey(r->entry(1))), 682u);
  EXPECT_EQ(L->nextPage(), leafR);
  EXPECT_EQ(R->prePage(), leafL);
  EXPECT_EQ(L->prePage(), 0u);
  EXPECT_EQ(R->nextPage(), 0u);
  // The keys around the split matter most: 681 has to go left, and 682, equal to the separator,
  // has to go right.
  for (uint64_t k : {1, 680, 681, 682, 683, 1363}) {
    EXPECT_EQ(btRoute(*r, K(k)), k >= 682 ? leafR : leafL) << k;
  }
  std::map<uint64_t, uint32_t> model;
  for (uint64_t k = 1; k <= 1363; k++) model[k] = DP(k);
  CheckTree(h, newRoot, model);
}

TEST(PrimaryTreeTest, DuplicateKeyChangesNothing) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  // A thousand even keys fit in one leaf, so the duplicate is met in a tree that has not split.
  for (uint64_t k = 0; k < 2000; k += 2) root = Insert(h, root, k, DP(k));
  uint64_t saves = mem.Saves();
  uint32_t next = mem.NextPage();
  btInsertResult r;
  // 99 differs from DP(1000), so an insert that overwrote the stored page number would be caught.
  // The save count and the next free page number show that nothing was written or allocated
  // either.
  ASSERT_TRUE(BTreePKInsert(root, K(1000), 99, h, &r).ok());
  EXPECT_TRUE(r.existed);
  EXPECT_EQ(r.existingDP, DP(1000));
  EXPECT_EQ(r.root, root);
  EXPECT_EQ(mem.Saves(), saves);
  EXPECT_EQ(mem.NextPage(), next);
}

TEST(PrimaryTreeTest, KeysOfOtherLengthsAreRefused) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = Insert(h, 0, 1, DP(1));
  uint64_t saves = mem.Saves();
  // Lengths just below and above eight, zero and twice eight. The root must come back as it was
  // passed in, since callers store r.root whatever the outcome, and the empty tree must stay at
  // root 0.
  for (size_t len : {0, 7, 9, 16}) {
    btInsertResult r;
    EXPECT_EQ(BTreePKInsert(root, Bytes(len, 0), 5, h, &r), errKeyLength) << len;
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(BTreePKInsert(0, Bytes(len, 0), 5, h, &r), errKeyLength) << len;
    EXPECT_EQ(r.root, 0u);
  }
  EXPECT_EQ(mem.Saves(), saves);
}

TEST(PrimaryTreeTest, KeysOrderAsUnsignedNumbers) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  std::map<uint64_t, uint32_t> model;
  // These keys meet the places where a wrong comparison shows: a set top bit, which a signed
  // compare would put below 0, and 255 next to 256, which a compare starting at the low byte would
  // swap.
  for (uint64_t k : {uint64_t(1) << 63, uint64_t(1), ~uint64_t(0), uint64_t(0), uint64_t(255), uint64_t(256)}) {
    root = Insert(h, root, k, DP(k));
    model[k] = DP(k);
  }
  CheckTree(h, root, model);
  EXPECT_EQ(btCmp(K(1), K(uint64_t(1) << 63)), -1);
  // When one key is the beginning of the other, the shorter sorts first.
  EXPECT_EQ(btCmp(Bytes{1, 2}, Bytes{1, 2, 0}), -1);
  EXPECT_EQ(btCmp(Bytes{}, Bytes{}), 0);
}

// An internal node receiving its 1362nd entry splits 681/681; the separator
// handed up is the last one kept on the left.
TEST(PrimaryTreeTest, InternalSplitByPromote) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  // One entry below the count that splits, so a single promotion is enough to overflow this node.
  const uint32_t n = 1361;
  std::vector<uint32_t> leaves;
  std::vector<std::pair<uint64_t, uint32_t>> entries;
  std::map<uint64_t, uint32_t> model;
  for (uint32_t i = 0; i < n; i++) {
    leaves.push_back(MakeLeaf(h, {10 * uint64_t(i)}));
    model[10 * uint64_t(i)] = DP(10 * uint64_t(i));
    // Leaf i holds only the key 10i and ends below 10(i+1), which leaves a gap in which the new
    // key can be placed without moving any other.
    entries.push_back({10 * uint64_t(i + 1), leaves.back()});
  }
  Chain(mem, leaves);
  uint32_t parent = MakeInternal(h, entries);
  // The hand-built tree is checked first, so that a failure at the end points to the promotion and
  // not to the setup.
  CheckTree(h, parent, model);

  // Leaf j splits: a new leaf right of it holds 10j+5.
  const uint32_t j = 900;
  uint32_t right = MakeLeaf(h, {10 * uint64_t(j) + 5});
  model[10 * uint64_t(j) + 5] = DP(10 * uint64_t(j) + 5);
  // The test links the new leaf into the chain itself; the call below is given only the parent's
  // side of the split.
  leaves.insert(leaves.begin() + j + 1, right);
  Chain(mem, leaves);

  uint32_t newRoot = 0;
  // The path lists the parent and the slot through which the leaf was reached. For j = 900 the old
  // leaf keeps 9000, the new one holds 9005, and 9005 becomes the separator between them.
  ASSERT_TRUE(btPromote(h, parent, {{parent, int(j)}}, leaves[j], K(10 * uint64_t(j) + 5), right, &newRoot).ok());
  ASSERT_NE(newRoot, parent);
  auto root = btLoadShared(h, newRoot);
  auto P = btLoadShared(h, parent);
  ASSERT_TRUE(root && P);
  ASSERT_EQ(root->count(), 2u);
  auto Q = btLoadShared(h, btPID(root->entry(1)));
  ASSERT_TRUE(Q);
  EXPECT_EQ(btPID(root->entry(0)), parent);
  EXPECT_EQ(P->count(), 681u);
  EXPECT_EQ(Q->count(), 681u);
  EXPECT_EQ(U(btKey(root->entry(0))), U(btKey(P->entry(680))));
  // The left half keeps entries 0 to 680. The new entry falls at slot 900, beyond them, so entry
  // 680 still carries its first separator, 10 * 681 = 6810. Leaf 680 holds 6800, below it, and
  // leaf 681 holds 6810, at it, so the boundary is exact.
  EXPECT_EQ(U(btKey(root->entry(0))), 10u * 681);
  CheckTree(h, newRoot, model);
}

TEST(PrimaryTreeTest, PromoteIntoUnreadableParent) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t a = MakeLeaf(h, {1}), b = MakeLeaf(h, {2});
  uint32_t parent = MakeInternal(h, {{2, a}, {2, b}});
  // Made unreadable only after both leaves and the parent are built, so the promotion is the first
  // step to meet it.
  mem.SetUnreadable(parent);
  uint32_t root = 0;
  EXPECT_EQ(btPromote(h, parent, {{parent, 0}}, a, K(1), b, &root), errParentLoadFailed);
  // Even on failure the root is filled in with the old number, so a caller that stores it does not
  // lose the tree.
  EXPECT_EQ(root, parent);
}

TEST(PrimaryTreeTest, ShuffledInsertRunStaysReachable) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  std::vector<uint64_t> keys(40000);
  // The stride keeps the keys distinct, which Insert requires, and leaves gaps between them. 40000
  // keys need at least 30 leaves, so splits occur all over the key range and not just at its right
  // edge.
  for (size_t i = 0; i < keys.size(); i++) keys[i] = i * 7919 + 3;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  uint32_t root = 0;
  std::map<uint64_t, uint32_t> model;
  for (uint64_t k : keys) {
    root = Insert(h, root, k, DP(k));
    model[k] = DP(k);
  }
  CheckTree(h, root, model);
}

// ---- delete ----

TEST(PrimaryTreeTest, DeleteFromEmptyAndSingleLeaf) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t dp = 0;
  // An empty tree answers a delete like a missing key, not as a failure to load.
  EXPECT_EQ(BTreePKDelete(0, K(1), h, &dp), page::ErrNotFound);
  uint32_t root = Insert(h, 0, 5, 77);
  EXPECT_EQ(BTreePKDelete(root, K(6), h, &dp), page::ErrNotFound);
  ASSERT_TRUE(BTreePKDelete(root, K(5), h, &dp).ok());
  EXPECT_EQ(dp, 77u);
  auto n = btLoadShared(h, root);
  ASSERT_TRUE(n && n->isLeaf());
  // Deleting the last key leaves an empty leaf as root instead of returning to root 0.
  // BTreePKDelete hands back no root, so the caller's number has to stay valid, and the next
  // insert fills the same page again.
  EXPECT_EQ(n->count(), 0u);
  EXPECT_FALSE(BTreePKSearch(root, K(5), h));
  EXPECT_EQ(Insert(h, root, 9, 78), root);
  EXPECT_EQ(BTreePKSearch(root, K(9), h), 78u);
}

TEST(PrimaryTreeTest, DeleteAfterFirstSplitMergesTheLeaves) {
  // The first and last key of each half, so the merge is tried with the deletion at either end of
  // either leaf.
  for (uint64_t victim : {1, 681, 682, 1363}) {
    SCOPED_TRACE(victim);
    MemHandle mem;
    const page::HandleDb& h = mem;
    uint32_t root = 0;
    std::map<uint64_t, uint32_t> model;
    for (uint64_t k = 1; k <= 1363; k++) {
      root = Insert(h, root, k, DP(k));
      model[k] = DP(k);
    }
    auto before = btLoadShared(h, root);
    uint32_t leafL = btPID(before->entry(0));
    uint32_t dp = 0;
    // 681 + 682 - 1 = 1362 entries are left, exactly what one leaf holds, so a single delete is
    // enough to merge the two.
    ASSERT_TRUE(BTreePKDelete(root, K(victim), h, &dp).ok());
    EXPECT_EQ(dp, DP(victim));
    model.erase(victim);
    auto r = btLoadShared(h, root);
    // The root stays an internal node with one child and is not replaced by that child. The left
    // page is the one that survives, which keeps the chain's first leaf in place.
    ASSERT_EQ(r->count(), 1u);
    EXPECT_EQ(btPID(r->entry(0)), leafL);
    CheckTree(h, root, model);
  }
}

// A split or a merge saves several pages; the first save that fails is the
// answer of the insert or delete, never a success over a half-saved tree.
TEST(PrimaryTreeTest, AFailedSaveInASplitOrMergeIsReported) {
  // Each failure round builds its own tree with this, because a failed split or merge may leave
  // pages half changed.
  auto build = [](MemHandle& mem, uint64_t n) {
    uint32_t root = 0;
    for (uint64_t k = 1; k <= n; k++) root = Insert(mem, root, k, DP(k));
    return root;
  };
  // The first insert that saves more than one page splits.
  uint64_t splitKey = 0;
  uint64_t splitSaves = 0;
  {
    MemHandle mem;
    uint32_t root = 0;
    for (uint64_t k = 1; splitKey == 0 && k < 5000; k++) {
      const uint64_t before = mem.Saves();
      root = Insert(mem, root, k, DP(k));
      // Measuring the split instead of writing its key and save count down keeps the test right if
      // a page's capacity or the number of saves changes.
      if (mem.Saves() - before > 1) splitKey = k, splitSaves = mem.Saves() - before;
    }
  }
  ASSERT_GT(splitKey, 1u);
  // Lets 0, 1, 2 and so on saves through, up to one fewer than the split needs, so each of its
  // saves is the failing one in turn.
  for (uint64_t allowed = 0; allowed < splitSaves; allowed++) {
    SCOPED_TRACE("insert, saves allowed: " + std::to_string(allowed));
    MemHandle mem;
    uint32_t root = build(mem, splitKey - 1);
    // Set only after the tree is built, so that building it does not use up the allowance.
    mem.FailSavesAfter(static_cast<int64_t>(allowed));
    btInsertResult r;
    EXPECT_TRUE(BTreePKInsert(root, K(splitKey), DP(splitKey), mem, &r));
  }

  // Deleting the first key of a tree just split merges its two leaves.
  uint64_t mergeSaves = 0;
  {
    MemHandle mem;
    uint32_t root = build(mem, splitKey);
    const uint64_t before = mem.Saves();
    uint32_t dp = 0;
    // This run must succeed, because its save count sets how many failure rounds follow.
    ASSERT_FALSE(BTreePKDelete(root, K(1), mem, &dp));
    mergeSaves = mem.Saves() - before;
  }
  // With a single save the loop would not test a merge that fails halfway.
  ASSERT_GT(mergeSaves, 1u);
  for (uint64_t allowed = 0; allowed < mergeSaves; allowed++) {
    SCOPED_TRACE("delete, saves allowed: " + std::to_string(allowed));
    MemHandle mem;
    uint32_t root = build(mem, splitKey);
    mem.FailSavesAfter(static_cast<int64_t>(allowed));
    uint32_t dp = 0;
    EXPECT_TRUE(BTreePKDelete(root, K(1), mem, &dp));
  }
}

TEST(PrimaryTreeTest, MergeIntoLeftTakesTheSeparatorOfTheMergedLeaf) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  std::vector<uint64_t> a, b, c;
  for (uint64_t k = 0; k < 1000; k++) a.push_back(k);
  for (uint64_t k = 1000; k < 1300; k++) b.push_back(k);
  for (uint64_t k = 1300; k < 2500; k++) c.push_back(k);
  uint32_t A = MakeLeaf(h, a), B = MakeLeaf(h, b), C = MakeLeaf(h, c);
  Chain(mem, {A, B, C});
  // A holds 1000 keys, B 300 and C 1200. After the delete, B and C together would need 1499
  // entries, more than 1362, so A with its 1299 is the only neighbour that can take B in.
  uint32_t root = MakeInternal(h, {{1000, A}, {1300, B}, {1300, C}});
  std::map<uint64_t, uint32_t> model;
  for (uint64_t k = 0; k < 2500; k++) model[k] = DP(k);

  uint32_t dp = 0;
  ASSERT_TRUE(BTreePKDelete(root, K(1100), h, &dp).ok());  // B (299) fits into A (1000)
  model.erase(1100);
  auto r = btLoadShared(h, root);
  ASSERT_EQ(r->count(), 2u);
  EXPECT_EQ(btPID(r->entry(0)), A);
  // A must take over B's upper bound. If it kept 1000, the keys 1000 to 1299 would be stored in A
  // but routed to C, and searches would miss them.
  EXPECT_EQ(U(btKey(r->entry(0))), 1300u);
  EXPECT_EQ(btPID(r->entry(1)), C);
  CheckTree(h, root, model);
}

TEST(PrimaryTreeTest, EmptiedLeafBorrowsFromItsNeighbour) {
  struct Case {
    const char* name;
    std::vector<uint64_t> left, mid, right;
    // The key to delete, and the key expected to move into the emptied leaf in its place.
    uint64_t victim, moved;
  };
  // 1362 entries each, a full leaf, with numbers well below and above the single key 2000 in the
  // middle.
  std::vector<uint64_t> full, fullHigh;
  for (uint64_t k = 0; k < 1362; k++) full.push_back(k);
  for (uint64_t k = 3000; k < 4362; k++) fullHigh.push_back(k);
  const Case cases[] = {
      {"from the left", full, {2000}, {}, 2000, 1361},
      {"from the right", {}, {2000}, fullHigh, 2000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    std::vector<uint32_t> leaves;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    if (!c.left.empty()) {
      leaves.push_back(MakeLeaf(h, c.left));
      entries.push_back({c.mid[0], leaves.back()});
    }
    leaves.push_back(MakeLeaf(h, c.mid));
    uint32_t emptied = leaves.back();
    // The middle leaf ends where the right one begins. With no right leaf it is the last child,
    // whose separator bounds nothing, so its own first key serves.
    entries.push_back({c.right.empty() ? c.mid[0] : c.right[0], emptied});
    if (!c.right.empty()) {
      leaves.push_back(MakeLeaf(h, c.right));
      entries.push_back({c.right[0], leaves.back()});
    }
    Chain(mem, leaves);
    uint32_t root = MakeInternal(h, entries);
    std::map<uint64_t, uint32_t> model;
    for (auto* v : {&c.left, &c.mid, &c.right})
      for (uint64_t k : *v) model[k] = DP(k);

    uint32_t dp = 0;
    ASSERT_TRUE(BTreePKDelete(root, K(c.victim), h, &dp).ok());
    model.erase(c.victim);
    // The emptied leaf is loaded by its page number, which shows that it kept its page and
    // received an entry instead of being dropped from the tree.
    auto leaf = btLoadShared(h, emptied);
    ASSERT_EQ(leaf->count(), 1u);
    EXPECT_EQ(U(btKey(leaf->entry(0))), c.moved);
    auto r = btLoadShared(h, root);
    // Moving the entry is only half the work, as the separator has to follow. After 1361 comes
    // over from the left, the separator 2000 would still send a search for 1361 to the left leaf.
    EXPECT_EQ(btRoute(*r, K(c.moved)), emptied);
    CheckTree(h, root, model);
  }
}

// Random workloads against a std::map model.
TEST(PrimaryTreeTest, InsertDeleteSequencesMatchTheModel) {
  enum Order { kAscending, kDescending, kShuffled };
  struct Case {
    const char* name;
    Order order;
    size_t n;
  };
  const Case cases[] = {
      {"ascending", kAscending, 6000},
      {"descending", kDescending, 6000},
      {"shuffled", kShuffled, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    // The seed depends only on the case, so the same sequence of steps can be repeated when one
    // fails. The cases start from 6000, 6001 and 8002.
    std::mt19937_64 rng(c.n + c.order);
    std::vector<uint64_t> keys(c.n);
    // Every third number is stored, so two of three numbers in the range are absent at first and
    // the mixed phase below meets both hits and misses.
    for (size_t i = 0; i < c.n; i++) keys[i] = i * 3 + 1;
    if (c.order == kDescending) std::reverse(keys.begin(), keys.end());
    if (c.order == kShuffled) std::shuffle(keys.begin(), keys.end(), rng);

    uint32_t root = 0;
    std::map<uint64_t, uint32_t> model;
    for (uint64_t k : keys) {
      root = Insert(h, root, k, DP(k));
      model[k] = DP(k);
    }
    CheckTree(h, root, model);

    // Delete in the same order as inserted for every other key, then a mix of
    // deletes, misses and re-inserts.
    for (size_t i = 0; i < keys.size(); i += 2) {
      uint32_t dp = 0;
      ASSERT_TRUE(BTreePKDelete(root, K(keys[i]), h, &dp).ok()) << keys[i];
      ASSERT_EQ(dp, DP(keys[i]));
      model.erase(keys[i]);
    }
    CheckTree(h, root, model);
    for (int step = 0; step < 6000; step++) {
      // Draws from slightly past the largest key: for 6000 keys the range is 0 to 18009 and the
      // largest stored key is 17998. That covers stored keys, gaps and both ends.
      uint64_t k = (rng() % (c.n * 3 + 10));
      uint32_t dp = 0;
      // About one step in three inserts and the others delete, so the tree tends to shrink and
      // merges keep happening.
      if (rng() % 3 == 0) {
        btInsertResult r;
        ASSERT_TRUE(BTreePKInsert(root, K(k), DP(k), h, &r).ok());
        EXPECT_EQ(r.existed, model.count(k) == 1);
        root = r.root;
        // Right for a duplicate as well: DP depends only on the key, so the value equals the one
        // already stored.
        model[k] = DP(k);
      } else {
        Error e = BTreePKDelete(root, K(k), h, &dp);
        // erase returns the number of keys removed, so one call updates the model and tells
        // whether the tree should have found the key.
        if (model.erase(k)) {
          ASSERT_TRUE(e.ok()) << k;
          ASSERT_EQ(dp, DP(k));
        } else {
          ASSERT_EQ(e, page::ErrNotFound) << k;
        }
      }
    }
    CheckTree(h, root, model);
    // Empties the tree completely, taking the keys in ascending order so that the leaves run dry
    // from the left.
    for (auto it = model.begin(); it != model.end();) {
      uint32_t dp = 0;
      ASSERT_TRUE(BTreePKDelete(root, K(it->first), h, &dp).ok());
      it = model.erase(it);
    }
    // Whatever leaves remain, none may still hold a key. The walk also checks that the rightmost
    // leaf has no next page.
    EXPECT_TRUE(ChainKeys(h, BTreeFindRightmostLeaf(root, h), false).empty());
    for (uint64_t k : keys) EXPECT_FALSE(BTreePKSearch(root, K(k), h));
  }
}

// ---- scans over real data pages ----

// A stored row: id, version byte, key field (the id), one marker byte.
Bytes Row(uint64_t id) {
  // The id fills bytes 0 to 7, the version byte is 8, the key field 9 to 16 and the marker 17, 18
  // bytes in all. Tests that damage a row rely on the key field starting at 9.
  Bytes r = K(id);
  r.push_back(1);
  Bytes k = K(id);
  r.insert(r.end(), k.begin(), k.end());
  // Keeps only the low byte: id 100 gives 300, stored as 44. It ties the row's last byte to its
  // id, so mixed-up rows are noticed.
  r.push_back(static_cast<uint8_t>(id * 3));
  return r;
}

// Stores a row under `key` in a data page of its own; returns the page.
uint32_t StoreRow(const HandleDb& h, uint32_t* root, uint64_t key, const Bytes& row) {
  // One row to a page makes a page number stand for a single row, so a test can damage or follow
  // that row alone. The page is saved before its entry goes into the tree, so the tree does not
  // name a page that has not been written.
  datapage::DataPage p;
  EXPECT_TRUE(datapage::DataPage::New(h, &p).ok());
  EXPECT_TRUE(p.AppendRow(row).ok());
  EXPECT_TRUE(p.Save().ok());
  *root = Insert(h, *root, key, p.PageID());
  return p.PageID();
}

// Runs a range scan and returns the ids in the order they arrive. The scan has to answer ok even
// when the callback ends it early, since stopping is not an error.
std::vector<uint64_t> Scan(const HandleDb& h, uint32_t root, const Bound& start, bool startInc, const Bound& end,
                           bool endInc, bool reverse, size_t stopAfter = SIZE_MAX) {
  std::vector<uint64_t> ids;
  EXPECT_TRUE(BTreePKRangeScan(root, h, start, startInc, end, endInc, reverse, [&](std::span<const uint8_t> row) {
                ids.push_back(util::LoadBE64(row.data()));
                // Rebuilds the row from its id and compares all its bytes, so this helper suits
                // only rows made by Row.
                EXPECT_EQ(Bytes(row.begin(), row.end()), Row(ids.back()));
                // Returning false ends the scan. The id is added before the comparison, so
                // stopAfter = 1 yields one row, and 0 would yield one as well.
                return ids.size() < stopAfter;
              }).ok());
  return ids;
}

TEST(PrimaryTreeTest, RangeScanBounds) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  for (uint64_t k = 10; k <= 100; k += 10) StoreRow(h, &root, k, Row(k));
  using V = std::vector<uint64_t>;
  struct Case {
    const char* name;
    Bound start;
    bool startInc;
    Bound end;
    bool endInc;
    V forward;  // the reverse scan yields the same ids backwards
  };
  // A missing bound and an empty one differ. std::nullopt leaves that side open, while Bytes{} is
  // a real key that sorts below all others: as an end it lets nothing through, even when
  // inclusive, and as a start it excludes nothing.
  const Case cases[] = {
      {"30 inclusive to 70 exclusive", K(30), true, K(70), false, V{30, 40, 50, 60}},
      {"30 to 70 inclusive", K(30), true, K(70), true, V{30, 40, 50, 60, 70}},
      {"30 exclusive to 70 inclusive", K(30), false, K(70), true, V{40, 50, 60, 70}},
      {"no bounds", std::nullopt, true, std::nullopt, true, V{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"start only", K(85), true, std::nullopt, false, V{90, 100}},
      {"end only", std::nullopt, false, K(20), true, V{10, 20}},
      {"start after end", K(80), true, K(20), true, V{}},
      {"empty end bound", std::nullopt, true, Bytes{}, true, V{}},
      {"empty start bound", Bytes{}, false, K(30), true, V{10, 20, 30}},
      {"unstored bound inclusive", K(45), true, K(75), true, V{50, 60, 70}},
      {"unstored bound exclusive", K(45), false, K(75), false, V{50, 60, 70}},
      {"beyond every key", K(101), true, std::nullopt, true, V{}},
      {"below every key", std::nullopt, true, K(9), true, V{}},
      {"single key", K(50), true, K(50), true, V{50}},
      {"single key exclusive", K(50), false, K(50), true, V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scan(h, root, c.start, c.startInc, c.end, c.endInc, false), c.forward);
    // Direction changes only the order. Start stays the lower bound and end the upper one in a
    // reverse scan too.
    V backward(c.forward.rbegin(), c.forward.rend());
    EXPECT_EQ(Scan(h, root, c.start, c.startInc, c.end, c.endInc, true), backward);
  }
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, false, 1), V{10});
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, true, 1), V{100});
  EXPECT_EQ(Scan(h, root, K(30), true, std::nullopt, true, false, 2), (V{30, 40}));
  EXPECT_TRUE(Scan(h, 0, std::nullopt, true, std::nullopt, true, false).empty());
}

// A row whose key field differs from its entry is left out and noted as
// damage; a data page that cannot be read ends the scan there and is noted
// too, so the operation answers a corrupt error rather than fewer rows.
TEST(PrimaryTreeTest, RangeScanAcrossLeavesStopsAtABadPage) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  std::map<uint64_t, uint32_t> pages;
  // 3000 entries do not fit in one leaf, so the ranges below cross leaf boundaries.
  for (uint64_t k = 1; k <= 3000; k++) pages[k] = StoreRow(h, &root, k, Row(k));
  mem.SetUnreadable(pages[1500]);
  // A row that is not in its page (its key field differs).
  datapage::DataPage p;
  ASSERT_TRUE(datapage::DataPage::Load(h, pages[1501], &p).ok());
  Bytes other = Row(1501);
  // Byte 9 is the first of the key field. The id in front of it is left alone, because UpdateByPK
  // finds the row by it.
  other[9] = 0xFF;
  ASSERT_TRUE(p.UpdateByPK(K(1501), other).ok());

  std::vector<uint64_t> forward, backward;
  // Forward, page 1500 ends the scan before 1501 is reached, which leaves 600 to 1499. Backward,
  // 1501 is skipped for its key field and the scan then ends at 1500, which leaves 2400 down to
  // 1502.
  for (uint64_t k = 600; k < 1500; k++) forward.push_back(k);
  for (uint64_t k = 2400; k > 1501; k--) backward.push_back(k);
  {
    // The scan itself still answers ok, as Scan checks. The scope gathers the damage noted
    // meanwhile, and Finish turns a successful result into the corrupt error.
    page::DamageScope scope(&h);
    EXPECT_EQ(Scan(h, root, K(600), true, K(2400), true, false), forward);
    EXPECT_TRUE(page::IsCorrupt(scope.Finish(Error())));
  }
  {
    page::DamageScope scope(&h);
    EXPECT_EQ(Scan(h, root, K(600), true, K(2400), true, true), backward);
    const Error e = scope.Finish(Error());
    EXPECT_TRUE(page::IsCorrupt(e));
    // Walking down, the page that does not hold its key comes first.
    EXPECT_NE(e.message().find("page " + std::to_string(pages[1501])), std::string::npos) << e.message();
  }
  // Both directions give 1499 rows, but different ones: 1 to 1499 going up and 3000 to 1502 going
  // down.
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, false).size(), 1499u);
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, true).size(), 1499u);

  // The page numbers come from the leaf entries, so the unreadable page 1500 is listed as well, in
  // key order.
  std::vector<uint32_t> ids = GetDataPageIDs(h, root);
  ASSERT_EQ(ids.size(), 3000u);
  for (uint64_t k = 1; k <= 3000; k++) EXPECT_EQ(ids[k - 1], pages[k]);
}

TEST(PrimaryTreeTest, GetDataPageIDsOfSmallTrees) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  EXPECT_TRUE(GetDataPageIDs(h, 0).empty());
  uint32_t root = 0;
  uint32_t dp = StoreRow(h, &root, 1, Row(1));
  EXPECT_EQ(GetDataPageIDs(h, root), std::vector<uint32_t>{dp});
  // Two keys naming one page list it once.
  root = Insert(h, root, 2, dp);
  EXPECT_EQ(GetDataPageIDs(h, root), std::vector<uint32_t>{dp});
}

// ---- walks over every data page ----

TEST(PrimaryTreeTest, CountLeafEntriesAgainstTheListedPages) {
  // The data page each key names. Sound trees give every key a page of its
  // own, whatever order the pages come in: the leaf count is the number of
  // pages the scan lists. Keys that share a page (a damaged tree) are counted
  // each, while the scan lists the page once.
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. The pages they
    // name are not created; only the numbers in the leaves matter here.
    uint32_t (*page)(uint64_t k);
  } cases[] = {
      {"ascending", [](uint64_t k) { return static_cast<uint32_t>(100 + k); }},
      {"descending", [](uint64_t k) { return static_cast<uint32_t>(10000 - k); }},
      {"scattered", [](uint64_t k) { return DP(k) % 100000 + 1; }},
      {"ascending after a late low page", [](uint64_t k) { return static_cast<uint32_t>(k == 2000 ? 5 : 100 + k); }},
      {"adjacent keys share a page", [](uint64_t k) { return static_cast<uint32_t>(100 + k / 2); }},
      {"last key repeats the first page", [](uint64_t k) { return static_cast<uint32_t>(k == 3000 ? 101 : 100 + k); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    EXPECT_EQ(CountLeafEntries(h, 0), 0u);
    uint32_t root = 0;
    std::set<uint32_t> distinct;
    for (uint64_t k = 1; k <= 3000; k++) {
      root = Insert(h, root, k, c.page(k));
      distinct.insert(c.page(k));
    }
    const uint64_t before = mem.Reads();
    EXPECT_EQ(CountLeafEntries(h, root), 3000u);
    // Inserting 3000 ascending keys leaves four leaves under one root, which fits the limit
    // easily, while reading a page for each entry would pass it at once.
    EXPECT_LT(mem.Reads() - before, 10u) << "only the leaves and the path to the first are read";
    // Where adjacent keys share a page, the 3000 entries name 1501 pages, since k / 2 runs from 0
    // to 1500. The count stays 3000 and the list has 1501.
    EXPECT_EQ(GetDataPageIDs(h, root).size(), distinct.size());
  }
}

TEST(PrimaryTreeTest, ScanAndUpdate) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  for (uint64_t k = 1; k <= 20; k++) StoreRow(h, &root, k, Row(k));
  Bytes newRow = Row(7);
  // Only the marker changes, so id and key field still match and the row can be found again under
  // key 7.
  newRow.back() = 0x99;
  ASSERT_TRUE(ScanAndUpdate(root, h, K(7), newRow).ok());
  std::vector<Bytes> seen;
  EXPECT_FALSE(BTreePKRangeScan(root, h, K(7), true, K(7), true, false, [&](std::span<const uint8_t> r) {
    seen.emplace_back(r.begin(), r.end());
    return true;
  }));
  EXPECT_EQ(seen, std::vector<Bytes>{newRow});

  uint64_t reads = mem.Reads();
  // Key 21 has no row, so the walk can give its answer only after looking through the whole tree.
  EXPECT_EQ(ScanAndUpdate(root, h, K(21), newRow), page::ErrNotFound);
  EXPECT_GE(mem.Reads() - reads, 20u);  // every data page was read
  // A row that grew replaces the old one on its page.
  Bytes longer = Row(8);
  longer.push_back(0x42);
  EXPECT_FALSE(ScanAndUpdate(root, h, K(8), longer));
  seen.clear();
  EXPECT_FALSE(BTreePKRangeScan(root, h, K(8), true, K(8), true, false, [&](std::span<const uint8_t> r) {
    seen.emplace_back(r.begin(), r.end());
    return true;
  }));
  EXPECT_EQ(seen, std::vector<Bytes>{longer});
  EXPECT_EQ(ScanAndUpdate(0, h, K(8), Row(8)), page::ErrNotFound);

  const Error refuse = Error::New("refused");
  // The error returned by the callback reaches the caller unchanged, so a refusal can be told
  // apart from a missing row.
  EXPECT_EQ(ScanAndUpdate(root, h, K(8), Row(8), [&](std::span<const uint8_t>) { return refuse; }), refuse);
}

// A row stored under a key of its own (key field != primary id): the walk
// removes the tree entry of the row it deleted, not the entry of the id.
TEST(PrimaryTreeTest, ScanAndDeleteRemovesTheEntryOfTheDeletedRow) {
  // Like Row but without the marker, and with id and key field chosen separately, so that one
  // number can be the id of one row and the key of another.
  auto rowWith = [](uint64_t id, uint64_t keyField) {
    Bytes r = K(id);
    r.push_back(1);
    Bytes k = K(keyField);
    r.insert(r.end(), k.begin(), k.end());
    return r;
  };
  struct Case {
    const char* name;
    bool byPK;  // ScanAndDeleteByPK instead of ScanAndDelete
  };
  for (Case c : {Case{"ScanAndDelete", false}, Case{"ScanAndDeleteByPK", true}}) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    uint32_t root = 0;
    uint32_t pageA = StoreRow(h, &root, 5, rowWith(100, 5));  // key 5, id 100
    uint32_t pageB = StoreRow(h, &root, 7, rowWith(5, 7));    // key 7, id 5
    for (uint64_t k = 10; k < 20; k++) StoreRow(h, &root, k, rowWith(k, k));

    uint32_t emptied = 0;
    // ScanAndDelete takes the key field first and the id second. No row has key field 99, so id 5
    // decides, and that is the row stored under key 7.
    Error e = c.byPK ? ScanAndDeleteByPK(root, h, K(5), &emptied) : ScanAndDelete(root, h, K(99), K(5), &emptied);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(emptied, pageB);
    // The entry for key 5 belongs to the row with id 100. Removing the entry by the id of the
    // deleted row would have cut off this one and left key 7 pointing at an emptied page.
    EXPECT_EQ(BTreePKSearch(root, K(5), h), pageA);
    EXPECT_FALSE(BTreePKSearch(root, K(7), h));

    // A key-field match is preferred over an id match.
    ASSERT_TRUE(ScanAndDelete(root, h, K(12), K(15), &emptied).ok());
    EXPECT_FALSE(BTreePKSearch(root, K(12), h));
    EXPECT_TRUE(BTreePKSearch(root, K(15), h));

    EXPECT_EQ(ScanAndDelete(root, h, K(99), K(99), &emptied), page::ErrNotFound);
    // A miss sets the output to 0. It still held a page from the delete before, which a caller
    // could otherwise take for newly emptied.
    EXPECT_EQ(emptied, 0u);
    EXPECT_EQ(ScanAndDeleteRow(root, h, K(5), K(5), &emptied), page::ErrNotFound);  // id 100 holds key 5
    // ScanAndDeleteRow wants key field and id in the same row. 5 with 100 fits the row on pageA,
    // while 5 with 5 matched two rows by halves.
    ASSERT_TRUE(ScanAndDeleteRow(root, h, K(5), K(100), &emptied).ok());
    EXPECT_EQ(emptied, pageA);
    EXPECT_EQ(ScanAndDelete(0, h, K(1), K(1)), page::ErrNotFound);
  }
}

// ---- damaged trees ----

TEST(PrimaryTreeTest, DamagedNodesAreNotWalked) {
  struct Case {
    const char* name;
    void (*damage)(uint8_t* rootImage, uint32_t rootPid);
  };
  const Case cases[] = {
      {"entry length", [](uint8_t* p, uint32_t) { util::StoreLE16(p + page::off::kEntryLen, 11); }},
      {"page type", [](uint8_t* p, uint32_t) { p[page::off::kType] = page::kPageTypeData; }},
      {"index type", [](uint8_t* p, uint32_t) { p[page::off::kIndexType] = page::kIndexSecondaryBTree; }},
      {"use size", [](uint8_t* p, uint32_t) { util::StoreLE32(p + page::off::kUseSize, 16384); }},
      {"count past the page", [](uint8_t* p, uint32_t) { util::StoreLE32(p + page::off::kCount, 5000); }},
      {"own page number", [](uint8_t* p, uint32_t) { util::StoreLE32(p + page::off::kPageID, 3); }},
      {"child 0",
       [](uint8_t* p, uint32_t) {
         // Entries start after the 32-byte header and take 12 bytes each, so 32 and 44 are the
         // root's two entries. Both are changed, because the searches below go once to the left
         // and once to the right child.
         btSetPID(p + 32, 0);
         btSetPID(p + 44, 0);
       }},
      {"child is the node itself",
       [](uint8_t* p, uint32_t self) {
         btSetPID(p + 32, self);
         btSetPID(p + 44, self);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    uint32_t root = 0;
    // More than 1362 keys make the root an internal node with two leaves, so the damage hits a
    // node that has to be routed through.
    for (uint64_t k = 1; k <= 1400; k++) root = Insert(h, root, k, DP(k));
    // Changes the stored image directly, past the checks and updates a regular save would go
    // through.
    c.damage(mem.MutablePage(root)->data(), root);
    EXPECT_FALSE(BTreePKSearch(root, K(1), h));
    EXPECT_FALSE(BTreePKSearch(root, K(1400), h));
    btInsertResult r;
    // An insert has to report the unreadable node, since going on could add a key in the wrong
    // place. The delete below answers as if the key were absent.
    EXPECT_EQ(BTreePKInsert(root, K(5000), 1, h, &r), errLoadFailed);
    uint32_t dp = 0;
    EXPECT_EQ(BTreePKDelete(root, K(1), h, &dp), page::ErrNotFound);
    EXPECT_TRUE(GetDataPageIDs(h, root).empty());
    EXPECT_EQ(BTreeFindRightmostLeaf(root, h), 0u);
    EXPECT_TRUE(Scan(h, root, std::nullopt, true, std::nullopt, true, false).empty());
    EXPECT_EQ(ScanAndUpdate(root, h, K(1), Row(1)), page::ErrNotFound);
  }
}

TEST(PrimaryTreeTest, LeafChainCyclesEndTheWalks) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  std::map<uint64_t, uint32_t> pages;
  for (uint64_t k = 1; k <= 3000; k++) pages[k] = StoreRow(h, &root, k, Row(k));
  // Point the last leaf forward at the first and the first back at the last.
  uint32_t first = 0, last = BTreeFindRightmostLeaf(root, h);
  // Follows the first child down to the leaf and remembers the last page number taken. If the root
  // were itself a leaf, first would stay 0.
  for (auto n = btLoadShared(h, root); n && !n->isLeaf(); n = btLoadShared(h, btPID(n->entry(0))))
    first = btPID(n->entry(0));
  ASSERT_NE(first, last);
  // Together the two writes close the chain into a ring, so a walk in either direction finds no 0
  // to stop at.
  util::StoreLE32(mem.MutablePage(last)->data() + page::off::kNextPage, first);
  util::StoreLE32(mem.MutablePage(first)->data() + page::off::kPrePage, last);

  // Exactly 3000 means each leaf was visited once: a walk that stopped early would give fewer, and
  // one that went round again would count more.
  EXPECT_EQ(GetDataPageIDs(h, root).size(), 3000u);
  EXPECT_EQ(CountLeafEntries(h, root), 3000u);
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, false).size(), 3000u);
  EXPECT_EQ(Scan(h, root, std::nullopt, true, std::nullopt, true, true).size(), 3000u);
  // A key that is not there forces the walk through the whole ring, the case most likely to run
  // without end.
  EXPECT_EQ(ScanAndUpdate(root, h, K(5000), Row(1)), page::ErrNotFound);
}

// The tree as a map of key ranges: a key's floor entry and its neighbours,
// found across leaf boundaries and past an empty leaf, and the entry walks
// that start there.
TEST(PrimaryTreeTest, FloorEntriesAndEntryWalks) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  // Keys below 30 under the first leaf, 30..34 under an empty one, 35..59
  // under the third, the rest under the fourth.
  const uint32_t l1 = MakeLeaf(h, {10, 20}), l2 = MakeLeaf(h, {}), l3 = MakeLeaf(h, {40, 50}), l4 = MakeLeaf(h, {70});
  Chain(mem, {l1, l2, l3, l4});
  // The last separator, 99, is no limit: key 1000 is still routed to l4 and finds 70.
  const uint32_t root = MakeInternal(h, {{30, l1}, {35, l2}, {60, l3}, {99, l4}});

  struct Case {
    uint64_t key;
    uint64_t at;
    std::optional<uint64_t> prev, next;
  };
  const Case cases[] = {
      {5, 10, std::nullopt, 20},  // below every key: the first entry
      {10, 10, std::nullopt, 20}, {25, 20, 10, 40},
      {32, 20, 10, 40},           // routed to the empty leaf
      {37, 20, 10, 40},           // routed to a leaf whose keys are all above it
      {45, 40, 20, 50},           {65, 50, 40, 70}, {1000, 70, 50, std::nullopt},
  };
  // Turns an optional entry into an optional number, so a missing neighbour can be compared with
  // the table directly.
  auto key = [](const std::optional<btEntryAt>& e) {
    return e ? std::optional<uint64_t>(U(e->keySpan())) : std::nullopt;
  };
  for (const Case& c : cases) {
    std::optional<btFloor> f;
    ASSERT_TRUE(BTreePKFloor(root, K(c.key), h, &f).ok()) << c.key;
    ASSERT_TRUE(f) << c.key;
    EXPECT_EQ(U(f->at.keySpan()), c.at) << c.key;
    EXPECT_EQ(f->at.page, DP(c.at)) << c.key;
    EXPECT_EQ(key(f->prev), c.prev) << c.key;
    EXPECT_EQ(key(f->next), c.next) << c.key;
    // Neighbours not asked for are not looked for.
    ASSERT_TRUE(BTreePKFloor(root, K(c.key), h, &f, kFloorNext).ok());
    // f still holds the result of the full lookup, so this also checks that an old prev is cleared
    // and not left standing.
    EXPECT_EQ(key(f->prev), std::nullopt);
    EXPECT_EQ(key(f->next), c.next) << c.key;
  }

  auto walk = [&](const Bound& from, bool forward) {
    std::vector<uint64_t> keys;
    // This walk returns a bool with true for success, the opposite reading of an Error in the same
    // place.
    EXPECT_TRUE(BTreePKWalkEntries(root, from, forward, h, [&](Key k, uint32_t pid) {
      EXPECT_EQ(pid, DP(U(k)));
      keys.push_back(U(k));
      return true;
    }));
    return keys;
  };
  EXPECT_EQ(walk(std::nullopt, true), (std::vector<uint64_t>{10, 20, 40, 50, 70}));
  EXPECT_EQ(walk(std::nullopt, false), (std::vector<uint64_t>{70, 50, 40, 20, 10}));
  // 37 is not stored, so the walk starts at its floor entry 20, in both directions.
  EXPECT_EQ(walk(K(37), true), (std::vector<uint64_t>{20, 40, 50, 70}));
  EXPECT_EQ(walk(K(37), false), (std::vector<uint64_t>{20, 10}));
  EXPECT_EQ(walk(K(5), true), (std::vector<uint64_t>{10, 20, 40, 50, 70}));
  // Below all keys the floor falls back to the first entry, so a backward walk from 5 still yields
  // 10, although 10 is larger than the start.
  EXPECT_EQ(walk(K(5), false), (std::vector<uint64_t>{10}));

  // An empty tree has no floor and that is no damage.
  const uint32_t emptyRoot = MakeLeaf(h, {});
  std::optional<btFloor> f;
  EXPECT_TRUE(BTreePKFloor(emptyRoot, K(1), h, &f).ok());
  EXPECT_FALSE(f);
  EXPECT_TRUE(BTreePKFloor(0, K(1), h, &f).ok());
  EXPECT_FALSE(f);

  // A leaf that cannot be read on the way is damage, not "no floor".
  mem.SetUnreadable(l2);
  // Key 37 is routed to l3, whose keys are all above it, so the search has to go left through l2
  // to reach 20. Answering "no floor" here would hide the keys beyond the bad leaf.
  EXPECT_TRUE(page::IsCorrupt(BTreePKFloor(root, K(37), h, &f)));
  EXPECT_FALSE(BTreePKWalkEntries(root, std::nullopt, true, h, [](Key, uint32_t) { return true; }));
}

}  // namespace
}  // namespace orvn::btree

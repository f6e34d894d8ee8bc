// ctest-label: indexes
#include "DB/core/index/btree_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "DB/core/index/btree/secondary.h"
#include "DB/core/index/key_util.h"
#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::index {
namespace {

using testing::MemHandle;
using util::EncodeBE64;

// Every test drives one handler over an in-memory page store. The tree's identity is just
// entryPage, which each insert may change and which the next call must be given.
class BTreeHandlerTest : public ::testing::Test {
 protected:
  // Failure here ends only this helper, not the calling test, because ASSERT_FALSE returns from
  // the function it stands in. The three data bytes go in with the row, but lookups hand back only
  // the 8-byte primary id.
  void Put(uint64_t key, uint64_t pk) {
    Bytes k = EncodeBE64(key);
    Error e = hd.Insert(h, entryPage, k, pk, Bytes{1, 2, 3}, k.size());
    ASSERT_FALSE(e) << e.message();
  }
  // For duplicate keys this reports the entry that comes first in the tree, which is the one
  // inserted earliest among those still there.
  std::optional<uint64_t> Get(uint64_t key) {
    Bytes k = EncodeBE64(key);
    std::optional<Bytes> r = hd.Search(h, entryPage, k, k.size());
    if (!r) return std::nullopt;
    EXPECT_EQ(r->size(), 8u);
    return util::LoadBE64(r->data());
  }
  std::vector<uint64_t> All() {
    std::vector<uint64_t> out;
    EXPECT_FALSE(hd.RangeScan(h, entryPage, std::nullopt, std::nullopt, true, true, false,
                              [&](std::span<const uint8_t> pk) {
                                out.push_back(util::LoadBE64(pk.data()));
                                return true;
                              }));
    return out;
  }

  MemHandle mem;
  // Refers to mem, so bytes changed through mem are what the handler reads next; mem has to be
  // declared first.
  const page::HandleDb& h = mem;
  BTreeHandler hd;
  // Zero means no tree yet; the first insert replaces it with the page of the new root leaf.
  uint32_t entryPage = 0;
};

TEST_F(BTreeHandlerTest, InsertSearchDeleteRoundTrip) {
  Bytes k = EncodeBE64(5);
  EXPECT_EQ(hd.Search(h, entryPage, k, 8), std::nullopt);
  EXPECT_EQ(hd.Delete(h, entryPage, k, 8), page::ErrNotFound);

  Put(5, 50);
  const uint32_t first = entryPage;
  ASSERT_NE(first, 0u);
  Put(3, 30);
  // Both entries fit in the one leaf, so the root does not move.
  EXPECT_EQ(entryPage, first);
  EXPECT_EQ(Get(5), std::optional<uint64_t>(50));
  EXPECT_EQ(Get(3), std::optional<uint64_t>(30));
  EXPECT_EQ(All(), (std::vector<uint64_t>{30, 50}));

  EXPECT_FALSE(hd.Delete(h, entryPage, k, 8));
  EXPECT_EQ(Get(5), std::nullopt);
  EXPECT_EQ(hd.Delete(h, entryPage, k, 8), page::ErrNotFound);
  // Removing an entry leaves the root page where it was, so the stored entry page stays valid
  // after deletes.
  EXPECT_EQ(entryPage, first);
  EXPECT_EQ(hd.GetDataPageIDs(h, entryPage), std::vector<uint32_t>{});
}

TEST_F(BTreeHandlerTest, KeyLengthIsCheckedAndCutToKeyLen) {
  // This first insert fixes the tree's entry size at 16 bytes: 8 of key and 8 of primary id.
  Put(1, 10);
  Bytes wide = EncodeBE64(2);
  wide.push_back(0xFF);  // only the first keyLen bytes belong to the key
  EXPECT_FALSE(hd.Insert(h, entryPage, wide, 20, {}, 8));
  EXPECT_EQ(Get(2), std::optional<uint64_t>(20));

  Bytes four(4, 0);
  // A 4-byte key would make a 12-byte entry, which cannot sit among 16-byte ones, so the tree
  // refuses it.
  Error e = hd.Insert(h, entryPage, four, 30, {}, 4);
  EXPECT_TRUE(e.Is(btree::ErrSBTKeyLength)) << e.message();
  // Here the key is shorter than the stated key length, and the error is a different one from the
  // tree's own length error.
  EXPECT_EQ(hd.Insert(h, entryPage, four, 30, {}, 8), ErrKeyLenTooLarge);
  EXPECT_EQ(All(), (std::vector<uint64_t>{10, 20}));
}

TEST_F(BTreeHandlerTest, DeleteWithPKRemovesThatRowAmongEqualKeys) {
  for (uint64_t pk = 1; pk <= 5; pk++) Put(9, pk);
  Bytes k = EncodeBE64(9);
  EXPECT_FALSE(hd.DeleteWithPK(h, entryPage, k, 3));
  EXPECT_EQ(hd.DeleteWithPK(h, entryPage, k, 3), page::ErrNotFound);
  // The other four keep their insertion order, so the removal closes the gap without reordering
  // equal keys.
  EXPECT_EQ(All(), (std::vector<uint64_t>{1, 2, 4, 5}));
  // A key-only delete removes the first entry of the key.
  EXPECT_FALSE(hd.Delete(h, entryPage, k, 8));
  EXPECT_EQ(All(), (std::vector<uint64_t>{2, 4, 5}));
}

TEST_F(BTreeHandlerTest, UpdateFollowsTheRowsKey) {
  Put(1, 100);
  Put(2, 200);
  Put(2, 201);
  uint32_t before = entryPage;

  // Unchanged key: nothing moves.
  Bytes two = EncodeBE64(2);
  // Only the new key and the primary id are passed, so the old entry has to be found by its id,
  // 201, and not by its key.
  EXPECT_FALSE(hd.Update(h, entryPage, two, {}, 201, 8));
  EXPECT_EQ(All(), (std::vector<uint64_t>{100, 200, 201}));

  // The row 200 now has key 7: its entry leaves key 2 and appears under 7;
  // the other row of key 2 keeps its entry.
  Bytes seven = EncodeBE64(7);
  EXPECT_FALSE(hd.Update(h, entryPage, seven, {}, 200, 8));
  EXPECT_EQ(Get(7), std::optional<uint64_t>(200));
  EXPECT_EQ(Get(2), std::optional<uint64_t>(201));
  EXPECT_EQ(All(), (std::vector<uint64_t>{100, 201, 200}));
  EXPECT_EQ(entryPage, before);

  // A row the index does not know: nothing is entered.
  EXPECT_EQ(hd.Update(h, entryPage, seven, {}, 999, 8), page::ErrNotFound);
  EXPECT_EQ(All().size(), 3u);
  // A new key of the wrong length leaves the old entry in place.
  EXPECT_TRUE(hd.Update(h, entryPage, Bytes(4, 1), {}, 100, 4).Is(btree::ErrSBTKeyLength));
  EXPECT_EQ(Get(1), std::optional<uint64_t>(100));

  uint32_t empty = 0;
  // With entry page 0 there is no tree to look in, which counts as a missing row and does not
  // start a new tree.
  EXPECT_EQ(hd.Update(h, empty, seven, {}, 200, 8), page::ErrNotFound);
}

TEST_F(BTreeHandlerTest, RangeScanYieldsPrimaryIdsInKeyOrder) {
  for (uint64_t k = 30; k >= 10; k--) Put(k, k * 100);
  std::vector<uint64_t> got;
  // The bounds are given low to high even for a descending scan; only the last flag turns the
  // order round.
  EXPECT_FALSE(hd.RangeScan(h, entryPage, EncodeBE64(20), EncodeBE64(25), true, true, true,
                            [&](std::span<const uint8_t> pk) {
                              got.push_back(util::LoadBE64(pk.data()));
                              return true;
                            }));
  EXPECT_EQ(got, (std::vector<uint64_t>{2500, 2400, 2300, 2200, 2100, 2000}));
}

// (key, primary id) pairs as the ordered key scan hands them over.
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

class BTreeOrderTest : public BTreeHandlerTest {
 protected:
  // 3000 entries over 7 keys (runs of ties spanning leaves), entered in a
  // shuffled order so that ties do not sit in the tree by primary id.
  void SetUp() override {
    // Keys are 0, 1000, up to 6000. As 3000 = 7 * 428 + 4, keys 1000 to 4000 get 429 rows each and
    // keys 0, 5000 and 6000 get 428.
    for (uint64_t pk = 1; pk <= 3000; pk++) pairs.emplace_back(pk % 7 * 1000, pk);
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(42));
    for (const auto& [key, pk] : pairs) Put(key, pk);
  }
  // Flattens the leaf batches into pairs and counts the batches, so a caller can tell that more
  // than one leaf was visited.
  Pairs Scan(bool reverse, size_t* batches) {
    Pairs out;
    *batches = 0;
    Error e = hd.ScanKeyBatches(h, entryPage, reverse, [&](std::span<const uint8_t> entries, uint16_t el) {
      EXPECT_EQ(el, 16);
      ++*batches;
      const size_t n = entries.size() / el;
      for (size_t i = 0; i < n; i++) {
        // A descending scan hands over the leaves last to first, but the entries inside a batch
        // still ascend, so they are read from the back: with n = 3 the indexes go 2, 1, 0.
        const uint8_t* e = entries.data() + (reverse ? n - 1 - i : i) * el;
        out.emplace_back(util::LoadBE64(e), util::LoadBE64(e + 8));
      }
      return true;
    });
    EXPECT_FALSE(e) << e.message();
    return out;
  }
  Pairs First(bool reverse, uint64_t n) {
    // The result is empty when no order can be given, which is distinct from an order with no
    // entries.
    std::optional<OrderedKeys> got = hd.FirstInKeyOrder(h, entryPage, 8, reverse, n);
    EXPECT_TRUE(got) << n;
    Pairs out;
    if (!got) return out;
    for (const OrderedKeys::Entry& e : got->entries) out.emplace_back(util::LoadBE64(got->key(e).data()), e.pk);
    return out;
  }

  Pairs pairs;
};

TEST_F(BTreeOrderTest, KeyBatchesAreTheLeavesInKeyOrder) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "descending" : "ascending");
    size_t batches = 0;
    Pairs got = Scan(reverse, &batches);
    EXPECT_GT(batches, 1u);
    ASSERT_EQ(got.size(), pairs.size());
    // Neighbours may be equal because of ties, so this checks keys only; the order of primary ids
    // within a key is not promised by the batches.
    for (size_t i = 1; i < got.size(); i++) {
      ASSERT_TRUE(reverse ? got[i - 1].first >= got[i].first : got[i - 1].first <= got[i].first) << i;
    }
    Pairs sortedGot = got, sortedAll = pairs;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedAll.begin(), sortedAll.end());
    // Comparing both sides sorted shows that each pair came out exactly once, whatever the order
    // among ties.
    EXPECT_EQ(sortedGot, sortedAll);
  }
}

TEST_F(BTreeOrderTest, FirstInKeyOrderIsTheStableSortOfRowsInIdOrder) {
  for (bool reverse : {false, true}) {
    // Rows in primary id order, stably sorted by key: ties stay in id order.
    Pairs want = pairs;
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Descending order is not the ascending one reversed: keys fall but ids still rise within a
    // key, so it begins (6000, 6), (6000, 13), (6000, 20).
    std::stable_sort(want.begin(), want.end(),
                     [&](const auto& a, const auto& b) { return reverse ? a.first > b.first : a.first < b.first; });
    // The first key in either direction, 0 or 6000, has 428 rows, so 428 stops exactly at the end
    // of its run while 429 and 430 reach into the next. 5000 asks for more than exists and must
    // yield all 3000.
    for (uint64_t n : {1, 5, 428, 429, 430, 1500, 3000, 5000}) {
      SCOPED_TRACE(::testing::Message() << (reverse ? "descending" : "ascending") << " n=" << n);
      Pairs head(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(n, want.size())));
      EXPECT_EQ(First(reverse, n), head);
    }
  }
}

TEST_F(BTreeOrderTest, EntriesThatCannotBeTrustedGiveNoOrder) {
  // Keys of another width than the field's.
  EXPECT_FALSE(hd.FirstInKeyOrder(h, entryPage, 4, false, 10));
  // A row entered twice.
  BTreeHandlerTest::Put(0, 7);
  // Row 7 already has key 0, since 7 % 7 is 0, and the tree accepts the second copy. The duplicate
  // id is what makes the result empty.
  EXPECT_FALSE(hd.FirstInKeyOrder(h, entryPage, 8, false, 3000));
}

TEST_F(BTreeHandlerTest, KeysOutOfOrderGiveNoOrder) {
  for (uint64_t k = 1; k <= 10; k++) Put(k, k);
  // Shows that the intact leaf does give an order, so the refusals below come from the swap alone.
  ASSERT_TRUE(hd.FirstInKeyOrder(h, entryPage, 8, false, 10));
  // Swap the keys of the first two entries of the (only) leaf.
  Bytes* leaf = mem.MutablePage(entryPage);
  ASSERT_NE(leaf, nullptr);
  // Entries start after the 32-byte page header and take 16 bytes each, so bytes 32 to 39 and 48
  // to 55 are the first two keys. The ids stay put, and the keys now read 2, 1, 3 and so on.
  std::swap_ranges(leaf->begin() + 32, leaf->begin() + 40, leaf->begin() + 48);
  EXPECT_FALSE(hd.FirstInKeyOrder(h, entryPage, 8, false, 10));
  EXPECT_FALSE(hd.FirstInKeyOrder(h, entryPage, 8, true, 10));
}

// What the tree does not keep it does not pretend to know.
TEST_F(BTreeHandlerTest, CapabilitiesOfAKindWithoutRows) {
  Put(5, 50);
  EXPECT_FALSE(hd.OneRowPerDataPage());
  EXPECT_EQ(hd.RowCount(h, entryPage), std::nullopt);
  EXPECT_EQ(hd.LargestKey(h, entryPage), std::nullopt);
  // The pair is in the tree, yet the answer is empty, because an entry holds no row to return.
  EXPECT_EQ(hd.SearchWithPK(h, entryPage, EncodeBE64(5), 50), std::nullopt);
  InsertResult placed;
  // Set to a nonzero value beforehand so that the 0 expected below proves the insert wrote the
  // field.
  placed.dataPage = 9;
  ASSERT_FALSE(hd.InsertAndLocate(h, entryPage, EncodeBE64(6), 60, {}, 8, &placed));
  EXPECT_EQ(placed.dataPage, 0u);
  EXPECT_EQ(Get(6), std::optional<uint64_t>(60));
  EXPECT_EQ(hd.ReadDataPageIDs(h, entryPage), std::nullopt);
  EXPECT_EQ(hd.ReadDataPageRow(h, entryPage, 50), std::nullopt);
}

}  // namespace
}  // namespace orvn::index

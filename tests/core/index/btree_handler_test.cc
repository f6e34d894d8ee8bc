// ctest-label: indexes
#include "DB/core/index/btree_handler.h"

#include <gtest/gtest.h>

#include "DB/core/index/btree/secondary.h"
#include "DB/core/index/key_util.h"
#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::index {
namespace {

using testing::MemHandle;
using util::EncodeBE64;

class BTreeHandlerTest : public ::testing::Test {
 protected:
  void Put(uint64_t key, uint64_t pk) {
    Bytes k = EncodeBE64(key);
    Error e = hd.Insert(h, entryPage, k, pk, Bytes{1, 2, 3}, k.size());
    ASSERT_FALSE(e) << e.message();
  }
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
  const page::HandleDb& h = mem;
  BTreeHandler hd;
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
  EXPECT_EQ(entryPage, first);
  EXPECT_EQ(Get(5), std::optional<uint64_t>(50));
  EXPECT_EQ(Get(3), std::optional<uint64_t>(30));
  EXPECT_EQ(All(), (std::vector<uint64_t>{30, 50}));

  EXPECT_FALSE(hd.Delete(h, entryPage, k, 8));
  EXPECT_EQ(Get(5), std::nullopt);
  EXPECT_EQ(hd.Delete(h, entryPage, k, 8), page::ErrNotFound);
  EXPECT_EQ(entryPage, first);
  EXPECT_EQ(hd.GetDataPageIDs(h, entryPage), std::vector<uint32_t>{});
}

TEST_F(BTreeHandlerTest, KeyLengthIsCheckedAndCutToKeyLen) {
  Put(1, 10);
  Bytes wide = EncodeBE64(2);
  wide.push_back(0xFF);  // only the first keyLen bytes belong to the key
  EXPECT_FALSE(hd.Insert(h, entryPage, wide, 20, {}, 8));
  EXPECT_EQ(Get(2), std::optional<uint64_t>(20));

  Bytes four(4, 0);
  Error e = hd.Insert(h, entryPage, four, 30, {}, 4);
  EXPECT_TRUE(e.Is(btree::ErrSBTKeyLength)) << e.message();
  EXPECT_EQ(hd.Insert(h, entryPage, four, 30, {}, 8), ErrKeyLenTooLarge);
  EXPECT_EQ(All(), (std::vector<uint64_t>{10, 20}));
}

TEST_F(BTreeHandlerTest, DeleteWithPKRemovesThatRowAmongEqualKeys) {
  for (uint64_t pk = 1; pk <= 5; pk++) Put(9, pk);
  Bytes k = EncodeBE64(9);
  EXPECT_FALSE(hd.DeleteWithPK(h, entryPage, k, 3));
  EXPECT_EQ(hd.DeleteWithPK(h, entryPage, k, 3), page::ErrNotFound);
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
  EXPECT_EQ(hd.Update(h, empty, seven, {}, 200, 8), page::ErrNotFound);
}

TEST_F(BTreeHandlerTest, RangeScanYieldsPrimaryIdsInKeyOrder) {
  for (uint64_t k = 30; k >= 10; k--) Put(k, k * 100);
  std::vector<uint64_t> got;
  EXPECT_FALSE(hd.RangeScan(h, entryPage, EncodeBE64(20), EncodeBE64(25), true, true, true,
                            [&](std::span<const uint8_t> pk) {
                              got.push_back(util::LoadBE64(pk.data()));
                              return true;
                            }));
  EXPECT_EQ(got, (std::vector<uint64_t>{2500, 2400, 2300, 2200, 2100, 2000}));
}

}  // namespace
}  // namespace orvn::index

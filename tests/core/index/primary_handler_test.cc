// ctest-label: indexes
#include "DB/core/index/primary_handler.h"

#include <gtest/gtest.h>

#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/datapage.h"
#include "tests/support/mem_handle.h"
#include "tests/support/primary_rows.h"

namespace orvn::index {
namespace {

using testing::MemHandle;

using testing::K;
using testing::Row;
using testing::Stored;

class PrimaryHandlerTest : public ::testing::Test {
 protected:
  // Inserts keys first..last, each with primary id = key.
  void Fill(uint64_t first, uint64_t last) {
    for (uint64_t k = first; k <= last; k++) {
      Error e = ph.Insert(h, root, K(k), k, Row(k), 8);
      ASSERT_TRUE(e.ok()) << e.message();
    }
  }
  std::optional<uint32_t> DataPageOf(uint64_t key) { return btree::BTreePKSearch(root, K(key), h); }

  MemHandle mem;
  const page::HandleDb& h = mem;
  PrimaryHandler ph;
  uint32_t root = 0;
};

TEST_F(PrimaryHandlerTest, InsertAndSearch) {
  EXPECT_FALSE(ph.Search(h, root, K(1), 8));
  ASSERT_TRUE(ph.Insert(h, root, K(1), 1, Row(1), 8).ok());
  ASSERT_NE(root, 0u);
  uint32_t first = root;
  ASSERT_TRUE(ph.Insert(h, root, K(2), 2, Row(2, 30), 8).ok());
  EXPECT_EQ(root, first);
  EXPECT_EQ(ph.Search(h, root, K(1), 8), Stored(1, Row(1)));
  EXPECT_EQ(ph.Search(h, root, K(2), 8), Stored(2, Row(2, 30)));
  EXPECT_FALSE(ph.Search(h, root, K(3), 8));
  // Each row has a data page of its own.
  EXPECT_NE(*DataPageOf(1), *DataPageOf(2));
  EXPECT_EQ(ph.GetDataPageIDs(h, root), (std::vector<uint32_t>{*DataPageOf(1), *DataPageOf(2)}));
  EXPECT_EQ(ph.ReadDataPageRows(h, *DataPageOf(2)), std::vector<Bytes>{Stored(2, Row(2, 30))});
  EXPECT_TRUE(ph.ReadDataPageRows(h, 9999).empty());
  // A page whose only row is marked deleted has no rows to read.
  datapage::DataPage p;
  ASSERT_TRUE(datapage::DataPage::Load(h, *DataPageOf(1), &p).ok());
  ASSERT_TRUE(p.DeleteByPK(K(1)));
  ASSERT_TRUE(p.Save().ok());
  EXPECT_TRUE(ph.ReadDataPageRows(h, *DataPageOf(1)).empty());
}

TEST_F(PrimaryHandlerTest, Update) {
  struct Case {
    const char* name;
    Bytes newRow;
    Error want;
    Bytes stored;  // what Search returns afterwards
  };
  Bytes shorter = Row(5, 2, 0x11);
  Bytes shorterStored = Stored(5, shorter);
  shorterStored.resize(Stored(5, Row(5)).size(), 0);
  const Case cases[] = {
      {"same length", Row(5, 4, 0x22), Error(), Stored(5, Row(5, 4, 0x22))},
      {"shorter", shorter, Error(), shorterStored},
      {"longer", Row(5, 5, 0x33), Error(), Stored(5, Row(5, 5, 0x33))},
      {"key field changed", Row(6, 4, 0x44), errKeyChanged, Stored(5, Row(5))},
      {"no key field", Bytes{1, 0, 0}, errKeyNotFirstField, Stored(5, Row(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle m;
    const page::HandleDb& hh = m;
    uint32_t r = 0;
    ASSERT_TRUE(ph.Insert(hh, r, K(5), 5, Row(5), 8).ok());
    ASSERT_TRUE(ph.Insert(hh, r, K(6), 6, Row(6), 8).ok());
    uint32_t before = r;
    EXPECT_EQ(ph.Update(hh, r, K(5), c.newRow, 5, 8), c.want);
    EXPECT_EQ(r, before);
    EXPECT_EQ(ph.Search(hh, r, K(5), 8), c.stored);
    EXPECT_EQ(ph.Search(hh, r, K(6), 8), Stored(6, Row(6)));
  }
  uint32_t empty = 0;
  EXPECT_EQ(ph.Update(h, empty, K(1), Row(1), 1, 8), page::ErrNotFound);
  Fill(1, 3);
  EXPECT_EQ(ph.Update(h, root, K(9), Row(9), 9, 8), page::ErrNotFound);
}

TEST_F(PrimaryHandlerTest, DeleteFreesTheDataPage) {
  uint32_t empty = 0;
  EXPECT_EQ(ph.Delete(h, empty, K(1), 8), page::ErrNotFound);
  Fill(1, 10);
  uint32_t dp = *DataPageOf(4);
  uint32_t before = root;
  ASSERT_TRUE(ph.Delete(h, root, K(4), 8).ok());
  EXPECT_EQ(root, before);
  EXPECT_FALSE(ph.Search(h, root, K(4), 8));
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{dp});
  EXPECT_EQ(ph.Delete(h, root, K(4), 8), page::ErrNotFound);
  EXPECT_EQ(ph.Delete(h, root, K(42), 8), page::ErrNotFound);
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{dp});
  // The freed page serves the next insert.
  ASSERT_TRUE(ph.Insert(h, root, K(11), 11, Row(11), 8).ok());
  EXPECT_EQ(*DataPageOf(11), dp);
  for (uint64_t k : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11}) EXPECT_TRUE(ph.Search(h, root, K(k), 8)) << k;
}

TEST_F(PrimaryHandlerTest, DuplicateKeyIsRefusedAndNothingIsWritten) {
  Fill(1, 5);
  uint64_t saves = mem.Saves();
  uint32_t next = mem.NextPage();
  uint32_t before = root;
  EXPECT_EQ(ph.Insert(h, root, K(3), 3, Row(3, 4, 0x77), 8), errDuplicateKey);
  EXPECT_EQ(mem.Saves(), saves);
  EXPECT_EQ(mem.NextPage(), next);
  EXPECT_TRUE(mem.Freed().empty());
  EXPECT_EQ(root, before);
  EXPECT_EQ(ph.Search(h, root, K(3), 8), Stored(3, Row(3)));
  EXPECT_EQ(ph.insertPrebuilt(h, root, K(3), Stored(3, Row(3))), errDuplicateKey);
  EXPECT_EQ(mem.Saves(), saves);
}

TEST_F(PrimaryHandlerTest, RefusedInsertsWriteNothing) {
  Fill(1, 3);
  struct Case {
    const char* name;
    Bytes key;
    Bytes row;
    Error want;
  };
  const Case cases[] = {
      {"7-byte key", Bytes(7, 0), Row(0), btree::errKeyLength},
      {"9-byte key", Bytes(9, 0), Row(0), btree::errKeyLength},
      {"key is not the first field", K(8), Row(9), errKeyNotFirstField},
      {"row without a key field", K(8), Bytes{1, 0, 0, 0}, errKeyNotFirstField},
      {"stored row past a data page", K(8), Row(8, datapage::kMaxStoredRow - 17 + 1), datapage::errRowTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t saves = mem.Saves();
    uint32_t next = mem.NextPage();
    uint32_t before = root;
    EXPECT_EQ(ph.Insert(h, root, c.key, 8, c.row, c.key.size()), c.want);
    EXPECT_EQ(mem.Saves(), saves);
    EXPECT_EQ(mem.NextPage(), next);
    EXPECT_EQ(root, before);
  }
  EXPECT_FALSE(ph.Search(h, root, Bytes(7, 0), 7));
  EXPECT_EQ(ph.Delete(h, root, Bytes(9, 0), 9), btree::errKeyLength);
  // The largest stored row a data page takes is accepted.
  Bytes big = Row(8, datapage::kMaxStoredRow - 17);
  ASSERT_TRUE(ph.Insert(h, root, K(8), 8, big, 8).ok());
  EXPECT_EQ(ph.Search(h, root, K(8), 8), Stored(8, big));
}

// When the tree cannot take the key (its root is unreadable) the data page
// written for the row goes back to the free list.
TEST_F(PrimaryHandlerTest, FailedTreeInsertFreesTheDataPage) {
  Fill(1, 3);
  mem.SetUnreadable(root);
  uint32_t dp = mem.NextPage();  // the page the insert will take
  uint32_t before = root;
  EXPECT_EQ(ph.Insert(h, root, K(4), 4, Row(4), 8), btree::errLoadFailed);
  EXPECT_EQ(root, before);
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{dp});
  EXPECT_FALSE(ph.Search(h, root, K(1), 8));
  EXPECT_EQ(ph.Delete(h, root, K(1), 8), page::ErrNotFound);
  mem.SetUnreadable(root, false);
  EXPECT_EQ(ph.Search(h, root, K(1), 8), Stored(1, Row(1)));
}

TEST_F(PrimaryHandlerTest, RangeScan) {
  Fill(1, 10);
  auto scan = [&](bool reverse) {
    std::vector<uint64_t> ids;
    EXPECT_TRUE(ph.RangeScan(h, root, K(3), K(7), true, true, reverse, [&](std::span<const uint8_t> row) {
                    EXPECT_EQ(Bytes(row.begin(), row.end()), Stored(util::LoadBE64(row.data()), Row(row[16])));
                    ids.push_back(util::LoadBE64(row.data()));
                    return true;
                  }).ok());
    return ids;
  };
  EXPECT_EQ(scan(false), (std::vector<uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(scan(true), (std::vector<uint64_t>{7, 6, 5, 4, 3}));
}

// Rows whose key differs from their primary id: by-id deletes and updates
// still reach the right row and remove the right tree entry.
TEST_F(PrimaryHandlerTest, RowsWithTheirOwnKey) {
  ASSERT_TRUE(ph.Insert(h, root, K(50), 3, Row(50), 8).ok());  // key 50, id 3
  ASSERT_TRUE(ph.Insert(h, root, K(3), 4, Row(3), 8).ok());    // key 3, id 4
  uint32_t page50 = *DataPageOf(50);

  ASSERT_TRUE(ph.Update(h, root, K(50), Row(50, 4, 0x55), 3, 8).ok());
  EXPECT_EQ(ph.Search(h, root, K(50), 8), Stored(3, Row(50, 4, 0x55)));
  EXPECT_EQ(ph.Search(h, root, K(3), 8), Stored(4, Row(3)));

  EXPECT_EQ(ph.DeleteWithPK(h, root, K(50), 4), page::ErrNotFound);
  ASSERT_TRUE(ph.DeleteByPK(h, root, 3).ok());
  EXPECT_FALSE(ph.Search(h, root, K(50), 8));
  EXPECT_EQ(ph.Search(h, root, K(3), 8), Stored(4, Row(3)));
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{page50});
  EXPECT_EQ(ph.DeleteByPK(h, root, 3), page::ErrNotFound);

  uint32_t page3 = *DataPageOf(3);
  ASSERT_TRUE(ph.DeleteWithPK(h, root, K(3), 4).ok());
  EXPECT_FALSE(ph.Search(h, root, K(3), 8));
  EXPECT_EQ(mem.Freed(), (std::vector<uint32_t>{page50, page3}));
  uint32_t empty = 0;
  EXPECT_EQ(ph.DeleteByPK(h, empty, 1), page::ErrNotFound);
}

// A key the tree does not hold but that is the primary id of a row stored
// under another key: the walk over every data page finds that row, removes
// its tree entry and frees its page.
TEST_F(PrimaryHandlerTest, DeleteFallsBackToTheWalk) {
  ASSERT_TRUE(ph.Insert(h, root, K(50), 3, Row(50), 8).ok());  // key 50, id 3
  ASSERT_TRUE(ph.Insert(h, root, K(60), 60, Row(60), 8).ok());
  uint32_t page50 = *DataPageOf(50);
  ASSERT_TRUE(ph.Delete(h, root, K(3), 8).ok());
  EXPECT_FALSE(ph.Search(h, root, K(50), 8));
  EXPECT_FALSE(DataPageOf(50));
  EXPECT_EQ(ph.Search(h, root, K(60), 8), Stored(60, Row(60)));
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{page50});
}

// The capabilities that let callers read around the rows all come from one
// row per data page: the leaves count the rows, the last key is the largest,
// and an insert names the page that holds the row alone.
TEST_F(PrimaryHandlerTest, CountAndLargestKeyAreReadFromTheTree) {
  EXPECT_TRUE(ph.OneRowPerDataPage());
  EXPECT_EQ(ph.RowCount(h, 0), std::optional<uint64_t>(0));
  EXPECT_EQ(ph.LargestKey(h, 0), std::nullopt);
  // Three leaves' worth of rows, inserted out of order.
  for (uint64_t k = 3000; k >= 1; k--) {
    ASSERT_TRUE(ph.Insert(h, root, K((k * 7) % 3000 + 1), (k * 7) % 3000 + 1, Row((k * 7) % 3000 + 1), 8).ok());
  }
  const uint64_t reads = mem.Reads();
  EXPECT_EQ(ph.RowCount(h, root), std::optional<uint64_t>(3000));
  EXPECT_EQ(ph.LargestKey(h, root), K(3000));
  // Tree nodes only: not one read per row.
  EXPECT_LT(mem.Reads() - reads, 20u);

  for (uint64_t k = 3000; k > 2990; k--) ASSERT_TRUE(ph.Delete(h, root, K(k), 8).ok());
  EXPECT_EQ(ph.RowCount(h, root), std::optional<uint64_t>(2990));
  EXPECT_EQ(ph.LargestKey(h, root), K(2990));
  // A row under a key of its own above every id counts with its key.
  ASSERT_TRUE(ph.Insert(h, root, K(1u << 20), 4000, Row(1u << 20), 8).ok());
  EXPECT_EQ(ph.LargestKey(h, root), K(1u << 20));
  EXPECT_EQ(ph.RowCount(h, root), std::optional<uint64_t>(2991));
}

TEST_F(PrimaryHandlerTest, InsertNamesItsDataPageAndThePageTellsItsIds) {
  InsertResult placed;
  placed.dataPage = 77;
  ASSERT_TRUE(ph.InsertAndLocate(h, root, K(5), 5, Row(5), 8, &placed).ok());
  ASSERT_EQ(std::optional<uint32_t>(placed.dataPage), DataPageOf(5));
  EXPECT_EQ(ph.ReadDataPageRow(h, placed.dataPage, 5), Stored(5, Row(5)));
  EXPECT_EQ(ph.ReadDataPageRow(h, placed.dataPage, 6), std::nullopt);
  std::optional<DataPageIDs> ids = ph.ReadDataPageIDs(h, placed.dataPage);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->minPK, 5u);
  EXPECT_EQ(ids->maxPK, 5u);
  EXPECT_TRUE(ids->live);

  // A refused insert names no page.
  EXPECT_EQ(ph.InsertAndLocate(h, root, K(5), 5, Row(5), 8, &placed), errDuplicateKey);
  EXPECT_EQ(placed.dataPage, 0u);

  // A page whose row is marked deleted has neither ids nor the row.
  const uint32_t dp = *DataPageOf(5);
  datapage::DataPage p;
  ASSERT_TRUE(datapage::DataPage::Load(h, dp, &p).ok());
  ASSERT_TRUE(p.DeleteByPK(K(5)));
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(ph.ReadDataPageIDs(h, dp), std::nullopt);
  EXPECT_EQ(ph.ReadDataPageRow(h, dp, 5), std::nullopt);

  mem.SetUnreadable(dp);
  EXPECT_EQ(ph.ReadDataPageIDs(h, dp), std::nullopt);
  EXPECT_EQ(ph.ReadDataPageRow(h, dp, 5), std::nullopt);
}

TEST_F(PrimaryHandlerTest, SearchWithPKFindsOnlyThatRow) {
  ASSERT_TRUE(ph.Insert(h, root, K(50), 3, Row(50), 8).ok());  // key 50, id 3
  ASSERT_TRUE(ph.Insert(h, root, K(3), 4, Row(3), 8).ok());    // key 3, id 4
  struct Case {
    uint64_t key, pk;
    std::optional<Bytes> want;
  } cases[] = {
      {50, 3, Stored(3, Row(50))},
      {3, 4, Stored(4, Row(3))},
      {3, 3, std::nullopt},  // the row under key 3 has id 4, whatever Search says
      {50, 4, std::nullopt},
      {7, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ph.SearchWithPK(h, root, K(c.key), c.pk), c.want) << c.key << "/" << c.pk;
  }
  EXPECT_EQ(ph.SearchWithPK(h, root, Bytes(7, 0), 3), std::nullopt);
  uint32_t empty = 0;
  EXPECT_EQ(ph.SearchWithPK(h, empty, K(3), 4), std::nullopt);
}

}  // namespace
}  // namespace orvn::index

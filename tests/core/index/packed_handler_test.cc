// ctest-label: indexes
// The packed primary index: many rows to a data page, pages named in the
// tree under the smallest key they cover. Every test reads the pages back
// with a parser of its own and holds them to the layout's rules (Layout
// below) besides what the handler answers.
#include "DB/core/index/packed_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/packed.h"
#include "DB/core/index/primary_handler.h"
#include "tests/support/mem_handle.h"
#include "tests/support/primary_rows.h"

namespace orvn::index {
namespace {

using testing::MemHandle;

using testing::K;
using testing::Stored;
// Rows of 40 payload bytes unless told otherwise.
Bytes Row(uint64_t key, size_t extra = 40, uint8_t fill = 0xAB) { return testing::Row(key, extra, fill); }

// One data page as the file holds it, read by the test's own parser.
struct PageRows {
  uint32_t pid = 0;
  uint64_t fence = 0;
  uint32_t used = 0;  // bytes of records
  std::vector<Bytes> rows;
};

class PackedHandlerTest : public ::testing::Test {
 protected:
  // Inserts keys `keys`, each with primary id = key and `extra` payload.
  void Insert(const std::vector<uint64_t>& keys, size_t extra = 40) {
    for (uint64_t k : keys) {
      Error e = ph.Insert(h(), root, K(k), k, Row(k, extra), 8);
      ASSERT_TRUE(e.ok()) << k << ": " << e.ToString();
      model[k] = Stored(k, Row(k, extra));
    }
  }
  static std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> v;
    for (uint64_t k = first; k <= last; k++) v.push_back(k);
    return v;
  }

  // The pages in key order, each parsed from its image; fails the test on
  // anything the layout does not allow.
  std::vector<PageRows> Layout() {
    std::vector<PageRows> pages;
    EXPECT_TRUE(btree::BTreePKWalkEntries(root, std::nullopt, true, h(), [&](btree::Key key, uint32_t pid) {
      PageRows p;
      p.pid = pid;
      p.fence = util::LoadBE64(key.data());
      const Bytes* img = mem().Page(pid);
      EXPECT_NE(img, nullptr) << "page " << pid;
      if (!img) return false;
      Bytes full = *img;
      full.resize(page::kPageSize, 0);
      EXPECT_EQ(full[0], page::kPageTypeData);
      EXPECT_EQ(util::LoadLE32(full.data() + 4), pid);
      const uint32_t end = util::LoadLE32(full.data() + 16), count = util::LoadLE32(full.data() + 20);
      EXPECT_LE(end, page::kPageSize - 1);
      uint32_t off = 40;
      while (off + 4 <= end) {
        const uint32_t word = util::LoadLE32(full.data() + off);
        EXPECT_EQ(word & 0x80000000u, 0u) << "a deleted record on page " << pid;
        p.rows.emplace_back(full.begin() + off + 4, full.begin() + off + 4 + (word & 0x7fffffff));
        off += 4 + (word & 0x7fffffff);
      }
      EXPECT_EQ(off, end) << "page " << pid;
      EXPECT_EQ(count, p.rows.size()) << "page " << pid;
      EXPECT_TRUE(std::all_of(full.begin() + end, full.end(), [](uint8_t b) { return b == 0; })) << "page " << pid;
      p.used = end - 40;
      const uint64_t minPK = util::LoadBE64(full.data() + 24), maxPK = util::LoadBE64(full.data() + 32);
      for (const Bytes& r : p.rows) {
        EXPECT_GE(util::LoadBE64(r.data()), minPK);
        EXPECT_LE(util::LoadBE64(r.data()), maxPK);
      }
      pages.push_back(std::move(p));
      return true;
    }));
    if (!pages.empty()) {
      EXPECT_EQ(pages.front().fence, 0u) << "the first page covers every key from 0";
    }
    for (size_t i = 0; i < pages.size(); i++) {
      EXPECT_FALSE(pages[i].rows.empty()) << "page " << pages[i].pid << " holds no row";
      for (size_t j = 0; j < pages[i].rows.size(); j++) {
        const uint64_t key = util::LoadBE64(pages[i].rows[j].data() + 9);
        EXPECT_GE(key, pages[i].fence);
        if (i + 1 < pages.size()) {
          EXPECT_LT(key, pages[i + 1].fence);
        }
        if (j > 0) {
          EXPECT_LT(util::LoadBE64(pages[i].rows[j - 1].data() + 9), key);
        }
      }
    }
    return pages;
  }
  // Every row of every page, in order, against the model.
  void ExpectModel() {
    std::vector<Bytes> all;
    for (PageRows& p : Layout()) {
      for (Bytes& r : p.rows) all.push_back(std::move(r));
    }
    std::vector<Bytes> want;
    for (const auto& [k, r] : model) want.push_back(r);
    EXPECT_EQ(all, want);
    EXPECT_EQ(ph.LargestKey(h(), root), model.empty() ? std::nullopt : std::optional<Bytes>(K(model.rbegin()->first)));
  }
  std::vector<uint64_t> Scan(const Bound& start, const Bound& end, bool startInc, bool endInc, bool reverse) {
    std::vector<uint64_t> keys;
    EXPECT_TRUE(ph.RangeScan(h(), root, start, end, startInc, endInc, reverse, [&](std::span<const uint8_t> row) {
                    keys.push_back(util::LoadBE64(row.data() + 9));
                    EXPECT_EQ(Bytes(row.begin(), row.end()), model[keys.back()]);
                    return true;
                  }).ok());
    return keys;
  }

  // A fresh, empty index on a fresh store.
  void Reset() {
    store = std::make_unique<MemHandle>();
    root = 0;
    model.clear();
  }
  MemHandle& mem() { return *store; }
  const page::HandleDb& h() { return *store; }

  std::unique_ptr<MemHandle> store = std::make_unique<MemHandle>();
  PackedHandler ph;
  uint32_t root = 0;
  std::map<uint64_t, Bytes> model;
};

TEST_F(PackedHandlerTest, AscendingInsertsFillEachPageToTheBrim) {
  EXPECT_FALSE(ph.Search(h(), root, K(1), 8));
  Insert(Range(1, 1000), 100);  // 117-byte stored rows, 121 bytes a record
  const std::vector<PageRows> pages = Layout();
  ASSERT_EQ(pages.size(), (1000 + 134) / 135) << "135 records fill a page";
  for (size_t i = 0; i + 1 < pages.size(); i++) {
    EXPECT_EQ(pages[i].rows.size(), 135u) << i;
    EXPECT_GT(pages[i].used + 121, datapage::kPackedRoom) << "page " << i << " had room for one more";
    if (i > 0) {
      EXPECT_EQ(pages[i].fence, util::LoadBE64(pages[i].rows.front().data() + 9));
    }
  }
  ExpectModel();
  for (uint64_t k : {1, 135, 136, 999, 1000}) EXPECT_EQ(ph.Search(h(), root, K(k), 8), model[k]) << k;
  for (uint64_t k : {0, 1001}) EXPECT_FALSE(ph.Search(h(), root, K(k), 8)) << k;
  EXPECT_EQ(ph.GetDataPageIDs(h(), root).size(), pages.size());
  EXPECT_TRUE(ph.RowsInKeyOrder());
  EXPECT_FALSE(ph.OneRowPerDataPage());
}

// Rows in random order, of two lengths (rows of two schema versions), then
// random deletes: the pages hold exactly the model, split and merged.
TEST_F(PackedHandlerTest, RandomInsertsAndDeletesOfRowsOfTwoLengths) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys = Range(1, 3000);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (uint64_t k : keys) {
    const Bytes row = Row(k * 10, k % 3 ? 60 : 200, static_cast<uint8_t>(k));
    ASSERT_TRUE(ph.Insert(h(), root, K(k * 10), k, row, 8).ok()) << k;
    model[k * 10] = Stored(k, row);
  }
  ExpectModel();
  const size_t fullPages = Layout().size();
  // Split pages are about half full: more pages than a sequential load,
  // fewer than twice as many.
  uint64_t bytes = 0;
  for (const auto& [k, r] : model) bytes += 4 + r.size();
  EXPECT_GE(fullPages, bytes / datapage::kPackedRoom + 1);
  EXPECT_LE(fullPages, 2 * (bytes / datapage::kPackedRoom + 1));

  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); i++) {
    if (i % 10 == 9) continue;  // one row in ten stays
    ASSERT_TRUE(ph.DeleteWithPK(h(), root, K(keys[i] * 10), keys[i]).ok()) << keys[i];
    model.erase(keys[i] * 10);
    if (i % 500 == 0) ExpectModel();
  }
  ExpectModel();
  // Merged: a tenth of the rows on far fewer pages than they had.
  EXPECT_LT(Layout().size(), fullPages / 4);
  EXPECT_FALSE(mem().Freed().empty());
  for (uint64_t k : keys) {
    const auto want = model.count(k * 10) ? std::optional<Bytes>(model[k * 10]) : std::nullopt;
    EXPECT_EQ(ph.Search(h(), root, K(k * 10), 8), want) << k;
  }
}

TEST_F(PackedHandlerTest, AFullPageSplitsByBytes) {
  // Even keys fill the first page; odd keys then land inside it.
  std::vector<uint64_t> evens;
  for (uint64_t k = 2; k <= 270; k += 2) evens.push_back(k);
  Insert(evens, 100);
  ASSERT_EQ(Layout().size(), 1u);
  Insert({101}, 100);
  const std::vector<PageRows> pages = Layout();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_LE(std::max(pages[0].used, pages[1].used) - std::min(pages[0].used, pages[1].used), 121u)
      << "the halves differ by at most one record";
  EXPECT_EQ(pages[1].fence, util::LoadBE64(pages[1].rows.front().data() + 9));
  ExpectModel();
}

// Rows too large for two pages to share: a row of nearly a page between two
// of half a page each takes three.
TEST_F(PackedHandlerTest, RowsTooLargeForTwoPagesSplitIntoThree) {
  Insert({10, 30}, 7000);
  ASSERT_EQ(Layout().size(), 1u);
  Insert({20}, datapage::kMaxStoredRow - 17);
  const std::vector<PageRows> pages = Layout();
  ASSERT_EQ(pages.size(), 3u);
  for (const PageRows& p : pages) EXPECT_EQ(p.rows.size(), 1u);
  ExpectModel();
}

TEST_F(PackedHandlerTest, DeletesFreeEmptyPagesAndMergeSmallOnes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> deleted;
    size_t pagesLeft;
  };
  // Three pages of 135 rows each (1..135, 136..270, 271..405).
  const Case cases[] = {
      {"a middle page emptied is freed", Range(136, 270), 2},
      {"the first page emptied takes the rows of the next", Range(1, 135), 2},
      {"the last page emptied is freed", Range(271, 405), 2},
      {"a page under a quarter full merges with its neighbour", Range(100, 260), 2},
      {"every row", Range(1, 405), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Insert(Range(1, 405), 100);
    ASSERT_EQ(Layout().size(), 3u);
    for (uint64_t k : c.deleted) {
      ASSERT_TRUE(ph.Delete(h(), root, K(k), 8).ok()) << k;
      model.erase(k);
    }
    EXPECT_EQ(Layout().size(), c.pagesLeft);
    EXPECT_EQ(mem().Freed().size(), 3 - c.pagesLeft);
    ExpectModel();
    // The table goes on working: a row before, between and after the rest.
    Insert({0, c.deleted.front(), 1000});
    ExpectModel();
  }
}

TEST_F(PackedHandlerTest, MissingRowsAreNotFound) {
  uint32_t empty = 0;
  EXPECT_EQ(ph.Delete(h(), empty, K(1), 8), page::ErrNotFound);
  EXPECT_EQ(ph.DeleteByPK(h(), empty, 1), page::ErrNotFound);
  Insert(Range(1, 10));
  const uint64_t saves = mem().Saves();
  EXPECT_EQ(ph.Delete(h(), root, K(11), 8), page::ErrNotFound);
  EXPECT_EQ(ph.DeleteWithPK(h(), root, K(5), 6), page::ErrNotFound) << "the row under key 5 has id 5";
  EXPECT_EQ(ph.Delete(h(), root, Bytes(9, 0), 9), btree::errKeyLength);
  EXPECT_EQ(ph.Update(h(), root, K(11), Row(11), 11, 8), page::ErrNotFound);
  EXPECT_EQ(mem().Saves(), saves);
  ExpectModel();
}

TEST_F(PackedHandlerTest, UpdateInPlaceAndWithSplit) {
  struct Case {
    const char* name;
    uint64_t key;
    size_t extra;
    Error want;
    size_t pages;  // afterwards
  };
  // One page of 135 rows (1..135) with 121 bytes to spare for nothing more.
  const Case cases[] = {
      {"same length", 50, 100, Error(), 1},
      {"shorter", 50, 10, Error(), 1},
      {"longer, with room", 135, 105, Error(), 1},
      {"longer, without room: the page splits", 50, 3000, Error(), 2},
      {"the last row longer, without room", 135, 3000, Error(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Insert(Range(1, 135), 100);
    // Room for the longer row: one row shorter.
    ASSERT_TRUE(ph.Update(h(), root, K(1), Row(1, 90), 1, 8).ok());
    model[1] = Stored(1, Row(1, 90));
    const Bytes row = Row(c.key, c.extra, 0x5A);
    EXPECT_EQ(ph.Update(h(), root, K(c.key), row, c.key, 8), c.want);
    if (!c.want) model[c.key] = Stored(c.key, row);
    EXPECT_EQ(Layout().size(), c.pages);
    ExpectModel();
  }
  // The key is the row's first field: it cannot change, and a row without
  // one is refused.
  EXPECT_EQ(ph.Update(h(), root, K(50), Row(5000), 50, 8), errKeyChanged);
  EXPECT_EQ(ph.Update(h(), root, K(50), Bytes{1, 0, 0}, 50, 8), errKeyNotFirstField);
  EXPECT_EQ(ph.Update(h(), root, K(50), Row(50, datapage::kMaxStoredRow), 50, 8), datapage::errRowTooLarge);
  ExpectModel();
}

TEST_F(PackedHandlerTest, RefusedInsertsWriteNothing) {
  Insert(Range(1, 3));
  struct Case {
    const char* name;
    Bytes key;
    Bytes row;
    Error want;
  };
  const Case cases[] = {
      {"a key present already", K(2), Row(2), errDuplicateKey},
      {"7-byte key", Bytes(7, 0), Row(0), btree::errKeyLength},
      {"key is not the first field", K(8), Row(9), errKeyNotFirstField},
      {"row without a key field", K(8), Bytes{1, 0, 0, 0}, errKeyNotFirstField},
      {"stored row past a data page", K(8), Row(8, datapage::kMaxStoredRow - 17 + 1), datapage::errRowTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t saves = mem().Saves();
    const uint32_t next = mem().NextPage(), before = root;
    EXPECT_EQ(ph.Insert(h(), root, c.key, 8, c.row, c.key.size()), c.want);
    EXPECT_EQ(mem().Saves(), saves);
    EXPECT_EQ(mem().NextPage(), next);
    EXPECT_EQ(root, before);
  }
  ExpectModel();
  // The largest stored row a data page takes goes onto a page of its own.
  Insert({8}, datapage::kMaxStoredRow - 17);
  ExpectModel();
}

TEST_F(PackedHandlerTest, RangeScansForwardAndBackward) {
  std::vector<uint64_t> keys;
  for (uint64_t k = 10; k <= 4000; k += 10) keys.push_back(k);  // 400 rows over 3 pages
  Insert(keys, 100);
  ASSERT_GE(Layout().size(), 3u);
  struct Case {
    Bound start, end;
    bool startInc, endInc;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},  {K(1350), K(1360), true, true},
      {K(1350), K(1360), false, false},          {K(1351), K(2709), true, true},
      {std::nullopt, K(1), true, true},          {K(4000), std::nullopt, true, true},
      {K(4000), std::nullopt, false, true},      {K(0), K(4001), true, true},
      {K(2000), K(1000), true, true},            {Bytes(), Bytes(9, 0xff), true, true},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> want;
    for (uint64_t k : keys) {
      const Bytes kb = K(k);
      const int lo = c.start ? util::cmp3(kb, *c.start) : 1, hi = c.end ? util::cmp3(kb, *c.end) : -1;
      if ((lo > 0 || (lo == 0 && c.startInc)) && (hi < 0 || (hi == 0 && c.endInc))) want.push_back(k);
    }
    auto name = [](const Bound& b) {
      if (!b) return std::string("open");
      return b->size() == 8 ? std::to_string(util::LoadBE64(b->data())) : std::to_string(b->size()) + " bytes";
    };
    const std::string what = name(c.start) + ".." + name(c.end);
    EXPECT_EQ(Scan(c.start, c.end, c.startInc, c.endInc, false), want) << what;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(Scan(c.start, c.end, c.startInc, c.endInc, true), want) << what << " reversed";
  }
  // The callback stops the scan.
  int n = 0;
  ASSERT_TRUE(ph.RangeScan(h(), root, std::nullopt, std::nullopt, true, true, false, [&](std::span<const uint8_t>) {
                  return ++n < 3;
                }).ok());
  EXPECT_EQ(n, 3);
}

// Rows whose key differs from their primary id: every look-up by id still
// finds the right row.
TEST_F(PackedHandlerTest, RowsWithTheirOwnKey) {
  ASSERT_TRUE(ph.Insert(h(), root, K(50), 3, Row(50), 8).ok());  // key 50, id 3
  ASSERT_TRUE(ph.Insert(h(), root, K(3), 4, Row(3), 8).ok());    // key 3, id 4
  model = {{3, Stored(4, Row(3))}, {50, Stored(3, Row(50))}};
  EXPECT_EQ(ph.SearchWithPK(h(), root, K(3), 4), model[3]);
  EXPECT_EQ(ph.SearchWithPK(h(), root, K(3), 3), std::nullopt);
  ASSERT_TRUE(ph.Update(h(), root, K(50), Row(50, 40, 0x55), 3, 8).ok());
  model[50] = Stored(3, Row(50, 40, 0x55));
  EXPECT_EQ(ph.Update(h(), root, K(3), Row(9), 4, 8), errKeyChanged);
  ExpectModel();
  ASSERT_TRUE(ph.DeleteByPK(h(), root, 3).ok());
  model.erase(50);
  ExpectModel();
  EXPECT_EQ(ph.DeleteByPK(h(), root, 3), page::ErrNotFound);
  ASSERT_TRUE(ph.DeleteByPK(h(), root, 4).ok());
  model.erase(3);
  ExpectModel();
}

TEST_F(PackedHandlerTest, PagesTellTheirIdsAndEveryPageIsCollected) {
  Insert(Range(1, 500), 100);
  const std::vector<PageRows> pages = Layout();
  for (const PageRows& p : pages) {
    std::optional<DataPageIDs> ids = ph.ReadDataPageIDs(h(), p.pid);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->minPK, util::LoadBE64(p.rows.front().data()));
    EXPECT_EQ(ids->maxPK, util::LoadBE64(p.rows.back().data()));
    EXPECT_EQ(ph.ReadDataPageRows(h(), p.pid), p.rows);
  }
  std::vector<uint32_t> all;
  ph.CollectPages(h(), root, &all);
  std::vector<uint32_t> want{root};
  for (const PageRows& p : pages) want.push_back(p.pid);
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

// A damaged data page is an error of the operation (noted, and wrapping
// ErrCorrupt where an error can be returned), never a crash or a wrong row.
TEST_F(PackedHandlerTest, DamagedPagesAreCorruption) {
  struct Case {
    const char* name;
    uint32_t offset;  // in the page; the value is stored little-endian
    uint32_t value;
  };
  const Case cases[] = {
      {"not a data page", 0, 5},
      {"another page's number", 4, 9999},
      {"used length past the page", 16, page::kPageSize + 4},
      {"more records than the page holds", 20, 1000},
      {"a record marked deleted", 40, 0x80000000u | 117},
      {"a record running past the used length", 40, 16000},
      {"a record too short for its key", 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Insert(Range(1, 100), 100);
    const uint32_t dp = Layout().front().pid;
    util::StoreLE32(mem().MutablePage(dp)->data() + c.offset, c.value);
    page::DamageScope scope(&h());
    EXPECT_FALSE(ph.Search(h(), root, K(1), 8));
    EXPECT_TRUE(page::IsCorrupt(scope.Finish(Error())));
    page::DamageScope again(&h());
    EXPECT_TRUE(page::IsCorrupt(ph.Insert(h(), root, K(1000), 1000, Row(1000), 8)));
    EXPECT_TRUE(page::IsCorrupt(ph.Delete(h(), root, K(50), 8)));
    EXPECT_TRUE(page::IsCorrupt(ph.Update(h(), root, K(50), Row(50), 50, 8)));
    int rows = 0;
    (void)ph.RangeScan(h(), root, std::nullopt, std::nullopt, true, true, false, [&](std::span<const uint8_t>) {
      return ++rows > 0;
    });
    EXPECT_FALSE(ph.VisitDataPageRows(h(), dp, [](std::span<const uint8_t>) { return true; }));
    EXPECT_TRUE(page::IsCorrupt(again.Finish(Error())));
  }
}

}  // namespace
}  // namespace orvn::index

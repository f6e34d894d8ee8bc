// ctest-label: indexes
#include "DB/core/index/time_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "DB/core/index/chain_util.h"
#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/timedatapage/timedatapage.h"
#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::index {
namespace {

using testing::MemHandle;

// Row sizes (row bytes) for which a data page holds one, two or many rows.
constexpr size_t kOnePerPage = 8200;
constexpr size_t kTwoPerPage = 6000;
constexpr size_t kSmall = 40;

Bytes K(int64_t t) { return util::EncodeBE64(static_cast<uint64_t>(t)); }

// Row bytes: version byte 1, the time as the first field, then `size` - 9
// filler bytes `tag`.
Bytes Row(int64_t t, size_t size = kSmall, uint8_t tag = 0xAB) {
  Bytes r(size, tag);
  r[0] = 1;
  util::StoreBE64(r.data() + 1, static_cast<uint64_t>(t));
  return r;
}

int64_t TimeOf(std::span<const uint8_t> stored) { return static_cast<int64_t>(util::LoadBE64(stored.data() + 9)); }
uint64_t PkOf(std::span<const uint8_t> stored) { return util::LoadBE64(stored.data()); }

struct Entry {
  int64_t time;
  uint32_t dataPage;
  bool operator==(const Entry&) const = default;
};

class TimeIndexTest : public ::testing::Test {
 protected:
  void Put(int64_t t, uint64_t pk, size_t size = kSmall, uint8_t tag = 0xAB) {
    Bytes k = K(t);
    Error e = hd.Insert(h, ep, k, pk, Row(t, size, tag), k.size());
    ASSERT_FALSE(e) << e.message();
  }
  page::IndexHead Head(uint32_t pid) { return page::IndexHead::Decode(mem.Page(pid)->data()); }
  std::vector<uint32_t> ChainPages() {
    std::vector<uint32_t> out;
    for (uint32_t p = ep; p != 0 && out.size() < 100; p = Head(p).Hdr.NextPage) out.push_back(p);
    return out;
  }
  std::vector<Entry> Entries(uint32_t pid) {
    std::vector<Entry> out;
    page::IndexHead hdr = Head(pid);
    const uint8_t* p = mem.Page(pid)->data() + 32;
    for (uint32_t i = 0; i < hdr.Count; i++, p += hdr.EntryLen) {
      out.push_back(Entry{static_cast<int64_t>(util::LoadBE64(p)), util::LoadBE32(p + 8)});
    }
    return out;
  }
  std::vector<Entry> AllEntries() {
    std::vector<Entry> out;
    for (uint32_t p : ChainPages()) {
      auto e = Entries(p);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  }
  // (time, pk) of each live row of a data page, in stored order.
  std::vector<std::pair<int64_t, uint64_t>> Rows(uint32_t dataPage) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (const Bytes& r : hd.ReadDataPageRows(h, dataPage)) out.emplace_back(TimeOf(r), PkOf(r));
    return out;
  }
  std::optional<uint64_t> Find(int64_t t) {
    Bytes k = K(t);
    auto r = hd.Search(h, ep, k, k.size());
    if (!r) return std::nullopt;
    EXPECT_EQ(TimeOf(*r), t);
    return PkOf(*r);
  }
  std::vector<int64_t> Scan(const Bound& s, bool si, const Bound& e, bool ei, bool rev, size_t stopAfter = SIZE_MAX) {
    std::vector<int64_t> out;
    Error err = hd.RangeScan(h, ep, s, e, si, ei, rev, [&](std::span<const uint8_t> row) {
      out.push_back(TimeOf(row));
      return out.size() < stopAfter;
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  MemHandle mem;
  const page::HandleDb& h = mem;
  TimeIndexHandler hd;
  uint32_t ep = 0;
};

TEST_F(TimeIndexTest, FirstInsertCreatesDataPageAndOneEntry) {
  Put(1000, 77);
  ASSERT_NE(ep, 0u);
  page::IndexHead hdr = Head(ep);
  EXPECT_EQ(hdr.Hdr.Type, page::kPageTypeIndexNode);
  EXPECT_EQ(hdr.Hdr.PageID, ep);
  EXPECT_EQ(hdr.Hdr.NextPage, 0u);
  EXPECT_EQ(hdr.EntryLen, 12);
  EXPECT_EQ(hdr.Count, 1u);
  EXPECT_EQ(hdr.Hdr.UseSize, 44u);
  EXPECT_EQ(hdr.IsLeaf, 1);
  std::vector<Entry> entries = Entries(ep);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].time, 1000);

  // The stored row carries the row's own primary id.
  std::vector<Bytes> rows = hd.ReadDataPageRows(h, entries[0].dataPage);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], timeindex::StoredRow(77, Row(1000)));
  Bytes k = K(1000);
  EXPECT_EQ(hd.Search(h, ep, k, 8), rows[0]);

  const uint32_t first = ep;
  Put(1001, 78);
  EXPECT_EQ(ep, first);
  EXPECT_EQ(Head(ep).Count, 1u);  // same data page, no new entry
}

TEST_F(TimeIndexTest, RowsFillTheirPageThenOpenOneAtItsSortedPlace) {
  Put(10, 1, kTwoPerPage);
  Put(20, 2, kTwoPerPage);
  ASSERT_EQ(AllEntries().size(), 1u);
  const uint32_t a = AllEntries()[0].dataPage;
  EXPECT_EQ(Rows(a), (std::vector<std::pair<int64_t, uint64_t>>{{10, 1}, {20, 2}}));

  Put(30, 3, kTwoPerPage);  // A is full
  Put(25, 4, kTwoPerPage);  // leads to A, which is full: a new page between 10 and 30
  std::vector<Entry> entries = AllEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (Entry{10, a}));
  EXPECT_EQ(entries[1].time, 25);
  EXPECT_EQ(entries[2].time, 30);
  // Each new page's first row carries its real primary id.
  EXPECT_EQ(Rows(entries[1].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{25, 4}}));
  EXPECT_EQ(Rows(entries[2].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{30, 3}}));

  Put(27, 5, kTwoPerPage);  // the last entry at or before 27 is 25, which has room
  EXPECT_EQ(AllEntries().size(), 3u);
  EXPECT_EQ(Rows(entries[1].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{25, 4}, {27, 5}}));

  EXPECT_EQ(hd.GetDataPageIDs(h, ep),
            (std::vector<uint32_t>{entries[0].dataPage, entries[1].dataPage, entries[2].dataPage}));
}

TEST_F(TimeIndexTest, EarlierRowJoinsTheFirstPageAndLowersItsEntry) {
  Put(50, 1);
  Put(40, 2);
  Put(-7, 3);  // times are signed: -7 is the earliest
  std::vector<Entry> entries = AllEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].time, -7);
  EXPECT_EQ(Rows(entries[0].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{50, 1}, {40, 2}, {-7, 3}}));
  EXPECT_EQ(Find(40), std::optional<uint64_t>(2));
  EXPECT_EQ(Find(-7), std::optional<uint64_t>(3));
}

TEST_F(TimeIndexTest, SearchFindsRowsAcrossOverlappingPages) {
  Put(10, 1, kTwoPerPage);
  Put(40, 2, kTwoPerPage);  // page A holds 10 and 40
  Put(20, 3, kTwoPerPage);  // A is full: B opens at 20, before A's row 40
  ASSERT_EQ(AllEntries().size(), 2u);
  struct Case {
    int64_t time;
    std::optional<uint64_t> pk;
  };
  for (const Case& c : std::vector<Case>{{10, 1}, {40, 2}, {20, 3}, {15, std::nullopt}, {5, std::nullopt},
                                         {41, std::nullopt}}) {
    EXPECT_EQ(Find(c.time), c.pk) << c.time;
  }
}

TEST_F(TimeIndexTest, DeletingTheLastRowFreesThePageAndItsEntry) {
  for (int64_t t : {10, 20, 30}) Put(t, static_cast<uint64_t>(t), kOnePerPage);
  std::vector<Entry> before = AllEntries();
  ASSERT_EQ(before.size(), 3u);

  Bytes k = K(20);
  ASSERT_FALSE(hd.Delete(h, ep, k, 8));
  EXPECT_EQ(AllEntries(), (std::vector<Entry>{before[0], before[2]}));
  EXPECT_EQ(Head(ep).Hdr.UseSize, 32u + 2 * 12);
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{before[1].dataPage});
  EXPECT_EQ(hd.GetDataPageIDs(h, ep), (std::vector<uint32_t>{before[0].dataPage, before[2].dataPage}));
  EXPECT_EQ(Find(20), std::nullopt);
  EXPECT_EQ(hd.Delete(h, ep, k, 8), page::ErrNotFound);

  // The entry page stays in the chain when it is left empty, and is used again.
  const uint32_t first = ep;
  for (int64_t t : {10, 30}) {
    Bytes kt = K(t);
    ASSERT_FALSE(hd.Delete(h, ep, kt, 8));
  }
  EXPECT_EQ(ep, first);
  EXPECT_EQ(Head(ep).Count, 0u);
  EXPECT_TRUE(hd.GetDataPageIDs(h, ep).empty());
  Put(5, 9);
  EXPECT_EQ(ep, first);
  EXPECT_EQ(AllEntries().size(), 1u);
  EXPECT_EQ(Find(5), std::optional<uint64_t>(9));
}

TEST_F(TimeIndexTest, DeleteAndUpdateActOnTheRowWithThePrimaryId) {
  Put(7, 1, kSmall, 0x11);
  Put(7, 2, kSmall, 0x22);
  Put(7, 3, kSmall, 0x33);
  Put(8, 4, kSmall, 0x44);
  const uint32_t dp = AllEntries()[0].dataPage;
  Bytes k7 = K(7);

  ASSERT_FALSE(hd.DeleteWithPK(h, ep, k7, 2));
  EXPECT_EQ(Rows(dp), (std::vector<std::pair<int64_t, uint64_t>>{{7, 1}, {7, 3}, {8, 4}}));
  EXPECT_EQ(hd.DeleteWithPK(h, ep, k7, 2), page::ErrNotFound);
  EXPECT_EQ(hd.DeleteWithPK(h, ep, k7, 4), page::ErrNotFound);  // pk 4 has time 8

  // Update finds pk 3, not the first row of time 7.
  ASSERT_FALSE(hd.Update(h, ep, k7, Row(7, kSmall, 0x99), 3, 8));
  EXPECT_EQ(hd.ReadDataPageRows(h, dp)[1], timeindex::StoredRow(3, Row(7, kSmall, 0x99)));
  EXPECT_EQ(hd.ReadDataPageRows(h, dp)[0], timeindex::StoredRow(1, Row(7, kSmall, 0x11)));

  struct Case {
    const char* name;
    uint64_t pk;
    Bytes row;
    Error want;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown id", 42, Row(7), page::ErrNotFound},
           {"row time is not the key", 1, Row(9), ErrTimeKeyMismatch},
       }) {
    EXPECT_EQ(hd.Update(h, ep, k7, c.row, c.pk, 8), c.want) << c.name;
  }
  EXPECT_EQ(hd.ReadDataPageRows(h, dp)[0], timeindex::StoredRow(1, Row(7, kSmall, 0x11)));

  // A row that grew replaces the old one (here in place: the page has room).
  ASSERT_FALSE(hd.Update(h, ep, k7, Row(7, kSmall + 1, 0x11), 1, 8));
  EXPECT_EQ(hd.ReadDataPageRows(h, dp)[0], timeindex::StoredRow(1, Row(7, kSmall + 1, 0x11)));

  // Delete without an id takes the first live row of the time.
  ASSERT_FALSE(hd.Delete(h, ep, k7, 8));
  EXPECT_EQ(Rows(dp), (std::vector<std::pair<int64_t, uint64_t>>{{7, 3}, {8, 4}}));
}

TEST_F(TimeIndexTest, UpdateThatChangesTheTimeMovesTheRow) {
  Put(10, 1, kOnePerPage);
  Put(20, 2, kOnePerPage);
  Put(30, 3, kOnePerPage);
  const std::vector<Entry> before = AllEntries();

  Bytes k = K(35);
  ASSERT_FALSE(hd.Update(h, ep, k, Row(35, kOnePerPage, 0x5A), 2, 8));
  EXPECT_EQ(Find(20), std::nullopt);
  EXPECT_EQ(Find(35), std::optional<uint64_t>(2));
  std::vector<Entry> after = AllEntries();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[2]);
  EXPECT_EQ(after[2].time, 35);
  EXPECT_EQ(Rows(after[2].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{35, 2}}));
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{before[1].dataPage});
}

TEST_F(TimeIndexTest, RangeScanAppliesBoundsToEachRowInTimeOrder) {
  // Out of order, two rows a page: row 10 ends up in the page of entry -20,
  // so the pages overlap in time.
  for (int64_t t : {10, -20, 5, 0, -5, 7}) Put(t, static_cast<uint64_t>(t + 100), kTwoPerPage);
  ASSERT_GE(AllEntries().size(), 4u);

  struct Case {
    const char* name;
    Bound start;
    bool si;
    Bound end;
    bool ei;
    bool rev;
    std::vector<int64_t> want;
  };
  const Bound none;
  for (const Case& c : std::vector<Case>{
           {"open", none, true, none, true, false, {-20, -5, 0, 5, 7, 10}},
           {"open reverse", none, true, none, true, true, {10, 7, 5, 0, -5, -20}},
           {"inclusive", K(0), true, K(7), true, false, {0, 5, 7}},
           {"exclusive", K(0), false, K(7), false, false, {5}},
           {"start only", K(-5), true, none, false, false, {-5, 0, 5, 7, 10}},
           {"end only, exclusive", none, false, K(0), false, false, {-20, -5}},
           {"end between rows", none, false, K(6), true, false, {-20, -5, 0, 5}},
           {"inclusive reverse", K(-20), true, K(10), true, true, {10, 7, 5, 0, -5, -20}},
           {"exclusive reverse", K(0), false, K(10), false, true, {7, 5}},
           {"past the end", K(11), true, none, false, false, {}},
           {"empty range", K(5), false, K(5), true, false, {}},
       }) {
    EXPECT_EQ(Scan(c.start, c.si, c.end, c.ei, c.rev), c.want) << c.name;
  }
  EXPECT_EQ(Scan(none, true, none, true, false, 2), (std::vector<int64_t>{-20, -5}));
  EXPECT_EQ(Scan(none, true, none, true, true, 2), (std::vector<int64_t>{10, 7}));
  Bound shortKey = Bytes{1, 2, 3};
  EXPECT_TRUE(hd.RangeScan(h, ep, shortKey, none, true, true, false, [](auto) { return true; })
                  .Is(timeindex::errShortKey));
}

TEST_F(TimeIndexTest, PlacementUsesTheWholeChain) {
  // 1362 data pages fill the first entry page.
  constexpr int64_t kFull = 1362;
  for (int64_t i = 0; i < kFull; i++) Put(i * 10, static_cast<uint64_t>(i + 1), kOnePerPage);
  const uint32_t p1 = ep;
  ASSERT_EQ(Head(p1).Count, static_cast<uint32_t>(kFull));
  ASSERT_EQ(Head(p1).Hdr.NextPage, 0u);

  Put(kFull * 10, 5000, kOnePerPage);  // a new entry past the full page: a second page
  std::vector<uint32_t> chain = ChainPages();
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(Entries(chain[1]).size(), 1u);
  const uint32_t lastData = Entries(chain[1])[0].dataPage;

  // A row after the second page's entry joins that entry's data page.
  Put(kFull * 10 + 5, 5001, kSmall);
  EXPECT_EQ(Entries(chain[1]).size(), 1u);
  EXPECT_EQ(Rows(lastData), (std::vector<std::pair<int64_t, uint64_t>>{{kFull * 10, 5000}, {kFull * 10 + 5, 5001}}));

  // A new entry inside the full first page splits it and keeps the order.
  Put(5, 5002, kOnePerPage);
  chain = ChainPages();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], p1);
  std::vector<Entry> all = AllEntries();
  ASSERT_EQ(all.size(), static_cast<size_t>(kFull + 2));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; }));
  EXPECT_EQ(all[1].time, 5);
  EXPECT_EQ(Rows(all[1].dataPage), (std::vector<std::pair<int64_t, uint64_t>>{{5, 5002}}));
  std::vector<uint32_t> ids = hd.GetDataPageIDs(h, ep);
  ASSERT_EQ(ids.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(ids[i], all[i].dataPage) << i;
  EXPECT_EQ(Find(5), std::optional<uint64_t>(5002));
  EXPECT_EQ(Find((kFull - 1) * 10), std::optional<uint64_t>(kFull));
}

TEST_F(TimeIndexTest, RefusesBadKeysAndRows) {
  Put(1, 1);
  Bytes shortKey{0, 0, 1};
  EXPECT_TRUE(hd.Insert(h, ep, shortKey, 2, Row(1), shortKey.size()).Is(timeindex::errShortKey));
  EXPECT_TRUE(hd.Delete(h, ep, shortKey, shortKey.size()).Is(timeindex::errShortKey));
  EXPECT_EQ(hd.Search(h, ep, shortKey, shortKey.size()), std::nullopt);

  Bytes k = K(2);
  EXPECT_EQ(hd.Insert(h, ep, k, 2, Row(3), 8), ErrTimeKeyMismatch);
  Bytes longKey = K(2);
  longKey.push_back(0);
  EXPECT_TRUE(hd.Insert(h, ep, longKey, 2, Row(2), longKey.size()).Is(ErrEntryLenMismatch));
  EXPECT_TRUE(hd.Insert(h, ep, k, 2, Row(2, datapage::kMaxStoredRow - 7), 8).Is(datapage::errRowTooLarge));
  EXPECT_EQ(AllEntries().size(), 1u);
  EXPECT_EQ(Rows(AllEntries()[0].dataPage).size(), 1u);
}

TEST_F(TimeIndexTest, DamagedPagesGiveErrorsNotCrashes) {
  Put(10, 1, kOnePerPage);
  Put(20, 2, kOnePerPage);
  const std::vector<Entry> entries = AllEntries();
  Bytes k = K(20);

  // A chain that comes back to its own page.
  util::StoreLE32(mem.MutablePage(ep)->data() + page::off::kNextPage, ep);
  EXPECT_TRUE(hd.Insert(h, ep, k, 3, Row(20), 8).Is(ErrChainLoop));
  EXPECT_EQ(hd.Search(h, ep, k, 8), std::nullopt);
  EXPECT_EQ(hd.GetDataPageIDs(h, ep), (std::vector<uint32_t>{entries[0].dataPage, entries[1].dataPage}));
  util::StoreLE32(mem.MutablePage(ep)->data() + page::off::kNextPage, 0);

  // A Count larger than the page can hold.
  util::StoreLE32(mem.MutablePage(ep)->data() + page::off::kCount, 5000);
  EXPECT_TRUE(hd.Delete(h, ep, k, 8).Is(ErrEntryPageDamaged));
  EXPECT_TRUE(hd.RangeScan(h, ep, std::nullopt, std::nullopt, true, true, false, [](auto) { return true; })
                  .Is(ErrEntryPageDamaged));
  util::StoreLE32(mem.MutablePage(ep)->data() + page::off::kCount, 2);

  // An entry naming a page that is not a data page, and a data page whose
  // record count runs past its rows.
  (*mem.MutablePage(entries[1].dataPage))[0] = page::kPageTypeIndexNode;
  EXPECT_EQ(hd.Search(h, ep, k, 8), std::nullopt);
  EXPECT_TRUE(hd.ReadDataPageRows(h, entries[1].dataPage).empty());
  util::StoreLE32(mem.MutablePage(entries[0].dataPage)->data() + datapage::dpoff::kCount, 1000);
  {
    // The scan stops at the page rather than giving fewer of its rows, and
    // the operation learns why.
    page::DamageScope damage(&h);
    EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false), (std::vector<int64_t>{}));
    const Error e = damage.Finish(Error());
    EXPECT_TRUE(page::IsCorrupt(e)) << e.ToString();
    EXPECT_NE(e.message().find("page " + std::to_string(entries[0].dataPage) + ":"), std::string::npos) << e.ToString();
  }

  // A row whose data page cannot be read gets a data page and entry of its own.
  mem.SetUnreadable(entries[0].dataPage);
  Put(15, 9);
  std::vector<Entry> now = AllEntries();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[1].time, 15);
  EXPECT_EQ(Find(15), std::optional<uint64_t>(9));
}

// Rows share data pages in arrival order: a page tells its ids and gives one
// row by id, but neither the count nor the order comes from the entries.
TEST_F(TimeIndexTest, DataPagesTellTheirIdsAndGiveOneRow) {
  Put(10, 5);
  Put(20, 2);
  Put(30, 9);
  ASSERT_EQ(AllEntries().size(), 1u);
  const uint32_t dp = AllEntries()[0].dataPage;
  std::optional<DataPageIDs> ids = hd.ReadDataPageIDs(h, dp);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->minPK, 2u);
  EXPECT_EQ(ids->maxPK, 9u);
  EXPECT_TRUE(ids->live);
  EXPECT_EQ(hd.ReadDataPageRow(h, dp, 2), timeindex::StoredRow(2, Row(20)));
  EXPECT_EQ(hd.ReadDataPageRow(h, dp, 4), std::nullopt);
  // Not a data page of this index: nothing.
  EXPECT_EQ(hd.ReadDataPageIDs(h, ep), std::nullopt);
  EXPECT_EQ(hd.ReadDataPageRow(h, ep, 2), std::nullopt);
  // The ids a page took stay in its range after their rows are deleted, so
  // the largest id does not come free while the page lives.
  Bytes k30 = K(30);
  ASSERT_FALSE(hd.DeleteWithPK(h, ep, k30, 9));
  ids = hd.ReadDataPageIDs(h, dp);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->maxPK, 9u);
  EXPECT_TRUE(ids->live);
  EXPECT_EQ(hd.ReadDataPageRow(h, dp, 9), std::nullopt);

  EXPECT_FALSE(hd.OneRowPerDataPage());
  EXPECT_EQ(hd.RowCount(h, ep), std::nullopt);
  EXPECT_EQ(hd.LargestKey(h, ep), std::nullopt);
  EXPECT_EQ(hd.SearchWithPK(h, ep, K(20), 2), std::nullopt);
  EXPECT_EQ(hd.ScanKeyBatches(h, ep, false, [](std::span<const uint8_t>, uint16_t) { return true; }), ErrUnsupported);
}

TEST_F(TimeIndexTest, CollectPagesListsEntryAndDataPagesOnce) {
  for (int64_t t : {10, 20, 30}) Put(t, static_cast<uint64_t>(t), kOnePerPage);
  Put(31, 31);  // shares the last data page
  std::vector<uint32_t> want = hd.GetDataPageIDs(h, ep);
  ASSERT_EQ(want.size(), 3u);
  want.push_back(ep);
  std::vector<uint32_t> got;
  hd.CollectPages(h, ep, &got);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A page an entry names that is not (or no longer readable as) a data
  // page is not handed out for freeing.
  const uint32_t gone = AllEntries()[1].dataPage;
  mem.SetUnreadable(gone);
  got.clear();
  hd.CollectPages(h, ep, &got);
  EXPECT_EQ(std::count(got.begin(), got.end(), gone), 0);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace orvn::index

// ctest-label: indexes
#include "DB/core/index/timedatapage/timedatapage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::timeindex {
namespace {

using testing::MemHandle;

// The cast keeps the two's-complement bits, so K(-1) is eight 0xFF bytes and as raw bytes would
// sort after K(0). The negative times in these tests catch a comparison that forgets the sign.
Bytes K(int64_t t) { return util::EncodeBE64(static_cast<uint64_t>(t)); }

// `size` must be at least 9: the time fills bytes 1 to 8, after the version byte.
Bytes Row(int64_t t, size_t size = 40) {
  Bytes r(size, 0xCD);
  r[0] = 1;
  util::StoreBE64(r.data() + 1, static_cast<uint64_t>(t));
  return r;
}

// An entry area of 12-byte entries (time, data page).
Bytes Area(const std::vector<std::pair<int64_t, uint32_t>>& entries, size_t spare = 0) {
  // Insert writes a new page's id straight after the entries, so a caller that may need one asks
  // for 4 spare bytes.
  Bytes a(entries.size() * 12 + spare, 0);
  for (size_t i = 0; i < entries.size(); i++) {
    util::StoreBE64(a.data() + i * 12, static_cast<uint64_t>(entries[i].first));
    util::StoreBE32(a.data() + i * 12 + 8, entries[i].second);
  }
  return a;
}

TEST(TimeDataPageTest, FindDataPageByTime) {
  // Entries are in ascending time order, and each has its own page id, so the result tells which
  // of the two entries at 50 was chosen.
  const Bytes area = Area({{-100, 11}, {0, 12}, {50, 13}, {50, 14}, {900, 15}});
  struct Case {
    int64_t time;
    uint32_t count;
    uint16_t entryLen;
    uint32_t want;
  };
  for (const Case& c : std::vector<Case>{
           {-500, 5, 12, 11},  // before every entry: the first
           {-100, 5, 12, 11},
           {-1, 5, 12, 11},    // signed: -1 lies before 0
           {0, 5, 12, 12},
           {49, 5, 12, 12},
           {50, 5, 12, 14},    // the last of equal times
           {1000, 5, 12, 15},
           {1000, 2, 12, 12},  // only the first `count` entries
           {1000, 0, 12, 0},
           {1000, 99, 12, 15},  // a count past the area is cut to it
           {1000, 5, 4, 0},     // an entry too short for a time
       }) {
    EXPECT_EQ(TimeDataPage::findDataPageByTime(area, c.entryLen, c.count, K(c.time)), c.want)
        << c.time << " count " << c.count;
  }
  // A key shorter than 8 bytes holds no time and gives page 0, meaning none.
  EXPECT_EQ(TimeDataPage::findDataPageByTime(area, 12, 5, Bytes{1, 2}), 0u);
}

TEST(TimeDataPageTest, InsertFillsThePageThenReportsANewOne) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  TimeDataPage store;
  uint32_t first = 0;
  ASSERT_FALSE(store.CreateDataPage(h, K(10), 5, Row(10, 6000), &first));
  // The spare bytes 12 to 15 start as zero, so a non-zero value there shows that Insert opened a
  // page.
  Bytes area = Area({{10, first}}, 4);

  ASSERT_FALSE(store.Insert(h, area, 12, 1, K(20), 6, Row(20, 6000)));
  EXPECT_EQ(util::LoadBE32(area.data() + 12), 0u);
  // errNeedNewEntry does not mean the row was refused: it is already stored in the new page, and
  // the caller still has to add an entry for the id left at byte 12.
  EXPECT_EQ(store.Insert(h, area, 12, 1, K(30), 7, Row(30, 6000)), errNeedNewEntry);
  uint32_t fresh = util::LoadBE32(area.data() + 12);
  ASSERT_NE(fresh, 0u);
  ASSERT_NE(fresh, first);

  datapage::DataPage dp;
  ASSERT_FALSE(LoadDataPage(h, fresh, &dp));
  EXPECT_EQ(dp.GetAllRows(), std::vector<Bytes>{StoredRow(7, Row(30, 6000))});
  ASSERT_FALSE(LoadDataPage(h, first, &dp));
  EXPECT_EQ(dp.GetAllRows(), (std::vector<Bytes>{StoredRow(5, Row(10, 6000)), StoredRow(6, Row(20, 6000))}));

  EXPECT_EQ(store.Search(h, Area({{10, first}}), 12, K(20)), StoredRow(6, Row(20, 6000)));
  // Time 15 leads to the page of entry 10, but no row there has exactly that time.
  EXPECT_EQ(store.Search(h, Area({{10, first}}), 12, K(15)), std::nullopt);
  // No room for the new page's id after the entries.
  Bytes tight = Area({{10, first}});
  EXPECT_EQ(store.Insert(h, tight, 12, 1, K(40), 8, Row(40)), errAreaTooSmall);
}

TEST(TimeDataPageTest, CreateDataPageNeedsThePrimaryId) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  TimeDataPage store;
  // Starts non-zero to show that a failed create resets the id to 0.
  uint32_t pid = 99;
  EXPECT_EQ(store.CreateDataPage(h, K(1), Row(1), &pid), errNeedPrimaryID);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(mem.NextPage(), 2u);  // nothing allocated
  // The stored row puts the 8-byte primary id first, so a row of kMaxStoredRow - 7 bytes comes to
  // one byte over the limit.
  EXPECT_EQ(store.CreateDataPage(h, K(1), 7, Row(1, datapage::kMaxStoredRow - 7), &pid), datapage::errRowTooLarge);
  EXPECT_EQ(pid, 0u);
}

TEST(TimeDataPageTest, UpdateAndDeleteInThePageTheTimeLeadsTo) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  TimeDataPage store;
  uint32_t dp = 0;
  ASSERT_FALSE(store.CreateDataPage(h, K(10), 1, Row(10), &dp));
  // Delete gets only the entry area yet also changes Count and UseSize in the 32-byte head before
  // it, so the area must lie inside a whole page image.
  Bytes image(page::kPageSize, 0);
  page::IndexHead hd;
  hd.Hdr.Type = page::kPageTypeIndexNode;
  hd.EntryLen = 12;
  hd.Count = 1;
  // 32 bytes of head plus one 12-byte entry.
  hd.Hdr.UseSize = 44;
  hd.Encode(image.data());
  Bytes one = Area({{10, dp}});
  std::memcpy(image.data() + 32, one.data(), one.size());
  std::span<uint8_t> area(image.data() + 32, 12);

  // A separate area with spare room for Insert; its entry names the same data page, so the row is
  // also reachable through `area`.
  Bytes withSpare = Area({{10, dp}}, 4);
  ASSERT_FALSE(store.Insert(h, withSpare, 12, 1, K(12), 2, Row(12)));
  ASSERT_FALSE(store.Update(h, area, 12, K(12), 2, Row(12, 30)));
  EXPECT_EQ(store.Update(h, area, 12, K(12), 3, Row(12)), datapage::errNotFound);
  // Update does not let a row grow here: 41 bytes is more than both the 40 it was inserted with
  // and the 30 it has now.
  EXPECT_EQ(store.Update(h, area, 12, K(12), 2, Row(12, 41)), datapage::errRowTooLarge);
  // With no entry there is no page to look in, which gives a different error from a page that
  // lacks the id.
  EXPECT_EQ(store.Update(h, area.first(0), 12, K(12), 2, Row(12)), errRowNotFound);

  // The row of time 12 keeps the page alive, so the entry stays.
  ASSERT_FALSE(store.Delete(h, area, 12, K(10)));
  EXPECT_EQ(page::IndexHead::Decode(image.data()).Count, 1u);
  EXPECT_EQ(store.Delete(h, area, 12, K(10)), errRowNotFound);
  ASSERT_FALSE(store.Delete(h, area, 12, K(12)));  // the page's last row: page freed, entry removed
  EXPECT_EQ(mem.Freed(), std::vector<uint32_t>{dp});
  page::IndexHead after = page::IndexHead::Decode(image.data());
  EXPECT_EQ(after.Count, 0u);
  EXPECT_EQ(after.Hdr.UseSize, 32u);
}

TEST(IndexTimeEntryTest, ComparesSignedTimesAndHandsOutAStore) {
  IndexTimeEntry codec;
  // Compared as unsigned bytes, this pair would come out the other way round.
  EXPECT_EQ(codec.Compare(K(-1), K(1)), -1);
  EXPECT_EQ(codec.Compare(K(5), K(5)), 0);
  EXPECT_EQ(codec.Compare(K(7), K(-7)), 1);
  // 8 bytes of time and 4 of data page id.
  EXPECT_EQ(codec.EntryLength(), 12);
  EXPECT_NE(std::dynamic_pointer_cast<TimeDataPage>(codec.DataEntry()), nullptr);
}

}  // namespace
}  // namespace orvn::timeindex

// ctest-label: rows
// Packed data pages: the view that reads them and the edits that keep their
// rows sorted, without gaps and without deleted records.
#include "DB/core/index/datapage/packed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvn::datapage {
namespace {

using Span = std::span<const uint8_t>;
// The page number written into the built images; Open is given the number it expects and compares
// the two.
constexpr uint32_t kPid = 7;

// A stored row: primary id, version byte, the key field, `extra` bytes.
Bytes Row(uint64_t key, size_t extra = 20, uint64_t pk = 0) {
  // The fixed part is 8 + 1 + 8 = 17 bytes, so the default row has 37. A pk of 0 means that the id
  // equals the key.
  Bytes r(17 + extra, static_cast<uint8_t>(key));
  util::StoreBE64(r.data(), pk ? pk : key);
  r[8] = 1;
  util::StoreBE64(r.data() + 9, key);
  return r;
}

// The spans only point into `rows`, which must live until the image is built.
Bytes Page(const std::vector<Bytes>& rows) {
  std::vector<Span> spans(rows.begin(), rows.end());
  return BuildPackedPage(kPid, spans);
}

// The rows of a page image as an independent parser reads them.
std::vector<Bytes> RowsOf(Span img) {
  // The walk trusts each length word and does not check it against the image, so it suits sound
  // pages only. It leaves PackedView out so that a mistake there cannot hide itself.
  std::vector<Bytes> out;
  const uint32_t end = util::LoadLE32(img.data() + 16);
  for (uint32_t off = 40; off + 4 <= end;) {
    const uint32_t len = util::LoadLE32(img.data() + off);
    out.emplace_back(img.begin() + off + 4, img.begin() + off + 4 + len);
    off += 4 + len;
  }
  return out;
}

std::vector<uint64_t> KeysOf(const PackedView& v) {
  std::vector<PackedView::Rec> recs;
  EXPECT_TRUE(v.Records(&recs));
  std::vector<uint64_t> keys;
  for (const auto& r : recs) keys.push_back(util::LoadBE64(v.KeyAt(r).data()));
  return keys;
}

TEST(PackedPageTest, ABuiltPageReadsBack) {
  // The ids 5, 9, 2 do not follow the key order. The smallest and largest id in the header must
  // come from all rows, not from the first and last.
  const std::vector<Bytes> rows = {Row(10, 20, 5), Row(20, 20, 9), Row(30, 20, 2)};
  const Bytes img = Page(rows);
  ASSERT_EQ(img.size(), 40 + 3 * (4 + rows[0].size())) << "kept at its used length";
  EXPECT_EQ(img[0], page::kPageTypeData);
  EXPECT_EQ(util::LoadLE32(img.data() + 4), kPid);
  EXPECT_EQ(util::LoadLE32(img.data() + 20), 3u);
  EXPECT_EQ(util::LoadBE64(img.data() + 24), 2u) << "smallest id";
  EXPECT_EQ(util::LoadBE64(img.data() + 32), 9u) << "largest id";
  EXPECT_EQ(RowsOf(img), rows);
  PackedView v;
  ASSERT_TRUE(v.Open(img, kPid));
  EXPECT_EQ(v.Count(), 3u);
  EXPECT_EQ(v.Free(), kPackedMaxEnd - img.size());
  EXPECT_EQ(KeysOf(v), (std::vector<uint64_t>{10, 20, 30}));
  PackedView::Rec last;
  ASSERT_TRUE(v.Last(&last));
  EXPECT_EQ(Bytes(v.Row(last).begin(), v.Row(last).end()), rows[2]);
  EXPECT_FALSE(v.Open(img, kPid + 1)) << "another page's image";

  // A page without rows is valid: it opens, has no last record, and a search gives index 0.
  PackedView empty;
  const Bytes none = Page({});
  ASSERT_TRUE(empty.Open(none, kPid));
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_FALSE(empty.Last(&last));
  EXPECT_EQ(empty.LowerBound(util::EncodeBE64(1)).index, 0u);
}

// The search finds the same place on a page of one record length (halving)
// and of mixed lengths (walking).
TEST(PackedPageTest, LowerBoundOnUniformAndMixedPages) {
  const std::vector<Bytes> pages[] = {
      {Row(10), Row(20), Row(30), Row(40), Row(50)},
      {Row(10, 3), Row(20, 90), Row(30), Row(40, 1), Row(50, 200)},
  };
  struct Case {
    uint64_t key;
    uint32_t index;
    bool exact;
  };
  // The index is the number of rows with a smaller key. For 45 that is 4 (10, 20, 30, 40), and for
  // 51 it is 5, one past the last row.
  const Case cases[] = {{0, 0, false}, {10, 0, true},  {11, 1, false}, {30, 2, true},
                        {45, 4, false}, {50, 4, true}, {51, 5, false}, {~0ull, 5, false}};
  for (const auto& rows : pages) {
    const Bytes img = Page(rows);
    PackedView v;
    ASSERT_TRUE(v.Open(img, kPid));
    for (const Case& c : cases) {
      const PackedView::Pos p = v.LowerBound(util::EncodeBE64(c.key));
      EXPECT_EQ(p.index, c.index) << c.key;
      EXPECT_EQ(p.exact, c.exact) << c.key;
      if (c.index < rows.size()) {
        EXPECT_EQ(Bytes(v.Row(p.rec).begin(), v.Row(p.rec).end()), rows[c.index]) << c.key;
      } else {
        // Past the last row the position is the end of the used area, which makes it a valid place
        // to insert; the append case of the next test relies on this.
        EXPECT_EQ(p.rec.head, v.DataEnd()) << c.key;
      }
    }
    EXPECT_FALSE(v.Damaged());
  }
}

TEST(PackedPageTest, EditsKeepTheRowsSortedAndTheTailZero) {
  struct Case {
    const char* name;
    // Applied to the page of rows 10, 20, 30 (20 extra bytes each).
    std::function<void(std::span<uint8_t>, const PackedView&)> edit;
    std::vector<Bytes> want;
  };
  auto at = [](const PackedView& v, uint64_t key) { return v.LowerBound(util::EncodeBE64(key)); };
  // Each edit moves the rows behind it. Inserting Row(25, 300) pushes row 30 back by 4 + 317 = 321
  // bytes, and replacing row 20 by one with 2 extra bytes pulls it forward by 37 - 19 = 18,
  // leaving 18 stale bytes to be zeroed.
  const Case cases[] = {
      {"insert first", [&](auto img, auto& v) { PackedInsert(img, at(v, 5).rec.head, Row(5)); },
       {Row(5), Row(10), Row(20), Row(30)}},
      {"insert between, longer", [&](auto img, auto& v) { PackedInsert(img, at(v, 25).rec.head, Row(25, 300)); },
       {Row(10), Row(20), Row(25, 300), Row(30)}},
      {"append", [&](auto img, auto& v) { PackedInsert(img, at(v, 99).rec.head, Row(99, 1)); },
       {Row(10), Row(20), Row(30), Row(99, 1)}},
      {"remove first", [&](auto img, auto& v) { PackedRemove(img, at(v, 10).rec); }, {Row(20), Row(30)}},
      {"remove last", [&](auto img, auto& v) { PackedRemove(img, at(v, 30).rec); }, {Row(10), Row(20)}},
      {"replace shorter", [&](auto img, auto& v) { PackedReplace(img, at(v, 20).rec, Row(20, 2)); },
       {Row(10), Row(20, 2), Row(30)}},
      {"replace longer", [&](auto img, auto& v) { PackedReplace(img, at(v, 10).rec, Row(10, 500)); },
       {Row(10, 500), Row(20), Row(30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = Page({Row(10), Row(20), Row(30)});
    // A built image ends at its used length, but the edits work in place and may grow it, so they
    // get a buffer of a whole page.
    img.resize(page::kPageSize, 0);
    PackedView v;
    ASSERT_TRUE(v.Open(img, kPid));
    c.edit(img, v);
    // Opened again so that the checks work from the header as the edit left it.
    ASSERT_TRUE(v.Open(img, kPid));
    EXPECT_EQ(RowsOf(img), c.want);
    EXPECT_EQ(v.Count(), c.want.size());
    // The expected end is summed from the wanted rows, not read from the page, so a wrong used
    // length cannot confirm itself.
    uint32_t used = 40;
    for (const Bytes& r : c.want) used += 4 + static_cast<uint32_t>(r.size());
    EXPECT_EQ(v.DataEnd(), used);
    EXPECT_TRUE(std::all_of(img.begin() + used, img.end(), [](uint8_t b) { return b == 0; }));
    std::vector<PackedView::Rec> recs;
    EXPECT_TRUE(v.Records(&recs));
  }
}

TEST(PackedPageTest, DamagedPagesAreNoticed) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
    bool opens;  // the header still looks sound; the records give it away
  };
  // A 4-byte length word and a 37-byte row make 41, so the sound page ends at 40 + 3 * 41 = 163
  // and the second record's length word is at 81.
  const uint32_t rec = 4 + 37;
  // Ten records of at least 4 + 17 bytes need 210, more than the 123 in use, so Open refuses that
  // count. Counts of 2 and 4 are possible by size, and only reading the records shows them to be
  // wrong. The top bit of a length word marks a deleted record, which a packed page may not hold.
  const Case cases[] = {
      {"not a data page", 0, 1, false},
      {"used length below the header", 16, 39, false},
      {"used length past the image", 16, 40 + 4 * rec, false},
      {"used length past the page", 16, page::kPageSize, false},
      {"more records than fit", 20, 10, false},
      {"no record but a used area", 20, 0, false},
      {"a deleted record", 40 + rec, 0x80000000u | 37, true},
      {"a record past the used length", 40 + rec, 1000, true},
      {"a record too short for its key", 40 + rec, 16, true},
      {"a count one short of the records", 20, 2, true},
      {"a count one past the records", 20, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = Page({Row(10), Row(20), Row(30)});
    util::StoreLE32(img.data() + c.offset, c.value);
    PackedView v;
    ASSERT_EQ(v.Open(img, kPid), c.opens);
    if (!c.opens) continue;
    std::vector<PackedView::Rec> recs;
    EXPECT_FALSE(v.Records(&recs));
    EXPECT_TRUE(v.Damaged());
    // Records has already flagged the first view, so a fresh one shows whether the search and the
    // last-row lookup notice the damage by themselves. Key 30 lies behind the altered second
    // record. Their results are dropped because only the flag counts here.
    PackedView w;
    ASSERT_TRUE(w.Open(img, kPid));
    (void)w.LowerBound(util::EncodeBE64(30));
    PackedView::Rec last;
    (void)w.Last(&last);
    EXPECT_TRUE(w.Damaged()) << "a search and a look at the last row notice it";
  }
}

TEST(PackedPageTest, SplitPointsShareTheBytes) {
  // Each wanted number is the index of the first record on a new page, and an empty list means no
  // split.
  const uint32_t half = kPackedRoom / 2;
  struct Case {
    const char* name;
    std::vector<uint32_t> records;
    std::vector<size_t> want;
  };
  // The first case adds up to exactly kPackedRoom and still fits. In the third, a cut at 3 leaves
  // half + 2100 bytes on the left and 10000 on the right, while halving the 13 records would
  // overload the left. In the fourth, the middle record fits beside neither neighbour, so three
  // pages are needed.
  const Case cases[] = {
      {"fits one page", {100, 200, kPackedRoom - 300}, {}},
      {"even records halve", std::vector<uint32_t>(200, 100), {100}},
      {"bytes, not records, are halved", {half + 100, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                                          1000, 1000}, {3}},
      {"a record of nearly a page between two halves", {half, kPackedRoom - 10, half}, {1, 2}},
      {"two near-full records", {kPackedRoom - 10, kPackedRoom - 10}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackedSplitPoints(c.records), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvn::datapage

// ctest-label: indexes
#include "DB/core/index/compose_handler.h"

#include <gtest/gtest.h>

#include "DB/core/index/chain_util.h"
#include "DB/core/index/composepage/composepage.h"
#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::index {
namespace {

using testing::MemHandle;

// A key of `width` bytes ordered like v (v big-endian at the end, zeros
// before), so 16-byte keys give the 24-byte entries of a two-word field.
Bytes K(uint64_t v, size_t width = 8) {
  // Only the low `width` bytes of v survive when the key is narrower than 8 bytes. K(0x0100, 4)
  // gives 00 00 01 00, so byte order and number order agree.
  Bytes k(width, 0);
  if (width >= 8) {
    util::StoreBE64(k.data() + width - 8, v);
  } else {
    for (size_t i = 0; i < width; i++) k[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return k;
}

// Each test gets its own page store and an empty chain. entryPage starts at 0, the first Put sets
// it, and the later calls of that test start from it.
class ComposeTest : public ::testing::Test {
 protected:
  // A failed assertion here leaves only this helper, so the test goes on after a refused insert.
  void Put(uint64_t key, uint64_t pk, size_t width = 8) {
    Bytes k = K(key, width);
    Error e = hd.Insert(h, entryPage, k, pk, {}, k.size());
    ASSERT_FALSE(e) << e.message();
  }
  page::IndexHead Head(uint32_t pid) { return page::IndexHead::Decode(mem.Page(pid)->data()); }
  // (key, pk) pairs of one page in stored order, for 8-byte keys.
  std::vector<std::pair<uint64_t, uint64_t>> PageEntries(uint32_t pid) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint8_t* p = mem.Page(pid)->data();
    page::IndexHead hd = Head(pid);
    for (uint32_t i = 0; i < hd.Count; i++) {
      // An entry is the key followed by the 8-byte row id, after a 32-byte page header. Counting
      // back from the entry's end gives the key at offset 0 for 16-byte entries; a 12-byte entry
      // would start the read before itself. The local `hd` hides the handler of the same name.
      const uint8_t* e = p + 32 + i * hd.EntryLen;
      out.emplace_back(util::LoadBE64(e + hd.EntryLen - 16), util::LoadBE64(e + hd.EntryLen - 8));
    }
    return out;
  }
  // Collects row ids in the order the scan delivers them. The callback returns false once
  // stopAfter ids are in, which ends the scan: with 3, the third id is kept and nothing follows.
  // RangeScan takes both bounds first and then both inclusive flags, unlike this helper.
  std::vector<uint64_t> Scan(const Bound& s, bool si, const Bound& e, bool ei, bool rev,
                             size_t stopAfter = SIZE_MAX) {
    std::vector<uint64_t> out;
    EXPECT_FALSE(hd.RangeScan(h, entryPage, s, e, si, ei, rev, [&](std::span<const uint8_t> pk) {
      out.push_back(util::LoadBE64(pk.data()));
      return out.size() < stopAfter;
    }));
    return out;
  }
  // An absent key and a chain that cannot be read both come back as nullopt, so this helper cannot
  // tell them apart.
  std::optional<uint64_t> Get(uint64_t key, size_t width = 8) {
    Bytes k = K(key, width);
    std::optional<Bytes> r = hd.Search(h, entryPage, k, k.size());
    if (!r) return std::nullopt;
    return util::LoadBE64(r->data());
  }

  MemHandle mem;
  const page::HandleDb& h = mem;
  ComposeChainHandler hd;
  uint32_t entryPage = 0;
};

// A 16-byte key and an 8-byte row id make the 24-byte entry, so the used size is 32 + 24 = 56.
TEST_F(ComposeTest, FirstInsertWritesOnePage) {
  Put(7, 70, 16);
  ASSERT_NE(entryPage, 0u);
  page::IndexHead hdr = Head(entryPage);
  EXPECT_EQ(hdr.Hdr.Type, page::kPageTypeIndexNode);
  EXPECT_EQ(hdr.Hdr.PageID, entryPage);
  EXPECT_EQ(hdr.Hdr.NextPage, 0u);
  EXPECT_EQ(hdr.IndexType, 0);
  EXPECT_EQ(hdr.EntryLen, 24);
  EXPECT_EQ(hdr.Count, 1u);
  EXPECT_EQ(hdr.Hdr.UseSize, 56u);
  EXPECT_EQ(hdr.IsLeaf, 1);
  EXPECT_EQ(Get(7, 16), std::optional<uint64_t>(70));
}

TEST_F(ComposeTest, FullPageSpillsToLinkedPageAndFreedRoomIsReused) {
  // 681 entries end at 32 + 681 * 24 = 16376, and one more would need 16400, past the 16384-byte
  // page. The page is therefore full without a link yet.
  for (uint64_t i = 1; i <= 681; i++) Put(i, i, 16);
  const uint32_t first = entryPage;
  EXPECT_EQ(Head(first).Count, 681u);
  EXPECT_EQ(Head(first).Hdr.UseSize, 32u + 681 * 24);
  EXPECT_EQ(Head(first).Hdr.NextPage, 0u);

  Put(682, 682, 16);
  EXPECT_EQ(entryPage, first);
  uint32_t second = Head(first).Hdr.NextPage;
  ASSERT_NE(second, 0u);
  EXPECT_EQ(Head(second).Count, 1u);
  EXPECT_EQ(Get(682, 16), std::optional<uint64_t>(682));

  // The delete opens one 24-byte slot in the first page. The next insert must take it although the
  // second page has room too, so the chain is searched from its head and does not grow while an
  // earlier page has space.
  Bytes k = K(100, 16);
  ASSERT_FALSE(hd.Delete(h, entryPage, k, 16));
  EXPECT_EQ(Head(first).Count, 680u);
  EXPECT_EQ(Head(first).Hdr.UseSize, 32u + 680 * 24);
  Put(5000, 5000, 16);
  EXPECT_EQ(Head(first).Count, 681u);
  EXPECT_EQ(Head(second).Count, 1u);
}

TEST_F(ComposeTest, EntriesSortedInPageNewEqualKeyFirst) {
  Put(3, 30);
  Put(1, 10);
  Put(2, 20);
  EXPECT_EQ(PageEntries(entryPage), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 20}, {3, 30}}));
  // The search returns the first match in the page, so placing a new equal key in front makes the
  // latest row the one found.
  Put(2, 21);
  EXPECT_EQ(PageEntries(entryPage),
            (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 21}, {2, 20}, {3, 30}}));
  EXPECT_EQ(Get(2), std::optional<uint64_t>(21));
  EXPECT_EQ(Get(4), std::nullopt);
  Bytes four = K(4);
  EXPECT_EQ(hd.Delete(h, entryPage, four, 8), page::ErrNotFound);
}

TEST_F(ComposeTest, RangeScanOnOnePage) {
  Put(1, 10);
  Put(2, 20);
  Put(2, 21);
  Put(3, 30);
  Put(4, 40);
  struct Case {
    const char* name;
    bool si, ei, rev;
    std::vector<uint64_t> want;
  };
  // Equal keys come out in stored order (the later insert first).
  const std::vector<Case> cases = {
      {"inclusive", true, true, false, {21, 20, 30}},
      {"inclusive reverse", true, true, true, {30, 20, 21}},
      {"exclusive start", false, true, false, {30}},
      {"exclusive end reverse", true, false, true, {20, 21}},
      {"both exclusive", false, false, false, {}},
  };
  // The bounds 2 and 3 cover three entries. An exclusive start drops both rows with key 2, not
  // just one, and a reverse scan also turns round the order within equal keys.
  for (const Case& c : cases) EXPECT_EQ(Scan(K(2), c.si, K(3), c.ei, c.rev), c.want) << c.name;
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false), (std::vector<uint64_t>{10, 21, 20, 30, 40}));
  EXPECT_EQ(Scan(K(3), true, std::nullopt, true, true), (std::vector<uint64_t>{40, 30}));
}

TEST_F(ComposeTest, RangeScanCoversEveryPageInKeyOrder) {
  // 24-byte entries. First page: even keys 2..1362; second page: odd keys 1..99.
  for (uint64_t i = 1; i <= 681; i++) Put(2 * i, 2 * i, 16);
  // The even keys have filled the first page, so all 50 odd keys land on the second. A scan that
  // walked page after page would give 10, 12, 14 and so on before any odd key; the ranges below
  // need both pages merged.
  for (uint64_t i = 1; i <= 99; i += 2) Put(i, i, 16);
  ASSERT_NE(Head(entryPage).Hdr.NextPage, 0u);

  std::vector<uint64_t> want;
  for (uint64_t k = 10; k <= 20; k++) want.push_back(k);
  EXPECT_EQ(Scan(K(10, 16), true, K(20, 16), true, false), want);
  std::vector<uint64_t> rwant(want.rbegin(), want.rend());
  EXPECT_EQ(Scan(K(10, 16), true, K(20, 16), true, true), rwant);
  EXPECT_EQ(Scan(K(10, 16), false, K(20, 16), false, false, 3), (std::vector<uint64_t>{11, 12, 13}));
  // Key 101 was not inserted, so the range starts at 100 from the first page and then alternates
  // between the two pages.
  EXPECT_EQ(Scan(K(95, 16), true, K(101, 16), true, true), (std::vector<uint64_t>{100, 99, 98, 97, 96, 95}));
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false).size(), 681u + 50u);
}

// With 4-byte keys an entry is 12 bytes. Reading the key bytes as a little-endian number would put
// 0x0100 before 1; the final scan, 10 then 30, shows that they compare from the first byte on.
TEST_F(ComposeTest, NarrowKeysCompareByTheirBytes) {
  Put(1, 10, 4);
  Put(2, 20, 4);
  Put(0x0100, 30, 4);
  EXPECT_EQ(Get(1, 4), std::optional<uint64_t>(10));
  EXPECT_EQ(Get(2, 4), std::optional<uint64_t>(20));
  EXPECT_EQ(Get(0x0100, 4), std::optional<uint64_t>(30));
  EXPECT_EQ(Get(3, 4), std::nullopt);
  Bytes two = K(2, 4);
  ASSERT_FALSE(hd.Delete(h, entryPage, two, 4));
  EXPECT_EQ(Get(1, 4), std::optional<uint64_t>(10));
  EXPECT_EQ(Get(2, 4), std::nullopt);
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false), (std::vector<uint64_t>{10, 30}));
}

// All four rows share key 5 and are stored as 4, 3, 2, 1, so the key alone cannot pick one.
// Deleting row 2 must leave its neighbours in place, and a second try finds nothing.
TEST_F(ComposeTest, DeleteWithPKAndUpdateTieToTheRow) {
  for (uint64_t pk = 1; pk <= 4; pk++) Put(5, pk);
  Put(6, 60);
  Bytes five = K(5);
  EXPECT_FALSE(hd.DeleteWithPK(h, entryPage, five, 2));
  EXPECT_EQ(hd.DeleteWithPK(h, entryPage, five, 2), page::ErrNotFound);
  EXPECT_EQ(Scan(K(5), true, K(5), true, false), (std::vector<uint64_t>{4, 3, 1}));

  // Unchanged key: nothing moves; changed key: the row's entry moves.
  EXPECT_FALSE(hd.Update(h, entryPage, five, {}, 3, 8));
  // The call passes the new key and the row id but not the old key 5, so the entry has to be found
  // by its row id. An unknown id is refused even though key 9 exists by then.
  Bytes nine = K(9);
  EXPECT_FALSE(hd.Update(h, entryPage, nine, {}, 3, 8));
  EXPECT_EQ(Scan(K(5), true, K(5), true, false), (std::vector<uint64_t>{4, 1}));
  EXPECT_EQ(Get(9), std::optional<uint64_t>(3));
  EXPECT_EQ(hd.Update(h, entryPage, nine, {}, 777, 8), page::ErrNotFound);
}

// The page holds 16-byte entries and this key would need 24. Entries are located by one length per
// page, so a mixed length is refused before the page changes.
TEST_F(ComposeTest, KeyOfAnotherLengthIsRefused) {
  Put(1, 1);
  Bytes k = K(2, 16);
  Error e = hd.Insert(h, entryPage, k, 2, {}, 16);
  EXPECT_TRUE(e.Is(composepage::ErrComposeKeyLength)) << e.message();
  EXPECT_EQ(Head(entryPage).Count, 1u);
}

// 1362 keys fill exactly two pages of 681, so the insert below finds no free slot and has to
// follow the link back to the first page.
TEST_F(ComposeTest, DamagedChainIsNotWalkedForever) {
  for (uint64_t i = 1; i <= 1362; i++) Put(i, i, 16);
  uint32_t second = Head(entryPage).Hdr.NextPage;
  ASSERT_NE(second, 0u);
  // The second page links back to the first.
  util::StoreLE32(mem.MutablePage(second)->data() + page::off::kNextPage, entryPage);
  EXPECT_EQ(hd.Insert(h, entryPage, K(9999, 16), 1, {}, 16), ErrChainLoop);
  // A search and a scan end quietly at the loop, and each entry is delivered once; only the insert
  // reports it.
  EXPECT_EQ(Get(9999, 16), std::nullopt);
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false).size(), 1362u);

  // A page whose Count does not fit the page stops the walk.
  util::StoreLE32(mem.MutablePage(second)->data() + page::off::kCount, 100000);
  // Keys 682 to 1362 are on the damaged page. The search misses 1000 and the scan ends after the
  // first page's 681 entries without an error, while the delete names the damage.
  EXPECT_EQ(Get(1000, 16), std::nullopt);
  EXPECT_EQ(Get(10, 16), std::optional<uint64_t>(10));
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false).size(), 681u);
  Bytes k = K(1000, 16);
  EXPECT_EQ(hd.Delete(h, entryPage, k, 16), ErrEntryPageDamaged);

  mem.SetUnreadable(entryPage);
  EXPECT_TRUE(hd.Insert(h, entryPage, K(1, 16), 1, {}, 16));
  EXPECT_EQ(Get(10, 16), std::nullopt);
}

// The chain is sorted within each page only: no ordered key scan.
TEST_F(ComposeTest, HasNoOrderedKeyScan) {
  // The callback sets the flag as soon as it is called, so the test also proves that no batch was
  // handed out before the refusal.
  for (uint64_t k = 1; k <= 5; k++) Put(k, k);
  bool called = false;
  EXPECT_EQ(hd.ScanKeyBatches(h, entryPage, false, [&](std::span<const uint8_t>, uint16_t) { return called = true; }),
            ErrUnsupported);
  EXPECT_FALSE(called);
  EXPECT_FALSE(hd.FirstInKeyOrder(h, entryPage, 8, false, 3));
}

}  // namespace
}  // namespace orvn::index

// ctest-label: indexes
#include "DB/core/index/btree/secondary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::btree {
namespace {

using testing::MemHandle;

// A key of `width` bytes whose order is the order of v: v big-endian in the
// first 8 bytes, then filler (narrower keys hold v's low bytes).
Bytes K(uint64_t v, size_t width = 8) {
  Bytes k(std::max<size_t>(width, 8), 0xAB);
  util::StoreBE64(k.data(), v);
  if (width < 8) k.erase(k.begin(), k.begin() + static_cast<long>(8 - width));
  return k;
}

Bytes Entry(const Bytes& key, uint64_t pk) {
  Bytes e = key;
  e.resize(key.size() + 8);
  util::StoreBE64(e.data() + key.size(), pk);
  return e;
}

page::IndexHead Head(const MemHandle& mem, uint32_t pid) {
  const Bytes* p = mem.Page(pid);
  EXPECT_NE(p, nullptr);
  return page::IndexHead::Decode(p->data());
}

class SecondaryTree : public ::testing::Test {
 protected:
  void Insert(const Bytes& key, uint64_t pk) {
    uint32_t nr = 0;
    Error e = SBTInsert(root, Entry(key, pk), h, &nr);
    ASSERT_FALSE(e) << e.message();
    root = nr;
  }
  std::vector<uint64_t> Scan(const Bound& s, bool si, const Bound& e, bool ei, bool rev, size_t stopAfter = SIZE_MAX) {
    std::vector<uint64_t> out;
    Error err = SBTRangeScan(root, h, s, si, e, ei, rev, [&](std::span<const uint8_t> pk) {
      EXPECT_EQ(pk.size(), 8u);
      out.push_back(util::LoadBE64(pk.data()));
      return out.size() < stopAfter;
    });
    EXPECT_FALSE(err);
    return out;
  }
  std::vector<uint64_t> ScanAll(bool rev = false) { return Scan(std::nullopt, true, std::nullopt, true, rev); }

  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
};

TEST(SecondaryTreeKeys, EqualOverTheCommonPartCompareEqual) {
  // A shorter key stands for every key it begins: search keys cut to fewer
  // bytes than the stored ones meet them all.
  struct Case {
    Bytes a, b;
    int want;
  } cases[] = {
      {{1, 2}, {1, 2, 9, 9}, 0}, {{}, {7}, 0},       {{1, 3}, {1, 2, 9}, 1},
      {{0x80}, {0x7f, 0}, 1},    {{1, 2, 3}, {1, 2, 3}, 0}, {{1, 2, 3}, {1, 2, 4}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sbtCmp(c.a, c.b), c.want) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    EXPECT_EQ(sbtCmp(c.b, c.a), -c.want) << ::testing::PrintToString(c.b) << " vs " << ::testing::PrintToString(c.a);
  }
}

TEST_F(SecondaryTree, FirstInsertMakesRootLeaf) {
  Insert(K(42), 7);
  ASSERT_NE(root, 0u);
  page::IndexHead hd = Head(mem, root);
  EXPECT_EQ(hd.Hdr.Type, page::kPageTypeIndexNode);
  EXPECT_EQ(hd.Hdr.PageID, root);
  EXPECT_EQ(hd.IndexType, 5);
  EXPECT_EQ(hd.EntryLen, 16);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  EXPECT_EQ(hd.Hdr.UseSize, 48u);
  EXPECT_EQ(SBTSearch(root, K(42), h), std::optional<uint64_t>(7));
  EXPECT_EQ(SBTSearch(root, K(41), h), std::nullopt);
  EXPECT_EQ(SBTSearch(0, K(42), h), std::nullopt);
}

TEST_F(SecondaryTree, LeafOf16ByteEntriesSplitsAt1023Into511And512) {
  for (uint64_t i = 1; i <= 1022; i++) Insert(K(i), i * 10);
  const uint32_t leafPid = root;
  EXPECT_EQ(Head(mem, leafPid).Count, 1022u);
  EXPECT_EQ(Head(mem, leafPid).Hdr.UseSize, 16384u);

  Insert(K(1023), 10230);
  ASSERT_NE(root, leafPid);
  page::IndexHead rh = Head(mem, root);
  EXPECT_EQ(rh.IsLeaf, 0);
  ASSERT_EQ(rh.Count, 2u);
  const uint8_t* e = mem.Page(root)->data() + 32;
  uint32_t left = util::LoadBE32(e + 12), right = util::LoadBE32(e + 16 + 12);
  EXPECT_EQ(left, leafPid);
  // Separators: the first key of each leaf, then 4 zero bytes.
  EXPECT_EQ(util::LoadBE64(e), 1u);
  EXPECT_EQ(util::LoadBE32(e + 8), 0u);
  EXPECT_EQ(util::LoadBE64(e + 16), 512u);
  EXPECT_EQ(util::LoadBE32(e + 16 + 8), 0u);

  page::IndexHead lh = Head(mem, left), rgh = Head(mem, right);
  EXPECT_EQ(lh.Count, 511u);
  EXPECT_EQ(rgh.Count, 512u);
  EXPECT_EQ(lh.Hdr.UseSize, 32u + 511 * 16);
  EXPECT_EQ(lh.Hdr.NextPage, right);
  EXPECT_EQ(rgh.Hdr.PrePage, left);
  EXPECT_EQ(rgh.Hdr.NextPage, 0u);

  for (uint64_t i = 1; i <= 1023; i++) ASSERT_EQ(SBTSearch(root, K(i), h), std::optional<uint64_t>(i * 10)) << i;
  std::vector<uint64_t> all = ScanAll();
  ASSERT_EQ(all.size(), 1023u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// Enough copies of one key to fill several leaves: scans from that key and
// exact deletes must see the copies in every leaf, including those left at
// the end of a leaf before the one its separator names.
TEST_F(SecondaryTree, DuplicatesSpanningLeaves) {
  for (uint64_t pk = 1; pk <= 600; pk++) Insert(K(5), 100000 + pk);
  const uint64_t kDup = 2500;
  for (uint64_t pk = 1; pk <= kDup; pk++) Insert(K(7), pk);
  for (uint64_t pk = 1; pk <= 600; pk++) Insert(K(9), 200000 + pk);

  std::vector<uint64_t> want;
  for (uint64_t pk = 1; pk <= kDup; pk++) want.push_back(pk);
  EXPECT_EQ(Scan(K(7), true, K(7), true, false), want);
  std::vector<uint64_t> rwant(want.rbegin(), want.rend());
  EXPECT_EQ(Scan(K(7), true, K(7), true, true), rwant);
  EXPECT_EQ(Scan(K(7), false, K(9), false, false), std::vector<uint64_t>{});
  EXPECT_EQ(SBTSearch(root, K(7), h), std::optional<uint64_t>(1));

  // Remove chosen pairs: the first, the last, and a run around every
  // leaf boundary among the copies.
  std::set<uint64_t> gone = {1, kDup};
  for (uint64_t pk = 400; pk <= kDup; pk += 511)
    for (uint64_t d = 0; d < 4; d++) gone.insert(pk + d);
  for (uint64_t pk : gone) ASSERT_FALSE(SBTDeleteWithPKID(root, K(7), pk, h)) << pk;
  for (uint64_t pk : gone) EXPECT_EQ(SBTDeleteWithPKID(root, K(7), pk, h), page::ErrNotFound) << pk;
  EXPECT_EQ(SBTDeleteWithPKID(root, K(7), 100001, h), page::ErrNotFound);  // that pk is under key 5

  want.clear();
  for (uint64_t pk = 1; pk <= kDup; pk++)
    if (!gone.count(pk)) want.push_back(pk);
  EXPECT_EQ(Scan(K(7), true, K(7), true, false), want);
  EXPECT_EQ(Scan(K(5), true, K(5), true, false).size(), 600u);
  EXPECT_EQ(Scan(K(9), true, K(9), true, false).size(), 600u);
  EXPECT_EQ(SBTSearch(root, K(7), h), std::optional<uint64_t>(2));
}

TEST_F(SecondaryTree, EmptiedLeafIsPassedOver) {
  for (uint64_t i = 1; i <= 1023; i++) Insert(K(i), i);
  // Empty the left leaf (keys 1..511) completely.
  for (uint64_t i = 1; i <= 511; i++) ASSERT_FALSE(SBTDeleteWithPKID(root, K(i), i, h));
  EXPECT_EQ(SBTSearch(root, K(1), h), std::nullopt);
  EXPECT_EQ(SBTSearch(root, K(600), h), std::optional<uint64_t>(600));
  std::vector<uint64_t> all = ScanAll(true);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.back(), 512u);
  EXPECT_EQ(Scan(K(1), true, K(512), true, false), std::vector<uint64_t>{512});
}

struct RangeCase {
  const char* name;
  std::optional<uint64_t> start;
  bool si;
  std::optional<uint64_t> end;
  bool ei;
  bool rev;
  std::vector<uint64_t> want;
};

TEST_F(SecondaryTree, RangeScanBounds) {
  for (uint64_t k = 10; k <= 100; k += 10) Insert(K(k), k);
  const std::vector<RangeCase> cases = {
      {"both inclusive", 20, true, 50, true, false, {20, 30, 40, 50}},
      {"both inclusive reverse", 20, true, 50, true, true, {50, 40, 30, 20}},
      {"both exclusive", 20, false, 50, false, false, {30, 40}},
      {"both exclusive reverse", 20, false, 50, false, true, {40, 30}},
      {"bounds absent from tree", 15, true, 55, true, false, {20, 30, 40, 50}},
      {"bounds absent from tree reverse", 15, false, 55, false, true, {50, 40, 30, 20}},
      {"open start", std::nullopt, true, 30, true, false, {10, 20, 30}},
      {"open end reverse", 80, false, std::nullopt, true, true, {100, 90}},
      {"fully open", std::nullopt, true, std::nullopt, true, false, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"start above all", 200, true, std::nullopt, true, false, {}},
      {"end below all reverse", std::nullopt, true, 5, true, true, {}},
      {"empty range", 60, true, 40, true, false, {}},
      {"single key exclusive end", 30, true, 30, false, false, {}},
  };
  for (const RangeCase& c : cases) {
    Bound s = c.start ? Bound(K(*c.start)) : std::nullopt;
    Bound e = c.end ? Bound(K(*c.end)) : std::nullopt;
    EXPECT_EQ(Scan(s, c.si, e, c.ei, c.rev), c.want) << c.name;
  }
  // A present but empty bound compares equal to every key.
  EXPECT_EQ(Scan(Bytes{}, true, std::nullopt, true, false).size(), 10u);
  EXPECT_EQ(Scan(Bytes{}, false, std::nullopt, true, false), std::vector<uint64_t>{});
  EXPECT_EQ(Scan(std::nullopt, true, Bytes{}, false, true), std::vector<uint64_t>{});
  // The callback stops the scan.
  EXPECT_EQ(Scan(K(20), true, std::nullopt, true, false, 2), (std::vector<uint64_t>{20, 30}));
  EXPECT_EQ(Scan(std::nullopt, true, K(70), true, true, 3), (std::vector<uint64_t>{70, 60, 50}));
  // A shorter key matches every key it begins: the first 7 bytes of key 20.
  Bytes prefix = K(20);
  prefix.resize(7);
  EXPECT_EQ(SBTSearch(root, prefix, h), std::optional<uint64_t>(10));  // 10 and 20 share 7 leading bytes
}

TEST_F(SecondaryTree, EntriesOfAnotherKeyLengthAreRefused) {
  Insert(K(1), 1);
  uint32_t nr = 0;
  Error e = SBTInsert(root, Entry(K(2, 4), 2), h, &nr);
  EXPECT_TRUE(e.Is(ErrSBTKeyLength)) << e.message();
  EXPECT_EQ(nr, root);
  EXPECT_TRUE(SBTInsert(root, Bytes(8, 0), h, &nr).Is(ErrSBTBadEntry));
  EXPECT_TRUE(SBTInsert(0, Entry(Bytes(kSBTMaxKeyLen + 1, 1), 1), h, &nr).Is(ErrSBTKeyLength));
  EXPECT_EQ(ScanAll(), std::vector<uint64_t>{1});
}

TEST_F(SecondaryTree, DamagedPagesGiveErrorsNotCrashes) {
  for (uint64_t i = 1; i <= 1100; i++) Insert(K(i), i);
  const uint8_t* re = mem.Page(root)->data() + 32;
  uint32_t left = util::LoadBE32(re + 12), right = util::LoadBE32(re + 16 + 12);

  // A leaf claiming more entries than fit its page is not walked.
  Bytes saved = *mem.Page(right);
  util::StoreLE32(mem.MutablePage(right)->data() + page::off::kCount, 5000);
  EXPECT_EQ(SBTSearch(root, K(1050), h), std::nullopt);
  uint32_t nr = 0;
  EXPECT_EQ(SBTInsert(root, Entry(K(2000), 1), h, &nr), ErrSBTLoadFailed);
  EXPECT_EQ(ScanAll().size(), 511u);  // the scan ends at the damaged leaf
  *mem.MutablePage(right) = saved;

  // Leaves that point at each other in both directions: walks still end.
  util::StoreLE32(mem.MutablePage(right)->data() + page::off::kNextPage, left);
  util::StoreLE32(mem.MutablePage(left)->data() + page::off::kPrePage, right);
  EXPECT_EQ(ScanAll().size(), 1100u);
  EXPECT_EQ(ScanAll(true).size(), 1100u);
  EXPECT_EQ(SBTDeleteWithPKID(root, K(5000), 1, h), page::ErrNotFound);

  // An internal node whose child is itself: the descent is bounded.
  Bytes& r = *mem.MutablePage(root);
  util::StoreBE32(r.data() + 32 + 12, root);
  EXPECT_EQ(SBTSearch(root, K(1), h), std::nullopt);
  EXPECT_EQ(SBTInsert(root, Entry(K(0), 1), h, &nr), ErrSBTLoadFailed);

  mem.SetUnreadable(root);
  EXPECT_EQ(SBTInsert(root, Entry(K(3), 3), h, &nr), ErrSBTLoadFailed);
  EXPECT_EQ(nr, root);
  // A root that cannot be read is not a missing entry: the delete says so,
  // so that the row the entry belongs to is not deleted without it.
  EXPECT_EQ(SBTDeleteWithPKID(root, K(3), 3, h), ErrSBTLoadFailed);
}

// Random inserts and exact deletes checked against a multimap that keeps
// equal keys in insertion order, as the tree does, with either way of
// splitting leaves. Wide keys make internal nodes split too.
class SecondaryModel : public ::testing::TestWithParam<std::tuple<size_t, SBTSplit>> {};

TEST_P(SecondaryModel, MatchesMultimap) {
  const size_t width = std::get<0>(GetParam());
  const SBTSplit split = std::get<1>(GetParam());
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  std::multimap<uint64_t, uint64_t> model;
  std::vector<std::pair<uint64_t, uint64_t>> live;
  std::mt19937_64 rng(width * 7919 + 1);
  const uint64_t kDomain = 300;
  const int kOps = width > 8 ? 9000 : 20000;
  uint64_t nextPK = 1;

  for (int op = 0; op < kOps; op++) {
    bool del = !live.empty() && rng() % 10 < 3;
    if (!del) {
      uint64_t k = rng() % kDomain, pk = nextPK++;
      uint32_t nr = 0;
      ASSERT_FALSE(SBTInsert(root, Entry(K(k, width), pk), h, &nr, split));
      root = nr;
      model.emplace(k, pk);
      live.emplace_back(k, pk);
    } else {
      size_t i = rng() % live.size();
      auto [k, pk] = live[i];
      live[i] = live.back();
      live.pop_back();
      ASSERT_FALSE(SBTDeleteWithPKID(root, K(k, width), pk, h)) << k << "/" << pk;
      auto range = model.equal_range(k);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == pk) {
          model.erase(it);
          break;
        }
      ASSERT_EQ(SBTDeleteWithPKID(root, K(k, width), pk, h), page::ErrNotFound);
    }
  }

  if (width > 8) {
    // The wide keys must have made the tree three levels deep.
    const Bytes* r = mem.Page(root);
    ASSERT_EQ(page::IndexHead::Decode(r->data()).IsLeaf, 0);
    uint32_t child = util::LoadBE32(r->data() + 32 + (width + 8) - 4);
    ASSERT_EQ(page::IndexHead::Decode(mem.Page(child)->data()).IsLeaf, 0);
  }

  auto scan = [&](const Bound& s, bool si, const Bound& e, bool ei, bool rev) {
    std::vector<uint64_t> out;
    EXPECT_FALSE(SBTRangeScan(root, h, s, si, e, ei, rev, [&](std::span<const uint8_t> pk) {
      out.push_back(util::LoadBE64(pk.data()));
      return true;
    }));
    return out;
  };
  for (int q = 0; q < 60; q++) {
    std::optional<uint64_t> lo, hi;
    if (q % 5 != 0) lo = rng() % (kDomain + 10);
    if (q % 7 != 0) hi = rng() % (kDomain + 10);
    bool si = rng() & 1, ei = rng() & 1, rev = q % 2;
    std::vector<uint64_t> want;
    for (auto& [k, pk] : model) {
      if (lo && (k < *lo || (k == *lo && !si))) continue;
      if (hi && (k > *hi || (k == *hi && !ei))) continue;
      want.push_back(pk);
    }
    if (rev) std::reverse(want.begin(), want.end());
    Bound s = lo ? Bound(K(*lo, width)) : std::nullopt;
    Bound e = hi ? Bound(K(*hi, width)) : std::nullopt;
    ASSERT_EQ(scan(s, si, e, ei, rev), want) << "query " << q;
  }
  for (uint64_t k = 0; k < kDomain; k++) {
    auto it = model.find(k);
    std::optional<uint64_t> want;
    if (it != model.end()) want = model.lower_bound(k)->second;
    ASSERT_EQ(SBTSearch(root, K(k, width), h), want) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyWidths, SecondaryModel,
                         ::testing::Combine(::testing::Values(size_t{8}, size_t{400}),
                                            ::testing::Values(SBTSplit::kHalves, SBTSplit::kAtRunEnd)));

// The leaves an insert order leaves behind under each way of splitting.
// Leaves of 16-byte entries hold 1022 entries, so 20000 entries need 20 at
// the least. Splitting at run ends fills every leaf a run has moved past
// when rows come in id order and each key's run outgrows half a leaf,
// whether one run grows at the tree's end (ascending keys) or several grow
// side by side (few keys, many rows each; the leaf where one key's run
// meets the next stays part full); with runs shorter than that, or random
// keys, it splits as halves do. Never more leaves than halves.
struct LeafFillCase {
  const char* name;
  std::function<uint64_t(uint64_t)> key;  // the key of the i-th insert
  uint32_t maxRunEndLeaves;               // 0: only "no more than halves"
};

uint32_t LeavesAfter(const LeafFillCase& c, SBTSplit split, uint64_t n) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t root = 0;
  std::multimap<uint64_t, uint64_t> model;
  for (uint64_t i = 0; i < n; i++) {
    uint32_t nr = 0;
    Error e = SBTInsert(root, Entry(K(c.key(i)), i + 1), h, &nr, split);
    EXPECT_FALSE(e) << c.name << ": " << e.message();
    if (e) return 0;
    root = nr;
    model.emplace(c.key(i), i + 1);
  }
  uint32_t leaves = 0;
  std::vector<uint64_t> got;
  EXPECT_FALSE(SBTScanLeaves(root, h, false, [&](std::span<const uint8_t> entries, uint16_t el) {
    leaves++;
    for (size_t off = 0; off < entries.size(); off += el) got.push_back(util::LoadBE64(entries.data() + off + el - 8));
    return true;
  }));
  // Whatever the split, every entry is there, in key order, equal keys in
  // insertion order.
  std::vector<uint64_t> want;
  for (const auto& [k, pk] : model) want.push_back(pk);
  EXPECT_EQ(got, want) << c.name;
  return leaves;
}

TEST(SecondaryTreeSplit, RunEndsFillTheLeavesRunsLeaveBehind) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> shuffled(20000);
  for (uint64_t i = 0; i < shuffled.size(); i++) shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const LeafFillCase cases[] = {
      {"ascending keys", [](uint64_t i) { return i; }, 20},
      {"4 keys in turn", [](uint64_t i) { return i % 4; }, 24},
      {"10 keys in turn", [](uint64_t i) { return i % 10; }, 30},
      {"50 keys in turn (runs shorter than half a leaf)", [](uint64_t i) { return i % 50; }, 0},
      {"random keys", [&](uint64_t i) { return shuffled[i]; }, 0},
  };
  for (const LeafFillCase& c : cases) {
    const uint32_t halves = LeavesAfter(c, SBTSplit::kHalves, shuffled.size());
    const uint32_t runEnds = LeavesAfter(c, SBTSplit::kAtRunEnd, shuffled.size());
    EXPECT_GE(runEnds, 20u) << c.name;
    EXPECT_LE(runEnds, halves) << c.name;
    if (c.maxRunEndLeaves != 0) {
      EXPECT_LE(runEnds, c.maxRunEndLeaves) << c.name << " (halves: " << halves << ")";
    }
  }
}

}  // namespace
}  // namespace orvn::btree

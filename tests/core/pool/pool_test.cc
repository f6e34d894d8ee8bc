// ctest-label: storage
#include "DB/core/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvn::pool {
namespace {

using page::kPageSize;

// A fake disk: a map of page images; reads of missing pages fail.
struct FakeDisk {
  std::map<uint32_t, Bytes> pages;
  int reads = 0;
  int writes = 0;
  std::function<void(uint32_t)> duringRead;  // runs inside a disk read, outside the pool lock

  DiskReadFn Reader() {
    return [this](uint32_t pid, std::span<uint8_t> buf) -> Error {
      reads++;
      if (duringRead) duringRead(pid);
      auto it = pages.find(pid);
      if (it == pages.end()) return Error::Format("read page %u: EOF", pid);
      std::copy_n(it->second.begin(), std::min(buf.size(), it->second.size()), buf.begin());
      return Error();
    };
  }
  DiskWriteFn Writer() {
    return [this](uint32_t pid, std::span<const uint8_t> buf) -> Error {
      writes++;
      pages[pid] = Bytes(buf.begin(), buf.end());
      return Error();
    };
  }
};

Bytes Img(uint8_t v, size_t n = kPageSize) { return Bytes(n, v); }

class PoolTest : public ::testing::Test {
 protected:
  FakeDisk disk;
  std::unique_ptr<BufferPool> bp = NewBufferPool(100, disk.Reader(), disk.Writer());
};

TEST_F(PoolTest, WrittenPageReadsBackWithoutDiskAndDiskStaysUnchanged) {
  disk.pages[3] = Img(1);
  Bytes w = Img(9);
  ASSERT_TRUE(bp->WritePage(3, w).ok());
  w[0] = 0;  // the pool kept its own copy
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(3, got).ok());
  EXPECT_EQ(got, Img(9));
  EXPECT_EQ(disk.reads, 0);
  EXPECT_EQ(disk.pages[3], Img(1));
  EXPECT_EQ(bp->DirtyCount(), 1u);  // a read hit leaves the entry dirty
}

TEST_F(PoolTest, TwoWritesLeaveOneDirtyEntryCollectedOnce) {
  ASSERT_TRUE(bp->WritePage(4, Img(1)).ok());
  ASSERT_TRUE(bp->WritePage(4, Img(2)).ok());
  EXPECT_EQ(bp->Len(), 1u);
  EXPECT_EQ(bp->DirtyCount(), 1u);
  auto dirty = bp->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].PageID, 4u);
  EXPECT_EQ(*dirty[0].Data, Img(2));
  EXPECT_EQ(dirty[0].PageLen, kPageSize);
  EXPECT_TRUE(bp->CollectDirty().empty());
  EXPECT_EQ(bp->Len(), 1u);  // clean entries stay cached
  EXPECT_EQ(bp->DirtyCount(), 0u);
}

TEST_F(PoolTest, CollectDirtySharesImagesAndLaterWritesDoNotChangeThem) {
  Bytes owned = Img(5);
  const uint8_t* buf = owned.data();
  ASSERT_TRUE(bp->WritePageOwned(7, std::move(owned)).ok());
  PageRef ref;
  ASSERT_TRUE(bp->ReadPageRef(7, &ref).ok());
  EXPECT_EQ(ref->data(), buf);  // taken over, not copied
  auto dirty = bp->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].Data.get(), ref.get());  // shared, not copied
  ASSERT_TRUE(bp->WritePage(7, Img(6)).ok());
  EXPECT_EQ(*dirty[0].Data, Img(5));  // the collected image never changes
}

TEST_F(PoolTest, ClearAllDropsUnflushedPagesAndReadsGoToDisk) {
  ASSERT_TRUE(bp->WritePage(2, Img(1)).ok());
  bp->ClearAll();
  EXPECT_EQ(bp->Len(), 0u);
  Bytes got(kPageSize);
  Error e = bp->ReadPage(2, got);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(disk.reads, 1);
  EXPECT_EQ(bp->Len(), 0u) << "a failed read caches nothing";
}

TEST_F(PoolTest, ShortBufferGetsOnlyItsLength) {
  Bytes img = Img(0);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(bp->WritePage(2, img).ok());
  Bytes small(10, 0xee);
  ASSERT_TRUE(bp->ReadPage(2, small).ok());
  EXPECT_EQ(small, Bytes(img.begin(), img.begin() + 10));
}

// A free page is kept as its link alone; a whole-page read of it must see
// zeros after the link, whatever the buffer held.
TEST_F(PoolTest, ImageShorterThanTheBufferReadsAsZerosPastItsEnd) {
  const uint8_t link[] = {0, 0, 0, 7};
  EXPECT_TRUE(bp->WritePage(2, link).ok());
  Bytes buf(page::kPageSize, 0xee);
  ASSERT_TRUE(bp->ReadPage(2, buf).ok());
  Bytes want(page::kPageSize, 0);
  want[3] = 7;
  EXPECT_EQ(buf, want);
}

TEST_F(PoolTest, PartialReadMissIsNotCached) {
  disk.pages[5] = Img(3);
  Bytes small(20);
  ASSERT_TRUE(bp->ReadPage(5, small).ok());
  EXPECT_EQ(small, Img(3, 20));
  EXPECT_EQ(bp->Len(), 0u);
  Bytes whole(kPageSize);
  ASSERT_TRUE(bp->ReadPage(5, whole).ok());
  EXPECT_EQ(whole, Img(3));
}

TEST_F(PoolTest, MissIsCachedCleanAndHitsDoNotReadAgain) {
  disk.pages[5] = Img(3);
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(5, got).ok());
  ASSERT_TRUE(bp->ReadPage(5, got).ok());
  PageRef ref;
  ASSERT_TRUE(bp->ReadPageRef(5, &ref).ok());
  EXPECT_EQ(disk.reads, 1);
  EXPECT_EQ(*ref, Img(3));
  EXPECT_EQ(bp->DirtyCount(), 0u);
  EXPECT_TRUE(bp->CollectDirty().empty());
}

TEST_F(PoolTest, WriteRacingWithAMissWins) {
  disk.pages[6] = Img(1);
  disk.duringRead = [this](uint32_t pid) {
    disk.duringRead = nullptr;
    EXPECT_TRUE(bp->WritePage(pid, Img(2)).ok());  // lands while the miss reads the disk
  };
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(6, got).ok());
  EXPECT_EQ(got, Img(1));  // the caller gets what it read
  ASSERT_TRUE(bp->ReadPage(6, got).ok());
  EXPECT_EQ(got, Img(2));  // the pool keeps the write
  EXPECT_EQ(bp->DirtyCount(), 1u);
}

TEST_F(PoolTest, FlushWritesDirtyPagesAndLeavesThemClean) {
  ASSERT_TRUE(bp->WritePage(2, Img(1)).ok());
  ASSERT_TRUE(bp->WritePage(3, Img(2)).ok());
  bp->Flush();
  EXPECT_EQ(disk.writes, 2);
  EXPECT_EQ(disk.pages[3], Img(2));
  EXPECT_EQ(bp->DirtyCount(), 0u);
}

TEST_F(PoolTest, RedirtyRestoresCollectedPagesUnlessRewritten) {
  ASSERT_TRUE(bp->WritePage(2, Img(1)).ok());
  ASSERT_TRUE(bp->WritePage(3, Img(1)).ok());
  auto dirty = bp->CollectDirty();
  ASSERT_TRUE(bp->WritePage(3, Img(9)).ok());  // newer image, written during the failed commit
  bp->Drop(2);               // evicted meanwhile
  bp->Redirty(dirty);
  EXPECT_EQ(bp->DirtyCount(), 2u);
  auto again = bp->CollectDirty();
  std::map<uint32_t, Bytes> got;
  for (auto& d : again) got[d.PageID] = *d.Data;
  EXPECT_EQ(got[2], Img(1));
  EXPECT_EQ(got[3], Img(9));
}

// Sets byte 0 of the image to `v`.
page::PageEditFn SetFirst(uint8_t v) {
  return [v](std::span<uint8_t> img) -> Error {
    img[0] = v;
    return Error();
  };
}

uint32_t FixedUsed(std::span<const uint8_t>) { return 77; }

TEST_F(PoolTest, EditChangesTheImageButNeverOneAReaderOrACommitHolds) {
  ASSERT_TRUE(bp->WritePageOwned(4, Img(1)).ok());

  PageRef reader;
  ASSERT_TRUE(bp->ReadPageRef(4, &reader).ok());
  ASSERT_TRUE(bp->EditPage(4, SetFirst(2)).ok());
  EXPECT_EQ(*reader, Img(1));

  std::vector<DirtyPage> collected = bp->CollectDirty();
  ASSERT_EQ(collected.size(), 1u);
  Bytes atCollect = *collected[0].Data;
  ASSERT_TRUE(bp->EditPage(4, SetFirst(3)).ok());
  EXPECT_EQ(*collected[0].Data, atCollect);
  EXPECT_EQ(*reader, Img(1));

  Bytes want = Img(1);
  want[0] = 3;
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(4, got).ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(bp->DirtyCount(), 1u);
}

TEST_F(PoolTest, EditOfAnUnsharedImageWorksInPlaceAndRecordsItsUsedLength) {
  ASSERT_TRUE(bp->WritePageOwned(5, Img(1)).ok());
  PageRef before;
  ASSERT_TRUE(bp->ReadPageRef(5, &before).ok());
  const uint8_t* where = before->data();
  before.reset();  // the pool holds the only reference now

  ASSERT_TRUE(bp->EditPage(5, SetFirst(9), &FixedUsed).ok());
  PageRef after;
  ASSERT_TRUE(bp->ReadPageRef(5, &after).ok());
  EXPECT_EQ(after->data(), where);  // no copy was made
  EXPECT_EQ((*after)[0], 9);
  after.reset();

  std::vector<DirtyPage> collected = bp->CollectDirty();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].Used, 77u);
}

TEST_F(PoolTest, EditOfAMissReadsTheDiskAndLeavesTheDiskUnchanged) {
  disk.pages[6] = Img(1);
  ASSERT_TRUE(bp->EditPage(6, SetFirst(5)).ok());
  EXPECT_EQ(disk.pages[6], Img(1));
  EXPECT_EQ(bp->DirtyCount(), 1u);
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(6, got).ok());
  EXPECT_EQ(got[0], 5);
  EXPECT_EQ(got[1], 1);

  EXPECT_FALSE(bp->EditPage(99, SetFirst(5)).ok());  // not on the disk
  EXPECT_EQ(bp->DirtyCount(), 1u);
}

TEST_F(PoolTest, FailedEditLeavesThePageAsItWas) {
  const Error refused = Error::New("refused");
  auto fail = [&](std::span<uint8_t>) { return refused; };
  struct Case {
    const char* name;
    bool shared;   // a reader holds the image, so the edit gets a copy
    bool clean;    // the entry was committed before the edit
  };
  for (const Case& c : {Case{"unshared dirty", false, false}, Case{"shared dirty", true, false},
                        Case{"unshared clean", false, true}}) {
    SCOPED_TRACE(c.name);
    bp->ClearAll();
    ASSERT_TRUE(bp->WritePageOwned(7, Img(1)).ok());
    if (c.clean) bp->CollectDirty();
    PageRef reader;
    if (c.shared) {
      ASSERT_TRUE(bp->ReadPageRef(7, &reader).ok());
    }
    EXPECT_EQ(bp->EditPage(7, fail), refused);
    EXPECT_EQ(bp->DirtyCount(), c.clean ? 0u : 1u);
    Bytes got(kPageSize);
    ASSERT_TRUE(bp->ReadPage(7, got).ok());
    EXPECT_EQ(got, Img(1));
  }
}

TEST_F(PoolTest, EditAfterCollectThenRedirtyKeepsTheEdit) {
  // A commit collected the page, the page was edited meanwhile, the commit
  // then failed: the newer image must stay dirty, the collected one untouched.
  ASSERT_TRUE(bp->WritePageOwned(8, Img(1)).ok());
  std::vector<DirtyPage> collected = bp->CollectDirty();
  ASSERT_TRUE(bp->EditPage(8, SetFirst(4)).ok());
  bp->Redirty(collected);
  EXPECT_EQ(*collected[0].Data, Img(1));
  std::vector<DirtyPage> again = bp->CollectDirty();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ((*again[0].Data)[0], 4);
}

// A page read from the disk is cached at the length the keep function
// names; every read still sees the whole page as the disk holds it, and only
// ReadPagePrefix hands out the short image (the same one on every hit).
TEST_F(PoolTest, KeepFunctionCachesOnlyTheLeadingBytesOfAPageRead) {
  bp->SetKeepFn([](std::span<const uint8_t> img) -> uint32_t { return img[0] == 1 ? 100 : uint32_t(img.size()); });
  Bytes small(kPageSize, 0);
  small[0] = 1;
  small[99] = 7;
  disk.pages[2] = small;
  disk.pages[3] = Img(3);

  PageRef whole;
  ASSERT_TRUE(bp->ReadPageRef(2, &whole).ok());  // the miss
  EXPECT_EQ(*whole, small);
  PageRef prefix, again;
  ASSERT_TRUE(bp->ReadPagePrefix(2, &prefix).ok());
  ASSERT_TRUE(bp->ReadPagePrefix(2, &again).ok());
  EXPECT_EQ(*prefix, Bytes(small.begin(), small.begin() + 100));
  EXPECT_EQ(prefix, again) << "a hit hands out the cached image, no copy";
  ASSERT_TRUE(bp->ReadPageRef(2, &whole).ok());  // a hit, padded
  EXPECT_EQ(*whole, small);
  Bytes buf(kPageSize, 0xee);
  ASSERT_TRUE(bp->ReadPage(2, buf).ok());
  EXPECT_EQ(buf, small);

  PageRef other;
  ASSERT_TRUE(bp->ReadPagePrefix(3, &other).ok());
  EXPECT_EQ(*other, Img(3)) << "a page the function keeps whole";
  EXPECT_EQ(disk.reads, 2);
}

TEST(PoolEvictionTest, OnlyCleanPagesAreEvictedLeastRecentlyUsedFirst) {
  FakeDisk disk;
  for (uint32_t p = 2; p < 10; p++) disk.pages[p] = Img(static_cast<uint8_t>(p));
  auto bp = NewBufferPool(2, disk.Reader(), disk.Writer());
  for (uint32_t p = 2; p < 6; p++) ASSERT_TRUE(bp->WritePage(p, Img(1)).ok());
  EXPECT_EQ(bp->Len(), 4u) << "dirty pages are never evicted";
  bp->CollectDirty();
  EXPECT_EQ(bp->Len(), 4u);
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(5, got).ok());  // hits make 5, then 4 the most recently used
  ASSERT_TRUE(bp->ReadPage(4, got).ok());
  bp->Trim();
  EXPECT_EQ(bp->Len(), 2u);
  // Pages 4 and 5 remain, 5 the least recently used.
  EXPECT_EQ(disk.reads, 0);
  ASSERT_TRUE(bp->ReadPage(8, got).ok());  // a miss: evicts 5
  EXPECT_EQ(bp->Len(), 2u);
  int before = disk.reads;
  ASSERT_TRUE(bp->ReadPage(4, got).ok());
  EXPECT_EQ(disk.reads, before);
  ASSERT_TRUE(bp->ReadPage(5, got).ok());
  EXPECT_EQ(disk.reads, before + 1);
  EXPECT_EQ(got, Img(5));  // page 5 was evicted; the (fake) disk's image comes back
}

// The memory bound counts each entry's image as kept plus a fixed cost:
// short images let many more pages stay than whole ones. Clean entries go,
// least recently used first, when a new entry or a longer image takes the
// pool past the bound; dirty ones stay whatever it costs.
TEST(PoolEvictionTest, MemoryBoundCountsImagesAsKept) {
  FakeDisk disk;
  auto bp = NewBufferPool(1000, disk.Reader(), disk.Writer());
  const size_t small = 100 + BufferPool::kEntryOverhead;
  const size_t whole = kPageSize + BufferPool::kEntryOverhead;
  bp->SetByteCapacity(whole + 3 * small);
  for (uint32_t p = 2; p < 6; p++) ASSERT_TRUE(bp->WritePage(p, Img(1, 100)).ok());
  ASSERT_TRUE(bp->WritePage(6, Img(1)).ok());
  EXPECT_EQ(bp->MemoryBytes(), whole + 4 * small);
  EXPECT_EQ(bp->Len(), 5u) << "dirty entries stay past the bound";
  ASSERT_EQ(bp->CollectDirty().size(), 5u);
  // Hits set the order: 2 is the least recently used, then 3, 4, 5, 6.
  PageRef r;
  for (uint32_t p = 2; p < 7; p++) ASSERT_TRUE(bp->ReadPagePrefix(p, &r).ok());
  bp->Trim();
  EXPECT_EQ(bp->Len(), 4u);
  EXPECT_EQ(bp->MemoryBytes(), whole + 3 * small);
  EXPECT_FALSE(bp->ReadPagePrefix(2, &r).ok()) << "page 2 went (it is not on the disk)";
  // Page 3 grows to a whole page (dirty, so it stays): the clean ones go in
  // their order until the pool is back within its memory.
  ASSERT_TRUE(bp->WritePage(3, Img(2)).ok());
  EXPECT_EQ(bp->Len(), 1u);
  EXPECT_EQ(bp->MemoryBytes(), whole);
  bp->Drop(3);
  EXPECT_EQ(bp->MemoryBytes(), 0u);
}

TEST(PoolEvictionTest, SetCapacityBoundsCleanPagesButKeepsDirtyOnes) {
  FakeDisk disk;
  for (uint32_t p = 2; p < 12; p++) disk.pages[p] = Img(static_cast<uint8_t>(p));
  auto bp = NewBufferPool(100, disk.Reader(), disk.Writer());
  Bytes got(kPageSize);
  for (uint32_t p = 2; p < 10; p++) ASSERT_TRUE(bp->ReadPage(p, got).ok());
  ASSERT_TRUE(bp->WritePage(10, Img(1)).ok());
  ASSERT_TRUE(bp->WritePage(11, Img(1)).ok());
  EXPECT_EQ(bp->Len(), 10u);

  // Lowering the bound drops the least recently used clean pages at once;
  // the two dirty pages stay whatever the bound.
  bp->SetCapacity(4);
  EXPECT_EQ(bp->Capacity(), 4u);
  EXPECT_EQ(bp->Len(), 4u);
  bp->SetCapacity(1);
  EXPECT_EQ(bp->Len(), 2u);
  EXPECT_EQ(bp->DirtyCount(), 2u);

  // The bound also holds for later misses, and raising it lets the pool grow.
  int before = disk.reads;
  for (uint32_t p = 2; p < 6; p++) ASSERT_TRUE(bp->ReadPage(p, got).ok());
  EXPECT_EQ(disk.reads, before + 4);
  EXPECT_EQ(bp->Len(), 2u);
  bp->SetCapacity(20);
  for (uint32_t p = 2; p < 10; p++) ASSERT_TRUE(bp->ReadPage(p, got).ok());
  EXPECT_EQ(bp->Len(), 10u);
  before = disk.reads;
  for (uint32_t p = 2; p < 10; p++) ASSERT_TRUE(bp->ReadPage(p, got).ok());
  EXPECT_EQ(disk.reads, before) << "every page stays cached under the raised bound";
}


// Dirty pages at or above the spill floor go to the spill function, oldest
// first, once they outnumber the limit; they leave the pool and read back
// from the disk. Pages below the floor stay dirty whatever their number, and
// a failed spill keeps its pages dirty and switches spilling off until the
// floor is set again.
TEST(PoolSpillTest, OldestPagesAboveTheFloorSpillAndReadBack) {
  FakeDisk disk;
  auto bp = NewBufferPool(100, disk.Reader(), disk.Writer());
  std::vector<std::vector<uint32_t>> calls;
  bool failNext = false;
  bp->SetSpillFn([&](const std::vector<DirtyPage>& pages) -> Error {
    if (failNext) {
      failNext = false;
      return Error::New("disk full");
    }
    calls.emplace_back();
    for (const DirtyPage& d : pages) {
      calls.back().push_back(d.PageID);
      disk.pages[d.PageID] = Bytes(d.Data->begin(), d.Data->begin() + d.PageLen);
    }
    return Error();
  });
  bp->SetDirtyLimit(4);
  for (uint32_t p = 2; p < 10; p++) EXPECT_TRUE(bp->WritePage(p, Img(static_cast<uint8_t>(p))).ok());
  EXPECT_TRUE(calls.empty()) << "no floor: nothing spills";
  EXPECT_EQ(bp->DirtyCount(), 8u);

  bp->SetSpillFloor(20);
  // Written in the order 20, 23, 21, 22 then read 20: 23 is the oldest.
  for (uint32_t p : {20u, 23u, 21u, 22u}) EXPECT_TRUE(bp->WritePage(p, Img(static_cast<uint8_t>(p))).ok());
  Bytes got(kPageSize);
  ASSERT_TRUE(bp->ReadPage(20, got).ok());
  EXPECT_TRUE(calls.empty()) << "at the limit, not above it";
  EXPECT_TRUE(bp->WritePage(24, Img(24)).ok());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<uint32_t>{23}));
  EXPECT_EQ(bp->DirtyCount(), 12u) << "8 below the floor + 4 above";
  EXPECT_EQ(bp->SpilledPages(), 1u);
  const int reads = disk.reads;
  ASSERT_TRUE(bp->ReadPage(23, got).ok());
  EXPECT_EQ(disk.reads, reads + 1);
  EXPECT_EQ(got, Img(23));

  // An edit in place counts as a write: 21 becomes the newest.
  ASSERT_TRUE(bp->EditPage(21, [](std::span<uint8_t> img) { img[0] = 99; return Error(); }).ok());
  failNext = true;
  EXPECT_TRUE(bp->WritePage(25, Img(25)).ok());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(bp->DirtyCount(), 13u) << "the failed spill kept its pages";
  EXPECT_TRUE(bp->WritePage(26, Img(26)).ok());
  EXPECT_EQ(calls.size(), 1u) << "spilling is off after a failure";
  bp->SetSpillFloor(20);
  EXPECT_TRUE(bp->WritePage(27, Img(27)).ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].size(), 3u) << "7 pages above the floor, 3 over the limit";
  for (uint32_t p : calls[1]) EXPECT_GE(p, 20u);
  EXPECT_TRUE(std::is_sorted(calls[1].begin(), calls[1].end()));

  // What a commit collects is what was not spilled.
  std::set<uint32_t> collected;
  for (const DirtyPage& d : bp->CollectDirty()) collected.insert(d.PageID);
  for (uint32_t p = 2; p < 10; p++) EXPECT_TRUE(collected.count(p)) << p;
  for (const auto& c : calls) {
    for (uint32_t p : c) EXPECT_FALSE(collected.count(p)) << p;
  }
}

// A page a thread keeps finding clean is handed out from a copy of the
// thread's own (see BufferPool::hit); every change of the page's image
// after that is seen at the next read, however the change came.
TEST_F(PoolTest, AThreadsOwnCopyOfAPageGivesWayToEveryChange) {
  struct Case {
    const char* what;
    std::function<void()> change;
    uint8_t want;  // every byte of the page afterwards
  } cases[] = {
      {"WritePage", [&] { ASSERT_TRUE(bp->WritePage(5, Img(2)).ok()); }, 2},
      {"WritePageOwned", [&] { ASSERT_TRUE(bp->WritePageOwned(5, Img(3)).ok()); }, 3},
      {"EditPage", [&] {
         // In place: the copies threads keep are their own, so the pool's
         // image is shared with nobody.
         ASSERT_TRUE(bp->EditPage(5, [](std::span<uint8_t> img) {
                       std::fill(img.begin(), img.end(), uint8_t{4});
                       return Error();
                     }).ok());
       },
       4},
      {"Restore", [&] { bp->Restore(5, std::make_shared<Bytes>(Img(6)), kPageSize, DirtyPage::kUsedUnknown); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bp->ClearAll();
    disk.pages[5] = Img(1);
    Bytes got(kPageSize);
    for (int i = 0; i < 5; i++) {  // a miss, then hits: the thread copies it
      ASSERT_TRUE(bp->ReadPage(5, got).ok());
      EXPECT_EQ(got, Img(1));
    }
    c.change();
    PageRef ref;
    ASSERT_TRUE(bp->ReadPageRef(5, &ref).ok());
    EXPECT_EQ(*ref, Img(c.want));
    ASSERT_TRUE(bp->ReadPage(5, got).ok());
    EXPECT_EQ(got, Img(c.want));
  }
  // A dropped change reads as the disk's image again, not as the change.
  bp->ClearAll();
  disk.pages[5] = Img(1);
  Bytes got(kPageSize);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(bp->ReadPage(5, got).ok());
  ASSERT_TRUE(bp->WritePage(5, Img(2)).ok());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(bp->ReadPage(5, got).ok());
  bp->DropDirty();
  ASSERT_TRUE(bp->ReadPage(5, got).ok());
  EXPECT_EQ(got, Img(1));
}

// Readers on several threads find, miss and evict pages while a writer
// replaces their images: every read gets one whole image the page had (all
// its bytes alike), never a mix, and never one older than the last it saw.
// Run under ThreadSanitizer as well.
TEST(PoolConcurrencyTest, ConcurrentReadersAndAWriterSeeWholeImages) {
  FakeDisk disk;
  for (uint32_t pid = 1; pid <= 40; pid++) disk.pages[pid] = Img(0);
  std::mutex diskMu;  // the fake disk is a plain map
  auto reader = disk.Reader();
  std::unique_ptr<BufferPool> bp = NewBufferPool(
      16,
      [&](uint32_t pid, std::span<uint8_t> buf) {
        std::lock_guard<std::mutex> l(diskMu);
        return reader(pid, buf);
      },
      disk.Writer());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      uint8_t seen[41] = {};
      for (uint32_t i = 0; !stop.load(); i++) {
        // Pages 1..4 are hot (every other read); the rest come and go.
        const uint32_t pid = i % 2 ? 1 + i % 4 : 1 + (i * 7 + static_cast<uint32_t>(r)) % 40;
        PageRef img;
        if (!bp->ReadPageRef(pid, &img).ok()) {
          bad++;
          continue;
        }
        const uint8_t v = (*img)[0];
        if (std::any_of(img->begin(), img->end(), [v](uint8_t b) { return b != v; })) bad++;
        if (pid <= 4 && v < seen[pid]) bad++;
        seen[pid] = v;
      }
    });
  }
  // The writer changes the hot pages only: the others stay clean and are
  // evicted and read again.
  for (uint8_t v = 1; v < 200; v++) {
    for (uint32_t pid = 1; pid <= 4; pid++) ASSERT_TRUE(bp->WritePage(pid, Img(v)).ok());
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvn::pool

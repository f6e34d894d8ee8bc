// ctest-label: storage
#include "DB/core/HeadPage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "DB/core/HeapPage.h"
#include "tests/support/mem_handle.h"

namespace orvn::core {
namespace {

using page::kPageSize;

// Pages of a fake file for the allocation callbacks.
struct Pages {
  // The latest image of each page, by page id. A page with no entry cannot be read, and an image
  // may be shorter than kPageSize.
  std::map<uint32_t, Bytes> img;
  // Ids whose reads fail even though their image is still in img.
  std::set<uint32_t> unreadable;
  PageReader Reader() {
    // The callback keeps a pointer to this object, so it must not be called once the Pages is
    // gone. The one from Writer() is bound the same way.
    return [this](uint32_t pid, std::span<uint8_t> buf) -> Error {
      auto it = img.find(pid);
      if (unreadable.count(pid) || it == img.end()) return Error::Format("read page %u: EOF", pid);
      // Images shorter than a page read as zeros past their end.
      const size_t n = std::min(buf.size(), it->second.size());
      std::memcpy(buf.data(), it->second.data(), n);
      std::memset(buf.data() + n, 0, buf.size() - n);
      return Error();
    };
  }
  PageWriter Writer() {
    return [this](uint32_t pid, Bytes&& b) -> Error {
      img[pid] = std::move(b);
      return Error();
    };
  }
  // What a caller does with a page it allocated: store its contents.
  void Use(uint32_t pid) { img[pid] = Bytes(kPageSize, 0x11); }
};

// EXPECT is used because ASSERT needs a function returning void. After a failure the caller goes
// on with whatever newHeader left in h.
HeaderPage NewHdr() {
  HeaderPage h;
  EXPECT_TRUE(newHeader("orvn", &h).ok());
  return h;
}

TEST(HeaderPageTest, ByteLayout) {
  HeaderPage h = NewHdr();
  // Four different bytes make the byte order visible: little-endian storage puts 4, 3, 2, 1 at
  // offsets 12 to 15.
  h.NextFreePage = 0x01020304;
  h.TablePage = 5;
  h.TableCount = 6;
  // A negative time checks that the sign survives storage as 64 raw bits and the unsigned load
  // below.
  h.CreateTime = -2;
  h.ModifyTime = 0x1122334455667788;
  h.FreePageStart = 7;
  h.FreePageCount = 8;
  h.FirstWALPage = 9;
  h.LastWALPage = 10;
  h.NextTxnID = 0x0102030405060708ull;
  Bytes b = h.Encode();
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ORVN");
  EXPECT_EQ(util::LoadLE32(&b[4]), 1u);
  EXPECT_EQ(util::LoadLE32(&b[8]), 16384u);
  EXPECT_EQ((Bytes{b[12], b[13], b[14], b[15]}), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(util::LoadLE32(&b[16]), 5u);
  EXPECT_EQ(util::LoadLE32(&b[20]), 6u);
  EXPECT_EQ(static_cast<int64_t>(util::LoadLE64(&b[24])), -2);
  EXPECT_EQ(util::LoadLE64(&b[32]), 0x1122334455667788ull);
  EXPECT_EQ(util::LoadLE32(&b[40]), 7u);
  EXPECT_EQ(util::LoadLE32(&b[44]), 8u);
  EXPECT_EQ(util::LoadLE64(&b[48]), 0u);
  EXPECT_EQ(util::LoadLE32(&b[56]), 9u);
  EXPECT_EQ(util::LoadLE32(&b[60]), 10u);
  EXPECT_EQ(util::LoadLE64(&b[64]), 0x0102030405060708ull);
  EXPECT_EQ(std::string(b.begin() + 328, b.begin() + 332), "orvn");
  for (size_t i = 332; i < 4096; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
  // NextTxnID ends at 64 + 8 = 72 and the description starts at 328, so the 256 bytes between them
  // must stay zero.
  for (size_t i = 72; i < 328; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
  h.NextFreePage = 20;  // keep the free-list head below the high-water mark
  HeaderPage back;
  ASSERT_TRUE(HeaderPage::Decode(h.Encode(), &back).ok());
  EXPECT_TRUE(back == h);
}

TEST(HeaderPageTest, NewHeaderDefaults) {
  HeaderPage h = NewHdr();
  EXPECT_EQ(h.NextFreePage, 2u);
  EXPECT_EQ(h.TablePage, 0u);
  EXPECT_EQ(h.NextTxnID, 0u);
  EXPECT_GT(h.CreateTime, 0);
  // Both times may come from the same clock reading, so equal values are accepted.
  EXPECT_GE(h.ModifyTime, h.CreateTime);
}

TEST(HeaderPageTest, CommentOf512BytesFillsItAnd513AreRefused) {
  HeaderPage h;
  std::string d512(512, 'x');
  ASSERT_TRUE(newHeader(d512, &h).ok());
  Bytes b = h.Encode();
  // The longest description takes bytes 328 to 839 with no terminator inside that range. Byte 840
  // is the first one after it and must still be zero.
  EXPECT_EQ(std::string(b.begin() + 328, b.begin() + 840), d512);
  EXPECT_EQ(b[840], 0);
  Error e = newHeader(std::string(513, 'x'), &h);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "描述字符串长度 513 超过最大限制 512");
}

TEST(HeaderPageTest, DecodeRefusesForeignImages) {
  Bytes good = NewHdr().Encode();
  struct Case {
    const char* name;
    size_t off;
    uint8_t value;
  } cases[] = {{"magic", 0, 'X'}, {"version 0", 4, 0}, {"version 3", 4, 3}, {"page size", 9, 0x10}};
  for (const auto& c : cases) {
    Bytes b = good;
    // Each case spoils one byte of a valid image, so the refusal can only come from that field.
    // For the page size, 16384 is 0x4000 with 0x40 at byte 9; writing 0x10 there makes it 4096.
    b[c.off] = c.value;
    HeaderPage h;
    Error e = HeaderPage::Decode(b, &h);
    EXPECT_TRUE(e.Is(ErrNotDatabase)) << c.name << ": " << e.ToString();
  }
  HeaderPage h;
  // An image cut off at 100 bytes ends before the description and is refused with the same error
  // as a foreign one.
  EXPECT_TRUE(HeaderPage::Decode(Bytes(good.begin(), good.begin() + 100), &h).Is(ErrNotDatabase));
}

TEST(AllocationTest, FirstTwoAllocationsAreTwoAndThree) {
  HeaderPage h = NewHdr();
  Pages pg;
  // With nothing freed, the page id comes from NextFreePage, which then moves up by one: 2, then
  // 3, leaving 4.
  EXPECT_EQ(h.newPageWithReader(pg.Reader()), 2u);
  EXPECT_EQ(h.newPageWithReader(pg.Reader()), 3u);
  EXPECT_EQ(h.NextFreePage, 4u);
}

TEST(AllocationTest, FreedPagesAreReusedLastFreedFirst) {
  HeaderPage h = NewHdr();
  // Raising the high-water mark to 10 makes 5 and 7 ids that could have been handed out earlier,
  // and so can be freed.
  h.NextFreePage = 10;
  Pages pg;
  ASSERT_TRUE(h.recyclePage(5, pg.Writer()).ok());
  ASSERT_TRUE(h.recyclePage(7, pg.Writer()).ok());
  EXPECT_EQ(h.FreePageStart, 7u);
  EXPECT_EQ(h.FreePageCount, 2u);
  // Page 7 reads as the link to page 5, then zeros.
  Bytes p7(kPageSize, 0xee);
  // The buffer was filled with 0xee, so the zeros counted below must come from the read.
  ASSERT_TRUE(pg.Reader()(7, p7).ok());
  // The link is stored big-endian, unlike the little-endian fields of the header page.
  EXPECT_EQ((Bytes{p7[0], p7[1], p7[2], p7[3]}), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(std::count(p7.begin() + 4, p7.end(), 0), static_cast<long>(kPageSize - 4));
  EXPECT_EQ(h.newPageWithReader(pg.Reader()), 7u);
  EXPECT_EQ(h.newPageWithReader(pg.Reader()), 5u);
  // Page 5 was freed first, so its link is 0, which ends the list. The allocation after that has
  // to take 10 from the high-water mark.
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.newPageWithReader(pg.Reader()), 10u);
}

// A damaged free list never hands out a page twice and never loops: the
// allocation falls back to the high-water mark and leaves the list alone.
TEST(AllocationTest, DamagedFreeListFallsBackToHighWaterMark) {
  struct Case {
    const char* name;
    // Applied once 5 and 7 have been freed, when the head is 7 and its link names 5.
    std::function<void(HeaderPage&, Pages&)> damage;
  } cases[] = {
      {"unreadable head", [](HeaderPage& h, Pages& pg) { pg.unreadable.insert(h.FreePageStart); }},
      {"link past high-water mark",
       [](HeaderPage& h, Pages& pg) { util::StoreBE32(pg.img[h.FreePageStart].data(), 500); }},
      {"head past high-water mark", [](HeaderPage& h, Pages&) { h.FreePageStart = 50; }},
      {"head is a page in use", [](HeaderPage& h, Pages& pg) { pg.Use(h.FreePageStart); }},
      {"link to itself",
       [](HeaderPage& h, Pages& pg) { util::StoreBE32(pg.img[h.FreePageStart].data(), h.FreePageStart); }},
  };
  for (const auto& c : cases) {
    HeaderPage h = NewHdr();
    h.NextFreePage = 20;
    Pages pg;
    ASSERT_TRUE(h.recyclePage(5, pg.Writer()).ok());
    ASSERT_TRUE(h.recyclePage(7, pg.Writer()).ok());
    c.damage(h, pg);
    // Read after the damage, since one case changes FreePageStart itself. The allocation must
    // leave these damaged values as they are.
    uint32_t start = h.FreePageStart, count = h.FreePageCount;
    EXPECT_EQ(h.newPageWithReader(pg.Reader()), 20u) << c.name;
    EXPECT_EQ(h.FreePageStart, start) << c.name;
    EXPECT_EQ(h.FreePageCount, count) << c.name;
  }
}

TEST(AllocationTest, CycleInFreeListEndsOnceThePagesAreInUse) {
  HeaderPage h = NewHdr();
  h.NextFreePage = 20;
  Pages pg;
  ASSERT_TRUE(h.recyclePage(5, pg.Writer()).ok());
  ASSERT_TRUE(h.recyclePage(7, pg.Writer()).ok());
  util::StoreBE32(pg.img[5].data(), 7);  // 7 -> 5 -> 7
  // A count far above the real two pages keeps the count from being what ends the walk round the
  // cycle.
  h.FreePageCount = 1000;
  std::set<uint32_t> handedOut;
  for (int i = 0; i < 10; i++) {
    uint32_t p = h.newPageWithReader(pg.Reader());
    EXPECT_TRUE(handedOut.insert(p).second) << "page " << p << " handed out twice";
    // The page must be filled before the next allocation. Otherwise page 7 would still read as a
    // free page linking to 5, and nothing in its contents would show that it is in use.
    pg.Use(p);
  }
}

// Without a reader the links cannot be followed, so newPage() leaves the free list alone. Page 2
// is freed, the next plain call still gives 3, and only the call with a reader gives 2 back.
TEST(AllocationTest, NewPageWithoutReaderTakesHighWaterMark) {
  HeaderPage h = NewHdr();
  EXPECT_EQ(h.newPage(), 2u);
  Pages pg;
  ASSERT_TRUE(h.recyclePage(2, pg.Writer()).ok());
  EXPECT_EQ(h.newPage(), 3u);
  EXPECT_EQ(h.newPage(pg.Reader()), 2u);
}

TEST(HeapPageTest, NewSaveAndLoad) {
  testing::MemHandle mem;
  const page::HandleDb& h = mem;
  HeapPage hp;
  ASSERT_TRUE(NewHeapPage(h, page::kPageTypeHeap, &hp).ok());
  EXPECT_EQ(hp.Info.Hdr.PageID, 2u);
  EXPECT_EQ(hp.Info.Hdr.Type, page::kPageTypeHeap);
  // UseSize counts the page head itself, so a page with no contents already has 20.
  EXPECT_EQ(hp.Info.Hdr.UseSize, 20u);
  EXPECT_EQ(mem.Page(2), nullptr) << "nothing is written before Save";
  hp.Info.Data[0] = 0xab;
  ASSERT_TRUE(hp.Save().ok());
  HeapPage back;
  ASSERT_TRUE(LoadHeapPage(h, 2, &back).ok());
  EXPECT_EQ(back.Info.Hdr.Type, page::kPageTypeHeap);
  EXPECT_EQ(back.Info.Data[0], 0xab);
  EXPECT_EQ(back.Encode(), *mem.Page(2));
  // Page 9 was never allocated or saved, so loading it has to report an error.
  EXPECT_FALSE(LoadHeapPage(h, 9, &back).ok());
}

}  // namespace
}  // namespace orvn::core

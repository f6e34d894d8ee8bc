// ctest-label: storage
#include "DB/core/File.h"

#include <gtest/gtest.h>

#include "DB/core/env/mem_env.h"

namespace orvn::core {
namespace {

using page::kPageSize;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(File::OpenFile(&env, "db", &f).ok()); }
  // Declared before f, so the file is destroyed while its environment still exists.
  env::MemEnv env;
  std::unique_ptr<File> f;
};

TEST_F(FileTest, PagesLieAfterTheHeaderAndTheFileGrows) {
  // Pages count from 1 behind a 4096-byte header, so page p starts at 4096 + (p - 1) * 16384. Page
  // 2 therefore starts at 20480.
  ASSERT_TRUE(f->WritePage(2, Bytes(kPageSize, 2)).ok());  // no pool: straight to disk
  Bytes c = env.Contents("db");
  ASSERT_EQ(c.size(), 4096u + 2 * kPageSize);
  EXPECT_EQ(c[20480], 2);
  EXPECT_EQ(c[20479], 0);  // page 1 is never written and reads as zeros
  ASSERT_TRUE(f->WritePageDirect(1, Bytes(kPageSize, 1)).ok());
  c = env.Contents("db");
  // The last header byte, just in front of page 1, stays untouched.
  EXPECT_EQ(c[4095], 0);
  EXPECT_EQ(c[4096], 1);
  EXPECT_EQ(c[20479], 1);
}

TEST_F(FileTest, ReadPastEndFailsNamingThePageAndCachesNothing) {
  f->InitBufferPool(10);
  // Written directly to disk, so the pool is still empty and its length below counts what the
  // reads add.
  ASSERT_TRUE(f->WritePageDirect(2, Bytes(kPageSize, 2)).ok());
  Bytes buf(kPageSize);
  Error e = f->ReadPage(3, buf);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("page 3"), std::string::npos) << e.message();
  // A failed read must leave no entry behind, or a later read could be served a page that does not
  // exist.
  EXPECT_EQ(f->Pool()->Len(), 0u);
  ASSERT_TRUE(f->ReadPage(2, buf).ok());
  EXPECT_EQ(buf, Bytes(kPageSize, 2));
  EXPECT_EQ(f->Pool()->Len(), 1u);
  EXPECT_FALSE(f->ReadPage(0, buf).ok()) << "page 0 is the header";
}

// A caller that needs only a page's first bytes reads just those, from
// the page's own place, and nothing is cached.
TEST_F(FileTest, AShortReadOrWriteIsAtThePagesPlace) {
  f->InitBufferPool(10);
  for (uint32_t pid : {1u, 2u, 3u}) {
    ASSERT_TRUE(f->WritePageDirect(pid, Bytes(kPageSize, static_cast<uint8_t>(pid))).ok());
  }
  // Four bytes over a page filled with 3: bytes 0 to 3 become 9 and byte 4 keeps its 3.
  const uint8_t head[] = {9, 9, 9, 9};
  ASSERT_TRUE(f->WritePageDirect(3, head).ok());
  Bytes c = env.Contents("db");
  EXPECT_EQ(c[page::PageOffset(3)], 9);
  EXPECT_EQ(c[page::PageOffset(3) + 4], 3);
  for (uint32_t pid : {2u, 3u}) {
    // The buffer's size sets how much is read, here 8 bytes of a page.
    Bytes buf(8);
    ASSERT_TRUE(f->ReadPage(pid, buf).ok());
    EXPECT_EQ(buf[0], pid == 3 ? 9 : pid) << pid;
    EXPECT_EQ(buf[7], pid) << pid;
  }
  EXPECT_EQ(f->Pool()->Len(), 0u);
}

TEST_F(FileTest, PoolWritesReachTheDiskOnlyWhenFlushed) {
  f->InitBufferPool(10);
  ASSERT_TRUE(f->WritePage(2, Bytes(kPageSize, 7)).ok());
  EXPECT_TRUE(env.Contents("db").empty());
  auto dirty = f->CollectDirty();
  ASSERT_EQ(dirty.size(), 1u);
  // Hands the collected page back as dirty, so the flush that follows has it to write.
  f->Pool()->Redirty(dirty);
  f->FlushBufferPool();
  EXPECT_EQ(env.Contents("db").size(), 4096u + 2 * kPageSize);
  // Comes after the flush, when the page is already on disk.
  f->ClearCache();
  EXPECT_EQ(f->Pool()->Len(), 0u);
}

TEST_F(FileTest, VectoredRunOfConsecutivePages) {
  Bytes a(kPageSize, 3), b(kPageSize, 4);
  // The first span goes to page 3 and the next to page 4. Spans do not own their bytes, so a and b
  // must outlive the write.
  std::span<const uint8_t> run[] = {a, b};
  ASSERT_TRUE(f->WritePagesDirect(3, run).ok());
  Bytes buf(kPageSize);
  // Reads from disk and not through ReadPage, so the result shows what was really written.
  ASSERT_TRUE(f->readPageDisk(3, buf).ok());
  EXPECT_EQ(buf, a);
  ASSERT_TRUE(f->readPageDisk(4, buf).ok());
  EXPECT_EQ(buf, b);
}

TEST_F(FileTest, HeaderRoundTripAndShortHeader) {
  HeaderPage h, back;
  // The file is still empty, and a header that cannot be read in full is an error, not a blank
  // header.
  EXPECT_FALSE(f->ReadHeader(&back).ok());
  ASSERT_TRUE(newHeader("x", &h).ok());
  ASSERT_TRUE(f->WriteHeader(h).ok());
  EXPECT_EQ(env.Contents("db").size(), 4096u);
  ASSERT_TRUE(f->ReadHeader(&back).ok());
  EXPECT_TRUE(back == h);
}

TEST_F(FileTest, CloseTwiceFails) {
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->Close().ok());
}

}  // namespace
}  // namespace orvn::core

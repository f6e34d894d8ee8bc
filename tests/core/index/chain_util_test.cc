// ctest-label: indexes
#include "DB/core/index/chain_util.h"

#include <gtest/gtest.h>

#include "DB/core/index/ientry.h"
#include "DB/core/util/util.h"
#include "tests/support/mem_handle.h"

namespace orvn::index {
namespace {

using testing::MemHandle;

// A 12-byte entry: 8-byte big-endian key, then a 4-byte page number.
Bytes Entry(uint64_t key, uint32_t pid) {
  Bytes e(12);
  util::StoreBE64(e.data(), key);
  util::StoreBE32(e.data() + 8, pid);
  return e;
}

std::vector<std::pair<uint64_t, uint32_t>> Entries(const Bytes& img) {
  page::IndexHead hd = page::IndexHead::Decode(img.data());
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (uint32_t i = 0; i < hd.Count; i++) {
    const uint8_t* e = img.data() + 32 + i * hd.EntryLen;
    out.emplace_back(util::LoadBE64(e), util::LoadBE32(e + 8));
  }
  return out;
}

TEST(ChainUtil, EntryKeysCompareOverTheKeyLengthOnly) {
  // Entries carry a page number or primary id after the key; only the first
  // keyLen bytes take part.
  const Bytes a = Entry(5, 1), b = Entry(5, 2), c = Entry(6, 0);
  EXPECT_EQ(compareEntryKeys(a.data(), b.data(), 8), 0);
  EXPECT_EQ(compareEntryKeys(a.data(), b.data(), 12), -1);
  EXPECT_EQ(compareEntryKeys(a.data(), c.data(), 8), -1);
  EXPECT_EQ(compareEntryKeys(c.data(), a.data(), 8), 1);
  EXPECT_EQ(compareEntryKeys(c.data(), a.data(), 0), 0);
}

TEST(ChainUtil, NewPagesStartAndExtendTheChain) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t entryPage = 0;
  ASSERT_FALSE(writeToNewIndexPage(h, entryPage, Entry(5, 50), 0));
  ASSERT_NE(entryPage, 0u);
  const Bytes& first = *mem.Page(entryPage);
  page::IndexHead hd = page::IndexHead::Decode(first.data());
  EXPECT_EQ(hd.Hdr.Type, page::kPageTypeIndexNode);
  EXPECT_EQ(hd.Hdr.PageID, entryPage);
  EXPECT_EQ(hd.Hdr.UseSize, 44u);
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  EXPECT_EQ(hd.IndexType, 0);
  EXPECT_EQ(Entries(first), (std::vector<std::pair<uint64_t, uint32_t>>{{5, 50}}));

  const uint32_t head = entryPage;
  ASSERT_FALSE(writeToNewIndexPage(h, entryPage, Entry(9, 90), head));
  EXPECT_EQ(entryPage, head);
  uint32_t second = page::IndexHead::Decode(mem.Page(head)->data()).Hdr.NextPage;
  ASSERT_NE(second, 0u);
  EXPECT_EQ(Entries(*mem.Page(second)), (std::vector<std::pair<uint64_t, uint32_t>>{{9, 90}}));

  // A page to link from that cannot be read: the new page would be lost, so
  // the call fails and the page goes back to the free list.
  // The same when it is no entry page, or when none is named.
  mem.SetUnreadable(second);
  EXPECT_TRUE(writeToNewIndexPage(h, entryPage, Entry(11, 110), second));
  mem.SetUnreadable(second, false);
  (*mem.MutablePage(second))[page::off::kType] = page::kPageTypeData;
  EXPECT_TRUE(writeToNewIndexPage(h, entryPage, Entry(11, 110), second).Is(ErrEntryPageDamaged));
  EXPECT_TRUE(writeToNewIndexPage(h, entryPage, Entry(11, 110), 0).Is(ErrNoLinkPage));
  EXPECT_EQ(mem.Freed().size(), 3u);
  EXPECT_EQ(page::IndexHead::Decode(mem.Page(second)->data()).Hdr.NextPage, 0u);
}

TEST(ChainUtil, InsertEntrySortedPlacesBeforeEqualKeys) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  uint32_t entryPage = 0;
  ASSERT_FALSE(writeToNewIndexPage(h, entryPage, Entry(20, 1), 0));
  Bytes img = *mem.Page(entryPage);
  for (auto [k, p] : std::vector<std::pair<uint64_t, uint32_t>>{{10, 2}, {30, 3}, {20, 4}})
    ASSERT_FALSE(insertEntrySorted(img, Entry(k, p)));
  EXPECT_EQ(Entries(img), (std::vector<std::pair<uint64_t, uint32_t>>{{10, 2}, {20, 4}, {20, 1}, {30, 3}}));
  page::IndexHead hd = page::IndexHead::Decode(img.data());
  EXPECT_EQ(hd.Count, 4u);
  EXPECT_EQ(hd.Hdr.UseSize, 32u + 4 * 12);

  EXPECT_EQ(insertEntrySorted(img, Bytes(16, 0)), ErrEntryLenMismatch);
  // A full page (1362 entries of 12 bytes) takes no more.
  util::StoreLE32(img.data() + page::off::kCount, 1362);
  EXPECT_EQ(insertEntrySorted(img, Entry(1, 1)), ErrEntryPageFull);
  util::StoreLE32(img.data() + page::off::kCount, 5000);
  EXPECT_EQ(insertEntrySorted(img, Entry(1, 1)), ErrEntryPageDamaged);
}

}  // namespace
}  // namespace orvn::index

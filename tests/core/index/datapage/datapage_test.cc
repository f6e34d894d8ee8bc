// ctest-label: rows
#include "DB/core/index/datapage/datapage.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/mem_handle.h"

namespace orvn::datapage {
namespace {

using testing::MemHandle;

// A stored row: id (8 bytes BE), version byte 1, the key field (the id again,
// 8 bytes BE), then `extra` filler bytes derived from the id.
Bytes Row(uint64_t id, size_t extra = 0) {
  Bytes r = util::EncodeBE64(id);
  r.push_back(1);
  Bytes k = util::EncodeBE64(id);
  r.insert(r.end(), k.begin(), k.end());
  for (size_t i = 0; i < extra; i++) r.push_back(static_cast<uint8_t>(id + i));
  return r;
}
Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

TEST(DataPageTest, NewPageIsEmptyAndNotStoredUntilSaved) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_EQ(p.DataEnd(), 40u);
  EXPECT_TRUE(p.AllDeleted());
  EXPECT_TRUE(p.GetAllRows().empty());
  EXPECT_FALSE(p.FindRowByPK(Key(1)));
  EXPECT_FALSE(p.FindRowByIndexKey(Key(1), 9));
  EXPECT_EQ(mem.Page(p.PageID()), nullptr);

  ASSERT_TRUE(p.Save().ok());
  const Bytes* img = mem.Page(p.PageID());
  ASSERT_NE(img, nullptr);
  auto hdr = page::PageHdr::Decode(img->data());
  EXPECT_EQ(hdr.Type, page::kPageTypeData);
  EXPECT_EQ(hdr.PageID, p.PageID());
  EXPECT_EQ(hdr.UseSize, 40u);
  EXPECT_EQ(util::LoadLE32(img->data() + 20), 0u);
}

TEST(DataPageTest, NoPageAvailable) {
  MemHandle mem;
  mem.SetNoPages();
  DataPage p;
  EXPECT_FALSE(DataPage::New(mem, &p).ok());
}

TEST(DataPageTest, AppendSetsEndCountAndIdRange) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  Bytes r = Row(7, 30 - 17);
  ASSERT_EQ(r.size(), 30u);
  ASSERT_TRUE(p.AppendRow(r).ok());
  EXPECT_EQ(p.DataEnd(), 74u);
  EXPECT_EQ(p.Count(), 1u);
  EXPECT_EQ(p.MinPK(), 7u);
  EXPECT_EQ(p.MaxPK(), 7u);
  EXPECT_EQ(p.FindRowByPK(Key(7)), r);

  ASSERT_TRUE(p.Save().ok());
  const Bytes* img = mem.Page(p.PageID());
  EXPECT_EQ(util::LoadLE32(img->data() + 16), 74u);
  EXPECT_EQ(util::LoadLE32(img->data() + 40), 30u);
}

TEST(DataPageTest, DescendingIdsStopFindButNotDelete) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  ASSERT_TRUE(p.AppendRow(Row(5)).ok());
  ASSERT_TRUE(p.AppendRow(Row(3)).ok());
  EXPECT_EQ(p.MinPK(), 3u);
  EXPECT_EQ(p.MaxPK(), 5u);
  EXPECT_FALSE(p.FindRowByPK(Key(3)));  // the walk stops at 5
  EXPECT_TRUE(p.FindRowByIndexKey(Key(3), 9));

  Bytes deleted;
  EXPECT_TRUE(p.DeleteByPK(Key(3), &deleted));
  EXPECT_EQ(deleted, Row(3));
  EXPECT_FALSE(p.DeleteByPK(Key(3)));  // already marked
  EXPECT_EQ(p.Count(), 2u);
  EXPECT_EQ(p.MinPK(), 3u);
  EXPECT_EQ(p.MaxPK(), 5u);
  EXPECT_EQ(p.GetAllRows(), std::vector<Bytes>{Row(5)});
  EXPECT_FALSE(p.FindRowByIndexKey(Key(3), 9));
  EXPECT_FALSE(p.AllDeleted());
  EXPECT_TRUE(p.DeleteByIndexKey(Key(5), 9));
  EXPECT_TRUE(p.AllDeleted());
}

TEST(DataPageTest, UpdateInPlace) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  Bytes old = Row(9, 10);  // 27 bytes
  ASSERT_TRUE(p.AppendRow(old).ok());
  ASSERT_TRUE(p.Save().ok());

  // One byte longer: refused, page unchanged.
  Bytes longer = Row(9, 11);
  uint64_t saves = mem.Saves();
  EXPECT_EQ(p.UpdateByPK(Key(9), longer), errRowTooLarge);
  EXPECT_EQ(p.FindAndUpdateByIndexKey(Key(9), 9, longer), errRowTooLarge);
  EXPECT_EQ(mem.Saves(), saves);
  EXPECT_EQ(p.FindRowByPK(Key(9)), old);

  // Four bytes shorter: new bytes then four zeros, record length kept, saved.
  Bytes shorter = Row(9, 6);
  shorter.back() = 0xEE;
  ASSERT_TRUE(p.UpdateByPK(Key(9), shorter).ok());
  Bytes expect = shorter;
  expect.resize(old.size(), 0);
  EXPECT_EQ(p.FindRowByPK(Key(9)), expect);
  EXPECT_EQ(p.DataEnd(), 40u + 4 + 27);
  DataPage back;
  ASSERT_TRUE(DataPage::Load(h, p.PageID(), &back).ok());
  EXPECT_EQ(back.FindRowByPK(Key(9)), expect);

  // Same length by key field.
  Bytes same = Row(9, 10);
  same.back() = 0x42;
  ASSERT_TRUE(p.FindAndUpdateByIndexKey(Key(9), 9, same).ok());
  EXPECT_EQ(p.FindRowByIndexKey(Key(9), 9), same);

  EXPECT_EQ(p.UpdateByPK(Key(10), same), errNotFound);
  EXPECT_NE(errNotFound, page::ErrNotFound);
  EXPECT_EQ(errNotFound.message(), page::ErrNotFound.message());
  ASSERT_TRUE(p.DeleteByPK(Key(9)));
  EXPECT_EQ(p.UpdateByPK(Key(9), same), errNotFound);
}

TEST(DataPageTest, IndexKeyNeedsTheWholeField) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  Bytes r17 = Row(4);  // id, version byte, one 8-byte field
  ASSERT_EQ(r17.size(), 17u);
  Bytes r16(r17.begin(), r17.end() - 1);
  r16[0] = 0x77;  // another id, so it cannot match through the first bytes
  ASSERT_TRUE(p.AppendRow(r16).ok());
  ASSERT_TRUE(p.AppendRow(r17).ok());
  EXPECT_EQ(p.FindRowByIndexKey(Key(4), 9), r17);
  EXPECT_FALSE(p.FindRowByIndexKey(Key(4), 10));  // field would end past the row
}

TEST(DataPageTest, ShortKeysNeverMatch) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  ASSERT_TRUE(p.AppendRow(Row(0)).ok());
  Bytes shortKey(7, 0);
  EXPECT_FALSE(p.FindRowByPK(shortKey));
  EXPECT_FALSE(p.FindRowByIndexKey(shortKey, 9));
  EXPECT_FALSE(p.DeleteByPK(shortKey));
  EXPECT_FALSE(p.DeleteByIndexKey(shortKey, 9));
  EXPECT_EQ(p.UpdateByPK(shortKey, Row(0)), errNotFound);
  EXPECT_EQ(p.FindAndUpdateByIndexKey(shortKey, 9, Row(0)), errNotFound);
  EXPECT_TRUE(p.FindRowByPK(Key(0)));
}

TEST(DataPageTest, RoomChecks) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  EXPECT_FALSE(p.IsFull(16339));
  EXPECT_TRUE(p.IsFull(16340));
  EXPECT_TRUE(p.IsFull(0xFFFFFFFFu));

  // A row that does not fit the page is refused and nothing changes.
  EXPECT_EQ(p.AppendRow(Bytes(16341, 1)), errRowTooLarge);
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_EQ(p.DataEnd(), 40u);
  // The largest row that is not "full" fits, and then nothing more does.
  ASSERT_TRUE(p.AppendRow(Row(1, 16339 - 17)).ok());
  EXPECT_EQ(p.DataEnd(), 16383u);
  EXPECT_EQ(p.AppendRow(Bytes(1, 1)), errRowTooLarge);
  EXPECT_EQ(p.Count(), 1u);
  ASSERT_TRUE(p.Save().ok());
  DataPage back;
  ASSERT_TRUE(DataPage::Load(h, p.PageID(), &back).ok());
  EXPECT_EQ(back.GetAllRows().at(0), Row(1, 16339 - 17));
}

TEST(DataPageTest, LoadThenSaveWritesTheSameImage) {
  MemHandle mem;
  const page::HandleDb& h = mem;
  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(p.AppendRow(Row(id, id)).ok());
  ASSERT_TRUE(p.DeleteByPK(Key(2)));
  ASSERT_TRUE(p.Save().ok());
  Bytes before = *mem.Page(p.PageID());

  DataPage again;
  ASSERT_TRUE(DataPage::Load(h, p.PageID(), &again).ok());
  ASSERT_TRUE(again.Save().ok());
  EXPECT_EQ(*mem.Page(p.PageID()), before);
  EXPECT_EQ(again.Count(), 3u);
  EXPECT_EQ(again.GetAllRows(), (std::vector<Bytes>{Row(1, 1), Row(3, 3)}));

  DataPage missing;
  EXPECT_FALSE(DataPage::Load(h, 999, &missing).ok());
}

// A damaged image: whatever its header and length words say, the page is
// refused as corrupt when it is loaded (noted on the page service too), and
// nothing is read past the page or past dataEnd on the way. A walk that
// stopped early would give fewer rows than the page holds.
TEST(DataPageTest, DamagedImagesAreNotWalkedPastTheirEnd) {
  struct Case {
    const char* name;
    uint32_t dataEnd;
    uint32_t count;
    uint32_t firstLen;  // length word of the first record
  };
  const Case cases[] = {
      {"count past the records", 40 + 4 + 17, 1000000, 17},
      {"count short of the records", 40 + 4 + 17, 0, 17},
      {"records short of data end", 40 + 4 + 17 + 9, 1, 17},
      {"length past data end", 40 + 4 + 17, 1, 500},
      {"length past the page", 16384, 1, 0x7FFFFFF0},
      {"length word wraps 32 bits", 16384, 2, 0x7FFFFFFF},
      {"data end below the header", 10, 1, 17},
      {"data end past the page", 70000, 1, 17},
      {"data end cuts a length word", 42, 1, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemHandle mem;
    const page::HandleDb& h = mem;
    Bytes img(page::kPageSize, 0);
    page::PageHdr hdr;
    hdr.Type = page::kPageTypeData;
    hdr.PageID = 5;
    hdr.UseSize = c.dataEnd;
    hdr.Encode(img.data());
    util::StoreLE32(img.data() + 20, c.count);
    util::StoreLE32(img.data() + 40, c.firstLen);
    Bytes r = Row(3);
    std::copy(r.begin(), r.end(), img.begin() + 44);
    ASSERT_TRUE(h.SavePage(5, img).ok());

    DataPage p;
    const Error e = DataPage::Load(h, 5, &p);
    EXPECT_TRUE(page::IsCorrupt(e)) << e.ToString();
    EXPECT_NE(e.message().find("page 5:"), std::string::npos) << e.ToString();
    EXPECT_TRUE(page::IsCorrupt(h.NotedCorruption()));
  }
}

// A store of one page (number 8) that hands out its image shared and takes
// saved buffers over; it counts the saves that had to copy, and refuses
// copying reads.
class SharedStore : public page::HandleDb {
 public:
  uint32_t NewPage() const override { return 8; }
  void FreePage(uint32_t) const override {}
  util::Error ReadPage(uint32_t, std::span<uint8_t>) const override {
    return util::Error::New("copying read not expected");
  }
  util::Error ReadPageRef(uint32_t, page::PageRef* out) const override {
    *out = stored;
    return util::Error();
  }
  util::Error SavePage(uint32_t, std::span<const uint8_t> d) const override {
    copiesIn++;
    stored = std::make_shared<Bytes>(d.begin(), d.end());
    return util::Error();
  }
  util::Error SavePageOwned(uint32_t, Bytes&& d) const override {
    stored = std::make_shared<Bytes>(std::move(d));
    return util::Error();
  }

  mutable std::shared_ptr<Bytes> stored = std::make_shared<Bytes>();
  mutable uint32_t copiesIn = 0;
};

// Pages are read shared and copied only when changed: the shared image
// handed out by the store is never written through.
TEST(DataPageTest, SharedImageIsCopiedOnlyOnWrite) {
  SharedStore h;
  auto& stored = h.stored;
  auto& copiesIn = h.copiesIn;

  DataPage p;
  ASSERT_TRUE(DataPage::New(h, &p).ok());
  ASSERT_TRUE(p.AppendRow(Row(1)).ok());
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(copiesIn, 0u);  // handed over, not copied
  // The object stays usable after handing its image over.
  EXPECT_EQ(p.FindRowByPK(Key(1)), Row(1));

  DataPage q;
  ASSERT_TRUE(DataPage::Load(h, 8, &q).ok());
  auto image = stored;
  ASSERT_TRUE(q.DeleteByPK(Key(1)));
  EXPECT_EQ(stored, image);
  EXPECT_EQ(util::LoadLE32(image->data() + 40) >> 31, 0u);  // the shared image is untouched
  ASSERT_TRUE(q.Save().ok());
  EXPECT_NE(stored, image);
  EXPECT_EQ(util::LoadLE32(stored->data() + 40) >> 31, 1u);
}

// A store that keeps page 8 at a prefix of its image, as the storage keeps a
// data page at its used length: ReadPagePrefix hands the prefix out as it
// is, and the padded reads are refused, so every read below goes through the
// prefix.
class PrefixStore : public page::HandleDb {
 public:
  uint32_t NewPage() const override { return 8; }
  void FreePage(uint32_t) const override {}
  util::Error ReadPage(uint32_t, std::span<uint8_t>) const override {
    return util::Error::New("copying read not expected");
  }
  util::Error ReadPageRef(uint32_t, page::PageRef*) const override {
    return util::Error::New("padded read not expected");
  }
  util::Error ReadPagePrefix(uint32_t, page::PageRef* out) const override {
    *out = stored;
    return util::Error();
  }
  util::Error SavePage(uint32_t, std::span<const uint8_t> d) const override {
    stored = std::make_shared<Bytes>(d.begin(), d.end());
    return util::Error();
  }

  mutable std::shared_ptr<Bytes> stored;
};

// Rows are read straight from an image kept at its used length; one cut
// shorter than the length its header says is in use (a damaged page) is
// read from a zero-padded copy, never past its end, and refused when its
// records no longer cover that length. A change to a short image is saved
// as a whole page.
TEST(DataPageTest, ImagesKeptAtTheirUsedLengthAreReadAndWrittenSafely) {
  Bytes whole(page::kPageSize, 0);
  {
    MemHandle mem;
    DataPage p;
    ASSERT_TRUE(DataPage::New(mem, &p).ok());
    ASSERT_TRUE(p.AppendRow(Row(1, 3)).ok());
    ASSERT_TRUE(p.AppendRow(Row(2, 3)).ok());
    ASSERT_TRUE(p.Save().ok());
    whole = *mem.Page(p.PageID());
  }
  const uint32_t used = util::LoadLE32(whole.data() + page::off::kUseSize);
  struct Case {
    const char* name;
    size_t cut;
    size_t liveRows;
  };
  const Case cases[] = {
      {"at the used length", used, 2},
      {"inside the second row", used - 5, 1},
      {"inside the header", 30, 0},
      {"empty", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefixStore h;
    Bytes img(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.cut));
    // A page must say it is page 8 to be read at all.
    if (c.cut >= page::kPageHdrSize) util::StoreLE32(img.data() + page::off::kPageID, 8);
    h.stored = std::make_shared<Bytes>(img);
    DataPage p;
    const Error e = DataPage::Load(h, 8, &p);
    if (c.liveRows == 0) {
      // The records no longer cover the length the header says is used.
      EXPECT_TRUE(page::IsCorrupt(e)) << e.ToString();
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.ToString();
    std::vector<Bytes> rows = p.GetAllRows();
    ASSERT_GE(rows.size(), c.liveRows);
    for (size_t i = 0; i < c.liveRows; i++) EXPECT_EQ(rows[i], Row(i + 1, 3));
    if (c.liveRows == 2) {
      ASSERT_TRUE(p.DeleteByPK(Key(2)));
      ASSERT_TRUE(p.Save().ok());
      ASSERT_EQ(h.stored->size(), page::kPageSize);
      DataPage q;
      ASSERT_TRUE(DataPage::Load(h, 8, &q).ok());
      EXPECT_EQ(q.GetAllRows(), std::vector<Bytes>{Row(1, 3)});
    }
  }
}

}  // namespace
}  // namespace orvn::datapage

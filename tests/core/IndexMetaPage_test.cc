// ctest-label: catalog
#include "DB/core/IndexMetaPage.h"

#include <gtest/gtest.h>

#include "DB/core/table_state.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"

namespace orvn::core {
namespace {

// The smallest valid field list: one entry, naming the field at position 0.
const Bytes kOneField = {0};

class IndexMetaPageTest : public ::testing::Test {
 protected:
  // Init(0) stands for a table that has no catalogue page yet; the first CreateIndex allocates
  // one.
  IndexMetaPageTest() : cat(mem) { cat.Init(0); }

  // Builds a second catalogue from the pages alone. Comparing it with cat shows what was really
  // saved rather than what is only held in memory.
  std::unique_ptr<IndexMetaPage> Reload() {
    auto c = std::make_unique<IndexMetaPage>(mem);
    c->Init(cat.hdr.PageID);
    return c;
  }
  // A failed ASSERT here returns from this helper only, so the calling test still runs on.
  void MustCreate(std::string_view name, uint8_t type, const Bytes& fields = kOneField) {
    Error e = cat.CreateIndex(name, type, fields);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }
  static std::vector<std::string> Names(const IndexMetaPage& c) {
    std::vector<std::string> n;
    for (const auto& m : c.metas) n.push_back(m.Name());
    return n;
  }

  // Must stay declared before cat, which is constructed from it; members are initialised in the
  // order of declaration.
  testing::MemHandle mem;
  IndexMetaPage cat;
};

TEST_F(IndexMetaPageTest, TableStartsWithAnEmptyCatalogue) {
  testing::MemHandle m;
  TablePage dir(m);
  Table* t = nullptr;
  ASSERT_TRUE(dir.Create("t", {{types::kInt64, "_id"}, {types::k32Byte, "Name"}}, &t).ok());
  const uint32_t pid = core::Internals(t).info.FirstIndexID;
  // The catalogue page already exists when Create returns, and the table's record names it,
  // although it holds no index yet.
  EXPECT_EQ(core::Internals(t).indexMeta.hdr.PageID, pid);
  EXPECT_TRUE(core::Internals(t).indexMeta.metas.empty());

  IndexMeta got;
  ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, Bytes{0}, &got).ok());
  EXPECT_EQ(got.Name(), "pk");
  // There are no rows, so the index has no page of its own yet and its entry page is 0.
  EXPECT_EQ(got.EntryPage, 0u);
  const uint8_t* p = m.Page(pid)->data();
  // UseSize is the 20-byte page head plus one 60-byte record. The first record therefore starts at
  // offset 20, where it is decoded below.
  EXPECT_EQ(util::LoadLE32(p + 16), 80u);
  IndexMeta onPage = IndexMeta::Decode(p + 20);
  EXPECT_EQ(onPage.Name(), "pk");
  EXPECT_EQ(onPage.IndexType, page::kIndexPrimary);
  EXPECT_EQ(onPage.FieldCnt, 1);
}

TEST_F(IndexMetaPageTest, RecordLayout) {
  IndexMeta m;
  const std::string name = "idx_name";
  std::copy(name.begin(), name.end(), m.IndexName.begin());
  m.IndexType = 5;
  m.FieldCnt = 2;
  m.FieldIDs[0] = 3;
  m.FieldIDs[1] = 1;
  m.EntryPage = 0x01020304;
  m.Flag = 0x80;
  // Filling the buffer with 0xEE shows any byte Encode fails to write, such as a reserved one left
  // as it was.
  Bytes b(60, 0xEE);
  m.Encode(b.data());
  EXPECT_EQ(b[24], 5);
  EXPECT_EQ(b[25], 2);
  EXPECT_EQ(b[26], 3);
  EXPECT_EQ(b[27], 1);
  // Only two of the sixteen field slots are in use; the next one must be written as zero.
  EXPECT_EQ(b[28], 0);
  EXPECT_EQ((Bytes{b[44], b[45], b[46], b[47]}), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(b[56], 0x80);
  // The sixteen field ids end at 26 + 16 = 42, which leaves 42 and 43 as padding before EntryPage
  // at 44. Bytes 57 to 59 fill the record up to 60 after the flag.
  EXPECT_EQ((Bytes{b[42], b[43], b[57], b[58], b[59]}), (Bytes(5, 0))) << "reserved bytes are zero";
  IndexMeta d = IndexMeta::Decode(b.data());
  EXPECT_EQ(d.Name(), name);
  EXPECT_EQ(d.EntryPage, m.EntryPage);
  EXPECT_TRUE(d.Deleted());
}

TEST_F(IndexMetaPageTest, SecondPageAfter272RecordsAndReload) {
  for (int i = 0; i < 273; i++) MustCreate("i" + std::to_string(i), page::kIndexSecondary);
  const uint32_t first = cat.hdr.PageID;
  ASSERT_NE(cat.lastPageID, first);
  const uint8_t* p1 = mem.Page(first)->data();
  // 272 records take 20 + 272 * 60 = 16340 bytes. The 44 bytes left of a 16384-byte page cannot
  // hold another 60-byte record, so the 273rd goes to a new page.
  EXPECT_EQ(util::LoadLE32(p1 + 16), 16340u);
  // Offset 12 of the page head links to the next catalogue page; loading follows this chain from
  // the first page.
  EXPECT_EQ(util::LoadLE32(p1 + 12), cat.lastPageID);
  const uint8_t* p2 = mem.Page(cat.lastPageID)->data();
  EXPECT_EQ(p2[0], page::kPageTypeIndexCatalogue);
  EXPECT_EQ(util::LoadLE32(p2 + 16), 80u);
  EXPECT_EQ(IndexMeta::Decode(p2 + 20).Name(), "i272");

  auto again = Reload();
  ASSERT_EQ(again->metas.size(), 273u);
  EXPECT_EQ(Names(*again), Names(cat));
  EXPECT_EQ(again->lastPageID, cat.lastPageID);

  // A loop in the chain stops the loading without repeating records.
  util::StoreLE32(mem.MutablePage(cat.lastPageID)->data() + 12, first);
  // Following the link back to the first page would load its 272 records a second time.
  EXPECT_EQ(Reload()->metas.size(), 273u);
}

TEST_F(IndexMetaPageTest, Refusals) {
  MustCreate("taken", page::kIndexPrimary);
  const std::string name24(24, 'x');
  struct Case {
    std::string name;
    Bytes fields;
    Error want;
    // Most cases are refused for their name or fields, so they leave the type at a valid value.
    uint8_t type = page::kIndexSecondary;
  } cases[] = {
      {"none", {}, ErrIndexFieldCount},
      {"seventeen", Bytes(17, 1), ErrIndexFieldCount},
      {"taken", kOneField, ErrIndexExists},
      {std::string(25, 'x'), kOneField, ErrIndexNameTooLong},
      {"", kOneField, ErrEmptyName},
      {std::string("ix\0b", 4), kOneField, ErrNameHasNul},
      {"type0", kOneField, ErrUnknownIndexType, 0},
      {"type7", kOneField, ErrUnknownIndexType, 7},
      {"type130", kOneField, ErrUnknownIndexType, 0x80 | page::kIndexPrimary},
  };
  for (const auto& c : cases) {
    const Bytes page = *mem.Page(cat.hdr.PageID);
    EXPECT_EQ(cat.CreateIndex(c.name, c.type, c.fields), c.want) << c.name;
    // The page must match byte for byte: a refusal has to come before anything is written, not be
    // undone afterwards.
    EXPECT_EQ(*mem.Page(cat.hdr.PageID), page) << c.name;
    EXPECT_EQ(cat.metas.size(), 1u);
  }
  EXPECT_EQ(ErrIndexFieldCount.message(), "索引字段数量必须在 1-16 之间");

  Bytes sixteen(16);
  // The ids run from 1 to 16, so a slot that was lost would show as 0.
  for (int i = 0; i < 16; i++) sixteen[i] = static_cast<uint8_t>(i + 1);
  IndexMeta got;
  // Both limits at once: 24 characters fill the name field with no room for a terminator, and
  // sixteen fields use every slot.
  ASSERT_TRUE(cat.CreateIndex(name24, page::kIndexComposeChain, sixteen, &got).ok());
  EXPECT_EQ(got.Name(), name24);
  EXPECT_EQ(got.FieldCnt, 16);
  auto again = Reload();
  const IndexMeta* m = again->findIndexMetaByName(name24);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), m->FieldIDs.begin()));
}

TEST_F(IndexMetaPageTest, PrimaryOfEachSecondary) {
  MustCreate("S", page::kIndexSecondary);  // before any primary: has none
  MustCreate("P", page::kIndexPrimary);
  MustCreate("A", page::kIndexSecondaryBTree);
  MustCreate("T", page::kIndexTime);
  MustCreate("B", page::kIndexComposeChain);
  struct Case {
    const char* index;
    const char* primary;  // nullptr: none
  } cases[] = {{"A", "P"}, {"B", "T"}, {"S", nullptr}, {"P", nullptr}, {"missing", nullptr}};
  for (const auto& c : cases) {
    // A secondary index belongs to the latest primary created before it, and a time index counts
    // as a primary. In the order S, P, A, T, B this gives A the primary P and B the primary T,
    // while S has none.
    IndexMeta* got = cat.getPrimaryFor(c.index);
    if (c.primary == nullptr) {
      EXPECT_EQ(got, nullptr) << c.index;
    } else {
      ASSERT_NE(got, nullptr) << c.index;
      EXPECT_EQ(got->Name(), c.primary);
      EXPECT_EQ(got, cat.findIndexMetaByName(c.primary)) << "a reference to the live record";
    }
  }
  // An index created after the map was built still finds its primary.
  MustCreate("C", page::kIndexSecondary);
  ASSERT_NE(cat.getPrimaryFor("C"), nullptr);
  EXPECT_EQ(cat.getPrimaryFor("C")->Name(), "T");
}

TEST_F(IndexMetaPageTest, SaveMetaRewritesTheRecordInPlace) {
  MustCreate("P", page::kIndexPrimary);
  MustCreate("A", page::kIndexSecondary);
  IndexMeta* a = cat.findIndexMetaByName("A");
  ASSERT_NE(a, nullptr);
  // The pointer leads to the catalogue's own record, so this changes it in memory; the page
  // follows only with saveMeta.
  a->EntryPage = 77;
  ASSERT_TRUE(cat.saveMeta(*a).ok());
  IndexMeta ghost;
  ghost.IndexName[0] = 'Z';
  ghost.EntryPage = 5;
  const Bytes before = *mem.Page(cat.hdr.PageID);
  // saveMeta finds the record by its name. An unknown name counts as success and leaves the page
  // alone.
  EXPECT_TRUE(cat.saveMeta(ghost).ok());
  EXPECT_EQ(*mem.Page(cat.hdr.PageID), before) << "no record of that name: nothing written";

  auto again = Reload();
  EXPECT_EQ(again->findIndexMetaByName("A")->EntryPage, 77u);
  // The record in front of A must not be touched when A is written in place.
  EXPECT_EQ(again->findIndexMetaByName("P")->EntryPage, 0u);
}

TEST_F(IndexMetaPageTest, DeletedRecordsAreSkipped) {
  MustCreate("P", page::kIndexPrimary);
  MustCreate("A", page::kIndexSecondary);
  MustCreate("B", page::kIndexSecondary);
  // Sets the deleted flag of A on the page: 20 bytes of page head, 60 for the record of P, then
  // offset 56 within the record. The loaded cat does not notice, so the checks use a reloaded
  // catalogue.
  mem.MutablePage(cat.hdr.PageID)->at(20 + 60 + 56) |= 0x80;
  auto again = Reload();
  EXPECT_EQ(Names(*again), (std::vector<std::string>{"P", "B"}));
  EXPECT_EQ(again->findIndexMetaByName("A"), nullptr);
  // Skipping A must not disturb the pairing of the records after it.
  EXPECT_EQ(again->getPrimaryFor("B")->Name(), "P");
  // The name is free again for a live index.
  EXPECT_TRUE(again->CreateIndex("A", page::kIndexSecondary, kOneField).ok());
}

TEST_F(IndexMetaPageTest, UnreadableOrDamagedLastPageRefusesCreateIndex) {
  MustCreate("P", page::kIndexPrimary);
  const uint32_t pid = cat.lastPageID;
  // The next page id to be allocated. If it is unchanged after a refused CreateIndex, no page was
  // taken and then lost.
  const uint32_t next = mem.NextPage();

  mem.SetUnreadable(pid);
  Error e = cat.CreateIndex("A", page::kIndexSecondary, kOneField);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(mem.NextPage(), next);
  // The index must not stay in memory either when its record could not be written.
  EXPECT_EQ(cat.metas.size(), 1u);
  mem.SetUnreadable(pid, false);

  // A UseSize past the page: loading keeps nothing of that page, and nothing
  // is appended to it.
  const Bytes good = *mem.Page(pid);
  // 20000 is more than the 16384 bytes of a page, so the record count it implies would run past
  // the end.
  util::StoreLE32(mem.MutablePage(pid)->data() + 16, 20000);
  auto again = Reload();
  EXPECT_TRUE(again->metas.empty());
  EXPECT_FALSE(again->CreateIndex("A", page::kIndexSecondary, kOneField).ok());
  EXPECT_EQ(mem.NextPage(), next);

  *mem.MutablePage(pid) = good;
  // The earlier refusals left cat usable: once its last page is sound again, the same index goes
  // in.
  EXPECT_TRUE(cat.CreateIndex("A", page::kIndexSecondary, kOneField).ok());
}

TEST_F(IndexMetaPageTest, FirstIndexOfATableWithoutCataloguePage) {
  // Init(0): the first CreateIndex allocates the page itself.
  MustCreate("P", page::kIndexPrimary);
  ASSERT_NE(cat.hdr.PageID, 0u);
  // With a single page, the start of the chain and the page that takes new records are the same.
  EXPECT_EQ(cat.lastPageID, cat.hdr.PageID);
  EXPECT_EQ(Names(*Reload()), (std::vector<std::string>{"P"}));
}

}  // namespace
}  // namespace orvn::core

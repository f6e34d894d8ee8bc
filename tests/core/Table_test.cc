// ctest-label: catalog
#include "DB/core/table_state.h"

#include <gtest/gtest.h>

#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"

namespace orvn::core {
namespace {

using types::FieldInfo;

// Checks that an accepted field change gives a table one new schema version, that a refused one
// leaves no trace, and that the schema can be read back from its pages. Tests change a table made
// in dir, look at its inner state through Internals, then load the same pages into a second
// directory and compare the two. Versions and mem.Saves() taken before a refused call show whether
// it changed memory or pages. The last tests go below this level: they follow the overflow chain
// by hand, bend it into a loop and parse cut schema bytes.
class TableSchemaTest : public ::testing::Test {
 protected:
  Table* MustCreate(std::string_view name, const std::vector<FieldInfo>& fields) {
    Table* t = nullptr;
    Error e = dir.Create(name, fields, &t);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return t;
  }
  // A fresh directory loaded from the same pages.
  Table* Reloaded(std::string_view name) {
    // Only mem and the header page id are shared with dir, so what the new directory knows comes
    // from the pages. A further call replaces this directory; do not use a table from an earlier
    // call after it.
    reloaded = std::make_unique<TablePage>(mem);
    reloaded->Init(dir.hdr.PageID);
    return reloaded->Find(name);
  }
  // Returns copies, so a list taken before a change can be compared with the one after it. Each
  // pair is a version number and the master indices of its fields in order, one byte each.
  static std::vector<std::pair<int, Bytes>> Versions(const Table& t) {
    std::vector<std::pair<int, Bytes>> v;
    for (const auto& sv : Internals(t).versions) v.push_back({sv.Version, sv.FieldIndices});
    return v;
  }
  static void ExpectSameSchema(const Table& a, const Table& b) {
    EXPECT_EQ(Internals(a).activeVersion, Internals(b).activeVersion);
    EXPECT_EQ(Versions(a), Versions(b));
    // Ends only this helper, not the calling test, and keeps the loop from indexing past the end
    // of b.
    ASSERT_EQ(Internals(a).Field.size(), Internals(b).Field.size());
    for (size_t i = 0; i < Internals(a).Field.size(); i++) {
      EXPECT_EQ(Internals(a).Field[i].FieldName, Internals(b).Field[i].FieldName) << i;
      EXPECT_EQ(Internals(a).Field[i].FieldType, Internals(b).Field[i].FieldType) << i;
    }
    EXPECT_EQ(Internals(a).info.FieldCount, Internals(b).info.FieldCount);
    EXPECT_EQ(Internals(a).info.ActiveFieldCount, Internals(b).info.ActiveFieldCount);
    EXPECT_EQ(Internals(a).info.FirstOverflow, Internals(b).info.FirstOverflow);
    EXPECT_EQ(Internals(a).info.LastOverflow, Internals(b).info.LastOverflow);
  }

  testing::MemHandle mem;
  TablePage dir{mem};
  std::unique_ptr<TablePage> reloaded;
};

TEST_F(TableSchemaTest, DropAddAndReviveMakeOneVersionEach) {
  Table* t = MustCreate("t", {{types::kInt64, "a"}, {types::k16Byte, "b"}, {types::kInt32, "c"}});
  ASSERT_NE(t, nullptr);
  using V = std::vector<std::pair<int, Bytes>>;
  EXPECT_EQ(Versions(*t), (V{{1, {0, 1, 2}}}));

  ASSERT_TRUE(t->DropField("b").ok());
  EXPECT_EQ(core::Internals(t).activeVersion, 2);
  // Index 1 leaves the list and 2 is not renumbered, since version 1 still refers to both.
  EXPECT_EQ(Versions(*t), (V{{1, {0, 1, 2}}, {2, {0, 2}}}));
  // The drop sets the high bit and keeps the type below it, whose width is still needed to step
  // over the slot in version 1 rows.
  EXPECT_EQ(core::Internals(t).Field[1].FieldType, 0x80 | types::k16Byte);
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t->findFieldIndex("b"), 1) << "dropped fields keep their place";
  EXPECT_FALSE(t->GetActiveFieldType("b").has_value());

  ASSERT_TRUE(t->AddField({types::kInt8, "d"}).ok());
  // The new field gets the next free index, 3; the place of the dropped b is not handed out.
  EXPECT_EQ(Versions(*t).back(), (std::pair<int, Bytes>{3, {0, 2, 3}}));

  // Revival: same name and type, back at master index 1.
  ASSERT_TRUE(t->AddField({types::k16Byte, "b"}).ok());
  EXPECT_EQ(core::Internals(t).activeVersion, 4);
  // A revived field goes to the end of the version's list, so b now comes after d although its
  // index is 1.
  EXPECT_EQ(Versions(*t).back(), (std::pair<int, Bytes>{4, {0, 2, 3, 1}}));
  EXPECT_EQ(core::Internals(t).Field.size(), 4u);
  EXPECT_EQ(core::Internals(t).Field[1].FieldType, types::k16Byte);
  EXPECT_EQ(t->GetActiveFieldType("b"), types::k16Byte);
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(core::Internals(t).info.FieldCount, 4);
  EXPECT_EQ(core::Internals(t).info.ActiveFieldCount, 4);

  // The record on the page holds the new counters too.
  TableInfo onPage = TableInfo::Decode(mem.Page(t->TablePageID())->data() + t->TableStartOffset());
  EXPECT_EQ(onPage.FieldCount, 4);
  EXPECT_EQ(onPage.ActiveFieldCount, 4);

  Table* r = Reloaded("t");
  ASSERT_NE(r, nullptr);
  ExpectSameSchema(*t, *r);
}

TEST_F(TableSchemaTest, RefusedChangesLeaveTheTableAlone) {
  Table* t = MustCreate("t", {{types::kInt64, "ab"}, {types::kInt8, "gone"}});
  ASSERT_TRUE(t->DropField("gone").ok());
  struct Case {
    const char* what;
    std::function<Error()> change;
    Error want;
  } cases[] = {
      {"add an active name", [&] { return t->AddField({types::kInt8, "ab"}); }, ErrFieldExists},
      {"add a name holding a zero byte", [&] { return t->AddField({types::kInt8, std::string("ab\0zz", 5)}); },
       ErrNameHasNul},
      {"add an empty name", [&] { return t->AddField({types::kInt8, ""}); }, ErrEmptyName},
      {"add type 0", [&] { return t->AddField({0, "new"}); }, ErrInvalidFieldType},
      {"add type 11", [&] { return t->AddField({11, "new"}); }, ErrInvalidFieldType},
      {"add a type with the dropped bit", [&] { return t->AddField({0x80 | types::kInt8, "new"}); },
       ErrInvalidFieldType},
      // Rows written before the drop hold the field at its old width; another
      // width would shift every later field of them.
      {"revive with another type", [&] { return t->AddField({types::kInt64, "gone"}); }, ErrFieldTypeChanged},
      {"drop an unknown name", [&] { return t->DropField("nope"); }, ErrFieldNotFound},
      {"drop a dropped field", [&] { return t->DropField("gone"); }, ErrFieldNotFound},
      {"add a 256-byte name", [&] { return t->AddField({types::kInt8, std::string(256, 'n')}); },
       ErrFieldNameTooLong},
  };
  for (const auto& c : cases) {
    const auto before = Versions(*t);
    const uint64_t saves = mem.Saves();
    EXPECT_EQ(c.change(), c.want) << c.what;
    EXPECT_EQ(Versions(*t), before) << c.what;
    EXPECT_EQ(core::Internals(t).Field.size(), 2u) << c.what;
    // An unchanged save count shows that the refusal came before any page was saved.
    EXPECT_EQ(mem.Saves(), saves) << c.what;
  }
  ASSERT_TRUE(t->AddField({types::kInt8, "gone"}).ok()) << "revived with its own type";
  EXPECT_EQ(t->GetActiveFieldType("gone"), types::kInt8);
}

// The parameter is the index kind given to CreateIndex for the pk index, so each TEST_P runs once
// for each primary layout.
class SchemaLayoutTest : public TableSchemaTest, public ::testing::WithParamInterface<uint8_t> {};

// A column an index reads its key from cannot be dropped: rows written
// afterwards would have no key for that index and fall out of it.
TEST_P(SchemaLayoutTest, DroppingAColumnAnIndexIsBuiltOnIsRefused) {
  Table* t = MustCreate("t", {{types::kInt64, "_id"}, {types::kInt64, "Age"}, {types::k16Byte, "Dept"},
                              {types::kInt8, "Free"}});
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->CreateIndex("pk", GetParam(), {"_id"}).ok());
  ASSERT_TRUE(t->CreateIndex("age", page::kIndexSecondaryBTree, {"Age"}).ok());
  // Dept has no index of its own, so its refusal must come from these two, which hold the pair in
  // both orders.
  ASSERT_TRUE(t->CreateIndex("dept_age", page::kIndexSecondaryBTree, {"Dept", "Age"}).ok());
  ASSERT_TRUE(t->CreateIndex("age_dept", page::kIndexSecondaryBTree, {"Age", "Dept"}).ok());
  for (const char* col : {"_id", "Age", "Dept"}) {
    const auto before = Versions(*t);
    const uint64_t saves = mem.Saves();
    Error e = t->DropField(col);
    EXPECT_TRUE(IsFieldIndexed(e)) << col << ": " << e.ToString();
    EXPECT_NE(e.ToString().find(col), std::string::npos) << e.ToString();
    EXPECT_EQ(Versions(*t), before) << col;
    EXPECT_EQ(mem.Saves(), saves) << col;
  }
  ASSERT_TRUE(t->DropField("Free").ok()) << "a column no index uses still goes";

  // Rows written after the refusals are in every index.
  const uint64_t id = t->NextPrimaryID();
  ASSERT_TRUE(t->InsertRow({{"_id", id}, {"Age", uint64_t{41}}, {"Dept", util::Bytes{'o', 'p', 's'}}}).ok());
  std::vector<types::FieldValue> row;
  EXPECT_TRUE(t->SearchByIndex("pk", util::EncodeBE64(id), &row).ok());
  EXPECT_TRUE(t->SearchByIndex("age", util::EncodeBE64(41), &row).ok());
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Age", "Dept"}));
}

// Every row is stored whole on one data page (at most 16339 bytes with its
// 8-byte id and version byte): a schema whose rows could not fit is refused
// when it is made, not at every insert after.
TEST_P(SchemaLayoutTest, ASchemaWhoseRowsCannotFitADataPageIsRefused) {
  // 63 x 256 + 25 x 8 + 2 = 16330 bytes of slots: a stored row of exactly
  // 16339 bytes.
  std::vector<FieldInfo> fields = {{types::kInt64, "_id"}};
  for (int i = 0; i < 63; i++) fields.push_back({types::k256Byte, "b" + std::to_string(i)});
  for (int i = 0; i < 24; i++) fields.push_back({types::kInt64, "i" + std::to_string(i)});
  fields.push_back({types::kInt16, "s"});

  std::vector<FieldInfo> over = fields;
  // Going from int16 to int32 adds 2 bytes: 16341, over the limit of 16339.
  over.back().FieldType = types::kInt32;
  Table* refused = nullptr;
  EXPECT_EQ(dir.Create("over", over, &refused), ErrRowTooLarge);
  EXPECT_EQ(dir.Find("over"), nullptr);

  Table* t = MustCreate("t", fields);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->CreateIndex("pk", GetParam(), {"_id"}).ok());
  // Two values are enough to reach the limit, because each slot takes its full width whether or
  // not a value is given.
  Error e = t->InsertRow({{"_id", uint64_t{1}}, {"b0", std::string("x")}});
  EXPECT_TRUE(e.ok()) << "the largest row that fits goes in: " << e.ToString();
  const auto before = Versions(*t);
  EXPECT_EQ(t->AddField({types::kInt8, "one_more"}), ErrRowTooLarge);
  EXPECT_EQ(Versions(*t), before);
  // Room made by a drop can be used again.
  ASSERT_TRUE(t->DropField("s").ok());
  // Dropped fields do not count towards the limit: 16339 - 2 + 1 = 16338.
  EXPECT_TRUE(t->AddField({types::kInt8, "one_more"}).ok());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SchemaLayoutTest, ::testing::ValuesIn(testing::kPrimaryLayouts),
                         testing::LayoutName);

TEST_F(TableSchemaTest, VersionNumberNeverWraps) {
  Table* t = MustCreate("t", {{types::kInt64, "a"}});
  // 254 changes take the version from 1 to 255.
  for (int i = 0; i < 127; i++) {
    // The first round adds x at index 1 and later rounds revive it. The field list thus stays at 2
    // entries, and the test meets the version limit and not the field limit.
    ASSERT_TRUE(t->AddField({types::kInt8, "x"}).ok()) << i;
    ASSERT_TRUE(t->DropField("x").ok()) << i;
  }
  // 1 + 2 x 127 = 255, the highest number the version byte of a row can hold; 256 would come out
  // as 0.
  ASSERT_EQ(core::Internals(t).activeVersion, 255);
  ASSERT_EQ(core::Internals(t).versions.size(), 255u);
  const auto before = Versions(*t);
  const uint64_t saves = mem.Saves();
  // Revival, a new field and a drop each need a new version, so all three are refused.
  EXPECT_EQ(t->AddField({types::kInt8, "x"}), ErrSchemaVersionLimit);
  EXPECT_EQ(t->AddField({types::kInt8, "y"}), ErrSchemaVersionLimit);
  EXPECT_EQ(t->DropField("a"), ErrSchemaVersionLimit);
  EXPECT_EQ(Versions(*t), before);
  EXPECT_EQ(core::Internals(t).Field.size(), 2u);
  EXPECT_TRUE(util::IsHighBitSet(core::Internals(t).Field[1].FieldType));
  EXPECT_FALSE(util::IsHighBitSet(core::Internals(t).Field[0].FieldType));
  EXPECT_EQ(mem.Saves(), saves);

  Table* r = Reloaded("t");
  ASSERT_NE(r, nullptr);
  ExpectSameSchema(*t, *r);
}

TEST_F(TableSchemaTest, FieldListIsCappedAt255) {
  std::vector<FieldInfo> fields;
  for (int i = 0; i < 254; i++) fields.push_back({types::kInt8, "f" + std::to_string(i)});
  Table* t = MustCreate("t", fields);
  ASSERT_TRUE(t->AddField({types::kInt8, "last"}).ok());
  EXPECT_EQ(t->AddField({types::kInt8, "more"}), ErrTooManyFields);
  EXPECT_EQ(core::Internals(t).Field.size(), 255u);
  // Reviving a field needs no new place.
  ASSERT_TRUE(t->DropField("last").ok());
  EXPECT_TRUE(t->AddField({types::kInt8, "last"}).ok());
  Table* r = Reloaded("t");
  ASSERT_NE(r, nullptr);
  ExpectSameSchema(*t, *r);
}

TEST_F(TableSchemaTest, LongSchemaChainsOverSeveralOverflowPages) {
  Table* t = MustCreate("t", {{types::kInt64, "id"}});
  // Of these 256 bytes, 250 hold schema and the last 6 hold the link to the next page: a 4-byte
  // page id and a 2-byte offset.
  ASSERT_EQ(t->GetFieldAllocateSize(), 256);
  for (int i = 0; i < 40; i++) {
    std::string name = "a_rather_long_field_name_number_" + std::to_string(i);
    ASSERT_TRUE(t->AddField({types::kInt32, name}).ok()) << i;
  }
  const size_t schemaBytes = core::Internals(t).serializeSchema().size();
  const size_t chunks = (schemaBytes + 249) / 250;
  ASSERT_GE(chunks, 4u) << "the schema must span several overflow pages";
  // The first chunk lies beside the table record, so it needs no overflow page.
  ASSERT_EQ(core::Internals(t).overflowPages.size(), chunks - 1);
  EXPECT_EQ(t->GetFirstOverflow(), core::Internals(t).overflowPages.front());
  EXPECT_EQ(t->GetLastOverflow(), core::Internals(t).overflowPages.back());

  // Walk the chain by hand: each chunk's slot names the next page at 20.
  uint32_t slotPage = t->TablePageID();
  // The schema starts 80 bytes behind the table's start offset, and the link follows its first 250
  // bytes.
  uint32_t slotOff = t->TableStartOffset() + 80 + 250;
  for (uint32_t pid : core::Internals(t).overflowPages) {
    const uint8_t* p = mem.Page(slotPage)->data();
    EXPECT_EQ(util::LoadLE32(p + slotOff), pid);
    EXPECT_EQ(util::LoadLE16(p + slotOff + 4), 20);
    const uint8_t* o = mem.Page(pid)->data();
    EXPECT_EQ(o[0], page::kPageTypeHeap);
    EXPECT_EQ(util::LoadLE32(o + 4), pid);
    EXPECT_EQ(util::LoadLE32(o + 16), 20u);
    slotPage = pid;
    // Chunks on overflow pages start at 20, so there the link is at 270.
    slotOff = 20 + 250;
  }
  EXPECT_EQ(util::LoadLE32(mem.Page(slotPage)->data() + slotOff), 0u) << "the last slot ends the chain";

  Table* r = Reloaded("t");
  ASSERT_NE(r, nullptr);
  ExpectSameSchema(*t, *r);
  // Order matters too: the reloaded list must follow the chain, as the next change writes its
  // chunks over these pages.
  EXPECT_EQ(core::Internals(r).overflowPages, core::Internals(t).overflowPages);
  EXPECT_EQ(r->GetActiveFieldNames().size(), 41u);

  // A change after reloading writes over the same pages, and adds a page only
  // when the schema needs one more chunk.
  const std::vector<uint32_t> pages = core::Internals(r).overflowPages;
  // A drop makes the schema longer, not shorter: the field stays in the list and a version with 40
  // indices is added.
  ASSERT_TRUE(r->DropField("id").ok());
  const size_t need = (core::Internals(r).serializeSchema().size() + 249) / 250 - 1;
  // Must hold before std::equal runs, since that form takes no end for the second range and would
  // read past it if it were shorter.
  ASSERT_GE(core::Internals(r).overflowPages.size(), pages.size());
  EXPECT_TRUE(std::equal(pages.begin(), pages.end(), core::Internals(r).overflowPages.begin()));
  EXPECT_EQ(core::Internals(r).overflowPages.size(), need);
  Table* r2 = Reloaded("t");
  ASSERT_NE(r2, nullptr);
  // Version 1, then 40 additions and one drop: 42.
  EXPECT_EQ(core::Internals(r2).activeVersion, 42);
  EXPECT_EQ(r2->GetActiveFieldNames().size(), 40u);
}

TEST_F(TableSchemaTest, ReaderStopsOnALoopingChain) {
  Table* t = MustCreate("t", {{types::kInt64, "id"}});
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(t->AddField({types::kInt32, "field_with_a_long_name_" + std::to_string(i)}).ok());
  }
  ASSERT_GE(core::Internals(t).overflowPages.size(), 2u);
  // Point the last chunk's slot back at the first overflow page.
  uint8_t* last = mem.MutablePage(core::Internals(t).overflowPages.back())->data();
  // 270 is 20 + 250, the link of the last chunk, with its offset part at 274. The link itself is
  // well formed, so the reader cannot stop on a malformed value and has to cope with the loop.
  util::StoreLE32(last + 270, core::Internals(t).overflowPages.front());
  util::StoreLE16(last + 274, 20);

  SchemaData sd = core::TableTesting::readSchema(mem, t->TablePageID(), t->TableStartOffset() + 80, 256);
  EXPECT_EQ(sd.overflowPages, core::Internals(t).overflowPages);
  EXPECT_EQ(sd.fields.size(), 21u);
  EXPECT_EQ(sd.activeVersion, 21);

  // An overflow page that cannot be read ends the schema where it stops.
  mem.SetUnreadable(core::Internals(t).overflowPages[1]);
  sd = core::TableTesting::readSchema(mem, t->TablePageID(), t->TableStartOffset() + 80, 256);
  EXPECT_EQ(sd.overflowPages.size(), 1u);
  // Versions lie behind the fields in the schema bytes, so a cut chain loses them from the end.
  EXPECT_LT(sd.versions.size(), 21u);
  // Writing needs every page of the chain.
  EXPECT_FALSE(t->AddField({types::kInt8, "more"}).ok());
}

// Whole entries before the cut are kept, and the one the cut runs through is left out.
TEST(SchemaParseTest, StopsAtTruncatedEntries) {
  struct Case {
    const char* what;
    Bytes bytes;
    // Stays 0 when there is only one byte: {7} gives 0, while {3, 2} gives 3.
    uint8_t active;
    size_t fields;
    // In the last case two versions are announced. The first is whole; the second claims 3 indices
    // but only one byte is left, so the count is 1.
    size_t versions;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"one byte", {7}, 0, 0, 0},
      {"no field bytes", {3, 2}, 3, 0, 0},
      {"name runs past the end", {1, 1, 4, 5, 'a', 'b'}, 1, 0, 0},
      {"one whole field, no versions", {1, 1, 4, 1, 'a'}, 1, 1, 0},
      {"version indices run past", {1, 1, 4, 1, 'a', 2, 1, 1, 0, 2, 3, 0}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SchemaData sd;
    core::TableTesting::parseSchema(c.bytes, &sd);
    EXPECT_EQ(sd.activeVersion, c.active) << c.what;
    EXPECT_EQ(sd.fields.size(), c.fields) << c.what;
    EXPECT_EQ(sd.versions.size(), c.versions) << c.what;
  }
}

}  // namespace
}  // namespace orvn::core

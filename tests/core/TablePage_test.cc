// ctest-label: catalog
#include "DB/core/TablePage.h"

#include <gtest/gtest.h>

#include "DB/core/table_state.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"

namespace orvn::core {
namespace {

using types::FieldInfo;

// The name lengths 3, 4, 3, 5 and 4 add up to 19, and 2 more per field gives 29. The size checks
// in the tests depend on these names and types, so changing either means reworking their numbers.
std::vector<FieldInfo> EmployeeFields() {
  return {{types::kInt64, "_id"}, {types::k32Byte, "Name"}, {types::kInt64, "Age"},
          {types::kInt64, "Score"}, {types::k16Byte, "Dept"}};
}

// Fields whose names make realFieldSize (1 + the sum of name length + 2)
// exactly `real`, with names of at most 100 bytes.
std::vector<FieldInfo> FieldsWithRealSize(uint32_t real) {
  // `real` must be 1, which gives no fields, or at least 4. With 2 or 3 the unsigned `left - 2`
  // wraps around and the loop runs away.
  std::vector<FieldInfo> f;
  uint32_t left = real - 1;
  for (int i = 0; left > 0; i++) {
    // Taking 100 bytes can strand a remainder too small for another entry. For example, with 103
    // left a 100-byte name would leave 1, so the name shrinks to 98 and the last 3 bytes become an
    // entry with a one-byte name.
    uint32_t len = std::min<uint32_t>(left - 2, 100);
    // No entry is shorter than 3 bytes (a name of at least one byte).
    if (left - (len + 2) == 1 || left - (len + 2) == 2) len -= 2;
    // Distinct names: the letter tells i % 26, the first letter i / 26.
    std::string name(len, static_cast<char>('a' + i % 26));
    // Field 27 becomes 'B' followed by 'b's, while field 1 is 'A' followed by 'b's. Without this
    // letter, names of equal length would repeat after 26 fields and Create would refuse them as
    // duplicates.
    name[0] = static_cast<char>('A' + i / 26);
    f.push_back({types::kInt8, name});
    left -= len + 2;
  }
  return f;
}

// These three helpers read raw header bytes, bypassing TablePage, so they check what was really
// written. They dereference the page without a null check, so the page must exist.
uint8_t PageType(const testing::MemHandle& mem, uint32_t pid) { return (*mem.Page(pid))[0]; }
uint32_t UseSize(const testing::MemHandle& mem, uint32_t pid) { return util::LoadLE32(mem.Page(pid)->data() + 16); }
uint32_t NextPageOf(const testing::MemHandle& mem, uint32_t pid) { return util::LoadLE32(mem.Page(pid)->data() + 12); }

// Tests change tables through `dir`, then check the result twice: in the raw pages of `mem`, and
// through a second TablePage loaded from those same pages. State that lives only in `dir` cannot
// satisfy the second check.
class TablePageTest : public ::testing::Test {
 protected:
  // Loading starts from the first directory page and has to follow the chain to reach later ones.
  // The page id comes from `dir` in memory, so the starting point holds even when a test has
  // damaged the page itself.
  std::unique_ptr<TablePage> Reload() {
    auto d = std::make_unique<TablePage>(mem);
    d->Init(dir.hdr.PageID);
    return d;
  }
  // A fatal ASSERT needs a function returning void, so a failure here is only recorded and the
  // test goes on. Callers that use the pointer should check it for null first.
  Table* MustCreate(std::string_view name, const std::vector<FieldInfo>& fields) {
    Table* t = nullptr;
    Error e = dir.Create(name, fields, &t);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return t;
  }

  // Must stay declared before `dir`, which is constructed from it; members are initialised in
  // declaration order.
  testing::MemHandle mem;
  TablePage dir{mem};
};

TEST_F(TablePageTest, CreateWritesRecordAndFirstPages) {
  Table* t = MustCreate("employees", EmployeeFields());
  ASSERT_NE(t, nullptr);
  const uint32_t dirPid = dir.hdr.PageID;
  ASSERT_NE(dirPid, 0u);
  EXPECT_EQ(dir.LastPageID(), dirPid);
  EXPECT_EQ(t->TablePageID(), dirPid);
  EXPECT_EQ(t->TableStartOffset(), 20u);

  // realFieldSize 1 + 29 = 30, so the schema area is the minimum of 256.
  const TableInfo& ti = core::Internals(t).info;
  EXPECT_EQ(ti.FieldAllocateSize, 256);
  EXPECT_EQ(ti.RowSize, 8 + 32 + 8 + 8 + 16);
  EXPECT_EQ(ti.FieldCount, 5);
  EXPECT_EQ(ti.ActiveFieldCount, 5);
  // Page header, fixed record and schema area: 20 + 80 + 256 = 356, which is also where the next
  // record would start.
  EXPECT_EQ(UseSize(mem, dirPid), 20u + 80 + 256);
  EXPECT_EQ(PageType(mem, dirPid), page::kPageTypeTableDirectory);

  // Data, heap and catalogue pages, in that order of allocation.
  EXPECT_EQ(ti.FirstData, ti.LastData);
  EXPECT_EQ(ti.FirstHeap, ti.FirstData + 1);
  EXPECT_EQ(ti.FirstIndexID, ti.FirstData + 2);
  EXPECT_EQ(ti.LastIndexID, ti.FirstIndexID);
  struct {
    uint32_t pid;
    uint8_t type;
  } pages[] = {{ti.FirstData, page::kPageTypeData},
               {ti.FirstHeap, page::kPageTypeTableHeap},
               {ti.FirstIndexID, page::kPageTypeIndexCatalogue}};
  for (const auto& p : pages) {
    ASSERT_NE(mem.Page(p.pid), nullptr);
    EXPECT_EQ(PageType(mem, p.pid), p.type);
    EXPECT_EQ(util::LoadLE32(mem.Page(p.pid)->data() + 4), p.pid);
    // A fresh page counts only its 20-byte header as used.
    EXPECT_EQ(UseSize(mem, p.pid), 20u);
  }

  // The record on the page decodes to what the table holds.
  TableInfo onPage = TableInfo::Decode(mem.Page(dirPid)->data() + 20);
  EXPECT_EQ(onPage.StoredName(), "employees");
  EXPECT_EQ(onPage.FirstIndexID, ti.FirstIndexID);
  EXPECT_EQ(onPage.FieldAllocateSize, 256);

  // Schema bytes right behind the record: version 1, five fields, one version.
  const uint8_t* s = mem.Page(dirPid)->data() + 100;
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 5);
  // An entry is a type byte, a length byte and the name without a terminator, which is where the 2
  // extra bytes per field come from. The second entry would start at s + 7.
  EXPECT_EQ(s[2], types::kInt64);
  EXPECT_EQ(s[3], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 4), 3), "_id");

  auto again = Reload();
  Table* r = again->Find("employees");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(core::Internals(r).activeVersion, 1);
  ASSERT_EQ(core::Internals(r).Field.size(), 5u);
  // Entries have variable length, so the last field comes out right only if the four before it
  // were stepped over correctly.
  EXPECT_EQ(core::Internals(r).Field[4].FieldName, "Dept");
  EXPECT_EQ(core::Internals(r).Field[4].FieldType, types::k16Byte);
  ASSERT_EQ(core::Internals(r).versions.size(), 1u);
  EXPECT_EQ(core::Internals(r).versions[0].FieldIndices, (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(core::Internals(r).info.FirstData, ti.FirstData);
  EXPECT_EQ(core::Internals(r).indexMeta.hdr.PageID, ti.FirstIndexID);
}

TEST_F(TablePageTest, RefusalsLeaveTheDirectoryUnchanged) {
  MustCreate("taken", EmployeeFields());
  const std::string name24(24, 'n');
  // The 255 fields of "toomany" share one name, so that case also pins the count check as coming
  // before the duplicate check. The names with a NUL pass their length of 3, because a plain
  // literal would end at "a".
  struct Case {
    std::string name;
    std::vector<FieldInfo> fields;
    Error want;
  } cases[] = {
      {std::string(25, 'n'), EmployeeFields(), ErrTableNameTooLong},
      {"taken", EmployeeFields(), ErrTableExists},
      {"nofields", {}, ErrInvalidFieldCount},
      {"toomany", std::vector<FieldInfo>(255, {types::kInt8, "f"}), ErrInvalidFieldCount},
      {"longname", {{types::kInt8, std::string(256, 'x')}}, ErrFieldNameTooLong},
      {"", EmployeeFields(), ErrEmptyName},
      {std::string("a\0b", 3), EmployeeFields(), ErrNameHasNul},
      {"emptycolumn", {{types::kInt8, "a"}, {types::kInt8, ""}}, ErrEmptyName},
      {"nulcolumn", {{types::kInt8, std::string("a\0b", 3)}}, ErrNameHasNul},
      {"type0", {{types::kInt8, "a"}, {0, "b"}}, ErrInvalidFieldType},
      {"type11", {{11, "a"}}, ErrInvalidFieldType},
      {"droppedtype", {{0x80 | types::kInt64, "a"}}, ErrInvalidFieldType},
      {"samecolumn", {{types::kInt8, "a"}, {types::kInt64, "b"}, {types::kInt8, "a"}}, ErrDuplicateFieldName},
      // realFieldSize 10201: twice that is past a page.
      {"huge", FieldsWithRealSize(10201), ErrFieldAllocateTooLarge},
      // 2 * 8143 = 16286 would end past the page even at offset 20.
      {"justtoobig", FieldsWithRealSize(8143), ErrFieldAllocateTooLarge},
  };
  for (const auto& c : cases) {
    // Snapshots are taken anew for each case, so a refusal that allocates or saves a page is
    // reported under its own name.
    const uint32_t next = mem.NextPage();
    const uint64_t saves = mem.Saves();
    EXPECT_EQ(dir.Create(c.name, c.fields), c.want) << c.name;
    EXPECT_EQ(mem.NextPage(), next) << c.name;
    EXPECT_EQ(mem.Saves(), saves) << c.name;
    EXPECT_EQ(dir.tables.size(), 1u);
  }
  // The accepted side of two limits: 24 bytes where 25 was refused, and below, 254 fields where
  // 255 were refused.
  EXPECT_TRUE(dir.Create(name24, EmployeeFields()).ok());
  std::vector<FieldInfo> most;
  for (int i = 0; i < 254; i++) most.push_back({types::kInt8, "f" + std::to_string(i)});
  EXPECT_TRUE(dir.Create("max", most).ok());
}

TEST_F(TablePageTest, SchemaAreaSize) {
  struct Case {
    // The area is twice `real` but at least 256, so 128 is the last value on the minimum and 129
    // gives 258. The largest, 8142, ends at 20 + 80 + 16284 = 16384; one more is refused as too
    // large.
    uint32_t real;
    uint16_t fas;
  } cases[] = {{30, 256}, {128, 256}, {129, 258}, {8142, 16284}};
  for (const auto& c : cases) {
    std::string name = "t" + std::to_string(c.real);
    Table* t = MustCreate(name, FieldsWithRealSize(c.real));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetFieldAllocateSize(), c.fas) << c.real;
    EXPECT_LE(t->TableStartOffset() + 80u + c.fas, page::kPageSize);
  }
  // The first three records end at 1030, so the largest one needs a directory page of its own, and
  // finding it here also means following the chain.
  auto again = Reload();
  EXPECT_EQ(again->tables.size(), 4u);
  EXPECT_EQ(core::Internals(again->Find("t8142")).Field.size(), FieldsWithRealSize(8142).size());
}

TEST_F(TablePageTest, NamesOf24BytesAndReuseAfterDrop) {
  const std::string name24 = "abcdefghijklmnopqrstuvwx";
  MustCreate(name24, EmployeeFields());
  Table* first = MustCreate("again", EmployeeFields());
  const uint32_t firstOffset = first->TableStartOffset();
  MustCreate("other", EmployeeFields());

  EXPECT_TRUE(dir.Drop("again").ok());
  EXPECT_EQ(dir.Find("again"), nullptr);
  EXPECT_EQ(dir.Drop("again"), ErrTableNotFound);
  EXPECT_EQ(dir.Drop("never"), ErrTableNotFound);

  Table* second = MustCreate("again", {{types::kInt8, "x"}});
  ASSERT_NE(second, nullptr);
  // With 336 bytes per record, the first "again" sits at 356 and "other" at 692, so the new one
  // lands at 1028 although its schema would fit the old place.
  EXPECT_GT(second->TableStartOffset(), firstOffset) << "a dropped record's room is not reused";

  auto again = Reload();
  ASSERT_EQ(again->tables.size(), 3u);
  EXPECT_NE(again->Find(name24), nullptr);
  EXPECT_NE(again->Find("other"), nullptr);
  Table* r = again->Find("again");
  ASSERT_NE(r, nullptr);
  // Two records named "again" are now on the page. Loading must skip the dropped one at the lower
  // offset and return the live one.
  EXPECT_EQ(r->TableStartOffset(), second->TableStartOffset());
  ASSERT_EQ(core::Internals(r).Field.size(), 1u);
  EXPECT_EQ(core::Internals(r).Field[0].FieldName, "x");
  // The dropped record stays on the page with its flag set.
  EXPECT_TRUE(TableInfo::Decode(mem.Page(dir.hdr.PageID)->data() + firstOffset).Dropped());
}

TEST_F(TablePageTest, SecondDirectoryPageWhenARecordDoesNotFit) {
  // Each record takes 80 + 8000 bytes: two fit on a page, the third does not.
  const auto fields = FieldsWithRealSize(4000);
  Table* a = MustCreate("a", fields);
  Table* b = MustCreate("b", fields);
  // Two records end at 20 + 2 * 8080 = 16180, and a third would reach 24260.
  const uint32_t firstPage = dir.hdr.PageID;
  EXPECT_EQ(b->TablePageID(), firstPage);
  Table* c = MustCreate("c", fields);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->TablePageID(), firstPage);
  EXPECT_EQ(c->TableStartOffset(), 20u);
  EXPECT_EQ(dir.LastPageID(), c->TablePageID());
  // The old last page has to be linked to the new one, or a reload would never reach "c".
  EXPECT_EQ(NextPageOf(mem, firstPage), c->TablePageID());
  EXPECT_EQ(a->GetFieldAllocateSize(), 8000);

  auto again = Reload();
  ASSERT_EQ(again->tables.size(), 3u);
  EXPECT_EQ(again->LastPageID(), c->TablePageID());
  EXPECT_EQ(again->Find("c")->TablePageID(), c->TablePageID());
  EXPECT_EQ(core::Internals(again->Find("c")).Field.size(), fields.size());
  // The reloaded directory appends behind the last record.
  Table* d = nullptr;
  ASSERT_TRUE(again->Create("d", fields, &d).ok());
  // Room is left behind "c", which ends at 8100, so no third page is needed. This holds only if
  // loading restored both the last page and its used size.
  EXPECT_EQ(d->TablePageID(), c->TablePageID());
}

TEST_F(TablePageTest, UnreadableDirectoryPageFailsCreateWithoutChanges) {
  MustCreate("a", EmployeeFields());
  const uint32_t pid = dir.LastPageID();
  // A copy of the bytes, not a pointer, so that a later write to the page would show up in the
  // comparison.
  const Bytes before = *mem.Page(pid);
  mem.SetUnreadable(pid);
  const uint32_t next = mem.NextPage();
  Error e = dir.Create("b", EmployeeFields());
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("injected failure"), std::string::npos) << e.ToString();
  // The directory page has to be read before any data, heap or catalogue page is allocated;
  // otherwise a failed Create would leave pages behind that no table owns.
  EXPECT_EQ(mem.NextPage(), next);
  EXPECT_EQ(*mem.Page(pid), before);
  EXPECT_EQ(dir.Find("b"), nullptr);
  EXPECT_FALSE(dir.Drop("a").ok());

  mem.SetUnreadable(pid, false);
  // The same object works again once the page is readable. Had the failed attempt registered "b",
  // this would be refused as an existing table.
  EXPECT_TRUE(dir.Create("b", EmployeeFields()).ok());
}

TEST_F(TablePageTest, DamagedDirectoryLoadsWhatItCan) {
  MustCreate("a", EmployeeFields());
  MustCreate("b", EmployeeFields());
  MustCreate("c", EmployeeFields());
  const uint32_t pid = dir.hdr.PageID;
  const Bytes good = *mem.Page(pid);
  // Start of the second record, 356. Its schema size is the 16-bit value at byte 58 of the record,
  // and the position of "c" follows from it, so a bad size in "b" hides "c" too and only "a"
  // loads.
  const uint32_t recB = 20 + 80 + 256;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    size_t loaded;
  } cases[] = {
      {"schema area of b runs past the page", [&](Bytes& p) { util::StoreLE16(p.data() + recB + 58, 20000); }, 1},
      {"UseSize past the page", [](Bytes& p) { util::StoreLE32(p.data() + 16, 20000); }, 0},
      {"not a directory page", [](Bytes& p) { p[0] = page::kPageTypeData; }, 0},
      {"chain loops back to itself", [&](Bytes& p) { util::StoreLE32(p.data() + 12, pid); }, 3},
      {"schema chain of a points at a foreign page",
       [&](Bytes& p) {
         // The schema area of "a" spans 100 to 356, and its last six bytes hold a page id and a
         // 16-bit offset. Here they point back into the directory page itself, yet the three
         // tables must still load.
         util::StoreLE32(p.data() + 100 + 250, pid);
         util::StoreLE16(p.data() + 100 + 254, 100);
       },
       3},
  };
  for (const auto& c : cases) {
    *mem.MutablePage(pid) = good;
    // Damage is applied to a restored page, so the cases do not add up and their order does not
    // matter. The looping chain must both end and load its three tables only once.
    c.damage(*mem.MutablePage(pid));
    auto again = Reload();
    EXPECT_EQ(again->tables.size(), c.loaded) << c.what;
  }
}

}  // namespace
}  // namespace orvn::core

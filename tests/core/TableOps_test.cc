// ctest-label: indexes
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "DB/core/table_state.h"
#include "DB/core/TablePage.h"
#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/packed_handler.h"
#include "DB/core/index/primary_handler.h"
#include "DB/core/index/registry.h"
#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"

namespace orvn::core {
namespace {

using types::FieldInfo;
using types::FieldValue;

constexpr uint8_t kBTree = page::kIndexSecondaryBTree;

struct Emp {
  std::string name;
  uint64_t age = 0;
  uint64_t score = 0;
  std::string dept;
};

Bytes Padded(const std::string& s, size_t width) {
  Bytes b(width, 0);
  std::copy_n(s.begin(), std::min(s.size(), width), b.begin());
  return b;
}
Bytes IntKey(uint64_t v) { return util::EncodeBE64(v); }
Bytes DeptKey(const std::string& d) { return Padded(d, 16); }

std::vector<FieldValue> Values(uint64_t id, const Emp& e) {
  return {{"_id", id}, {"Name", Padded(e.name, 32)}, {"Age", e.age}, {"Score", e.score}, {"Dept", DeptKey(e.dept)}};
}

const std::vector<FieldInfo> kEmpFields = {{types::kInt64, "_id"},
                                           {types::k32Byte, "Name"},
                                           {types::kInt64, "Age"},
                                           {types::kInt64, "Score"},
                                           {types::k16Byte, "Dept"}};

// An employee table with a primary index on _id and secondary B+trees on
// Age and Dept, next to a model of what it should hold.
class TableOpsFixture : public ::testing::Test {
 protected:
  void SetUp() override { t = MakeTable("emp"); }

  Table* MakeTable(std::string_view name) {
    Table* tbl = nullptr;
    EXPECT_TRUE(dir.Create(name, kEmpFields, &tbl).ok());
    if (!tbl) return nullptr;
    const uint8_t f0[] = {0}, f2[] = {2}, f4[] = {4};
    EXPECT_TRUE(tbl->CreateIndex("pk", primaryType, f0).ok());
    EXPECT_TRUE(tbl->CreateIndex("age", kBTree, f2).ok());
    EXPECT_TRUE(tbl->CreateIndex("dept", kBTree, f4).ok());
    core::Internals(tbl).onWrite = [this] { writes++; };
    return tbl;
  }

  uint64_t Insert(const Emp& e) {
    const uint64_t id = t->NextPrimaryID();
    uint64_t got = 0;
    Error err = t->InsertRow(Values(id, e), &got);
    EXPECT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(got, id);
    EXPECT_EQ(model.count(id), 0u) << "id " << id << " handed out twice";
    model[id] = e;
    return id;
  }

  // The row the named index finds, as (id, Emp); nullopt when none.
  std::optional<std::pair<uint64_t, Emp>> Find(std::string_view index, const Bytes& key) {
    std::vector<FieldValue> row;
    if (!t->SearchByIndex(index, key, &row).ok()) return std::nullopt;
    EXPECT_EQ(row.size(), 5u);
    if (row.size() != 5) return std::nullopt;
    auto str = [](const types::AnyValue& v) { return util::BytesToString(std::get<Bytes>(v).data(), std::get<Bytes>(v).size()); };
    Emp e{str(row[1].Value), std::get<uint64_t>(row[2].Value), std::get<uint64_t>(row[3].Value), str(row[4].Value)};
    return std::make_pair(std::get<uint64_t>(row[0].Value), e);
  }

  index::IndexHandler* Handler(const IndexMeta& m) { return index::Compose().GetHandler(m.IndexType); }

  // The primary ids a secondary index lists between lo and hi (both
  // inclusive, nullopt: open), in scan order.
  std::vector<uint64_t> ScanIds(std::string_view index, const index::Bound& lo, const index::Bound& hi) {
    IndexMeta* m = core::Internals(t).indexMeta.findIndexMetaByName(index);
    EXPECT_NE(m, nullptr);
    std::vector<uint64_t> ids;
    if (!m) return ids;
    EXPECT_FALSE(Handler(*m)->RangeScan(*core::Internals(t).handle, m->EntryPage, lo, hi, true, true, false,
                                        [&](std::span<const uint8_t> b) {
                                          EXPECT_EQ(b.size(), 8u);
                                          ids.push_back(util::LoadBE64(b.data()));
                                          return true;
                                        }));
    return ids;
  }

  // Every index holds exactly the (key, primary id) pairs of the live rows:
  // the primary index the rows themselves, each secondary index one entry
  // per row under the row's key.
  void ExpectIndexesMatchModel() {
    IndexMeta* pm = core::Internals(t).indexMeta.findIndexMetaByName("pk");
    ASSERT_NE(pm, nullptr);
    std::map<uint64_t, uint64_t> primaryPairs;  // key -> pk
    std::map<uint64_t, uint64_t> ages;          // pk -> Age read from the stored row
    EXPECT_FALSE(Handler(*pm)->RangeScan(*core::Internals(t).handle, pm->EntryPage, std::nullopt, std::nullopt, true, true, false,
                                         [&](std::span<const uint8_t> s) {
                                           EXPECT_GE(s.size(), 9u + 8 + 32 + 8);
                                           const uint64_t pk = util::LoadBE64(s.data());
                                           primaryPairs[util::LoadBE64(s.data() + 9)] = pk;
                                           ages[pk] = util::LoadBE64(s.data() + 9 + 8 + 32);
                                           return true;
                                         }));
    std::map<uint64_t, uint64_t> wantPairs;
    std::map<uint64_t, uint64_t> wantAges;
    std::map<uint64_t, std::vector<uint64_t>> byAge;
    std::map<std::string, std::vector<uint64_t>> byDept;
    for (const auto& [id, e] : model) {
      wantPairs[id] = id;
      wantAges[id] = e.age;
      byAge[e.age].push_back(id);
      byDept[e.dept].push_back(id);
    }
    EXPECT_EQ(primaryPairs, wantPairs);
    EXPECT_EQ(ages, wantAges);

    auto sorted = [](std::vector<uint64_t> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    std::vector<uint64_t> all;
    for (const auto& [id, e] : model) all.push_back(id);
    EXPECT_EQ(sorted(ScanIds("age", std::nullopt, std::nullopt)), all);
    EXPECT_EQ(sorted(ScanIds("dept", std::nullopt, std::nullopt)), all);
    for (const auto& [age, ids] : byAge) {
      EXPECT_EQ(sorted(ScanIds("age", IntKey(age), IntKey(age))), ids) << "age " << age;
    }
    for (const auto& [d, ids] : byDept) {
      EXPECT_EQ(sorted(ScanIds("dept", DeptKey(d), DeptKey(d))), ids) << "dept " << d;
    }
    EXPECT_EQ(t->TotalRows(), model.size());
  }

  // The primary index's kind: its layout.
  uint8_t primaryType = page::kIndexPrimary;
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
  std::map<uint64_t, Emp> model;
  int writes = 0;
  // Directories loaded afresh by a test, kept while their tables are used.
  std::vector<std::unique_ptr<TablePage>> dirs;
};

// The cases every layout of the primary index passes.
class TableOpsTest : public TableOpsFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    primaryType = GetParam();
    TableOpsFixture::SetUp();
  }
};

// The cases of the specified layout's own ways: one row per data page.
using SpecifiedTableOpsTest = TableOpsFixture;

TEST_P(TableOpsTest, InsertSearchUpdateDeleteKeepEveryIndexExact) {
  const char* depts[] = {"eng", "ops", "sales"};
  for (uint64_t i = 0; i < 30; i++) Insert({"e" + std::to_string(i), 20 + i % 5, i * 10, depts[i % 3]});
  EXPECT_EQ(t->TotalRows(), 30u);
  ExpectIndexesMatchModel();

  // Search through each index.
  auto byId = Find("pk", IntKey(7));
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->first, 7u);
  EXPECT_EQ(byId->second.name, "e6");
  for (auto [index, key] : {std::pair{"age", IntKey(22)}, std::pair{"dept", DeptKey("ops")}}) {
    auto hit = Find(index, key);
    ASSERT_TRUE(hit) << index;
    EXPECT_EQ(model.at(hit->first).name, hit->second.name) << index;
  }

  // Update: a changed Age and Dept move the entries, an unchanged key stays.
  writes = 0;
  Emp moved = model[5];
  moved.age = 99;
  moved.dept = "legal";
  moved.score = 1;
  ASSERT_TRUE(t->UpdateRow("pk", IntKey(5), Values(5, moved)).ok());
  model[5] = moved;
  Emp sameKeys = model[6];
  sameKeys.name = "renamed";
  ASSERT_TRUE(t->UpdateRow("pk", IntKey(6), Values(6, sameKeys)).ok());
  model[6] = sameKeys;
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(Find("age", IntKey(99))->first, 5u);
  EXPECT_EQ(Find("dept", DeptKey("legal"))->second.score, 1u);
  EXPECT_EQ(Find("pk", IntKey(6))->second.name, "renamed");
  ExpectIndexesMatchModel();

  // Delete through the primary index and through each secondary index.
  writes = 0;
  ASSERT_TRUE(t->DeleteRow("pk", IntKey(10)).ok());
  model.erase(10);
  ASSERT_TRUE(t->DeleteRow("age", IntKey(99)).ok());  // only row 5 has it
  model.erase(5);
  auto victim = Find("dept", DeptKey("sales"));
  ASSERT_TRUE(victim);
  ASSERT_TRUE(t->DeleteRow("dept", DeptKey("sales")).ok());
  model.erase(victim->first);
  EXPECT_EQ(writes, 3);
  EXPECT_FALSE(Find("pk", IntKey(10)));
  EXPECT_FALSE(Find("age", IntKey(99)));
  ExpectIndexesMatchModel();
}

TEST_P(TableOpsTest, RefusalsAndMissesChangeNothing) {
  for (uint64_t i = 0; i < 5; i++) Insert({"e", 30 + i, i, "eng"});
  writes = 0;
  Emp rekeyed = model[2];
  rekeyed.age = 77;
  struct Case {
    const char* what;
    std::function<Error()> op;
    Error want;
  };
  const Case cases[] = {
      {"search unknown index",
       [&] {
         std::vector<FieldValue> out;
         return t->SearchByIndex("nope", IntKey(1), &out);
       },
       ErrIndexNotFound},
      {"search missing key",
       [&] {
         std::vector<FieldValue> out;
         return t->SearchByIndex("age", IntKey(1000), &out);
       },
       ErrFieldNotFound},
      // A misspelt index name is not a missing row.
      {"delete unknown index", [&] { return t->DeleteRow("nope", IntKey(1)); }, ErrIndexNotFound},
      {"update unknown index", [&] { return t->UpdateRow("nope", IntKey(2), Values(2, model[2])); },
       ErrIndexNotFound},
      {"delete missing primary key", [&] { return t->DeleteRow("pk", IntKey(1000)); }, ErrFieldNotFound},
      {"delete missing secondary key", [&] { return t->DeleteRow("age", IntKey(1000)); }, ErrFieldNotFound},
      {"update missing row", [&] { return t->UpdateRow("pk", IntKey(1000), Values(1000, rekeyed)); },
       ErrFieldNotFound},
      // The primary-key field may not change; Age must not move either.
      {"update changing the primary key", [&] { return t->UpdateRow("pk", IntKey(2), Values(9, rekeyed)); },
       index::errKeyChanged},
  };
  for (const auto& c : cases) {
    Error e = c.op();
    EXPECT_TRUE(e == c.want) << c.what << ": " << e.ToString();
  }
  EXPECT_EQ(writes, 0);
  ExpectIndexesMatchModel();
}

// The row count lives in the table's record on the directory page: a write
// whose count cannot be saved there fails, and the count stays as it was.
TEST_P(TableOpsTest, ARowCountThatCannotBeSavedFailsTheWrite) {
  const uint64_t id = Insert({"e", 30, 1, "eng"});
  mem.SetUnreadable(t->TablePageID());
  Error e = t->InsertRow(Values(t->NextPrimaryID(), {"f", 31, 2, "ops"}));
  EXPECT_TRUE(e) << "insert";
  EXPECT_EQ(t->TotalRows(), 1u);
  e = t->DeleteRow("pk", IntKey(id));
  EXPECT_TRUE(e) << "delete";
  EXPECT_EQ(t->TotalRows(), 1u);
}

// Values must be of the kind their column is written from: anything else
// would be stored as zeros. Text is a byte column's value as much as bytes.
TEST_P(TableOpsTest, ValuesOfAnotherKindThanTheirColumnAreRefused) {
  const uint64_t id = t->NextPrimaryID();
  ASSERT_FALSE(t->InsertRow({{"_id", id}, {"Name", std::string("Ann")}, {"Age", uint64_t{30}}, {"Score", uint64_t{1}},
                             {"Dept", std::string("ops")}}));
  model[id] = Emp{"Ann", 30, 1, "ops"};
  auto found = Find("dept", DeptKey("ops"));
  ASSERT_TRUE(found.has_value()) << "the text reached the index";
  EXPECT_EQ(found->second.name, "Ann");
  ExpectIndexesMatchModel();

  struct Case {
    const char* what;
    std::vector<FieldValue> values;
  } cases[] = {
      {"a signed 64-bit integer into an 8-byte column", {{"_id", id + 1}, {"Age", int64_t{30}}}},
      {"a floating-point number into an 8-byte column", {{"_id", id + 1}, {"Score", 2.5}}},
      {"a number into a byte column", {{"_id", id + 1}, {"Dept", uint64_t{7}}}},
      {"bytes into an integer column", {{"_id", id + 1}, {"Age", Padded("30", 8)}}},
      {"no value at all", {{"_id", id + 1}, {"Age", types::AnyValue{}}}},
  };
  for (const Case& c : cases) {
    Error e = t->InsertRow(c.values);
    EXPECT_TRUE(e.Is(ErrWrongValueKind)) << c.what << ": " << e.ToString();
    auto upd = c.values;
    upd[0].Value = id;
    e = t->UpdateRow("pk", IntKey(id), upd);
    EXPECT_TRUE(e.Is(ErrWrongValueKind)) << c.what << " (update): " << e.ToString();
  }
  EXPECT_EQ(t->TotalRows(), 1u);
  ExpectIndexesMatchModel();
}

TEST_P(TableOpsTest, IndexDefinitionsTheTableCannotHoldAreRefused) {
  for (uint64_t i = 0; i < 3; i++) Insert({"e", 30 + i, i, "eng"});
  ASSERT_TRUE(t->DropField("Score").ok());  // master index 3
  writes = 0;
  struct Case {
    const char* what;
    uint8_t type;
    Bytes fields;
    Error want;
  } cases[] = {
      {"unknown index type", 9, {2}, ErrUnknownIndexType},
      {"field past the list", kBTree, {5}, ErrIndexFieldOutOfRange},
      {"second field past the list", kBTree, {2, 200}, ErrIndexFieldOutOfRange},
      {"dropped field", kBTree, {3}, ErrFieldNotFound},
      {"dropped second field", kBTree, {2, 3}, ErrFieldNotFound},
  };
  const uint32_t catPage = core::Internals(t).indexMeta.lastPageID;
  for (const auto& c : cases) {
    const uint64_t saves = mem.Saves();
    const Bytes before = *mem.Page(catPage);
    EXPECT_EQ(t->CreateIndex("ix", c.type, c.fields), c.want) << c.what;
    EXPECT_EQ(mem.Saves(), saves) << c.what;
    EXPECT_EQ(*mem.Page(catPage), before) << c.what;
    EXPECT_EQ(core::Internals(t).indexMeta.metas.size(), 3u) << c.what;
  }
  EXPECT_EQ(writes, 0);
  const uint8_t name[] = {1};
  ASSERT_TRUE(t->CreateIndex("ix", kBTree, name).ok());
  std::vector<FieldValue> row;
  EXPECT_TRUE(t->SearchByIndex("ix", Padded("e", 32), &row).ok()) << "the index was filled from the rows";
}

// Columns given by name are the fields at those positions; a name that is no
// live column is refused, naming it, before anything is written.
TEST_P(TableOpsTest, IndexesByColumnName) {
  for (uint64_t i = 0; i < 6; i++) Insert({"e" + std::to_string(i), 30 + i % 3, 100 + i, i % 2 ? "eng" : "ops"});
  ASSERT_TRUE(t->DropField("Score").ok());
  struct Case {
    std::vector<std::string> columns;
    const char* message;
  } refused[] = {
      {{"Agee"}, "column \"Agee\": 字段未找到"},
      {{"age"}, "column \"age\": 字段未找到"},  // names match exactly
      {{"Score"}, "column \"Score\": 字段未找到"},  // dropped
      {{"Dept", ""}, "column \"\": 字段未找到"},
  };
  const uint32_t catPage = core::Internals(t).indexMeta.lastPageID;
  for (const auto& c : refused) {
    const uint64_t saves = mem.Saves();
    const Bytes before = *mem.Page(catPage);
    Error e = t->CreateIndex("ix", kBTree, std::span<const std::string>(c.columns));
    EXPECT_TRUE(e.Is(ErrFieldNotFound)) << e.ToString();
    EXPECT_EQ(e.ToString(), c.message);
    EXPECT_EQ(mem.Saves(), saves) << c.message;
    EXPECT_EQ(*mem.Page(catPage), before) << c.message;
  }
  EXPECT_EQ(core::Internals(t).indexMeta.metas.size(), 3u);

  IndexMeta byName, pair;
  ASSERT_TRUE(t->CreateIndex("byname", kBTree, {"Name"}, &byName).ok());
  EXPECT_EQ(Bytes(byName.FieldIDs.begin(), byName.FieldIDs.begin() + byName.FieldCnt), Bytes{1});
  const std::vector<std::string> two = {"Dept", "Age"};
  ASSERT_TRUE(t->CreateIndex("deptage", kBTree, std::span<const std::string>(two), &pair).ok());
  EXPECT_EQ(Bytes(pair.FieldIDs.begin(), pair.FieldIDs.begin() + pair.FieldCnt), (Bytes{4, 2}));
  std::vector<FieldValue> row;
  ASSERT_TRUE(t->SearchByIndex("byname", Padded("e4", 32), &row).ok()) << "the index was filled from the rows";
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[2].Value, types::AnyValue(uint64_t{31}));
}

TEST_P(TableOpsTest, RowsAreRefusedByATableWithoutPrimaryIndex) {
  // Secondary indexes only, or none: nothing would keep the row.
  Table* bare = nullptr;
  ASSERT_TRUE(dir.Create("bare", kEmpFields, &bare).ok());
  Table* secondaryOnly = nullptr;
  ASSERT_TRUE(dir.Create("secondary", kEmpFields, &secondaryOnly).ok());
  const uint8_t f2[] = {2};
  ASSERT_TRUE(secondaryOnly->CreateIndex("age", kBTree, f2).ok());
  for (Table* tbl : {bare, secondaryOnly}) {
    int calls = 0;
    core::Internals(tbl).onWrite = [&calls] { calls++; };
    const uint64_t saves = mem.Saves();
    uint64_t pk = 99;
    EXPECT_EQ(tbl->InsertRow(Values(1, {"e", 30, 1, "eng"}), &pk), ErrNoPrimaryIndex);
    EXPECT_EQ(pk, 99u);
    EXPECT_EQ(tbl->TotalRows(), 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(mem.Saves(), saves);
  }
}

TEST_P(TableOpsTest, HandlerErrorDuringUpdateIsReported) {
  Insert({"a", 30, 1, "eng"});
  // The Age index cannot be read, so its entry cannot move: the update says
  // so instead of reporting success; the other indexes still follow.
  IndexMeta* age = core::Internals(t).indexMeta.findIndexMetaByName("age");
  ASSERT_NE(age, nullptr);
  mem.SetUnreadable(age->EntryPage);
  Emp e = model[1];
  e.age = 31;
  e.dept = "ops";
  writes = 0;
  Error err = t->UpdateRow("pk", IntKey(1), Values(1, e));
  mem.SetUnreadable(age->EntryPage, false);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(writes, 1);  // the stored row was replaced
  EXPECT_EQ(Find("dept", DeptKey("ops"))->first, 1u);
  EXPECT_EQ(Find("pk", IntKey(1))->second.age, 31u);
}

TEST_P(TableOpsTest, DeleteFailsWhenAnIndexCannotBeRead) {
  Insert({"a", 30, 1, "eng"});
  // The row must not go while an entry naming it stays behind.
  IndexMeta* age = core::Internals(t).indexMeta.findIndexMetaByName("age");
  ASSERT_NE(age, nullptr);
  mem.SetUnreadable(age->EntryPage);
  Error err = t->DeleteRow("pk", IntKey(1));
  mem.SetUnreadable(age->EntryPage, false);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(page::ErrNotFound)) << err.ToString();
  EXPECT_TRUE(Find("pk", IntKey(1)).has_value());
}

TEST_P(TableOpsTest, DuplicateKeysSpanningLeaves) {
  // 16-byte Age entries: a leaf holds 1022, so 1100 equal ages span leaves.
  for (uint64_t i = 0; i < 1100; i++) Insert({"x", 40, i, i % 2 ? "a" : "b"});
  for (uint64_t i = 0; i < 20; i++) Insert({"y", 39 + 2 * (i % 2), i, "c"});
  ASSERT_EQ(ScanIds("age", IntKey(40), IntKey(40)).size(), 1100u);

  // Deletes through the primary index among the equal keys, both ends.
  for (uint64_t id : {1ul, 2ul, 500ul, 1023ul, 1024ul, 1099ul, 1100ul}) {
    ASSERT_TRUE(t->DeleteRow("pk", IntKey(id)).ok()) << id;
    model.erase(id);
  }
  // Deletes through the Age index: each removes the row the index finds.
  for (int i = 0; i < 5; i++) {
    auto victim = Find("age", IntKey(40));
    ASSERT_TRUE(victim);
    ASSERT_TRUE(t->DeleteRow("age", IntKey(40)).ok());
    model.erase(victim->first);
    EXPECT_FALSE(Find("pk", IntKey(victim->first)));
  }
  // Rows whose entries lie in the second leaf move to another age.
  for (uint64_t id : {1050ul, 1090ul, 1098ul}) {
    Emp e = model.at(id);
    e.age = 41;
    ASSERT_TRUE(t->UpdateRow("pk", IntKey(id), Values(id, e)).ok()) << id;
    model[id] = e;
  }
  ExpectIndexesMatchModel();
}

TEST_P(TableOpsTest, IndexCreatedAfterRowsFindsThem) {
  for (uint64_t i = 0; i < 40; i++) Insert({"e", 20 + i % 4, 100 + i, i % 2 ? "eng" : "ops"});
  ASSERT_TRUE(t->DeleteRow("pk", IntKey(3)).ok());  // builds the primary link
  model.erase(3);

  const uint8_t f3[] = {3}, f4[] = {4};
  IndexMeta score;
  ASSERT_TRUE(t->CreateIndex("score", kBTree, f3, &score).ok());
  EXPECT_NE(score.EntryPage, 0u);
  ASSERT_TRUE(t->CreateIndex("deptchain", page::kIndexComposeChain, f4).ok());

  std::vector<uint64_t> all;
  for (const auto& [id, e] : model) all.push_back(id);
  auto ids = ScanIds("score", std::nullopt, std::nullopt);
  EXPECT_EQ(ids, all);  // scores ascend with the ids
  auto hit = Find("score", IntKey(120));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 21u);
  auto chainHit = Find("deptchain", DeptKey("eng"));
  ASSERT_TRUE(chainHit);
  EXPECT_EQ(chainHit->second.dept, "eng");

  // A delete through the new index removes the row from every index.
  ASSERT_TRUE(t->DeleteRow("score", IntKey(120)).ok());
  model.erase(21);
  EXPECT_FALSE(Find("pk", IntKey(21)));
  EXPECT_EQ(ScanIds("score", IntKey(120), IntKey(120)), std::vector<uint64_t>{});
  ExpectIndexesMatchModel();
}

TEST_P(TableOpsTest, IdsNeverRepeatAfterDeletes) {
  for (int i = 0; i < 20; i++) Insert({"e", 30, 0, "eng"});
  for (uint64_t id = 3; id <= 12; id++) {
    ASSERT_TRUE(t->DeleteRow("pk", IntKey(id)).ok());
    model.erase(id);
  }
  std::vector<uint64_t> fresh;
  for (int i = 0; i < 5; i++) fresh.push_back(Insert({"n", 31, 0, "ops"}));
  EXPECT_EQ(fresh, (std::vector<uint64_t>{21, 22, 23, 24, 25}));
  EXPECT_EQ(t->TotalRows(), 15u);
  ExpectIndexesMatchModel();

  // Loaded afresh, the table reads the largest id from its primary index.
  TablePage again(mem);
  again.Init(dir.hdr.PageID);
  Table* r = again.Find("emp");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->NextPrimaryID(), 26u);
}

// The table as a fresh load from the same pages would see it.
Table* Reloaded(testing::MemHandle& mem, TablePage* dir, std::unique_ptr<TablePage>* keep, std::string_view name) {
  *keep = std::make_unique<TablePage>(mem);
  (*keep)->Init(dir->hdr.PageID);
  return (*keep)->Find(name);
}

TEST_P(TableOpsTest, AfterAReloadTheNextIdFollowsTheLargestKeyPresent) {
  for (int i = 0; i < 10; i++) Insert({"e", 30, 0, "eng"});
  for (uint64_t id : {9, 10}) {
    ASSERT_TRUE(t->DeleteRow("pk", IntKey(id)).ok());
    model.erase(id);
  }
  // Loaded, the table remembers every id it handed out...
  EXPECT_EQ(t->NextPrimaryID(), 11u);
  // ...loaded afresh, it knows the largest key present: the ids deleted
  // from the top end are handed out again (no row holds them).
  std::unique_ptr<TablePage> again;
  Table* r = Reloaded(mem, &dir, &again, "emp");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->NextPrimaryID(), 9u);
}

TEST_P(TableOpsTest, AnExplicitKeyBelowTheLargestIsTheRowsIdAndSurvivesAReload) {
  for (int i = 0; i < 10; i++) Insert({"e", 30 + static_cast<uint64_t>(i), 0, "eng"});
  ASSERT_TRUE(t->DeleteRow("pk", IntKey(5)).ok());
  model.erase(5);
  // Back under its old key, with an age no other row has.
  uint64_t pk = 0;
  ASSERT_TRUE(t->InsertRow(Values(5, {"back", 99, 0, "ops"}), &pk).ok());
  EXPECT_EQ(pk, 5u);
  model[5] = {"back", 99, 0, "ops"};
  ExpectIndexesMatchModel();

  std::unique_ptr<TablePage> again;
  t = Reloaded(mem, &dir, &again, "emp");
  ASSERT_NE(t, nullptr);
  // The next id is no id a row holds.
  EXPECT_EQ(Insert({"new", 100, 0, "ops"}), 11u);
  auto found = Find("age", IntKey(99));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 5u);
  EXPECT_EQ(found->second.name, "back");
  ExpectIndexesMatchModel();
}

TEST_P(TableOpsTest, IdsRunOutAtTheLargestValueAndKeysStillWork) {
  Insert({"e", 30, 0, "eng"});
  const uint64_t top = UINT64_MAX;
  uint64_t pk = 0;
  ASSERT_TRUE(t->InsertRow(Values(top, {"top", 31, 0, "eng"}), &pk).ok());
  EXPECT_EQ(pk, top);
  model[top] = {"top", 31, 0, "eng"};
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "loaded" : "reloaded");
    EXPECT_EQ(t->NextPrimaryID(), 0u) << "no id is left to hand out";
    // A row that brings no key (0) needs the next id: refused, nothing
    // changes.
    writes = 0;
    const uint64_t rows = t->TotalRows();
    EXPECT_EQ(t->InsertRow(Values(0, {"nokey", 32, 0, "eng"}), &pk), ErrPrimaryIDsExhausted);
    EXPECT_EQ(t->TotalRows(), rows);
    EXPECT_EQ(writes, 0);
    // Rows that bring their key go in.
    const uint64_t key = 7 + static_cast<uint64_t>(pass);
    ASSERT_TRUE(t->InsertRow(Values(key, {"seven", 33, 0, "eng"}), &pk).ok());
    EXPECT_EQ(pk, key);
    model[key] = {"seven", 33, 0, "eng"};
    ExpectIndexesMatchModel();
    std::unique_ptr<TablePage> again;
    t = Reloaded(mem, &dir, &again, "emp");
    ASSERT_NE(t, nullptr);
    dirs.push_back(std::move(again));
  }
}

TEST_P(TableOpsTest, ResolveByPKGoesThroughTheTreeWhileRowsAreKeyedByTheirId) {
  for (uint64_t i = 0; i < 300; i++) Insert({"e", i % 7, i, "eng"});
  // Rows keyed by their own id: each look-up reads the tree's path and one
  // data page, and no page map is built.
  for (uint64_t id : {1ul, 150ul, 300ul}) {
    const uint64_t reads = mem.Reads();
    auto row = core::Internals(t).indexMeta.ResolveByPK(id, core::Internals(t).Field);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(util::LoadBE64(row->data()), id);
    EXPECT_LT(mem.Reads() - reads, 10u) << id;
  }
  EXPECT_FALSE(core::Internals(t).indexMeta.primaryRangesLoaded);

  // The one row keyed 0 has an id of its own, and is found by it too.
  uint64_t zeroID = 0;
  ASSERT_TRUE(t->InsertRow(Values(0, {"zero", 77, 0, "eng"}), &zeroID).ok());
  ASSERT_NE(zeroID, 0u);
  auto zero = core::Internals(t).indexMeta.ResolveByPK(zeroID, core::Internals(t).Field);
  ASSERT_TRUE(zero);
  EXPECT_EQ(util::LoadBE64(zero->data() + 9), 0u);
  ASSERT_TRUE(t->DeleteRow("age", IntKey(77)).ok()) << "through a secondary index, by its id";
  EXPECT_FALSE(Find("pk", IntKey(0)));
  EXPECT_FALSE(core::Internals(t).indexMeta.ResolveByPK(uint64_t{1} << 40, core::Internals(t).Field));
}

// Rows whose key field is not their primary id (files written while ids were
// counted apart from the keys hold such rows): the tree leads elsewhere (or
// nowhere) and the page map finds them.
TEST_F(SpecifiedTableOpsTest, RowsKeyedApartFromTheirIdAreFoundThroughThePageMap) {
  Table* other = MakeTable("swapped");
  ASSERT_NE(other, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> stored;  // (primary id, key)
  for (uint64_t i = 1; i <= 50; i++) {
    const uint64_t key = 5000 - 7 * i;
    const Bytes row = other->serializeRow(Values(key, {"s", i, i, "ops"}));
    ASSERT_TRUE(core::Internals(other).indexMeta.InsertRow(core::Internals(other).Field, i, row, core::Internals(other).activeVersion, core::Internals(other).versions).ok());
    stored.push_back({i, key});
  }
  for (const auto& [pk, key] : stored) {
    auto row = core::Internals(other).indexMeta.ResolveByPK(pk, core::Internals(other).Field);
    ASSERT_TRUE(row) << pk;
    EXPECT_EQ(util::LoadBE64(row->data()), pk);
    EXPECT_EQ(util::LoadBE64(row->data() + 9), key);
  }
  EXPECT_TRUE(core::Internals(other).indexMeta.primaryRangesLoaded);
  EXPECT_FALSE(core::Internals(other).indexMeta.ResolveByPK(uint64_t{1} << 40, core::Internals(other).Field));
}

TEST_F(SpecifiedTableOpsTest, ResolveByPKReadsOneDataPageAndFollowsWrites) {
  for (uint64_t i = 0; i < 200; i++) Insert({"e", i, i, "eng"});
  ASSERT_TRUE(Find("age", IntKey(10)));
  // An id the tree does not lead to fills the cache.
  ASSERT_FALSE(core::Internals(t).indexMeta.ResolveByPK(uint64_t{1} << 40, core::Internals(t).Field));
  ASSERT_TRUE(core::Internals(t).indexMeta.primaryRangesLoaded);
  // Writes keep the cache in step instead of dropping it.
  for (uint64_t i = 0; i < 10; i++) Insert({"n", 1000 + i, i, "ops"});
  for (uint64_t id : {1ul, 100ul, 205ul}) {
    ASSERT_TRUE(t->DeleteRow("pk", IntKey(id)).ok());
    model.erase(id);
  }
  EXPECT_TRUE(core::Internals(t).indexMeta.primaryRangesLoaded);
  const auto kept = core::Internals(t).indexMeta.primaryRanges;
  const auto keptDPs = core::Internals(t).indexMeta.primaryDPs;
  for (const auto& [id, e] : model) {
    const uint64_t reads = mem.Reads();
    auto row = core::Internals(t).indexMeta.ResolveByPK(id, core::Internals(t).Field);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(util::LoadBE64(row->data()), id);
    EXPECT_EQ(mem.Reads() - reads, 1u) << id;
  }
  EXPECT_FALSE(core::Internals(t).indexMeta.ResolveByPK(100, core::Internals(t).Field));
  // Built afresh, the cache is what the writes made of it.
  core::Internals(t).indexMeta.dropPrimaryCache();
  ASSERT_FALSE(core::Internals(t).indexMeta.ResolveByPK(uint64_t{1} << 40, core::Internals(t).Field));
  ASSERT_EQ(core::Internals(t).indexMeta.primaryRanges.size(), kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    EXPECT_EQ(core::Internals(t).indexMeta.primaryRanges[i].minPK, kept[i].minPK);
    EXPECT_EQ(core::Internals(t).indexMeta.primaryRanges[i].maxPK, kept[i].maxPK);
    EXPECT_EQ(core::Internals(t).indexMeta.primaryRanges[i].pageID, kept[i].pageID);
  }
  EXPECT_EQ(core::Internals(t).indexMeta.primaryDPs, keptDPs);
}

TEST_P(TableOpsTest, RowOfUnknownVersionIsStoredNowhere) {
  Bytes row = t->serializeRow(Values(1, {"e", 30, 1, "eng"}));
  row[0] = 99;
  ASSERT_TRUE(core::Internals(t).indexMeta.InsertRow(core::Internals(t).Field, 1, row, core::Internals(t).activeVersion, core::Internals(t).versions).ok());
  for (const IndexMeta& m : core::Internals(t).indexMeta.metas) EXPECT_EQ(m.EntryPage, 0u) << m.Name();
}

TEST(ExtractIndexKeyTest, ReadsTheFieldByTheRowsVersion) {
  const std::vector<FieldInfo> fields = {{types::kInt64, "a"}, {0x80 | types::kInt32, "b"}, {types::k16Byte, "c"}};
  std::vector<SchemaVersion> versions = {{1, {0, 1, 2}}, {2, {0, 2}}};
  auto meta = [](uint8_t field) {
    IndexMeta m;
    m.FieldCnt = 1;
    m.FieldIDs[0] = field;
    return m;
  };
  Bytes v1(1 + 8 + 4 + 16, 0);
  v1[0] = 1;
  v1[1 + 8 + 4] = 'c';
  Bytes v2(1 + 8 + 16, 0);
  v2[0] = 2;
  v2[1 + 8] = 'c';
  struct Case {
    const char* what;
    Bytes row;
    uint8_t field;
    std::optional<size_t> wantOffset;  // where the key starts, 16-byte key for field 2
  };
  const Case cases[] = {
      {"field after a dropped one, version 1", v1, 2, 13},
      {"same field, version 2", v2, 2, 9},
      {"dropped field still in version 1", v1, 1, 9},
      {"field not in version 2", v2, 1, std::nullopt},
      {"unknown version", Bytes{7, 0, 0}, 0, std::nullopt},
      {"row too short for the field", Bytes(v1.begin(), v1.end() - 1), 2, std::nullopt},
      {"empty row", Bytes{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = IndexMetaPage::extractIndexKey(c.row, meta(c.field), fields, 1, versions);
    ASSERT_EQ(key.has_value(), c.wantOffset.has_value()) << c.what;
    if (key) {
      EXPECT_EQ(key->data(), c.row.data() + *c.wantOffset) << c.what;
    }
  }
}

// Every page a table reaches goes back to the free list when it is dropped,
// and nothing else does.
TEST_P(TableOpsTest, DropTableFreesExactlyItsPages) {
  // Long field names push the schema onto an overflow page.
  ASSERT_TRUE(t->AddField({types::kInt64, std::string(200, 'p')}).ok());
  ASSERT_TRUE(t->AddField({types::kInt64, std::string(200, 'q')}).ok());
  ASSERT_FALSE(core::Internals(t).overflowPages.empty());
  const uint8_t f4[] = {4};
  ASSERT_TRUE(t->CreateIndex("deptchain", page::kIndexComposeChain, f4).ok());
  // Enough rows to split the primary tree, then deletes that merge leaves.
  for (uint64_t i = 0; i < 1500; i++) Insert({"e", i % 50, i, i % 3 ? "a" : "b"});
  for (uint64_t id = 1; id <= 900; id++) {
    ASSERT_TRUE(t->DeleteRow("pk", IntKey(id)).ok());
    model.erase(id);
  }

  Table* keep = MakeTable("keep");
  ASSERT_NE(keep, nullptr);
  std::swap(t, keep);
  for (uint64_t i = 0; i < 30; i++) Insert({"k", i, i, "z"});
  std::swap(t, keep);

  auto inUse = [&] {
    std::set<uint32_t> s;
    for (uint32_t p = 2; p < mem.NextPage(); p++) s.insert(p);
    for (uint32_t p : mem.FreeList()) s.erase(p);
    return s;
  };
  std::vector<uint32_t> keepList;
  dir.collectTablePages(*keep, &keepList);
  std::set<uint32_t> others(keepList.begin(), keepList.end());
  others.insert(dir.hdr.PageID);
  const std::set<uint32_t> before = inUse();
  std::set<uint32_t> expected;
  std::set_difference(before.begin(), before.end(), others.begin(), others.end(),
                      std::inserter(expected, expected.end()));
  ASSERT_GT(expected.size(), primaryType == page::kIndexPrimary ? 600u : 15u);

  const size_t freedBefore = mem.Freed().size();
  ASSERT_TRUE(dir.Drop("emp").ok());
  std::vector<uint32_t> freedNow(mem.Freed().begin() + static_cast<std::ptrdiff_t>(freedBefore), mem.Freed().end());
  EXPECT_EQ(freedNow.size(), expected.size());
  EXPECT_EQ(std::set<uint32_t>(freedNow.begin(), freedNow.end()), expected);
  EXPECT_EQ(inUse(), others);

  // No page is both free and in use, and the free list holds no page twice.
  std::set<uint32_t> freeSet(mem.FreeList().begin(), mem.FreeList().end());
  EXPECT_EQ(freeSet.size(), mem.FreeList().size());
  for (uint32_t p : others) EXPECT_EQ(freeSet.count(p), 0u) << p;

  // The other table is untouched; the record stays, marked dropped.
  EXPECT_EQ(dir.Find("emp"), nullptr);
  t = keep;
  model.clear();
  for (uint64_t i = 0; i < 30; i++) model[i + 1] = {"k", i, i, "z"};
  ExpectIndexesMatchModel();
  TablePage again(mem);
  again.Init(dir.hdr.PageID);
  EXPECT_EQ(again.Find("emp"), nullptr);
  EXPECT_NE(again.Find("keep"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TableOpsTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

TEST(ComposeRegistryTest, HandlersByType) {
  const auto& c = index::Compose();
  EXPECT_EQ(&c, &index::Compose());
  EXPECT_NE(dynamic_cast<index::PrimaryHandler*>(c.GetHandler(2)), nullptr);
  EXPECT_NE(c.GetHandler(3), nullptr);
  EXPECT_EQ(c.GetHandler(3), c.GetHandler(5));
  EXPECT_NE(c.GetHandler(4), nullptr);
  EXPECT_NE(dynamic_cast<index::PackedHandler*>(c.GetHandler(6)), nullptr);
  EXPECT_EQ(c.GetHandler(7), nullptr);
  EXPECT_NE(c.GetEntryHandler(3), nullptr);
  EXPECT_NE(c.GetEntryHandler(4), nullptr);
  EXPECT_EQ(c.GetEntryHandler(2), nullptr);
}

}  // namespace
}  // namespace orvn::core

namespace orvn::core {
namespace {

// A time-series table whose time index is laid out by hand: the catalogue
// reads such an index by its page layout (entry pages naming data pages),
// whatever handler serves it.
class TimeIndexLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Create("ts", {{types::kInt64, "_ts"}, {types::kInt64, "Value"}}, &t).ok());
    const uint8_t f0[] = {0};
    ASSERT_TRUE(t->CreateIndex("pk_ts", page::kIndexTime, f0).ok());
    // Page A holds ids 1, 2, 5 (a late row with an early time), page B 3, 4.
    uint32_t a = DataPageOf({{1, 100}, {2, 110}, {5, 105}});
    uint32_t b = DataPageOf({{3, 200}, {4, 210}});
    entryPage = mem.NewPage();
    Bytes img(page::kPageSize, 0);
    page::IndexHead h;
    h.Hdr.Type = page::kPageTypeIndexNode;
    h.Hdr.PageID = entryPage;
    h.Hdr.UseSize = page::kIndexHeadSize + 2 * 12;
    h.EntryLen = 12;
    h.Count = 2;
    h.IsLeaf = 1;
    h.Encode(img.data());
    util::StoreBE64(img.data() + 32, 100);
    util::StoreBE32(img.data() + 40, a);
    util::StoreBE64(img.data() + 44, 200);
    util::StoreBE32(img.data() + 52, b);
    ASSERT_TRUE(handle.SavePage(entryPage, img).ok());
    IndexMeta* m = core::Internals(t).indexMeta.findIndexMetaByName("pk_ts");
    m->EntryPage = entryPage;
    ASSERT_TRUE(core::Internals(t).indexMeta.saveMeta(*m).ok());
    dataPages = {a, b};
  }

  uint32_t DataPageOf(const std::vector<std::pair<uint64_t, uint64_t>>& rows) {
    datapage::DataPage p;
    EXPECT_TRUE(datapage::DataPage::New(handle, &p).ok());
    for (auto [pk, ts] : rows) {
      Bytes stored = util::EncodeBE64(pk);
      Bytes row = t->serializeRow({{"_ts", ts}, {"Value", pk * 7}});
      stored.insert(stored.end(), row.begin(), row.end());
      EXPECT_TRUE(p.AppendRow(stored).ok());
    }
    EXPECT_TRUE(p.Save().ok());
    return p.PageID();
  }

  testing::MemHandle mem;
  const page::HandleDb& handle = mem;
  TablePage dir{mem};
  Table* t = nullptr;
  uint32_t entryPage = 0;
  std::vector<uint32_t> dataPages;
};

TEST_F(TimeIndexLayoutTest, ResolveNextIdAndDrop) {
  for (uint64_t pk = 1; pk <= 5; pk++) {
    auto row = core::Internals(t).indexMeta.ResolveByPK(pk, core::Internals(t).Field);
    ASSERT_TRUE(row) << pk;
    auto values = t->deserializeRow(std::span<const uint8_t>(*row).subspan(8));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::get<uint64_t>(values[1].Value), pk * 7);
  }
  EXPECT_FALSE(core::Internals(t).indexMeta.ResolveByPK(6, core::Internals(t).Field));
  EXPECT_EQ(t->NextPrimaryID(), 6u);

  std::set<uint32_t> inUse;
  for (uint32_t p = 2; p < mem.NextPage(); p++) inUse.insert(p);
  inUse.erase(dir.hdr.PageID);
  ASSERT_TRUE(inUse.count(entryPage));
  ASSERT_TRUE(dir.Drop("ts").ok());
  EXPECT_EQ(std::set<uint32_t>(mem.Freed().begin(), mem.Freed().end()), inUse);
  EXPECT_EQ(mem.Freed().size(), inUse.size());
}

}  // namespace
}  // namespace orvn::core

namespace orvn::core {
namespace {

// A time-series table served by the registered time index, end to end
// through the table's row operations, with a secondary index on Value.
TEST(TimeSeriesTableTest, RowOperationsThroughTheTimeIndex) {
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
  ASSERT_TRUE(dir.Create("ts", {{types::kInt64, "_ts"}, {types::kInt64, "Value"}}, &t).ok());
  const uint8_t f0[] = {0}, f1[] = {1};
  ASSERT_TRUE(t->CreateIndex("pk_ts", page::kIndexTime, f0).ok());
  ASSERT_TRUE(t->CreateIndex("idx_value", page::kIndexSecondaryBTree, f1).ok());

  // Times arrive out of order; values repeat.
  const uint64_t times[] = {500, 100, 300, 200, 400};
  std::map<uint64_t, uint64_t> idOfTime;
  for (uint64_t ts : times) {
    uint64_t pk = 0;
    ASSERT_TRUE(t->InsertRow({{"_ts", ts}, {"Value", ts % 200}}, &pk).ok()) << ts;
    idOfTime[ts] = pk;
  }
  EXPECT_EQ(t->TotalRows(), 5u);
  EXPECT_EQ(t->NextPrimaryID(), 6u);

  for (auto [ts, pk] : idOfTime) {
    std::vector<FieldValue> row;
    ASSERT_TRUE(t->SearchByIndex("pk_ts", IntKey(ts), &row).ok()) << ts;
    EXPECT_EQ(std::get<uint64_t>(row[1].Value), ts % 200);
    auto stored = core::Internals(t).indexMeta.ResolveByPK(pk, core::Internals(t).Field);
    ASSERT_TRUE(stored) << pk;
  }

  // Update through the time index keeps the time; delete through the
  // secondary index removes the row from the time index as well.
  ASSERT_TRUE(t->UpdateRow("pk_ts", IntKey(300), {{"_ts", uint64_t{300}}, {"Value", uint64_t{77}}}).ok());
  std::vector<FieldValue> row;
  ASSERT_TRUE(t->SearchByIndex("idx_value", IntKey(77), &row).ok());
  EXPECT_EQ(std::get<uint64_t>(row[0].Value), 300u);
  ASSERT_TRUE(t->SearchByIndex("idx_value", IntKey(100), &row).ok());
  EXPECT_NE(std::get<uint64_t>(row[0].Value), 300u) << "the old value entry moved with the update";

  ASSERT_TRUE(t->DeleteRow("idx_value", IntKey(77)).ok());
  EXPECT_FALSE(t->SearchByIndex("pk_ts", IntKey(300), &row).ok());
  EXPECT_FALSE(core::Internals(t).indexMeta.ResolveByPK(idOfTime[300], core::Internals(t).Field));
  ASSERT_TRUE(t->DeleteRow("pk_ts", IntKey(100)).ok());
  // The secondary index holds exactly the entries of the live rows.
  std::multiset<std::pair<uint64_t, uint64_t>> entries;  // (value, primary id)
  IndexMeta* vm = core::Internals(t).indexMeta.findIndexMetaByName("idx_value");
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(index::Compose()
                  .GetHandler(vm->IndexType)
                  ->RangeScan(mem, vm->EntryPage, std::nullopt, std::nullopt, true, true, false,
                              [&](std::span<const uint8_t> pk) {
                                // The scan hands out primary ids; resolve each row for its value.
                                auto stored = core::Internals(t).indexMeta.ResolveByPK(util::LoadBE64(pk.data()), core::Internals(t).Field);
                                EXPECT_TRUE(stored);
                                if (stored) {
                                  auto v = t->deserializeRow(std::span<const uint8_t>(*stored).subspan(8));
                                  entries.insert({std::get<uint64_t>(v[1].Value), util::LoadBE64(pk.data())});
                                }
                                return true;
                              })
                  .ok());
  std::multiset<std::pair<uint64_t, uint64_t>> want = {
      {100, idOfTime[500]}, {0, idOfTime[200]}, {0, idOfTime[400]}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_EQ(t->NextPrimaryID(), 6u) << "ids are not reused after deletes";

  size_t freedBefore = mem.Freed().size();
  ASSERT_TRUE(dir.Drop("ts").ok());
  EXPECT_GT(mem.Freed().size(), freedBefore);
  std::set<uint32_t> freed(mem.Freed().begin(), mem.Freed().end());
  EXPECT_EQ(freed.size(), mem.Freed().size()) << "no page freed twice";
}

}  // namespace
}  // namespace orvn::core

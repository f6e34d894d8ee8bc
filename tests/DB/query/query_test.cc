// ctest-label: model
// Typed queries: every operator word, values of every native kind, several
// conditions, ordering and paging, with and without a secondary index on the
// compared column.
#include "orvn/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "DB/core/env/mem_env.h"
#include "orvn/table.h"

namespace app {

struct Staff : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int32_t Score = 0;
  uint8_t Grade = 0;
  std::string Dept;
};
ORVN_MODEL(Staff,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Score, "4byte"),
           ORVN_FIELD(Grade, "1byte"),
           ORVN_FIELD(Dept, "16byte"))

}  // namespace app

namespace orvn::DB {
namespace {

using app::Staff;
using Ids = std::vector<uint64_t>;

Ids IdsOf(const std::vector<Staff>& rows) {
  Ids ids;
  for (const Staff& s : rows) ids.push_back(s.ID);
  return ids;
}

Ids Range(uint64_t from, uint64_t to) {
  Ids ids;
  for (uint64_t i = from; i <= to; i++) ids.push_back(i);
  return ids;
}

// Twenty staff: ID i has Age 20 + i, Score 10 * i, Grade i % 4, Dept "Eng"
// for odd i and "Ops" for even i, Name "EmpNN" up to 15 and "BossNN" after.
// The parameter: whether Age has an index, and the layout of the table.
class TypedQueryTest : public ::testing::TestWithParam<std::tuple<bool, Layout>> {
 protected:
  void SetUp() override {
    auto [opened, err] = DB::Open(&env, "q.db", OpenOptions{std::get<1>(GetParam())});
    ASSERT_FALSE(err) << err.ToString();
    db = std::move(opened);
    db->SetAutoCommitDelay(0);
    auto [t, terr] = UseTable<Staff>(*db, "staff");
    ASSERT_FALSE(terr) << terr.ToString();
    staff = std::move(t);
    for (int i = 1; i <= 20; i++) {
      Staff s;
      char name[16];
      std::snprintf(name, sizeof name, "%s%02d", i <= 15 ? "Emp" : "Boss", i);
      s.Name = name;
      s.Age = 20 + i;
      s.Score = 10 * i;
      s.Grade = static_cast<uint8_t>(i % 4);
      s.Dept = i % 2 ? "Eng" : "Ops";
      ASSERT_FALSE(staff.Insert(&s));
    }
    if (std::get<0>(GetParam())) {
      const uint8_t age[] = {2};
      ASSERT_FALSE(staff.CoreTable()->CreateIndex("idx_age", 3, age));
    }
  }

  Ids Run(const Query<Staff>& q) {
    auto [rows, err] = q.Find();
    EXPECT_FALSE(err) << err.ToString();
    return IdsOf(rows);
  }

  Ids Sorted(const Query<Staff>& q) {
    Ids ids = Run(q);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  env::MemEnv env;
  std::unique_ptr<DB> db;
  Table<Staff> staff;
};

Ids AllBut(uint64_t id) {
  Ids ids = Range(1, 20);
  ids.erase(std::find(ids.begin(), ids.end(), id));
  return ids;
}

TEST_P(TypedQueryTest, EveryOperatorWord) {
  struct Case {
    const char* field;
    const char* op;
    types::AnyValue value;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"Age", "=", int64_t{25}, {5}},
      {"Age", "==", int64_t{25}, {5}},
      {"Age", "eq", int64_t{25}, {5}},
      {"Age", "!=", int64_t{25}, AllBut(5)},
      {"Age", "<>", int64_t{25}, AllBut(5)},
      {"Age", ">", int64_t{37}, {18, 19, 20}},
      {"Age", "gt", int64_t{37}, {18, 19, 20}},
      {"Age", ">=", int64_t{38}, {18, 19, 20}},
      {"Age", "gte", int64_t{38}, {18, 19, 20}},
      {"Age", "ge", int64_t{38}, {18, 19, 20}},
      {"Age", "<", int64_t{23}, {1, 2}},
      {"Age", "lt", int64_t{23}, {1, 2}},
      {"Age", "<=", int64_t{22}, {1, 2}},
      {"Age", "lte", int64_t{22}, {1, 2}},
      {"Age", "le", int64_t{22}, {1, 2}},
      {"Name", "like", std::string("Boss%"), Range(16, 20)},
      {"Name", "like", std::string("%0%"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20}},
      {"Age", "like", int64_t{25}, {5}},        // not text: equality
      {"Name", "=", std::string("Emp07"), {7}},
      {"Score", ">", int64_t{180}, {19, 20}},
      {"Score", "<=", int32_t{20}, {1, 2}},
      {"Grade", "=", int64_t{3}, {3, 7, 11, 15, 19}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(staff.Where(c.field, c.op, c.value)), c.want) << c.field << " " << c.op;
  }
}

// A word the query does not know or a column neither the table nor the
// record has is an error naming it, from Find, Count and ForEach alike, and
// nothing is read.
TEST_P(TypedQueryTest, UnknownWordsAndColumnsAreErrorsNamingThem) {
  struct Case {
    Query<Staff> q;
    util::Error want;
    const char* message;
  };
  const std::vector<Case> cases = {
      {staff.Where("Age", "between", 25), ErrUnknownOperator,
       "orvn: query staff: Where(\"Age\", \"between\"): unknown operator"},
      // Words are matched exactly.
      {staff.Where("Name", "LIKE", "Boss%"), ErrUnknownOperator,
       "orvn: query staff: Where(\"Name\", \"LIKE\"): unknown operator"},
      {staff.Where("Age", "GT", 60), ErrUnknownOperator, "orvn: query staff: Where(\"Age\", \"GT\"): unknown operator"},
      {staff.Where("Age", "", 60), ErrUnknownOperator, "orvn: query staff: Where(\"Age\", \"\"): unknown operator"},
      {staff.Where("Agee", ">", 60), ErrUnknownColumn, "orvn: query staff: Where(\"Agee\", \">\"): no such column"},
      // The first item that cannot run is the one named.
      {staff.Where("Age", ">", 1).Where("age", "=", 2).Where("Age", "?", 3), ErrUnknownColumn,
       "orvn: query staff: Where(\"age\", \"=\"): no such column"},
      {staff.Where("Age", ">", 1).OrderBy("Scroe"), ErrUnknownColumn,
       "orvn: query staff: OrderBy(\"Scroe\"): no such column"},
  };
  for (const Case& c : cases) {
    auto [rows, err] = c.q.Find();
    EXPECT_TRUE(err.Is(c.want)) << err.ToString();
    EXPECT_EQ(err.ToString(), c.message);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(c.q.Count().err.ToString(), c.message);
    int calls = 0;
    EXPECT_EQ(c.q.ForEach([&](const Staff&) { calls++; }).ToString(), c.message);
    EXPECT_EQ(calls, 0);
  }
  // Known columns by every name they go by: the table's columns, the key's
  // column and member names.
  EXPECT_EQ(Sorted(staff.Where("_id", "<=", 2)), (Ids{1, 2}));
  EXPECT_EQ(Sorted(staff.Where("ID", "<=", 2)), Ids{}) << "a member name without a column of its own matches nothing";
  EXPECT_FALSE(staff.Where("ID", "<=", 2).Count().err);
}

// ForEach hands over exactly the records Find returns, in the same order,
// and stops as the function asks.
TEST_P(TypedQueryTest, ForEachStreamsWhatFindReturns) {
  const std::vector<Query<Staff>> queries = {
      staff.Where("Age", ">=", 25), staff.Where("Dept", "=", "Eng").OrderBy("Age", true),
      staff.OrderBy("Dept").OrderBy("Age", true).Offset(3).Limit(7), staff.Where("Age", ">", 99), Query<Staff>(&staff)};
  for (const Query<Staff>& q : queries) {
    auto [want, err] = q.Find();
    ASSERT_FALSE(err);
    std::vector<Staff> got;
    ASSERT_FALSE(q.ForEach([&](const Staff& s) { got.push_back(s); }));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].ID, want[i].ID);
      EXPECT_EQ(got[i].Name, want[i].Name);
      EXPECT_EQ(got[i].Age, want[i].Age);
      EXPECT_EQ(got[i].Dept, want[i].Dept);
    }
  }

  // false stops, and is no error.
  Ids seen;
  EXPECT_FALSE(staff.OrderBy("Age").ForEach([&](const Staff& s) {
    seen.push_back(s.ID);
    return seen.size() < 3;
  }));
  EXPECT_EQ(seen, (Ids{1, 2, 3}));

  // An error stops and comes back unchanged.
  const util::Error mine = util::Error::New("enough");
  seen.clear();
  EXPECT_EQ(staff.OrderBy("Age", true).ForEach([&](Staff& s) {
    seen.push_back(s.ID);
    return s.ID == 18 ? mine : util::Error();
  }),
            mine);
  EXPECT_EQ(seen, (Ids{20, 19, 18}));

  // The table's own form visits every record.
  int64_t ages = 0;
  EXPECT_FALSE(staff.ForEach([&](const Staff& s) { ages += s.Age; }));
  EXPECT_EQ(ages, 20 * 20 + 210);
}

TEST_P(TypedQueryTest, ValuesOfEveryNativeKind) {
  const std::string eng = "Eng";
  const Ids odd = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
  EXPECT_EQ(Sorted(staff.Where("Dept", "=", "Eng")), odd);
  EXPECT_EQ(Sorted(staff.Where("Dept", "=", eng)), odd);
  EXPECT_EQ(Sorted(staff.Where("Dept", "=", std::string_view("Eng"))), odd);
  EXPECT_EQ(Sorted(staff.Where("Dept", "=", util::Bytes{'E', 'n', 'g'})), odd);
  EXPECT_EQ(Sorted(staff.Where("Name", "like", std::string_view("Boss2%"))), (Ids{20}));

  // The same number as any integer type, or as a floating-point value.
  for (const auto& q : {staff.Where("Age", "=", int8_t{30}), staff.Where("Age", "=", uint8_t{30}),
                        staff.Where("Age", "=", int16_t{30}), staff.Where("Age", "=", 30u),
                        staff.Where("Age", "=", 30L), staff.Where("Age", "=", 30ULL),
                        staff.Where("Age", "=", 30.0), staff.Where("Score", "=", 100),
                        staff.Where("Grade", "=", static_cast<int16_t>(2)).Where("Age", "=", 30)}) {
    EXPECT_EQ(Sorted(q), (Ids{10}));
  }
  EXPECT_EQ(Sorted(staff.Where("Grade", "=", true)), (Ids{1, 5, 9, 13, 17}));
}

// A number with a fraction is compared as the real number it is, on an
// integer column of any width, through the index as through a scan.
TEST_P(TypedQueryTest, FractionalValuesOnIntegerColumnsCompareAsRealNumbers) {
  // Age of ID i is 20 + i: 22.5 lies between IDs 2 and 3.
  struct Case {
    const char* op;
    double value;
    Ids want;
  } cases[] = {
      {"=", 22.5, {}},          {"like", 22.5, {}},         {"!=", 22.5, Range(1, 20)},
      {">=", 22.5, Range(3, 20)}, {">", 22.5, Range(3, 20)}, {"<", 22.5, Range(1, 2)},
      {"<=", 22.5, Range(1, 2)}, {">=", 22.0, Range(2, 20)}, {"<", 22.0, Range(1, 1)},
      {">", -0.5, Range(1, 20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(staff.Where("Age", c.op, c.value)), c.want) << "Age " << c.op << " " << c.value;
    auto [n, err] = staff.Where("Age", c.op, c.value).Count();
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size())) << "Count of Age " << c.op << " " << c.value;
  }
  // Narrower columns: Score (4 bytes) is 10 * i, Grade (1 byte) is i % 4.
  EXPECT_EQ(Sorted(staff.Where("Score", "<=", 29.9f)), Range(1, 2));
  EXPECT_EQ(Sorted(staff.Where("Score", "=", 30.5)), Ids{});
  EXPECT_EQ(Sorted(staff.Where("Grade", ">", 2.5)), (Ids{3, 7, 11, 15, 19}));
  EXPECT_EQ(Sorted(staff.Where("Grade", "<", 0.5)), (Ids{4, 8, 12, 16, 20}));

  // NaN orders against nothing: refused, naming the item.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto [rows, err] = staff.Where("Age", ">=", nan).Find();
  EXPECT_TRUE(err.Is(ErrNotANumber)) << err.ToString();
  EXPECT_NE(err.ToString().find("Where(\"Age\", \">=\")"), std::string::npos) << err.ToString();
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(staff.Where("Age", "=", nan).Count().err.Is(ErrNotANumber));
  EXPECT_TRUE(staff.Where("Score", "<", std::numeric_limits<float>::quiet_NaN())
                  .ForEach([](const Staff&) {})
                  .Is(ErrNotANumber));
}

TEST_P(TypedQueryTest, ConditionsCombine) {
  EXPECT_EQ(Sorted(staff.Where("Age", ">=", 25).Where("Age", "<=", 28)), Range(5, 8));
  EXPECT_EQ(Sorted(staff.Where("Age", ">=", 25).Where("Age", "<=", 28).Where("Dept", "=", "Eng")), (Ids{5, 7}));
  EXPECT_EQ(Sorted(staff.Where("Age", ">", 30).Where("Age", "<", 25)), Ids{});

  // A query may be kept, extended and run again.
  Query<Staff> q = staff.Where("Dept", "=", "Ops");
  EXPECT_EQ(Run(q).size(), 10u);
  q.Where("Age", "<", 26);
  EXPECT_EQ(Sorted(q), (Ids{2, 4}));
  EXPECT_EQ(Sorted(q), (Ids{2, 4}));
  EXPECT_EQ(q.Count().value, 2);
}

TEST_P(TypedQueryTest, OrderingAndPaging) {
  EXPECT_EQ(Run(staff.OrderBy("Age").Limit(5)), Range(1, 5));
  EXPECT_EQ(Run(staff.OrderBy("Age", true).Limit(3)), (Ids{20, 19, 18}));
  EXPECT_EQ(Run(staff.OrderBy("Age").Offset(10).Limit(5)), Range(11, 15));
  EXPECT_EQ(Run(staff.OrderBy("Age", true).Offset(18)), (Ids{2, 1}));
  EXPECT_EQ(Run(staff.OrderBy("Age").Limit(0).Offset(-3)), Range(1, 20)) << "both ignored";
  EXPECT_EQ(Run(staff.OrderBy("Age").Offset(25)), Ids{});
  EXPECT_EQ(Run(staff.Where("Age", ">", 30).OrderBy("Age", true).Limit(2)), (Ids{20, 19}));
  // Two keys: Dept ascending, then Age descending within each.
  EXPECT_EQ(Run(staff.Where("Age", "<=", 24).OrderBy("Dept").OrderBy("Age", true)), (Ids{3, 1, 4, 2}));
  EXPECT_EQ(staff.Where("Age", ">", 30).Limit(4).Count().value, 4);
}

TEST_P(TypedQueryTest, RecordsComeBackWhole) {
  auto [rows, err] = staff.Where("Name", "=", "Boss17").Find();
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_EQ(rows.size(), 1u);
  const Staff& s = rows[0];
  EXPECT_EQ(s.ID, 17u);
  EXPECT_EQ(s.Name, "Boss17") << "no trailing zero bytes";
  EXPECT_EQ(s.Age, 37);
  EXPECT_EQ(s.Score, 170);
  EXPECT_EQ(s.Grade, 1);
  EXPECT_EQ(s.Dept, "Eng");
}

TEST_P(TypedQueryTest, CountFollowsInsertsAndDeletes) {
  EXPECT_EQ(staff.Count().value, 20);
  for (uint64_t id : {2, 4, 6}) ASSERT_FALSE(staff.Delete(id));
  EXPECT_EQ(staff.Delete(4), ErrNotFound);
  auto [n, err] = staff.Count();
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 17);
  EXPECT_EQ(Sorted(staff.Where("Age", "<", 27)), (Ids{1, 3, 5}));
}

INSTANTIATE_TEST_SUITE_P(Plain, TypedQueryTest,
                         ::testing::Combine(::testing::Values(false), ::testing::Values(Layout::kSpecified,
                                                                                        Layout::kPacked)));
INSTANTIATE_TEST_SUITE_P(AgeIndexed, TypedQueryTest,
                         ::testing::Combine(::testing::Values(true), ::testing::Values(Layout::kSpecified,
                                                                                       Layout::kPacked)));

TEST(TypedQueryBuild, ConditionValuesTakeTheColumnsForm) {
  struct Case {
    types::AnyValue in;
    types::FieldType ft;
    types::AnyValue want;
  };
  const std::vector<Case> cases = {
      {int64_t{300}, types::kInt8, uint8_t{44}},
      {int64_t{-1}, types::kInt16, int16_t{-1}},
      {uint64_t{0x1'0000'0005}, types::kInt32, int32_t{5}},
      {int8_t{-1}, types::kInt64, uint64_t{0xFFFF'FFFF'FFFF'FFFF}},
      {true, types::kInt64, uint64_t{1}},
      {std::string("Eng"), types::k16Byte, util::Bytes{'E', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {util::Bytes{'E'}, types::k16Byte, util::Bytes{'E'}},  // byte arrays pass unchanged
      {int64_t{7}, types::k32Byte, int64_t{7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeCondValue(c.in, c.ft), c.want) << "type " << int(c.ft);
  }
  EXPECT_EQ(toAnyValue(static_cast<const char*>(nullptr)), types::AnyValue(std::string()));
  EXPECT_EQ(toAnyValue(42LL), types::AnyValue(int64_t{42}));
}

TEST(TypedQueryBuild, FieldTypeFromTableThenRecordThenDefault) {
  env::MemEnv env;
  auto [db, err] = DB::Open(&env, "f.db");
  ASSERT_FALSE(err);
  auto [t, terr] = UseTable<Staff>(*db, "staff");
  ASSERT_FALSE(terr);
  Query<Staff> q = t.Where("Age", "=", 1);
  EXPECT_EQ(q.findFieldType("Score"), types::kInt32);
  EXPECT_EQ(q.findFieldType("_id"), types::kInt64);
  EXPECT_EQ(q.findFieldType("Nowhere"), types::kInt64);
  // Dropped from the table, still a field of the record: the record's type.
  ASSERT_FALSE(t.CoreTable()->DropField("Grade"));
  EXPECT_EQ(q.findFieldType("Grade"), types::kInt8);
}

}  // namespace
}  // namespace orvn::DB

// ctest-label: query
// A query returns the same rows whether the planner serves it from an index
// range or it reads every data page: random rows and random conditions, each
// query run both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "orvn/condition.h"
#include "DB/core/TablePage.h"
#include "DB/core/query_plan.h"
#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"
#include "DB/core/query_testing.h"

namespace orvn::core {
namespace {

using types::AnyValue;
using types::Row;

Bytes B(std::string_view s) { return util::ToBytes(s); }

struct Col {
  const char* name;
  types::FieldType type;
};
// _id first (the primary key), then one field of every width.
const Col kCols[] = {{"_id", types::kInt64},  {"I8", types::kInt8},    {"I16", types::kInt16},
                     {"I32", types::kInt32},  {"I64", types::kInt64},  {"B16", types::k16Byte},
                     {"B32", types::k32Byte}, {"Dyn", types::kDynamic}};

class QueryPathsTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    std::vector<types::FieldInfo> fields;
    for (const Col& c : kCols) fields.push_back({c.type, c.name});
    ASSERT_TRUE(dir.Create("t", fields, &t).ok());
    MustIndex("pk", GetParam(), 0);
    MustIndex("i8", page::kIndexSecondary, 1);
    MustIndex("i16", page::kIndexSecondaryBTree, 2);
    MustIndex("i32", page::kIndexSecondary, 3);
    MustIndex("i64", page::kIndexSecondary, 4);
    MustIndex("b16", page::kIndexSecondaryBTree, 5);
    MustIndex("b32", page::kIndexComposeChain, 6);
  }
  void MustIndex(const char* name, uint8_t type, uint8_t field) {
    Bytes f{field};
    Error e = t->CreateIndex(name, type, f);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }

  // A value for column `c` from a small pool (duplicates, zeros, high bits).
  AnyValue Value(size_t c) {
    auto pick = [&](auto& pool) { return pool[rng() % std::size(pool)]; };
    static const uint8_t k8[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 42};
    static const int16_t k16[] = {0, 1, -1, 5, -32768, 32767, 300, -300};
    static const int32_t k32[] = {0, 1, -1, 7, INT32_MIN, INT32_MAX, 70000, -70000};
    static const uint64_t k64[] = {0, 1, 2, 25, 1ull << 63, ~0ull, 1000, ~0ull - 5};
    static const char* kText[] = {
        "", "A", "AB", "Ab", "B", "Eng", "Engineering", "\x80\xFF", "\xFF", "0123456789ab", "0123456789abcdefXYZ"};
    switch (kCols[c].type) {
      case types::kInt8:
        return pick(k8);
      case types::kInt16:
        return pick(k16);
      case types::kInt32:
        return pick(k32);
      case types::kInt64:
        return pick(k64);
      default:
        return B(pick(kText));
    }
  }

  // A comparison or pattern leaf on a random column; now and then a value
  // that does not fit the column: another representation, a condition type
  // of another column, a byte value longer than the field or a text ending
  // in a zero byte.
  ConditionPtr Leaf() {
    const size_t c = 1 + rng() % (std::size(kCols) - 1);
    const char* f = kCols[c].name;
    types::FieldType ft = kCols[c].type;
    const bool bytes = ft > types::kInt64;
    AnyValue v = Value(c);
    switch (rng() % 10) {
      case 0:
        v = int64_t{25};
        break;
      case 1:
        if (bytes) v = util::ToString(std::get<Bytes>(v));
        break;
      case 2:
        ft = kCols[1 + rng() % (std::size(kCols) - 1)].type;
        break;
      case 3: {
        static const char* kPat[] = {"A%", "%B", "%", "Eng%", "%ng%", "E%g", "AB"};
        return Like(f, kPat[rng() % std::size(kPat)]);
      }
      case 4:
      case 5: {
        static const AnyValue kOdd[] = {std::string("0123456789abcdefXYZ"), B("0123456789abcdefXYZ"),
                                        std::string("0123456789ab"),        std::string("Eng\0", 4),
                                        B(std::string("Eng\0\0", 5)),       std::string("")};
        if (bytes) v = kOdd[rng() % std::size(kOdd)];
        break;
      }
      default:
        break;
    }
    switch (rng() % 5) {
      case 0:
        return Eq(f, v, ft);
      case 1:
        return Gt(f, v, ft);
      case 2:
        return Ge(f, v, ft);
      case 3:
        return Lt(f, v, ft);
      default:
        return Le(f, v, ft);
    }
  }
  ConditionPtr Cond(int depth) {
    const int r = static_cast<int>(rng() % 10);
    if (depth > 0 && r < 4) {
      std::vector<ConditionPtr> members;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; i++) members.push_back(Cond(depth - 1));
      return And(std::move(members));
    }
    if (depth > 0 && r == 4) return Not(Cond(depth - 1));
    return Leaf();
  }

  static std::vector<Row> SortedById(std::vector<Row> rows) {
    auto id = [](const Row& r) { return std::get<uint64_t>(*Query::findFieldValue(r, "_id")); };
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return id(a) < id(b); });
    return rows;
  }
  static std::vector<const AnyValue*> Column(const std::vector<Row>& rows, const std::string& f) {
    std::vector<const AnyValue*> v;
    for (const Row& r : rows) v.push_back(Query::findFieldValue(r, f));
    return v;
  }

  std::mt19937_64 rng{20261215};
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
};

TEST_P(QueryPathsTest, IndexRangeAndFullScanAgree) {
  const int kRows = 2000;
  for (int i = 0; i < kRows; i++) {
    const uint64_t id = t->NextPrimaryID();
    std::vector<types::FieldValue> values{{"_id", id}};
    for (size_t c = 1; c < std::size(kCols); c++) values.push_back({kCols[c].name, Value(c)});
    Error e = t->InsertRow(values);
    ASSERT_TRUE(e.ok()) << e.ToString();
  }

  int planned = 0, nonEmpty = 0;
  for (int iter = 0; iter < 500; iter++) {
    Query q(t);
    q.Where(Cond(3));
    const bool ordered = rng() % 2 == 0;
    std::string orderField;
    if (ordered) {
      // Half of the time the order is on the planned index's field, where the
      // scan may deliver the order itself.
      std::optional<scanPlan> plan = Internals(q).buildScanPlan();
      orderField = plan && rng() % 2 ? Internals(q).fieldNameFromMeta(*plan->meta) : kCols[rng() % std::size(kCols)].name;
      q.OrderBy(orderField, rng() % 2 == 0);
      if (rng() % 3 == 0) q.Offset(static_cast<int64_t>(rng() % 20)).Limit(1 + static_cast<int64_t>(rng() % 30));
    }
    Query full = q;
    Internals(full).forceFullScan = true;
    if (Internals(q).buildScanPlan()) planned++;

    std::vector<Row> got, want;
    ASSERT_TRUE(q.Find(&got).ok());
    ASSERT_TRUE(full.Find(&want).ok());
    int64_t gotCount = -1, wantCount = -2;
    ASSERT_TRUE(q.Count(&gotCount).ok());
    ASSERT_TRUE(full.Count(&wantCount).ok());
    if (!want.empty()) nonEmpty++;

    SCOPED_TRACE("query " + std::to_string(iter));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(gotCount, wantCount);
    EXPECT_EQ(gotCount, static_cast<int64_t>(want.size()));
    if (ordered) {
      // Rows with equal sort values may come in another order (an index
      // orders them by its own entries), but the sort values must agree
      // position by position.
      auto a = Column(got, orderField), b = Column(want, orderField);
      for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(Query::compareFieldValues(a[i], b[i]), 0) << "position " << i << " ordered by " << orderField;
      }
    }
    if (Internals(q).limit <= 0 && Internals(q).offset <= 0) {
      auto sg = SortedById(got), sw = SortedById(want);
      for (size_t i = 0; i < sg.size(); i++) {
        ASSERT_EQ(sg[i].size(), sw[i].size());
        for (size_t j = 0; j < sg[i].size(); j++) ASSERT_EQ(sg[i][j].Value, sw[i][j].Value);
      }
    }
  }
  // The comparison means something only if both kinds of plan and of result
  // occurred.
  EXPECT_GT(planned, 100);
  EXPECT_GT(nonEmpty, 100);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryPathsTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::core

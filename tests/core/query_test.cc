// ctest-label: query
// The engine query: planning (which index, which key range, what is left to
// test) and execution (sorting, paging, counting, projection).
#include "DB/core/query_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "orvn/condition.h"
#include "DB/core/TablePage.h"
#include "DB/core/index/primary_handler.h"
#include "DB/core/index/time_handler.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"
#include "DB/core/query_testing.h"

namespace orvn::core {
namespace {

using types::AnyValue;
using types::FieldValue;
using types::Row;

Bytes B(std::string_view s) { return util::ToBytes(s); }
// Index keys of 64-bit fields are big-endian, so comparing them byte by byte gives the same order
// as comparing the numbers unsigned. K64(25) is seven zero bytes followed by 0x19.
Bytes K64(uint64_t v) { return util::EncodeBE64(v); }
// The resize works both ways: it fills up with zero bytes, and it would cut a text longer than n.
// Byte fields store and index their values in this full width, so expected keys and values have to
// be built with it.
Bytes Padded(std::string_view s, size_t n) {
  Bytes b = B(s);
  b.resize(n, 0);
  return b;
}

// The result points into the row, so the row must outlive it, and it is null when the row has no
// such field.
const AnyValue* Get(const Row& row, std::string_view name) { return Query::findFieldValue(row, name); }
// Dereferences without a null check: the row must carry _id as a uint64_t. A projected row without
// _id can't be passed here.
uint64_t Id(const Row& row) { return std::get<uint64_t>(*Get(row, "_id")); }
std::vector<uint64_t> Ids(const std::vector<Row>& rows) {
  std::vector<uint64_t> ids;
  for (const Row& r : rows) ids.push_back(Id(r));
  return ids;
}

// ---------------------------------------------------------------------------
// Planning

class QueryPlanTest : public ::testing::Test {
 protected:
  // The order of the CreateIndex calls is part of the test data. When several indexes could serve
  // a condition, the planner cases expect the one created first, except that the primary index
  // wins wherever it stands. The last argument of MustIndex is the field's position in the list
  // given to Create.
  void SetUp() override {
    ASSERT_TRUE(dir.Create("t",
                           {{types::kInt64, "_id"},
                            {types::kInt64, "A"},
                            {types::kInt64, "Age"},
                            {types::k16Byte, "Dept"},
                            {types::k32Byte, "B"},
                            {types::kInt64, "C"}},
                           &t)
                    .ok());
    // A secondary index ahead of the primary one, so that the primary index
    // has to win against an earlier candidate.
    MustIndex("idx_age", page::kIndexSecondary, 2);
    MustIndex("pk", page::kIndexPrimary, 0);
    MustIndex("idx_dept", page::kIndexSecondaryBTree, 3);
    MustIndex("idx_a", page::kIndexSecondary, 1);
    MustIndex("idx_c", page::kIndexSecondary, 5);
    // Marks the index as dropped while its record stays in the catalogue. The case "dropped index
    // never chosen" rests on this: without the flag, a condition on C would find a usable index.
    core::Internals(t).indexMeta.findIndexMetaByName("idx_c")->Flag = 0x80;
  }
  // The ASSERT leaves just this helper, so SetUp carries on with its next line. The fatal failure
  // is still recorded, and gtest then skips the test body.
  void MustIndex(const char* name, uint8_t type, uint8_t field) {
    Bytes f{field};
    Error e = t->CreateIndex(name, type, f);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }

  testing::MemHandle mem;
  // dir is built on mem, so mem has to be declared before it; members are destroyed in reverse
  // order, which takes dir down first.
  TablePage dir{mem};
  Table* t = nullptr;
};

// Each case gives one where-condition and the plan it must lead to: the index, both ends of the
// key range, and the members the range can't settle. Bounds on the chosen field are folded
// together. Ge 20 with Gt 20 share the key K64(20), and the exclusive one wins because it admits
// fewer rows; Eq 5 with Gt 3 becomes the closed range 5 to 5.
TEST_F(QueryPlanTest, PlannerCases) {
  auto u = [](uint64_t v) { return AnyValue(v); };
  const auto I64 = types::kInt64;
  // These conditions have names because they turn up twice, inside the tested condition and in the
  // expected remainder. The check compares pointers, so a second condition with equal contents
  // would not match.
  auto eqDept = Eq("Dept", B("x"), types::k16Byte);
  auto like = Like("B", "p%");
  // Neither member bounds A, so this And adds nothing to a range on A and has to come back as one
  // undivided member of the remainder.
  auto nestedNothing = And({Like("B", "q%"), Eq("C", u(1), I64)});
  auto eqAge = Eq("Age", u(25), I64);
  auto eqB = Eq("B", B("x"), types::k32Byte);
  // The text has 22 characters and the field 16 bytes, so the key holds just "Engineering-Depa".
  // Other texts share that key, which is why the equality must be tested again on each row.
  auto longText = Eq("Dept", std::string("Engineering-Department"), types::k16Byte);
  // The explicit length 3 keeps the zero byte, which a plain literal would lose. Padded to 16
  // bytes, "HR" and "HR\0" give the same key, so the key alone can't tell them apart and the
  // condition stays in the remainder.
  auto textWithZero = Eq("Dept", std::string("HR\0", 3), types::k16Byte);

  struct Case {
    const char* what;
    ConditionPtr cond;
    const char* index;  // nullptr: full scan
    // An empty optional is an open end of the range, which differs from a bound at the lowest key:
    // Ge 0 is expected to give the start key K64(0), not an empty one.
    std::optional<Bytes> start;
    std::optional<Bytes> end;
    // Compared only when the key on the same side is set. In rows with an open end the flag there
    // has no effect, so its value in the table means nothing.
    bool startInclusive;
    bool endInclusive;
    // The order counts, since several members are compared as a vector against the And the planner
    // builds: {like, eqB} must keep the order they had in the condition.
    std::vector<ConditionPtr> remaining;  // empty: none; several: an And of them
  } cases[] = {
      {"closed range",
       And({Ge("Age", u(20), I64), Le("Age", u(25), I64)}),
       "idx_age",
       K64(20),
       K64(25),
       true,
       true,
       {}},
      {"exclusive wins at equal lower keys",
       And({Gt("A", u(20), I64), Ge("A", u(20), I64)}),
       "idx_a",
       K64(20),
       std::nullopt,
       false,
       true,
       {}},
      {"exclusive wins in either order",
       And({Ge("A", u(20), I64), Gt("A", u(20), I64)}),
       "idx_a",
       K64(20),
       std::nullopt,
       false,
       true,
       {}},
      {"equality is tighter than a lower bound",
       And({Eq("A", u(5), I64), Gt("A", u(3), I64)}),
       "idx_a",
       K64(5),
       K64(5),
       true,
       true,
       {}},
      {"empty range is kept",
       And({Gt("A", u(60), I64), Lt("A", u(30), I64)}),
       "idx_a",
       K64(60),
       K64(30),
       false,
       false,
       {}},
      {"first index in the catalogue wins", And({eqAge, eqDept}), "idx_age", K64(25), K64(25), true, true, {eqDept}},
      {"nested and merged",
       And({And({Ge("A", u(1), I64), Le("A", u(9), I64)}), like}),
       "idx_a",
       K64(1),
       K64(9),
       true,
       true,
       {like}},
      {"nested and without the field stays whole",
       And({Ge("A", u(1), I64), nestedNothing}),
       "idx_a",
       K64(1),
       std::nullopt,
       true,
       true,
       {nestedNothing}},
      {"several remaining members",
       And({like, Lt("A", u(7), I64), eqB}),
       "idx_a",
       std::nullopt,
       K64(7),
       true,
       false,
       {like, eqB}},
      {"not gives no plan", Not(Eq("A", u(5), I64)), nullptr, {}, {}, false, false, {}},
      {"like gives no plan", Like("Dept", "Eng%"), nullptr, {}, {}, false, false, {}},
      {"primary wins over an earlier secondary",
       And({eqAge, Eq("_id", u(7), I64)}),
       "pk",
       K64(7),
       K64(7),
       true,
       true,
       {eqAge}},
      {"dropped index never chosen", Eq("C", u(1), I64), nullptr, {}, {}, false, false, {}},
      {"field without index", Eq("B", B("x"), types::k32Byte), nullptr, {}, {}, false, false, {}},
      {"lower bound 0 covers all keys", Ge("Age", u(0), I64), "idx_age", K64(0), std::nullopt, true, false, {}},
      {"upper bound alone", Le("A", u(9), I64), "idx_a", std::nullopt, K64(9), false, true, {}},
      {"text value on a byte field",
       Eq("Dept", std::string("Eng"), types::k16Byte),
       "idx_dept",
       Padded("Eng", 16),
       Padded("Eng", 16),
       true,
       true,
       {}},
      {"byte-array value with trailing zeros",
       Eq("Dept", Padded("Eng", 20), types::k16Byte),
       "idx_dept",
       Padded("Eng", 16),
       Padded("Eng", 16),
       true,
       true,
       {}},
      {"text longer than the field: cut key, still tested",
       longText,
       "idx_dept",
       Padded("Engineering-Depa", 16),
       Padded("Engineering-Depa", 16),
       true,
       true,
       {longText}},
      {"text ending in a zero byte: still tested",
       textWithZero,
       "idx_dept",
       Padded("HR", 16),
       Padded("HR", 16),
       true,
       true,
       {textWithZero}},
      {"ordering on a byte field, cut value",
       Gt("Dept", std::string("Engineering-Department"), types::k16Byte),
       "idx_dept",
       Padded("Engineering-Depa", 16),
       std::nullopt,
       false,
       false,
       {}},
      {"value of another kind gives no range",
       Eq("Age", AnyValue(int64_t{25}), I64),
       nullptr,
       {},
       {},
       false,
       false,
       {}},
      {"condition type other than the field's",
       Eq("Age", AnyValue(int32_t{25}), types::kInt32),
       nullptr,
       {},
       {},
       false,
       false,
       {}},
      {"number on a byte field gives no range", Eq("Dept", u(5), types::k16Byte), nullptr, {}, {}, false, false, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Query q(t);
    q.Where(c.cond);
    std::optional<scanPlan> plan = Internals(q).buildScanPlan();
    // With no index expected there is no plan to look into, so the case ends here. The query would
    // then run as a full scan.
    if (c.index == nullptr) {
      EXPECT_FALSE(plan.has_value());
      continue;
    }
    // Has to be an ASSERT, as the lines below dereference the plan. It ends the whole test, so the
    // cases after a failing one are not run.
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->meta->Name(), c.index);
    EXPECT_EQ(plan->isPrimary, std::string(c.index) == "pk");
    // Comparing the optionals also covers open ends: an empty one equals only another empty one,
    // so a bound the planner made up would show.
    EXPECT_EQ(plan->startKey, c.start);
    EXPECT_EQ(plan->endKey, c.end);
    if (c.start) {
      EXPECT_EQ(plan->startInclusive, c.startInclusive);
    }
    if (c.end) {
      EXPECT_EQ(plan->endInclusive, c.endInclusive);
    }
    // Three shapes are expected of the remainder: null when the range settles everything, the
    // member itself when one is left, and a new And when there are several. A single member is not
    // wrapped in an And.
    if (c.remaining.empty()) {
      EXPECT_EQ(plan->remainingCond, nullptr);
    } else if (c.remaining.size() == 1) {
      EXPECT_EQ(plan->remainingCond, c.remaining[0]);
    } else {
      ASSERT_NE(plan->remainingCond, nullptr);
      // Guards the static_cast on the next line, which is valid only if the condition really is an
      // And.
      ASSERT_EQ(plan->remainingCond->kind(), ConditionKind::kAnd);
      EXPECT_EQ(static_cast<const AndCondition&>(*plan->remainingCond).Conditions, c.remaining);
    }
  }

  Query none(t);
  EXPECT_FALSE(Internals(none).buildScanPlan().has_value()) << "no where-condition";
}

TEST_F(QueryPlanTest, FieldOfAnIndexRecord) {
  Query q(t);
  IndexMeta m;
  // m is a free-standing record that never enters the catalogue; the lookups need nothing but its
  // first field id, a position in the table's field list. Position 3 is Dept.
  m.FieldIDs[0] = 3;
  EXPECT_EQ(Internals(q).fieldNameFromMeta(m), "Dept");
  EXPECT_EQ(Internals(q).fieldTypeFromMeta(m), types::k16Byte);
  // A field an index is built on can no longer be dropped, but files
  // written before that was refused can hold one: its type carries the drop
  // bit as any dropped field's.
  EXPECT_TRUE(IsFieldIndexed(t->DropField("Dept")));
  // Sets the drop bit by hand, because DropField has just refused to do it. idx_dept itself is
  // still live, so the missing plan below can come only from the field's type.
  Internals(t).Field[3].FieldType = util::SetHighBit(types::k16Byte);
  EXPECT_EQ(Internals(q).fieldTypeFromMeta(m), util::SetHighBit(types::k16Byte)) << "the drop bit is kept";
  EXPECT_FALSE(Internals(Query(t).Where(Eq("Dept", B("x"), types::k16Byte))).buildScanPlan().has_value())
      << "an index on a dropped field is not used";
  // The table has fields 0 to 5, so 6 is the first position past the end. It must yield an empty
  // name and type 0 instead of reading beyond the list.
  m.FieldIDs[0] = 6;
  EXPECT_EQ(Internals(q).fieldNameFromMeta(m), "");
  EXPECT_EQ(Internals(q).fieldTypeFromMeta(m), 0);
}

// Integers become big-endian bytes in the field's width with the sign bit left as it is: int16 -1
// is FF FF, above every non-negative key. Byte values are padded or cut to the field's width, 12
// for a dynamic field. There is no key when the value's kind doesn't fit the type exactly, so even
// an int64_t 25 gives none for kInt64, which takes uint64_t.
TEST(QueryKeyTest, EncodeIndexKey) {
  struct Case {
    AnyValue value;
    types::FieldType ft;
    std::optional<Bytes> want;
  } cases[] = {
      {uint8_t{0xAB}, types::kInt8, Bytes{0xAB}},
      {int16_t{-1}, types::kInt16, Bytes{0xFF, 0xFF}},
      {int32_t{0x01020304}, types::kInt32, Bytes{1, 2, 3, 4}},
      {uint64_t{25}, types::kInt64, K64(25)},
      {B("Eng"), types::k16Byte, Padded("Eng", 16)},
      {std::string("Eng"), types::k16Byte, Padded("Eng", 16)},
      {B("0123456789abcdefXYZ"), types::k16Byte, B("0123456789abcdef")},
      {B("dyn"), types::kDynamic, Padded("dyn", 12)},
      {int64_t{25}, types::kInt64, std::nullopt},
      {uint64_t{25}, types::kInt16, std::nullopt},
      {uint64_t{25}, types::k16Byte, std::nullopt},
      {B("x"), util::SetHighBit(types::k16Byte), std::nullopt},
      {B("x"), 11, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryTesting::encodeIndexKey(c.value, c.ft), c.want) << "type " << int(c.ft) << " kind " << c.value.index();
  }
}

// ---------------------------------------------------------------------------
// Execution

class QueryExecTest : public ::testing::Test {
 protected:
  // Score and Mid have no index, so ordering by them needs a real sort, while Age and Small can be
  // reached through an index whose order may or may not fit the request. The primary index is
  // needed even for full scans: a table without one yields no rows.
  void SetUp() override {
    ASSERT_TRUE(dir.Create("emp",
                           {{types::kInt64, "_id"},
                            {types::k32Byte, "Name"},
                            {types::kInt64, "Age"},
                            {types::kInt64, "Score"},
                            {types::k16Byte, "Dept"},
                            {types::kInt16, "Small"},
                            {types::kInt32, "Mid"}},
                           &t)
                    .ok());
    MustIndex("pk", page::kIndexPrimary, 0);
    MustIndex("idx_age", page::kIndexSecondary, 2);
    MustIndex("idx_small", page::kIndexSecondaryBTree, 5);
  }
  void MustIndex(const char* name, uint8_t type, uint8_t field) {
    Bytes f{field};
    Error e = t->CreateIndex(name, type, f);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }
  // Returns the new row's id. Ids are handed out in sequence from 1 in a fresh table, and several
  // tests rely on that to name rows by number. It uses EXPECT because a gtest ASSERT can't stand
  // in a function that returns a value.
  uint64_t Insert(uint64_t age, uint64_t score, int16_t small = 0, int32_t mid = 0, std::string_view dept = "Eng") {
    const uint64_t id = t->NextPrimaryID();
    Error e = t->InsertRow({{"_id", id},
                            {"Name", B("Emp" + std::to_string(id))},
                            {"Age", age},
                            {"Score", score},
                            {"Dept", B(dept)},
                            {"Small", small},
                            {"Mid", mid}});
    EXPECT_TRUE(e.ok()) << e.ToString();
    return id;
  }
  std::vector<Row> MustFind(const Query& q) {
    std::vector<Row> rows;
    Error e = q.Find(&rows);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return rows;
  }
  int64_t MustCount(const Query& q) {
    // Starts at -1, a count no query can have, so a Count that reports success without writing its
    // result doesn't pass for 0.
    int64_t n = -1;
    Error e = q.Count(&n);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return n;
  }
  std::vector<uint64_t> Ages(const std::vector<Row>& rows) {
    std::vector<uint64_t> a;
    for (const Row& r : rows) a.push_back(std::get<uint64_t>(*Get(r, "Age")));
    return a;
  }

  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
};

// The ages cycle through 20, 22, 24, 21, 23, giving eight rows of each. A limit of 10 therefore
// takes all eight rows of age 20 and the first two of age 21, ids 4 and 9, so the cut falls inside
// a group of equal keys, where an unstable sort would show.
TEST_F(QueryExecTest, SortKeepsScanOrderForEqualKeys) {
  std::vector<std::pair<uint64_t, uint64_t>> byId;  // (age, id) in insert order
  for (int i = 0; i < 40; i++) {
    uint64_t age = 20 + (i * 7) % 5;
    byId.push_back({age, Insert(age, i)});
  }
  // The Like uses no index: a full scan, then a sort.
  Query q(t);
  q.Where(Like("Name", "Emp%")).OrderBy("Age").Limit(10);
  // Makes sure the test exercises the sort: if the planner came to use idx_age here, the rows
  // could arrive in order already.
  ASSERT_FALSE(Internals(q).buildScanPlan().has_value());

  // Compares the ages alone, so the stable sort leaves equal ages in insert order, which is the id
  // order a full scan delivers.
  std::stable_sort(byId.begin(), byId.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<uint64_t> want;
  for (int i = 0; i < 10; i++) want.push_back(byId[i].second);
  EXPECT_EQ(Ids(MustFind(q)), want);
}

TEST_F(QueryExecTest, DescendingIndexScanStopsAtTheLimit) {
  // 13 and 50 share no factor, so 200 rows put four on each age from 20 to 69. Ages from 30 up
  // make 40 times 4, or 160 rows, and the top five are four of 69 and one of 68.
  for (int i = 0; i < 200; i++) Insert(20 + (i * 13) % 50, i);
  Query q(t);
  q.Where(Ge("Age", uint64_t{30}, types::kInt64)).OrderBy("Age", true).Limit(5);
  ASSERT_TRUE(Internals(q).buildScanPlan().has_value());

  // Reads counts up over the handle's life, so each query's cost is the difference between two
  // readings. The first query has the same condition and order but no limit and serves as the
  // yardstick.
  const uint64_t before = mem.Reads();
  std::vector<Row> all = MustFind(Query(t).Where(Internals(q).whereCond).OrderBy("Age", true));
  const uint64_t allReads = mem.Reads() - before;

  const uint64_t before2 = mem.Reads();
  std::vector<Row> rows = MustFind(q);
  const uint64_t limitedReads = mem.Reads() - before2;
  EXPECT_EQ(Ages(rows), (std::vector<uint64_t>{69, 69, 69, 69, 68}));
  ASSERT_EQ(all.size(), 160u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Row& a, const Row& b) {
    return std::get<uint64_t>(*Get(a, "Age")) > std::get<uint64_t>(*Get(b, "Age"));
  }));
  // A ratio instead of a fixed number of reads: the limited query must need less than a quarter of
  // the full one, which leaves room for the pages both read to reach the first entry.
  EXPECT_LT(limitedReads * 4, allReads) << "the limited scan stops early instead of reading every entry";
}

TEST_F(QueryExecTest, OffsetAndLimitOnEveryPath) {
  const int n = 20;
  std::vector<uint64_t> ids, byScore;
  // 7 and 20 share no factor, so the scores are 0 to 19, each once, and sorting by them leaves no
  // ties. All ages are equal and play no part.
  for (int i = 0; i < n; i++) ids.push_back(Insert(30, (i * 7) % n));
  byScore = ids;
  // Works the score out again from the id, which needs consecutive ids: a - ids[0] is the row's i.
  // The row with i = 3 has score 21 % 20 = 1 and so comes second.
  std::sort(byScore.begin(), byScore.end(),
            [&](uint64_t a, uint64_t b) { return (a - ids[0]) * 7 % n < (b - ids[0]) * 7 % n; });

  // The same offsets and limits run where paging is done differently: after a sort, during a full
  // scan, and during an index scan that already delivers the requested order. order points at the
  // vectors above, which must stay unchanged while the loop runs.
  struct Path {
    const char* what;
    std::function<void(Query&)> setup;
    const std::vector<uint64_t>* order;
  } paths[] = {
      {"sorted", [](Query& q) { q.OrderBy("Score"); }, &byScore},
      {"streaming full scan", [](Query&) {}, &ids},
      {"streaming index scan", [](Query& q) { q.Where(Ge("_id", uint64_t{0}, types::kInt64)).OrderBy("_id"); }, &ids},
  };
  // Covers pages that end early (18, 5), start on the last row (19), just past it (20) or far past
  // it (25). A negative offset counts as 0, and a limit of 0 or below means no limit.
  struct Case {
    int64_t offset, limit;
  } cases[] = {{0, 0}, {0, 5}, {3, 5}, {18, 5}, {19, 0}, {20, 5}, {25, 0}, {-3, 5}, {-3, 0}, {3, -1}};

  for (const Path& p : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.what) + " offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
      Query q(t);
      p.setup(q);
      q.Offset(c.offset).Limit(c.limit);
      // The clamp keeps the iterators below within the vector: offset -3 becomes 0 and 25 becomes
      // 20, an empty result. With offset 18 and limit 5 the end would be 23 and is cut to 20,
      // leaving two rows.
      const size_t from = static_cast<size_t>(std::clamp<int64_t>(c.offset, 0, n));
      size_t to = n;
      if (c.limit > 0) to = std::min<size_t>(to, from + c.limit);
      std::vector<uint64_t> want(p.order->begin() + from, p.order->begin() + to);
      EXPECT_EQ(Ids(MustFind(q)), want);
      // Count obeys offset and limit too: it gives the number of rows Find returns, not the number
      // that match the condition.
      EXPECT_EQ(MustCount(q), static_cast<int64_t>(want.size()));
      std::vector<Row> streamed;
      EXPECT_TRUE(q.ForEach([&](Row&& r) {
                     streamed.push_back(std::move(r));
                     return true;
                   }).ok());
      EXPECT_EQ(Ids(streamed), want);
    }
  }
}

TEST_F(QueryExecTest, Projection) {
  for (int i = 0; i < 3; i++) Insert(20 + i, i);
  Query q(t);
  // Asks for the fields in another order than the table's and for one it doesn't have. The result
  // keeps the table's order and leaves the unknown name out without an error.
  q.Select({"Dept", "Age", "NoSuchField"});
  std::vector<Row> rows = MustFind(q);
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& r : rows) {
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].FieldName, "Age") << "the row's field order is kept";
    EXPECT_EQ(r[1].FieldName, "Dept");
    EXPECT_EQ(r[1].Value, AnyValue(Padded("Eng", 16)));
  }
  // Streamed rows are projected the same way; false stops.
  std::vector<Row> streamed;
  // The row is stored before the size is tested, so the callback returns false on the second row.
  // That row is kept and the third is never delivered.
  ASSERT_TRUE(q.ForEach([&](Row&& r) {
                 streamed.push_back(std::move(r));
                 return streamed.size() < 2;
               }).ok());
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0].size(), 2u);
  EXPECT_EQ(streamed[1][0].Value, rows[1][0].Value);
  std::vector<Row> none = MustFind(Query(t).Select({"NoSuchField"}));
  // A projection that matches no field still gives one row per match, each without fields; it must
  // not lose the rows themselves.
  ASSERT_EQ(none.size(), 3u);
  EXPECT_TRUE(none[0].empty());
}

TEST_F(QueryExecTest, OrderByFieldTheTableLacksIsIgnored) {
  // Two rows share age 50 so that the result also shows the tie: after the unknown entry is
  // skipped, b and d lead in scan order, then c with 40 and a with 30.
  const uint64_t a = Insert(30, 1), b = Insert(50, 2), c = Insert(40, 3), d = Insert(50, 4);
  Query q(t);
  q.OrderBy("Missing").OrderBy("Age", true);
  EXPECT_EQ(Ids(MustFind(q)), (std::vector<uint64_t>{b, d, c, a}));
}

TEST_F(QueryExecTest, RowsLackingTheSortFieldFollowTheNextEntry) {
  const uint64_t a = Insert(30, 1), b = Insert(50, 2);
  // Must come after the first two inserts: those rows keep their old layout without Level, while
  // rows written from here on have it, with 0 when the insert doesn't name it.
  ASSERT_TRUE(t->AddField({types::kInt64, "Level"}).ok());
  const uint64_t id = t->NextPrimaryID();
  ASSERT_TRUE(t->InsertRow({{"_id", id}, {"Age", uint64_t{40}}, {"Level", uint64_t{7}}}).ok());
  const uint64_t c = Insert(45, 3);  // Level 0

  std::vector<Row> rows = MustFind(Query(t).OrderBy("Level").OrderBy("Age", true));
  // Rows written before Level existed have no Level: for them the Age entry
  // decides. Among the rows that have one, Level 0 < 7 decides first.
  EXPECT_EQ(Get(rows.back(), "Level"), nullptr);
  // By age descending the four rows stand as b 50, c 45, id 40, a 30, and Level agrees for c and
  // id, the two rows that have one. So the values leave no pair of rules in conflict, and a stands
  // last.
  std::vector<uint64_t> ids = Ids(rows);
  auto pos = [&](uint64_t x) { return std::find(ids.begin(), ids.end(), x) - ids.begin(); };
  EXPECT_LT(pos(b), pos(a)) << "old rows by Age descending";
  EXPECT_LT(pos(c), pos(id)) << "Level 0 before Level 7";

  // The same order when the rows are sorted after decoding.
  Query q(t);
  q.OrderBy("Level").OrderBy("Age", true);
  std::vector<Row> decoded = MustFind(Query(t));
  // Sorts the decoded rows in place, without Find's own sorting. Both ways must agree even on rows
  // that lack a sort field.
  Internals(q).sortResults(decoded);
  EXPECT_EQ(Ids(decoded), ids);
}

TEST_F(QueryExecTest, NarrowIntegersSortSignedWideOnesUnsigned) {
  // The insert order 5, -1, 3 matches none of the expected orders, so a query that skipped its
  // sort would fail. Stored as uint64_t, -1 is the largest value and sorts last in Age, yet first
  // in Small and Mid. The condition Small >= 0 keeps the -1 row as well, since conditions compare
  // unsigned.
  const uint64_t five = Insert(5, 0, 5, 5);
  const uint64_t minus = Insert(static_cast<uint64_t>(-1), 0, -1, -1);
  const uint64_t three = Insert(3, 0, 3, 3);
  struct Case {
    const char* what;
    Query q;
    std::vector<uint64_t> want;
  } cases[] = {
      {"int16", Query(t).OrderBy("Small"), {minus, three, five}},
      {"int32", Query(t).OrderBy("Mid"), {minus, three, five}},
      {"int64", Query(t).OrderBy("Age"), {three, five, minus}},
      {"int64 descending", Query(t).OrderBy("Age", true), {minus, five, three}},
      // The index on Small orders its keys as unsigned bytes (-1 last); the
      // requested order is signed, so the rows are still sorted.
      {"int16 over its index",
       Query(t).Where(Ge("Small", int16_t{0}, types::kInt16)).OrderBy("Small"),
       {minus, three, five}},
      {"int16 over its index, descending",
       Query(t).Where(Ge("Small", int16_t{0}, types::kInt16)).OrderBy("Small", true),
       {five, three, minus}},
      {"int64 over its index",
       Query(t).Where(Ge("Age", uint64_t{0}, types::kInt64)).OrderBy("Age"),
       {three, five, minus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ids(MustFind(c.q)), c.want);
  }
}

// A primary index whose range scan hands over every row whatever the bounds,
// as an index that works page by page does.
class EveryRowHandler : public index::PrimaryHandler {
 public:
  // Drops both bounds but passes on the direction and the callback, so whatever range is asked
  // for, the caller sees all rows and has to test the keys itself.
  Error RangeScan(const page::HandleDb& h, uint32_t entryPage, const index::Bound&, const index::Bound&, bool, bool,
                  bool reverse, const index::ScanCallback& cb) override {
    return PrimaryHandler::RangeScan(h, entryPage, std::nullopt, std::nullopt, true, true, reverse, cb);
  }
};

TEST_F(QueryExecTest, IndexRowsOutsideTheRangeAreDropped) {
  // Ids 1 to 8 get ages 20 to 27, so the range from 3 up to but not including 6 leaves 3, 4 and 5.
  for (int i = 0; i < 8; i++) Insert(20 + i, i);
  EveryRowHandler loose;
  scanPlan plan;
  plan.meta = core::Internals(t).indexMeta.findIndexMetaByName("pk");
  // The plan is filled in by hand to bring in this handler. It holds just a pointer, so loose has
  // to outlive each run.
  plan.handler = &loose;
  plan.startKey = K64(3);
  plan.startInclusive = true;
  plan.endKey = K64(6);
  plan.endInclusive = false;
  plan.isPrimary = true;

  // Calls indexScan directly, past planning, sorting and paging, so the result shows what the scan
  // itself lets through. Returning true asks for the next row.
  auto run = [&](const scanPlan& p) {
    std::vector<uint64_t> ids;
    Error e = Internals(Query(t)).indexScan(p, [&](std::span<const uint8_t> row) {
      ids.push_back(Id(t->deserializeRow(row)));
      return true;
    });
    EXPECT_TRUE(e.ok()) << e.ToString();
    return ids;
  };
  EXPECT_EQ(run(plan), (std::vector<uint64_t>{3, 4, 5}));
  plan.remainingCond = Not(Eq("Age", uint64_t{23}, types::kInt64));  // row 4
  EXPECT_EQ(run(plan), (std::vector<uint64_t>{3, 5})) << "the remaining condition still applies";
}

// The time index orders times as signed numbers; conditions and keys order
// them unsigned (a time before 1970 is above every later one). A range on the
// time index delivers exactly the rows the condition holds for, in unsigned
// key order.
TEST(QueryTimeIndexTest, RangesFollowUnsignedKeyOrder) {
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
  ASSERT_TRUE(dir.Create("ts", {{types::kInt64, "TS"}, {types::kInt64, "V"}}, &t).ok());
  ASSERT_TRUE(t->CreateIndex("time", page::kIndexTime, Bytes{0}).ok());
  IndexMeta* meta = core::Internals(t).indexMeta.findIndexMetaByName("time");
  ASSERT_NE(meta, nullptr);
  index::TimeIndexHandler handler;
  const int64_t kMin = INT64_MIN;
  const int64_t times[] = {-5, 3, -1, 0, 10, int64_t{1} << 62, 7, kMin};
  uint64_t pk = 0;
  for (int64_t ts : times) {
    // Rows go in through the handler rather than InsertRow, so the test chooses each key and
    // primary key itself. The increment happens in this statement, and the Insert below uses the
    // same pk that went into V.
    Bytes row = t->serializeRow({{"TS", static_cast<uint64_t>(ts)}, {"V", ++pk}});
    Bytes key = K64(static_cast<uint64_t>(ts));
    Error e = handler.Insert(*core::Internals(t).handle, meta->EntryPage, key, pk, row, key.size());
    ASSERT_TRUE(e.ok()) << e.ToString();
  }
  auto u = [](int64_t v) { return AnyValue(static_cast<uint64_t>(v)); };
  const auto I64 = types::kInt64;
  // Read unsigned, a negative time lies in the upper half: INT64_MIN is 2^63, just above 1 << 62,
  // and -1 is the highest key. Hence "up to -2" takes in every non-negative time plus INT64_MIN
  // and -5, leaving out just -1, and "from 5" ends with the three negative times.
  struct Case {
    const char* what;
    ConditionPtr cond;
    bool descending;
    std::vector<int64_t> want;
  } cases[] = {
      {"from 0: every row, negative times last",
       Ge("TS", u(0), I64),
       false,
       {0, 3, 7, 10, int64_t{1} << 62, kMin, -5, -1}},
      {"from 5", Ge("TS", u(5), I64), false, {7, 10, int64_t{1} << 62, kMin, -5, -1}},
      {"below 5", Lt("TS", u(5), I64), false, {0, 3}},
      {"up to -2", Le("TS", u(-2), I64), false, {0, 3, 7, 10, int64_t{1} << 62, kMin, -5}},
      {"within the negative times", And({Ge("TS", u(-5), I64), Le("TS", u(-1), I64)}), false, {-5, -1}},
      {"above 3, descending", Gt("TS", u(3), I64), true, {-1, -5, kMin, int64_t{1} << 62, 10, 7}},
      {"one time", Eq("TS", u(-5), I64), false, {-5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyRange r = QueryTesting::condToRange(c.cond, "TS", I64);
    // Initialised by position, so this line depends on the order of scanPlan's members; the
    // literal true is isPrimary. The range comes straight from condToRange, without the planner's
    // choice of index.
    scanPlan plan{meta, &handler, r.startKey, r.endKey, r.startInclusive, r.endInclusive, true, r.remaining};
    Query q(t);
    // indexScan takes no direction of its own, so the descending case reaches it through the
    // query's OrderBy. No sort follows: the scan must deliver this order itself.
    q.Where(c.cond).OrderBy("TS", c.descending);
    std::vector<int64_t> got;
    Error e = Internals(q).indexScan(plan, [&](std::span<const uint8_t> row) {
      got.push_back(static_cast<int64_t>(std::get<uint64_t>(*Get(t->deserializeRow(row), "TS"))));
      return true;
    });
    EXPECT_TRUE(e.ok()) << e.ToString();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(QueryExecTest, TableWithoutPrimaryIndexYieldsNothing) {
  Table* bare = nullptr;
  ASSERT_TRUE(dir.Create("bare", {{types::kInt64, "_id"}}, &bare).ok());
  // Starts with one row in the vector, so the emptiness check below proves that Find clears its
  // output even when there is nothing to read.
  std::vector<Row> rows{Row{}};
  EXPECT_TRUE(Query(bare).Find(&rows).ok());
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(MustCount(Query(bare).Where(Eq("_id", uint64_t{1}, types::kInt64))), 0);
}

}  // namespace
}  // namespace orvn::core

// ctest-label: indexes
// Updates whose row changes length. Rows keep the layout of the schema
// version they were written under, so after a field is added a row written
// before is shorter than the row an update writes for it. Such an update
// must replace the row (in its data page, or on another one when the page
// has no room) and keep every index in step: the primary or time index, a
// secondary index on the added field (which the old row had no entry in) and
// one on an old field whose value changed. All of it survives a reopen and
// passes the integrity check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvn/condition.h"
#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/query_plan.h"

namespace orvn::core {
namespace {

using types::FieldValue;

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }
Bytes Key32(int32_t v) {
  Bytes b(4);
  util::StoreBE32(b.data(), static_cast<uint32_t>(v));
  return b;
}
Bytes Text(const std::string& s, size_t width) {
  Bytes b(width, 0);
  std::copy_n(s.begin(), std::min(s.size(), width), b.begin());
  return b;
}

// The value of a field of a decoded row (a failure when it has none).
template <class V>
V Get(const std::vector<FieldValue>& row, const std::string& name) {
  for (const auto& f : row) {
    if (f.FieldName != name) continue;
    if (const V* v = std::get_if<V>(&f.Value)) return *v;
  }
  ADD_FAILURE() << "the row has no field " << name << " of the expected kind";
  return V{};
}

class TableUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    db.reset();
    ASSERT_TRUE(DB::Open(&env, "db", &db).ok());
    db->SetAutoCommitDelay(0);
  }
  void Reopen() {
    ASSERT_TRUE(db->Close().ok());
    Open();
  }
  Table* T(const char* name) {
    Table* t = db->FindTable(name);
    EXPECT_NE(t, nullptr) << name;
    return t;
  }
  std::vector<FieldValue> Find(const char* table, const char* index, const Bytes& key) {
    std::vector<FieldValue> row;
    Error e = T(table)->SearchByIndex(index, key, &row);
    EXPECT_TRUE(e.ok() || e == ErrFieldNotFound) << e.ToString();
    return row;
  }
  int64_t Count(const char* table, ConditionPtr where = nullptr) {
    Query q(T(table));
    if (where) q.Where(std::move(where));
    int64_t n = -1;
    Error e = q.Count(&n);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return n;
  }
  void ExpectSound() {
    CheckReport r;
    ASSERT_TRUE(CheckDatabase(db.get(), &r).ok());
    std::string problems;
    for (const auto& p : r.problems) problems += "page " + std::to_string(p.page) + ": " + p.message + "\n";
    EXPECT_TRUE(r.problems.empty()) << problems;
  }

  env::MemEnv env;
  std::unique_ptr<DB> db;
};

TEST_F(TableUpdateTest, ARowWrittenBeforeAFieldWasAddedCanBeUpdated) {
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("emp", {{types::kInt64, "_id"}, {types::k32Byte, "Name"}, {types::kInt64, "Age"}}, &t)
                  .ok());
  const uint8_t f0[] = {0}, f2[] = {2}, f3[] = {3};
  ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
  ASSERT_TRUE(t->CreateIndex("age", page::kIndexSecondaryBTree, f2).ok());
  for (uint64_t id = 1; id <= 40; id++) {
    ASSERT_TRUE(t->InsertRow({{"_id", id}, {"Name", Text("n" + std::to_string(id), 32)}, {"Age", 100 + id}}).ok());
  }
  ASSERT_TRUE(t->AddField({types::kInt32, "Level"}).ok());
  ASSERT_TRUE(t->CreateIndex("level", page::kIndexSecondaryBTree, f3).ok());
  ASSERT_TRUE(db->Commit().ok());

  // Through the primary index and through a secondary one; Age changes, so
  // its entry must move.
  struct Case {
    uint64_t id;
    const char* index;
    Bytes key;
  } cases[] = {{7, "pk", Key(7)}, {30, "age", Key(130)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Error e = t->UpdateRow(c.index, c.key,
                           {{"_id", c.id}, {"Name", Text("grown", 32)}, {"Age", uint64_t{500} + c.id},
                            {"Level", int32_t(c.id)}});
    ASSERT_TRUE(e.ok()) << e.ToString();
  }
  // A new-version row, now the same length: replaced in place as before.
  ASSERT_TRUE(t->UpdateRow("pk", Key(7), {{"_id", uint64_t{7}}, {"Name", Text("again", 32)}, {"Age", uint64_t{507}},
                                           {"Level", int32_t{7}}})
                  .ok());

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    for (const Case& c : cases) {
      auto row = Find("emp", "pk", Key(c.id));
      ASSERT_EQ(row.size(), 4u) << c.id;
      EXPECT_EQ(Get<uint64_t>(row, "Age"), 500 + c.id);
      EXPECT_EQ(Get<int32_t>(row, "Level"), int32_t(c.id));
      // The entries moved with the values: the new ones find the row, the
      // old Age finds nothing.
      EXPECT_EQ(Get<uint64_t>(Find("emp", "level", Key32(int32_t(c.id))), "_id"), c.id);
      EXPECT_EQ(Get<uint64_t>(Find("emp", "age", Key(500 + c.id)), "_id"), c.id);
      EXPECT_TRUE(Find("emp", "age", Key(100 + c.id)).empty());
      EXPECT_EQ(Count("emp", Eq("Level", int32_t(c.id), types::kInt32)), 1);
    }
    EXPECT_EQ(Get<uint64_t>(Find("emp", "pk", Key(8)), "Age"), 108u) << "a neighbour was touched";
    EXPECT_EQ(Count("emp"), 40);
    EXPECT_EQ(T("emp")->TotalRows(), 40u);
    ExpectSound();
    Reopen();
  }
}

TEST_F(TableUpdateTest, ATimeSeriesRowWrittenBeforeAFieldWasAddedCanBeUpdated) {
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("ts", {{types::kInt64, "_ts"}, {types::kInt64, "V"}}, &t).ok());
  const uint8_t f0[] = {0}, f1[] = {1}, f2[] = {2};
  ASSERT_TRUE(t->CreateIndex("time", page::kIndexTime, f0).ok());
  ASSERT_TRUE(t->CreateIndex("v", page::kIndexSecondaryBTree, f1).ok());
  // Rows share data pages; 1200 short rows fill the first pages to the brim.
  const uint64_t n = 1200;
  for (uint64_t i = 1; i <= n; i++) ASSERT_TRUE(t->InsertRow({{"_ts", i * 10}, {"V", i}}).ok());
  ASSERT_TRUE(t->AddField({types::k256Byte, "Tag"}).ok());
  ASSERT_TRUE(t->CreateIndex("tag", page::kIndexSecondaryBTree, f2).ok());

  // A row on a full page (it has to move) and the last row (its page has
  // room to grow it in place); V changes too.
  const uint64_t times[] = {50, n * 10};
  for (uint64_t ts : times) {
    SCOPED_TRACE(ts);
    Error e = t->UpdateRow("time", Key(ts), {{"_ts", ts}, {"V", 100000 + ts}, {"Tag", Text("tag" + std::to_string(ts), 256)}});
    ASSERT_TRUE(e.ok()) << e.ToString();
  }

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    for (uint64_t ts : times) {
      auto row = Find("ts", "time", Key(ts));
      ASSERT_EQ(row.size(), 3u) << ts;
      EXPECT_EQ(Get<uint64_t>(row, "V"), 100000 + ts);
      EXPECT_EQ(Get<uint64_t>(Find("ts", "tag", Text("tag" + std::to_string(ts), 256)), "_ts"), ts);
      EXPECT_EQ(Get<uint64_t>(Find("ts", "v", Key(100000 + ts)), "_ts"), ts);
      EXPECT_EQ(Count("ts", Eq("_ts", ts, types::kInt64)), 1) << "one version of the row";
    }
    EXPECT_TRUE(Find("ts", "v", Key(5)).empty()) << "the old V entry of the moved row stayed";
    EXPECT_EQ(Get<uint64_t>(Find("ts", "time", Key(60)), "V"), 6u) << "a neighbour was touched";
    EXPECT_EQ(Count("ts"), int64_t(n));
    ExpectSound();
    Reopen();
  }
}

}  // namespace
}  // namespace orvn::core

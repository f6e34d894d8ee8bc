// ctest-label: query
// What queries answer when the table under them is damaged, dropped or
// changed from inside a ForEach: every way of reading rows tells the same.
#include <gtest/gtest.h>

#include "orvn/engine_db.h"
#include "orvn/engine_query.h"
#include "DB/core/db_internal.h"
#include "DB/core/db_testing.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/index/registry.h"
#include "DB/core/table_testing.h"
#include "tests/support/layouts.h"

namespace orvn::core {
namespace {

using env::MemEnv;

// Table "t" (_id, Age, Name) in the layout under test, with a B+tree on Age;
// row i has Age i % 50.
class QueryForEachTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void Open() {
    db.reset();
    ASSERT_FALSE(DB::Open(&env, "db", &db));
    db->SetAutoCommitDelay(0);
    t = db->FindTable("t");
  }
  void Make(uint64_t rows) {
    Open();
    ASSERT_FALSE(db->CreateTable("t", {{types::kInt64, "_id"}, {types::kInt64, "Age"}, {types::k16Byte, "Name"}},
                                 &t));
    ASSERT_FALSE(t->CreateIndex("pk", GetParam(), {"_id"}));
    ASSERT_FALSE(t->CreateIndex("age", page::kIndexSecondaryBTree, {"Age"}));
    for (uint64_t i = 1; i <= rows; i++) {
      ASSERT_FALSE(t->InsertRow({{"_id", i}, {"Age", i % 50}, {"Name", util::Bytes{'n'}}}));
    }
    ASSERT_FALSE(db->Commit());
  }

  // Spoils the header of the data page holding row `id` in the file, then
  // opens the database again. Returns that row's Age.
  uint64_t DamageRowPage(uint64_t id) {
    uint32_t victim = 0;
    uint64_t age = 0;
    {
      OpGuard g(DBInternal::Gate(*db));
      const IndexMeta* pm = Internals(t).indexMeta.primaryMeta();
      index::IndexHandler* h = index::Compose().GetHandler(pm->IndexType);
      const page::HandleDb& handle = *Internals(t).handle;
      for (uint32_t pid : h->GetDataPageIDs(handle, pm->EntryPage)) {
        h->VisitDataPageRows(handle, pid, [&](std::span<const uint8_t> stored) {
          if (stored.size() >= 25 && util::LoadBE64(stored.data()) == id) {
            victim = pid;
            age = util::LoadBE64(stored.data() + 17);
            return false;
          }
          return true;
        });
        if (victim) break;
      }
    }
    EXPECT_NE(victim, 0u);
    EXPECT_FALSE(db->Close());
    db.reset();
    const util::Bytes junk(32, 0xEE);
    env.PatchContents("db", page::PageOffset(victim), junk);
    Open();
    return age;
  }

  MemEnv env;
  std::unique_ptr<DB> db;
  Table* t = nullptr;
};

TEST_P(QueryForEachTest, CallsThatWouldEndTheScanAreRefusedFromItsCallback) {
  Make(3000);
  struct Case {
    const char* what;
    std::function<Error()> call;
  } cases[] = {
      {"DropTable", [&] { return db->DropTable("t"); }},
      {"Rollback", [&] { return db->Rollback(); }},
      {"Commit", [&] { return db->Commit(); }},
      {"Begin", [&] { return db->Begin().Err(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(t->InsertRow({{"_id", uint64_t{5000}}, {"Age", uint64_t{1}}}));  // pending until the end
    int64_t seen = 0;
    Error inner;
    Error e = Query(t).ForEach([&](types::Row&&) {
      if (++seen == 50) inner = c.call();
      return true;
    });
    EXPECT_FALSE(e) << e.ToString();
    EXPECT_EQ(inner, ErrInsideOperation) << inner.ToString();
    EXPECT_EQ(seen, 3001) << "the scan ran to its end";
    EXPECT_NE(db->FindTable("t"), nullptr);
    EXPECT_FALSE(t->Dropped());
    EXPECT_EQ(t->TotalRows(), 3001u) << "the pending row was neither rolled back nor lost";
    ASSERT_FALSE(t->DeleteRow("pk", util::EncodeBE64(5000)));
  }
  // A transaction's own end, from inside a scan.
  Transaction tx = db->Begin();
  ASSERT_FALSE(tx.Err());
  Error inner;
  EXPECT_FALSE(Query(t).ForEach([&](types::Row&&) {
    if (!inner) inner = tx.Rollback();
    return true;
  }));
  EXPECT_EQ(inner, ErrInsideOperation);
  EXPECT_TRUE(tx.Active());
  EXPECT_FALSE(tx.Rollback());
  // Outside a scan every one of them works again.
  EXPECT_FALSE(db->Commit());
  EXPECT_FALSE(db->DropTable("t"));
}

TEST_P(QueryForEachTest, ADroppedTableIsReportedNotScannedEmpty) {
  Make(20);
  ASSERT_FALSE(db->DropTable("t"));
  int64_t seen = 0;
  EXPECT_EQ(Query(t).ForEach([&](types::Row&&) { return ++seen > 0; }), ErrTableDropped);
  EXPECT_EQ(seen, 0);
}

// Every query over a damaged page reports it, whichever way it reads and
// however often it is asked: a look-up through a secondary index the first
// time and every time after (the first one's side effects must not hide the
// damage from the next), a count, a full scan and a ForEach.
TEST_P(QueryForEachTest, EveryQueryReportsADamagedDataPage) {
  Make(300);
  const uint64_t age = DamageRowPage(120);
  auto byAge = [&] { return Query(t).Where(Eq("Age", age, types::kInt64)); };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<types::Row> rows;
    Error e = byAge().Find(&rows);
    EXPECT_TRUE(IsCorrupt(e)) << "Find through the index: " << e.ToString() << " rows " << rows.size();
    int64_t n = 0;
    e = byAge().Count(&n);
    EXPECT_TRUE(IsCorrupt(e)) << "Count through the index: " << e.ToString() << " n " << n;
    e = byAge().ForEach([](types::Row&&) { return true; });
    EXPECT_TRUE(IsCorrupt(e)) << "ForEach through the index: " << e.ToString();
    e = Query(t).ForEach([](types::Row&&) { return true; });
    EXPECT_TRUE(IsCorrupt(e)) << "ForEach over the table: " << e.ToString();
    e = Query(t).Where(Eq("Name", std::string("n"), types::k16Byte)).Find(&rows);
    EXPECT_TRUE(IsCorrupt(e)) << "Find by scan: " << e.ToString();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryForEachTest, ::testing::ValuesIn(testing::kPrimaryLayouts),
                         testing::LayoutName);

}  // namespace
}  // namespace orvn::core

// ctest-label: query
// Count without a condition is read from the primary B+tree's leaves (the
// packed layout: from the table's record) instead of every data page. It
// must give what counting the full scan gives: rows of every schema version,
// after deletes and updates, with offset and limit, and on a table loaded
// afresh, where only the tree is read.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DB/core/TablePage.h"
#include "DB/core/query_plan.h"
#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"
#include "DB/core/query_testing.h"

namespace orvn::core {
namespace {

class QueryCountTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Create("emp", {{types::kInt64, "_id"}, {types::kInt64, "Age"}, {types::k32Byte, "Name"}}, &t)
                    .ok());
    Bytes pk{0}, age{1};
    ASSERT_TRUE(t->CreateIndex("pk", GetParam(), pk).ok());
    ASSERT_TRUE(t->CreateIndex("idx_age", page::kIndexSecondary, age).ok());
  }
  void Insert(int n) {
    for (int i = 0; i < n; i++) {
      const uint64_t id = t->NextPrimaryID();
      std::vector<types::FieldValue> v{{"_id", id}, {"Age", uint64_t{rng() % 50}}, {"Name", util::ToBytes("n")}};
      if (t->findFieldIndex("Bonus") >= 0) v.push_back({"Bonus", uint64_t{1}});
      Error e = t->InsertRow(v);
      ASSERT_TRUE(e.ok()) << e.ToString();
    }
  }
  static int64_t Count(Table* table, int64_t offset, int64_t limit, bool full) {
    Query q(table);
    q.Offset(offset).Limit(limit);
    Internals(q).forceFullScan = full;
    int64_t n = -1;
    Error e = q.Count(&n);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return n;
  }
  // The leaf count against the counted full scan and the rows Find returns,
  // for a set of pages.
  static void ExpectCountsAgree(Table* table) {
    std::vector<types::Row> rows;
    ASSERT_TRUE(Query(table).Find(&rows).ok());
    const int64_t total = static_cast<int64_t>(rows.size());
    EXPECT_EQ(Count(table, 0, 0, false), total);
    struct Page {
      int64_t offset, limit;
    } pages[] = {{0, 0}, {0, 3}, {5, 0}, {5, 10}, {-4, 0}, {total - 2, 5}, {total, 0}, {total + 7, 3}, {0, -1}};
    for (const Page& p : pages) {
      SCOPED_TRACE("offset " + std::to_string(p.offset) + " limit " + std::to_string(p.limit));
      EXPECT_EQ(Count(table, p.offset, p.limit, false), Count(table, p.offset, p.limit, true));
    }
  }

  std::mt19937_64 rng{11};
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
};

TEST_P(QueryCountTest, LeafCountMatchesTheScanThroughChanges) {
  ExpectCountsAgree(t);  // empty table
  Insert(3000);          // a few leaves
  ExpectCountsAgree(t);

  // Deletes through the primary and through the secondary index, and
  // updates in place.
  for (int i = 0; i < 300; i++) {
    Bytes key = util::EncodeBE64(1 + rng() % 3000);
    (void)t->DeleteRow("pk", key);
  }
  for (int i = 0; i < 20; i++) {
    Bytes age = util::EncodeBE64(rng() % 50);
    (void)t->DeleteRow("idx_age", age);
  }
  for (int i = 0; i < 200; i++) {
    const uint64_t id = 1 + rng() % 3000;
    Bytes key = util::EncodeBE64(id);
    (void)t->UpdateRow("pk", key, {{"_id", id}, {"Age", uint64_t{7}}, {"Name", util::ToBytes("updated")}});
  }
  ExpectCountsAgree(t);

  // Rows of a newer schema version are counted with the old ones, and so
  // are the rows of both after a field is dropped (one no index is built
  // on: those cannot be dropped).
  ASSERT_TRUE(t->AddField({types::kInt64, "Bonus"}).ok());
  Insert(500);
  ExpectCountsAgree(t);
  ASSERT_TRUE(t->DropField("Name").ok());
  ExpectCountsAgree(t);
}

TEST_P(QueryCountTest, FreshlyLoadedTableCountsFromTheTreeAlone) {
  Insert(2000);
  for (uint64_t id = 1; id <= 2000; id += 9) {
    Bytes key = util::EncodeBE64(id);
    ASSERT_TRUE(t->DeleteRow("pk", key).ok());
  }
  const int64_t want = Count(t, 0, 0, true);
  ASSERT_EQ(want, 2000 - 223);

  TablePage again(mem);
  again.Init(dir.hdr.PageID);
  Table* r = again.Find("emp");
  ASSERT_NE(r, nullptr);
  const uint64_t before = mem.Reads();
  EXPECT_EQ(Count(r, 0, 0, false), want);
  EXPECT_LT(mem.Reads() - before, 20u) << "the leaves or the record, not the data pages, are read";
  ExpectCountsAgree(r);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryCountTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::core

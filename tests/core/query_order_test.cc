// ctest-label: query
// An order by one indexed field with a limit and no condition is read from
// the field's index instead of sorting the whole table. These tests hold it
// to exactly the sorted result: equal values in scan order (ascending and
// descending), offsets that cut a group of equal values, deleted and updated
// rows, and tables where the index cannot be used (rows of an older schema
// version without the field, signed narrow integers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DB/core/TablePage.h"
#include "orvn/condition.h"
#include "DB/core/index/btree/secondary.h"
#include "DB/core/query_plan.h"
#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"
#include "DB/core/table_testing.h"
#include "DB/core/query_testing.h"

namespace orvn::core {
namespace {

using types::Row;

Bytes B(std::string_view s) { return util::ToBytes(s); }

std::vector<uint64_t> Ids(const std::vector<Row>& rows) {
  std::vector<uint64_t> ids;
  for (const Row& r : rows) ids.push_back(std::get<uint64_t>(*Query::findFieldValue(r, "_id")));
  return ids;
}

class QueryOrderTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Create("emp",
                           {{types::kInt64, "_id"},
                            {types::kInt64, "Age"},
                            {types::k16Byte, "Dept"},
                            {types::kInt8, "Level"},
                            {types::kInt16, "Small"}},
                           &t)
                    .ok());
    MustIndex("pk", GetParam(), 0);
    MustIndex("idx_age", page::kIndexSecondary, 1);
    MustIndex("idx_dept", page::kIndexSecondaryBTree, 2);
    MustIndex("idx_level", page::kIndexSecondary, 3);
    MustIndex("idx_small", page::kIndexSecondary, 4);
  }
  void MustIndex(const char* name, uint8_t type, uint8_t field) {
    Bytes f{field};
    Error e = t->CreateIndex(name, type, f);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }
  std::vector<types::FieldValue> Values(uint64_t id) {
    static const char* kDepts[] = {"Eng", "Engineering", "Ops", "", "Sales"};
    return {{"_id", id},
            {"Age", uint64_t{20 + rng() % 6}},
            {"Dept", B(kDepts[rng() % 5])},
            {"Level", static_cast<uint8_t>(rng() % 4 == 0 ? 0xF0 : rng() % 3)},
            {"Small", static_cast<int16_t>(static_cast<int>(rng() % 7) - 3)}};
  }
  void InsertRows(int n) {
    for (int i = 0; i < n; i++) {
      Error e = t->InsertRow(Values(t->NextPrimaryID()));
      ASSERT_TRUE(e.ok()) << e.ToString();
    }
  }
  // Rewrites some rows with new values: their entries move to the end of
  // their new group of equal keys in the index, out of primary id order.
  void UpdateSome(int n) {
    for (int i = 0; i < n; i++) {
      const uint64_t id = 1 + rng() % (t->NextPrimaryID() - 1);
      Bytes key = util::EncodeBE64(id);
      Error e = t->UpdateRow("pk", key, Values(id));
      ASSERT_TRUE(e.ok() || e == ErrFieldNotFound) << e.ToString();
    }
  }
  void DeleteSome(int n) {
    for (int i = 0; i < n; i++) {
      Bytes key = util::EncodeBE64(1 + rng() % (t->NextPrimaryID() - 1));
      (void)t->DeleteRow("pk", key);
    }
  }

  struct Outcome {
    std::vector<uint64_t> ids;
    uint64_t reads = 0;
  };
  Outcome Run(const std::string& field, bool desc, int64_t offset, int64_t limit, bool full) {
    Query q(t);
    q.OrderBy(field, desc).Offset(offset).Limit(limit);
    Internals(q).forceFullScan = full;
    std::vector<Row> rows;
    const uint64_t before = mem.Reads();
    Error e = q.Find(&rows);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return Outcome{Ids(rows), mem.Reads() - before};
  }
  // Every order and page of `field` gives exactly the sorted full scan's rows.
  // Returns how many of the runs read fewer pages than the full scan.
  int ExpectSameAsSort(const std::string& field) {
    struct Page {
      int64_t offset, limit;
    } pages[] = {{0, 1}, {0, 10}, {3, 7}, {25, 40}, {100, 5}, {-2, 4}, {0, 0}, {590, 20}, {10000, 3}};
    int cheaper = 0;
    for (bool desc : {false, true}) {
      for (const Page& p : pages) {
        SCOPED_TRACE(field + (desc ? " desc" : " asc") + " offset " + std::to_string(p.offset) + " limit " +
                     std::to_string(p.limit));
        Outcome fast = Run(field, desc, p.offset, p.limit, false);
        Outcome sorted = Run(field, desc, p.offset, p.limit, true);
        EXPECT_EQ(fast.ids, sorted.ids);
        if (fast.reads < sorted.reads) cheaper++;
      }
    }
    return cheaper;
  }

  std::mt19937_64 rng{7};
  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
};

TEST_P(QueryOrderTest, IndexOrderMatchesTheSortWithTiesOffsetsAndDescending) {
  InsertRows(600);
  UpdateSome(150);
  DeleteSome(40);
  // Six ages over 600 rows: every page of results cuts through a long group
  // of equal values, whose order must be the scan's even when descending.
  EXPECT_GT(ExpectSameAsSort("Age"), 0) << "the index path is taken for a 64-bit field";
  EXPECT_GT(ExpectSameAsSort("Dept"), 0) << "the index path is taken for a byte field";
  EXPECT_GT(ExpectSameAsSort("Level"), 0) << "the index path is taken for an 8-bit field";
  // Signed 16-bit values do not sort in key order: always the sort.
  EXPECT_EQ(ExpectSameAsSort("Small"), 0);
}

TEST_P(QueryOrderTest, RowsOfAVersionWithoutTheFieldKeepTheSort) {
  InsertRows(50);
  ASSERT_TRUE(t->AddField({types::kInt64, "Bonus"}).ok());
  MustIndex("idx_bonus", page::kIndexSecondary, 5);
  for (int i = 0; i < 50; i++) {
    std::vector<types::FieldValue> v = Values(t->NextPrimaryID());
    v.push_back({"Bonus", uint64_t{rng() % 3}});
    ASSERT_TRUE(t->InsertRow(v).ok());
  }
  // The old rows have no Bonus and no entry in its index; the sort leaves
  // them among the others by scan order, which the index cannot reproduce.
  EXPECT_EQ(ExpectSameAsSort("Bonus"), 0);
  // Fields every version holds still use their index.
  EXPECT_GT(ExpectSameAsSort("Age"), 0);
}

// The page is chosen from the index entries alone, and only the rows it
// returns are read: an entry naming a row that is gone, a row whose value is
// another, or a row that already has its entry must send the query back to
// the sort when it lands in the page.
TEST_P(QueryOrderTest, EntriesThatDoNotMatchTheirRowsFallBackToTheSort) {
  InsertRows(600);
  IndexMeta* age = core::Internals(t).indexMeta.findIndexMetaByName("idx_age");
  ASSERT_NE(age, nullptr);
  // The smallest ids of a row that is not 20 years old and of one that is.
  uint64_t older = 0, twenty = 0;
  {
    Query q(t);
    std::vector<Row> rows;
    ASSERT_TRUE(q.OrderBy("_id", false).Find(&rows).ok());
    for (const Row& r : rows) {
      uint64_t* slot = std::get<uint64_t>(*Query::findFieldValue(r, "Age")) == 20 ? &twenty : &older;
      if (*slot == 0) *slot = std::get<uint64_t>(*Query::findFieldValue(r, "_id"));
    }
  }
  ASSERT_NE(older, 0u);
  ASSERT_NE(twenty, 0u);
  struct Case {
    const char* name;
    uint64_t pk;  // entered under Age 20, the first group ascending
  } cases[] = {{"a row that is gone", 5000}, {"a row of another age", older}, {"a second entry of a row", twenty}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes entry = util::EncodeBE64(20);
    Bytes pk = util::EncodeBE64(c.pk);
    entry.insert(entry.end(), pk.begin(), pk.end());
    uint32_t root = 0;
    ASSERT_TRUE(btree::SBTInsert(age->EntryPage, entry, *core::Internals(t).handle, &root).ok());
    ASSERT_EQ(root, age->EntryPage);
    // Pages that hold the stray entry after the ties are put in id order.
    for (bool desc : {false, true}) {
      const int64_t offset = desc ? 400 : 0;
      Outcome fast = Run("Age", desc, offset, 200, false);
      EXPECT_EQ(fast.ids, Run("Age", desc, offset, 200, true).ids) << (desc ? "desc" : "asc");
    }
    ASSERT_TRUE(btree::SBTDeleteWithPKID(age->EntryPage, util::EncodeBE64(20), c.pk, *core::Internals(t).handle).ok());
  }
}

// An order by the primary key is the primary index's own order: it is read
// from there (backwards when descending) up to the page asked for, also
// with a condition that no index serves.
TEST_P(QueryOrderTest, OrderByTheKeyIsReadInKeyOrder) {
  InsertRows(600);
  DeleteSome(40);
  EXPECT_GT(ExpectSameAsSort("_id"), 0);
  for (bool desc : {false, true}) {
    Query q(t);
    q.Where(Not(Eq("Age", uint64_t{20}, types::kInt64))).OrderBy("_id", desc).Offset(3).Limit(7);
    Query full = q;
    Internals(full).forceFullScan = true;
    std::vector<Row> got, want;
    const uint64_t before = mem.Reads();
    ASSERT_TRUE(q.Find(&got).ok());
    const uint64_t fast = mem.Reads() - before;
    ASSERT_TRUE(full.Find(&want).ok());
    EXPECT_EQ(Ids(got), Ids(want)) << (desc ? "desc" : "asc");
    EXPECT_EQ(got.size(), 7u);
    EXPECT_LT(fast, mem.Reads() - before - fast) << "fewer pages than the whole table";
  }
}

TEST_P(QueryOrderTest, EmptyTableAndUnknownField) {
  for (bool desc : {false, true}) {
    EXPECT_TRUE(Run("Age", desc, 0, 5, false).ids.empty());
  }
  InsertRows(30);
  EXPECT_EQ(Run("Nope", false, 2, 5, false).ids, Run("Nope", false, 2, 5, true).ids);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryOrderTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::core

// ctest-label: catalog
// How the catalogue enters keys into a table's secondary B+trees: a packed
// table's trees split their leaves at the end of runs, so that rows added
// in id order leave full leaves behind; a table of the specified layout
// keeps the file format's split in halves, page for page, whether the keys
// come with each insert or from filling a new index over existing rows.
#include <gtest/gtest.h>

#include "DB/core/TablePage.h"
#include "DB/core/index/registry.h"
#include "DB/core/table_testing.h"
#include "tests/support/layouts.h"
#include "tests/support/mem_handle.h"

namespace orvn::core {
namespace {

constexpr int kRows = 20000;

class SecondaryLeavesTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Create("t", {{types::kInt64, "_id"}, {types::kInt64, "Status"}}, &t).ok());
    MustIndex("pk", GetParam(), 0);
  }
  void MustIndex(const char* name, uint8_t type, uint8_t field) {
    Bytes f{field};
    Error e = t->CreateIndex(name, type, f);
    ASSERT_TRUE(e.ok()) << name << ": " << e.ToString();
  }
  // Rows in id order, four statuses in turn: four runs of equal keys that
  // each grow at their end, as an index on a status column fills.
  void InsertRows() {
    for (int i = 0; i < kRows; i++) {
      const uint64_t id = t->NextPrimaryID();
      Error e = t->InsertRow({{"_id", id}, {"Status", id % 4}});
      ASSERT_TRUE(e.ok()) << e.ToString();
    }
  }
  // The leaves of index `name`, and the entries they hold.
  std::pair<uint32_t, uint64_t> Leaves(const char* name) {
    const IndexMeta* m = Internals(t).indexMeta.findIndexMetaByName(name);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {0, 0};
    uint32_t leaves = 0;
    uint64_t entries = 0;
    Error e = index::Compose().GetHandler(m->IndexType)->ScanKeyBatches(
        *Internals(t).handle, m->EntryPage, false, [&](std::span<const uint8_t> batch, uint16_t el) {
          leaves++;
          entries += batch.size() / el;
          return true;
        });
    EXPECT_FALSE(e) << e.ToString();
    return {leaves, entries};
  }

  testing::MemHandle mem;
  TablePage dir{mem};
  Table* t = nullptr;
};

TEST_P(SecondaryLeavesTest, PackedTablesFillLeavesSpecifiedOnesSplitInHalves) {
  // 16-byte entries, 1022 to a leaf: 20 leaves at the least. Halves leave
  // 37 (each leaf a run has moved past stays about half full).
  const bool packed = GetParam() == page::kIndexPrimaryPacked;
  MustIndex("before", page::kIndexSecondaryBTree, 1);
  InsertRows();
  MustIndex("after", page::kIndexSecondary, 1);
  for (const char* name : {"before", "after"}) {
    auto [leaves, entries] = Leaves(name);
    EXPECT_EQ(entries, uint64_t{kRows}) << name;
    if (packed) {
      EXPECT_GE(leaves, 20u) << name;
      EXPECT_LE(leaves, 23u) << name;
    } else {
      EXPECT_EQ(leaves, 37u) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SecondaryLeavesTest, ::testing::ValuesIn(orvn::testing::kPrimaryLayouts),
                         orvn::testing::LayoutName);

}  // namespace
}  // namespace orvn::core

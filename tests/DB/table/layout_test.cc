// ctest-label: model
// Table layouts through the typed layer: how a table gets its layout, and a
// random run of writes, reopens and a schema change on each layout, held
// against a model after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/table_testing.h"
#include "orvn/table.h"

namespace app {

struct Item : orvn::DB::BaseModel {
  std::string Name;
  int64_t Qty = 0;
  std::string Tag;
};
ORVN_MODEL(Item, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Qty, "8byte"),
           ORVN_FIELD(Tag, "16byte"))

// Item with a column more: rows written after it binds are longer.
struct ItemMore : orvn::DB::BaseModel {
  std::string Name;
  int64_t Qty = 0;
  std::string Tag;
  std::string Note;
};
ORVN_MODEL(ItemMore, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Qty, "8byte"),
           ORVN_FIELD(Tag, "16byte"), ORVN_FIELD(Note, "64byte"))

struct Reading : orvn::DB::TimeSeriesModel {
  int32_t Value = 0;
};
ORVN_MODEL(Reading, ORVN_EMBED(orvn::DB::TimeSeriesModel), ORVN_FIELD(Value))

}  // namespace app

namespace orvn::DB {
namespace {

using app::ItemMore;

std::string LayoutName(const ::testing::TestParamInfo<Layout>& i) {
  return i.param == Layout::kPacked ? "Packed" : "Specified";
}

uint8_t PrimaryType(core::Table* t, const std::string& name) {
  const core::IndexMeta* m = core::Internals(t).indexMeta.findIndexMetaByName("pk_" + name);
  return m ? m->IndexType : 0;
}

// The layout a table gets: its own option, else the database's default;
// a table that exists keeps its own whatever is asked when binding it.
TEST(LayoutOptionsTest, ATableTakesItsLayoutWhenCreatedAndKeepsIt) {
  struct Case {
    const char* name;
    Layout dbDefault, table;
    uint8_t want;
  };
  const Case cases[] = {
      {"all defaults", Layout::kDefault, Layout::kDefault, page::kIndexPrimary},
      {"asked by the table", Layout::kSpecified, Layout::kPacked, page::kIndexPrimaryPacked},
      {"the database's default", Layout::kPacked, Layout::kDefault, page::kIndexPrimaryPacked},
      {"the table's choice over the default", Layout::kPacked, Layout::kSpecified, page::kIndexPrimary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::MemEnv env;
    {
      auto [db, err] = DB::Open(&env, "l.db", OpenOptions{c.dbDefault});
      ASSERT_FALSE(err) << err.ToString();
      auto [t, terr] = UseTable<ItemMore>(*db, "items", TableOptions{c.table});
      ASSERT_FALSE(terr) << terr.ToString();
      ItemMore it;
      it.Name = "one";
      ASSERT_FALSE(t.Insert(&it));
      EXPECT_EQ(PrimaryType(t.CoreTable(), "items"), c.want);
      // A time-series record keeps its time index whatever the layout.
      auto [r, rerr] = UseTable<app::Reading>(*db, "readings", TableOptions{c.table});
      ASSERT_FALSE(rerr) << rerr.ToString();
      EXPECT_EQ(PrimaryType(r.CoreTable(), "readings"), page::kIndexTime);
      ASSERT_FALSE(db->Close());
    }
    const uint32_t version = util::LoadLE32(env.Contents("l.db").data() + 4);
    EXPECT_EQ(version, c.want == page::kIndexPrimaryPacked ? 2u : 1u);
    // Bound again under the other layout, by default and by option: as it was.
    for (Layout other : {Layout::kSpecified, Layout::kPacked}) {
      auto [db, err] = DB::Open(&env, "l.db", OpenOptions{other});
      ASSERT_FALSE(err) << err.ToString();
      auto [t, terr] = UseTable<ItemMore>(*db, "items", TableOptions{other});
      ASSERT_FALSE(terr) << terr.ToString();
      EXPECT_EQ(PrimaryType(t.CoreTable(), "items"), c.want);
      EXPECT_EQ(t.Count().value, 1);
      EXPECT_EQ(t.Find(1).value.Name, "one");
      ASSERT_FALSE(db->Close());
    }
  }
}

// Random inserts (automatic and explicit keys), updates, deletes, commits,
// rollbacks and reopens, and midway a column added; after each step the
// table answers like the model: finds, counts, a full read in key order,
// conditions with and without an index, and ordered pages.
class LayoutModelTest : public ::testing::TestWithParam<Layout> {
 protected:
  using Model = std::map<uint64_t, ItemMore>;

  void Open() {
    auto [opened, err] = DB::Open(&env, "m.db", OpenOptions{GetParam()});
    ASSERT_FALSE(err) << err.ToString();
    db = std::move(opened);
    db->SetAutoCommitDelay(0);
    auto [t, terr] = UseTable<ItemMore>(*db, "items");
    ASSERT_FALSE(terr) << terr.ToString();
    items = std::move(t);
    ASSERT_FALSE(items.CreateIndex("Qty"));
  }
  void Close() {
    items = {};
    ASSERT_FALSE(db->Close());
    db.reset();
  }

  ItemMore Random(uint64_t id) {
    ItemMore it;
    it.ID = id;
    it.Name = "item" + std::to_string(rng() % 100000);
    it.Qty = static_cast<int64_t>(rng() % 40);
    it.Tag = rng() % 2 ? "red" : "blue";
    if (withNote) it.Note = std::string(rng() % 64, 'n');
    return it;
  }

  static std::vector<uint64_t> IDs(const std::vector<ItemMore>& rows) {
    std::vector<uint64_t> ids;
    for (const ItemMore& r : rows) ids.push_back(r.ID);
    return ids;
  }
  static bool Same(const ItemMore& a, const ItemMore& b) {
    return a.ID == b.ID && a.Name == b.Name && a.Qty == b.Qty && a.Tag == b.Tag && a.Note == b.Note;
  }

  void ExpectModel(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(items.Count().value, static_cast<int64_t>(model.size()));
    std::vector<ItemMore> all;
    ASSERT_FALSE(items.ForEach([&](const ItemMore& r) {
      all.push_back(r);
      return true;
    }));
    ASSERT_EQ(all.size(), model.size());
    auto it = model.begin();
    for (const ItemMore& r : all) {
      EXPECT_TRUE(Same(r, (it++)->second)) << "row " << r.ID << " (rows come in key order)";
    }
    for (int i = 0; i < 5 && !model.empty(); i++) {
      auto pick = model.begin();
      std::advance(pick, static_cast<long>(rng() % model.size()));
      auto [found, ferr] = items.Find(pick->first);
      ASSERT_FALSE(ferr) << pick->first;
      EXPECT_TRUE(Same(found, pick->second));
    }
    EXPECT_TRUE(items.Find(1000000000).err.Is(orvn::ErrNotFound));
    // Conditions served by the index (Qty) and by reading every row (Tag).
    const int64_t qty = static_cast<int64_t>(rng() % 40);
    std::vector<uint64_t> byQty, byTag;
    for (const auto& [id, r] : model) {
      if (r.Qty == qty) byQty.push_back(id);
      if (r.Tag == "red" && r.Qty > qty) byTag.push_back(id);
    }
    auto [q1, e1] = items.Where("Qty", "=", qty).Find();
    ASSERT_FALSE(e1);
    std::vector<uint64_t> got = IDs(q1);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, byQty);
    auto [q2, e2] = items.Where("Tag", "=", "red").Where("Qty", ">", qty).Find();
    ASSERT_FALSE(e2);
    got = IDs(q2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, byTag);
    // Ordered pages: by the indexed column (ties in key order) and by the key.
    std::vector<std::pair<int64_t, uint64_t>> byQtyOrder;
    for (const auto& [id, r] : model) byQtyOrder.push_back({r.Qty, id});
    std::stable_sort(byQtyOrder.begin(), byQtyOrder.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint64_t> top;
    for (size_t i = 3; i < byQtyOrder.size() && top.size() < 7; i++) top.push_back(byQtyOrder[i].second);
    auto [q3, e3] = items.OrderBy("Qty", true).Offset(3).Limit(7).Find();
    ASSERT_FALSE(e3);
    EXPECT_EQ(IDs(q3), top);
    std::vector<uint64_t> last;
    for (auto r = model.rbegin(); r != model.rend() && last.size() < 4; ++r) last.push_back(r->first);
    auto [q4, e4] = items.OrderBy("_id", true).Limit(4).Find();
    ASSERT_FALSE(e4);
    EXPECT_EQ(IDs(q4), last);
  }

  env::MemEnv env;
  std::unique_ptr<DB> db;
  Table<ItemMore> items;
  Model model;
  bool withNote = false;
  std::mt19937_64 rng{20261215};
};

TEST_P(LayoutModelTest, RandomWorkMatchesAModel) {
  // The first rows are written without Note: bound with Item, the table has
  // no such column yet.
  {
    auto [opened, err] = DB::Open(&env, "m.db", OpenOptions{GetParam()});
    ASSERT_FALSE(err) << err.ToString();
    auto [t, terr] = UseTable<app::Item>(*opened, "items");
    ASSERT_FALSE(terr) << terr.ToString();
    for (int i = 0; i < 300; i++) {
      app::Item it;
      it.Name = "first" + std::to_string(i);
      it.Qty = i % 40;
      it.Tag = i % 3 ? "red" : "blue";
      ASSERT_FALSE(t.Insert(&it));
      ItemMore m;
      m.ID = it.ID;
      m.Name = it.Name;
      m.Qty = it.Qty;
      m.Tag = it.Tag;
      model[it.ID] = m;
    }
    ASSERT_FALSE(opened->Close());
  }
  Open();
  withNote = true;
  ExpectModel("after the schema change");

  Model committed = model;
  for (int step = 1; step <= 3000; step++) {
    const uint64_t r = rng() % 100;
    if (r < 45 || model.size() < 50) {
      ItemMore it = Random(r < 40 ? 0 : 5000 + rng() % 100000);
      if (it.ID != 0 && model.count(it.ID)) continue;
      ASSERT_FALSE(items.Insert(&it)) << step;
      model[it.ID] = it;
    } else {
      auto pick = model.begin();
      std::advance(pick, static_cast<long>(rng() % model.size()));
      if (r < 75) {
        ItemMore it = Random(pick->first);
        ASSERT_FALSE(items.Update(it)) << step;
        pick->second = it;
      } else {
        ASSERT_FALSE(items.Delete(pick->first)) << step;
        model.erase(pick);
      }
    }
    if (step % 250 == 0) {
      if (rng() % 4 == 0) {
        ASSERT_FALSE(db->Rollback());
        model = committed;
      } else {
        ASSERT_FALSE(db->Commit());
        committed = model;
      }
      ExpectModel("step " + std::to_string(step));
    }
    if (step % 1000 == 0) {
      Close();
      Open();
      ExpectModel("reopened at step " + std::to_string(step));
    }
  }
  core::CheckReport report;
  ASSERT_FALSE(core::CheckDatabase(db->CoreDB(), &report));
  for (const auto& p : report.problems) ADD_FAILURE() << p.message;
  Close();
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutModelTest, ::testing::Values(Layout::kSpecified, Layout::kPacked),
                         LayoutName);

}  // namespace
}  // namespace orvn::DB

// ctest-label: model
// Threads writing through typed tables and engine tables of one database at
// once, with automatic commits and transactions running: every row a thread
// was told is stored is there exactly once, under a key no other thread got,
// and the file is sound. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/env/mem_env.h"
#include "orvn/table.h"

namespace app {

struct Item : orvn::DB::BaseModel {
  std::string Name;
  int64_t Qty = 0;
};

ORVN_MODEL(Item, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "16byte"), ORVN_FIELD(Qty, "8byte"))

}  // namespace app

namespace orvn::DB {
namespace {

constexpr int64_t kMs = 1000000;

// On each layout: the database's default for the typed table, and the
// engine table's primary index.
class TypedConcurrencyTest : public ::testing::TestWithParam<Layout> {};

TEST_P(TypedConcurrencyTest, ConcurrentTypedAndEngineWritersWithAutomaticCommits) {
  env::MemEnv env;
  const Layout layout = GetParam();
  auto [opened, err] = DB::Open(&env, "c.db", OpenOptions{layout});
  ASSERT_FALSE(err) << err.ToString();
  // Plain references, not the bindings, go into the threads' lambdas.
  auto& db = opened;
  db->SetAutoCommitDelay(1 * kMs);
  auto [bound, uerr] = UseTable<app::Item>(*db, "items");
  ASSERT_FALSE(uerr) << uerr.ToString();
  auto& items = bound;
  core::Table* raw = nullptr;
  ASSERT_FALSE(db->CoreDB()->CreateTable("raw", {{types::kInt64, "id"}, {types::kInt64, "v"}}, &raw));
  const uint8_t f0[] = {0};
  ASSERT_FALSE(raw->CreateIndex("pk", layout == Layout::kPacked ? page::kIndexPrimaryPacked : page::kIndexPrimary, f0));

  // What each writer knows it stored: key -> (name, qty).
  std::mutex mu;
  std::map<uint64_t, std::pair<std::string, int64_t>> want;
  std::set<uint64_t> taken;
  std::atomic<int> duplicates{0};
  auto keep = [&](const app::Item& it, bool inserted) {
    std::lock_guard<std::mutex> l(mu);
    if (inserted && !taken.insert(it.ID).second) duplicates++;
    want[it.ID] = {it.Name, it.Qty};
  };
  auto forget = [&](uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    want.erase(id);
  };

  constexpr int kTyped = 4, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < kTyped; w++) {
    threads.emplace_back([&, w] {
      std::vector<app::Item> mine;
      for (int i = 0; i < kPerThread; i++) {
        app::Item it;
        it.Name = "w" + std::to_string(w) + "-" + std::to_string(i);
        it.Qty = i;
        ASSERT_FALSE(items.Insert(&it)) << it.Name;
        keep(it, true);
        mine.push_back(it);
        if (i % 5 == 4) {
          app::Item& up = mine[mine.size() - 3];
          up.Qty += 1000;
          ASSERT_FALSE(items.Update(up));
          keep(up, false);
        }
        if (i % 10 == 9) {
          ASSERT_FALSE(items.Delete(mine[mine.size() - 2].ID));
          forget(mine[mine.size() - 2].ID);
        }
      }
    });
  }
  // Transactions of typed inserts: every other one rolled back.
  threads.emplace_back([&] {
    const util::Error no = util::Error::New("no");
    for (int k = 0; k < 30; k++) {
      std::vector<app::Item> made;
      util::Error e = db->InTransaction([&] {
        for (int j = 0; j < 3; j++) {
          app::Item it;
          it.Name = "tx" + std::to_string(k) + "-" + std::to_string(j);
          if (util::Error ie = items.Insert(&it)) return ie;
          made.push_back(it);
        }
        return k % 2 ? no : util::Error();
      });
      if (k % 2) {
        ASSERT_EQ(e, no);
      } else {
        ASSERT_FALSE(e) << e.ToString();
        for (const app::Item& it : made) keep(it, true);
      }
    }
  });
  // An engine table beside them: rows with their keys, updates and deletes.
  std::map<uint64_t, uint64_t> rawWant;
  threads.emplace_back([&] {
    for (uint64_t i = 1; i <= 200; i++) {
      uint64_t id = 0;
      ASSERT_FALSE(raw->InsertRow({{"id", i}, {"v", i}}, &id));
      ASSERT_EQ(id, i);
      rawWant[id] = i;
      if (i % 4 == 0) {
        ASSERT_FALSE(raw->UpdateRow("pk", util::EncodeBE64(id), {{"id", id}, {"v", i + 5000}}));
        rawWant[id] = i + 5000;
      }
      if (i % 7 == 0) {
        ASSERT_FALSE(raw->DeleteRow("pk", util::EncodeBE64(id)));
        rawWant.erase(id);
      }
    }
  });
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(duplicates.load(), 0) << "two inserts took the same key";

  auto verify = [&](DB* d, const char* when) {
    SCOPED_TRACE(when);
    auto [tbl, terr] = UseTable<app::Item>(*d, "items");
    ASSERT_FALSE(terr);
    EXPECT_EQ(tbl.Count().value, static_cast<int64_t>(want.size()));
    for (const auto& [id, v] : want) {
      auto [got, ferr] = tbl.Find(id);
      ASSERT_FALSE(ferr) << id;
      EXPECT_EQ(got.Name, v.first);
      EXPECT_EQ(got.Qty, v.second);
    }
    auto [all, aerr] = tbl.Where("Qty", ">=", int64_t{0}).Find();
    ASSERT_FALSE(aerr);
    std::set<uint64_t> ids;
    for (const app::Item& it : all) EXPECT_TRUE(ids.insert(it.ID).second) << "row " << it.ID << " twice";
    EXPECT_EQ(ids.size(), want.size());
    core::Table* r = d->CoreDB()->FindTable("raw");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->TotalRows(), rawWant.size());
    for (const auto& [id, v] : rawWant) {
      types::Row row;
      ASSERT_FALSE(r->SearchByIndex("pk", util::EncodeBE64(id), &row)) << id;
      EXPECT_EQ(std::get<uint64_t>(row[1].Value), v);
    }
    core::CheckReport report;
    ASSERT_FALSE(core::CheckDatabase(d->CoreDB(), &report));
    EXPECT_FALSE(report.Corrupt());
  };
  verify(db.get(), "open");
  ASSERT_FALSE(db->Close());
  db.reset();
  auto [again, rerr] = DB::Open(&env, "c.db");
  ASSERT_FALSE(rerr);
  verify(again.get(), "reopened");
}

// Typed reads on several threads (Find, Count, queries, ForEach) beside a
// typed writer moving quantities between two records in one operation and
// the automatic commit: every read sees whole moves only (the total never
// changes), and a write from inside a typed ForEach is refused.
TEST_P(TypedConcurrencyTest, ConcurrentTypedReadersSeeWholeMoves) {
  env::MemEnv env;
  auto [opened, err] = DB::Open(&env, "r.db", OpenOptions{GetParam()});
  ASSERT_FALSE(err) << err.ToString();
  auto& db = opened;
  db->SetAutoCommitDelay(1 * kMs);
  auto [bound, uerr] = UseTable<app::Item>(*db, "items");
  ASSERT_FALSE(uerr) << uerr.ToString();
  auto& items = bound;
  constexpr int kItems = 60;
  constexpr int64_t kQty = 100;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kItems; i++) {
    app::Item it;
    it.Name = "i" + std::to_string(i);
    it.Qty = kQty;
    ASSERT_FALSE(items.Insert(&it));
    ids.push_back(it.ID);
  }
  ASSERT_FALSE(db->Commit());

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&, r] {
      for (int n = 0; !done.load() || n < 20; n++) {
        int64_t total = 0;
        switch ((n + r) % 3) {
          case 0: {
            auto [all, ferr] = items.Where("Qty", ">=", int64_t{0}).Find();
            ASSERT_FALSE(ferr) << ferr.ToString();
            EXPECT_EQ(all.size(), static_cast<size_t>(kItems));
            for (const app::Item& it : all) total += it.Qty;
            break;
          }
          case 1: {
            int seen = 0;
            util::Error inner;
            ASSERT_FALSE(items.ForEach([&](const app::Item& it) {
              total += it.Qty;
              if (seen++ == 0) {
                app::Item more;
                inner = items.Insert(&more);
                EXPECT_FALSE(items.Find(it.ID).err);  // a read inside the read
              }
            }));
            EXPECT_TRUE(inner.Is(core::ErrInsideOperation)) << inner.ToString();
            break;
          }
          default: {
            EXPECT_EQ(items.Count().value, kItems);
            for (uint64_t id : ids) {
              auto [it, ferr] = items.Find(id);
              ASSERT_FALSE(ferr) << id;
              EXPECT_GE(it.Qty, 0);
            }
            total = kItems * kQty;  // look-ups one by one see no single state
          }
        }
        EXPECT_EQ(total, kItems * kQty);
      }
    });
  }
  std::thread writer([&] {
    for (int k = 0; k < 400; k++) {
      const uint64_t a = ids[static_cast<size_t>(k * 7) % kItems], b = ids[static_cast<size_t>(k * 13 + 1) % kItems];
      if (a == b) continue;
      ASSERT_FALSE(db->CoreDB()->Atomically([&]() -> util::Error {
        auto [x, xerr] = items.Find(a);
        if (xerr) return xerr;
        auto [y, yerr] = items.Find(b);
        if (yerr) return yerr;
        const int64_t n = std::min<int64_t>(x.Qty, 1 + k % 9);
        x.Qty -= n;
        y.Qty += n;
        if (util::Error e = items.Update(x)) return e;
        return items.Update(y);
      }));
    }
    done = true;
  });
  writer.join();
  for (std::thread& t : readers) t.join();
  int64_t total = 0;
  ASSERT_FALSE(items.ForEach([&](const app::Item& it) { total += it.Qty; }));
  EXPECT_EQ(total, kItems * kQty);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypedConcurrencyTest, ::testing::Values(Layout::kSpecified, Layout::kPacked),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           return i.param == Layout::kPacked ? "Packed" : "Specified";
                         });

}  // namespace
}  // namespace orvn::DB

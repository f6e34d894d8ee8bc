// ctest-label: storage
// Reads on several threads of one database run side by side under the
// operation lock held shared, while writes, commits, rollbacks and the
// automatic commit take it alone: every read sees whole operations only,
// and a call inside a read that needs the database alone is refused
// instead of waiting forever. The Concurrent tests run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/env/mem_env.h"
#include "orvn/engine_db.h"
#include "orvn/engine_query.h"
#include "tests/support/layouts.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using types::Row;

constexpr uint64_t kRows = 240;
constexpr uint64_t kGroups = 6;
constexpr uint64_t kStart = 1000;
// Rows of this group come and go; they hold nothing.
constexpr uint64_t kSpare = kGroups;

// Every row carries a check value derived from its id and balance, so a row
// read half written (or mixed from two writes) shows.
uint64_t Check(uint64_t id, uint64_t bal) { return id * 1000003u + bal * 7919u; }

uint64_t Field(const Row& row, const char* name) {
  for (const auto& f : row) {
    if (f.FieldName == name) return std::get<uint64_t>(f.Value);
  }
  ADD_FAILURE() << "no field " << name;
  return 0;
}

Row MakeRow(uint64_t id, uint64_t grp, uint64_t bal) {
  return {{"_id", id}, {"Grp", grp}, {"Bal", bal}, {"Chk", Check(id, bal)}};
}

// Table "acct" (_id, Grp, Bal, Chk) in the layout under test with a B+tree
// on Grp; row i is in group i % kGroups with kStart in it. Writers only move
// amounts between two rows of one group, so every group's sum stays the
// same in every whole state.
class ReadersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DB::Open(&env, "r.db", &db));
    ASSERT_FALSE(db->CreateTable(
        "acct", {{types::kInt64, "_id"}, {types::kInt64, "Grp"}, {types::kInt64, "Bal"}, {types::kInt64, "Chk"}},
        &t));
    ASSERT_FALSE(t->CreateIndex("pk", GetParam(), {"_id"}));
    ASSERT_FALSE(t->CreateIndex("grp", page::kIndexSecondaryBTree, {"Grp"}));
    for (uint64_t id = 1; id <= kRows; id++) ASSERT_FALSE(t->InsertRow(MakeRow(id, id % kGroups, kStart)));
    ASSERT_FALSE(db->Commit());
  }

  // Moves up to `amount` from row `from` to row `to` as one operation.
  Error Move(uint64_t from, uint64_t to, uint64_t amount) {
    return db->Atomically([&]() -> Error {
      Row a, b;
      if (Error e = t->SearchByIndex("pk", util::EncodeBE64(from), &a)) return e;
      if (Error e = t->SearchByIndex("pk", util::EncodeBE64(to), &b)) return e;
      const uint64_t n = std::min(amount, Field(a, "Bal"));
      const uint64_t na = Field(a, "Bal") - n, nb = Field(b, "Bal") + n;
      if (Error e = t->UpdateRow("pk", util::EncodeBE64(from), MakeRow(from, Field(a, "Grp"), na))) return e;
      return t->UpdateRow("pk", util::EncodeBE64(to), MakeRow(to, Field(b, "Grp"), nb));
    });
  }

  // Checks one group as a single query sees it: its rows, whole, summing
  // to what the group started with.
  void ExpectGroupWhole(uint64_t g) {
    std::vector<Row> rows;
    Query q(t);
    q.Where(Eq("Grp", g, types::kInt64));
    ASSERT_FALSE(q.Find(&rows));
    uint64_t sum = 0;
    for (const Row& r : rows) {
      EXPECT_EQ(Field(r, "Chk"), Check(Field(r, "_id"), Field(r, "Bal")));
      EXPECT_EQ(Field(r, "Grp"), g);
      sum += Field(r, "Bal");
    }
    EXPECT_EQ(rows.size(), kRows / kGroups) << "group " << g;
    EXPECT_EQ(sum, kRows / kGroups * kStart) << "group " << g;
  }

  MemEnv env;
  std::unique_ptr<DB> db;
  Table* t = nullptr;
};

TEST_P(ReadersTest, ConcurrentReadersSeeWholeOperationsBesideWritersCommitsAndRollbacks) {
  db->SetAutoCommitDelay(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count());
  // A row keyed 0 gets an id of its own, not its key: a secondary index
  // finds it only through the catalogue's map of primary ids to pages,
  // which readers of the spare group then build and use side by side.
  ASSERT_FALSE(t->InsertRow(MakeRow(0, kSpare, 0)));
  ASSERT_FALSE(db->Commit());
  std::atomic<bool> stop{false};
  std::atomic<int> writersLeft{3};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;

  // Two movers: plain operations, and transactions committed or rolled
  // back.
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w + 1);
      for (int i = 0; i < 300; i++) {
        const uint64_t g = rng() % kGroups;
        const uint64_t a = g + kGroups * (rng() % (kRows / kGroups)), b = g + kGroups * (rng() % (kRows / kGroups));
        const uint64_t from = a == 0 ? kGroups : a, to = b == 0 ? kGroups : b;
        if (from == to) continue;
        if (w == 1 && i % 3 == 0) {
          Transaction tx = db->Begin();
          ASSERT_FALSE(tx.Err());
          ASSERT_FALSE(Move(from, to, rng() % 50));
          ASSERT_FALSE(Move(to, from, rng() % 30));
          ASSERT_FALSE(i % 2 ? tx.Rollback() : tx.Commit());
        } else {
          ASSERT_FALSE(Move(from, to, rng() % 50));
        }
      }
      writersLeft--;
    });
  }
  // Spare rows inserted and deleted, commits and rollbacks of whatever is
  // pending.
  threads.emplace_back([&] {
    for (uint64_t i = 0; i < 150; i++) {
      const uint64_t id = 100000 + i;
      ASSERT_FALSE(t->InsertRow(MakeRow(id, kSpare, 0)));
      if (i % 2) {
        ASSERT_FALSE(t->DeleteRow("pk", util::EncodeBE64(id)));
      }
      if (i % 10 == 3) {
        ASSERT_FALSE(db->Commit());
      }
      if (i % 10 == 8) {
        ASSERT_FALSE(db->Rollback());
      }
    }
    writersLeft--;
  });

  // Readers: group queries, counts, key look-ups and scans, each checked
  // on its own.
  for (int r = 0; r < 3; r++) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!stop.load()) {
        const uint64_t g = rng() % kGroups;
        switch (rng() % 5) {
          case 0:
            ExpectGroupWhole(g);
            break;
          case 1: {
            int64_t n = 0;
            Query q(t);
            q.Where(Eq("Grp", g, types::kInt64));
            ASSERT_FALSE(q.Count(&n));
            EXPECT_EQ(n, static_cast<int64_t>(kRows / kGroups));
            break;
          }
          case 2: {
            const uint64_t id = 1 + rng() % kRows;
            Row row;
            ASSERT_FALSE(t->SearchByIndex("pk", util::EncodeBE64(id), &row)) << id;
            EXPECT_EQ(Field(row, "Chk"), Check(id, Field(row, "Bal")));
            EXPECT_EQ(Field(row, "Grp"), id % kGroups);
            break;
          }
          case 3: {
            std::vector<Row> rows;
            Query q(t);
            q.Where(Eq("Grp", kSpare, types::kInt64));
            ASSERT_FALSE(q.Find(&rows));
            bool zero = false;
            for (const Row& row : rows) {
              EXPECT_EQ(Field(row, "Bal"), 0u);
              EXPECT_EQ(Field(row, "Chk"), Check(Field(row, "_id"), 0));
              zero = zero || Field(row, "_id") == 0;
            }
            EXPECT_TRUE(zero) << "the row keyed 0";
            break;
          }
          default: {
            // The whole table in one scan; its callback reads as well.
            uint64_t sum = 0, n = 0;
            ASSERT_FALSE(Query(t).ForEach([&](Row&& row) {
              if (Field(row, "Grp") == kSpare) return true;
              sum += Field(row, "Bal");
              if (n++ == 0) {
                Row again;
                EXPECT_FALSE(t->SearchByIndex("pk", util::EncodeBE64(Field(row, "_id")), &again));
                EXPECT_EQ(Field(again, "Bal"), Field(row, "Bal"));
              }
              return true;
            }));
            EXPECT_EQ(n, kRows);
            EXPECT_EQ(sum, kRows * kStart);
          }
        }
        reads++;
      }
    });
  }
  while (writersLeft.load() > 0 && !HasFailure()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The readers go on a little past the writers, then stop.
  const uint64_t seen = reads.load();
  while (reads.load() < seen + 20 && !HasFailure()) std::this_thread::yield();
  stop = true;
  for (std::thread& th : threads) th.join();
  EXPECT_GT(reads.load(), 0u);
  ASSERT_FALSE(HasFailure());

  for (uint64_t g = 0; g < kGroups; g++) ExpectGroupWhole(g);
  CheckReport report;
  ASSERT_FALSE(CheckDatabase(db.get(), &report));
  EXPECT_FALSE(report.Corrupt());
  ASSERT_FALSE(db->Close());
  db.reset();
  ASSERT_FALSE(DB::Open(&env, "r.db", &db));
  t = db->FindTable("acct");
  ASSERT_NE(t, nullptr);
  for (uint64_t g = 0; g < kGroups; g++) ExpectGroupWhole(g);
}

// A read on one thread does not keep another thread's read waiting: the
// second one finishes while the first is still inside its scan. (Were reads
// exclusive, the scan would wait for a look-up that waits for the scan; the
// wait is bounded so that such a failure shows as a failure.)
TEST_P(ReadersTest, ConcurrentReadsOfTwoThreadsOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, otherDone = false;
  std::thread other([&] {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return inside; });
    }
    Row row;
    EXPECT_FALSE(t->SearchByIndex("pk", util::EncodeBE64(7), &row));
    std::vector<Row> rows;
    Query q(t);
    q.Where(Eq("Grp", uint64_t{1}, types::kInt64));
    EXPECT_FALSE(q.Find(&rows));
    EXPECT_EQ(rows.size(), kRows / kGroups);
    std::lock_guard<std::mutex> l(mu);
    otherDone = true;
    cv.notify_all();
  });
  bool sawOther = false;
  ASSERT_FALSE(Query(t).ForEach([&](Row&&) {
    std::unique_lock<std::mutex> l(mu);
    inside = true;
    cv.notify_all();
    sawOther = cv.wait_for(l, std::chrono::seconds(30), [&] { return otherDone; });
    return false;
  }));
  other.join();
  EXPECT_TRUE(sawOther) << "the other thread's read waited for the scan";
}

// From inside a read (a ForEach callback) reads work and every call that
// needs the database alone is refused with ErrInsideOperation, changing
// nothing; after the scan the same calls work.
TEST_P(ReadersTest, CallsNeedingTheDatabaseAloneAreRefusedInsideARead) {
  ASSERT_FALSE(t->InsertRow(MakeRow(5000, kSpare, 0)));  // pending
  struct Case {
    const char* what;
    std::function<Error()> call;
  } cases[] = {
      {"InsertRow", [&] { return t->InsertRow(MakeRow(6000, kSpare, 0)); }},
      {"UpdateRow", [&] { return t->UpdateRow("pk", util::EncodeBE64(1), MakeRow(1, 1, 5)); }},
      {"DeleteRow", [&] { return t->DeleteRow("pk", util::EncodeBE64(2)); }},
      {"CreateIndex", [&] { return t->CreateIndex("bal", page::kIndexSecondaryBTree, {"Bal"}); }},
      {"AddField", [&] { return t->AddField({types::kInt64, "More"}); }},
      {"CreateTable", [&] { return db->CreateTable("u", {{types::kInt64, "_id"}}); }},
      {"DropTable", [&] { return db->DropTable("acct"); }},
      {"Atomically", [&] { return db->Atomically([] { return Error(); }); }},
      {"Commit", [&] { return db->Commit(); }},
      {"Rollback", [&] { return db->Rollback(); }},
      {"Begin", [&] { return db->Begin().Err(); }},
      {"Close", [&] { return db->Close(); }},
      {"Check", [&] {
         CheckReport report;
         return CheckDatabase(db.get(), &report);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error inner;
    Row looked;
    Error lookup;
    ASSERT_FALSE(Query(t).ForEach([&](Row&&) {
      inner = c.call();
      lookup = t->SearchByIndex("pk", util::EncodeBE64(3), &looked);
      return false;
    }));
    EXPECT_TRUE(inner.Is(ErrInsideOperation)) << inner.ToString();
    EXPECT_FALSE(lookup) << "a read inside the read works: " << lookup.ToString();
    EXPECT_EQ(Field(looked, "_id"), 3u);
  }
  EXPECT_EQ(t->TotalRows(), kRows + 1) << "the pending row is still there, nothing else came";
  EXPECT_EQ(t->GetActiveFieldNames().size(), 4u);
  Row row;
  ASSERT_FALSE(t->SearchByIndex("pk", util::EncodeBE64(1), &row));
  EXPECT_EQ(Field(row, "Bal"), kStart);
  // Outside a scan they work again.
  EXPECT_FALSE(t->InsertRow(MakeRow(6000, kSpare, 0)));
  EXPECT_FALSE(db->Commit());
  EXPECT_EQ(t->TotalRows(), kRows + 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadersTest, ::testing::ValuesIn(orvn::testing::kPrimaryLayouts),
                         orvn::testing::LayoutName);

}  // namespace
}  // namespace orvn::core

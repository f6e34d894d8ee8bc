// ctest-label: storage
// The database handle: open of new, half-made, foreign and interrupted files,
// commit and reopen, the debounced automatic commit, calls after Close, and
// the automatic commit running beside a writing thread.
#include "DB/core/db_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/query_plan.h"
#include "tests/core/storage_check.h"
#include "DB/core/table_testing.h"
#include "DB/core/db_testing.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using types::FieldInfo;
using namespace testcheck;

constexpr int64_t kMs = 1000000;

std::unique_ptr<DB> MustOpen(env::Env* env, const std::string& path = "db") {
  std::unique_ptr<DB> db;
  Error e = DB::Open(env, path, &db);
  EXPECT_TRUE(e.ok()) << e.ToString();
  return db;
}

std::vector<FieldInfo> Fields() { return {{types::kInt64, "id"}, {types::k16Byte, "name"}}; }

std::vector<std::string> FieldNames(const Table* t) {
  std::vector<std::string> names;
  for (const auto& f : core::Internals(t).Field) names.push_back(f.FieldName);
  return names;
}

TEST(DBTest, PoolCapacityBoundsTheCacheAndQueriesStillSeeEveryRow) {
  MemEnv env;
  auto db = MustOpen(&env);
  pool::BufferPool* bp = core::DBInternal::storage(*db)->file()->Pool();
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->Capacity(), kBufferPoolCapacity);

  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
  const uint8_t f0[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
  for (uint64_t i = 1; i <= 300; i++) {
    ASSERT_TRUE(t->InsertRow({{"id", i}, {"name", util::ToBytes("n")}}).ok());
  }
  ASSERT_TRUE(db->Commit().ok());
  ASSERT_GT(bp->Len(), 300u) << "every data page cached under the default bound";

  // A small bound takes effect at once and holds while a scan reads every
  // page back from the file.
  db->SetPoolCapacity(64);
  EXPECT_EQ(bp->Capacity(), 64u);
  EXPECT_LE(bp->Len(), 64u);
  std::vector<types::Row> rows;
  ASSERT_TRUE(Query(t).Find(&rows).ok());
  EXPECT_EQ(rows.size(), 300u);
  EXPECT_LE(bp->Len(), 64u);
  ASSERT_TRUE(db->Close().ok());
}

TEST(DBTest, NewFileIsACompleteDatabaseOnDiskRightAfterOpen) {
  MemEnv env;
  auto db = MustOpen(&env);
  // The process dies without Close: the open's commit is durable.
  env.PowerCut();
  db.reset();
  db = MustOpen(&env);
  EXPECT_EQ(core::DBInternal::storage(*db)->Header().TablePage, 2u);
  ASSERT_TRUE(db->CreateTable("t", Fields()).ok()) << "the directory page is there";
  ASSERT_TRUE(db->Close().ok());

  Disk d(env.Contents("db"));
  ASSERT_TRUE(d.headerOk);
  EXPECT_EQ(util::BytesToString(d.h.Comment, sizeof d.h.Comment), "orvn");
  EXPECT_EQ(d.h.TablePage, 2u);
  EXPECT_EQ(d.h.FirstWALPage, 0u);
  const Bytes dir = d.Page(2);
  ASSERT_EQ(dir.size(), page::kPageSize);
  const page::PageHdr ph = page::PageHdr::Decode(dir.data());
  EXPECT_EQ(ph.Type, page::kPageTypeTableDirectory);
  EXPECT_EQ(ph.PageID, 2u);

  // A database closed cleanly is not written at open.
  const uint64_t writes = env.Count(MemEnv::Op::kWrite), syncs = env.Count(MemEnv::Op::kSync);
  db = MustOpen(&env);
  EXPECT_EQ(env.Count(MemEnv::Op::kWrite), writes);
  EXPECT_EQ(env.Count(MemEnv::Op::kSync), syncs);
  EXPECT_NE(db->FindTable("t"), nullptr);
}

TEST(DBTest, FileWhoseFirstCommitNeverHappenedOpensEmptyAndWorks) {
  MemEnv env;
  {
    // The storage writes the new header; the power goes before any commit.
    std::unique_ptr<Storage> s;
    ASSERT_TRUE(Storage::Open(&env, "db", &s).ok());
    env.PowerCut();
  }
  {
    Disk d(env.Contents("db"));
    ASSERT_TRUE(d.headerOk);
    ASSERT_EQ(d.h.TablePage, 0u);
  }
  auto db = MustOpen(&env);
  EXPECT_EQ(db->FindTable("t"), nullptr);
  EXPECT_NE(core::DBInternal::storage(*db)->DiskHeader().TablePage, 0u) << "the open completed the file";
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
  ASSERT_TRUE(t->AddField({types::kInt32, "extra"}).ok());
  ASSERT_TRUE(db->Commit().ok());
  env.PowerCut();
  db.reset();

  db = MustOpen(&env);
  Table* back = db->FindTable("t");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(FieldNames(back), (std::vector<std::string>{"id", "name", "extra"}));
}

TEST(DBTest, ForeignFileIsRefusedAndLeftUntouched) {
  HeaderPage h;
  ASSERT_TRUE(newHeader("orvn", &h).ok());
  const Bytes good = h.Encode();
  struct Case {
    const char* what;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"wrong magic",
       [&] {
         Bytes b = good;
         b[0] = 'X';
         return b;
       }},
      {"a version past the ones known",
       [&] {
         Bytes b = good;
         util::StoreLE32(b.data() + 4, 3);
         return b;
       }},
      {"wrong page size",
       [&] {
         Bytes b = good;
         util::StoreLE32(b.data() + 8, 4096);
         return b;
       }},
      {"shorter than a header", [&] { return Bytes(good.begin(), good.begin() + 4095); }},
      {"a text file",
       [&] {
         const std::string s = "hello, this is not a database\n";
         return Bytes(s.begin(), s.end());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    const Bytes content = c.make();
    env.SetContents("f", content);
    const uint64_t writes = env.Count(MemEnv::Op::kWrite), syncs = env.Count(MemEnv::Op::kSync);
    std::unique_ptr<DB> db;
    Error e = DB::Open(&env, "f", &db);
    EXPECT_TRUE(e.Is(ErrNotDatabase)) << e.ToString();
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(env.Count(MemEnv::Op::kWrite), writes);
    EXPECT_EQ(env.Count(MemEnv::Op::kSync), syncs);
    EXPECT_EQ(env.Contents("f"), content);
  }
}

// A commit cut at every mutating operation: the reopened database holds the
// state before or after it, never a mix, and when recovery replays the log the
// loaded directory shows the replayed pages.
TEST(DBTest, LoadedTablesSeeWhatRecoveryReplayed) {
  bool sawReplay = false;
  for (uint64_t n = 0;; n++) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " operations");
    MemEnv env;
    auto db = MustOpen(&env);
    ASSERT_TRUE(db->CreateTable("a", Fields()).ok());
    // The close leaves the header of that commit unsynced: a power cut now
    // and the recovery that replays its log make it durable, so the only
    // log a recovery can find below is the next one.
    ASSERT_TRUE(db->Close().ok());
    env.PowerCut();
    db = MustOpen(&env);
    ASSERT_TRUE(core::DBInternal::storage(*db)->Recovery().replayed);
    Table* a = db->FindTable("a");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(db->CreateTable("b", Fields()).ok());
    ASSERT_TRUE(a->AddField({types::kInt32, "later"}).ok());
    env.CrashAfter(n);
    const bool committed = db->Commit().ok();
    env.PowerCut();
    db.reset();

    db = MustOpen(&env);
    ASSERT_NE(db, nullptr);
    const bool replayed = core::DBInternal::storage(*db)->Recovery().replayed;
    sawReplay |= replayed;
    Table* ra = db->FindTable("a");
    ASSERT_NE(ra, nullptr);
    const bool hasB = db->FindTable("b") != nullptr;
    if (replayed) {
      EXPECT_TRUE(hasB);
    }
    if (hasB) {
      EXPECT_EQ(FieldNames(ra), (std::vector<std::string>{"id", "name", "later"}));
      EXPECT_EQ(core::DBInternal::storage(*db)->Header().TableCount, 2u);
    } else {
      EXPECT_EQ(FieldNames(ra), (std::vector<std::string>{"id", "name"}));
      EXPECT_EQ(core::DBInternal::storage(*db)->Header().TableCount, 1u);
    }
    if (committed) {
      EXPECT_TRUE(hasB);
      break;
    }
  }
  EXPECT_TRUE(sawReplay);
}

TEST(DBTest, ProcessDeathsLeaveNoPageBehind) {
  MemEnv env;
  {
    auto db = MustOpen(&env);
    Table* t = nullptr;
    ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
    const uint8_t f0[] = {0};
    ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
    ASSERT_TRUE(t->InsertRow({{"id", uint64_t{1}}, {"name", util::ToBytes("n")}}).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  // The process dies after its commit, or in the middle of it (after a few
  // of its writes); whatever it wrote reaches the disk.
  const auto keepAll = [](const std::string&, size_t, uint64_t, uint64_t len) { return len; };
  uint32_t highWater = 0;
  size_t fileSize = 0;
  for (int i = 0; i < 24; i++) {
    SCOPED_TRACE("death " + std::to_string(i));
    auto db = MustOpen(&env);
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(t->UpdateRow("pk", util::EncodeBE64(1), {{"id", uint64_t{1}}, {"name", util::ToBytes(name)}}).ok());
    if (i % 2 == 1) env.CrashAfter(static_cast<uint64_t>(i / 2 % 6));
    (void)db->Commit();
    env.PowerCut(keepAll);
    db.reset();

    db = MustOpen(&env);
    ASSERT_TRUE(db->Close().ok());
    db.reset();
    CheckReport r;
    ASSERT_TRUE(CheckFile(&env, "db", &r).ok());
    EXPECT_FALSE(r.Corrupt());
    EXPECT_EQ(r.pages.leaked, 0u);
    EXPECT_EQ(r.pages.logPending, 0u);
    if (i == 0) {
      highWater = r.header.NextFreePage;
      fileSize = env.Contents("db").size();
    }
    EXPECT_EQ(r.header.NextFreePage, highWater) << "the file does not grow";
    EXPECT_EQ(env.Contents("db").size(), fileSize) << "the file does not grow";
  }
}

TEST(DBTest, RowsWrittenAcrossCommitsReadBackThroughEveryIndexAfterReopen) {
  // Enough rows to split leaves of both trees, written in batches with a
  // commit between them: leaves are changed while pending, right after a
  // commit and after reads took their images.
  constexpr uint64_t kRows = 3000;
  auto name = [](uint64_t i) {
    Bytes b(16, 0);
    b[0] = static_cast<uint8_t>('a' + i % 7);
    util::StoreBE64(b.data() + 8, i);
    return b;
  };
  MemEnv env;
  {
    auto db = MustOpen(&env);
    ASSERT_TRUE(db->CreateTable("t", Fields()).ok());
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    const uint8_t f0[] = {0}, f1[] = {1};
    ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
    ASSERT_TRUE(t->CreateIndex("name", page::kIndexSecondaryBTree, f1).ok());
    for (uint64_t i = 1; i <= kRows; i++) {
      uint64_t pk = 0;
      Error e = t->InsertRow({{"id", i}, {"name", name(i)}}, &pk);
      ASSERT_TRUE(e.ok()) << i << ": " << e.ToString();
      if (i % 500 == 0) {
        std::vector<types::FieldValue> row;
        ASSERT_TRUE(t->SearchByIndex("name", name(i / 2), &row).ok()) << i;
      }
      if (i % 1000 == 0) {
        ASSERT_TRUE(db->Commit().ok());
      }
    }
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = MustOpen(&env);
  Table* t = db->FindTable("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(core::Internals(t).info.TotalRows, kRows);
  for (uint64_t i = 1; i <= kRows; i++) {
    std::vector<types::FieldValue> byPK, byName;
    ASSERT_TRUE(t->SearchByIndex("pk", util::EncodeBE64(i), &byPK).ok()) << i;
    ASSERT_TRUE(t->SearchByIndex("name", name(i), &byName).ok()) << i;
    ASSERT_EQ(byPK.size(), 2u);
    EXPECT_EQ(std::get<uint64_t>(byPK[0].Value), i);
    EXPECT_EQ(std::get<Bytes>(byPK[1].Value), name(i));
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_EQ(std::get<uint64_t>(byName[0].Value), i);
  }
}

TEST(DBTest, CloseCommitsAndLaterCallsReturnErrors) {
  MemEnv env;
  auto db = MustOpen(&env);
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
  ASSERT_TRUE(db->CreateTable("u", Fields()).ok());
  ASSERT_TRUE(db->Commit().ok());
  uint32_t pid = 0;
  {
    // Pages written beside the public operations, under their lock.
    OpGuard g(core::DBInternal::Gate(*db));
    pid = core::DBInternal::Handle(*db).NewPage();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(core::DBInternal::Handle(*db).SavePage(pid, SmallImg(7)).ok());
  }
  ASSERT_TRUE(t->AddField({types::kInt8, "late"}).ok());
  core::DBInternal::NotifyWrite(*db);  // a pending automatic commit does not survive Close
  ASSERT_TRUE(db->Close().ok());

  Bytes buf(page::kPageSize);
  const uint8_t one = 0;
  struct Case {
    const char* what;
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"Close again", [&] { return db->Close(); }},
      {"Commit", [&] { return db->Commit(); }},
      {"CreateTable", [&] { return db->CreateTable("v", Fields()); }},
      {"DropTable", [&] { return db->DropTable("u"); }},
      {"AddField", [&] { return t->AddField({types::kInt8, "x"}); }},
      {"DropField", [&] { return t->DropField("name"); }},
      {"CreateIndex", [&] { return t->CreateIndex("ix", 3, std::span<const uint8_t>(&one, 1)); }},
      {"SavePage",
       [&] {
         OpGuard g(core::DBInternal::Gate(*db));
         return core::DBInternal::Handle(*db).SavePage(pid, buf);
       }},
      {"ReadPage",
       [&] {
         OpGuard g(core::DBInternal::Gate(*db));
         return core::DBInternal::Handle(*db).ReadPage(pid, buf);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = c.call();
    EXPECT_TRUE(e == ErrDatabaseClosed) << e.ToString();
  }
  EXPECT_EQ(db->FindTable("t"), nullptr);
  {
    OpGuard g(core::DBInternal::Gate(*db));
    EXPECT_EQ(core::DBInternal::Handle(*db).NewPage(), 0u);
  }
  core::DBInternal::NotifyWrite(*db);
  db->SetAutoCommitDelay(kMs);
  core::DBInternal::updateTime(*db);
  db.reset();

  db = MustOpen(&env);
  Table* back = db->FindTable("t");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(FieldNames(back), (std::vector<std::string>{"id", "name", "late"}));
  ASSERT_NE(db->FindTable("u"), nullptr);
  {
    OpGuard g(core::DBInternal::Gate(*db));
    ASSERT_TRUE(core::DBInternal::Handle(*db).ReadPage(pid, buf).ok());
  }
  EXPECT_EQ(buf, SmallImg(7));
}

// The page service runs only under the operation lock, which the public
// operations take at their entry. A call that comes in any other way would
// race the automatic commit: it stops the program at once.
TEST(DBDeathTest, PageServiceCallsWithoutTheOperationLockStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemEnv env;
  auto db = MustOpen(&env);
  uint32_t pid = 0;
  const page::HandleDb* h = nullptr;
  {
    OpGuard g(core::DBInternal::Gate(*db));
    h = &core::DBInternal::Handle(*db);
    pid = h->NewPage();
    ASSERT_TRUE(h->SavePage(pid, SmallImg(1)).ok());
  }
  Bytes buf(page::kPageSize);
  page::PageRef ref;
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"the page service handed out", [&] { (void)core::DBInternal::Handle(*db); }},
      {"page allocation", [&] { (void)h->NewPage(); }},
      {"page free", [&] { h->FreePage(pid); }},
      {"page save", [&] { (void)h->SavePage(pid, buf); }},
      {"page save", [&] { (void)h->SavePageOwned(pid, Bytes(buf)); }},
      {"page read", [&] { (void)h->ReadPage(pid, buf); }},
      {"page read", [&] { (void)h->ReadPageRef(pid, &ref); }},
      {"page edit", [&] { (void)h->EditPage(pid, [](std::span<uint8_t>) { return Error(); }); }},
      {"commit", [&] { (void)core::DBInternal::storage(*db)->Commit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.call(), std::string(c.what) + " without holding the lock");
  }
  // Under the lock the same calls go through.
  OpGuard g(core::DBInternal::Gate(*db));
  EXPECT_TRUE(h->ReadPage(pid, buf).ok());
  EXPECT_EQ(buf, SmallImg(1));
}

TEST(DBTest, DroppingTheHandleWithoutCloseCommits) {
  MemEnv env;
  {
    auto db = MustOpen(&env);
    ASSERT_TRUE(db->CreateTable("t", Fields()).ok());
  }
  env.PowerCut();
  auto db = MustOpen(&env);
  EXPECT_NE(db->FindTable("t"), nullptr);
}

// Waits up to `limit` for the handle's commit count to reach `want`; returns
// the monotonic time it was seen.
int64_t WaitForCommits(DB* db, uint64_t want, int64_t limit) {
  env::Env* clock = env::Env::Default();
  const int64_t start = clock->MonotonicNanos();
  while (core::DBTesting::DebugCommitCount(*db) < want && clock->MonotonicNanos() - start < limit) clock->SleepNanos(2 * kMs);
  return clock->MonotonicNanos();
}

TEST(DBTest, AutomaticCommitRunsOnceAfterTheLastWrite) {
  MemEnv env;
  env::Env* clock = env::Env::Default();
  auto db = MustOpen(&env);
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
  ASSERT_TRUE(db->Commit().ok());
  const uint64_t base = core::DBTesting::DebugCommitCount(*db);
  db->SetAutoCommitDelay(500 * kMs);

  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(t->AddField({types::kInt32, "f" + std::to_string(i)}).ok());
    core::Internals(t).onWrite();  // what a row write does
  }
  const int64_t lastWrite = clock->MonotonicNanos();
  const int64_t seen = WaitForCommits(db.get(), base + 1, 10000 * kMs);
  ASSERT_EQ(core::DBTesting::DebugCommitCount(*db), base + 1) << "the automatic commit never ran";
  // It waited for the delay after the last write (generous slack: the timer
  // was armed a little before `lastWrite` was taken).
  EXPECT_GE(seen - lastWrite, 400 * kMs);
  // Nothing else fires afterwards.
  clock->SleepNanos(1200 * kMs);
  EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), base + 1);

  // The commit is on disk.
  env.PowerCut();
  db.reset();
  db = MustOpen(&env);
  ASSERT_NE(db->FindTable("t"), nullptr);
  EXPECT_EQ(core::Internals(db->FindTable("t")).Field.size(), 42u);
}

TEST(DBTest, DelayOfZeroOrLessSwitchesTheAutomaticCommitOff) {
  for (int64_t delay : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    MemEnv env;
    env::Env* clock = env::Env::Default();
    auto db = MustOpen(&env);
    Table* t = nullptr;
    ASSERT_TRUE(db->CreateTable("t", Fields(), &t).ok());
    ASSERT_TRUE(db->Commit().ok());
    const uint64_t base = core::DBTesting::DebugCommitCount(*db);
    // A timer armed under the old delay is dropped as well.
    db->SetAutoCommitDelay(20 * kMs);
    core::DBInternal::NotifyWrite(*db);
    db->SetAutoCommitDelay(delay);
    ASSERT_TRUE(t->AddField({types::kInt32, "x"}).ok());
    core::DBInternal::NotifyWrite(*db);
    clock->SleepNanos(300 * kMs);
    EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), base);
    ASSERT_TRUE(db->Commit().ok());
    EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), base + 1);
  }
}

// One thread changes schemas and writes pages through the public interface,
// another commits explicitly, and the automatic commit fires on its timer
// thread every millisecond of quiet. Run under ThreadSanitizer as well.
TEST(DBTest, ConcurrentAutoCommitWithWritesAndCommits) {
  MemEnv env;
  env::Env* clock = env::Env::Default();
  auto db = MustOpen(&env);
  Table* tables[2] = {nullptr, nullptr};
  ASSERT_TRUE(db->CreateTable("t0", {{types::kInt64, "id"}}, &tables[0]).ok());
  ASSERT_TRUE(db->CreateTable("t1", {{types::kInt64, "id"}}, &tables[1]).ok());
  db->SetAutoCommitDelay(1 * kMs);

  std::atomic<bool> done{false};
  std::thread committer([&] {
    while (!done.load()) {
      EXPECT_TRUE(db->Commit().ok());
      clock->SleepNanos(1 * kMs);
    }
  });

  constexpr int kWrites = 200;
  std::vector<uint32_t> pages;
  for (int i = 0; i < kWrites; i++) {
    Table* t = tables[i % 2];
    ASSERT_TRUE(t->AddField({types::kInt32, "f" + std::to_string(i)}).ok());
    core::Internals(t).onWrite();
    uint32_t pid = 0;
    {
      OpGuard g(core::DBInternal::Gate(*db));
      pid = core::DBInternal::Handle(*db).NewPage();
      ASSERT_NE(pid, 0u);
      ASSERT_TRUE(core::DBInternal::Handle(*db).SavePage(pid, SmallImg(i)).ok());
    }
    core::Internals(t).onWrite();
    pages.push_back(pid);
    if (i % 10 == 9) clock->SleepNanos(2 * kMs);  // room for the timer to fire
  }
  done = true;
  committer.join();
  EXPECT_GT(core::DBTesting::DebugCommitCount(*db), 1u);
  ASSERT_TRUE(db->Close().ok());
  env.PowerCut();
  db.reset();

  db = MustOpen(&env);
  for (int k = 0; k < 2; k++) {
    Table* t = db->FindTable("t" + std::to_string(k));
    ASSERT_NE(t, nullptr);
    std::vector<std::string> want = {"id"};
    for (int i = k; i < kWrites; i += 2) want.push_back("f" + std::to_string(i));
    EXPECT_EQ(FieldNames(t), want);
  }
  Bytes buf(page::kPageSize);
  OpGuard g(core::DBInternal::Gate(*db));
  for (int i = 0; i < kWrites; i++) {
    ASSERT_TRUE(core::DBInternal::Handle(*db).ReadPage(pages[i], buf).ok());
    EXPECT_EQ(buf, SmallImg(i)) << "page " << pages[i];
  }
}

}  // namespace
}  // namespace orvn::core

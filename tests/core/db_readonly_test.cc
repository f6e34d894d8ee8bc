// ctest-label: reliability
// Read-only opens: nothing is written, a pending log is reported and
// recovered in memory only, and every write is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using types::FieldValue;

// The tests work on an in-memory environment that counts writes, simulates a power cut and hands
// back raw file bytes, so an untouched file is proved by comparing images. MakeDatabase gives
// three of them the same committed start. Two of those go on to a header that still names a log,
// one by cutting a commit at a searched point, the other by losing the last write of a Close. In
// both, the image is taken before the read-only open and compared after its Close, and the
// read-write open comes last because replay may change the file.
const std::vector<types::FieldInfo> kFields = {{types::kInt64, "_id"}, {types::kInt64, "n"}};

// A committed database with table "t" (primary index "pk", secondary "n")
// holding rows 1..3.
void MakeDatabase(MemEnv* env) {
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(env, "db", &db).ok());
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", kFields, &t).ok());
  // Index columns are given as positions in kFields: 0 is _id, 1 is n.
  const uint8_t f0[] = {0}, f1[] = {1};
  ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
  ASSERT_TRUE(t->CreateIndex("n", page::kIndexSecondaryBTree, f1).ok());
  // A new table is expected to hand out the ids 1, 2 and 3, so n is ten times _id; look-ups in the
  // tests rely on that.
  for (uint64_t i = 1; i <= 3; i++) {
    ASSERT_TRUE(t->InsertRow({{"_id", t->NextPrimaryID()}, {"n", i * 10}}).ok());
  }
  ASSERT_TRUE(db->Close().ok());
}

TEST(DBReadOnlyTest, ReadsWithoutWritingAndRefusesEveryWrite) {
  MemEnv env;
  MakeDatabase(&env);
  // Both baselines are taken once MakeDatabase has closed its handle. The write count also catches
  // a write that puts back identical bytes, which comparing contents would miss.
  const util::Bytes before = env.Contents("db");
  const uint64_t writesBefore = env.Count(MemEnv::Op::kWrite);

  std::unique_ptr<DB> db;
  Error e = DB::OpenReadOnly(&env, "db", &db);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_TRUE(db->ReadOnly());
  EXPECT_FALSE(db->HasPendingLog());
  Table* t = db->FindTable("t");
  ASSERT_NE(t, nullptr);
  std::vector<FieldValue> row;
  // Goes through the secondary index: n = 20 was stored with the second id, so the row found must
  // carry _id 2.
  ASSERT_TRUE(t->SearchByIndex("n", util::EncodeBE64(20), &row).ok());
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(std::get<uint64_t>(row[0].Value), 2u);

  struct Case {
    const char* what;
    std::function<Error()> op;
  };
  // The names and keys fit the data (u, x, n2 and id 9 are unused, rows 1 and 2 exist), which
  // leaves the read-only handle as the reason for a refusal. The lambdas hold db and t by
  // reference, so they must run before Close.
  const Case cases[] = {
      {"create table", [&] { return db->CreateTable("u", kFields); }},
      {"drop table", [&] { return db->DropTable("t"); }},
      {"commit", [&] { return db->Commit(); }},
      {"insert", [&] { return t->InsertRow({{"_id", uint64_t{9}}, {"n", uint64_t{90}}}); }},
      {"update", [&] { return t->UpdateRow("pk", util::EncodeBE64(1), {{"_id", uint64_t{1}}, {"n", uint64_t{11}}}); }},
      {"delete", [&] { return t->DeleteRow("pk", util::EncodeBE64(2)); }},
      {"add field", [&] { return t->AddField({types::kInt32, "x"}); }},
      {"create index", [&] {
         const uint8_t f1[] = {1};
         return t->CreateIndex("n2", page::kIndexSecondaryBTree, f1);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.op().Is(ErrReadOnly)) << c.what;
  }
  EXPECT_TRUE(db->Commit().Is(ErrReadOnly));
  EXPECT_TRUE(db->Close().ok());
  // Checked after Close, so a write made while closing would count too.
  EXPECT_EQ(env.Count(MemEnv::Op::kWrite), writesBefore) << "a read-only handle wrote";
  EXPECT_EQ(env.Contents("db"), before);
}

TEST(DBReadOnlyTest, ReportsPendingLogAndLeavesTheFileAlone) {
  // Find a cut point that leaves a log named by the header.
  MemEnv env2;
  MakeDatabase(&env2);
  bool found = false;
  const util::Bytes base = env2.Contents("db");
  // Where the log becomes visible in the header isn't known beforehand, so each round restores the
  // base image and cuts one step later, n = 1, 2, up to 39.
  for (uint64_t n = 1; n < 40 && !found; n++) {
    env2.ClearFaults();
    env2.SetContents("db", base);
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(&env2, "db", &db).ok());
    db->SetAutoCommitDelay(0);
    Table* t = db->FindTable("t");
    ASSERT_TRUE(t->InsertRow({{"_id", t->NextPrimaryID()}, {"n", uint64_t{40}}}).ok());
    // Armed once the insert has succeeded, so the cut falls into what follows it. The commit's
    // result is dropped because it depends on n.
    env2.CrashAfter(n);
    (void)db->Commit();
    // The handle goes before the power cut, so it can't write to the file afterwards; the faults
    // are then cleared to let the opens below work.
    db.reset();
    env2.PowerCut();
    env2.ClearFaults();
    util::Bytes img = env2.Contents("db");
    HeaderPage h;
    ASSERT_TRUE(HeaderPage::Decode(img, &h).ok());
    // Zero means that the header names no log, so this cut is of no use and the next n is tried.
    if (h.FirstWALPage == 0) continue;
    found = true;

    std::unique_ptr<DB> ro;
    Error e = DB::OpenReadOnly(&env2, "db", &ro);
    ASSERT_TRUE(e.ok()) << e.ToString();
    EXPECT_TRUE(ro->HasPendingLog());
    ASSERT_TRUE(ro->Close().ok());
    EXPECT_EQ(env2.Contents("db"), img) << "the read-only open touched the file";

    // A read-write open replays the log; the row is there afterwards.
    std::unique_ptr<DB> rw;
    ASSERT_TRUE(DB::Open(&env2, "db", &rw).ok());
    std::vector<FieldValue> row;
    // MakeDatabase stops at n = 30, so a row with n = 40 can only come from the interrupted
    // commit.
    EXPECT_TRUE(rw->FindTable("t")->SearchByIndex("n", util::EncodeBE64(40), &row).ok());
    ASSERT_TRUE(rw->Close().ok());
  }
  // Without this the test would pass with nothing checked if every round took the continue.
  EXPECT_TRUE(found) << "no cut left a pending log";
}

// Close syncs nothing after its commit: a power cut may keep that commit's
// pages in place but lose the header it wrote last, leaving the header from
// before it, which names the commit's complete log. A read-only open reads
// what a read-write open would (the log replayed), writing nothing.
TEST(DBReadOnlyTest, ReadsTheStateACompleteLogGives) {
  MemEnv env;
  MakeDatabase(&env);
  {
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(&env, "db", &db).ok());
    db->SetAutoCommitDelay(0);
    Table* t = db->FindTable("t");
    // Ids go on from the three existing rows: 597 more make 600, still with n ten times _id.
    for (uint64_t i = 4; i <= 600; i++) ASSERT_TRUE(t->InsertRow({{"_id", t->NextPrimaryID()}, {"n", i * 10}}).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  const auto unsynced = env.UnsyncedWrites("db");
  ASSERT_EQ(unsynced.size(), 1u);
  ASSERT_EQ(unsynced[0].first, 0u) << "the header naming no log is the only write not synced";
  env.PowerCut();
  const util::Bytes img = env.Contents("db");
  HeaderPage h;
  ASSERT_TRUE(HeaderPage::Decode(img, &h).ok());
  ASSERT_NE(h.FirstWALPage, 0u);

  // Holds both opens to the same state. Ids 1 and 3 predate the big commit, while 4, 300 and 600
  // come from it; n = 3000, for example, must lead to id 300.
  auto expectRows = [](DB* db, const char* how) {
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr) << how;
    EXPECT_EQ(t->TotalRows(), 600u) << how;
    for (uint64_t i : {1, 3, 4, 300, 600}) {
      std::vector<FieldValue> row;
      Error e = t->SearchByIndex("n", util::EncodeBE64(i * 10), &row);
      ASSERT_TRUE(e.ok()) << how << ", row " << i << ": " << e.ToString();
      EXPECT_EQ(std::get<uint64_t>(row[0].Value), i) << how;
    }
  };
  std::unique_ptr<DB> ro;
  Error e = DB::OpenReadOnly(&env, "db", &ro);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_TRUE(ro->HasPendingLog());
  expectRows(ro.get(), "read-only");
  ASSERT_TRUE(ro->Close().ok());
  EXPECT_EQ(env.Contents("db"), img) << "the read-only open touched the file";

  std::unique_ptr<DB> rw;
  ASSERT_TRUE(DB::Open(&env, "db", &rw).ok());
  expectRows(rw.get(), "read-write");
  ASSERT_TRUE(rw->Close().ok());
}

TEST(DBReadOnlyTest, RefusesMissingEmptyAndForeignFiles) {
  MemEnv env;
  std::unique_ptr<DB> db;
  EXPECT_FALSE(DB::OpenReadOnly(&env, "missing", &db).ok());
  EXPECT_FALSE(env.FileExists("missing")) << "a read-only open created the file";
  env.SetContents("empty", {});
  EXPECT_TRUE(DB::OpenReadOnly(&env, "empty", &db).Is(ErrNotDatabase));
  // This file has content, so it is refused for what it holds and not for being empty.
  env.SetContents("foreign", util::Bytes(8192, 'x'));
  EXPECT_TRUE(DB::OpenReadOnly(&env, "foreign", &db).Is(ErrNotDatabase));
  EXPECT_TRUE(env.Contents("empty").empty());
}

}  // namespace
}  // namespace orvn::core

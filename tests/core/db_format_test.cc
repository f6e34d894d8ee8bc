// ctest-label: storage
// The file's format version: 2 exactly while the committed state holds a
// packed table, 1 otherwise, so that a file without one stays readable by
// code that knows only the first layout. Versions past 2 are refused at open.
#include <gtest/gtest.h>

#include <functional>

#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"

namespace orvn::core {
namespace {

using env::MemEnv;

uint32_t FileVersion(MemEnv& env) { return util::LoadLE32(env.Contents("db").data() + 4); }

Error MakeTable(DB* db, const char* name, uint8_t primary, uint64_t rows) {
  Table* t = nullptr;
  if (Error e = db->CreateTable(name, {{types::kInt64, "_id"}, {types::k32Byte, "v"}}, &t)) return e;
  const uint8_t f0[] = {0};
  if (Error e = t->CreateIndex("pk", primary, f0)) return e;
  for (uint64_t i = 1; i <= rows; i++) {
    if (Error e = t->InsertRow({{"_id", i}, {"v", util::ToBytes("row")}})) return e;
  }
  return Error();
}

TEST(FormatVersionTest, TwoExactlyWhileAPackedTableIsCommitted) {
  struct Case {
    const char* name;
    std::function<void(DB*)> work;  // on a fresh database, which is then closed
    uint32_t want;
  };
  const Case cases[] = {
      {"nothing", [](DB*) {}, 1},
      {"tables of the specified layout",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "a", page::kIndexPrimary, 100));
         ASSERT_FALSE(db->Commit());
       },
       1},
      {"a packed table", [](DB* db) { ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 100)); }, 2},
      {"a packed table rolled back",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(db->Rollback());
       },
       1},
      {"a packed table made by an operation that fails",
       [](DB* db) {
         const Error fail = Error::New("refused");
         ASSERT_EQ(db->Atomically([&] {
           if (Error e = MakeTable(db, "p", page::kIndexPrimaryPacked, 10)) return e;
           return fail;
         }),
                   fail);
       },
       1},
      {"a packed table in a transaction rolled back",
       [](DB* db) {
         Transaction tx = db->Begin();
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(tx.Rollback());
       },
       1},
      {"a packed table made and dropped before the commit",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(db->DropTable("p"));
       },
       1},
      {"a packed table committed, then dropped",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(db->Commit());
         ASSERT_EQ(util::LoadLE32(DBInternal::storage(*db)->DiskHeader().Encode().data() + 4), 2u);
         ASSERT_FALSE(db->DropTable("p"));
       },
       1},
      {"two packed tables, one dropped",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(MakeTable(db, "q", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(db->DropTable("p"));
       },
       2},
      {"the drop of a packed table undone",
       [](DB* db) {
         ASSERT_FALSE(MakeTable(db, "p", page::kIndexPrimaryPacked, 10));
         ASSERT_FALSE(db->Commit());
         ASSERT_FALSE(db->DropTable("p"));
         ASSERT_FALSE(db->Rollback());
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    std::unique_ptr<DB> db;
    ASSERT_FALSE(DB::Open(&env, "db", &db));
    db->SetAutoCommitDelay(0);
    c.work(db.get());
    ASSERT_FALSE(db->Close());
    EXPECT_EQ(FileVersion(env), c.want);
    // Whatever the version, the file opens, passes the check and keeps it.
    CheckReport r;
    ASSERT_FALSE(CheckFile(&env, "db", &r));
    for (const auto& p : r.problems) ADD_FAILURE() << p.message;
    ASSERT_FALSE(DB::Open(&env, "db", &db));
    ASSERT_FALSE(db->Close());
    EXPECT_EQ(FileVersion(env), c.want);
  }
}

// The commit of the first packed table: the power goes after its commit
// point, before the in-place header write. The durable header, the one
// naming the log, already says version 2, so that no reader taking the
// file for version 1 discards that log; the open replays it.
TEST(FormatVersionTest, TheHeaderNamingTheLogOfTheFirstPackedTableSaysTwo) {
  MemEnv env;
  std::unique_ptr<DB> db;
  ASSERT_FALSE(DB::Open(&env, "db", &db));
  db->SetAutoCommitDelay(0);
  ASSERT_FALSE(MakeTable(db.get(), "a", page::kIndexPrimary, 5));
  ASSERT_FALSE(db->Commit());
  ASSERT_FALSE(MakeTable(db.get(), "p", page::kIndexPrimaryPacked, 10));
  int named = 0;
  bool past = false;
  env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) -> Error {
    if (past) return Error::New("power lost");
    if (op == MemEnv::Op::kWrite && off == 0) named++;
    if (op == MemEnv::Op::kSync && named == 1) past = true;  // the commit point went through
    return Error();
  });
  (void)db->Commit();
  env.SetFaultHook(nullptr);
  ASSERT_TRUE(past);
  db.reset();
  env.PowerCut();
  EXPECT_EQ(FileVersion(env), 2u) << "the durable header names the log";
  ASSERT_FALSE(DB::Open(&env, "db", &db));
  EXPECT_TRUE(DBInternal::storage(*db)->Recovery().replayed);
  ASSERT_NE(db->FindTable("p"), nullptr);
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(FileVersion(env), 2u);
}

// A packed table in a file whose header says version 1 could be read by
// code that does not know it: the check calls that corruption.
TEST(FormatVersionTest, APackedTableInAVersionOneFileIsCorruption) {
  MemEnv env;
  std::unique_ptr<DB> db;
  ASSERT_FALSE(DB::Open(&env, "db", &db));
  ASSERT_FALSE(MakeTable(db.get(), "p", page::kIndexPrimaryPacked, 10));
  ASSERT_FALSE(db->Close());
  ASSERT_EQ(FileVersion(env), 2u);
  env.PatchContents("db", 4, util::Bytes{1, 0, 0, 0});
  CheckReport r;
  ASSERT_FALSE(CheckFile(&env, "db", &r));
  EXPECT_TRUE(r.Corrupt());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].message.find("a packed table in a file of format version 1"), std::string::npos)
      << r.problems[0].message;
}

}  // namespace
}  // namespace orvn::core

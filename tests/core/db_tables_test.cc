// ctest-label: catalog
// Tables through the database handle: creation, lookup, drop, and what of it
// survives a commit and a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "tests/core/storage_check.h"
#include "DB/core/table_testing.h"
#include "DB/core/db_testing.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using types::FieldInfo;

// Creates, finds and drops tables on an in-memory environment and checks the outcome at several
// levels: the handle's answers, its header in memory, the header on disk, and the raw file after
// Close. The helpers supply a common field list, an opened handle and a table's field names. Table
// pointers are looked up again after each reopen, since they come from one particular handle.
std::vector<FieldInfo> Fields() { return {{types::kInt64, "id"}, {types::k32Byte, "name"}, {types::kInt32, "age"}}; }

// Uses EXPECT because ASSERT can't return from a function with a result; after a failed open the
// caller gets whatever Open left in db, which may be null.
std::unique_ptr<DB> MustOpen(env::Env* env, const std::string& path = "db") {
  std::unique_ptr<DB> db;
  Error e = DB::Open(env, path, &db);
  EXPECT_TRUE(e.ok()) << e.ToString();
  return db;
}

// Keeps the table's own field order, so comparing the result checks order as well as names.
std::vector<std::string> FieldNames(const Table* t) {
  std::vector<std::string> names;
  for (const auto& f : core::Internals(t).Field) names.push_back(f.FieldName);
  return names;
}

TEST(DBTablesTest, CreateFindDropAndReopen) {
  MemEnv env;
  auto db = MustOpen(&env);
  Table* users = nullptr;
  ASSERT_TRUE(db->CreateTable("users", Fields(), &users).ok());
  ASSERT_NE(users, nullptr);
  // Compares pointers: creation and lookup must give the same object, not two copies of one table.
  EXPECT_EQ(db->FindTable("users"), users);
  EXPECT_TRUE(core::Internals(users).onWrite) << "a created table reports its writes to the handle";
  ASSERT_TRUE(db->CreateTable("orders", {{types::kInt64, "id"}}).ok());
  ASSERT_TRUE(db->CreateTable("gone", {{types::kInt8, "x"}}).ok());
  ASSERT_TRUE(users->AddField({types::kInt16, "score"}).ok());
  ASSERT_TRUE(db->DropTable("gone").ok());
  EXPECT_EQ(db->FindTable("gone"), nullptr);
  EXPECT_EQ(db->FindTable("nobody"), nullptr);
  ASSERT_TRUE(db->Close().ok());

  // Close committed everything: a power cut now loses nothing.
  env.PowerCut();
  // The new handle is opened before the assignment destroys the old one, so the old one must
  // already be closed here.
  db = MustOpen(&env);
  EXPECT_EQ(db->FindTable("gone"), nullptr);
  ASSERT_NE(db->FindTable("orders"), nullptr);
  Table* u = db->FindTable("users");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(FieldNames(u), (std::vector<std::string>{"id", "name", "age", "score"}));
  EXPECT_TRUE(core::Internals(u).onWrite) << "a loaded table reports its writes to the handle";
  // Three tables were created and one dropped, which leaves users and orders.
  EXPECT_EQ(core::DBInternal::storage(*db)->Header().TableCount, 2u);

  // The name of a dropped table can be used again.
  ASSERT_TRUE(db->CreateTable("gone", {{types::kInt32, "y"}}).ok());
  ASSERT_TRUE(db->Close().ok());
  db = MustOpen(&env);
  Table* again = db->FindTable("gone");
  ASSERT_NE(again, nullptr);
  // The first table of this name had the field x; finding only y shows that its old definition did
  // not come back.
  EXPECT_EQ(FieldNames(again), (std::vector<std::string>{"y"}));
  EXPECT_EQ(core::DBInternal::storage(*db)->Header().TableCount, 3u);
}

TEST(DBTablesTest, RefusalsAreTheDirectorysErrorsAndChangeNothing) {
  MemEnv env;
  auto db = MustOpen(&env);
  ASSERT_TRUE(db->CreateTable("t", Fields()).ok());
  ASSERT_TRUE(db->Commit().ok());
  // Taken after a commit, so nothing is pending and any later change must come from the refused
  // calls.
  const HeaderPage before = core::DBInternal::storage(*db)->Header();
  const uint64_t commits = core::DBTesting::DebugCommitCount(*db);

  struct Case {
    const char* what;
    std::function<Error()> call;
    Error want;
  };
  const std::vector<Case> cases = {
      {"existing name", [&] { return db->CreateTable("t", Fields()); }, ErrTableExists},
      {"name of 25 bytes", [&] { return db->CreateTable(std::string(25, 'n'), Fields()); }, ErrTableNameTooLong},
      {"no fields", [&] { return db->CreateTable("empty", {}); }, ErrInvalidFieldCount},
      {"drop unknown", [&] { return db->DropTable("nobody"); }, ErrTableNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = c.call();
    EXPECT_TRUE(e == c.want) << e.ToString();
  }
  // Compares the whole header, so a refusal that altered any compared field, not only the table
  // count, would show.
  EXPECT_EQ(core::DBInternal::storage(*db)->Header(), before);
  // This commit must succeed yet leave the count as it was, which holds only if a commit with
  // nothing pending isn't counted.
  ASSERT_TRUE(db->Commit().ok());
  EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), commits) << "the refusals left nothing to commit";
}

TEST(DBTablesTest, CreateAndDropKeepTableCountAndModifyTimeInTheCommittedHeader) {
  MemEnv env;
  auto db = MustOpen(&env);
  const int64_t created = core::DBInternal::storage(*db)->Header().ModifyTime;
  ASSERT_TRUE(db->CreateTable("a", Fields()).ok());
  ASSERT_TRUE(db->CreateTable("b", Fields()).ok());
  // Nothing reaches the disk before the commit.
  EXPECT_EQ(core::DBInternal::storage(*db)->DiskHeader().TableCount, 0u);
  ASSERT_TRUE(db->Commit().ok());
  EXPECT_EQ(core::DBInternal::storage(*db)->DiskHeader().TableCount, 2u);
  const int64_t afterCreate = core::DBInternal::storage(*db)->DiskHeader().ModifyTime;
  // Strictly greater: a commit that kept the old time would fail here, and again after the drop.
  EXPECT_GT(afterCreate, created);

  ASSERT_TRUE(db->DropTable("a").ok());
  ASSERT_TRUE(db->Commit().ok());
  EXPECT_EQ(core::DBInternal::storage(*db)->DiskHeader().TableCount, 1u);
  EXPECT_GT(core::DBInternal::storage(*db)->DiskHeader().ModifyTime, afterCreate);
  ASSERT_TRUE(db->Close().ok());

  // Decodes the file's bytes apart from the closed handle, so the count of 1 (two created, one
  // dropped) doesn't rest on what the handle reports.
  testcheck::Disk d(env.Contents("db"));
  ASSERT_TRUE(d.headerOk);
  EXPECT_EQ(d.h.TableCount, 1u);
}

}  // namespace
}  // namespace orvn::core

// ctest-label: model
// The typed database handle: open errors, and the operations it hands to the
// engine.
#include "orvn/db.h"

#include <gtest/gtest.h>

#include <chrono>

#include "DB/core/env/mem_env.h"
#include "orvn/table.h"

namespace app {

struct Item : orvn::DB::BaseModel {
  int64_t Qty = 0;
};
ORVN_MODEL(Item, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Qty, "8byte"))

}  // namespace app

namespace orvn::DB {
namespace {

TEST(TypedDBTest, OpenErrorNamesThePath) {
  env::MemEnv env;
  // Armed before Open runs, so the environment's first open call fails and the error has to travel
  // out through DB::Open.
  env.FailNth(env::MemEnv::Op::kOpen, 1);
  auto [db, err] = DB::Open(&env, "bad.db");
  ASSERT_TRUE(err);
  EXPECT_EQ(db, nullptr);
  // rfind with position 0 can match only at the very start, so this is a prefix test; whatever
  // follows the path is left unchecked.
  EXPECT_EQ(err.message().rfind("orvn: open bad.db: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
}

TEST(TypedDBTest, DropTableAndCloseGoToTheEngine) {
  env::MemEnv env;
  auto [db, err] = DB::Open(&env, "d.db");
  ASSERT_FALSE(err);
  db->SetAutoCommitDelay(std::chrono::milliseconds(0));
  // Binding a name with no table yet creates the table, which gives the drop below something to
  // remove.
  ASSERT_FALSE(UseTable<app::Item>(*db, "gone").err);
  ASSERT_FALSE(db->Commit());
  ASSERT_FALSE(db->DropTable("gone"));
  EXPECT_EQ(db->CoreDB()->FindTable("gone"), nullptr);
  // The name is already gone, so a repeated drop must report an error, not pass silently.
  EXPECT_TRUE(db->DropTable("gone"));
  ASSERT_FALSE(db->Close());
  // Close leaves the handle object itself alive, so later calls still reach it and must come back
  // with an error; Commit hands on the engine's own value.
  EXPECT_EQ(db->Commit(), core::ErrDatabaseClosed);
  EXPECT_TRUE(UseTable<app::Item>(*db, "after").err);
}

}  // namespace
}  // namespace orvn::DB

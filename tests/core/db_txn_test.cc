// ctest-label: storage
// Rollback and transactions on the database handle: what a rollback puts
// back (rows, tables, schemas, indexes, ids, header, free pages), the
// transaction scope and its misuse, the automatic commit while a
// transaction is open, and other threads waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/query_plan.h"
#include "DB/core/table_testing.h"
#include "DB/core/db_testing.h"

namespace orvn::core {
namespace {

using env::MemEnv;

constexpr int64_t kMs = 1000000;

std::unique_ptr<DB> MustOpen(env::Env* env, const std::string& path = "db") {
  std::unique_ptr<DB> db;
  Error e = DB::Open(env, path, &db);
  EXPECT_TRUE(e.ok()) << e.ToString();
  return db;
}

std::string ValueText(const types::AnyValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "-";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, util::Bytes>) {
          return std::string(x.begin(), x.end()).c_str();
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// Everything an application or the next commit could tell about the tables
// named: schema, indexes, counts, the next id and every row; the header and
// the free pages.
std::string Snapshot(DB* db, std::initializer_list<const char*> names) {
  std::ostringstream out;
  for (const char* name : names) {
    Table* t = db->FindTable(name);
    out << name << ":";
    if (!t) {
      out << " none\n";
      continue;
    }
    {
      OpGuard g(core::DBInternal::Gate(*db));
      for (const auto& f : core::Internals(t).Field) out << " " << f.FieldName << "/" << int(f.FieldType);
      out << " versions=" << core::Internals(t).versions.size() << " active=" << int(core::Internals(t).activeVersion);
      for (const IndexMeta& m : core::Internals(t).indexMeta.metas) out << " ix " << m.Name() << "@" << m.EntryPage;
      out << " rows=" << t->TotalRows();
    }
    out << " next=" << t->NextPrimaryID() << "\n";
    std::vector<types::Row> rows;
    EXPECT_TRUE(Query(t).Find(&rows).ok());
    for (const auto& r : rows) {
      for (const auto& v : r) out << " " << v.FieldName << "=" << ValueText(v.Value);
      out << "\n";
    }
  }
  OpGuard g(core::DBInternal::Gate(*db));
  util::Bytes hdr(page::kHeaderSize);
  core::DBInternal::storage(*db)->Header().Encode(hdr.data());
  const HeaderPage& h = core::DBInternal::storage(*db)->Header();
  out << "header pages=" << h.NextFreePage << " tables=" << h.TableCount << "@" << h.TablePage << " free="
      << h.FreePageStart << "/" << h.FreePageCount << " txn=" << h.NextTxnID << " bytes="
      << std::hash<std::string>()(std::string(hdr.begin(), hdr.end())) << " free=" << core::DBInternal::storage(*db)->DebugFreePageCount();
  return out.str();
}

const std::vector<types::FieldInfo> kFields = {{types::kInt64, "id"}, {types::kInt64, "a"}, {types::k16Byte, "s"}};

// Rows carry their key in the first field (as the typed layer's rows do).
Error Insert(Table* t, uint64_t id, uint64_t a, const char* s) {
  return t->InsertRow({{"id", id}, {"a", a}, {"s", util::ToBytes(s)}});
}

// Tables t (rows, a secondary index) and d (to be dropped), committed.
void Populate(DB* db) {
  for (const char* name : {"t", "d"}) {
    Table* t = nullptr;
    ASSERT_TRUE(db->CreateTable(name, kFields, &t).ok());
    const uint8_t f0[] = {0}, f1[] = {1};
    ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
    ASSERT_TRUE(t->CreateIndex("a", page::kIndexSecondaryBTree, f1).ok());
    for (uint64_t i = 1; i <= 40; i++) ASSERT_TRUE(Insert(t, i, i % 7, "old").ok());
  }
  ASSERT_TRUE(db->Commit().ok());
}

// Every kind of change the handle and its tables make.
void ChangeEverything(DB* db) {
  Table* t = db->FindTable("t");
  for (uint64_t i = 0; i < 300; i++) ASSERT_TRUE(Insert(t, 1000 + i, i, "new").ok());
  for (uint64_t id = 1; id <= 10; id++) {
    ASSERT_TRUE(t->UpdateRow("pk", util::EncodeBE64(id), {{"id", id}, {"a", uint64_t{99}}, {"s", util::ToBytes("upd")}})
                    .ok());
  }
  for (uint64_t id = 11; id <= 20; id++) ASSERT_TRUE(t->DeleteRow("pk", util::EncodeBE64(id)).ok());
  ASSERT_TRUE(t->AddField({types::kInt32, "c"}).ok());
  ASSERT_TRUE(t->DropField("s").ok());
  const uint8_t f0[] = {0};
  ASSERT_TRUE(t->CreateIndex("id2", page::kIndexSecondaryBTree, f0).ok());
  ASSERT_TRUE(db->DropTable("d").ok());
  Table* u = nullptr;
  ASSERT_TRUE(db->CreateTable("u", kFields, &u).ok());
  ASSERT_TRUE(u->CreateIndex("pk", page::kIndexPrimary, f0).ok());
  ASSERT_TRUE(Insert(u, 1, 1, "u").ok());
}

TEST(RollbackTest, EveryChangeSinceTheLastCommitIsDiscarded) {
  MemEnv env;
  auto db = MustOpen(&env);
  db->SetAutoCommitDelay(0);
  Populate(db.get());
  const std::string committed = Snapshot(db.get(), {"t", "d", "u"});
  Table* d = db->FindTable("d");

  ChangeEverything(db.get());
  Table* u = db->FindTable("u");
  ASSERT_NE(Snapshot(db.get(), {"t", "d", "u"}), committed);
  ASSERT_TRUE(db->Rollback().ok());
  EXPECT_EQ(Snapshot(db.get(), {"t", "d", "u"}), committed);

  // The dropped table is back as the same object; the created one is gone
  // and its object says so.
  EXPECT_EQ(db->FindTable("d"), d);
  EXPECT_EQ(Insert(u, 2, 1, "x"), ErrTableDropped);
  EXPECT_EQ(d->NextPrimaryID(), 41u);
  ASSERT_TRUE(Insert(d, 41, 1, "again").ok());

  // What the handle holds is what the file gets, and it is sound.
  ASSERT_TRUE(db->Rollback().ok());
  ASSERT_TRUE(db->Close().ok());
  db = MustOpen(&env);
  EXPECT_EQ(Snapshot(db.get(), {"t", "d", "u"}).substr(0, committed.find("header")),
            committed.substr(0, committed.find("header")));
  CheckReport report;
  ASSERT_TRUE(CheckDatabase(db.get(), &report).ok());
  EXPECT_FALSE(report.Corrupt());
}

TEST(RollbackTest, ChangesAfterARollbackCommitAsUsual) {
  MemEnv env;
  auto db = MustOpen(&env);
  db->SetAutoCommitDelay(0);
  Populate(db.get());
  ChangeEverything(db.get());
  ASSERT_TRUE(db->Rollback().ok());
  ChangeEverything(db.get());
  const std::string changed = Snapshot(db.get(), {"t", "d", "u"});
  ASSERT_TRUE(db->Close().ok());
  db = MustOpen(&env);
  const std::string reopened = Snapshot(db.get(), {"t", "d", "u"});
  EXPECT_EQ(reopened.substr(0, reopened.find("header")), changed.substr(0, changed.find("header")));
  CheckReport report;
  ASSERT_TRUE(CheckDatabase(db.get(), &report).ok());
  EXPECT_FALSE(report.Corrupt());
}

TEST(RollbackTest, APendingAutomaticCommitIsCancelled) {
  MemEnv env;
  auto db = MustOpen(&env);
  db->SetAutoCommitDelay(0);
  Populate(db.get());
  db->SetAutoCommitDelay(20 * kMs);
  ASSERT_TRUE(Insert(db->FindTable("t"), 500, 1, "x").ok());
  const uint64_t commits = core::DBTesting::DebugCommitCount(*db);
  ASSERT_TRUE(db->Rollback().ok());
  env::Env::Default()->SleepNanos(120 * kMs);
  EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), commits);
}

TEST(RollbackTest, ARollbackOnAReadOnlyOrClosedHandle) {
  MemEnv env;
  {
    auto db = MustOpen(&env);
    Populate(db.get());
    ASSERT_TRUE(db->Close().ok());
  }
  std::unique_ptr<DB> ro;
  ASSERT_TRUE(DB::OpenReadOnly(&env, "db", &ro).ok());
  EXPECT_TRUE(ro->Rollback().ok());
  EXPECT_EQ(ro->FindTable("t")->TotalRows(), 40u);
  ASSERT_TRUE(ro->Close().ok());
  EXPECT_EQ(ro->Rollback(), ErrDatabaseClosed);
}

// ---- transactions ----

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(&env);
    db->SetAutoCommitDelay(0);
    Populate(db.get());
    t = db->FindTable("t");
  }
  uint64_t Rows() { return t->TotalRows(); }

  MemEnv env;
  std::unique_ptr<DB> db;
  Table* t = nullptr;
};

TEST_F(TransactionTest, CommitKeepsAndAScopeLeftWithoutCommitRollsBack) {
  // Changes made before the transaction began stay pending either way.
  ASSERT_TRUE(Insert(t, 500, 1, "before").ok());
  {
    Transaction tx = db->Begin();
    ASSERT_TRUE(tx.Err().ok());
    EXPECT_TRUE(tx.Active());
    ASSERT_TRUE(Insert(t, 501, 2, "in").ok());
    ASSERT_TRUE(db->DropTable("d").ok());
  }
  EXPECT_EQ(Rows(), 41u);
  EXPECT_NE(db->FindTable("d"), nullptr);

  Transaction tx = db->Begin();
  ASSERT_TRUE(Insert(t, 502, 3, "in").ok());
  ASSERT_TRUE(tx.Commit().ok());
  EXPECT_FALSE(tx.Active());
  env.PowerCut();  // only what was synced survives
  db.reset();
  db = MustOpen(&env);
  EXPECT_EQ(db->FindTable("t")->TotalRows(), 42u);
}

TEST_F(TransactionTest, InTransactionCommitsOnSuccessAndRollsBackOnError) {
  const Error boom = Error::New("boom");
  EXPECT_EQ(db->InTransaction([&] {
    if (Error e = Insert(t, 500, 1, "x")) return e;
    return boom;
  }),
            boom);
  EXPECT_EQ(Rows(), 40u);
  ASSERT_TRUE(db->InTransaction([&] { return Insert(t, 500, 1, "x"); }).ok());
  EXPECT_EQ(Rows(), 41u);
  EXPECT_FALSE(core::DBInternal::storage(*db)->HasPendingChanges()) << "committed";
}

TEST_F(TransactionTest, MisuseIsRefusedAndChangesNothing) {
  Transaction tx = db->Begin();
  ASSERT_TRUE(Insert(t, 500, 1, "x").ok());
  struct Case {
    const char* what;
    std::function<Error()> call;
    Error want;
  };
  const Case cases[] = {
      {"second Begin", [&] { return db->Begin().Err(); }, ErrTransactionOpen},
      {"handle Commit", [&] { return db->Commit(); }, ErrTransactionOpen},
      {"handle Rollback", [&] { return db->Rollback(); }, ErrTransactionOpen},
      {"Close", [&] { return db->Close(); }, ErrTransactionOpen},
      {"other thread's Commit",
       [&] {
         Error e;
         std::thread([&] { e = tx.Commit(); }).join();
         return e;
       },
       ErrTransactionThread},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  EXPECT_TRUE(tx.Active());
  EXPECT_EQ(Rows(), 41u);
  ASSERT_TRUE(tx.Rollback().ok());
  EXPECT_EQ(tx.Commit(), ErrTransactionEnded);
  EXPECT_EQ(tx.Rollback(), ErrTransactionEnded);
  EXPECT_EQ(Rows(), 40u);
  // Outside a transaction, an operation cannot be cut in two either.
  EXPECT_EQ(db->Atomically([&] { return db->Commit(); }), ErrInsideOperation);
  EXPECT_EQ(db->Atomically([&] { return db->Rollback(); }), ErrInsideOperation);
  EXPECT_EQ(db->Atomically([&] { return db->Begin().Err(); }), ErrInsideOperation);
}

TEST_F(TransactionTest, AtomicallyUndoesEverythingWhenTheFunctionFails) {
  const std::string before = Snapshot(db.get(), {"t", "d", "u"});
  const Error boom = Error::New("boom");
  EXPECT_EQ(db->Atomically([&] {
    ChangeEverything(db.get());
    return boom;
  }),
            boom);
  EXPECT_EQ(Snapshot(db.get(), {"t", "d", "u"}), before);
}

TEST_F(TransactionTest, TheAutomaticCommitLeavesAnOpenTransactionAlone) {
  db->SetAutoCommitDelay(1 * kMs);
  Transaction tx = db->Begin();
  ASSERT_TRUE(Insert(t, 500, 1, "x").ok());
  const uint64_t commits = core::DBTesting::DebugCommitCount(*db);
  env::Env::Default()->SleepNanos(60 * kMs);
  EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), commits);
  // The file still holds the last commit's state.
  MemEnv copy;
  copy.SetContents("db", env.Contents("db"));
  {
    std::unique_ptr<DB> other;
    ASSERT_TRUE(DB::OpenReadOnly(&copy, "db", &other).ok());
    EXPECT_EQ(other->FindTable("t")->TotalRows(), 40u);
  }
  ASSERT_TRUE(tx.Commit().ok());
  EXPECT_EQ(core::DBTesting::DebugCommitCount(*db), commits + 1);
}

TEST_F(TransactionTest, DestroyingTheHandleRollsBackAnOpenTransactionAndCommitsTheRest) {
  ASSERT_TRUE(Insert(t, 500, 1, "before").ok());
  Transaction tx = db->Begin();
  ASSERT_TRUE(Insert(t, 501, 2, "in").ok());
  db.reset();
  EXPECT_FALSE(tx.Active());
  EXPECT_EQ(tx.Commit(), ErrDatabaseClosed);
  db = MustOpen(&env);
  EXPECT_EQ(db->FindTable("t")->TotalRows(), 41u);
}

TEST_F(TransactionTest, ConcurrentCallsOfOtherThreadsWaitForTheTransaction) {
  db->SetAutoCommitDelay(1 * kMs);
  Transaction tx = db->Begin();
  ASSERT_TRUE(Insert(t, 500, 1, "x").ok());
  std::atomic<bool> inserted{false}, counted{false};
  int64_t seen = -1;
  std::thread writer([&] {
    EXPECT_TRUE(Insert(t, 501, 2, "y").ok());
    inserted = true;
  });
  std::thread reader([&] {
    EXPECT_TRUE(Query(t).Count(&seen).ok());
    counted = true;
  });
  env::Env::Default()->SleepNanos(50 * kMs);
  EXPECT_FALSE(inserted.load());
  EXPECT_FALSE(counted.load());
  ASSERT_TRUE(tx.Rollback().ok());
  writer.join();
  reader.join();
  EXPECT_TRUE(seen == 40 || seen == 41) << seen;  // never the transaction's row
  EXPECT_EQ(Rows(), 41u);
  ASSERT_TRUE(db->Close().ok());
}

// Assigning over an open transaction ends it as destroying it would: rolled
// back, whichever thread assigns. Left open with no object to end it, every
// other thread would wait for it for ever.
TEST_F(TransactionTest, AssigningOverAnOpenTransactionRollsItBackOnAnyThread) {
  for (bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "another thread" : "its own thread");
    Transaction tx = db->Begin();
    ASSERT_TRUE(tx.Err().ok());
    ASSERT_TRUE(Insert(t, 600, 1, "in").ok());
    if (otherThread) {
      std::thread([&] { tx = Transaction(); }).join();
    } else {
      tx = Transaction();
    }
    EXPECT_FALSE(tx.Active());
    ASSERT_EQ(Rows(), 40u) << "the transaction's row is gone";  // else the reader below would wait
    // Nothing waits for it: another thread's call and a new transaction go on.
    std::atomic<bool> counted{false};
    std::thread reader([&] {
      int64_t n = 0;
      EXPECT_TRUE(Query(t).Count(&n).ok());
      EXPECT_EQ(n, 40);
      counted = true;
    });
    reader.join();
    EXPECT_TRUE(counted.load());
    Transaction next = db->Begin();
    EXPECT_TRUE(next.Err().ok()) << next.Err().ToString();
    ASSERT_TRUE(next.Rollback().ok());
  }
}

// Pages allocated since the last commit go to the file while a transaction
// runs, once more than the dirty limit of them are in memory, and leave the
// pool. Undoing must not take those written images for the earlier state:
// a fresh page changed in the undone scope and written out meanwhile comes
// back with its earlier image, pages the scope allocated are unallocated
// again, and a whole rollback leaves every fresh page as unreferenced bytes.
// Pages written ahead for changes that are then abandoned hold nothing
// anybody refers to: their space goes back to the file system at once, and
// the database goes on as before.
TEST(UndoOfPagesWrittenAheadTest, AbandonedPagesGiveTheirSpaceBack) {
  enum Scope { kTransactionRollback, kWholeRollback, kFailedOperation };
  for (Scope scope : {kTransactionRollback, kWholeRollback, kFailedOperation}) {
    SCOPED_TRACE(scope == kTransactionRollback ? "transaction rollback"
                 : scope == kWholeRollback     ? "rollback"
                                               : "failed operation");
    MemEnv env;
    auto db = MustOpen(&env);
    db->SetAutoCommitDelay(0);
    Populate(db.get());
    const uint64_t before = env.AllocatedBytes("db");
    core::DBInternal::storage(*db)->SetDirtyLimit(4);
    Table* t = db->FindTable("t");
    auto insert = [&]() -> Error {
      for (uint64_t i = 0; i < 3000; i++) {
        if (Error e = Insert(t, 10000 + i, i, "abandoned")) return e;
      }
      return Error();
    };
    const Error boom = Error::New("boom");
    switch (scope) {
      case kTransactionRollback: {
        Transaction tx = db->Begin();
        ASSERT_TRUE(insert().ok());
        ASSERT_TRUE(tx.Rollback().ok());
        break;
      }
      case kWholeRollback:
        ASSERT_TRUE(insert().ok());
        ASSERT_TRUE(db->Rollback().ok());
        break;
      case kFailedOperation:
        ASSERT_EQ(db->Atomically([&] {
          if (Error e = insert()) return e;
          return boom;
        }),
                  boom);
        break;
    }
    ASSERT_GT(core::DBInternal::storage(*db)->SpilledPages(), 2000u);
    EXPECT_LE(env.AllocatedBytes("db"), before);

    ASSERT_TRUE(Insert(t, 500, 5, "kept").ok());
    ASSERT_TRUE(db->Close().ok());
    EXPECT_LE(env.AllocatedBytes("db"), before + 4 * page::kPageSize);
    db = MustOpen(&env);
    EXPECT_EQ(db->FindTable("t")->TotalRows(), 41u);
    std::vector<types::FieldValue> row;
    EXPECT_TRUE(db->FindTable("t")->SearchByIndex("pk", util::EncodeBE64(500), &row).ok());
    core::CheckReport report;
    ASSERT_TRUE(core::CheckDatabase(db.get(), &report).ok());
    EXPECT_FALSE(report.Corrupt());
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST(UndoOfPagesWrittenAheadTest, EveryScopeComesBackAsItWas) {
  enum Scope { kFailedOperation, kTransactionRollback, kFailedTransactionCommit, kWholeRollback };
  const struct {
    Scope scope;
    const char* what;
  } cases[] = {
      {kFailedOperation, "an operation that fails"},
      {kTransactionRollback, "a transaction rolled back"},
      {kFailedTransactionCommit, "a transaction whose commit fails before its commit point"},
      {kWholeRollback, "a rollback of everything since the commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    auto db = MustOpen(&env);
    db->SetAutoCommitDelay(0);
    Populate(db.get());
    const std::string committed = Snapshot(db.get(), {"t", "d", "u"});
    core::DBInternal::storage(*db)->SetDirtyLimit(4);
    Table* t = db->FindTable("t");
    // Fresh pages, most of them written ahead and evicted already.
    for (uint64_t i = 0; i < 200; i++) ASSERT_TRUE(Insert(t, 1000 + i, i, "pending").ok());
    const std::string pending = Snapshot(db.get(), {"t", "d", "u"});
    const uint64_t spilledBefore = core::DBInternal::storage(*db)->SpilledPages();
    ASSERT_GT(spilledBefore, 0u);

    // Rewrites those fresh pages, allocates more and frees some, with the
    // pool writing ahead all along.
    auto change = [&]() -> Error {
      for (uint64_t id = 1000; id < 1200; id++) {
        if (Error e = t->UpdateRow("pk", util::EncodeBE64(id),
                                   {{"id", id}, {"a", uint64_t{77}}, {"s", util::ToBytes("changed")}})) {
          return e;
        }
      }
      for (uint64_t i = 0; i < 200; i++) {
        if (Error e = Insert(t, 5000 + i, i, "scope")) return e;
      }
      for (uint64_t id = 1000; id < 1100; id += 3) {
        if (Error e = t->DeleteRow("pk", util::EncodeBE64(id))) return e;
      }
      return db->DropTable("d");
    };
    const Error boom = Error::New("boom");
    switch (c.scope) {
      case kFailedOperation:
        ASSERT_EQ(db->Atomically([&] {
          if (Error e = change()) return e;
          return boom;
        }),
                  boom);
        break;
      case kTransactionRollback: {
        Transaction tx = db->Begin();
        ASSERT_TRUE(change().ok());
        ASSERT_TRUE(tx.Rollback().ok());
        break;
      }
      case kFailedTransactionCommit: {
        Transaction tx = db->Begin();
        ASSERT_TRUE(change().ok());
        // The commit writes its fresh pages ahead, then its log; the write
        // of the header naming the log fails. (A failed sync would refuse
        // every commit until a rollback: what it covered may be lost.)
        env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) -> Error {
          return op == MemEnv::Op::kWrite && off == 0 ? boom : Error();
        });
        EXPECT_FALSE(tx.Commit().ok());
        env.SetFaultHook(nullptr);
        break;
      }
      case kWholeRollback:
        ASSERT_TRUE(change().ok());
        ASSERT_TRUE(db->Rollback().ok());
        break;
    }
    ASSERT_GT(core::DBInternal::storage(*db)->SpilledPages(), spilledBefore + 100) << "the scope's pages went to the file";
    const std::string expected = c.scope == kWholeRollback ? committed : pending;
    EXPECT_EQ(Snapshot(db.get(), {"t", "d", "u"}), expected);

    // What the handle holds is what the file gets, and it is sound.
    ASSERT_TRUE(db->Close().ok());
    db = MustOpen(&env);
    const std::string reopened = Snapshot(db.get(), {"t", "d", "u"});
    EXPECT_EQ(reopened.substr(0, reopened.find("header")), expected.substr(0, expected.find("header")));
    CheckReport report;
    ASSERT_TRUE(CheckDatabase(db.get(), &report).ok());
    EXPECT_FALSE(report.Corrupt());
  }
}

}  // namespace
}  // namespace orvn::core

// The typed database: the application's handle on one database file. It
// wraps one engine handle (core::DB) and owns nothing else; tables are bound
// to record types with UseTable (orvn/table.h).
//
//   auto [db, err] = orvn::DB::DB::Open("app.db");
//   if (err) ...
//   db->SetAutoCommitDelay(std::chrono::milliseconds(200));
//   ...
//   err = db->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvn/engine_db.h"
#include "orvn/error.h"
#include "orvn/result.h"
// Seen before class DB is declared: the model headers name the namespace
// orvn::DB as `DB::`, which inside this namespace would find the class.
#include "orvn/model.h"

namespace orvn::DB {

// A transaction of the typed database: see core::Transaction and
// DB::Begin.
using Transaction = core::Transaction;

// How a table keeps its rows (chosen when the table is created; see the
// README, "Table layouts").
enum class Layout : uint8_t {
  // A table's choice only: the database's default (OpenOptions::layout).
  kDefault = 0,
  // Every row on a data page of its own, found through a B+tree of the row
  // keys: the file format's first layout, which every version of orvn reads.
  kSpecified = 1,
  // Many rows to a data page, sorted by key, found through a B+tree of the
  // pages' key ranges: a file a small fraction of the size, written and read
  // with far fewer pages. A file that holds such a table has format
  // version 2, which versions of orvn that know only the first layout
  // refuse to open.
  kPacked = 2,
};

struct OpenOptions {
  // The layout of the tables UseTable creates without a layout of their
  // own. Tables that exist keep theirs.
  Layout layout = Layout::kSpecified;
};

class DB {
 public:
  // Opens or creates the database file at `path`. The engine's error comes
  // back as "orvn: open <path>: <cause>", the cause kept reachable.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opt = {});
  // The same over another platform environment (tests use env::MemEnv).
  static Result<std::unique_ptr<DB>> Open(env::Env* env, const std::string& path, const OpenOptions& opt = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the engine database: stops the automatic commit, commits and
  // closes the file. Typed tables bound to it answer core::ErrDatabaseClosed
  // afterwards (also once this object is destroyed); after reopening, bind
  // them again with UseTable. Refused while this thread has a transaction
  // open (core::ErrTransactionOpen).
  util::Error Close();
  // Carries every change to the file (core::ErrTransactionOpen while this
  // thread has a transaction open: commit that instead).
  util::Error Commit();
  // Writes a copy of the last committed state to a new file at `path` while
  // the database stays open and in use (see core::DB::Backup): other threads
  // go on reading, writing and committing meanwhile, and the copy holds
  // exactly the state of one commit. Refuses an existing file
  // (core::ErrBackupTargetExists). Errors read "orvn: backup to <path>:
  // <cause>".
  util::Error Backup(const std::string& path, const core::BackupOptions& opt = {});

  // Discards every change since the last commit (see core::DB::Rollback);
  // typed tables stay bound: a table whose creation is discarded answers
  // core::ErrTableDropped, one whose drop is discarded works again.
  util::Error Rollback();

  // Transactions (see core::Transaction): the changes made between Begin and
  // the transaction's Commit reach the file together or not at all; a
  // transaction object destroyed without Commit rolls back. It belongs to
  // the calling thread; other threads' calls wait until it ends.
  //
  //   auto tx = db->Begin();
  //   if (auto err = tx.Err()) return err;
  //   ... inserts, updates, deletes ...
  //   return tx.Commit();
  Transaction Begin();
  // Runs `fn` in a transaction: commit when it returns success, rollback and
  // its error otherwise.
  util::Error InTransaction(const std::function<util::Error()>& fn);

  // The delay after the last row write at which the automatic commit runs;
  // zero or less switches it off.
  template <class Rep, class Period>
  void SetAutoCommitDelay(std::chrono::duration<Rep, Period> delay) {
    SetAutoCommitDelay(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
  }
  // The same in nanoseconds.
  void SetAutoCommitDelay(int64_t ns);

  // The most pages the engine's cache keeps (see core::DB::SetPoolCapacity);
  // with the cache's memory bound (1 GiB) the defaults hold the pages of a
  // few million small rows. Lower it to bound memory further.
  void SetPoolCapacity(size_t pages);

  // The engine handle, for what the typed layer does not cover (secondary
  // indexes, the free-page count, ...).
  core::DB* CoreDB() const { return coreDB.get(); }

  // Drops the engine table of that name (the engine's error unchanged). Typed
  // tables bound to it answer core::ErrTableDropped afterwards.
  util::Error DropTable(std::string_view name);

  // The layout of tables created without a layout of their own
  // (OpenOptions::layout).
  Layout DefaultLayout() const { return defaultLayout_; }

  // Prints a short summary of the header to standard output (table count,
  // page high-water mark, free pages). A diagnostic: call it while no
  // automatic commit can run (the header is read without the engine's lock).
  void DebugDBState() const;

 private:
  DB(std::unique_ptr<core::DB> db, Layout layout)
      : coreDB(std::move(db)), defaultLayout_(layout == Layout::kDefault ? Layout::kSpecified : layout) {}

  std::unique_ptr<core::DB> coreDB;
  Layout defaultLayout_;
};

}  // namespace orvn::DB

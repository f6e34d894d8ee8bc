// core::DB: the database handle. It owns the storage (file, buffer pool,
// header, commit and recovery), the table directory with its live tables, and
// the debounced automatic commit.
//
// Open opens or creates the file. One process at a time may write a file:
// Open locks it exclusively and OpenReadOnly takes a shared lock, so a file
// has one read-write handle or any number of read-only ones. A conflicting
// open fails at once, without waiting and without touching the file, with
// an error that names the file and wraps ErrLocked ("database is locked";
// test with err.Is(ErrLocked)). The lock is the handle's, not the process's:
// a second handle on the same file in the same process is refused like one
// in another process (threads share one handle instead). Close releases it,
// and the operating system does when the process dies, however it dies.
// The lock is advisory: it binds every program that opens the file through
// this engine, not others.
//
// The storage checks the header (a file that is not one of ours is refused
// before anything is written to it) and replays an interrupted commit before
// the directory is read, so the loaded tables see the recovered pages. A new
// file gets its first directory page and is committed once at open, so it is
// a complete database on disk from the start; an existing file is not
// written at open unless recovery acted.
//
// Table creation and drop change TableCount and ModifyTime in the working
// header; like the allocation state they reach the disk with the next commit.
//
// Automatic commit: every row write re-arms a one-shot timer (the table
// tells the handle); the commit runs on the timer's
// thread once the delay has passed without a further write. Its errors are
// ignored (the next commit or Close retries and reports). A delay of 0 or
// less switches it off.
//
// Threads: the automatic commit runs beside the caller's thread. Every
// public operation of the handle, of its tables and of their queries, and
// the commit, take one recursive operation lock at their entry and
// hold it for their whole run, so a commit never sees half of a row write,
// schema change, index creation or table creation or drop, and never
// overlaps another commit. Reads (look-ups, counts, queries, ForEach,
// FindTable, TableNames, Backup's steps) hold it shared, beside other
// threads' reads; everything else holds it alone, and from inside a read
// (a ForEach callback) is refused with ErrInsideOperation rather than wait
// for a hold it can never get. The code below the entry points, down to the
// page service, runs under that lock; what readers share there (the page
// cache, the tables' caches) keeps small locks of its own. The storage
// checks on every page-service call that the caller holds the lock, shared
// at least for reads. The timer
// state has a mutex of its own, always taken after the operation lock;
// re-arming or stopping the timer never waits for a running commit. Close
// must not be called from inside a table operation (it waits for a running
// automatic commit).
//
// After Close every call returns ErrDatabaseClosed ("database is closed"), on
// the handle and on its tables; FindTable finds nothing. A Table pointer stays
// valid until the table is dropped or the handle is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/engine_table.h"
#include "orvn/error.h"
#include "orvn/errors.h"
#include "orvn/types.h"

namespace orvn::env {
// The platform: files, clock, timers (the engine's own; DB::Open without one
// takes the operating system's).
class Env;
}  // namespace orvn::env

namespace orvn::core {

// Beginning a transaction while this thread has one open (transactions do
// not nest); Commit, Rollback or Close of the handle while this thread has
// one open (end it through its own Commit or Rollback first).
inline const Error ErrTransactionOpen = Error::New("a transaction is open");
// Ending a transaction on a thread that did not begin it.
inline const Error ErrTransactionThread = Error::New("transaction belongs to another thread");
// Commit or Rollback of a transaction that has ended already.
inline const Error ErrTransactionEnded = Error::New("transaction has ended");
// ErrInsideOperation is in orvn/engine_table.h.

class DB;

// A transaction on one database handle: every change made through the handle
// and its tables between Begin and Commit reaches the file in one commit, or
// none does.
//
//   core::Transaction tx = db->Begin();
//   if (Error e = tx.Err()) return e;
//   ... writes through db and its tables ...
//   return tx.Commit();   // an object destroyed without Commit rolls back
//
// Threads: the transaction belongs to the thread that began it. While it is
// open every other thread's call on the handle, its tables and their queries
// waits until it ends (reads too: nobody sees its changes half made), and the
// automatic commit leaves its changes alone. Commit and Rollback on another
// thread return ErrTransactionThread and change nothing; destroying an open
// transaction on another thread rolls it back there.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&& other) noexcept;
  // Rolls back the transaction this object held, if still open, on any
  // thread (as the destructor does).
  Transaction& operator=(Transaction&& other) noexcept;
  // Rolls back, if still open.
  ~Transaction();

  // Why Begin gave no transaction (null when it did).
  const Error& Err() const { return err_; }
  // Open: begun and neither committed nor rolled back (nor ended by Close
  // or the handle's destruction).
  bool Active() const;
  // Commits every change since the last commit, the transaction's and any
  // made before it began, and ends the transaction. On a failure before the
  // commit point the transaction's changes are rolled back (those made
  // before it stay pending) and the error is returned; on a failure after
  // the commit point the changes are durable and the error says what could
  // not be finished (the next commit or Close finishes it). Err() when Begin
  // failed; ErrTransactionEnded once ended.
  Error Commit();
  // Discards the transaction's changes (not those made before it began) and
  // ends it.
  Error Rollback();

 private:
  friend class DB;
  // Releases this object's hold after an end by any way.
  void release();
  // What Commit and Rollback check first. REQUIRES: the gate's lock held.
  Error checkEnd();
  std::shared_ptr<OpGate> gate_;
  DB* db_ = nullptr;
  uint64_t serial_ = 0;
  Error err_;
};

// An open refused because another handle holds the file ("database is
// locked"); it comes wrapped with the file's name.
inline const util::Error& ErrLocked = orvn::ErrLocked;

// Backup's destination is an existing file: a copy never overwrites one (it
// could be the database itself, under another name).
inline const Error ErrBackupTargetExists = Error::New("backup target exists");
// The file holds the log of a commit that was interrupted (seen by a
// read-only open) or is not finished yet: the committed state is not what
// the pages hold. A read-write open, or the handle's next commit, settles it.
inline const Error ErrCommitUnsettled = Error::New("an interrupted commit is not settled");

struct BackupOptions {
  // Pages copied per hold of the operation lock (at least 1).
  size_t stepPages = 256;
  // Called after every step, outside the lock: the pages copied so far and
  // the pages of the state being copied (both grow while writers commit).
  std::function<void(uint64_t done, uint64_t total)> progress;
};

class DB {
 public:
  // The automatic-commit delay a handle starts with: 1 second.
  static constexpr int64_t kDefaultAutoCommitDelay = 1000000000;

  // Opens `path` read-write, creating it when missing, and locks it
  // exclusively: fails with an error wrapping ErrLocked while any other
  // handle, read-write or read-only, in any process, has the file open.
  static Error Open(const std::string& path, std::unique_ptr<DB>* out);
  static Error Open(env::Env* env, const std::string& path, std::unique_ptr<DB>* out);
  // Opens an existing database for reading only, under a shared lock: other
  // read-only handles may have it open too, a read-write one may not (either
  // open fails with an error wrapping ErrLocked). Nothing written, no
  // automatic commit. A log left by an interrupted commit is reported by
  // HasPendingLog() and recovered in memory only: the handle reads the state
  // a read-write open would leave (the log replayed when complete, set aside
  // when not) while the file stays as it is. Table creation and drop,
  // Commit, and every row or schema write fail with ErrReadOnly (or an error
  // wrapping it); Close only closes the file.
  static Error OpenReadOnly(const std::string& path, std::unique_ptr<DB>* out);
  static Error OpenReadOnly(env::Env* env, const std::string& path, std::unique_ptr<DB>* out);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the handle if Close was not called (its error is lost): what was
  // not committed is committed. A transaction this thread has open is rolled
  // back first.
  ~DB();

  // The live table of that name, or nullptr (also once the handle is closed).
  Table* FindTable(std::string_view name);
  // The names of the live tables, in directory order (none once closed).
  std::vector<std::string> TableNames();
  // Refusals are the directory's errors, unchanged. Whole: a failure leaves
  // no trace.
  Error CreateTable(std::string_view name, const std::vector<types::FieldInfo>& fields, Table** out = nullptr);
  // Marks the table dropped and frees its pages. Table pointers to it stay
  // valid (until the handle is destroyed) and every operation through them
  // returns ErrTableDropped; undoing the drop (Rollback, or a transaction's
  // rollback) brings the same object back.
  Error DropTable(std::string_view name);
  // Carries every change to the file. ErrTransactionOpen while this thread
  // has a transaction open.
  Error Commit();
  // Writes a copy of the last committed state to a new file at `path`,
  // while the handle stays open and in use: changes not committed yet are
  // not in it. The pages are read from the file in steps of
  // opt.stepPages under the operation lock (shared: other threads' reads go
  // on meanwhile), so other threads' operations and commits go on between
  // the steps; pages a commit rewrites after they were
  // copied are copied again, and the last step (which writes the copy's
  // header) copies all that is left, so the copy holds exactly the state of
  // one commit: the last one before that step. The copy is synced and is a
  // database of its own, with no log. On error nothing is left at `path`.
  // Refused: an existing `path` (ErrBackupTargetExists), a closed handle, a
  // file whose interrupted commit is not settled (ErrCommitUnsettled).
  // Works on read-only handles too.
  Error Backup(const std::string& path, const BackupOptions& opt = {});
  // Discards every change since the last commit: pages, header, tables
  // created (their objects answer ErrTableDropped), tables dropped (back,
  // same objects), schemas, indexes, row counts, next primary ids, free
  // pages. The database then reads exactly as after that commit, and a
  // pending automatic commit is cancelled. A commit that passed its commit
  // point but could not write its pages in place is committed: it stays.
  // Reads and writes nothing, and cannot fail but for misuse
  // (ErrTransactionOpen, ErrInsideOperation) or a closed handle. A no-op on
  // a read-only handle.
  Error Rollback();
  // Opens a transaction on the calling thread (see Transaction). Waits while
  // another thread's transaction is open. A failed Begin gives an inactive
  // object whose Err() (and Commit) tell why: ErrDatabaseClosed,
  // ErrTransactionOpen (one is open on this thread already),
  // ErrInsideOperation.
  Transaction Begin();
  // Runs `fn` in a transaction: commits when it returns success, rolls back
  // and returns its error otherwise.
  Error InTransaction(const std::function<Error()>& fn);
  // Runs `fn` as one whole operation: other threads and the automatic
  // commit wait until it returns, and when it returns an error everything
  // it changed is undone (as for any single operation). Nothing is
  // committed. `fn` may call any operation but Commit, Rollback, Begin and
  // Close (ErrInsideOperation).
  Error Atomically(const std::function<Error()>& fn);
  // Stops the automatic commit, commits and closes the file. Returns the
  // commit's or the close's error; a second Close returns ErrDatabaseClosed.
  // Refused while this thread has a transaction open (ErrTransactionOpen)
  // or runs an operation (ErrInsideOperation); waits for another thread's
  // transaction to end.
  Error Close();

  void SetAutoCommitDelay(int64_t ns);
  // The most pages the buffer pool keeps cached (default 4194304). The
  // pool's memory has a bound of its own (1 GiB): a data page is kept at
  // its used length (a few hundred bytes for a small row), an index page
  // whole (16 KiB). Pages changed since the last commit are always kept;
  // beyond either bound the least recently used clean pages are dropped and
  // read from the file again when needed. A bound below the number of pages
  // a query walks makes every such query read them from the file. Safe to
  // call at any time; lowering it drops pages at once.
  void SetPoolCapacity(size_t pages);
  // Free pages: the free-page list plus the pages of a recovered log that no
  // commit has freed yet.
  uint32_t DebugFreePageCount();

  bool ReadOnly() const;
  bool HasPendingLog() const;

 private:
  DB();
  // `keepDamaged`: a table directory or index catalogue that cannot be read
  // whole does not refuse the open (for the integrity check, which reports
  // it page by page).
  static Error open(env::Env* env, const std::string& path, bool readOnly, std::unique_ptr<DB>* out,
                    bool keepDamaged = false);

  friend class Transaction;
  // The engine's own code (the integrity check, the typed layer, the tool)
  // reaches the storage and the operation lock through DBInternal
  // (DB/core/db_internal.h).
  friend struct DBInternal;
  friend struct DBTesting;

  // Everything the handle holds: the storage, the table directory, the undo
  // journal, the operation lock and the automatic commit's timer
  // (DB/core/db_internal.h).
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace orvn::core

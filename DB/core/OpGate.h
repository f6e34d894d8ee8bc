// The operation lock of one database, and the transaction it may belong to.
//
// The automatic commit runs on a timer thread while the caller writes rows,
// changes schemas or creates indexes. A commit must never see half of such an
// operation, and two commits must never overlap, so every public operation of
// the database handle, of its tables and of its queries, the integrity check
// and the commit itself take this one lock at their entry (an OpGuard at the
// top) and hold it for their whole run. Everything below the entry points
// (the catalogue, the index handlers, the trees, the page service) runs
// under the lock its caller took; the storage checks on every page-service
// call that the calling thread holds the lock (shared at least for reads,
// exclusively for the rest), so a path that misses its entry point stops at
// once instead of racing a commit.
//
// The lock is recursive because public operations call each other (the
// typed layer's insert asks for the next primary id and stores the row under
// one hold; an operation may run others as one whole).
//
// Reads and writes: operations that change nothing shared (look-ups,
// counts, queries, ForEach, FindTable, TableNames, Backup's steps) hold the
// lock shared (OpGuard::kRead), so reads of several threads run at once;
// everything else holds it exclusively and runs alone. What readers share
// below the entry points keeps small locks of its own: the pool
// (pool/pool.h), the primary-page cache of a table's catalogue
// (IndexMetaPage::primaryRangesMu); damage a reader notes is its own
// thread's (page::DamageScope). Nesting: a read inside a write nests as
// part of the write; a read inside a read nests shared; a call that needs
// the lock exclusively from inside a read (a ForEach callback writing) is
// refused with ErrInsideOperation, since waiting for the other readers to
// leave while holding a shared hold could wait forever (two such readers
// would wait for each other).
//
// Transactions: while a transaction is open (core::Transaction) it belongs
// to the thread that began it. An OpGuard taken by any other thread waits
// until the transaction ends, so other threads' reads and writes never see
// its changes half made and never mix theirs in; the owner's own operations
// pass. The lock itself is not held between the owner's operations: the
// automatic commit takes it, sees the transaction and leaves its state alone
// (OpGuard::kNoTxnWait), and a transaction object can be ended from
// anywhere without unlocking a mutex on a thread that does not hold it.
//
// Whole operations: each write operation runs as one journal level
// (WriteOp): should it fail, everything it changed is undone, in the pages
// and the working header (core::Storage) and in the memory of the tables and
// the directory (core::Journal). The gate points at the database's journal.
//
// The gate outlives the handle's open state: after Close `closed` is set and
// every gated operation returns ErrDatabaseClosed instead of touching the
// closed file; the handle's destructor sets it too, so a table object of the
// typed layer that holds the gate can tell that the engine tables behind it
// are gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <thread>

#include <unistd.h>

#include "orvn/engine_table.h"
#include "orvn/error.h"
#include "orvn/errors.h"
#include "DB/core/util/mutex.h"
#include "DB/core/util/thread_annotations.h"

namespace orvn::core {

// ErrDatabaseClosed and ErrReadOnly are in orvn/engine_table.h.

class Table;

// The undo side of write operations, implemented by the database handle's
// journal (core/journal.h). Begin opens a level, End closes the innermost
// one, undoing what happened in it when `undo` is set. Before an operation
// changes the memory of a table or of the table directory it says so
// (TouchTable, TouchDirectory), so that level can put that memory back.
// `schema`: the operation may change the table's fields, versions or index
// list, not only its rows.
class OpJournal {
 public:
  virtual ~OpJournal() = default;
  virtual void Begin() = 0;
  virtual void End(bool undo) = 0;
  virtual void TouchTable(Table* t, bool schema) = 0;
  virtual void TouchDirectory() = 0;
};

struct OpGate {
  util::SharedRecursiveMutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Set once at open; table writes are refused up front, before they change
  // anything in memory.
  bool readOnly = false;
  // The process that opened the handle, set once at open. A child forked
  // since shares the file and its lock with the parent but not the parent's
  // memory: what it wrote would be lost or would overwrite the parent's
  // commits, so its writes are refused (ErrForked).
  pid_t ownerPid = 0;
  bool Forked() const { return ownerPid != 0 && ownerPid != ::getpid(); }
  // The database's journal; null for tables used without a database handle
  // (module tests) and once the handle is gone.
  OpJournal* journal GUARDED_BY(mu) = nullptr;
  // The open transaction: the thread it belongs to (none: no transaction)
  // and its number, which tells a transaction object whether it is still
  // the one open. Changed through SetTxnThread.
  std::thread::id txnThread GUARDED_BY(mu);
  uint64_t txnSerial GUARDED_BY(mu) = 0;
  // ForEach scans running under an exclusive hold (their callbacks may call
  // operations of the database). Calls that would pull the pages or the
  // table from under a scan (commit, rollback, a transaction's begin or end,
  // a table drop) are refused while it is above zero. Scans under a shared
  // hold count too (atomic: readers run side by side), but what they would
  // refuse needs the exclusive hold, which their callbacks cannot get.
  std::atomic<int> scans{0};

  // Whether another thread's transaction is open. REQUIRES: mu held.
  bool OtherTxnOpen() const REQUIRES_SHARED(mu) {
    return txnThread != std::thread::id() && txnThread != std::this_thread::get_id();
  }
  bool OwnTxnOpen() const REQUIRES_SHARED(mu) { return txnThread == std::this_thread::get_id(); }

  // Opens (the calling thread) or ends (none) the transaction, waking the
  // threads that wait for its end.
  void SetTxnThread(std::thread::id t) REQUIRES(mu) {
    txnThread = t;
    {
      std::lock_guard<std::mutex> l(txnMu_);
      txnWaitThread_ = t;
    }
    if (t == std::thread::id()) txnEnded_.notify_all();
  }

  // Takes the lock for one operation, first waiting until no other thread's
  // transaction is open. Waiting releases the lock; a thread that held it
  // already passed this wait at its first hold, and no other thread can
  // open a transaction while it holds the lock.
  void LockForOperation() ACQUIRE(mu) {
    const bool nested = mu.HeldByCurrentThread();
    mu.Lock();
    if (nested) return;
    while (OtherTxnOpen()) {
      mu.Unlock();
      waitForTxnEnd();
      mu.Lock();
    }
  }
  // The same for a read: a shared hold.
  void LockForRead() ACQUIRE_SHARED(mu) {
    const bool nested = mu.HeldSharedByCurrentThread();
    mu.LockShared();
    if (nested) return;
    while (OtherTxnOpen()) {
      mu.UnlockShared();
      waitForTxnEnd();
      mu.LockShared();
    }
  }

 private:
  // Waits without the lock until no other thread's transaction is open.
  void waitForTxnEnd() {
    std::unique_lock<std::mutex> l(txnMu_);
    txnEnded_.wait(l, [this] {
      return txnWaitThread_ == std::thread::id() || txnWaitThread_ == std::this_thread::get_id();
    });
  }
  // txnThread as seen by threads waiting without the operation lock.
  std::mutex txnMu_;
  std::condition_variable txnEnded_;
  std::thread::id txnWaitThread_;
};

// Holds the gate's lock for one operation. A null gate (a table used without
// a database handle, as module tests do) locks nothing and is never closed.
//
// Writes take the lock exclusively, reads (kRead) shared, so reads of
// different threads run side by side. A thread inside a read cannot get the
// exclusive hold (see util::SharedRecursiveMutex): a guard asked for one
// there is refused, takes nothing, and the operation returns its Refusal()
// (ErrInsideOperation) at once; closed() says true for it, so an operation
// that only asks that still touches nothing.
class SCOPED_CAPABILITY OpGuard {
 public:
  // kNoTxnWait: take the lock (waiting only for a running operation) even
  // while another thread's transaction is open. For the automatic commit and
  // for ending a transaction, which must never wait for a transaction.
  enum NoTxnWait { kNoTxnWait };
  // kRead: a shared hold, for operations that change nothing shared;
  // kReadNoTxnWait the same without waiting for a transaction.
  enum Read { kRead };
  enum ReadNoTxnWait { kReadNoTxnWait };

  explicit OpGuard(const std::shared_ptr<OpGate>& gate) ACQUIRE(gate->mu) : gate_(gate.get()) {
    if (!gate_) return;
    if (gate_->mu.SharedOnlyByCurrentThread()) {
      refuse();
      return;
    }
    gate_->LockForOperation();
  }
  OpGuard(const std::shared_ptr<OpGate>& gate, NoTxnWait) ACQUIRE(gate->mu) : gate_(gate.get()) {
    if (!gate_) return;
    if (gate_->mu.SharedOnlyByCurrentThread()) {
      refuse();
      return;
    }
    gate_->mu.Lock();
  }
  OpGuard(const std::shared_ptr<OpGate>& gate, Read) ACQUIRE_SHARED(gate->mu) : gate_(gate.get()), shared_(true) {
    if (gate_) gate_->LockForRead();
  }
  OpGuard(const std::shared_ptr<OpGate>& gate, ReadNoTxnWait) ACQUIRE_SHARED(gate->mu)
      : gate_(gate.get()), shared_(true) {
    if (gate_) gate_->mu.LockShared();
  }
  ~OpGuard() RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS {
    if (!gate_) return;
    if (shared_) {
      gate_->mu.UnlockShared();
    } else {
      gate_->mu.Unlock();
    }
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  bool refused() const { return refused_; }
  bool closed() const {
    if (refused_) return true;
    if (!gate_) return false;
    gate_->mu.AssertReaderHeld("reading the database's closed state");
    return gate_->closed;
  }
  // Why the operation must not go on: ErrInsideOperation for a refused
  // guard, ErrDatabaseClosed once the database is closed; else null.
  Error Refusal() const {
    if (refused_) return ErrInsideOperation;
    if (closed()) return ErrDatabaseClosed;
    return Error();
  }
  bool readOnly() const { return gate_ && gate_->readOnly; }
  bool forked() const { return gate_ && gate_->Forked(); }

 private:
  void refuse() {
    refused_ = true;
    gate_ = nullptr;
  }
  OpGate* gate_;
  bool shared_ = false;
  bool refused_ = false;
};

// Marks a ForEach scan as running for its scope (see OpGate::scans).
// REQUIRES: the gate's lock is held for the whole life of the object.
class ScanMark {
 public:
  explicit ScanMark(const std::shared_ptr<OpGate>& gate) : gate_(gate.get()) {
    if (gate_) gate_->scans++;
  }
  ~ScanMark() {
    if (gate_) gate_->scans--;
  }
  ScanMark(const ScanMark&) = delete;
  ScanMark& operator=(const ScanMark&) = delete;

 private:
  OpGate* gate_;
};

// One write operation as one journal level: undone when it ends with an
// error (End) or is left without End (an early return). Nested operations
// open levels of their own inside the caller's. REQUIRES: the gate's lock is
// held (an OpGuard taken before), for the whole life of the object.
class WriteOp {
 public:
  explicit WriteOp(const std::shared_ptr<OpGate>& gate) {
    if (!gate) return;
    gate->mu.AssertHeld("a write operation");
    journal_ = gate->journal;
    if (journal_) journal_->Begin();
  }
  ~WriteOp() {
    if (journal_) journal_->End(true);
  }
  WriteOp(const WriteOp&) = delete;
  WriteOp& operator=(const WriteOp&) = delete;

  void TouchTable(Table* t, bool schema) {
    if (journal_) journal_->TouchTable(t, schema);
  }
  void TouchDirectory() {
    if (journal_) journal_->TouchDirectory();
  }
  // Whether a failure will be undone (a journal is attached).
  bool Undoable() const { return journal_ != nullptr; }
  // Ends the operation with its result: an error undoes it. Returns `e`.
  util::Error End(util::Error e) {
    if (journal_) journal_->End(static_cast<bool>(e));
    journal_ = nullptr;
    return e;
  }

 private:
  OpJournal* journal_ = nullptr;
};

}  // namespace orvn::core

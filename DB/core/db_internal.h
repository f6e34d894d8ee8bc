// The database handle's internals: what core::DB holds (DB::Rep) and the
// access the engine's own code has to it (DBInternal). The integrity check,
// the typed layer, the tool, benchmarks and tests include this header; the
// public header orvn/engine_db.h shows none of it.
#pragma once

#include <cstdint>
#include <memory>

#include "DB/core/OpGate.h"
#include "DB/core/TablePage.h"
#include "DB/core/env/env.h"
#include "DB/core/journal.h"
#include "DB/core/page/page.h"
#include "DB/core/storage.h"
#include "DB/core/table_state.h"
#include "DB/core/util/mutex.h"
#include "DB/core/util/thread_annotations.h"
#include "orvn/engine_db.h"

namespace orvn::core {

struct DB::Rep {
  // For operations that hold the lock already. commitLocked REQUIRES: not
  // closed.
  Error commitLocked() REQUIRES(gate_->mu);
  // A transaction's end. REQUIRES: the transaction is open.
  Error commitTxn() REQUIRES(gate_->mu);
  void rollbackTxn() REQUIRES(gate_->mu);
  void endTxn() REQUIRES(gate_->mu);
  void updateTimeLocked() REQUIRES(gate_->mu);
  // Sets the working header's ModifyTime to now (takes the lock).
  void updateTime();
  // Raises the working header's format version to at least `version`
  // (takes the lock).
  void requireFormat(uint32_t version);
  // Takes the working header back to the first format version once no live
  // table has a packed primary index (after a drop).
  void settleFormatLocked() REQUIRES(gate_->mu);
  // Pushes the automatic commit back by the delay (no-op when it is off or
  // the handle is closing). Every row write calls it through the table's
  // onWrite.
  void NotifyWrite();
  void stopAutoCommit();
  // The timer's callback.
  void autoCommit();
  // Gives a loaded or created table the lock and the write notification.
  void attach(Table* t);
  // Refuses, as corrupt, a read-write open of a file whose high-water mark
  // lies below pages in use (which the allocation would hand out again).
  // REQUIRES: the tables loaded.
  Error checkNothingInUsePastMark() REQUIRES(gate_->mu);
  // Commits that wrote something (explicit, automatic and Close's); tests
  // read it through DBTesting (DB/core/db_testing.h).
  uint64_t DebugCommitCount();

  env::Env* env_ = nullptr;
  // Declared before the storage, which checks it, so it outlives it.
  std::shared_ptr<OpGate> gate_;
  std::unique_ptr<Storage> storage_ PT_GUARDED_BY(gate_->mu);
  // The storage's buffer pool, which keeps a lock of its own: resized
  // without the operation lock, so a resize never waits for a commit.
  pool::BufferPool* pool_ = nullptr;
  TablePage tables_ GUARDED_BY(gate_->mu);
  std::unique_ptr<Journal> journal_ PT_GUARDED_BY(gate_->mu);
  uint64_t commits_ GUARDED_BY(gate_->mu) = 0;
  bool readOnly_ = false;

  util::Mutex autoCommitMu_;
  int64_t autoCommitDelay_ GUARDED_BY(autoCommitMu_) = kDefaultAutoCommitDelay;
  bool closing_ GUARDED_BY(autoCommitMu_) = false;
  std::unique_ptr<env::Timer> autoCommitTimer_;
};

// The engine's own access to a handle's storage and lock: for code that reads
// pages or the storage's state beside the public operations (the integrity
// check, the typed layer's diagnostics, benchmarks, tests).
// Everything here is also reachable by tests; what only tests use is in
// DBTesting (DB/core/db_testing.h).
struct DBInternal {
  // The page service: the storage itself. Once the handle is closed it
  // allocates nothing and its reads and saves fail with ErrDatabaseClosed.
  // REQUIRES: the calling thread holds the operation lock (an OpGuard on
  // Gate()); the public operations take it themselves. Checked here and on
  // every call of the service.
  static const page::HandleDb& Handle(const DB& db) {
    db.rep_->gate_->mu.AssertHeld("the page service handed out");
    return *db.rep_->storage_;
  }
  static Storage* storage(const DB& db) { return db.rep_->storage_.get(); }
  // The operation lock, for code that reads pages or the storage's state
  // beside the public operations.
  static const std::shared_ptr<OpGate>& Gate(const DB& db) { return db.rep_->gate_; }
  static void NotifyWrite(DB& db) { db.rep_->NotifyWrite(); }
  static void stopAutoCommit(DB& db) { db.rep_->stopAutoCommit(); }
  static void updateTime(DB& db) { db.rep_->updateTime(); }
  // Opens as DB::Open or DB::OpenReadOnly, but keeps a handle on a file
  // whose table directory or index catalogues are damaged (what loaded
  // stays loaded): for the integrity check, which reports the damage.
  static Error OpenDamaged(env::Env* env, const std::string& path, bool readOnly, std::unique_ptr<DB>* out) {
    return DB::open(env, path, readOnly, out, true);
  }
};

}  // namespace orvn::core

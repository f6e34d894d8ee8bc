// The operation lock of one database.
//
// The automatic commit runs on a timer thread while the caller writes rows,
// changes schemas or creates indexes. A commit must never see half of such an
// operation, and two commits must never overlap, so every public operation of
// the database handle, of its tables and of its queries, the integrity check
// and the commit itself take this one lock at their entry (an OpGuard at the
// top) and hold it for their whole run. Everything below the entry points
// (the catalogue, the index handlers, the trees, the page service) runs
// under the lock its caller took and takes none itself; the storage checks on
// every page-service call that the calling thread holds the lock, so a path
// that misses its entry point stops at once instead of racing a commit.
//
// The lock is recursive because public operations call each other (a row
// insert asks for the next primary id, itself a public operation).
//
// The gate outlives the handle's open state: after Close `closed` is set and
// every gated operation returns ErrDatabaseClosed instead of touching the
// closed file.
#pragma once

#include <memory>

#include "orvn/errors.h"
#include "DB/core/util/error.h"
#include "DB/core/util/mutex.h"
#include "DB/core/util/thread_annotations.h"

namespace orvn::core {

inline const util::Error& ErrDatabaseClosed = orvn::ErrDatabaseClosed;
// Every write on a database opened read-only.
inline const util::Error& ErrReadOnly = orvn::ErrReadOnly;

struct OpGate {
  util::RecursiveMutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Set once at open; table writes are refused up front, before they change
  // anything in memory.
  bool readOnly = false;
};

// Holds the gate's lock for one operation. A null gate (a table used without
// a database handle, as module tests do) locks nothing and is never closed.
class SCOPED_CAPABILITY OpGuard {
 public:
  explicit OpGuard(const std::shared_ptr<OpGate>& gate) ACQUIRE(gate->mu) : gate_(gate.get()) {
    if (gate_) gate_->mu.Lock();
  }
  ~OpGuard() RELEASE() {
    if (gate_) gate_->mu.Unlock();
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  bool closed() const {
    if (!gate_) return false;
    gate_->mu.AssertHeld("reading the database's closed state");
    return gate_->closed;
  }
  bool readOnly() const { return gate_ && gate_->readOnly; }

 private:
  OpGate* gate_;
};

}  // namespace orvn::core

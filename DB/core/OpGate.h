// The operation lock of one database.
//
// The automatic commit runs on a timer thread while the caller writes rows,
// changes schemas or creates indexes. A commit must never see half of such an
// operation, and two commits must never overlap, so every public operation of
// the database handle and of its tables, and the commit itself, runs under
// this one lock. It is recursive because operations call each other (a row
// write goes through the page service, which takes the lock as well).
//
// The gate outlives the handle's open state: after Close `closed` is set and
// every gated operation returns ErrDatabaseClosed instead of touching the
// closed file.
#pragma once

#include <memory>
#include <mutex>

#include "DB/core/util/error.h"

namespace orvn::core {

inline const util::Error ErrDatabaseClosed = util::Error::New("database is closed");
// Every write on a database opened read-only.
inline const util::Error ErrReadOnly = util::Error::New("database is open read-only");

struct OpGate {
  std::recursive_mutex mu;
  bool closed = false;  // guarded by mu
  // Set once at open; table writes are refused up front, before they change
  // anything in memory.
  bool readOnly = false;
};

// Holds the gate's lock for one operation. A null gate (a table used without
// a database handle, as module tests do) locks nothing and is never closed.
class OpGuard {
 public:
  explicit OpGuard(const std::shared_ptr<OpGate>& gate) : gate_(gate.get()) {
    if (gate_) gate_->mu.lock();
  }
  ~OpGuard() {
    if (gate_) gate_->mu.unlock();
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  bool closed() const { return gate_ && gate_->closed; }
  bool readOnly() const { return gate_ && gate_->readOnly; }

 private:
  OpGate* gate_;
};

}  // namespace orvn::core

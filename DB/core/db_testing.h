// What tests read of a database handle beyond DBInternal: counters that no
// production code has a use for.
#pragma once

#include <cstdint>

#include "DB/core/db_internal.h"

namespace orvn::core {

struct DBTesting {
  // Commits that wrote something (explicit, automatic and Close's).
  static uint64_t DebugCommitCount(DB& db) { return db.rep_->DebugCommitCount(); }
};

}  // namespace orvn::core

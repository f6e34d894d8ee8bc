// The query planner's types: a key range on one index and the plan a query
// runs, which name the index handlers and catalogue records of the engine.
#pragma once

#include "DB/core/IndexMetaPage.h"
#include "DB/core/index/ientry.h"
#include "DB/core/table_state.h"
#include "orvn/engine_query.h"

namespace orvn::core {

// A key range on one index and the condition left to test on its rows.
struct keyRange {
  index::Bound startKey;  // nullopt: unbounded below
  index::Bound endKey;    // nullopt: unbounded above
  bool startInclusive = false;
  bool endInclusive = false;
  ConditionPtr remaining;  // nullptr: the range guarantees the whole condition

  bool bounded() const { return startKey.has_value() || endKey.has_value(); }
};

struct scanPlan {
  // The chosen index's catalogue record (lives in the table's catalogue).
  const IndexMeta* meta = nullptr;
  index::IndexHandler* handler = nullptr;
  index::Bound startKey;
  index::Bound endKey;
  bool startInclusive = false;
  bool endInclusive = false;
  // Primary (2) or time (1) index: the scan delivers stored rows; otherwise
  // it delivers primary ids to resolve.
  bool isPrimary = false;
  ConditionPtr remainingCond;
};

}  // namespace orvn::core

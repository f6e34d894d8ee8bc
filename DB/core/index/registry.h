// The process-wide registry of index kinds: which handler serves an index
// type code, and which entry codec the chained kinds reach their store
// through.
//
//   handlers: 1 TimeIndexHandler, 2 PrimaryHandler, 3 and 5 BTreeHandler,
//             4 ComposeChainHandler, 6 PackedHandler
//   codecs:   1 IndexTimeEntry, 3 and 4 ComposeEntry
//
// The registry is built on first use (a function-local static, so the
// first call from any thread builds it exactly once) and never changes
// afterwards, so it is read without locks.
#pragma once

#include "DB/core/index/ientry.h"

namespace orvn::index {

const ComposeType& Compose();

}  // namespace orvn::index

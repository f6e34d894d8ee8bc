/*
 * Builds one table from index type code to handler, plus an entry codec for some codes, and hands
 * it out as a const reference.
 */
#include "DB/core/index/registry.h"

#include <memory>

#include "DB/core/index/btree_handler.h"
#include "DB/core/index/compose_handler.h"
#include "DB/core/index/composepage/composepage.h"
#include "DB/core/index/packed_handler.h"
#include "DB/core/index/primary_handler.h"
#include "DB/core/index/time_handler.h"
#include "DB/core/index/timedatapage/timedatapage.h"

namespace orvn::index {

namespace {

ComposeType build() {
  ComposeType c;
  // Registered under two type codes below, so both kinds share this one object and any state it
  // holds.
  auto btreeHandler = std::make_shared<BTreeHandler>();
  c.RegisterHandler(page::kIndexPrimary, std::make_shared<PrimaryHandler>());
  c.RegisterHandler(page::kIndexPrimaryPacked, std::make_shared<PackedHandler>());
  c.RegisterHandler(page::kIndexSecondary, btreeHandler);
  c.RegisterHandler(page::kIndexComposeChain, std::make_shared<ComposeChainHandler>());
  c.RegisterHandler(page::kIndexSecondaryBTree, btreeHandler);
  c.RegisterHandler(page::kIndexTime, std::make_shared<TimeIndexHandler>());
  // Only three codes get a codec; the primary, packed and kIndexSecondaryBTree kinds are
  // registered with a handler alone.
  c.Register(page::kIndexTime, std::make_shared<timeindex::IndexTimeEntry>());
  c.Register(page::kIndexSecondary, std::make_shared<composepage::ComposeEntry>());
  c.Register(page::kIndexComposeChain, std::make_shared<composepage::ComposeEntry>());
  return c;
}

}  // namespace

const ComposeType& Compose() {
  // If build() throws, the static stays uninitialised and the next call runs it again.
  static const ComposeType registry = build();
  return registry;
}

}  // namespace orvn::index

#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// All members hold. Members are tested in order and testing stops at the
// first that fails; with no members every row matches. An absent (null)
// member matches no row.
struct AndCondition final : Condition {
  explicit AndCondition(std::vector<ConditionPtr> conditions) : Conditions(std::move(conditions)) {}
  std::vector<std::string> Fields() const override;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kAnd; }

  std::vector<ConditionPtr> Conditions;
};

ConditionPtr And(std::vector<ConditionPtr> conditions);

}  // namespace orvn::core

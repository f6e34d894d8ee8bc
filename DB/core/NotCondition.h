#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The negation of Cond. Without an inner condition there is nothing to
// negate, and the condition matches no row.
struct NotCondition final : Condition {
  explicit NotCondition(ConditionPtr cond) : Cond(std::move(cond)) {}
  std::vector<std::string> Fields() const override;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kNot; }

  ConditionPtr Cond;
};

ConditionPtr Not(ConditionPtr cond);

}  // namespace orvn::core

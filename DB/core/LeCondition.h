#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The stored field is less than or equal to Value (orders as GtCondition).
struct LeCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kLe; }
};

ConditionPtr Le(std::string field, types::AnyValue value, types::FieldType typ);

}  // namespace orvn::core

#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The stored field is greater than or equal to Value (orders as GtCondition).
struct GeCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kGe; }
};

ConditionPtr Ge(std::string field, types::AnyValue value, types::FieldType typ);

}  // namespace orvn::core

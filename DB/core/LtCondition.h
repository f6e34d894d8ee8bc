#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The stored field is less than Value (orders as GtCondition).
struct LtCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kLt; }
};

ConditionPtr Lt(std::string field, types::AnyValue value, types::FieldType typ);

}  // namespace orvn::core

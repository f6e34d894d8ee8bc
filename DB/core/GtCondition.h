#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The stored field is greater than Value: integers as unsigned numbers of
// the slot's width, type 1 and byte fields by their bytes.
struct GtCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kGt; }
};

ConditionPtr Gt(std::string field, types::AnyValue value, types::FieldType typ);

}  // namespace orvn::core

#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

// The stored field equals Value. Byte fields compare without their trailing
// zero bytes (a byte-array Value without its own too; a text Value is taken
// as it is).
struct EqCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kEq; }
};

ConditionPtr Eq(std::string field, types::AnyValue value, types::FieldType typ);

}  // namespace orvn::core

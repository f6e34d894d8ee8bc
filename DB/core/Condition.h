// Query conditions: predicates over the row bytes of one table.
//
// A condition never decodes a whole row: it finds its field inside the row
// through the table's schema versions and compares the slot in place. It
// reports no errors: a field the table does not have, a field missing from
// the row's version, a slot that does not fit in the row or a value of the
// wrong kind simply do not match.
//
// Conditions are immutable once built and shared through ConditionPtr. The
// kinds are public structs; code that needs to look inside a condition (the
// query planner) switches on kind() and static_casts to the matching struct
// (the five comparison kinds all derive from CompareCondition).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DB/core/types/types.h"

namespace orvn::core {

class Table;

enum class ConditionKind : uint8_t { kEq, kGt, kGe, kLt, kLe, kLike, kNot, kAnd };

class Condition {
 public:
  virtual ~Condition() = default;
  // The field names the condition looks at.
  virtual std::vector<std::string> Fields() const = 0;
  // True when the row (row bytes: version byte, then the slots of that
  // version) satisfies the condition.
  virtual bool Match(std::span<const uint8_t> row, const Table& table) const = 0;
  virtual ConditionKind kind() const = 0;
};

using ConditionPtr = std::shared_ptr<const Condition>;

// The members shared by Eq, Gt, Ge, Lt and Le: the field's name, the value to
// compare with (uint8_t for type 1, int16_t for 2, int32_t for 3, uint64_t
// for 4, a byte array or text for the byte types) and the field type code the
// slot is read with.
struct CompareCondition : Condition {
  CompareCondition(std::string field, types::AnyValue value, types::FieldType type)
      : Field(std::move(field)), Value(std::move(value)), Type(type) {}
  std::vector<std::string> Fields() const override { return {Field}; }

  std::string Field;
  types::AnyValue Value;
  types::FieldType Type;
};

// Where `field` begins in `row`: nullopt when the table has no such field or
// the row's version does not hold it. `*fieldIdx` receives the field's master
// index when found.
std::optional<uint32_t> locateField(std::span<const uint8_t> row, const Table& table, std::string_view field,
                                    int* fieldIdx = nullptr);

}  // namespace orvn::core

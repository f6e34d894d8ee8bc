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
//
// Everything an application needs to build conditions is here: the kinds,
// and the functions Eq, Gt, Ge, Lt, Le, Like, Not and And that make them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/types.h"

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

// ---- Eq ----
// The stored field equals Value. Byte fields compare without their trailing
// zero bytes (a byte-array Value without its own too; a text Value is taken
// as it is).
struct EqCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kEq; }
};

ConditionPtr Eq(std::string field, types::AnyValue value, types::FieldType typ);

// ---- Gt ----
// The stored field is greater than Value: integers as unsigned numbers of
// the slot's width, type 1 and byte fields by their bytes.
struct GtCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kGt; }
};

ConditionPtr Gt(std::string field, types::AnyValue value, types::FieldType typ);

// ---- Ge ----
// The stored field is greater than or equal to Value (orders as GtCondition).
struct GeCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kGe; }
};

ConditionPtr Ge(std::string field, types::AnyValue value, types::FieldType typ);

// ---- Lt ----
// The stored field is less than Value (orders as GtCondition).
struct LtCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kLt; }
};

ConditionPtr Lt(std::string field, types::AnyValue value, types::FieldType typ);

// ---- Le ----
// The stored field is less than or equal to Value (orders as GtCondition).
struct LeCondition final : CompareCondition {
  using CompareCondition::CompareCondition;
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kLe; }
};

ConditionPtr Le(std::string field, types::AnyValue value, types::FieldType typ);

// ---- Like ----
// The stored field, read as text (its slot bytes without trailing zero bytes,
// whatever the field's type), matches Pattern. "%" stands for any run of
// bytes; there is no other wildcard and no escape. Without CaseSensitive both
// sides are lowered first (simple Unicode lower-case mapping of UTF-8).
struct LikeCondition final : Condition {
  LikeCondition(std::string field, std::string pattern, bool caseSensitive)
      : Field(std::move(field)), Pattern(std::move(pattern)), CaseSensitive(caseSensitive) {}
  std::vector<std::string> Fields() const override { return {Field}; }
  bool Match(std::span<const uint8_t> row, const Table& table) const override;
  ConditionKind kind() const override { return ConditionKind::kLike; }

  std::string Field;
  std::string Pattern;
  bool CaseSensitive;
};

// A case-sensitive pattern match.
ConditionPtr Like(std::string field, std::string pattern);

// True when `str` matches `pattern` ("%" = any run of bytes, the empty one
// included). The last part of the pattern matches at the end of `str` and
// never overlaps the parts before it.
bool likeMatch(std::string_view str, std::string_view pattern);

// ---- Not ----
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

// ---- And ----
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

/*
 * Finds where the field sits in the row, then compares the bytes there with Value; a field that
 * cannot be located never matches.
 */
#include "orvn/condition.h"

#include "DB/core/table_state.h"

namespace orvn::core {

bool LeCondition::Match(std::span<const uint8_t> row, const Table& table) const {
  auto off = locateField(row, table, Field);
  return off && Table::compareLessOrEqual(row, *off, Type, Value);
}

ConditionPtr Le(std::string field, types::AnyValue value, types::FieldType typ) {
  return std::make_shared<const LeCondition>(std::move(field), std::move(value), typ);
}

}  // namespace orvn::core

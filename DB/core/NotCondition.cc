/*
 * Inverts the inner result, so a row that an LeCondition rejects because its field cannot be
 * located matches here.
 */
#include "orvn/condition.h"

namespace orvn::core {

std::vector<std::string> NotCondition::Fields() const { return Cond ? Cond->Fields() : std::vector<std::string>{}; }

bool NotCondition::Match(std::span<const uint8_t> row, const Table& table) const {
  return Cond && !Cond->Match(row, table);
}

ConditionPtr Not(ConditionPtr cond) { return std::make_shared<const NotCondition>(std::move(cond)); }

}  // namespace orvn::core

/*
 * Implements a conjunction whose field list joins its members' lists and whose match ends at the
 * first member that fails.
 */
#include "orvn/condition.h"

namespace orvn::core {

std::vector<std::string> AndCondition::Fields() const {
  std::vector<std::string> out;
  for (const auto& c : Conditions) {
    if (!c) continue;
    auto f = c->Fields();
    // Duplicates stay: a field tested by two members is listed twice.
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

bool AndCondition::Match(std::span<const uint8_t> row, const Table& table) const {
  for (const auto& c : Conditions) {
    if (!c || !c->Match(row, table)) return false;
  }
  return true;
}

ConditionPtr And(std::vector<ConditionPtr> conditions) {
  return std::make_shared<const AndCondition>(std::move(conditions));
}

}  // namespace orvn::core

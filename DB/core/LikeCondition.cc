/*
 * Cuts the field's slot out of the row and passes its text to likeMatch, which splits the pattern
 * at each % and searches for the parts from left to right.
 */
#include "orvn/condition.h"

#include "DB/core/table_state.h"
#include "DB/core/util/lower.h"

namespace orvn::core {

bool LikeCondition::Match(std::span<const uint8_t> row, const Table& table) const {
  int idx = -1;
  auto off = locateField(row, table, Field, &idx);
  if (!off) return false;
  // The width comes from the table's own field entry; a dropped field has no
  // width and never matches.
  const types::FieldType ft = table.Fields()[idx].FieldType;
  if (util::IsHighBitSet(ft)) return false;
  const size_t size = types::GetSize(ft);
  // The offset is checked first, so the subtraction cannot wrap below zero.
  if (size == 0 || *off > row.size() || size > row.size() - *off) return false;
  size_t n = size;
  while (n > 0 && row[*off + n - 1] == 0) n--;
  std::string_view stored(reinterpret_cast<const char*>(row.data() + *off), n);
  if (CaseSensitive) return likeMatch(stored, Pattern);
  return likeMatch(util::LowerUTF8(stored), util::LowerUTF8(Pattern));
}

ConditionPtr Like(std::string field, std::string pattern) {
  return std::make_shared<const LikeCondition>(std::move(field), std::move(pattern), true);
}

bool likeMatch(std::string_view str, std::string_view pattern) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t pct = pattern.find('%', start);
    if (pct == std::string_view::npos) {
      parts.push_back(pattern.substr(start));
      break;
    }
    parts.push_back(pattern.substr(start, pct - start));
    start = pct + 1;
  }
  if (parts.size() == 1) return str == pattern;
  if (!str.starts_with(parts.front())) return false;
  if (!str.ends_with(parts.back())) return false;
  // Searching only past the first part prevents overlap: with "ab%bc", "abc" passes both end
  // checks, but the remaining "c" holds no "bc".
  std::string_view cur = str.substr(parts.front().size());
  for (size_t i = 1; i < parts.size(); i++) {
    // The leftmost hit leaves the most text for later parts. For the last part any hit is enough:
    // the rest is then long enough to hold the suffix checked above.
    size_t at = cur.find(parts[i]);
    if (at == std::string_view::npos) return false;
    cur = cur.substr(at + parts[i].size());
  }
  return true;
}

}  // namespace orvn::core

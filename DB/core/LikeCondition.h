#pragma once

#include "DB/core/Condition.h"

namespace orvn::core {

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

}  // namespace orvn::core

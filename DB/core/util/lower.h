// Lower-case mapping of UTF-8 text for case-insensitive pattern matching.
//
// Only the simple (one code point to one code point) Unicode mapping is used,
// so the mapping of a character never changes the number of characters.
// Bytes that do not form well-formed UTF-8 pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvn::util {

// The simple lower-case mapping of a code point; the code point itself when
// it has none.
uint32_t SimpleLower(uint32_t cp);

std::string LowerUTF8(std::string_view text);

}  // namespace orvn::util

/*
 * Lower-cases UTF-8 text one code point at a time: decode, map through a sorted table of runs,
 * encode again. Bytes that are not well-formed UTF-8 pass through unchanged, so any input is
 * accepted. The mapping is one code point to one and depends on neither locale nor context.
 */
#include "DB/core/util/lower.h"

#include <algorithm>
#include <iterator>

namespace orvn::util {

namespace {

// Covers `count` code points starting at `first` and spaced `stride` apart, all shifted by
// `delta`. `stride` must not be 0, since SimpleLower divides by it.
struct LowerRun {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

// Ascending by `first`, with disjoint ranges (gen_lower.py checks this).
constexpr LowerRun kLowerRuns[] = {
#include "DB/core/util/lower_table.inc"
};

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  // Needs i < s.size(): the lead byte is read before any length check.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
  if (left < n) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void appendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

uint32_t SimpleLower(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // The last run starting at or before cp.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](uint32_t v, const LowerRun& r) { return v < r.first; });
  // No run starts at or before cp, so std::prev below would have no element to step to.
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  const uint32_t d = cp - r.first;
  // With first 0x100, stride 2 and count 3, 0x102 maps, 0x101 falls between steps and 0x106 lies
  // past the end.
  if (d % r.stride != 0 || d / r.stride >= r.count) return cp;
  // Widened to signed 64 bits because `delta` can be negative.
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.delta);
}

std::string LowerUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = decodeUTF8(text, i, &cp);
    if (n == 0) {
      // Copies one bad byte and retries at the next, so a valid character right after it is still
      // lower-cased.
      out.push_back(text[i]);
      i++;
      continue;
    }
    if (n == 1) {
      out.push_back(static_cast<char>(SimpleLower(cp)));
    } else {
      appendUTF8(&out, SimpleLower(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace orvn::util

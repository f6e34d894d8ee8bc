// ctest-label: rows
#include "DB/core/util/lower.h"

#include <gtest/gtest.h>

namespace orvn::util {
namespace {

TEST(SimpleLowerTest, CodePoints) {
  struct Case {
    uint32_t cp;
    uint32_t want;
  } cases[] = {
      {'A', 'a'},         {'Z', 'z'},         {'a', 'a'},         {'@', '@'},
      {0xC9, 0xE9},       // É
      {0xD7, 0xD7},       // × has no case
      {0x100, 0x101},     // Ā, the first of an alternating run
      {0x101, 0x101},
      {0x178, 0xFF},      // Ÿ
      {0x3A3, 0x3C3},     // Σ
      {0x391, 0x3B1},     // Α
      {0x401, 0x451},     // Ё
      {0x414, 0x434},     // Д
      {0x1E9E, 0xDF},     // ẞ
      {0x130, 0x130},     // İ lowers to two code points: left alone
      {0x2C00, 0x2C30},   // Glagolitic
      {0xFF21, 0xFF41},   // fullwidth A
      {0x10400, 0x10428}, // Deseret
      {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleLower(c.cp), c.want) << std::hex << c.cp;
}

TEST(LowerUTF8Test, Text) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Hello, World", "hello, world"},
      {"ÉCOLE", "école"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"МОСКВА", "москва"},
      {"ǅ", "ǆ"},
      // Malformed sequences pass through byte by byte.
      {"A\xFF" "B", "a\xFF" "b"},
      {"\xC3", "\xC3"},                      // cut sequence
      {"\xC3" "A", "\xC3" "a"},              // bad continuation
      {"\xC0\x81" "A", "\xC0\x81" "a"},      // overlong
      {"\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},  // surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(LowerUTF8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvn::util

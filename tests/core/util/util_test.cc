// ctest-label: rows
#include "DB/core/util/util.h"

#include <gtest/gtest.h>

namespace orvn::util {
namespace {

TEST(Cmp3Test, UnsignedBytesThenLength) {
  struct Case {
    Bytes a, b;
    int want;
  } cases[] = {
      {{}, {}, 0},
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{1, 2, 3}, {1, 2, 4}, -1},
      {{0x80}, {0x7f}, 1},        // bytes are unsigned
      {{0xff, 0}, {0x00, 0xff}, 1},  // the first difference decides
      {{1, 2}, {1, 2, 0}, -1},    // a proper prefix comes first, even before a zero byte
      {{}, {0}, -1},
      {{5}, {4, 9, 9}, 1},        // a difference beats any length
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmp3(c.a, c.b), c.want) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    EXPECT_EQ(cmp3(c.b, c.a), -c.want) << ::testing::PrintToString(c.b) << " vs " << ::testing::PrintToString(c.a);
  }
}

TEST(Cmp3Test, BigEndianNumbersOrderAsUnsignedNumbers) {
  const uint64_t values[] = {0, 1, 255, 256, uint64_t{1} << 63, UINT64_MAX};
  for (uint64_t x : values) {
    for (uint64_t y : values) {
      EXPECT_EQ(cmp3(EncodeBE64(x), EncodeBE64(y)), x < y ? -1 : (x > y ? 1 : 0)) << x << " vs " << y;
    }
  }
}

}  // namespace
}  // namespace orvn::util

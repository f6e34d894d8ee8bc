// ctest-label: storage
#include "DB/core/env/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvn::env {
namespace {

// The hint maps memory; it must never change what the memory holds, whether
// the block is already written, fresh, smaller than a page or misaligned.
TEST(PrefaultForWrite, LeavesContentsAlone) {
  struct Case {
    size_t size;
    size_t offset;  // start inside the buffer, to test unaligned blocks
  };
  const Case cases[] = {{16384, 0}, {16384, 3}, {100, 7}, {1, 0}, {3 * 16384 + 5, 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.size + c.offset + 64);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> before = buf;
    PrefaultForWrite(buf.data() + c.offset, c.size);
    EXPECT_EQ(buf, before) << "size " << c.size << " offset " << c.offset;
  }
}

TEST(PrefaultForWrite, FreshMemoryReadsAsWritten) {
  std::vector<uint8_t> img;
  img.reserve(16384);
  PrefaultForWrite(img.data(), 16384);
  img.assign(16384, 0);
  img[16383] = 9;
  EXPECT_EQ(img[0], 0);
  EXPECT_EQ(img[16383], 9);
}

TEST(PrefaultForWrite, EmptyBlocksAreIgnored) {
  PrefaultForWrite(nullptr, 16384);
  uint8_t byte = 5;
  PrefaultForWrite(&byte, 0);
  EXPECT_EQ(byte, 5);
}

}  // namespace
}  // namespace orvn::env

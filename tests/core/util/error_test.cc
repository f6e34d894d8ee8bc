// ctest-label: storage
#include "orvn/error.h"

#include <gtest/gtest.h>

#include "DB/core/util/util.h"

namespace orvn::util {
namespace {

// Pins down errors as values: a default one means success, copies keep their identity, and
// wrapping prepends context while the cause stays reachable. The last test covers byte order, name
// and bounds helpers. The tests share this constant as the known cause to compare against.
const Error kFixed = Error::New("fixed failure");

TEST(ErrorTest, SuccessIsNullAndPrintsNil) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.ToString(), "<nil>");
  // Wrapping a success stays a success, so the context text alone never creates an error.
  EXPECT_TRUE(Error::Wrap("ctx", ok).ok());
}

TEST(ErrorTest, FixedErrorsCompareByIdentityNotText) {
  Error same_text = Error::New("fixed failure");
  Error copy = kFixed;
  EXPECT_EQ(copy, kFixed);
  EXPECT_NE(same_text, kFixed);
  EXPECT_EQ(same_text.message(), kFixed.message());
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error inner = Error::Wrap("open x.db", kFixed);
  Error outer = Error::Wrap("orvn: open", inner);
  EXPECT_EQ(outer.message(), "orvn: open: open x.db: fixed failure");
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_TRUE(outer.Is(kFixed));
  EXPECT_TRUE(outer.Is(inner));
  // The search runs only from wrapper to cause, never back outwards.
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_FALSE(Error::New("fixed failure").Is(kFixed));
}

TEST(ErrorTest, FormatBuildsLongMessages) {
  std::string big(1000, 'x');
  Error e = Error::Format("%s-%d", big.c_str(), 7);
  // The result has 1002 characters, so a short fixed buffer would cut it.
  EXPECT_EQ(e.message(), big + "-7");
}

TEST(BytesTest, EndianHelpersAndNames) {
  uint8_t b[8];
  StoreBE64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(LoadBE64(b), 0x0102030405060708ull);
  StoreLE32(b, 0x0A0B0C0D);
  EXPECT_EQ(b[0], 0x0D);
  EXPECT_EQ(LoadLE32(b), 0x0A0B0C0Du);
  const uint8_t name[5] = {'a', 'b', 0, 'c', 0};
  // Stops at the first zero, dropping 'c'.
  EXPECT_EQ(BytesToString(name, 5), "ab");
  const uint8_t full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(BytesToString(full, 3), "xyz");
  EXPECT_TRUE(IsHighBitSet(SetHighBit(3)));
  EXPECT_EQ(ClearHighBit(SetHighBit(3)), 3);
  Bytes small{1, 2, 3};
  // Four bytes are needed but only three exist.
  EXPECT_FALSE(GetLE32(small, 0).has_value());
  EXPECT_FALSE(GetBE64(small, 1).has_value());
  // Bytes 2 and 3, low byte first: 3 * 256 + 2.
  EXPECT_EQ(*GetLE16(small, 1), 0x0302);
}

}  // namespace
}  // namespace orvn::util

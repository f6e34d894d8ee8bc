// ctest-label: catalog
#include "orvn/types.h"

#include <gtest/gtest.h>

namespace orvn::types {
namespace {

// Checks the field type registry: name, size and dynamic flag by code, and the row size summed
// from a field list. Codes 0 and 11, just outside the table, must give size 0.
TEST(TypeRegistryTest, SizesNamesAndDropBit) {
  struct Case {
    FieldType code;
    const char* name;
    uint16_t size;
    bool dynamic;
  } cases[] = {
      {1, "int8", 1, false},      {2, "int16", 2, false},    {3, "int32", 4, false},
      {4, "int64", 8, false},     {5, "16byte", 16, false},  {6, "32byte", 32, false},
      {7, "64byte", 64, false},   {8, "128byte", 128, false}, {9, "256byte", 256, false},
      {10, "dynamic", 12, true},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT: the next line dereferences the result, so a null has to end the test
    // here.
    ASSERT_NE(Lookup(c.code), nullptr) << int(c.code);
    EXPECT_STREQ(Lookup(c.code)->Name, c.name);
    EXPECT_EQ(GetSize(c.code), c.size);
    // Code 3 becomes 0x83 here and must still give 4.
    EXPECT_EQ(GetSize(static_cast<FieldType>(c.code | 0x80)), c.size) << "drop bit is masked off";
    EXPECT_EQ(IsDynamic(c.code), c.dynamic);
  }
  EXPECT_EQ(GetSize(0), 0);
  EXPECT_EQ(GetSize(11), 0);
  EXPECT_FALSE(IsDynamic(11));
}

TEST(TypeRegistryTest, CalcRowSizeOfTheEmployeeTable) {
  std::vector<FieldInfo> f = {{4, "_id"}, {6, "Name"}, {4, "Age"}, {4, "Score"}, {5, "Dept"}};
  EXPECT_EQ(CalcRowSize(f), 8u + 32 + 8 + 8 + 16);
  // Unregistered code 99 adds 0, leaving 12.
  EXPECT_EQ(CalcRowSize({{10, "d"}, {99, "bad"}}), 12u);
}

}  // namespace
}  // namespace orvn::types

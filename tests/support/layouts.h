// The two layouts of a table's primary index, for tests that run their
// cases on both: INSTANTIATE_TEST_SUITE_P(Layouts, SomeTest,
// ::testing::ValuesIn(orvn::testing::kPrimaryLayouts), orvn::testing::LayoutName).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "orvn/types.h"

namespace orvn::testing {

inline constexpr uint8_t kPrimaryLayouts[] = {page::kIndexPrimary, page::kIndexPrimaryPacked};

inline std::string LayoutName(const ::testing::TestParamInfo<uint8_t>& info) {
  return info.param == page::kIndexPrimaryPacked ? "Packed" : "Specified";
}

}  // namespace orvn::testing

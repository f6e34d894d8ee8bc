// The byte string type of the public interface: index keys, byte-field
// values and row images are all plain vectors of bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace orvn::util {

using Bytes = std::vector<uint8_t>;

}  // namespace orvn::util

// Keys and rows for the tests of the primary index handlers: a row's key is
// its first field, an 8-byte integer, as every table of the typed layer has.
#pragma once

#include <algorithm>
#include <cstdint>

#include "DB/core/util/util.h"

namespace orvn::testing {

inline util::Bytes K(uint64_t v) { return util::EncodeBE64(v); }
// Row bytes: version byte, the 8-byte key field, then `extra` payload bytes.
inline util::Bytes Row(uint64_t key, size_t extra = 4, uint8_t fill = 0xAB) {
  util::Bytes r(9 + extra, fill);
  r[0] = 1;
  util::StoreBE64(r.data() + 1, key);
  return r;
}
// The stored row: the primary id, then the row bytes.
inline util::Bytes Stored(uint64_t pk, const util::Bytes& row) {
  util::Bytes s(8 + row.size());
  util::StoreBE64(s.data(), pk);
  std::copy(row.begin(), row.end(), s.begin() + 8);
  return s;
}

}  // namespace orvn::testing

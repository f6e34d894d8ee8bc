// Key helpers shared by the secondary index handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvn/error.h"

namespace orvn::index {

// A caller passed a key length that the key does not have.
inline const util::Error ErrKeyLenTooLarge = util::Error::New("index key shorter than its stated length");

// The first keyLen bytes of key; false when the key is shorter than that.
inline bool cutKey(std::span<const uint8_t> key, size_t keyLen, std::span<const uint8_t>* out) {
  if (keyLen > key.size()) return false;
  *out = key.first(keyLen);
  return true;
}

}  // namespace orvn::index

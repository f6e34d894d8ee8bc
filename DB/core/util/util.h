// Byte helpers shared by every on-disk format.
//
// Two byte orders live in the file: record headers (page headers, directory
// and catalogue records, the header page, log pages) are little-endian, while
// values inside rows, index keys, primary ids and page numbers inside index
// entries are big-endian. Every fixed-width read and write goes through the
// functions below so that the order is stated at the call site.
//
// The Load*/Store* functions take raw pointers; callers check bounds first.
// The Get*/Put* functions on spans check bounds themselves and are the ones to
// use on bytes that came from the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/bytes.h"

namespace orvn::util {

// Bit 7 marks dropped items (a dropped table's flag, a dropped field's type,
// a deleted index record's flag).
inline bool IsHighBitSet(uint8_t b) { return (b & 0x80) != 0; }
inline uint8_t SetHighBit(uint8_t b) { return static_cast<uint8_t>(b | 0x80); }
inline uint8_t ClearHighBit(uint8_t b) { return static_cast<uint8_t>(b & 0x7f); }

// The text up to the first zero byte, or all bytes when there is none. Stored
// names are compared in this form.
inline std::string BytesToString(const uint8_t* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}
inline std::string BytesToString(std::span<const uint8_t> b) { return BytesToString(b.data(), b.size()); }
inline std::string BytesToString(std::string_view s) {
  return BytesToString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The order of byte strings used for keys, stored values and separators
// alike: unsigned bytes from the first on, and a string that is a proper
// prefix of the other comes first. -1, 0 or 1. Comparisons that want another
// treatment of lengths (equal over the common part, a fixed key length) cut
// the spans before they call it.
inline int cmp3(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline std::string ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- little-endian ----
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- big-endian ----
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadBE32(p)) << 32) | static_cast<uint64_t>(LoadBE32(p + 4));
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// 8-byte big-endian image of a number (primary ids, keys of 64-bit fields).
inline Bytes EncodeBE64(uint64_t v) {
  Bytes b(8);
  StoreBE64(b.data(), v);
  return b;
}

// ---- bounds-checked access to untrusted bytes ----
// Each returns nullopt when [off, off + width) does not lie inside `b`.
inline bool InBounds(std::span<const uint8_t> b, uint64_t off, uint64_t len) {
  return off <= b.size() && len <= b.size() - off;
}
inline std::optional<uint16_t> GetLE16(std::span<const uint8_t> b, uint64_t off) {
  if (!InBounds(b, off, 2)) return std::nullopt;
  return LoadLE16(b.data() + off);
}
inline std::optional<uint32_t> GetLE32(std::span<const uint8_t> b, uint64_t off) {
  if (!InBounds(b, off, 4)) return std::nullopt;
  return LoadLE32(b.data() + off);
}
inline std::optional<uint64_t> GetLE64(std::span<const uint8_t> b, uint64_t off) {
  if (!InBounds(b, off, 8)) return std::nullopt;
  return LoadLE64(b.data() + off);
}
inline std::optional<uint32_t> GetBE32(std::span<const uint8_t> b, uint64_t off) {
  if (!InBounds(b, off, 4)) return std::nullopt;
  return LoadBE32(b.data() + off);
}
inline std::optional<uint64_t> GetBE64(std::span<const uint8_t> b, uint64_t off) {
  if (!InBounds(b, off, 8)) return std::nullopt;
  return LoadBE64(b.data() + off);
}

}  // namespace orvn::util

// Field types, field records, the engine's dynamic value, and index kinds.
//
// Field type codes (one byte; bit 7 marks a dropped field in a table's field
// list and is masked off for every registry look-up):
//   1 "int8" 1 byte   2 "int16" 2   3 "int32" 4   4 "int64" 8
//   5 "16byte" 16     6 "32byte" 32 7 "64byte" 64  8 "128byte" 128
//   9 "256byte" 256   10 "dynamic" 12 (stored exactly like a byte field)
//
// Engine value kinds by field type: 1 unsigned 8-bit, 2 signed 16-bit,
// 3 signed 32-bit, 4 unsigned 64-bit, 5..10 byte array. Rows built for the
// engine and conditions given to it carry exactly these; the typed layer
// converts to them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orvn/bytes.h"

namespace orvn::types {

using FieldType = uint8_t;

inline constexpr FieldType kInt8 = 1;
inline constexpr FieldType kInt16 = 2;
inline constexpr FieldType kInt32 = 3;
inline constexpr FieldType kInt64 = 4;
inline constexpr FieldType k16Byte = 5;
inline constexpr FieldType k32Byte = 6;
inline constexpr FieldType k64Byte = 7;
inline constexpr FieldType k128Byte = 8;
inline constexpr FieldType k256Byte = 9;
inline constexpr FieldType kDynamic = 10;

struct TypeInfo {
  const char* Name;
  uint16_t Size;
  bool IsDynamic;
};

// The registry entry of `code` (bit 7 masked off), or nullptr when the
// registry has no such code.
const TypeInfo* Lookup(FieldType code);
// Registered size; 0 for a code the registry does not hold.
uint16_t GetSize(FieldType code);
bool IsDynamic(FieldType code);
// A type a field can be defined with: a code the registry holds, bit 7
// clear (bit 7 marks a dropped field in a table's field list).
bool IsValidType(FieldType code);

// A field of a table: its type code and its name bytes.
struct FieldInfo {
  types::FieldType FieldType = 0;
  std::string FieldName;
};

// Sum over the fields of their slot widths (12 for a dynamic field).
uint32_t CalcRowSize(const std::vector<FieldInfo>& fields);

// A dynamic value of any native kind. std::string is text, util::Bytes is a
// byte array; the two are distinct kinds (text compares unchanged, byte arrays
// have their trailing zero bytes ignored).
using AnyValue = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                              uint64_t, float, double, std::string, util::Bytes>;

struct FieldValue {
  std::string FieldName;
  AnyValue Value;
};

using Row = std::vector<FieldValue>;

}  // namespace orvn::types

namespace orvn::page {

// Index type codes: the kind given to Table::CreateIndex (stored in
// catalogue records and node headers).
enum IndexTypeCode : uint8_t {
  kIndexTime = 1,
  kIndexPrimary = 2,
  kIndexSecondary = 3,
  kIndexComposeChain = 4,
  kIndexSecondaryBTree = 5,
  // A primary index whose data pages hold many rows each, sorted by key; the
  // tree names each page under the smallest key it covers. A file holding
  // one has format version 2.
  kIndexPrimaryPacked = 6,
};
using IndexType = uint8_t;

// The primary kinds (primary index, packed primary index, time index) keep
// the rows themselves, as stored rows in data pages; every other kind maps
// keys to primary ids.
inline constexpr bool IsPrimaryKind(IndexType type) {
  return type == kIndexPrimary || type == kIndexPrimaryPacked || type == kIndexTime;
}
// The primary kinds keyed by the row's first field (an 8-byte integer that
// the typed layer makes the row's primary id): both layouts of the primary
// index, not the time index.
inline constexpr bool IsKeyedPrimaryKind(IndexType type) {
  return type == kIndexPrimary || type == kIndexPrimaryPacked;
}

}  // namespace orvn::page

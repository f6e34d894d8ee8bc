/*
 * Maps field type codes to their names and stored sizes through one constant table, from which the
 * size, kind and row-width queries are answered.
 */
#include "orvn/types.h"

namespace orvn::types {

namespace {
// Built once at start-up (constant initialisation) and never changed.
constexpr TypeInfo kRegistry[] = {
    {"int8", 1, false},     {"int16", 2, false},   {"int32", 4, false},    {"int64", 8, false},
    {"16byte", 16, false},  {"32byte", 32, false}, {"64byte", 64, false},  {"128byte", 128, false},
    {"256byte", 256, false}, {"dynamic", 12, true},
};
}  // namespace

const TypeInfo* Lookup(FieldType code) {
  // The high bit is masked off, so 0x83 finds the same entry as 3, "int32" at index 2.
  unsigned c = code & 0x7f;
  if (c < 1 || c > 10) return nullptr;
  return &kRegistry[c - 1];
}

uint16_t GetSize(FieldType code) {
  const TypeInfo* t = Lookup(code);
  return t ? t->Size : 0;
}

bool IsDynamic(FieldType code) {
  const TypeInfo* t = Lookup(code);
  return t && t->IsDynamic;
}

// Stricter than Lookup: 0x83 has an entry but is refused here because its high bit is set.
bool IsValidType(FieldType code) { return (code & 0x80) == 0 && Lookup(code) != nullptr; }

uint32_t CalcRowSize(const std::vector<FieldInfo>& fields) {
  uint32_t n = 0;
  // An unknown code adds 0. An int32 and a dynamic field give 4 + 12 = 16.
  for (const auto& f : fields) n += IsDynamic(f.FieldType) ? 12u : GetSize(f.FieldType);
  return n;
}

}  // namespace orvn::types

/*
 * Finds a field's offset in a row in two steps, from name to index and from index to versioned
 * offset.
 */
#include "orvn/condition.h"

#include "DB/core/table_state.h"

namespace orvn::core {

std::optional<uint32_t> locateField(std::span<const uint8_t> row, const Table& table, std::string_view field,
                                    int* fieldIdx) {
  const int idx = table.findFieldIndex(field);
  if (idx < 0) return std::nullopt;
  // Set before the row's version is consulted.
  if (fieldIdx) *fieldIdx = idx;
  return table.getVersionedOffset(row, idx);
}

}  // namespace orvn::core

// The rule every stored name (table, column, index) follows.
//
// Names are stored zero-padded (tables and indexes) or behind a length byte
// (columns), and every reader compares them as the text up to their first
// zero byte. A name holding a zero byte would therefore be stored as one name
// and found again as a shorter one, and an empty name cannot be told from an
// empty slot: both are refused before anything is written.
#pragma once

#include <string_view>

#include "orvn/engine_table.h"
#include "orvn/error.h"

namespace orvn::core {

// ErrEmptyName and ErrNameHasNul are in orvn/engine_table.h.

// ErrEmptyName, ErrNameHasNul, or success. Lengths are the caller's to check
// (each kind of name has its own limit and error).
inline util::Error CheckName(std::string_view name) {
  if (name.empty()) return ErrEmptyName;
  if (name.find('\0') != std::string_view::npos) return ErrNameHasNul;
  return util::Error();
}

}  // namespace orvn::core

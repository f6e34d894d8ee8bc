// The value-or-error result of the typed layer's operations that produce a
// value. It unpacks with structured bindings:
//
//   auto [emp, err] = employees.Find(1);
//   if (err) return err;
//
// `value` is default-constructed when `err` is set. Also the errors that the
// typed tables and queries share.
#pragma once

#include "orvn/error.h"

namespace orvn::DB {

// [[nodiscard]] as util::Error is: a dropped result is a dropped error.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  util::Error err;
};

// A typed table or query used before UseTable bound it.
inline const util::Error ErrTableNotBound = util::Error::New("orvn: table is not bound (use UseTable)");

}  // namespace orvn::DB

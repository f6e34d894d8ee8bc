// Typed queries: conditions given as (column, operator word, value), order,
// offset and limit over one typed table, run through the engine query and
// handed back as records.
//
//   auto [old, err] = employees.Where("Age", ">", 60).OrderBy("Age", true).Limit(5).Find();
//   auto [eng, err2] = employees.Where("Dept", "=", "Eng").Where("Name", "like", "Emp%").Find();
//
// Operator words, matched exactly (so "LIKE" or "Gt" are not recognised):
//   "=", "==", "eq"        equal
//   "!=", "<>"             not equal (also true for rows without the column)
//   ">", "gt"              greater
//   ">=", "gte", "ge"      greater or equal
//   "<", "lt"              less
//   "<=", "lte", "le"      less or equal
//   "like"                 pattern match with "%" when the value is text
// "like" with a value that is not text, and every other word, mean equal.
//
// Values are any native value: integers of any width, floating point, bool,
// text (const char*, std::string, std::string_view), byte vectors, or a
// types::AnyValue. They are brought into the form the column is compared in:
// integer columns take the value's 64-bit pattern cut to their width, so 25
// matches 25 whatever integer type it was given as; byte columns take text
// cut or zero-padded to their width. Ordering comparisons on integer columns
// are unsigned, as the engine stores them.
//
// A column is found by its name in the table; when the table lacks it the
// condition matches no row (except through "!="). Several Where calls must
// all hold. Limit 0 or less and Offset 0 or less are ignored.
//
// A query refers to its typed table, which must outlive it. Building never
// fails; Find hands back the engine's error unchanged, and the typed table's
// refusals (core::ErrTableDropped, core::ErrDatabaseClosed) as its
// operations do. A row that cannot be turned into a record is left out of
// the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "DB/convert/convert.h"
#include "DB/core/Conditions.h"
#include "DB/core/Table.h"
#include "DB/core/query.h"
#include "DB/core/types/types.h"
#include "DB/core/util/error.h"
#include "DB/db/result.h"
#include "DB/types/describe.h"
#include "DB/types/model.h"

namespace orvn::DB {

template <class T>
class Table;

// A native value as the dynamic value conditions carry: integers, floating
// point and bool keep their kind (platform-width integers as int64_t /
// uint64_t, enums as their underlying integer), text becomes std::string,
// byte vectors and spans util::Bytes.
template <class V>
types::AnyValue toAnyValue(V&& v) {
  using U = std::remove_cvref_t<V>;
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<U, types::AnyValue>) {
    return std::forward<V>(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    const char* p = v;
    return types::AnyValue(std::in_place_type<std::string>, p ? std::string(p) : std::string());
  } else if constexpr (std::is_same_v<U, std::string>) {
    return types::AnyValue(std::in_place_type<std::string>, std::forward<V>(v));
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return types::AnyValue(std::in_place_type<std::string>, std::string(v));
  } else if constexpr (std::is_same_v<U, util::Bytes>) {
    return types::AnyValue(std::in_place_type<util::Bytes>, std::forward<V>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
    std::span<const uint8_t> s = v;
    return types::AnyValue(std::in_place_type<util::Bytes>, s.begin(), s.end());
  } else if constexpr (std::is_enum_v<U>) {
    return toAnyValue(static_cast<std::underlying_type_t<U>>(v));
  } else {
    using C = detail::CanonicalOf<U>;
    static_assert(std::is_arithmetic_v<U> && !std::is_void_v<C>,
                  "orvn: a condition value must be a number, a bool, a text or a byte vector");
    return types::AnyValue(std::in_place_type<C>, static_cast<C>(v));
  }
}

struct whereClause {
  std::string field;
  std::string op;
  types::AnyValue value;
};

struct orderClause {
  std::string field;
  bool desc = false;
};

// The engine condition of one where-item on `table` (see the operator words
// above).
core::ConditionPtr buildCondition(const whereClause& w, const core::Table& table, const ModelInfo& model);
// The type of a column: the table's live field of that name, else the record
// field whose column or name it is, else 4 (64-bit).
types::FieldType findFieldType(std::string_view name, const core::Table& table, const ModelInfo& model);
// The value in the form the engine compares a column of type `ft` with.
types::AnyValue normalizeCondValue(const types::AnyValue& value, types::FieldType ft);

template <class T>
class Query {
 public:
  // REQUIRES: `table` outlives the query.
  explicit Query(const Table<T>* table) : table(table) {}

  // Adds a condition; all conditions must hold.
  template <class V>
  Query& Where(std::string field, std::string op, V&& value) & {
    addWhere(std::move(field), std::move(op), toAnyValue(std::forward<V>(value)));
    return *this;
  }
  template <class V>
  Query&& Where(std::string field, std::string op, V&& value) && {
    return std::move(Where(std::move(field), std::move(op), std::forward<V>(value)));
  }
  // Adds a sort key, less significant than those before it.
  Query& OrderBy(std::string field, bool desc = false) & {
    orders.push_back(orderClause{std::move(field), desc});
    return *this;
  }
  Query&& OrderBy(std::string field, bool desc = false) && { return std::move(OrderBy(std::move(field), desc)); }
  Query& Limit(int64_t n) & {
    limit = n;
    return *this;
  }
  Query&& Limit(int64_t n) && { return std::move(Limit(n)); }
  Query& Offset(int64_t n) & {
    offset = n;
    return *this;
  }
  Query&& Offset(int64_t n) && { return std::move(Offset(n)); }

  // The matching records, in order; may be run again.
  Result<std::vector<T>> Find() const;
  // The number of records Find would return (offset and limit applied).
  Result<int64_t> Count() const;

  // A fresh engine query for this query.
  core::Query buildCoreQuery() const;
  core::ConditionPtr buildCondition(const whereClause& w) const;
  types::FieldType findFieldType(std::string_view name) const;
  static types::AnyValue normalizeCondValue(const types::AnyValue& value, types::FieldType ft) {
    return ::orvn::DB::normalizeCondValue(value, ft);
  }

 private:
  void addWhere(std::string field, std::string op, types::AnyValue value) {
    wheres.push_back(whereClause{std::move(field), std::move(op), std::move(value)});
  }

  const Table<T>* table;
  std::vector<whereClause> wheres;
  std::vector<orderClause> orders;
  int64_t limit = 0;
  int64_t offset = 0;
};

// ---- implementation (needs Table<T> complete where it is used) ----

template <class T>
core::ConditionPtr Query<T>::buildCondition(const whereClause& w) const {
  return ::orvn::DB::buildCondition(w, *table->CoreTable(), *table->Model());
}

template <class T>
types::FieldType Query<T>::findFieldType(std::string_view name) const {
  return ::orvn::DB::findFieldType(name, *table->CoreTable(), *table->Model());
}

template <class T>
core::Query Query<T>::buildCoreQuery() const {
  core::Query q(table->CoreTable());
  if (!wheres.empty()) {
    core::ConditionPtr cond = buildCondition(wheres[0]);
    for (size_t i = 1; i < wheres.size(); i++) cond = core::And({cond, buildCondition(wheres[i])});
    q.Where(std::move(cond));
  }
  for (const orderClause& o : orders) q.OrderBy(o.field, o.desc);
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return q;
}

template <class T>
Result<std::vector<T>> Query<T>::Find() const {
  Result<std::vector<T>> r;
  if (table == nullptr) {
    r.err = ErrTableNotBound;
    return r;
  }
  // Building the condition reads the engine table: under the lock, once the
  // table is known to be usable.
  core::OpGuard g(table->Gate());
  if (util::Error e = table->usable(g)) {
    r.err = e;
    return r;
  }
  std::vector<types::Row> rows;
  if (util::Error e = buildCoreQuery().Find(&rows)) {
    r.err = e;
    return r;
  }
  r.value.reserve(rows.size());
  for (const types::Row& row : rows) {
    T rec{};
    if (fieldValuesToStruct(row, *table->Model(), &rec)) continue;
    r.value.push_back(std::move(rec));
  }
  return r;
}

template <class T>
Result<int64_t> Query<T>::Count() const {
  Result<int64_t> r;
  if (table == nullptr) {
    r.err = ErrTableNotBound;
    return r;
  }
  core::OpGuard g(table->Gate());
  if (util::Error e = table->usable(g)) {
    r.err = e;
    return r;
  }
  r.err = buildCoreQuery().Count(&r.value);
  return r;
}

}  // namespace orvn::DB

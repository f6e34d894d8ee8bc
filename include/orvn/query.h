// Typed queries: conditions given as (column, operator word, value), order,
// offset and limit over one typed table, run through the engine query and
// handed back as records, all at once (Find) or one at a time (ForEach).
//
//   auto [old, err] = employees.Where("Age", ">", 60).OrderBy("Age", true).Limit(5).Find();
//   auto [eng, err2] = employees.Where("Dept", "=", "Eng").Where("Name", "like", "Emp%").Find();
//   err = employees.Where("Age", ">=", 30).ForEach([&](const Employee& e) {
//     total += e.Score;
//     return total < 1000;  // false stops early
//   });
//
// Operator words, matched exactly (so "LIKE" or "Gt" are not recognised):
//   "=", "==", "eq"        equal
//   "!=", "<>"             not equal (also true for rows without the column)
//   ">", "gt"              greater
//   ">=", "gte", "ge"      greater or equal
//   "<", "lt"              less
//   "<=", "lte", "le"      less or equal
//   "like"                 pattern match with "%" when the value is text;
//                          equal for a value that is not text
// Any other word makes Find, Count and ForEach fail with an error wrapping
// ErrUnknownOperator that names the item ("orvn: query staff: Where(\"Age\",
// \"GT\"): unknown operator"), before anything is read.
//
// Values are any native value: integers of any width, floating point, bool,
// text (const char*, std::string, std::string_view), byte vectors, system
// clock time points and std::chrono durations (as nanoseconds, since
// 1970-01-01 UTC for a time point: the form such members are stored in), or
// a types::AnyValue. They are brought into the form the column is compared
// in: integer columns take the value's 64-bit pattern cut to their width, so
// 25 matches 25 whatever integer type it was given as; byte columns take text
// cut or zero-padded to their width. Ordering comparisons on integer columns
// are unsigned, as the engine stores them. A floating-point value with a
// fraction is compared as the real number it is on an integer column:
// "= 2.5" matches no row, "!= 2.5" every row, "> 2.5" and ">= 2.5" start
// at 3, "< 2.5" and "<= 2.5" end at 2. A NaN makes Find, Count and ForEach
// fail with an error wrapping ErrNotANumber that names the item.
//
// Columns. A column is known when the table has it (not dropped) or the
// record type has a field with that column or member name. A where- or
// order-item on a column that is neither makes Find, Count and ForEach fail
// with an error wrapping ErrUnknownColumn that names it, so a misspelled name
// is not taken for an empty result. A known column the table lacks (a record
// field whose column is named otherwise, given by its member name, or a field
// whose column was dropped) matches no row, except through "!=" and "<>",
// and does not order anything; rows whose schema version lacks the column
// likewise. Several Where calls must all hold. Limit 0 or less and Offset 0
// or less are ignored.
//
// A query refers to its typed table, which must outlive it. Building never
// fails; running hands back the engine's errors unchanged, and the typed
// table's refusals (core::ErrTableDropped, core::ErrDatabaseClosed) as its
// operations do. A row that cannot be turned into a record is left out of
// the result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvn/convert.h"
#include "orvn/condition.h"
#include "orvn/engine_table.h"
#include "orvn/engine_query.h"
#include "orvn/types.h"
#include "orvn/error.h"
#include "orvn/result.h"
#include "orvn/describe.h"
#include "orvn/model.h"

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
  } else if constexpr (detail::IsSysTime<U>::value || detail::IsIntDuration<U>::value) {
    return types::AnyValue(std::in_place_type<int64_t>, detail::toNanos(v));
  } else {
    using C = detail::CanonicalOf<U>;
    static_assert(std::is_arithmetic_v<U> && !std::is_void_v<C>,
                  "orvn: a condition value must be a number, a bool, a text, a byte vector or a time");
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

// A where-item whose operator word is none of the words above.
inline const util::Error ErrUnknownOperator = util::Error::New("unknown operator");
// A where- or order-item on a column that neither the table nor the record
// type has.
inline const util::Error ErrUnknownColumn = util::Error::New("no such column");
// A where-item whose value is a floating-point NaN: it orders against no
// number, so no answer would be right.
inline const util::Error ErrNotANumber = util::Error::New("value is not a number");

// Whether `op` is one of the operator words above.
bool knownOperator(std::string_view op);
// Whether the table has the column (not dropped) or the record type has a
// field with that column or member name.
bool knownColumn(std::string_view name, const core::Table& table, const ModelInfo& model);
// The first where- or order-item the query cannot run (see above), as an
// error naming it and the table; success when every item is known.
util::Error checkQuery(std::string_view tableName, const std::vector<whereClause>& wheres,
                       const std::vector<orderClause>& orders, const core::Table& table,
                       const ModelInfo& model);

// The engine condition of one where-item on `table` (see the operator words
// above); an unknown word gives equality (checkQuery refuses it first).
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
  // Calls fn with each record Find would return, in the same order, decoding
  // one row at a time, so a large result is never held whole. fn takes the
  // record by reference (const T&, or T& to move from it) and returns:
  //   void           go on to the next record;
  //   bool           true to go on, false to stop (ForEach then succeeds);
  //   util::Error    empty to go on; an error stops and ForEach returns it
  //                  unchanged.
  // fn runs under the database's operation lock, held shared (see
  // core::Query::ForEach): it may read the same database (Find, Count,
  // queries), and other threads' reads run meanwhile, but a write from fn
  // (Insert, Update, Delete, a schema change, Commit, ...) returns
  // core::ErrInsideOperation; other threads' writes wait until ForEach
  // returns.
  template <class Fn>
  util::Error ForEach(Fn&& fn) const;

  // A fresh engine query for this query.
  core::Query buildCoreQuery() const;
  core::ConditionPtr buildCondition(const whereClause& w) const;
  types::FieldType findFieldType(std::string_view name) const;
  static types::AnyValue normalizeCondValue(const types::AnyValue& value, types::FieldType ft) {
    return ::orvn::DB::normalizeCondValue(value, ft);
  }

 private:
  // The table's refusal (see Table::usable), or checkQuery's verdict.
  // REQUIRES: table is set and `g` holds its gate.
  util::Error check(const core::OperationLock& g) const;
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
util::Error Query<T>::check(const core::OperationLock& g) const {
  if (util::Error e = table->usable(g)) return e;
  return checkQuery(table->Name(), wheres, orders, *table->CoreTable(), *table->Model());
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
  core::OperationLock g(table->Gate(), core::OperationLock::kRead);
  if (util::Error e = check(g)) {
    r.err = e;
    return r;
  }
  // Each row becomes its record as the scan delivers it: the engine's rows
  // (a value and a column name per field) are several times the size of
  // the records, and a large result would otherwise hold both at once.
  std::vector<T> out;
  util::Error e = buildCoreQuery().ForEach([&](types::Row&& row) {
    T rec{};
    if (!fieldValuesToStruct(row, *table->Model(), &rec)) out.push_back(std::move(rec));
    return true;
  });
  if (e) {
    r.err = e;
    return r;
  }
  r.value = std::move(out);
  return r;
}

template <class T>
Result<int64_t> Query<T>::Count() const {
  Result<int64_t> r;
  if (table == nullptr) {
    r.err = ErrTableNotBound;
    return r;
  }
  core::OperationLock g(table->Gate(), core::OperationLock::kRead);
  if (util::Error e = check(g)) {
    r.err = e;
    return r;
  }
  r.err = buildCoreQuery().Count(&r.value);
  return r;
}

template <class T>
template <class Fn>
util::Error Query<T>::ForEach(Fn&& fn) const {
  using R = std::invoke_result_t<Fn&, T&>;
  static_assert(std::is_void_v<R> || std::is_same_v<R, bool> || std::is_same_v<R, util::Error>,
                "orvn: ForEach's function returns void, bool or util::Error");
  if (table == nullptr) return ErrTableNotBound;
  core::OperationLock g(table->Gate(), core::OperationLock::kRead);
  if (util::Error e = check(g)) return e;
  util::Error stopped;
  util::Error err = buildCoreQuery().ForEach([&](types::Row&& row) {
    T rec{};
    if (fieldValuesToStruct(row, *table->Model(), &rec)) return true;
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, rec);
      return true;
    } else if constexpr (std::is_same_v<R, bool>) {
      return static_cast<bool>(std::invoke(fn, rec));
    } else {
      stopped = std::invoke(fn, rec);
      return !stopped;
    }
  });
  return err ? err : stopped;
}

}  // namespace orvn::DB

/*
 * Checks the clauses of a typed query and turns a where clause into an engine condition.
 * checkQuery refuses unknown operator words, unknown columns and NaN; buildCondition reports no
 * errors, so it relies on that check having run before it. It gets the column's type from
 * findFieldType, brings the value into that form with normalizeCondValue, and picks the engine
 * comparison by the operator word.
 */
#include "orvn/query.h"

#include <cmath>
#include <optional>

namespace orvn::DB {

namespace {

// Keep in step with buildCondition: a word added only here would pass checkQuery and then be
// compared as equality.
constexpr std::string_view kOperatorWords[] = {"=", "==", "eq", "!=", "<>", ">", "gt", ">=", "gte",
                                               "ge", "<", "lt", "<=", "lte", "le", "like"};

// The value of a floating-point condition value; nullopt for other kinds.
std::optional<double> floatingValue(const types::AnyValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const float* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  return std::nullopt;
}

bool isIntegerColumn(types::FieldType ft) {
  return ft == types::kInt8 || ft == types::kInt16 || ft == types::kInt32 || ft == types::kInt64;
}

}  // namespace

bool knownOperator(std::string_view op) {
  for (std::string_view w : kOperatorWords) {
    if (w == op) return true;
  }
  return false;
}

// A name that only the record type knows passes too, by column name or field name, so checkQuery
// does not refuse a column merely because the table lacks it.
bool knownColumn(std::string_view name, const core::Table& table, const ModelInfo& model) {
  if (table.GetActiveFieldType(name)) return true;
  for (const FieldDef& fd : model.AllFields) {
    if (fd.ColName == name || fd.Name == name) return true;
  }
  return false;
}

// Returns the first fault found, conditions before sort keys. If a clause has both an unknown
// operator and an unknown column, the operator is reported.
util::Error checkQuery(std::string_view tableName, const std::vector<whereClause>& wheres,
                       const std::vector<orderClause>& orders, const core::Table& table, const ModelInfo& model) {
  // Sprintf's %s needs a terminated string, which a string_view need not be.
  const std::string tn(tableName);
  for (const whereClause& w : wheres) {
    const bool opKnown = knownOperator(w.op);
    if (opKnown && knownColumn(w.field, table, model)) {
      if (!floatingValue(w.value) || !std::isnan(*floatingValue(w.value))) continue;
      return util::Error::Wrap(
          util::Sprintf("orvn: query %s: Where(\"%s\", \"%s\")", tn.c_str(), w.field.c_str(), w.op.c_str()),
          ErrNotANumber);
    }
    return util::Error::Wrap(
        util::Sprintf("orvn: query %s: Where(\"%s\", \"%s\")", tn.c_str(), w.field.c_str(), w.op.c_str()),
        opKnown ? ErrUnknownColumn : ErrUnknownOperator);
  }
  for (const orderClause& o : orders) {
    if (knownColumn(o.field, table, model)) continue;
    return util::Error::Wrap(util::Sprintf("orvn: query %s: OrderBy(\"%s\")", tn.c_str(), o.field.c_str()),
                             ErrUnknownColumn);
  }
  return util::Error();
}

types::FieldType findFieldType(std::string_view name, const core::Table& table, const ModelInfo& model) {
  // The table is asked first because its type can differ from the record's: syncSchema brings a
  // dropped column back with its old type.
  if (auto ft = table.GetActiveFieldType(name)) return *ft;
  for (const FieldDef& fd : model.AllFields) {
    if (fd.ColName == name || fd.Name == name) return fd.FieldType;
  }
  return types::kInt64;
}

// The column's type, not the caller's, decides which alternative an integer is stored as;
// in_place_type names it outright. For other types only text is converted, to bytes of the
// column's size.
types::AnyValue normalizeCondValue(const types::AnyValue& value, types::FieldType ft) {
  switch (ft) {
    case types::kInt8:
      return types::AnyValue(std::in_place_type<uint8_t>, toInt8(value));
    case types::kInt16:
      return types::AnyValue(std::in_place_type<int16_t>, toInt16(value));
    case types::kInt32:
      return types::AnyValue(std::in_place_type<int32_t>, toInt32(value));
    case types::kInt64:
      return types::AnyValue(std::in_place_type<uint64_t>, toUint64(value));
    default:
      if (std::holds_alternative<std::string>(value)) {
        return types::AnyValue(std::in_place_type<util::Bytes>, toFixedBytes(value, types::GetSize(ft)));
      }
      return value;
  }
}

core::ConditionPtr buildCondition(const whereClause& w, const core::Table& table, const ModelInfo& model) {
  const std::string_view op = w.op;
  // Tested before the type lookup because the pattern goes to the engine as given, not cut or
  // padded to the column's width.
  if (op == "like") {
    if (const std::string* pattern = std::get_if<std::string>(&w.value)) return core::Like(w.field, *pattern);
  }
  const types::FieldType ft = findFieldType(w.field, table, model);
  if (std::optional<double> x = floatingValue(w.value); x && isIntegerColumn(ft) && std::trunc(*x) != *x) {
    // A number with a fraction lies between two integers: no stored value
    // equals it, and a bound on it is a bound on the integer on its side.
    // (Truncating it first would take 2.5 for 2.) NaN never gets here:
    // checkQuery refuses it.
    if (op == "!=" || op == "<>") return core::And({});
    // Both > and >= need an inclusive bound here: for 2.5, ceil gives 3, and a stored 3 must
    // match.
    if (op == ">" || op == "gt" || op == ">=" || op == "gte" || op == "ge") {
      return core::Ge(w.field, normalizeCondValue(std::ceil(*x), ft), ft);
    }
    // Likewise < 2.5 and <= 2.5 both become <= 2.
    if (op == "<" || op == "lt" || op == "<=" || op == "lte" || op == "le") {
      return core::Le(w.field, normalizeCondValue(std::floor(*x), ft), ft);
    }
    // Equality with a fraction: the negated empty And matches no row, the reverse of the != case
    // above.
    return core::Not(core::And({}));
  }
  // A whole floating value such as 3.0 on an integer column also comes here, since trunc leaves it
  // unchanged.
  types::AnyValue val = normalizeCondValue(w.value, ft);
  if (op == "!=" || op == "<>") return core::Not(core::Eq(w.field, std::move(val), ft));
  if (op == ">" || op == "gt") return core::Gt(w.field, std::move(val), ft);
  if (op == ">=" || op == "gte" || op == "ge") return core::Ge(w.field, std::move(val), ft);
  if (op == "<" || op == "lt") return core::Lt(w.field, std::move(val), ft);
  if (op == "<=" || op == "lte" || op == "le") return core::Le(w.field, std::move(val), ft);
  // "=", "==", "eq", "like" with a value that is not text, and (should a
  // caller skip checkQuery) any word we do not know.
  return core::Eq(w.field, std::move(val), ft);
}

}  // namespace orvn::DB

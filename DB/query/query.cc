#include "DB/query/query.h"


namespace orvn::DB {

types::FieldType findFieldType(std::string_view name, const core::Table& table, const ModelInfo& model) {
  if (auto ft = table.GetActiveFieldType(name)) return *ft;
  for (const FieldDef& fd : model.AllFields) {
    if (fd.ColName == name || fd.Name == name) return fd.FieldType;
  }
  return types::kInt64;
}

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
  if (op == "like") {
    if (const std::string* pattern = std::get_if<std::string>(&w.value)) return core::Like(w.field, *pattern);
  }
  const types::FieldType ft = findFieldType(w.field, table, model);
  types::AnyValue val = normalizeCondValue(w.value, ft);
  if (op == "!=" || op == "<>") return core::Not(core::Eq(w.field, std::move(val), ft));
  if (op == ">" || op == "gt") return core::Gt(w.field, std::move(val), ft);
  if (op == ">=" || op == "gte" || op == "ge") return core::Ge(w.field, std::move(val), ft);
  if (op == "<" || op == "lt") return core::Lt(w.field, std::move(val), ft);
  if (op == "<=" || op == "lte" || op == "le") return core::Le(w.field, std::move(val), ft);
  // "=", "==", "eq", "like" with a value that is not text, and any word we
  // do not know.
  return core::Eq(w.field, std::move(val), ft);
}

}  // namespace orvn::DB

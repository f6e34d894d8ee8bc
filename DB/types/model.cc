/*
 * Turns the description of a C++ record into the column list, key choice and core field list that
 * the database works with. ParseModel walks the record's fields in declared order, parseField
 * settles the name and storage type of one field, and parseEmbeddedFields flattens nested records
 * into the same lists. The result is built in a local ModelInfo and handed over only at the end,
 * so a failed parse leaves the caller's object untouched.
 */
#include "orvn/model.h"

namespace orvn::DB {

namespace {

struct WidthWord {
  std::string_view word;
  types::FieldType type;
};
// Matched exactly, case included. A tag part equal to one of these words sets the width, so it
// can't serve as a column name.
constexpr WidthWord kWidthWords[] = {
    {"1byte", types::kInt8},     {"2byte", types::kInt16},     {"4byte", types::kInt32},
    {"8byte", types::kInt64},    {"16byte", types::k16Byte},   {"32byte", types::k32Byte},
    {"64byte", types::k64Byte},  {"128byte", types::k128Byte}, {"256byte", types::k256Byte},
    {"dynamic", types::kDynamic},
};

struct KindType {
  NativeKind kind;
  types::FieldType type;
};
// The platform-width unsigned integer is deliberately absent.
constexpr KindType kKindTypes[] = {
    {NativeKind::Bool, types::kInt8},     {NativeKind::Int8, types::kInt8},     {NativeKind::Uint8, types::kInt8},
    {NativeKind::Int16, types::kInt16},   {NativeKind::Uint16, types::kInt16},  {NativeKind::Int32, types::kInt32},
    {NativeKind::Uint32, types::kInt32},  {NativeKind::Float32, types::kInt32}, {NativeKind::Int64, types::kInt64},
    {NativeKind::Int, types::kInt64},     {NativeKind::Uint64, types::kInt64},  {NativeKind::Float64, types::kInt64},
    {NativeKind::Time, types::kInt64},    {NativeKind::Duration, types::kInt64},
};

FieldDef keyField(const char* name, const char* col, int64_t index) {
  FieldDef fd;
  fd.Name = name;
  fd.ColName = col;
  fd.FieldType = types::kInt64;
  fd.NativeKind = NativeKind::Uint64;
  fd.Index = index;
  return fd;
}

}  // namespace

const char* kindName(NativeKind k) {
  switch (k) {
    case NativeKind::Invalid: return "invalid";
    case NativeKind::Bool: return "bool";
    case NativeKind::Int: return "int";
    case NativeKind::Int8: return "int8";
    case NativeKind::Int16: return "int16";
    case NativeKind::Int32: return "int32";
    case NativeKind::Int64: return "int64";
    case NativeKind::Uint: return "uint";
    case NativeKind::Uint8: return "uint8";
    case NativeKind::Uint16: return "uint16";
    case NativeKind::Uint32: return "uint32";
    case NativeKind::Uint64: return "uint64";
    case NativeKind::Float32: return "float32";
    case NativeKind::Float64: return "float64";
    case NativeKind::String: return "string";
    case NativeKind::Bytes: return "bytes";
    case NativeKind::Struct: return "struct";
    case NativeKind::Other: return "other";
    case NativeKind::Time: return "time";
    case NativeKind::Duration: return "duration";
  }
  // Reached only for a value outside the cases above, such as a bad cast.
  return "invalid";
}

std::optional<types::FieldType> widthWordType(std::string_view word) {
  for (const auto& w : kWidthWords) {
    if (w.word == word) return w.type;
  }
  return std::nullopt;
}

// Gives nothing for kinds without one fixed width. parseField then picks a default for strings and
// bytes and rejects the rest.
std::optional<types::FieldType> kindFieldType(NativeKind kind) {
  for (const auto& k : kKindTypes) {
    if (k.kind == kind) return k.type;
  }
  return std::nullopt;
}

// Splits at commas and keeps empty parts, except a last one: ",4byte" gives "" and "4byte", while
// "name," gives just "name". An empty tag gives no parts.
std::vector<std::string> parseTag(std::string_view tag) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : tag) {
    if (c == ',') {
      parts.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it must be cleared before the next part
      // is collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

util::Error parseField(const FieldDesc& field, int64_t idx, FieldDef* out) {
  FieldDef fd;
  fd.Name = std::string(field.Name);
  fd.ColName = fd.Name;
  fd.NativeKind = field.Kind;
  fd.Index = idx;

  if (!field.Tag.empty()) {
    std::vector<std::string> parts = parseTag(field.Tag);
    // The first part renames the column unless it is empty or a width word: "32byte" alone keeps
    // the field's own name, "title,32byte" renames it to title.
    if (!parts.empty() && !parts[0].empty() && !widthWordType(parts[0])) fd.ColName = parts[0];
    for (const auto& p : parts) {
      // The first width word in any position wins over the field's kind, and returning here lets a
      // kind with no default type be stored too.
      if (auto t = widthWordType(p)) {
        fd.FieldType = *t;
        *out = std::move(fd);
        return util::Error();
      }
    }
  }
  if (auto t = kindFieldType(field.Kind)) {
    fd.FieldType = *t;
  } else if (field.Kind == NativeKind::String) {
    fd.FieldType = types::k256Byte;
  } else if (field.Kind == NativeKind::Bytes) {
    fd.FieldType = types::kDynamic;
  } else {
    return util::Error::Format("unsupported type: %.*s", static_cast<int>(field.TypeName.size()),
                               field.TypeName.data());
  }
  *out = std::move(fd);
  return util::Error();
}

// Descends depth first. The counter is shared with the caller, so numbering runs on across nesting
// levels; embedded records that aren't structs add nothing.
util::Error parseEmbeddedFields(const RecordDesc& type, ModelInfo* info, int64_t* fieldIdx) {
  for (const FieldDesc& f : type.Fields) {
    if (f.Embedded != nullptr) {
      const RecordDesc& inner = f.Embedded();
      if (inner.Kind != NativeKind::Struct) continue;
      if (util::Error err = parseEmbeddedFields(inner, info, fieldIdx)) return err;
      continue;
    }
    FieldDef fd;
    if (util::Error err = parseField(f, *fieldIdx, &fd)) return err;
    info->Fields.push_back(fd);
    info->AllFields.push_back(std::move(fd));
    ++*fieldIdx;
  }
  return util::Error();
}

util::Error ParseModel(const RecordDesc& type, ModelInfo* out) {
  if (type.Kind != NativeKind::Struct) {
    return util::Error::Format("orvn: obj must be a struct, got %s", kindName(type.Kind));
  }
  // Key records are recognised by the address of their description, not by name, and only when
  // embedded directly in the parsed record.
  const RecordDesc* baseModel = &Describe<BaseModel>();
  const RecordDesc* timeSeriesModel = &Describe<TimeSeriesModel>();

  ModelInfo info;
  info.StructType = &type;
  info.PKField = "_id";
  int64_t fieldIdx = 0;
  int keyRecords = 0;

  for (const FieldDesc& f : type.Fields) {
    if (f.Embedded != nullptr) {
      const RecordDesc& inner = f.Embedded();
      const bool isBase = &inner == baseModel;
      if (isBase || &inner == timeSeriesModel) {
        // The key's index is its place in AllFields, and it neither enters Fields nor advances
        // fieldIdx. For Name, BaseModel, Age the key gets 1, and Age also gets 1, as the second
        // ordinary field.
        int64_t pos = static_cast<int64_t>(info.AllFields.size());
        info.AllFields.push_back(isBase ? keyField("ID", "_id", pos) : keyField("TS", "_ts", pos));
        info.PKIndex = pos;
        info.PKInStruct = true;
        info.IsTimeSeries = !isBase;
        info.PKField = isBase ? "_id" : "_ts";
        keyRecords++;
      } else if (inner.Kind == NativeKind::Struct) {
        if (util::Error err = parseEmbeddedFields(inner, &info, &fieldIdx)) return err;
      }
      continue;
    }
    FieldDef fd;
    if (util::Error err = parseField(f, fieldIdx, &fd)) {
      return util::Error::Wrap(util::Sprintf("field %.*s", static_cast<int>(f.Name.size()), f.Name.data()), err);
    }
    info.Fields.push_back(fd);
    info.AllFields.push_back(std::move(fd));
    fieldIdx++;
  }

  const int nameLen = static_cast<int>(type.Name.size());
  // A record with no columns gets an implied _id key, marked as not in the struct. This must be
  // tested before the missing-key check, which would otherwise reject it.
  if (info.AllFields.empty()) {
    info.AllFields.push_back(keyField("ID", "_id", 0));
    info.PKIndex = 0;
    info.PKInStruct = false;
    info.IsTimeSeries = false;
    info.PKField = "_id";
  } else if (keyRecords == 0) {
    return util::Error::Format("orvn: record type %.*s has no key: embed BaseModel or TimeSeriesModel", nameLen,
                               type.Name.data());
  } else if (keyRecords > 1) {
    return util::Error::Format("orvn: record type %.*s embeds more than one key record", nameLen, type.Name.data());
  }

  // Built last, in the order of AllFields, so that PKIndex points at the key in both lists, the
  // implied one included.
  info.CoreFields.reserve(info.AllFields.size());
  for (const FieldDef& fd : info.AllFields) info.CoreFields.push_back(types::FieldInfo{fd.FieldType, fd.ColName});
  info.CorePKField = static_cast<uint8_t>(info.PKIndex);
  *out = std::move(info);
  return util::Error();
}

}  // namespace orvn::DB

// Model descriptions: turning a described record type into the column list of
// its table.
//
// ParseModel walks a record description (describe.h) and produces a
// ModelInfo: the record's fields with their engine field types and column
// names, the key field, and the engine field list the table is created with.
//
// Column and width come from a field's annotation: a comma-separated list
// whose first part, unless it is a width word, names the column, and whose
// first width word ("1byte", "2byte", "4byte", "8byte", "16byte", "32byte",
// "64byte", "128byte", "256byte", "dynamic") gives the field type. Without a
// width word the native kind decides: bool and 8-bit integers 1, 16-bit 2,
// 32-bit and float 3, 64-bit, platform-width signed and double 4 (so do
// system-clock time points and std::chrono durations, as nanoseconds), text
// 9, byte arrays 10; anything else (the platform-width unsigned integer
// included) is refused with "field <name>: unsupported type: <type>".
//
// Keys: a record gets its key field by embedding exactly one key record at
// its top level, BaseModel (unsigned 64-bit `ID`, column "_id") or
// TimeSeriesModel (unsigned 64-bit `TS`, column "_ts"). A record with fields
// but without a key record is refused ("orvn: record type <T> has no key:
// embed BaseModel or TimeSeriesModel"), because its rows would otherwise be
// keyed by whatever its first column holds and never get a key assigned; a
// record embedding more than one key record is refused as well ("orvn: record
// type <T> embeds more than one key record"). Key records nested deeper than
// the top level are plain records: their field is an ordinary column. A record
// with no fields at all gets the key field `ID` ("_id") synthesized; it is not
// part of the record, so such rows are never given a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/bytes.h"
#include "orvn/types.h"
#include "orvn/error.h"
#include "orvn/describe.h"

namespace orvn::DB {

// Key record of ordinary tables: the row's primary id.
struct BaseModel {
  uint64_t ID = 0;
};
ORVN_MODEL(BaseModel, ORVN_FIELD(ID, "_id"))

// Key record of time-series tables: the row's time stamp.
struct TimeSeriesModel {
  uint64_t TS = 0;
};
ORVN_MODEL(TimeSeriesModel, ORVN_FIELD(TS, "_ts"))

// One field of a model.
struct FieldDef {
  std::string Name;     // the record field's name
  std::string ColName;  // its column in the engine table
  types::FieldType FieldType = 0;
  DB::NativeKind NativeKind = DB::NativeKind::Invalid;
  // Position among the non-key fields in walk order; for a key field its
  // position in AllFields.
  int64_t Index = 0;
};

struct ModelInfo {
  std::vector<FieldDef> Fields;     // non-key fields, in walk order
  std::vector<FieldDef> AllFields;  // key field and non-key fields, in walk order
  std::string PKField = "_id";      // column of the key
  int64_t PKIndex = 0;              // position of the key field in AllFields
  bool IsTimeSeries = false;
  std::vector<types::FieldInfo> CoreFields;  // engine field list, AllFields order
  uint8_t CorePKField = 0;                   // PKIndex as engine field position
  const RecordDesc* StructType = nullptr;
  bool PKInStruct = false;  // the record itself carries the key field

  // Index type of the table's primary index: the time index for time series,
  // the primary B+tree otherwise.
  page::IndexType GetIndexType() const { return IsTimeSeries ? page::kIndexTime : page::kIndexPrimary; }
};

// Field type of a width word, if `word` is one.
std::optional<types::FieldType> widthWordType(std::string_view word);
// Field type of a native kind without annotation, if the kind table has it
// (text and byte arrays are handled after the table).
std::optional<types::FieldType> kindFieldType(NativeKind kind);

// Splits an annotation at every ','. Empty parts stay, except a trailing one;
// nothing is trimmed.
std::vector<std::string> parseTag(std::string_view tag);

// One field of a record; `idx` becomes its Index.
util::Error parseField(const FieldDesc& field, int64_t idx, FieldDef* out);

// Appends the fields of an embedded record (recursively) to `info`,
// numbering them from *fieldIdx on. Key records are not recognised here.
util::Error parseEmbeddedFields(const RecordDesc& type, ModelInfo* info, int64_t* fieldIdx);

// The model of a described type; fails for a type that is not a record
// ("orvn: obj must be a struct, got <kind>"), for a field that cannot be
// typed, and for records without exactly one key record (see above).
util::Error ParseModel(const RecordDesc& type, ModelInfo* out);

// The model of T (a record type, or a pointer or reference to one), parsed
// once per type and kept for the life of the program; safe from any thread.
// On success *out points at the cached model.
namespace detail {
struct ParsedModel {
  util::Error err;
  ModelInfo info;
};
template <class U>
const ParsedModel& cachedModel() {
  static const ParsedModel parsed = [] {
    ParsedModel p;
    p.err = ParseModel(Describe<U>(), &p.info);
    return p;
  }();
  return parsed;
}
}  // namespace detail

template <class T>
util::Error ParseModel(const ModelInfo** out) {
  using U = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<T>>>;
  const detail::ParsedModel& parsed = detail::cachedModel<U>();
  if (parsed.err) return parsed.err;
  *out = &parsed.info;
  return util::Error();
}

}  // namespace orvn::DB

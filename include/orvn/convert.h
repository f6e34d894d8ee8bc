// Moving values between application records and the engine's field values.
//
// On the way in every record field becomes the one representation the engine
// accepts for its column's field type: type 1 uint8_t, 2 int16_t, 3 int32_t,
// 4 uint64_t, 5..10 util::Bytes (of the column's width for 5..9). On the way
// out each engine value is written back into the record field, whatever its
// native kind. Mismatches are silent: a record field that is missing becomes
// the column's zero value, a value that cannot be stored is dropped.
//
// Time points of the system clock and std::chrono durations are stored as
// their signed 64-bit count of nanoseconds (since 1970-01-01 UTC for a time
// point) and read back into the member's own unit (see describe.h).
//
// Booleans are stored as 0 or 1 and read back as booleans (any non-zero
// integer is true). Integers given to byte columns are written big-endian
// into the first 8 bytes; floating-point values, booleans and records give
// zero bytes there. Floating-point numbers are truncated toward zero on their
// way to integer columns; NaN gives 0 and values outside the 64-bit range are
// clamped.
//
// Records are passed as themselves or as pointers to them; their type must be
// the one the model was parsed from ("orvn: record type <T> does not match
// model <M>" otherwise), since fields are reached through that type's
// description.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "orvn/types.h"
#include "orvn/error.h"
#include "orvn/bytes.h"
#include "orvn/describe.h"
#include "orvn/model.h"

namespace orvn::DB {

// Names of the columns to convert; passed as a pointer, nullptr meaning all.
using ColumnSet = std::unordered_set<std::string>;

// A field of one record instance, reached through its description.
struct FieldRef {
  void* record = nullptr;  // the record (or embedded record) holding the field
  const FieldDesc* field = nullptr;

  NativeKind kind() const { return field->Kind; }
  types::AnyValue Get() const { return field->Get(record); }
  // Stores `v` when it is exactly the field's canonical form; see FieldDesc.
  void Set(const types::AnyValue& v) const { field->Set(record, v); }
};

// Read-only access to a field of a record instance.
struct ConstFieldRef {
  const void* record = nullptr;
  const FieldDesc* field = nullptr;

  NativeKind kind() const { return field->Kind; }
  types::AnyValue Get() const { return field->Get(record); }
};

// The field called `name` in a record of type `type`: the record's own fields
// first, then each embedded record in declaration order (recursively); the
// first match wins.
std::optional<FieldRef> findField(void* record, std::string_view name, const RecordDesc& type);
std::optional<ConstFieldRef> findField(const void* record, std::string_view name, const RecordDesc& type);
// findField, then only when the field can be written (not const, of a kind
// that holds a value).
std::optional<FieldRef> findSettableField(void* record, std::string_view name, const RecordDesc& type);

// The engine value of a field's native value for the field's column.
types::AnyValue normalizeValue(const types::AnyValue& value, const FieldDef& fd);
// The engine value for a column whose record field is missing.
types::AnyValue zeroValue(const FieldDef& fd);
// Writes an engine value into a record field; never fails.
util::Error setFieldFromValue(const FieldRef& target, const types::AnyValue& value, const FieldDef& fd);
void setIntField(const FieldRef& target, int64_t v);
void setFloatField(const FieldRef& target, double v);
void setBytesField(const FieldRef& target, std::span<const uint8_t> v);

// 64-bit pattern of any number: signed integers sign-extended, unsigned
// zero-extended, floating point truncated toward zero (from 2^63 on as
// unsigned), booleans 0 or 1; anything else 0.
uint64_t toUint64(const types::AnyValue& v);
uint8_t toInt8(const types::AnyValue& v);    // low 8 bits of toUint64
int16_t toInt16(const types::AnyValue& v);   // low 16 bits
int32_t toInt32(const types::AnyValue& v);   // low 32 bits
// Byte arrays unchanged, text as its bytes, anything else empty.
util::Bytes toBytes(const types::AnyValue& v);
// Exactly `size` bytes: text and byte arrays cut or zero-filled, integers
// big-endian in the first 8 bytes (only the first `size` of them when `size`
// is below 8), anything else zeros.
util::Bytes toFixedBytes(const types::AnyValue& v, size_t size);

namespace detail {

// Record instance seen through its description; ptr is null for a null
// pointer.
struct RecordRef {
  const RecordDesc* type;
  void* ptr;
};

template <class R>
RecordRef recordRef(R& record) {
  using P = std::remove_cv_t<R>;
  if constexpr (std::is_pointer_v<P>) {
    using T = std::remove_cv_t<std::remove_pointer_t<P>>;
    return RecordRef{&Describe<T>(), const_cast<T*>(record)};
  } else {
    return RecordRef{&Describe<P>(), const_cast<P*>(&record)};
  }
}

util::Error structToFieldValues(RecordRef record, const ModelInfo& model, const ColumnSet* activeColumns,
                                types::Row* out);
util::Error fieldValuesToStruct(const types::Row& fvs, const ModelInfo& model, RecordRef target);
uint64_t getPKValue(RecordRef record, const ModelInfo& model);
void setPKValue(RecordRef target, const ModelInfo& model, uint64_t pk);

}  // namespace detail

// The field values of a record (or of the record a pointer points at), one
// per field of model.AllFields whose column is in *activeColumns (all when
// activeColumns is null), in AllFields order. Fails with "orvn: expected
// struct, got <kind>" for a null pointer or a value that is not a record.
template <class R>
util::Error structToFieldValues(const R& record, const ModelInfo& model, const ColumnSet* activeColumns,
                                types::Row* out) {
  return detail::structToFieldValues(detail::recordRef(record), model, activeColumns, out);
}

// Writes the values whose names match a column of the model into *target;
// record fields without a value keep what they hold. Fails with "orvn: obj
// must be a pointer to struct" when target is null or not a record.
template <class T>
util::Error fieldValuesToStruct(const types::Row& fvs, const ModelInfo& model, T* target) {
  return detail::fieldValuesToStruct(fvs, model, detail::recordRef(target));
}

// The record's key; 0 when the model's key is not part of the record.
template <class R>
uint64_t getPKValue(const R& record, const ModelInfo& model) {
  return detail::getPKValue(detail::recordRef(record), model);
}

// Stores `pk` as the record's key; nothing when the key is not part of it.
template <class T>
void setPKValue(T* target, const ModelInfo& model, uint64_t pk) {
  detail::setPKValue(detail::recordRef(target), model, pk);
}

}  // namespace orvn::DB

/*
 * Moves values between the fields of a described struct and a row of column values.
 * structToFieldValues finds each model column's field by name and normalizes its value to the
 * column type; fieldValuesToStruct looks each column up in the row and writes it into the matching
 * settable field. Both refuse a record whose descriptor is not the model's StructType, and the two
 * PK functions do nothing for one. Numbers pass between the helpers as 64-bit patterns and are cut
 * to the target's width only when stored.
 */
#include "orvn/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "DB/core/util/util.h"

namespace orvn::DB {

namespace {

// Both powers are exact doubles, while the largest int64_t and uint64_t are not and would round up
// to them, so the range tests below clamp on equality.
constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

// Truncates toward zero into a 64-bit pattern: below 2^63 as a signed number
// (two's complement for negatives), from 2^63 on as an unsigned one. The
// conversions in C++ are undefined outside the target range, so NaN gives 0
// and out-of-range values are clamped.
uint64_t floatBits(double f) {
  // NaN fails every comparison below and would otherwise reach the last cast.
  if (std::isnan(f)) return 0;
  if (f < kTwo63) {
    if (f <= -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    // Casting through int64_t keeps negatives defined: -1.5 becomes -1 and then
    // 0xFFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(static_cast<int64_t>(f));
  }
  if (f >= kTwo64) return std::numeric_limits<uint64_t>::max();
  // The upper half does not fit int64_t, so 2^63 is taken off before the cast and put back as the
  // top bit: 2^63 + 2048 casts to 2048 and ends as 0x8000000000000800.
  return static_cast<uint64_t>(static_cast<int64_t>(f - kTwo63)) | (uint64_t{1} << 63);
}

// Truncates toward zero into a signed 64-bit number, clamped; NaN gives 0.
int64_t floatToInt64(double f) {
  if (std::isnan(f)) return 0;
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

bool isSignedKind(NativeKind k) {
  return k == NativeKind::Int || k == NativeKind::Int8 || k == NativeKind::Int16 || k == NativeKind::Int32 ||
         k == NativeKind::Int64 || k == NativeKind::Time || k == NativeKind::Duration;
}

// Stores the integer pattern `v` into an integer or floating-point field of
// any width; `asFloat` is the value a floating-point field gets.
void storeNumber(const FieldRef& target, uint64_t v, double asFloat) {
  // Narrow kinds keep the low bits and do not clamp: 300 stored into an Int8 field becomes 44.
  switch (target.kind()) {
    case NativeKind::Int8: target.Set(static_cast<int8_t>(v)); break;
    case NativeKind::Int16: target.Set(static_cast<int16_t>(v)); break;
    case NativeKind::Int32: target.Set(static_cast<int32_t>(v)); break;
    case NativeKind::Int:
    case NativeKind::Int64:
    case NativeKind::Time:  // nanoseconds
    case NativeKind::Duration: target.Set(static_cast<int64_t>(v)); break;
    case NativeKind::Uint8: target.Set(static_cast<uint8_t>(v)); break;
    case NativeKind::Uint16: target.Set(static_cast<uint16_t>(v)); break;
    case NativeKind::Uint32: target.Set(static_cast<uint32_t>(v)); break;
    case NativeKind::Uint:
    case NativeKind::Uint64: target.Set(static_cast<uint64_t>(v)); break;
    // The pattern in v cannot serve here, since it has lost the fraction and, for negatives, reads
    // as a huge unsigned number.
    case NativeKind::Float32: target.Set(static_cast<float>(asFloat)); break;
    case NativeKind::Float64: target.Set(asFloat); break;
    default: break;
  }
}

// Searches the record's own fields first and then each embedded record in turn, to its full depth.
// An outer field therefore hides an embedded one of the same name, and of two embedded records the
// earlier wins, even when its match lies deeper. An embedded record's own name is never matched.
template <class Ref, class Ptr>
std::optional<Ref> findIn(Ptr record, std::string_view name, const RecordDesc& type) {
  for (const FieldDesc& f : type.Fields) {
    if (f.Embedded == nullptr && f.Name == name) return Ref{record, &f};
  }
  for (const FieldDesc& f : type.Fields) {
    if (f.Embedded == nullptr) continue;
    // Inner only computes an address; a const record is never written
    // through the ConstFieldRef it yields.
    Ptr inner = f.Inner(const_cast<void*>(static_cast<const void*>(record)));
    if (auto r = findIn<Ref, Ptr>(inner, name, f.Embedded())) return r;
  }
  return std::nullopt;
}

util::Error checkRecord(detail::RecordRef r, const ModelInfo& model) {
  if (r.ptr == nullptr) return util::Error::New("orvn: expected struct, got invalid");
  if (r.type->Kind != NativeKind::Struct) {
    return util::Error::Format("orvn: expected struct, got %s", kindName(r.type->Kind));
  }
  // Descriptors are compared by address, so a second descriptor with the same name is still
  // refused.
  if (r.type != model.StructType) {
    std::string_view got = r.type->Name;
    std::string_view want = model.StructType ? model.StructType->Name : std::string_view("none");
    // A string_view need not end in a zero byte, hence the explicit lengths.
    return util::Error::Format("orvn: record type %.*s does not match model %.*s", static_cast<int>(got.size()),
                               got.data(), static_cast<int>(want.size()), want.data());
  }
  return util::Error();
}

}  // namespace

std::optional<FieldRef> findField(void* record, std::string_view name, const RecordDesc& type) {
  return findIn<FieldRef, void*>(record, name, type);
}

std::optional<ConstFieldRef> findField(const void* record, std::string_view name, const RecordDesc& type) {
  return findIn<ConstFieldRef, const void*>(record, name, type);
}

// A match that is not settable ends the search; no deeper field of that name is tried.
std::optional<FieldRef> findSettableField(void* record, std::string_view name, const RecordDesc& type) {
  auto r = findField(record, name, type);
  if (r && !r->field->Settable) return std::nullopt;
  return r;
}

// Gives a number as the 64-bit pattern that the narrower conversions cut down. Bool is handled
// first because it also counts as integral; text, bytes and an empty value give 0.
uint64_t toUint64(const types::AnyValue& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          // The sign is extended: int16_t -2 becomes 0xFFFFFFFFFFFFFFFE, whose low 16 bits are -2
          // again in toInt16.
          return static_cast<uint64_t>(static_cast<int64_t>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<uint64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return floatBits(static_cast<double>(x));
        } else {
          return 0;
        }
      },
      v);
}

// The result is unsigned despite the name, as one-byte columns are held in uint8_t: -1 gives 255
// and 256 gives 0.
uint8_t toInt8(const types::AnyValue& v) { return static_cast<uint8_t>(toUint64(v)); }
int16_t toInt16(const types::AnyValue& v) { return static_cast<int16_t>(toUint64(v)); }
int32_t toInt32(const types::AnyValue& v) { return static_cast<int32_t>(toUint64(v)); }

// A number gives an empty array here, unlike in toFixedBytes, which encodes it.
util::Bytes toBytes(const types::AnyValue& v) {
  if (const auto* b = std::get_if<util::Bytes>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return util::ToBytes(*s);
  return util::Bytes();
}

// The result has exactly `size` bytes: longer input is cut, shorter input is followed by zeros,
// and a bool, a floating-point or an empty value leaves zeros throughout.
util::Bytes toFixedBytes(const types::AnyValue& v, size_t size) {
  util::Bytes out(size, 0);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, util::Bytes>) {
          std::copy_n(x.begin(), std::min(x.size(), size), out.begin());
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // Signed values sign-extend, unsigned ones zero-extend.
          uint64_t bits =
              std::is_signed_v<T> ? static_cast<uint64_t>(static_cast<int64_t>(x)) : static_cast<uint64_t>(x);
          uint8_t be[8];
          util::StoreBE64(be, bits);
          // The number sits at the front, not the end: in a 16-byte slot 258 puts 01 02 into bytes
          // 6 and 7, and bytes 8 to 15 stay zero.
          std::copy_n(be, std::min<size_t>(8, size), out.begin());
        }
      },
      v);
  return out;
}

// The helper chosen also fixes which alternative the result holds, so a double 3.7 for a kInt32
// column comes back as int32_t 3. A field type not listed passes through unchanged.
types::AnyValue normalizeValue(const types::AnyValue& value, const FieldDef& fd) {
  switch (fd.FieldType) {
    case types::kInt8: return toInt8(value);
    case types::kInt16: return toInt16(value);
    case types::kInt32: return toInt32(value);
    case types::kInt64: return toUint64(value);
    case types::k16Byte:
    case types::k32Byte:
    case types::k64Byte:
    case types::k128Byte:
    case types::k256Byte: return toFixedBytes(value, types::GetSize(fd.FieldType));
    case types::kDynamic: return toBytes(value);
    default: return value;
  }
}

// The integer alternatives are those normalizeValue yields, so a column without a field looks like
// one whose field holds 0.
types::AnyValue zeroValue(const FieldDef& fd) {
  switch (fd.FieldType) {
    case types::kInt8: return uint8_t{0};
    case types::kInt16: return int16_t{0};
    case types::kInt32: return int32_t{0};
    case types::kInt64: return uint64_t{0};
    default: {
      uint16_t size = types::GetSize(fd.FieldType);
      return util::Bytes(size == 0 ? 12 : size, 0);
    }
  }
}

void setIntField(const FieldRef& target, int64_t v) {
  if (target.kind() == NativeKind::Bool) {
    target.Set(v != 0);
    return;
  }
  storeNumber(target, static_cast<uint64_t>(v), static_cast<double>(v));
}

void setFloatField(const FieldRef& target, double v) {
  NativeKind k = target.kind();
  // Signed targets clamp at the int64_t limits: 1e19 goes into an Int64 field as
  // 9223372036854775807, but into a Uint64 field as 10000000000000000000.
  if (isSignedKind(k)) {
    storeNumber(target, static_cast<uint64_t>(floatToInt64(v)), v);
  } else {
    // Unsigned kinds take the same pattern as toUint64; floating-point kinds
    // take v itself; other kinds are left alone by storeNumber.
    storeNumber(target, floatBits(v), v);
  }
}

void setBytesField(const FieldRef& target, std::span<const uint8_t> v) {
  switch (target.kind()) {
    case NativeKind::Bytes: target.Set(util::Bytes(v.begin(), v.end())); break;
    case NativeKind::String: target.Set(util::BytesToString(v)); break;
    default: break;
  }
}

// The alternative held by the value picks the setter, which then adapts it to the field's kind. An
// empty value writes nothing.
util::Error setFieldFromValue(const FieldRef& target, const types::AnyValue& value, const FieldDef&) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // Unsigned 64-bit values travel as their signed bit pattern.
          setIntField(target, static_cast<int64_t>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          setFloatField(target, static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, util::Bytes>) {
          setBytesField(target, x);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          // Booleans and text: stored only into a field of that very kind.
          target.Set(value);
        }
      },
      value);
  return util::Error();
}

namespace detail {

util::Error structToFieldValues(RecordRef record, const ModelInfo& model, const ColumnSet* activeColumns,
                                types::Row* out) {
  if (util::Error err = checkRecord(record, model)) return err;
  types::Row row;
  row.reserve(model.AllFields.size());
  for (const FieldDef& fd : model.AllFields) {
    // A null activeColumns selects all columns, whereas an empty set selects none.
    if (activeColumns != nullptr && activeColumns->count(fd.ColName) == 0) continue;
    auto f = findField(static_cast<const void*>(record.ptr), fd.Name, *record.type);
    // A column with no field in the record still gets an entry, so the row holds every selected
    // column in the order of AllFields.
    row.push_back(types::FieldValue{fd.ColName, f ? normalizeValue(f->Get(), fd) : zeroValue(fd)});
  }
  *out = std::move(row);
  return util::Error();
}

util::Error fieldValuesToStruct(const types::Row& fvs, const ModelInfo& model, RecordRef target) {
  // Tested ahead of checkRecord so that a null or non-struct target gets this message instead of
  // the one there.
  if (target.ptr == nullptr || target.type->Kind != NativeKind::Struct) {
    return util::Error::New("orvn: obj must be a pointer to struct");
  }
  if (util::Error err = checkRecord(target, model)) return err;

  // The last value of a name wins. Rows are short, so a backwards scan beats
  // building a map; wide rows get the map.
  constexpr size_t kScanLimit = 16;
  // Keys and pointers refer into fvs, which must stay unchanged while lookup is in use.
  std::unordered_map<std::string_view, const types::AnyValue*> byName;
  if (fvs.size() > kScanLimit) {
    byName.reserve(fvs.size());
    // Later entries overwrite earlier ones, which gives the same winner as the backwards scan.
    for (const auto& fv : fvs) byName[fv.FieldName] = &fv.Value;
  }
  auto lookup = [&](std::string_view col) -> const types::AnyValue* {
    if (fvs.size() > kScanLimit) {
      auto it = byName.find(col);
      return it == byName.end() ? nullptr : it->second;
    }
    for (auto it = fvs.rbegin(); it != fvs.rend(); ++it) {
      if (it->FieldName == col) return &it->Value;
    }
    return nullptr;
  };

  for (const FieldDef& fd : model.AllFields) {
    const types::AnyValue* v = lookup(fd.ColName);
    // A column absent from the row leaves its member alone, so a partial row can be laid over a
    // filled struct.
    if (v == nullptr) continue;
    // A value that cannot be set leaves its member as it was; the others
    // are still filled.
    if (auto f = findSettableField(target.ptr, fd.Name, *target.type)) (void)setFieldFromValue(*f, *v, fd);
  }
  return util::Error();
}

// Yields 0 when there is no key to read, which looks the same as a stored key of 0.
uint64_t getPKValue(RecordRef record, const ModelInfo& model) {
  if (!model.PKInStruct || record.ptr == nullptr || record.type != model.StructType) return 0;
  if (model.PKIndex < 0 || static_cast<size_t>(model.PKIndex) >= model.AllFields.size()) return 0;
  auto f = findField(static_cast<const void*>(record.ptr), model.AllFields[model.PKIndex].Name, *record.type);
  return f ? toUint64(f->Get()) : 0;
}

void setPKValue(RecordRef target, const ModelInfo& model, uint64_t pk) {
  if (!model.PKInStruct || target.ptr == nullptr || target.type != model.StructType) return;
  if (model.PKIndex < 0 || static_cast<size_t>(model.PKIndex) >= model.AllFields.size()) return;
  if (auto f = findSettableField(target.ptr, model.AllFields[model.PKIndex].Name, *target.type)) {
    // A key from 2^63 on passes as a negative number and regains its value when storeNumber casts
    // it back for a Uint64 field.
    setIntField(*f, static_cast<int64_t>(pk));
  }
}

}  // namespace detail

}  // namespace orvn::DB

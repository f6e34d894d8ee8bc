// Record type descriptions: how an application record type tells the typed
// layer about its fields.
//
// A record type is a plain struct, described once next to its declaration:
//
//   struct Employee : orvn::DB::BaseModel {
//     std::string Name;
//     int64_t Age = 0;
//     int64_t Score = 0;
//     std::string Dept;
//   };
//   ORVN_MODEL(Employee,
//              ORVN_EMBED(orvn::DB::BaseModel),
//              ORVN_FIELD(Name, "32byte"),
//              ORVN_FIELD(Age, "8byte"),
//              ORVN_FIELD(Score, "8byte"),
//              ORVN_FIELD(Dept, "16byte"));
//
// The entries, in the order given, are the record's fields:
//   ORVN_FIELD(member)             a field without annotation
//   ORVN_FIELD(member, "annot")    a field with its annotation text, e.g.
//                                  "32byte" or "age,8byte" (column, width)
//   ORVN_EMBED(BaseType)           a described base class whose fields are
//                                  walked in place (BaseModel and
//                                  TimeSeriesModel give the record its key)
//   ORVN_EMBED_MEMBER(member)      a described member record walked in place
//
// ORVN_MODEL must appear at namespace scope in the record's own namespace
// (descriptions are found by argument-dependent lookup), after the record and
// after the descriptions of the records it embeds. Everything is built from member pointers, so each
// field's native kind is known at compile time and the type-erased getters
// and setters in the description are generated, not written by hand. The
// compiler rejects a name that is not a member, a member pointer into a type
// the record does not derive from, a member function, an undescribed embedded
// record and an entry listed twice. A field of a kind the typed layer cannot
// store (a pointer, a map, a nested record listed with ORVN_FIELD, ...) is
// accepted here; ParseModel reports it unless the annotation names a width.
//
// Native kinds: the exact-width integer aliases (int8_t ... uint64_t) are the
// fixed-width kinds; a standard integer type that is none of these aliases
// (on LP64 systems `long long` and `unsigned long long`) is a platform-width
// integer (`Int` / `Uint`). Plain `char` counts as an 8-bit integer of its
// signedness, an enum as its underlying integer type.
//
// Time: a std::chrono::system_clock time point (`Time`) and a std::chrono
// duration with an integer count (`Duration`) travel as a signed 64-bit
// count of nanoseconds, since 1970-01-01 UTC for a time point. That covers
// the years 1677 to 2262; a value outside is clamped to the nearest end, and
// a finer unit than nanoseconds is truncated toward zero. Time points of other
// clocks (steady_clock has no fixed epoch) and durations counted in floating
// point are of kind Other.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orvn/types.h"
#include "orvn/bytes.h"

namespace orvn::DB {

enum class NativeKind : uint8_t {
  Invalid = 0,
  Bool,
  Int,  // platform-width signed integer
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // platform-width unsigned integer
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,  // std::string
  Bytes,   // std::vector<uint8_t>
  Struct,  // a described record
  Other,   // anything else
  Time,      // std::chrono::system_clock::time_point (any integer duration)
  Duration,  // std::chrono::duration with an integer count
};

// Lower-case name of a kind ("int64", "string", "struct", ...).
const char* kindName(NativeKind k);

struct RecordDesc;

// One entry of a record description.
struct FieldDesc {
  std::string_view Name;      // member name
  std::string_view Tag;       // annotation text, empty when none
  NativeKind Kind = NativeKind::Invalid;
  std::string_view TypeName;  // readable name of the member's type
  bool Settable = false;      // false for const members and kinds without a value
  // Non-null for an embedded record: its description.
  const RecordDesc& (*Embedded)() = nullptr;
  // The address of the embedded record inside a record (embedded entries).
  void* (*Inner)(void* record) = nullptr;
  // The field's current value in its canonical form: bool, int8_t .. uint64_t
  // (platform-width integers as int64_t / uint64_t), float, double,
  // std::string, util::Bytes, int64_t nanoseconds for time points and
  // durations; std::monostate for other kinds.
  types::AnyValue (*Get)(const void* record) = nullptr;
  // Stores `v` when it holds exactly the field's canonical form (see Get);
  // anything else is ignored. Conversions live in the typed layer.
  void (*Set)(void* record, const types::AnyValue& v) = nullptr;
};

// The description of a type. Records have Kind Struct and their entries in
// declaration order; ParseModel of any other type gets a description with its
// kind and no entries.
struct RecordDesc {
  std::string_view Name;
  NativeKind Kind = NativeKind::Invalid;
  std::vector<FieldDesc> Fields;
};

// Tag type through which ORVN_MODEL descriptions are found (by argument
// dependent lookup, so the description may live in the record's namespace).
template <class T>
struct TypeTag {};

namespace detail {

template <class T>
concept Described = requires {
  { orvnModelDesc(TypeTag<T>{}) } -> std::same_as<const RecordDesc&>;
};

template <class T>
inline constexpr bool kIsCharType = std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                                    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// A std::chrono duration with an integer count.
template <class T>
struct IsIntDuration : std::false_type {};
template <class R, class P>
struct IsIntDuration<std::chrono::duration<R, P>> : std::bool_constant<std::is_integral_v<R>> {};
// A time point of the system clock (the one clock whose epoch is fixed:
// 1970-01-01 UTC) over such a duration.
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : IsIntDuration<D> {};

// count * Num / Den, truncated toward zero and clamped to [lo, hi]. The
// product is formed in 128 bits, so no step can overflow.
template <std::intmax_t Num, std::intmax_t Den>
int64_t scaleClamped(int64_t count, int64_t lo, int64_t hi) {
  __extension__ using Wide = __int128;
  const Wide v = static_cast<Wide>(count) * Num / Den;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int64_t>(v);
}

// Nanoseconds of a duration or of a system-clock time point since the epoch.
template <class T>
int64_t toNanos(const T& v) {
  if constexpr (IsSysTime<T>::value) {
    return toNanos(v.time_since_epoch());
  } else {
    using R = std::ratio_divide<typename T::period, std::nano>;
    return scaleClamped<R::num, R::den>(static_cast<int64_t>(v.count()), std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max());
  }
}

// The duration or time point of `ns` nanoseconds (since the epoch).
template <class T>
T fromNanos(int64_t ns) {
  if constexpr (IsSysTime<T>::value) {
    return T(fromNanos<typename T::duration>(ns));
  } else {
    using Rep = typename T::rep;
    using R = std::ratio_divide<std::nano, typename T::period>;
    int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    if constexpr (sizeof(Rep) < sizeof(int64_t) || std::is_unsigned_v<Rep>) {
      lo = static_cast<int64_t>(std::numeric_limits<Rep>::min());
      if constexpr (sizeof(Rep) < sizeof(int64_t)) hi = static_cast<int64_t>(std::numeric_limits<Rep>::max());
    }
    return T(static_cast<Rep>(scaleClamped<R::num, R::den>(ns, lo, hi)));
  }
}

template <class T>
constexpr NativeKind kindOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_enum_v<U>) {
    return kindOf<std::underlying_type_t<U>>();
  } else if constexpr (std::is_same_v<U, bool>) {
    return NativeKind::Bool;
  } else if constexpr (std::is_same_v<U, int8_t>) {
    return NativeKind::Int8;
  } else if constexpr (std::is_same_v<U, int16_t>) {
    return NativeKind::Int16;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return NativeKind::Int32;
  } else if constexpr (std::is_same_v<U, int64_t>) {
    return NativeKind::Int64;
  } else if constexpr (std::is_same_v<U, uint8_t>) {
    return NativeKind::Uint8;
  } else if constexpr (std::is_same_v<U, uint16_t>) {
    return NativeKind::Uint16;
  } else if constexpr (std::is_same_v<U, uint32_t>) {
    return NativeKind::Uint32;
  } else if constexpr (std::is_same_v<U, uint64_t>) {
    return NativeKind::Uint64;
  } else if constexpr (std::is_same_v<U, char>) {
    return std::is_signed_v<char> ? NativeKind::Int8 : NativeKind::Uint8;
  } else if constexpr (std::is_integral_v<U> && !kIsCharType<U> && sizeof(U) <= 8) {
    return std::is_signed_v<U> ? NativeKind::Int : NativeKind::Uint;
  } else if constexpr (std::is_same_v<U, float>) {
    return NativeKind::Float32;
  } else if constexpr (std::is_same_v<U, double>) {
    return NativeKind::Float64;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return NativeKind::String;
  } else if constexpr (std::is_same_v<U, util::Bytes>) {
    return NativeKind::Bytes;
  } else if constexpr (IsSysTime<U>::value) {
    return NativeKind::Time;
  } else if constexpr (IsIntDuration<U>::value) {
    return NativeKind::Duration;
  } else if constexpr (Described<U>) {
    return NativeKind::Struct;
  } else {
    return NativeKind::Other;
  }
}

// The canonical value type of a kind (void when the kind has none).
template <NativeKind K>
struct Canonical {
  using type = void;
};
#define ORVN_DB_CANONICAL(K, T) \
  template <>                   \
  struct Canonical<NativeKind::K> { using type = T; }
ORVN_DB_CANONICAL(Bool, bool);
ORVN_DB_CANONICAL(Int, int64_t);
ORVN_DB_CANONICAL(Int8, int8_t);
ORVN_DB_CANONICAL(Int16, int16_t);
ORVN_DB_CANONICAL(Int32, int32_t);
ORVN_DB_CANONICAL(Int64, int64_t);
ORVN_DB_CANONICAL(Uint, uint64_t);
ORVN_DB_CANONICAL(Uint8, uint8_t);
ORVN_DB_CANONICAL(Uint16, uint16_t);
ORVN_DB_CANONICAL(Uint32, uint32_t);
ORVN_DB_CANONICAL(Uint64, uint64_t);
ORVN_DB_CANONICAL(Float32, float);
ORVN_DB_CANONICAL(Float64, double);
ORVN_DB_CANONICAL(String, std::string);
ORVN_DB_CANONICAL(Bytes, util::Bytes);
ORVN_DB_CANONICAL(Time, int64_t);
ORVN_DB_CANONICAL(Duration, int64_t);
#undef ORVN_DB_CANONICAL

template <class T>
using CanonicalOf = typename Canonical<kindOf<T>()>::type;

// The compiler's spelling of T, taken from the signature of this function.
template <class T>
constexpr std::string_view prettyTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t b = p.find("T = ");
  if (b == std::string_view::npos) return "?";
  b += 4;
  size_t e = p.find("; std::string_view", b);
  if (e == std::string_view::npos) e = p.rfind(']');
  if (e == std::string_view::npos || e < b) return p.substr(b);
  return p.substr(b, e - b);
}

template <class T>
constexpr std::string_view typeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8_t";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16_t";
  else if constexpr (std::is_same_v<U, int32_t>) return "int32_t";
  else if constexpr (std::is_same_v<U, int64_t>) return "int64_t";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8_t";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16_t";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32_t";
  else if constexpr (std::is_same_v<U, uint64_t>) return "uint64_t";
  else if constexpr (std::is_same_v<U, char>) return "char";
  else if constexpr (std::is_same_v<U, long>) return "long";
  else if constexpr (std::is_same_v<U, unsigned long>) return "unsigned long";
  else if constexpr (std::is_same_v<U, long long>) return "long long";
  else if constexpr (std::is_same_v<U, unsigned long long>) return "unsigned long long";
  else if constexpr (std::is_same_v<U, float>) return "float";
  else if constexpr (std::is_same_v<U, double>) return "double";
  else if constexpr (std::is_same_v<U, std::string>) return "std::string";
  else if constexpr (std::is_same_v<U, util::Bytes>) return "std::vector<uint8_t>";
  else return prettyTypeName<U>();
}

template <class P>
struct MemberPtr;
template <class M, class C>
struct MemberPtr<M C::*> {
  using Member = M;
  using Class = C;
};

template <class M>
types::AnyValue getValue(const M& v) {
  using C = CanonicalOf<M>;
  if constexpr (std::is_void_v<C>) {
    return types::AnyValue();
  } else if constexpr (IsSysTime<std::remove_cv_t<M>>::value || IsIntDuration<std::remove_cv_t<M>>::value) {
    return types::AnyValue(std::in_place_type<int64_t>, toNanos(v));
  } else {
    return types::AnyValue(std::in_place_type<C>, static_cast<C>(v));
  }
}

template <class S, auto P>
types::AnyValue getField(const void* record) {
  return getValue(static_cast<const S*>(record)->*P);
}

template <class S, auto P>
void setField(void* record, const types::AnyValue& v) {
  using M = typename MemberPtr<decltype(P)>::Member;
  using C = CanonicalOf<M>;
  if constexpr (!std::is_const_v<M> && !std::is_void_v<C>) {
    if (const C* c = std::get_if<C>(&v)) {
      if constexpr (IsSysTime<M>::value || IsIntDuration<M>::value) {
        static_cast<S*>(record)->*P = fromNanos<M>(*c);
      } else {
        static_cast<S*>(record)->*P = static_cast<M>(*c);
      }
    }
  }
}

inline types::AnyValue getNothing(const void*) { return types::AnyValue(); }
inline void setNothing(void*, const types::AnyValue&) {}

template <class T>
const RecordDesc& describedRecord() {
  return orvnModelDesc(TypeTag<T>{});
}

template <class S, auto P>
void* memberAddress(void* record) {
  return &(static_cast<S*>(record)->*P);
}

template <class S, class B>
void* baseAddress(void* record) {
  return static_cast<B*>(static_cast<S*>(record));
}

// ORVN_FIELD(member, annotation)
template <class S, auto P>
struct FieldEntry {
  using Ptr = MemberPtr<decltype(P)>;
  static_assert(std::is_member_object_pointer_v<decltype(P)>, "orvn: ORVN_FIELD needs a data member");
  static_assert(std::is_base_of_v<typename Ptr::Class, S>,
                "orvn: the member belongs to a type the record does not derive from");
  using Member = typename Ptr::Member;

  const char* name;
  const char* tag;

  FieldDesc desc() const {
    FieldDesc d;
    d.Name = name;
    d.Tag = tag;
    d.Kind = kindOf<Member>();
    d.TypeName = typeName<Member>();
    d.Settable = !std::is_const_v<Member> && !std::is_void_v<CanonicalOf<Member>>;
    d.Get = &getField<S, P>;
    d.Set = &setField<S, P>;
    return d;
  }
};

// ORVN_EMBED(BaseType)
template <class S, class B>
struct EmbedBase {
  static_assert(std::is_base_of_v<B, S> && !std::is_same_v<B, S>, "orvn: ORVN_EMBED needs a base of the record");
  static_assert(Described<B>, "orvn: an embedded record must be described with ORVN_MODEL");

  const char* name;
  const char* tag = "";

  FieldDesc desc() const {
    FieldDesc d;
    d.Name = name;
    d.Kind = NativeKind::Struct;
    d.TypeName = name;
    d.Embedded = &describedRecord<B>;
    d.Inner = &baseAddress<S, B>;
    d.Get = &getNothing;
    d.Set = &setNothing;
    return d;
  }
};

// ORVN_EMBED_MEMBER(member)
template <class S, auto P>
struct EmbedMember {
  using Ptr = MemberPtr<decltype(P)>;
  static_assert(std::is_member_object_pointer_v<decltype(P)>, "orvn: ORVN_EMBED_MEMBER needs a data member");
  static_assert(std::is_base_of_v<typename Ptr::Class, S>,
                "orvn: the member belongs to a type the record does not derive from");
  using Member = typename Ptr::Member;
  static_assert(!std::is_const_v<Member>, "orvn: an embedded record member must not be const");
  static_assert(Described<Member>, "orvn: an embedded record must be described with ORVN_MODEL");

  const char* name;
  const char* tag = "";

  FieldDesc desc() const {
    FieldDesc d;
    d.Name = name;
    d.Kind = NativeKind::Struct;
    d.TypeName = typeName<Member>();
    d.Embedded = &describedRecord<Member>;
    d.Inner = &memberAddress<S, P>;
    d.Get = &getNothing;
    d.Set = &setNothing;
    return d;
  }
};

template <class Tuple>
constexpr bool distinctNames(const Tuple& entries) {
  return std::apply(
      [](const auto&... s) {
        std::string_view names[] = {std::string_view(s.name)..., std::string_view()};
        constexpr size_t n = sizeof...(s);
        for (size_t i = 0; i < n; i++) {
          for (size_t j = i + 1; j < n; j++) {
            if (names[i] == names[j]) return false;
          }
        }
        return true;
      },
      entries);
}

template <class Tuple>
RecordDesc buildRecord(const char* name, const Tuple& entries) {
  RecordDesc r;
  r.Name = name;
  r.Kind = NativeKind::Struct;
  std::apply([&](const auto&... s) { (r.Fields.push_back(s.desc()), ...); }, entries);
  return r;
}

}  // namespace detail

// The description of T: its ORVN_MODEL description for a record type, and a
// description without entries naming T's kind for the value types (numbers,
// text, byte arrays), which ParseModel rejects at run time. Any other class
// must be described.
template <class T>
const RecordDesc& Describe() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::Described<U>) {
    return detail::describedRecord<U>();
  } else {
    static_assert(!std::is_class_v<U> || detail::kindOf<U>() != NativeKind::Other,
                  "orvn: describe this record type with ORVN_MODEL");
    static const RecordDesc desc{detail::typeName<U>(), detail::kindOf<U>(), {}};
    return desc;
  }
}

}  // namespace orvn::DB

#define ORVN_MODEL(T, ...)                                                                                 \
  [[maybe_unused]] inline const ::orvn::DB::RecordDesc& orvnModelDesc(::orvn::DB::TypeTag<T>) {            \
    using OrvnSelf [[maybe_unused]] = T;                                                                   \
    static constexpr auto orvnEntries = ::std::make_tuple(__VA_ARGS__);                                      \
    static_assert(::orvn::DB::detail::distinctNames(orvnEntries), "orvn: an entry of " #T " is listed twice"); \
    static const ::orvn::DB::RecordDesc orvnDesc = ::orvn::DB::detail::buildRecord(#T, orvnEntries);         \
    return orvnDesc;                                                                                       \
  }

#define ORVN_FIELD(member, ...) \
  ::orvn::DB::detail::FieldEntry<OrvnSelf, &OrvnSelf::member> { #member, "" __VA_ARGS__ }
#define ORVN_EMBED(BaseType) \
  ::orvn::DB::detail::EmbedBase<OrvnSelf, BaseType> { #BaseType }
#define ORVN_EMBED_MEMBER(member) \
  ::orvn::DB::detail::EmbedMember<OrvnSelf, &OrvnSelf::member> { #member }

// ctest-label: model
#include "orvn/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app {

// Its columns come out as _id, Name, Age, Score, Dept, the key of the embedded base first.
// ActiveColumnsFilter compares against that order, so moving a field in the model changes its
// expectations.
struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
  std::string Dept;
};
ORVN_MODEL(Employee,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Score, "8byte"),
           ORVN_FIELD(Dept, "16byte"))

struct Order : orvn::DB::BaseModel {
  int64_t EmployeeID = 0;
};
ORVN_MODEL(Order, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(EmployeeID, "8byte"))

struct Conv : orvn::DB::BaseModel {
  std::string Name;
  int64_t Neg = 0;
  // Sits in an integer column, so the fraction is lost on the way in: 2.75 is stored as 2 and read
  // back as 2.0.
  double Real = 0;
  // An integer in a byte column: the value takes the first eight bytes, high byte first, and the
  // rest stay zero.
  int64_t Num = 0;
  bool Flag = false;
  // A dynamic column takes text and byte arrays; a number put in one is stored as an empty array.
  int64_t DynNum = 0;
  std::vector<uint8_t> Blob;
  // The column is named "code" while the field is "Code". The tests rely on the difference in case
  // to show that rows are matched by column name.
  std::string Code;
};
ORVN_MODEL(Conv,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Neg, "8byte"),
           ORVN_FIELD(Real, "8byte"),
           ORVN_FIELD(Num, "16byte"),
           ORVN_FIELD(Flag),
           ORVN_FIELD(DynNum, "dynamic"),
           ORVN_FIELD(Blob),
           ORVN_FIELD(Code, "code,16byte"))

enum class Level : int16_t { Low, High };

// One field of every kind a value can be written into.
struct Sink : orvn::DB::BaseModel {
  // The numbers start at 11, and the text, blob and boolean below also start non-zero, so a value
  // that a field refuses can be told from one written as zero.
  int8_t I8 = 11;
  uint16_t U16 = 11;
  int32_t I32 = 11;
  int64_t I64 = 11;
  uint64_t U64 = 11;
  float F32 = 11;
  double F64 = 11;
  bool B = true;
  std::string S = "init";
  std::vector<uint8_t> Bl = {9};
  long long LL = 11;
  unsigned long long ULL = 11;
  Level Lvl = Level::Low;
  // A const member can be found and read, but it is not offered as settable, so a row that carries
  // a value for it leaves 9 in place.
  const int32_t Fixed = 9;
};
ORVN_MODEL(Sink,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(I8),
           ORVN_FIELD(U16),
           ORVN_FIELD(I32),
           ORVN_FIELD(I64),
           ORVN_FIELD(U64),
           ORVN_FIELD(F32),
           ORVN_FIELD(F64),
           ORVN_FIELD(B),
           ORVN_FIELD(S),
           ORVN_FIELD(Bl),
           ORVN_FIELD(LL, "8byte"),
           ORVN_FIELD(ULL, "8byte"),
           ORVN_FIELD(Lvl),
           ORVN_FIELD(Fixed))

struct Audit {
  std::string By;
};
ORVN_MODEL(Audit, ORVN_FIELD(By, "16byte"))

// Key as a member record, fields in a base and in a member record.
struct Document : Audit {
  std::string Title;
  // The primary key lies inside a member record instead of a base, so reading or setting it has to
  // go through this member's offset in Document.
  orvn::DB::BaseModel Key;
  // Gives Document a second field named By, next to the inherited one. A look-up by name takes the
  // inherited one because the model embeds the base Audit before this member.
  Audit Reviewed;
};
ORVN_MODEL(Document,
           ORVN_FIELD(Title, "16byte"),
           ORVN_EMBED(Audit),
           ORVN_EMBED_MEMBER(Key),
           ORVN_EMBED_MEMBER(Reviewed))

struct Series : orvn::DB::TimeSeriesModel {
  int32_t V = 0;
};
ORVN_MODEL(Series, ORVN_EMBED(orvn::DB::TimeSeriesModel), ORVN_FIELD(V))

struct Empty {};
ORVN_MODEL(Empty)

}  // namespace app

namespace orvn::DB {
namespace {

using types::AnyValue;
using util::Bytes;

// Cuts as well as fills, since resize shortens a longer text: the 22-character "field name, not
// column" padded to 16 keeps its first 16 characters. A literal passed here ends at its first zero
// byte.
Bytes Padded(std::string_view s, size_t size) {
  Bytes b(s.begin(), s.end());
  b.resize(size, 0);
  return b;
}

template <class T>
const ModelInfo& Model() {
  const ModelInfo* m = nullptr;
  // A parse error is recorded as a test failure without stopping the test. The static empty model
  // then gives callers a reference that stays valid, though the checks that follow will probably
  // fail too.
  util::Error err = ParseModel<T>(&m);
  if (err) ADD_FAILURE() << err.message();
  static const ModelInfo kNone;
  return m ? *m : kNone;
}

// Gives the first value under the name, as a pointer into the row that is good until the row
// changes, or nullptr when the column is absent. Callers that dereference the result directly need
// the column to be present.
const AnyValue* ValueOf(const types::Row& row, std::string_view col) {
  for (const auto& fv : row) {
    if (fv.FieldName == col) return &fv.Value;
  }
  return nullptr;
}

TEST(ConvertTest, RecordToEngineValuesAndBack) {
  const ModelInfo& model = Model<app::Conv>();
  app::Conv rec;
  rec.ID = 7;
  rec.Name = "Emp0000001";
  rec.Neg = -5;
  rec.Real = 2.75;
  rec.Num = 7;
  rec.Flag = true;
  rec.DynNum = 123;
  rec.Blob = {1, 0, 2};
  rec.Code = "ABC";

  types::Row row;
  ASSERT_TRUE(structToFieldValues(rec, model, nullptr, &row).ok());
  // The stored form follows the column, not the C++ member: -5 in an 8-byte column becomes the
  // unsigned number with the same bits, 0xFFFFFFFFFFFFFFFB, and a bool becomes an unsigned byte.
  struct Case {
    const char* col;
    AnyValue stored;
  } cases[] = {
      {"_id", uint64_t{7}},
      {"Name", Padded("Emp0000001", 32)},
      {"Neg", uint64_t{0xFFFFFFFFFFFFFFFB}},
      {"Real", uint64_t{2}},
      {"Num", Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Flag", uint8_t{1}},
      {"DynNum", Bytes{}},
      {"Blob", Bytes{1, 0, 2}},
      {"code", Padded("ABC", 16)},
  };
  // Stops the test on a wrong count, because the loop below uses the row's index to read the
  // cases.
  ASSERT_EQ(row.size(), std::size(cases));
  for (size_t i = 0; i < row.size(); i++) {
    SCOPED_TRACE(cases[i].col);
    EXPECT_EQ(row[i].FieldName, cases[i].col) << "one value per field, in AllFields order";
    EXPECT_EQ(row[i].Value, cases[i].stored);
  }

  app::Conv back;
  ASSERT_TRUE(fieldValuesToStruct(row, model, &back).ok());
  EXPECT_EQ(back.ID, 7u);
  EXPECT_EQ(back.Name, "Emp0000001") << "zero fill is not read back";
  EXPECT_EQ(back.Neg, -5);
  EXPECT_EQ(back.Real, 2.0);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Blob, (Bytes{1, 0, 2})) << "byte arrays keep their zero bytes";
  EXPECT_EQ(back.Code, "ABC");

  rec.Flag = false;
  rec.Name = std::string(40, 'x');
  // The record is passed by pointer this time, and the row still holds the first conversion.
  // ValueOf returns the first match, so the checks below pass only if the old values have been
  // replaced.
  ASSERT_TRUE(structToFieldValues(&rec, model, nullptr, &row).ok());
  EXPECT_EQ(*ValueOf(row, "Flag"), AnyValue(uint8_t{0}));
  EXPECT_EQ(*ValueOf(row, "Name"), AnyValue(Bytes(32, 'x'))) << "longer text is cut to the column";
  // Set to true first so that the false expected below must have come from the row.
  back.Flag = true;
  ASSERT_TRUE(fieldValuesToStruct(row, model, &back).ok());
  EXPECT_FALSE(back.Flag);
  EXPECT_EQ(back.Name, std::string(32, 'x'));
}

TEST(ConvertTest, NormalizeValueByFieldType) {
  // Only the type code is filled in, which is enough for normalizeValue to choose the target form
  // in these cases.
  auto fd = [](types::FieldType t) {
    FieldDef d;
    d.FieldType = t;
    return d;
  };
  // Narrow integers keep the low bits: 300 is 0x12C, whose low byte 0x2C is 44. Widening follows
  // the sign of the source kind, so int8 -2 fills the upper bytes with 0xFF while uint32
  // 0xFFFFFFFF fills them with zeros.
  struct Case {
    const char* what;
    AnyValue in;
    types::FieldType type;
    AnyValue want;
  } cases[] = {
      {"-1 in int8", int64_t{-1}, 1, uint8_t{0xFF}},
      {"300 in int8 keeps the low byte", int32_t{300}, 1, uint8_t{44}},
      {"true in int8", true, 1, uint8_t{1}},
      {"-1 in int16", int64_t{-1}, 2, int16_t{-1}},
      {"0x12345 in int16", uint32_t{0x12345}, 2, int16_t{0x2345}},
      {"-1 in int32", int8_t{-1}, 3, int32_t{-1}},
      {"-1 in int64 is all ones", int16_t{-1}, 4, std::numeric_limits<uint64_t>::max()},
      {"uint8 255 zero-extends", uint8_t{255}, 4, uint64_t{255}},
      {"float truncates", 2.75f, 4, uint64_t{2}},
      {"text in int64 is 0", std::string("12"), 4, uint64_t{0}},
      {"7 in 16byte", int64_t{7}, 5,
       Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"-2 in 16byte sign-extends", int8_t{-2}, 5,
       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"uint32 in 16byte zero-extends", uint32_t{0xFFFFFFFF}, 5,
       Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"float in 16byte is zeros", 2.5, 5, Bytes(16, 0)},
      {"bool in 16byte is zeros", true, 5, Bytes(16, 0)},
      {"text in 64byte", std::string("Eng"), 7, Padded("Eng", 64)},
      {"bytes in 256byte", Bytes{1, 2}, 9, Padded("\x01\x02", 256)},
      {"text in dynamic", std::string("a\0b", 3), 10, Bytes{'a', 0, 'b'}},
      {"bytes in dynamic unchanged", Bytes{0, 0}, 10, Bytes{0, 0}},
      {"number in dynamic is empty", int64_t{7}, 10, Bytes{}},
      {"unknown type leaves the value", int64_t{-3}, 99, int64_t{-3}},
  };
  // Comparing two variants compares the kind held before the value, so a result of int64 -1 would
  // not pass for int32 -1. The cases therefore check the engine kind as well as the number.
  for (const auto& c : cases) EXPECT_EQ(normalizeValue(c.in, fd(c.type)), c.want) << c.what;
}

TEST(ConvertTest, ZeroValues) {
  // Byte columns get zeros over their full width. The dynamic type and the unregistered code 42
  // both give 12 zero bytes, unlike a number normalized into a dynamic column, which gives an
  // empty array.
  struct Case {
    types::FieldType type;
    AnyValue want;
  } cases[] = {
      {1, uint8_t{0}}, {2, int16_t{0}},     {3, int32_t{0}},     {4, uint64_t{0}},
      {5, Bytes(16, 0)}, {9, Bytes(256, 0)}, {10, Bytes(12, 0)}, {42, Bytes(12, 0)},
  };
  for (const auto& c : cases) {
    FieldDef fd;
    fd.FieldType = c.type;
    // Cast to int because a one-byte type code would be streamed as a character.
    EXPECT_EQ(zeroValue(fd), c.want) << int(c.type);
  }
}

TEST(ConvertTest, ToUint64) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Negative fractions are cut toward zero and then kept as signed bits, so -2.75 gives the bits
  // of -2. Values from 2^63 up do not fit a signed integer and need their own path: 1.5 * 2^63 is
  // 2^63 + 2^62. Converting NaN or an out-of-range double directly is undefined in C++, so the
  // results for those are fixed here.
  struct Case {
    const char* what;
    AnyValue in;
    uint64_t want;
  } cases[] = {
      {"int8 -1", int8_t{-1}, kMax},
      {"int32 min", std::numeric_limits<int32_t>::min(), 0xFFFFFFFF80000000},
      {"int64 -5", int64_t{-5}, 0xFFFFFFFFFFFFFFFB},
      {"uint8", uint8_t{200}, 200},
      {"uint16", uint16_t{0xFFFF}, 0xFFFF},
      {"uint64 max", kMax, kMax},
      {"2.75", 2.75, 2},
      {"-2.75", -2.75, static_cast<uint64_t>(int64_t{-2})},
      {"float 3.9", 3.9f, 3},
      {"2^63", 9223372036854775808.0, kTop},
      {"1.5 * 2^63", 13835058055282163712.0, kTop | (kTop >> 1)},
      {"NaN", std::nan(""), 0},
      {"above 2^64 clamps", 1e30, kMax},
      {"below -2^63 clamps", -1e30, kTop},
      {"true", true, 1},
      {"false", false, 0},
      {"text", std::string("7"), 0},
      {"bytes", Bytes{7}, 0},
      {"nothing", AnyValue(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(toUint64(c.in), c.want) << c.what;
  // The narrowing helpers keep the low bits: 0x18000 loses its top bit and leaves 0x8000, which is
  // -32768 as a signed 16-bit number. The 8-bit form is unsigned, so -1 reads as 0xFF.
  EXPECT_EQ(toInt8(int64_t{-1}), 0xFF);
  EXPECT_EQ(toInt16(uint64_t{0x18000}), int16_t(-32768));
  EXPECT_EQ(toInt32(-1.5), -1);
}

TEST(ConvertTest, FixedAndVariableBytes) {
  EXPECT_EQ(toFixedBytes(std::string("abcdef"), 4), (Bytes{'a', 'b', 'c', 'd'}));
  // Integers are laid out high byte first and then cut at the end, so four bytes of
  // 0x0102030405060708 are 1, 2, 3, 4. A small number stored this way would lose its value.
  EXPECT_EQ(toFixedBytes(int64_t{0x0102030405060708}, 4), (Bytes{1, 2, 3, 4})) << "short sizes keep the high bytes";
  EXPECT_EQ(toFixedBytes(int64_t{1}, 0), Bytes{});
  EXPECT_EQ(toBytes(std::string("hi")), (Bytes{'h', 'i'}));
  EXPECT_EQ(toBytes(1.0), Bytes{});
}

TEST(ConvertTest, SetFieldFromEngineValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* field;
    AnyValue value;
    // Get returns a fixed kind per member: long long reads as int64 and the enum as its int16
    // base. Doubles pass through 64 bits before narrowing: 1e30 clamps to all ones, whose low byte
    // is -1 in I8, and 65537.9 becomes 65537, or 0x10001, which leaves 1 in U16.
    AnyValue want;  // the field afterwards, in its canonical form
  } cases[] = {
      {"I8", uint8_t{0xFF}, int8_t{-1}},
      {"I8", int64_t{300}, int8_t{44}},
      {"U16", int16_t{-1}, uint16_t{0xFFFF}},
      {"I32", uint64_t{0xFFFFFFFFFFFFFFFB}, int32_t{-5}},
      {"I64", uint64_t{0xFFFFFFFFFFFFFFFB}, int64_t{-5}},
      {"U64", int32_t{-1}, kMax},
      {"F32", int32_t{3}, 3.0f},
      {"F64", uint64_t{2}, 2.0},
      {"F64", 2.5, 2.5},
      {"F32", 0.25, 0.25f},
      {"I64", -2.75, int64_t{-2}},
      {"I8", 1e30, int8_t{-1}},
      {"U64", -1.0, kMax},
      {"U16", 65537.9, uint16_t{1}},
      {"B", uint8_t{0}, false},
      {"B", int64_t{2}, true},
      {"B", true, true},
      {"B", 0.0, true},  // floating-point values leave booleans alone
      {"S", Bytes{'a', 'b', 0, 0}, std::string("ab")},
      {"S", Bytes{'a', 'b', 'c'}, std::string("abc")},
      {"S", std::string("xy"), std::string("xy")},
      {"S", uint64_t{5}, std::string("init")},
      {"Bl", Bytes{0, 1, 0}, Bytes{0, 1, 0}},
      {"Bl", std::string("no"), Bytes{9}},
      {"I64", std::string("12"), int64_t{11}},
      {"I64", true, int64_t{11}},
      {"I64", AnyValue(), int64_t{11}},
      {"LL", uint64_t{0xFFFFFFFFFFFFFFFD}, int64_t{-3}},
      {"ULL", int64_t{-1}, kMax},
      {"Lvl", int16_t{1}, int16_t{1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A new record for every case, so the defaults show which values were ignored.
    app::Sink s;
    auto f = findSettableField(&s, c.field, Describe<app::Sink>());
    ASSERT_TRUE(f.has_value());
    // A value of an unsuitable kind is not an error: text offered to an integer field returns ok
    // and leaves the field at 11.
    EXPECT_TRUE(setFieldFromValue(*f, c.value, FieldDef{}).ok());
    EXPECT_EQ(f->Get(), c.want);
  }
  app::Sink s;
  auto lvl = findSettableField(&s, "Lvl", Describe<app::Sink>());
  setIntField(*lvl, 1);
  EXPECT_EQ(s.Lvl, app::Level::High);
}

TEST(ConvertTest, FieldValuesToStructMatchesByColumnAndKeepsTheRest) {
  const ModelInfo& model = Model<app::Conv>();
  app::Conv rec;
  // Values the row must not disturb: it has no entry for Neg, and its "Code" entry uses the
  // field's name where the column is "code".
  rec.Neg = 99;
  rec.Code = "keep";
  types::Row row = {
      {"Name", std::string("first")},
      {"Name", Bytes{'s', 'e', 'c', 'o', 'n', 'd', 0}},
      {"Code", Padded("field name, not column", 16)},
      {"Unknown", uint64_t{1}},
      {"_id", uint64_t{3}},
  };
  ASSERT_TRUE(fieldValuesToStruct(row, model, &rec).ok());
  EXPECT_EQ(rec.Name, "second") << "the later value of a name wins";
  EXPECT_EQ(rec.Code, "keep") << "values are matched by column name";
  EXPECT_EQ(rec.Neg, 99) << "a field without a value is left alone";
  EXPECT_EQ(rec.ID, 3u);

  // A wide row (looked up through a map) behaves the same.
  for (int i = 0; i < 30; i++) row.push_back({"pad" + std::to_string(i), uint64_t(i)});
  // These come after the earlier entries, so the map has to let a later duplicate win, just as the
  // short row did. The lower-case "code" now matches the column, and Code finally changes from
  // "keep".
  row.push_back({"Name", Padded("third", 32)});
  row.push_back({"code", Padded("col", 16)});
  ASSERT_TRUE(fieldValuesToStruct(row, model, &rec).ok());
  EXPECT_EQ(rec.Name, "third");
  EXPECT_EQ(rec.Code, "col");
  EXPECT_EQ(rec.Neg, 99);

  app::Sink sink;
  const ModelInfo& sinkModel = Model<app::Sink>();
  // The const field comes first in the row, so I32 being written shows that skipping it does not
  // end the conversion.
  ASSERT_TRUE(fieldValuesToStruct(types::Row{{"Fixed", int32_t{5}}, {"I32", int32_t{5}}}, sinkModel, &sink).ok());
  EXPECT_EQ(sink.Fixed, 9) << "const members are not written";
  EXPECT_EQ(sink.I32, 5);
}

TEST(ConvertTest, ActiveColumnsFilter) {
  const ModelInfo& model = Model<app::Employee>();
  app::Employee e;
  e.ID = 1;
  e.Age = 30;
  struct Case {
    const char* what;
    // No set and an empty set mean opposite things: the first selects every column, the second
    // none. Names the model does not have, such as "Gone", are ignored.
    std::optional<ColumnSet> active;
    std::vector<std::string> cols;
  } cases[] = {
      {"none given", std::nullopt, {"_id", "Name", "Age", "Score", "Dept"}},
      {"subset, in model order", ColumnSet{"Age", "_id", "Gone"}, {"_id", "Age"}},
      {"empty", ColumnSet{}, {}},
  };
  for (const auto& c : cases) {
    types::Row row;
    ASSERT_TRUE(structToFieldValues(e, model, c.active ? &*c.active : nullptr, &row).ok());
    std::vector<std::string> cols;
    for (const auto& fv : row) cols.push_back(fv.FieldName);
    EXPECT_EQ(cols, c.cols) << c.what;
  }
}

TEST(ConvertTest, PrimaryKey) {
  const ModelInfo& emp = Model<app::Employee>();
  app::Employee e;
  EXPECT_EQ(getPKValue(e, emp), 0u);
  setPKValue(&e, emp, 42);
  EXPECT_EQ(e.ID, 42u);
  EXPECT_EQ(getPKValue(&e, emp), 42u);

  const ModelInfo& doc = Model<app::Document>();
  app::Document d;
  setPKValue(&d, doc, 7);
  EXPECT_EQ(d.Key.ID, 7u) << "key record held as a member";
  EXPECT_EQ(getPKValue(d, doc), 7u);

  const ModelInfo& series = Model<app::Series>();
  app::Series s;
  // A time series model is keyed by its timestamp, so the same call writes TS here.
  setPKValue(&s, series, 1700000000);
  EXPECT_EQ(s.TS, 1700000000u);

  const ModelInfo& empty = Model<app::Empty>();
  app::Empty none;
  // Empty has no key field, yet its model has an _id column. Setting the key has nowhere to write
  // and does nothing, while conversion to a row still yields that column with a zero.
  setPKValue(&none, empty, 5);
  EXPECT_EQ(getPKValue(none, empty), 0u) << "a synthesized key is not part of the record";
  types::Row row;
  ASSERT_TRUE(structToFieldValues(none, empty, nullptr, &row).ok());
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].FieldName, "_id");
  EXPECT_EQ(row[0].Value, AnyValue(uint64_t{0})) << "missing record fields give the zero value";

  app::Order o;
  // A non-zero key of its own makes the mismatch visible: reading through Employee's model must
  // give 0, not 9, and writing must leave 9. Neither call reports an error, unlike the row
  // conversions in ShapeErrors.
  o.ID = 9;
  EXPECT_EQ(getPKValue(o, emp), 0u) << "a record of another type has no key under this model";
  setPKValue(&o, emp, 1);
  EXPECT_EQ(o.ID, 9u);
}

TEST(ConvertTest, FindFieldWalksOwnFieldsThenEmbeddedInOrder) {
  app::Document d;
  d.Title = "t";
  // Different texts in the two By fields show which one the search reached.
  d.By = "base";
  d.Reviewed.By = "member";
  const RecordDesc& type = Describe<app::Document>();
  struct Case {
    const char* name;
    std::optional<AnyValue> want;
  } cases[] = {
      {"Title", AnyValue(std::string("t"))},
      {"By", AnyValue(std::string("base"))},  // first embedded record in declaration order
      {"ID", AnyValue(uint64_t{0})},
      {"Reviewed", std::nullopt},  // an embedded record is walked, not a field itself
      {"Nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = findField(static_cast<const void*>(&d), c.name, type);
    // Presence is checked first, with a stop on mismatch, so that the expected value is not
    // dereferenced when it is absent.
    ASSERT_EQ(f.has_value(), c.want.has_value());
    if (f) {
      EXPECT_EQ(f->Get(), *c.want);
    }
  }
  app::Sink s;
  EXPECT_TRUE(findField(static_cast<void*>(&s), "Fixed", Describe<app::Sink>()).has_value());
  EXPECT_FALSE(findSettableField(&s, "Fixed", Describe<app::Sink>()).has_value());
}

TEST(ConvertTest, ShapeErrors) {
  const ModelInfo& emp = Model<app::Employee>();
  types::Row row;
  struct Case {
    const char* what;
    // The calls run while the table is being built, in order, and share one row. That row is still
    // empty when it is given to fieldValuesToStruct, so a bad target is refused even with no
    // values to write.
    util::Error err;
    const char* message;
  } cases[] = {
      {"null record", structToFieldValues(static_cast<app::Employee*>(nullptr), emp, nullptr, &row),
       "orvn: expected struct, got invalid"},
      {"number", structToFieldValues(5, emp, nullptr, &row), "orvn: expected struct, got int32"},
      {"text", structToFieldValues(std::string("x"), emp, nullptr, &row), "orvn: expected struct, got string"},
      {"other record type", structToFieldValues(app::Order{}, emp, nullptr, &row),
       "orvn: record type Order does not match model Employee"},
      {"null target", fieldValuesToStruct(row, emp, static_cast<app::Employee*>(nullptr)),
       "orvn: obj must be a pointer to struct"},
      {"number target", [&] {
         int n = 0;
         return fieldValuesToStruct(row, emp, &n);
       }(),
       "orvn: obj must be a pointer to struct"},
      {"other record target", [&] {
         app::Order o;
         return fieldValuesToStruct(row, emp, &o);
       }(),
       "orvn: record type Order does not match model Employee"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.message) << c.what;
  EXPECT_TRUE(row.empty()) << "a refused record leaves the output alone";
}

}  // namespace
}  // namespace orvn::DB

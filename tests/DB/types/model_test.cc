// ctest-label: model
#include "orvn/model.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace app {

// The console program's two record types.
struct Employee : orvn::DB::BaseModel {
  // Tagged "32byte", which ConsoleRecords expects to give type code 6 and 32 bytes of the row.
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
  int64_t Amount = 0;
  int64_t Status = 0;
};
ORVN_MODEL(Order,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(EmployeeID, "8byte"),
           ORVN_FIELD(Amount, "8byte"),
           ORVN_FIELD(Status, "8byte"))

enum class Level : int16_t { Low, High };

// One field per annotation / native-kind case.
struct Tagged : orvn::DB::BaseModel {
  // The tag "age,8byte" renames the column and widens the field: the type code becomes 4, while an
  // untagged int32_t gets 3. The native kind stays Int32.
  int32_t ColAndWidth = 0;
  // A leading width is taken as the width, and the "age" behind it is then not taken as a name, so
  // the column keeps the field's own name.
  int32_t WidthThenName = 0;
  int32_t ColOnly = 0;
  // Of two widths the first counts: "16byte" gives code 5, and the later "8byte", which would give
  // 4, changes nothing.
  int64_t FirstWidthWins = 0;
  // The tag ",8byte" splits into an empty first part and "8byte". The empty part leaves the column
  // name as the field name, and the width still applies.
  std::string EmptyFirst;
  std::string TrailingComma;
  std::string Text;
  std::vector<uint8_t> Blob;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  // Plain char is signed on some platforms and unsigned on others, so the test picks the expected
  // kind with std::is_signed_v.
  char C = 0;
  uint16_t U16 = 0;
  // An enum is stored by its underlying type, here int16_t, hence kind Int16 and type code 2.
  Level Lvl = Level::Low;
  uint32_t U32 = 0;
  long long PlatformInt = 0;
  uint64_t U64 = 0;
  // Without a width this type is refused, as PlatformUint shows. The tag "dynamic" makes it
  // acceptable and gives code 10.
  unsigned long long PlatformUintWithWidth = 0;
  // A map has no native kind of its own (NativeKind::Other), yet an explicit width is enough for
  // it to parse: "128byte" gives code 8.
  std::map<int, int> MapWithWidth;
};
// The key record is listed last on purpose: 21 fields come before it, so ID lands at position 21
// of AllFields, and code that assumes a key at 0 would fail here.
ORVN_MODEL(Tagged,
           ORVN_FIELD(ColAndWidth, "age,8byte"),
           ORVN_FIELD(WidthThenName, "8byte,age"),
           ORVN_FIELD(ColOnly, "age"),
           ORVN_FIELD(FirstWidthWins, "age,16byte,8byte"),
           ORVN_FIELD(EmptyFirst, ",8byte"),
           ORVN_FIELD(TrailingComma, "64byte,"),
           ORVN_FIELD(Text),
           ORVN_FIELD(Blob),
           ORVN_FIELD(F32),
           ORVN_FIELD(F64),
           ORVN_FIELD(Flag),
           ORVN_FIELD(I8),
           ORVN_FIELD(U8),
           ORVN_FIELD(C),
           ORVN_FIELD(U16),
           ORVN_FIELD(Lvl),
           ORVN_FIELD(U32),
           ORVN_FIELD(PlatformInt),
           ORVN_FIELD(U64),
           ORVN_FIELD(PlatformUintWithWidth, "dynamic"),
           ORVN_FIELD(MapWithWidth, "128byte"),
           ORVN_EMBED(orvn::DB::BaseModel))

struct Series : orvn::DB::TimeSeriesModel {
  double Value = 0;
};
ORVN_MODEL(Series, ORVN_EMBED(orvn::DB::TimeSeriesModel), ORVN_FIELD(Value))

// Failures.
struct PlatformUint : orvn::DB::BaseModel {
  // A valid field ahead of the bad one, so the expected message "field Big: ..." shows that the
  // error names the field that failed and not the first one.
  int64_t Fine = 0;
  unsigned long long Big = 0;
};
ORVN_MODEL(PlatformUint, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Fine), ORVN_FIELD(Big))

struct Audit {
  int64_t CreatedAt = 0;
  std::string CreatedBy;
};
// The tag "by,16byte" makes the column "by" with type code 5, so records that embed Audit list a
// CreatedBy field under that column name.
ORVN_MODEL(Audit, ORVN_FIELD(CreatedAt), ORVN_FIELD(CreatedBy, "by,16byte"))

struct RecordField : orvn::DB::BaseModel {
  Audit Nested;  // a record listed as a plain field
};
ORVN_MODEL(RecordField, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Nested))

struct BadAudit {
  unsigned long long Stamp = 0;
};
ORVN_MODEL(BadAudit, ORVN_FIELD(Stamp))

struct EmbedsBad : orvn::DB::BaseModel {
  BadAudit Audit;
};
// ORVN_EMBED_MEMBER walks into the member's record, whereas the ORVN_FIELD on RecordField::Nested
// offers the record as one column and is refused.
ORVN_MODEL(EmbedsBad, ORVN_EMBED(orvn::DB::BaseModel), ORVN_EMBED_MEMBER(Audit))

// Embedded records walked in place, key record not first.
struct Document : Audit, orvn::DB::BaseModel {
  std::string Title;
  // A second Audit beside the base of the same type. Its columns CreatedAt and "by" then occur
  // twice in the model, and parsing accepts that.
  Audit Reviewed;
};
ORVN_MODEL(Document,
           ORVN_FIELD(Title, "64byte"),
           ORVN_EMBED(Audit),
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_EMBED_MEMBER(Reviewed))

// The key as an embedded member instead of a base.
struct MemberKey {
  orvn::DB::BaseModel Key;
  int32_t N = 0;
};
// N is listed before the key, so the key's PKIndex is 1 and not 0.
ORVN_MODEL(MemberKey, ORVN_FIELD(N), ORVN_EMBED_MEMBER(Key))

struct Keyless {
  int64_t A = 0;
};
// One ordinary field and no key record is an error, unlike Empty, which has no fields and is given
// a key.
ORVN_MODEL(Keyless, ORVN_FIELD(A))

struct TwoKeys : orvn::DB::BaseModel, orvn::DB::TimeSeriesModel {
  int64_t A = 0;
};
ORVN_MODEL(TwoKeys, ORVN_EMBED(orvn::DB::BaseModel), ORVN_EMBED(orvn::DB::TimeSeriesModel), ORVN_FIELD(A))

// A key record nested one level down is an ordinary record.
struct Person : orvn::DB::BaseModel {
  std::string Name;
};
ORVN_MODEL(Person, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name))
struct Manager : Person {
  int64_t Reports = 0;
};
ORVN_MODEL(Manager, ORVN_EMBED(Person), ORVN_FIELD(Reports))

struct Empty {};
ORVN_MODEL(Empty)

}  // namespace app

namespace orvn::DB {
namespace {

struct ColExpect {
  std::string name;
  std::string col;
  types::FieldType type;
};

// Fields are compared by position, so order matters as much as content. The size check comes first
// because a fatal assertion leaves this helper before got is indexed out of range. It does not end
// the calling test, which carries on after the call.
void ExpectFields(const std::vector<FieldDef>& got, const std::vector<ColExpect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].ColName, want[i].col);
    // Comparing as int makes a failure print plain type codes.
    EXPECT_EQ(int(got[i].FieldType), int(want[i].type));
  }
}

// The cached model of T, or nullptr (with a test failure) when T is refused.
template <class T>
const ModelInfo* Parsed() {
  // Stays null when parsing fails. EXPECT is used because the ASSERT macros need a function
  // returning void, so callers check for nullptr with ASSERT_NE before they dereference.
  const ModelInfo* m = nullptr;
  util::Error err = ParseModel<T>(&m);
  EXPECT_TRUE(err.ok()) << err.message();
  return err.ok() ? m : nullptr;
}

// Goes through the overload that takes a record description and fills a local model, which is
// dropped on return. This gives the failure table bare errors without a model type per case.
util::Error ParseError(const RecordDesc& type) {
  ModelInfo scratch;
  return ParseModel(type, &scratch);
}

// An empty piece after the last comma is dropped, while empty pieces elsewhere are kept: "8byte,"
// gives one part, "," gives one empty part and "" gives none. Spaces are kept, so " age " stays as
// written.
TEST(ParseTagTest, SplitsAtEveryComma) {
  struct Case {
    const char* tag;
    std::vector<std::string> parts;
  } cases[] = {
      {"age,8byte", {"age", "8byte"}},
      {",8byte", {"", "8byte"}},
      {"8byte,", {"8byte"}},
      {"a,,b", {"a", "", "b"}},
      {" age , 8byte", {" age ", " 8byte"}},
      {"", {}},
      {",", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTag(c.tag), c.parts) << c.tag;
}

TEST(ParseModelTest, AnnotationsAndNativeKinds) {
  // The table below expects Int for PlatformInt but Int64 for the int64_t field, although both are
  // 64 bits wide. If long long mapped to another kind, compilation would stop here.
  static_assert(detail::kindOf<long long>() == NativeKind::Int, "long long is the platform-width signed kind here");
  const ModelInfo* m = nullptr;
  ASSERT_TRUE(ParseModel<app::Tagged>(&m).ok());
  struct Case {
    const char* name;
    const char* col;
    // Codes 1 to 4 stand for 1, 2, 4 and 8 bytes, and 5 to 8 for 16, 32, 64 and 128 bytes. An
    // untagged string gets 9; an untagged byte vector and the "dynamic" tag get 10.
    types::FieldType type;
    NativeKind kind;
  } cases[] = {
      {"ColAndWidth", "age", 4, NativeKind::Int32},
      {"WidthThenName", "WidthThenName", 4, NativeKind::Int32},
      {"ColOnly", "age", 3, NativeKind::Int32},
      {"FirstWidthWins", "age", 5, NativeKind::Int64},
      {"EmptyFirst", "EmptyFirst", 4, NativeKind::String},
      {"TrailingComma", "TrailingComma", 7, NativeKind::String},
      {"Text", "Text", 9, NativeKind::String},
      {"Blob", "Blob", 10, NativeKind::Bytes},
      {"F32", "F32", 3, NativeKind::Float32},
      {"F64", "F64", 4, NativeKind::Float64},
      {"Flag", "Flag", 1, NativeKind::Bool},
      {"I8", "I8", 1, NativeKind::Int8},
      {"U8", "U8", 1, NativeKind::Uint8},
      {"C", "C", 1, std::is_signed_v<char> ? NativeKind::Int8 : NativeKind::Uint8},
      {"U16", "U16", 2, NativeKind::Uint16},
      {"Lvl", "Lvl", 2, NativeKind::Int16},
      {"U32", "U32", 3, NativeKind::Uint32},
      {"PlatformInt", "PlatformInt", 4, NativeKind::Int},
      {"U64", "U64", 4, NativeKind::Uint64},
      {"PlatformUintWithWidth", "PlatformUintWithWidth", 10, NativeKind::Uint},
      {"MapWithWidth", "MapWithWidth", 8, NativeKind::Other},
  };
  // Fields leaves the key out and AllFields includes it, hence 21 and 22. Both sizes are asserted
  // before the loop indexes Fields.
  ASSERT_EQ(m->Fields.size(), std::size(cases));
  ASSERT_EQ(m->AllFields.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const FieldDef& fd = m->Fields[i];
    EXPECT_EQ(fd.Name, c.name);
    EXPECT_EQ(fd.ColName, c.col);
    EXPECT_EQ(int(fd.FieldType), int(c.type));
    EXPECT_EQ(fd.NativeKind, c.kind);
    EXPECT_EQ(fd.Index, int64_t(i));
  }
  // The key record comes last here: its field is appended at its walk
  // position and numbered by its place in AllFields.
  const FieldDef& key = m->AllFields.back();
  EXPECT_EQ(key.Name, "ID");
  EXPECT_EQ(key.ColName, "_id");
  EXPECT_EQ(m->PKIndex, int64_t(std::size(cases)));
  EXPECT_EQ(key.Index, m->PKIndex);
  EXPECT_EQ(m->CorePKField, uint8_t(std::size(cases)));
}

TEST(ParseModelTest, ConsoleRecords) {
  const ModelInfo* emp = nullptr;
  ASSERT_TRUE(ParseModel<app::Employee>(&emp).ok());
  ExpectFields(emp->AllFields,
               {{"ID", "_id", 4}, {"Name", "Name", 6}, {"Age", "Age", 4}, {"Score", "Score", 4}, {"Dept", "Dept", 5}});
  // The same columns without ID, so Name moves from position 1 to position 0.
  ExpectFields(emp->Fields, {{"Name", "Name", 6}, {"Age", "Age", 4}, {"Score", "Score", 4}, {"Dept", "Dept", 5}});
  EXPECT_EQ(emp->PKIndex, 0);
  EXPECT_EQ(emp->CorePKField, 0);
  EXPECT_EQ(emp->PKField, "_id");
  EXPECT_TRUE(emp->PKInStruct);
  EXPECT_FALSE(emp->IsTimeSeries);
  EXPECT_EQ(emp->GetIndexType(), page::kIndexPrimary);
  // Compares addresses: the model points at the one description that Describe returns for this
  // type, not at a copy.
  EXPECT_EQ(emp->StructType, &Describe<app::Employee>());
  EXPECT_EQ(emp->AllFields[0].NativeKind, NativeKind::Uint64);
  EXPECT_EQ(emp->Fields[0].Index, 0);
  EXPECT_EQ(emp->Fields[3].Index, 3);
  ASSERT_EQ(emp->CoreFields.size(), 5u);
  // CoreFields carries column names, so the key appears as "_id" although its field name is "ID".
  EXPECT_EQ(emp->CoreFields[0].FieldName, "_id");
  EXPECT_EQ(emp->CoreFields[4].FieldName, "Dept");
  EXPECT_EQ(emp->CoreFields[4].FieldType, 5);
  // The row takes 72 bytes, with the key's 8 bytes counted in front of the four declared columns.
  EXPECT_EQ(types::CalcRowSize(emp->CoreFields), 8u + 32 + 8 + 8 + 16);

  const ModelInfo* ord = nullptr;
  ASSERT_TRUE(ParseModel<app::Order>(&ord).ok());
  ExpectFields(ord->AllFields,
               {{"ID", "_id", 4}, {"EmployeeID", "EmployeeID", 4}, {"Amount", "Amount", 4}, {"Status", "Status", 4}});
  EXPECT_EQ(ord->PKIndex, 0);
}

TEST(ParseModelTest, TimeSeriesKey) {
  const ModelInfo* m = Parsed<app::Series>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsTimeSeries);
  // Embedding TimeSeriesModel changes the key's column to "_ts" and the index type to the time
  // index; the key still has type code 4.
  EXPECT_EQ(m->PKField, "_ts");
  EXPECT_EQ(m->GetIndexType(), page::kIndexTime);
  ExpectFields(m->AllFields, {{"TS", "_ts", 4}, {"Value", "Value", 4}});
}

TEST(ParseModelTest, EmbeddedRecordsAreWalkedInPlace) {
  const ModelInfo* m = Parsed<app::Document>();
  ASSERT_NE(m, nullptr);
  // The order follows the ORVN_MODEL list and not the C++ layout, where bases come before members:
  // Title is 0, the Audit base gives 1 and 2, the key is 3, and Reviewed gives 4 and 5.
  ExpectFields(m->AllFields, {{"Title", "Title", 7},
                              {"CreatedAt", "CreatedAt", 4},
                              {"CreatedBy", "by", 5},
                              {"ID", "_id", 4},
                              {"CreatedAt", "CreatedAt", 4},
                              {"CreatedBy", "by", 5}});
  EXPECT_EQ(m->PKIndex, 3);
  EXPECT_EQ(m->CorePKField, 3);
  ASSERT_EQ(m->Fields.size(), 5u);
  // Without the key, Fields runs Title 0, CreatedAt 1, CreatedBy 2, then Reviewed's CreatedAt 3.
  // The key's own Index is also 3, so an Index has meaning only together with the list it belongs
  // to.
  EXPECT_EQ(m->Fields[3].Index, 3) << "non-key fields are numbered without the key";
  EXPECT_EQ(m->AllFields[3].Index, 3);

  const ModelInfo* mk = Parsed<app::MemberKey>();
  ASSERT_NE(mk, nullptr);
  ExpectFields(mk->AllFields, {{"N", "N", 3}, {"ID", "_id", 4}});
  EXPECT_EQ(mk->PKIndex, 1);
  EXPECT_TRUE(mk->PKInStruct);
}

// A field that fails directly in the parsed record is wrapped: the message gets a "field <name>: "
// prefix and the inner error becomes the cause. A failure inside an embedded record comes up as it
// is, with no prefix and no cause.
TEST(ParseModelTest, Failures) {
  struct Case {
    const char* what;
    util::Error err;
    const char* message;
    const char* cause;  // nullptr: not wrapped
  } cases[] = {
      {"platform-width unsigned", ParseError(Describe<app::PlatformUint>()),
       "field Big: unsupported type: unsigned long long", "unsupported type: unsigned long long"},
      {"record as plain field", ParseError(Describe<app::RecordField>()),
       "field Nested: unsupported type: app::Audit", "unsupported type: app::Audit"},
      {"failure inside an embedded record", ParseError(Describe<app::EmbedsBad>()),
       "unsupported type: unsigned long long", nullptr},
      {"number", ParseError(Describe<int>()), "orvn: obj must be a struct, got int32", nullptr},
      {"text", ParseError(Describe<std::string>()), "orvn: obj must be a struct, got string", nullptr},
      {"keyless", ParseError(Describe<app::Keyless>()),
       "orvn: record type Keyless has no key: embed BaseModel or TimeSeriesModel", nullptr},
      {"key record nested below the top", ParseError(Describe<app::Manager>()),
       "orvn: record type Manager has no key: embed BaseModel or TimeSeriesModel", nullptr},
      {"both key records", ParseError(Describe<app::TwoKeys>()),
       "orvn: record type TwoKeys embeds more than one key record", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.message(), c.message);
    if (c.cause) {
      EXPECT_EQ(c.err.cause().message(), c.cause);
    } else {
      // An error that wraps nothing reports an ok error as its cause.
      EXPECT_TRUE(c.err.cause().ok());
    }
  }
}

TEST(ParseModelTest, CachedPerTypeThroughPointersAndNonRecords) {
  const ModelInfo* a = nullptr;
  const ModelInfo* b = nullptr;
  const ModelInfo* c = nullptr;
  // Parses Employee on a second thread while this one parses it too, so both may be first to fill
  // the cache and must still get the same model.
  std::thread t([&] { EXPECT_TRUE(ParseModel<app::Employee>(&a).ok()); });
  EXPECT_TRUE(ParseModel<const app::Employee*>(&b).ok());
  // The thread writes a, so it must be joined before a is compared below.
  t.join();
  // Pointer, const and reference are stripped before the lookup, so the three calls share one
  // cache entry and return the same address.
  EXPECT_TRUE(ParseModel<app::Employee&>(&c).ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);

  // Passed to three failing calls in turn and still null at the end: a refused type does not write
  // the output pointer.
  const ModelInfo* untouched = nullptr;
  util::Error err = ParseModel<int>(&untouched);
  EXPECT_EQ(err.message(), "orvn: obj must be a struct, got int32");
  EXPECT_EQ(untouched, nullptr);
  util::Error first = ParseModel<app::Keyless>(&untouched);
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first, ParseModel<app::Keyless>(&untouched)) << "the refusal is cached too";
  EXPECT_EQ(untouched, nullptr);
}

TEST(ParseModelTest, RecordWithoutFieldsGetsSynthesizedKey) {
  const ModelInfo* m = Parsed<app::Empty>();
  ASSERT_NE(m, nullptr);
  ExpectFields(m->AllFields, {{"ID", "_id", 4}});
  EXPECT_TRUE(m->Fields.empty());
  // The key was added to the model and has no member in the struct behind it. Code that reads or
  // writes a key through the object has to check this flag first.
  EXPECT_FALSE(m->PKInStruct);
  EXPECT_EQ(m->PKIndex, 0);
}

}  // namespace
}  // namespace orvn::DB

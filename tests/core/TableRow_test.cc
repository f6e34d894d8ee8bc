// ctest-label: rows
// Row bytes: encoding, decoding across schema versions, and the comparison of
// a slot with a value.
#include <gtest/gtest.h>

#include "DB/core/table_state.h"
#include "tests/support/mem_handle.h"

namespace orvn::core {
namespace {

using types::AnyValue;
using types::FieldInfo;
using types::FieldValue;

// Pins down the bytes of a stored row, one version byte followed by fixed-width slots in schema
// order, and what reading them back gives. The fixture tests send named values through
// serializeRow, look at the raw bytes and pass them to deserializeRow. The version byte picks the
// layout, so rows kept from before DropField or AddField are decoded by the same table afterwards.
// The comparison test needs no table: it builds single slots by hand for the static compare
// functions.
Bytes B(std::string_view s) { return util::ToBytes(s); }

class TableRowTest : public ::testing::Test {
 protected:
  Table* MustCreate(const std::vector<FieldInfo>& fields) {
    Table* t = nullptr;
    Error e = dir.Create("t", fields, &t);
    EXPECT_TRUE(e.ok()) << e.ToString();
    return t;
  }
  // Name 32byte, Age int64, Score int64, Dept 16byte.
  Table* Employees() {
    // After the version byte the slots start at 1, 33, 41 and 49, and the row ends at 65. The
    // offsets in the tests below follow from these widths.
    return MustCreate({{types::k32Byte, "Name"}, {types::kInt64, "Age"}, {types::kInt64, "Score"},
                       {types::k16Byte, "Dept"}});
  }
  // Points into row, so the result must not outlive it; a decoded row passed as a temporary lasts
  // for the whole EXPECT_EQ expression. Null means the row has no such field.
  static const AnyValue* Get(const std::vector<FieldValue>& row, std::string_view name) {
    for (const auto& v : row) {
      if (v.FieldName == name) return &v.Value;
    }
    return nullptr;
  }
  static std::vector<std::string> Names(const std::vector<FieldValue>& row) {
    std::vector<std::string> n;
    for (const auto& v : row) n.push_back(v.FieldName);
    return n;
  }

  // Must stay above dir: members are initialised in declaration order, and dir is built from mem.
  testing::MemHandle mem;
  TablePage dir{mem};
};

TEST_F(TableRowTest, EmployeeRowLayout) {
  Table* t = Employees();
  EXPECT_EQ(t->calcRowDataSize(), 65u);
  // The values come in another order than the schema and include a name the table does not have.
  // Each slot is filled by name, so Unknown adds no bytes.
  Bytes row = t->serializeRow({{"Dept", B("Eng")},
                               {"Age", uint64_t{25}},
                               {"Name", B("Alice")},
                               {"Score", uint64_t{90}},
                               {"Unknown", uint64_t{1}}});
  ASSERT_EQ(row.size(), 65u);
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(Bytes(row.begin() + 1, row.begin() + 6), B("Alice"));
  EXPECT_EQ(Bytes(row.begin() + 6, row.begin() + 33), Bytes(27, 0));
  EXPECT_EQ(Bytes(row.begin() + 33, row.begin() + 41), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x19}));
  EXPECT_EQ(util::LoadBE64(row.data() + 41), 90u);
  EXPECT_EQ(Bytes(row.begin() + 49, row.begin() + 52), B("Eng"));
  EXPECT_EQ(t->getVersionedOffset(row, t->findFieldIndex("Age")), 33u);

  auto values = t->deserializeRow(row);
  EXPECT_EQ(Names(values), (std::vector<std::string>{"Name", "Age", "Score", "Dept"}));
  Bytes name = B("Alice");
  name.resize(32, 0);
  EXPECT_EQ(*Get(values, "Name"), AnyValue(name)) << "byte slots decode with their trailing zeros";
  EXPECT_EQ(*Get(values, "Age"), AnyValue(uint64_t{25}));
}

// A missing value or one of the wrong kind shows up as a zero slot of full width, while byte
// values are cut or zero-padded to fit. An int64 field takes uint64_t, so int64_t{3} for Score
// ends as 0.
TEST_F(TableRowTest, MissingWrongKindAndOverlongValues) {
  Table* t = MustCreate({{types::k16Byte, "Code"}, {types::kInt32, "N"}, {types::kInt64, "Score"}});
  struct Case {
    const char* what;
    std::vector<FieldValue> values;
    Bytes code;  // the Code slot
    uint32_t n;
    uint64_t score;
  } cases[] = {
      {"no value for Score", {{"Code", B("ab")}, {"N", int32_t{7}}}, B("ab"), 7, 0},
      {"20 bytes cut to 16", {{"Code", Bytes(20, 'x')}, {"N", int32_t{-1}}}, Bytes(16, 'x'), 0xFFFFFFFF, 0},
      {"text for a byte field", {{"Code", std::string("ab")}, {"Score", uint64_t{3}}}, B("ab"), 0, 3},
      {"int64_t for an int64 field", {{"Score", int64_t{3}}, {"N", int64_t{4}}}, {}, 0, 0},
      {"first value of a name wins", {{"N", int32_t{1}}, {"N", int32_t{2}}}, {}, 1, 0},
  };
  for (const auto& c : cases) {
    Bytes row = t->serializeRow(c.values);
    ASSERT_EQ(row.size(), 1u + 16 + 4 + 8) << c.what;
    Bytes code = c.code;
    code.resize(16, 0);
    EXPECT_EQ(Bytes(row.begin() + 1, row.begin() + 17), code) << c.what;
    EXPECT_EQ(util::LoadBE32(row.data() + 17), c.n) << c.what;
    EXPECT_EQ(util::LoadBE64(row.data() + 21), c.score) << c.what;
    // Decoding cannot tell a missing number from a stored zero: both come back as uint64_t{0}.
    EXPECT_EQ(*Get(t->deserializeRow(row), "Score"), AnyValue(c.score)) << c.what;
  }
}

// Each value has the C++ kind its field decodes to, and the two byte values fill their slots
// exactly, so no padding makes them differ after the round trip.
TEST_F(TableRowTest, EveryTypeRoundTrips) {
  Table* t = MustCreate({{types::kInt8, "a"},
                         {types::kInt16, "b"},
                         {types::kInt32, "c"},
                         {types::kInt64, "d"},
                         {types::k256Byte, "e"},
                         {types::kDynamic, "f"}});
  EXPECT_EQ(t->calcRowDataSize(), 1u + 1 + 2 + 4 + 8 + 256 + 12);
  std::vector<FieldValue> in = {{"a", uint8_t{200}},     {"b", int16_t{-2}},
                                {"c", int32_t{-100000}}, {"d", UINT64_MAX},
                                {"e", Bytes(256, 7)},    {"f", Bytes(12, 9)}};
  auto out = t->deserializeRow(t->serializeRow(in));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); i++) {
    EXPECT_EQ(out[i].FieldName, in[i].FieldName);
    EXPECT_EQ(out[i].Value, in[i].Value) << in[i].FieldName;
  }
}

TEST_F(TableRowTest, RowsKeepTheLayoutOfTheirVersion) {
  Table* t = Employees();
  const std::vector<FieldValue> values = {
      {"Name", B("Bob")}, {"Age", uint64_t{40}}, {"Score", uint64_t{7}}, {"Dept", B("HR")}};
  const Bytes v1 = t->serializeRow(values);
  ASSERT_TRUE(t->DropField("Score").ok());
  // values still carries Score, but version 2 has no slot for it: 65 - 8 = 57. Bonus then adds 2,
  // giving 59.
  const Bytes v2 = t->serializeRow(values);
  ASSERT_TRUE(t->AddField({types::kInt16, "Bonus"}).ok());
  std::vector<FieldValue> withBonus = values;
  withBonus.push_back({"Bonus", int16_t{5}});
  const Bytes v3 = t->serializeRow(withBonus);

  EXPECT_EQ(v1.size(), 65u);
  EXPECT_EQ(v2.size(), 57u) << "shorter by the dropped slot";
  EXPECT_EQ(v3.size(), 59u);
  EXPECT_EQ((std::vector<int>{v1[0], v2[0], v3[0]}), (std::vector<int>{1, 2, 3}));

  // The field index stays the same across versions while the offset depends on the version byte of
  // the row: Dept is at 1 + 32 + 8 + 8 = 49 in version 1 and 8 bytes earlier in version 2.
  const int dept = t->findFieldIndex("Dept");
  EXPECT_EQ(t->getVersionedOffset(v1, dept), 49u);
  EXPECT_EQ(t->getVersionedOffset(v2, dept), 41u);
  EXPECT_FALSE(t->getVersionedOffset(v1, t->findFieldIndex("Bonus")).has_value());
  EXPECT_EQ(t->getVersionedOffset(v1, t->findFieldIndex("Score")), 41u) << "still in version 1";

  using Names_ = std::vector<std::string>;
  // Score's bytes are still in v1 and are stepped over to reach Dept, but a dropped field is left
  // out of the decoded values.
  EXPECT_EQ(Names(t->deserializeRow(v1)), (Names_{"Name", "Age", "Dept"}));
  EXPECT_EQ(Names(t->deserializeRow(v2)), (Names_{"Name", "Age", "Dept"}));
  EXPECT_EQ(Names(t->deserializeRow(v3)), (Names_{"Name", "Age", "Dept", "Bonus"}));
  for (const Bytes* row : {&v1, &v2, &v3}) {
    Bytes hr = B("HR");
    hr.resize(16, 0);
    EXPECT_EQ(*Get(t->deserializeRow(*row), "Dept"), AnyValue(hr));
  }

  // Reviving Score brings its old slot back into use for version-1 rows.
  ASSERT_TRUE(t->AddField({types::kInt64, "Score"}).ok());
  EXPECT_EQ(*Get(t->deserializeRow(v1), "Score"), AnyValue(uint64_t{7}));
  // v2 was written while Score was dropped. Revival gives it no slot, so the field is absent and
  // not zero.
  EXPECT_EQ(Get(t->deserializeRow(v2), "Score"), nullptr);
}

TEST_F(TableRowTest, DamagedRowsDecodeWhatFits) {
  Table* t = Employees();
  Bytes row = t->serializeRow({{"Name", B("Al")}, {"Age", uint64_t{1}}, {"Score", uint64_t{2}}});
  struct Case {
    const char* what;
    Bytes row;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", {}, {}},
      {"unknown version", {9, 1, 2, 3}, {}},
      {"version byte only", {1}, {}},
      {"cut inside Score", Bytes(row.begin(), row.begin() + 45), {"Name", "Age"}},
      {"cut inside Dept", Bytes(row.begin(), row.begin() + 64), {"Name", "Age", "Score"}},
  };
  // Decoding stops at the first slot that does not fit whole. Score takes bytes 41 to 48, so a row
  // of 45 bytes yields Name and Age. Without a known version byte there is no layout, and the
  // result is empty.
  for (const auto& c : cases) EXPECT_EQ(Names(t->deserializeRow(c.row)), c.names) << c.what;
  EXPECT_FALSE(t->getVersionedOffset({}, 0).has_value());
  EXPECT_FALSE(t->getVersionedOffset(Bytes{9}, 0).has_value());
}

// One slot at offset 1 of a row: the code's width of bytes, big-endian
// numbers, text zero-padded.
Bytes Slot(types::FieldType code, Bytes content) {
  content.resize(types::GetSize(code), 0);
  content.insert(content.begin(), 1);
  return content;
}
// Takes the low width bytes of v, highest first: BE(0xFFFF, 2) is FF FF and BE(20, 8) is seven
// zeros and 0x14.
Bytes BE(uint64_t v, size_t width) {
  Bytes b(width);
  for (size_t i = 0; i < width; i++) b[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return b;
}

TEST(CompareTest, Table) {
  const Bytes emp = Slot(types::k32Byte, B("Emp0000001"));
  const Bytes empZero = B(std::string_view("Emp0000001\0", 11));
  // The slot is the left side and value the right. Numbers compare as unsigned, so int32 3 is
  // below -3, which is 0xFFFFFFFD. A comparand of a kind the field does not take, or a slot that
  // runs past the row, makes all five answers false.
  struct Case {
    const char* what;
    Bytes row;
    types::FieldType code;
    AnyValue value;
    // Expected: ==, >, <, >=, <=
    bool eq, gt, lt, ge, le;
  } cases[] = {
      {"text equals padded slot", emp, types::k32Byte, std::string("Emp0000001"), 1, 0, 0, 1, 1},
      {"text with a zero byte is not equal", emp, types::k32Byte, std::string(empZero.begin(), empZero.end()),
       0, 0, 0, 1, 1},
      {"byte array with trailing zeros is equal", emp, types::k32Byte, empZero, 1, 0, 0, 1, 1},
      {"shorter text orders below", emp, types::k32Byte, std::string("Emp"), 0, 1, 0, 1, 0},
      {"later text orders above", emp, types::k32Byte, std::string("Emp1"), 0, 0, 1, 0, 1},
      {"comparand cut to the slot width", Slot(types::k16Byte, Bytes(16, 'a')), types::k16Byte,
       Bytes(20, 'a'), 0, 0, 0, 1, 1},
      {"bytes order unsigned", Slot(types::k16Byte, {0x80}), types::k16Byte, Bytes{0x7F}, 0, 1, 0, 1, 0},
      {"dynamic as a byte field", Slot(types::kDynamic, B("xyz")), types::kDynamic, B("xyz"), 1, 0, 0, 1, 1},
      {"int8 200 vs 100", Slot(types::kInt8, {200}), types::kInt8, uint8_t{100}, 0, 1, 0, 1, 0},
      {"int8 equal", Slot(types::kInt8, {200}), types::kInt8, uint8_t{200}, 1, 0, 0, 1, 1},
      {"int16 -1 above 5", Slot(types::kInt16, BE(0xFFFF, 2)), types::kInt16, int16_t{5}, 0, 1, 0, 1, 0},
      {"int16 -1 equals -1", Slot(types::kInt16, BE(0xFFFF, 2)), types::kInt16, int16_t{-1}, 1, 0, 0, 1, 1},
      {"int32 3 below -3", Slot(types::kInt32, BE(3, 4)), types::kInt32, int32_t{-3}, 0, 0, 1, 0, 1},
      {"int64 20 vs 20", Slot(types::kInt64, BE(20, 8)), types::kInt64, uint64_t{20}, 1, 0, 0, 1, 1},
      {"int64 21 vs 20", Slot(types::kInt64, BE(21, 8)), types::kInt64, uint64_t{20}, 0, 1, 0, 1, 0},
      {"int64 19 vs 20", Slot(types::kInt64, BE(19, 8)), types::kInt64, uint64_t{20}, 0, 0, 1, 0, 1},
      {"int64 -1 above 20", Slot(types::kInt64, BE(UINT64_MAX, 8)), types::kInt64, uint64_t{20}, 0, 1, 0, 1, 0},
      {"int64 field, signed comparand", Slot(types::kInt64, BE(20, 8)), types::kInt64, int64_t{20}, 0, 0, 0, 0,
       0},
      {"int8 field, wider comparand", Slot(types::kInt8, {5}), types::kInt8, uint64_t{5}, 0, 0, 0, 0, 0},
      {"byte field, number comparand", Slot(types::k16Byte, B("HR")), types::k16Byte, uint64_t{1}, 0, 0, 0, 0,
       0},
      {"byte field, no value", Slot(types::k16Byte, B("HR")), types::k16Byte, AnyValue{}, 0, 0, 0, 0, 0},
      {"row too short for int64", Bytes{1, 0, 0, 0}, types::kInt64, uint64_t{0}, 0, 0, 0, 0, 0},
      {"row too short for 16byte", Bytes(10, 0), types::k16Byte, Bytes{}, 0, 0, 0, 0, 0},
      {"unregistered code", Slot(types::k16Byte, {}), 0, Bytes{}, 0, 0, 0, 0, 0},
  };
  // The five functions are checked one by one because >= is not simply > or ==. Twenty a's against
  // a slot of sixteen are not equal, yet ordering looks at the cut value and answers true to both
  // >= and <=.
  for (const auto& c : cases) {
    EXPECT_EQ(Table::compareValue(c.row, 1, c.code, c.value), c.eq) << c.what;
    EXPECT_EQ(Table::compareGreater(c.row, 1, c.code, c.value), c.gt) << c.what;
    EXPECT_EQ(Table::compareLess(c.row, 1, c.code, c.value), c.lt) << c.what;
    EXPECT_EQ(Table::compareGreaterOrEqual(c.row, 1, c.code, c.value), c.ge) << c.what;
    EXPECT_EQ(Table::compareLessOrEqual(c.row, 1, c.code, c.value), c.le) << c.what;
  }
  // An offset past the row never reads out of it.
  EXPECT_FALSE(Table::compareValue(Bytes{1, 2}, 5, types::kInt8, uint8_t{0}));
  // SIZE_MAX + 16 wraps round to 15, so offset plus width alone does not tell where the slot would
  // end.
  EXPECT_FALSE(Table::compareGreaterOrEqual(Bytes{1, 2}, SIZE_MAX, types::k16Byte, Bytes{}));
}

}  // namespace
}  // namespace orvn::core

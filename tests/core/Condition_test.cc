// ctest-label: rows
#include "orvn/condition.h"

#include <gtest/gtest.h>

#include "DB/core/table_state.h"
#include "tests/support/mem_handle.h"

namespace orvn::core {
namespace {

using types::AnyValue;

Bytes B(std::string_view s) { return util::ToBytes(s); }

// A pattern without % must equal the whole text, so "Emp" does not match "Emp0000001". A % stands
// for any run of characters, including none: "a%c" matches "ac". An empty pattern matches empty
// text alone.
TEST(LikeMatchTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"Emp%", "Emp0000001", true},
      {"%001", "Emp0000001", true},
      {"%mp00%01", "Emp0000001", true},
      {"Emp", "Emp", true},
      {"Emp", "Emp0000001", false},
      {"Emp", "emp", false},
      {"%", "", true},
      {"%", "anything", true},
      {"%%", "", true},
      {"%%", "abc", true},
      {"", "", true},
      {"", "a", false},
      {"a%c", "abc", true},
      {"a%c", "ac", true},
      {"a%c", "abd", false},
      {"%b%", "abc", true},
      {"%x%", "abc", false},
      {"a%b%c", "aXbYc", true},
      {"a%b%c", "acb", false},
      // The last part matches at the end without overlapping the ones before.
      {"a%a", "a", false},
      {"ab%ba", "aba", false},
      {"%ab%b", "ab", false},
      {"a%a", "aa", true},
      {"%ab%b", "abb", true},
  };
  // The text comes first and the pattern second. Both are strings, so swapped arguments would
  // still compile.
  for (const auto& c : cases) EXPECT_EQ(likeMatch(c.text, c.pattern), c.want) << c.pattern << " / " << c.text;
}

class ConditionTest : public ::testing::Test {
 protected:
  // The column order fixes where each slot lies in a row, and DamagedRowsDoNotMatch relies on it:
  // Age follows the 32 bytes of Name, and Dept is last. A fatal failure here keeps the test body
  // from running with a null t.
  void SetUp() override {
    ASSERT_TRUE(dir.Create("t",
                           {{types::k32Byte, "Name"},
                            {types::kInt64, "Age"},
                            {types::kInt16, "Delta"},
                            {types::kInt8, "Level"},
                            {types::k16Byte, "Dept"}},
                           &t)
                    .ok());
  }
  // Sets all five columns of the first table version. It must not be used for columns added later,
  // which is why RowsOfOlderVersions serializes its second row by hand.
  Bytes Row(std::string name, uint64_t age, int16_t delta = 0, uint8_t level = 0, std::string dept = "") {
    return t->serializeRow(
        {{"Name", B(name)}, {"Age", age}, {"Delta", delta}, {"Level", level}, {"Dept", B(dept)}});
  }
  bool M(const ConditionPtr& c, const Bytes& row) { return c->Match(row, *t); }

  // Declared before dir, which is built on it: members are constructed in this order and destroyed
  // in reverse.
  testing::MemHandle mem;
  TablePage dir{mem};
  // Filled in by dir.Create; the fixture does not delete it.
  Table* t = nullptr;
};

// Integer slots compare as unsigned: the int16 -1 is stored as 0xFFFF, which is 65535 and so
// greater than 5, and the int8 200 stays 200 and not -56. Text compares without the slot's zero
// padding, so a value with an extra zero byte is not equal. A number never equals a byte column,
// even when 0x4852 spells the same bytes as "HR".
TEST_F(ConditionTest, ComparisonKinds) {
  // Delta and Level are chosen with the top bit set, so a signed comparison would turn their
  // results round.
  const Bytes row = Row("Emp0000001", 20, -1, 200, "HR");
  struct Case {
    const char* what;
    ConditionPtr cond;
    bool want;
  } cases[] = {
      {"Eq text on 32byte", Eq("Name", std::string("Emp0000001"), types::k32Byte), true},
      {"Eq text with zero byte", Eq("Name", std::string("Emp0000001\0", 11), types::k32Byte), false},
      {"Eq 16byte HR", Eq("Dept", std::string("HR"), types::k16Byte), true},
      {"Eq 16byte with a number", Eq("Dept", uint64_t{0x4852}, types::k16Byte), false},
      {"Ge 20 on 20", Ge("Age", uint64_t{20}, types::kInt64), true},
      {"Gt 20 on 20", Gt("Age", uint64_t{20}, types::kInt64), false},
      {"Le 19 on 20", Le("Age", uint64_t{19}, types::kInt64), false},
      {"Lt 21 on 20", Lt("Age", uint64_t{21}, types::kInt64), true},
      {"Gt 5 on int16 -1", Gt("Delta", int16_t{5}, types::kInt16), true},
      {"Lt 5 on int16 -1", Lt("Delta", int16_t{5}, types::kInt16), false},
      {"Gt 100 on int8 200", Gt("Level", uint8_t{100}, types::kInt8), true},
      {"Le 200 on int8 200", Le("Level", uint8_t{200}, types::kInt8), true},
      {"Gt on a byte field", Gt("Name", std::string("Emp0000000"), types::k32Byte), true},
      {"Lt on a byte field", Lt("Dept", std::string("HRZ"), types::k16Byte), true},
      {"missing field", Eq("Nope", uint64_t{20}, types::kInt64), false},
      {"Not of a missing field", Not(Eq("Nope", uint64_t{20}, types::kInt64)), true},
      {"Not of a match", Not(Eq("Age", uint64_t{20}, types::kInt64)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.cond, row), c.want) << c.what;
}

// A row that cannot be read up to the end of the wanted slot gives no match and no crash. Damage
// behind the slot does no harm: with the last byte cut off, Dept fails but Age still matches. The
// 36-byte cut leaves at most 4 bytes after Name's 32, too few for Age's 8.
TEST_F(ConditionTest, DamagedRowsDoNotMatch) {
  const Bytes row = Row("Emp", 20);
  struct Case {
    const char* what;
    Bytes row;
    bool ageFits;  // the Age slot lies wholly inside the row
  } cases[] = {
      {"empty row", {}, false},
      {"unknown version", {9, 0, 0}, false},
      {"cut inside Age", Bytes(row.begin(), row.begin() + 36), false},
      {"cut inside Dept", Bytes(row.begin(), row.end() - 1), true},
  };
  // Ge 0 holds for any unsigned number, so a false result shows that the row was rejected and that
  // its missing bytes were not read as zero.
  const ConditionPtr onAge[] = {Eq("Age", uint64_t{20}, types::kInt64), Ge("Age", uint64_t{0}, types::kInt64)};
  // These three hold for the empty Dept of the whole row, as the last loop confirms, so their
  // failures above it come from the damage alone.
  const ConditionPtr onDept[] = {Eq("Dept", std::string(""), types::k16Byte),
                                 Le("Dept", std::string("zz"), types::k16Byte), Like("Dept", "%")};
  for (const auto& c : cases) {
    for (const auto& cond : onAge) EXPECT_EQ(M(cond, c.row), c.ageFits) << c.what;
    for (const auto& cond : onDept) EXPECT_FALSE(M(cond, c.row)) << c.what;
  }
  for (const auto& cond : onDept) EXPECT_TRUE(M(cond, row)) << "the whole row matches";
}

TEST_F(ConditionTest, RowsOfOlderVersions) {
  // Serialized before AddField, so it carries the older version and has no Bonus slot. Moving this
  // line below AddField would defeat the test.
  const Bytes v1 = Row("Old", 30);
  ASSERT_TRUE(t->AddField({types::kInt64, "Bonus"}).ok());
  const Bytes v2 = t->serializeRow({{"Name", B("New")}, {"Age", uint64_t{30}}, {"Bonus", uint64_t{0}}});

  // Compares with 0 on purpose: if an absent column were read as a zero default, the old row would
  // match.
  const auto bonus = Eq("Bonus", uint64_t{0}, types::kInt64);
  EXPECT_FALSE(M(bonus, v1)) << "the row's version lacks the field";
  // Not inverts the inner result, so a negated condition on a newly added column selects the old
  // rows as well.
  EXPECT_TRUE(M(Not(bonus), v1));
  EXPECT_FALSE(M(Like("Bonus", "%"), v1));
  EXPECT_TRUE(M(bonus, v2));
  EXPECT_FALSE(M(Not(bonus), v2));

  // A dropped field is still found in old rows by comparisons, never by Like.
  ASSERT_TRUE(t->DropField("Name").ok());
  EXPECT_TRUE(M(Eq("Name", std::string("Old"), types::k32Byte), v1));
  EXPECT_FALSE(M(Like("Name", "Old"), v1));
  // Age is still found in the old row, although the column before it has been dropped from the
  // table.
  EXPECT_TRUE(M(Ge("Age", uint64_t{30}, types::kInt64), v1));
}

TEST_F(ConditionTest, LikeReadsTheSlotAsText) {
  // Age is 0x41, the code of "A", so its slot holds seven zero bytes and then "A". Leading zeros
  // stay part of the text, and the pattern below has to spell them out.
  const Bytes row = Row("Emp0000001", 0x41, 0, 0, "EMP12");
  EXPECT_TRUE(M(Like("Name", "Emp%"), row));
  EXPECT_TRUE(M(Like("Name", "%001"), row));
  EXPECT_FALSE(M(Like("Name", "emp%"), row));
  // Integer slots are their raw big-endian bytes, zeros at the end cut.
  EXPECT_TRUE(M(Like("Age", std::string(7, '\0') + "A"), row));

  // The last argument switches case sensitivity off; a condition made with Like() respects case,
  // as the line after next shows.
  const auto insensitive = std::make_shared<const LikeCondition>("Dept", "emp%", false);
  EXPECT_TRUE(M(insensitive, row));
  EXPECT_FALSE(M(Like("Dept", "emp%"), row));
}

// Both sides are lowered character by character. Accents are kept, so "ÉCOLE" does not match
// "ecole", and ß is not treated as "ss". A broken byte stays as it is and the letters after it are
// still lowered: in "\xC3" followed by "ABC" the A is not swallowed as part of a two-byte
// character.
TEST_F(ConditionTest, CaseInsensitiveLikeLowersUnicode) {
  struct Case {
    // The malformed cases split their literals after the hex escape, because A, B and C are hex
    // digits and would otherwise be read as part of it.
    const char* stored;
    const char* pattern;
    bool want;
  } cases[] = {
      {"ÉCOLE", "école%", true},
      {"École Normale", "%NORMALE", true},
      {"ΣΟΦΙΑ", "σοφ%", true},
      {"ΑΘΗΝΑ", "%ηνα", true},
      {"МОСКВА", "москва", true},
      {"Ёлка", "ёл%", true},
      {"ÉCOLE", "ecole", false},
      {"STRASSE", "straße", false},
      {"\xFF" "ABC", "\xFF" "abc", true},  // malformed bytes pass through
      {"\xC3" "ABC", "\xC3" "a%", true},
  };
  for (const auto& c : cases) {
    const Bytes row = Row(c.stored, 0);
    auto cond = std::make_shared<const LikeCondition>("Name", c.pattern, false);
    EXPECT_EQ(M(cond, row), c.want) << c.stored << " / " << c.pattern;
  }
}

// Counts how often it is tested.
struct Probe final : Condition {
  explicit Probe(bool r) : result(r) {}
  std::vector<std::string> Fields() const override { return {}; }
  bool Match(std::span<const uint8_t>, const Table&) const override {
    ++*calls;
    return result;
  }
  // A Probe is not a CompareCondition, so it must not go to code that casts by kind, as
  // PlannerCanReadTheKinds does.
  ConditionKind kind() const override { return ConditionKind::kEq; }
  bool result;
  // Match is const, so the count lives behind a pointer, where it can still be raised.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
};

TEST_F(ConditionTest, AndAndNot) {
  const Bytes row = Row("x", 1);
  auto yes = std::make_shared<Probe>(true);
  auto no = std::make_shared<Probe>(false);

  EXPECT_FALSE(M(And({no, yes}), row));
  EXPECT_EQ(*no->calls, 1);
  EXPECT_EQ(*yes->calls, 0) << "testing stops at the first failing member";
  EXPECT_TRUE(M(And({yes, yes}), row));
  // The same object is listed twice and tested twice, and the earlier And stopped before it, so
  // the count goes from 0 to 2.
  EXPECT_EQ(*yes->calls, 2);
  EXPECT_FALSE(M(And({yes, no}), row));

  EXPECT_TRUE(M(And({}), row)) << "an empty And matches everything";
  EXPECT_FALSE(M(Not(And({})), row));
  EXPECT_TRUE(M(Not(no), row));
  EXPECT_FALSE(M(Not(Not(no)), row));

  // Absent members never match.
  EXPECT_FALSE(M(And({yes, nullptr}), row));
  // A null member is not simply a false condition: Not of a false one is true, but Not of null is
  // false.
  EXPECT_FALSE(M(Not(nullptr), row));
}

TEST_F(ConditionTest, PlannerCanReadTheKinds) {
  ConditionPtr c = And({Eq("Age", uint64_t{3}, types::kInt64), Le("Name", std::string("b"), types::k32Byte),
                        Like("Name", "a%"), Not(Gt("Age", uint64_t{1}, types::kInt64))});
  // Must hold before the static_cast below, which does no check of its own.
  ASSERT_EQ(c->kind(), ConditionKind::kAnd);
  const auto& members = static_cast<const AndCondition&>(*c).Conditions;
  std::vector<ConditionKind> kinds;
  for (const auto& m : members) kinds.push_back(m->kind());
  EXPECT_EQ(kinds, (std::vector<ConditionKind>{ConditionKind::kEq, ConditionKind::kLe, ConditionKind::kLike,
                                               ConditionKind::kNot}));
  // The comparison classes share the CompareCondition base, so field, value and type can be read
  // without knowing which comparison it is.
  const auto& le = static_cast<const CompareCondition&>(*members[1]);
  EXPECT_EQ(le.Field, "Name");
  EXPECT_EQ(le.Value, AnyValue(std::string("b")));
  EXPECT_EQ(le.Type, types::k32Byte);
  EXPECT_NE(dynamic_cast<const LeCondition*>(members[1].get()), nullptr);
  // Names come in member order and repeats are kept: Age from Eq, Name from Le and again from
  // Like, and Age from the Gt inside Not.
  EXPECT_EQ(c->Fields(), (std::vector<std::string>{"Age", "Name", "Name", "Age"}));
}

}  // namespace
}  // namespace orvn::core

// ctest-label: model
// Typed tables: binding record types to tables (creation and column sync),
// the row operations with their keys, and reopening.
#include "orvn/table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DB/core/env/mem_env.h"
#include "DB/core/page/page.h"
#include "orvn/errors.h"
#include "DB/core/table_testing.h"

namespace app {

// Field order in the binding list below sets column order: `_id` first, then Name, Age, Active,
// Dept. Tests compare that list literally and expect Age to have field id 2, so moving a field
// breaks them.
struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  bool Active = false;
  std::string Dept;
};
// The embedded model supplies the key column `_id`. The width strings fix how many bytes a column
// takes, so a short Name is stored in a 32-byte slot. Active gives no width and ends up in a
// one-byte column, which FindReadsBackEveryColumn reads back as a uint8_t.
ORVN_MODEL(Employee,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Active),
           ORVN_FIELD(Dept, "16byte"))

// Employee with one field more.
struct EmployeeMore : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  bool Active = false;
  std::string Dept;
  // Placed last, so the synced table lists Level after the columns it already had. A row stored
  // without the column has to yield 0 here.
  int32_t Level = 0;
};
ORVN_MODEL(EmployeeMore,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Active),
           ORVN_FIELD(Dept, "16byte"),
           ORVN_FIELD(Level))

// Employee without Dept.
struct EmployeeLess : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  bool Active = false;
};
ORVN_MODEL(EmployeeLess,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Active))

// Employee without Age.
struct EmployeeNoAge : orvn::DB::BaseModel {
  std::string Name;
  bool Active = false;
  std::string Dept;
};
// Age is taken from the middle of the record, with Active and Dept behind it. A mistake in
// stepping over the dropped column's bytes would therefore show up in those later fields.
ORVN_MODEL(EmployeeNoAge,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Active),
           ORVN_FIELD(Dept, "16byte"))

// Employee whose Age is 4 bytes wide instead of 8.
struct EmployeeNarrowAge : orvn::DB::BaseModel {
  std::string Name;
  // Both the member type and the width string below are 4 bytes, while the table's column was
  // created with 8. Each read and write through this type has to convert between the two.
  int32_t Age = 0;
  bool Active = false;
  std::string Dept;
};
ORVN_MODEL(EmployeeNarrowAge,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "4byte"),
           ORVN_FIELD(Active),
           ORVN_FIELD(Dept, "16byte"))

// Members of the standard clock types.
struct Event : orvn::DB::BaseModel {
  // The members deliberately differ in unit and kind: two time points and two durations, counted
  // in the clock's own tick, nanoseconds, seconds and milliseconds. A conversion that ignored the
  // unit would fail on at least one of them.
  std::chrono::system_clock::time_point At;
  std::chrono::nanoseconds Took{0};
  std::chrono::sys_seconds Day;
  std::chrono::milliseconds Budget{0};
  std::string What;
};
// No widths are given for the clock fields; their type alone has to select a 64-bit integer
// column, which ClockMembersAreNanoseconds checks by name.
ORVN_MODEL(Event,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(At),
           ORVN_FIELD(Took),
           ORVN_FIELD(Day),
           ORVN_FIELD(Budget),
           ORVN_FIELD(What, "16byte"))

struct Reading : orvn::DB::TimeSeriesModel {
  // The key of this record is the TS member from its base, not ID. Its table gets a time index as
  // primary index, and Find, Update and Delete take the time as their key.
  int32_t Value = 0;
  std::string Sensor;
};
ORVN_MODEL(Reading, ORVN_EMBED(orvn::DB::TimeSeriesModel), ORVN_FIELD(Value), ORVN_FIELD(Sensor, "16byte"))

}  // namespace app

namespace orvn::DB {
namespace {

using app::Employee;

// prefix followed by the number. (Built by appending: g++ 12 at -O3 warns,
// wrongly, about overlapping copies inside "literal" + std::string.)
std::string Named(const char* prefix, int64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Every case runs with each layout as the database's default.
class TypedTableTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { Reopen(); }

  // Closes the open database, if there is one, and opens the same path in the same in-memory
  // environment, so stored rows carry over. Table handles bound before the call still belong to
  // the closed database; a test has to call Use again before going on. A failed ASSERT here leaves
  // just this function, not the calling test.
  void Reopen() {
    if (db) {
      ASSERT_FALSE(db->Close()) << "close";
    }
    // The layout parameter is passed on each open, so a reopened database has the same default for
    // tables created later.
    auto [opened, err] = DB::Open(&env, "t.db", OpenOptions{GetParam()});
    ASSERT_FALSE(err) << err.ToString();
    db = std::move(opened);
  }

  // Binds T to the named table, creating the table or syncing its columns as needed. It uses
  // EXPECT because ASSERT cannot return from a function with a result; on failure the test
  // continues with the handle as UseTable returned it.
  template <class T>
  Table<T> Use(std::string_view name = "employees") {
    auto [t, err] = UseTable<T>(*db, name);
    EXPECT_FALSE(err) << err.ToString();
    return t;
  }

  // Builds a record without a key, so Insert assigns one. Active follows from the age: 41 gives
  // true and 40 gives false. Tests that need a certain flag whatever the age set it afterwards.
  Employee Emp(std::string name, int64_t age) {
    Employee e;
    e.Name = std::move(name);
    e.Age = age;
    e.Active = age % 2 == 1;
    e.Dept = "Eng";
    return e;
  }

  // Declared before db because members are destroyed in reverse order: the database has to go
  // while the environment holding its files still exists.
  env::MemEnv env;
  std::unique_ptr<DB> db;
};

TEST_P(TypedTableTest, UseTableCreatesColumnsAndPrimaryIndex) {
  Table<Employee> t = Use<Employee>();
  ASSERT_NE(t.CoreTable(), nullptr);
  EXPECT_EQ(t.SchemaColumns(), (std::vector<std::string>{"_id", "Name", "Age", "Active", "Dept"}));
  EXPECT_EQ(t.pkIndexName(), "pk_employees");
  const core::IndexMeta* pk = core::Internals(t.CoreTable()).indexMeta.findIndexMetaByName("pk_employees");
  ASSERT_NE(pk, nullptr);
  // The primary index type follows the layout the database was opened with, which makes this the
  // direct check that the parameter reached the table.
  EXPECT_EQ(pk->IndexType, GetParam() == Layout::kPacked ? page::kIndexPrimaryPacked : page::kIndexPrimary);
  EXPECT_EQ(pk->FieldCnt, 1);
  EXPECT_EQ(pk->FieldIDs[0], 0);

  // Binding the same type again changes nothing.
  const uint8_t version = core::Internals(t.CoreTable()).activeVersion;
  // The active version number alone would not reveal an extra schema version added without being
  // activated, so the number of versions is compared as well.
  const size_t versions = core::Internals(t.CoreTable()).versions.size();
  Table<Employee> again = Use<Employee>();
  // Pointer equality: both handles share one engine table, rather than the second binding opening
  // its own view.
  EXPECT_EQ(again.CoreTable(), t.CoreTable());
  EXPECT_EQ(core::Internals(again.CoreTable()).activeVersion, version);
  EXPECT_EQ(core::Internals(again.CoreTable()).versions.size(), versions);
  EXPECT_EQ(again.SchemaColumns(), t.SchemaColumns());
}

TEST_P(TypedTableTest, UseTableSyncsColumnsByName) {
  Table<Employee> t = Use<Employee>();
  Employee e = Emp("Ann", 41);
  ASSERT_FALSE(t.Insert(&e));
  // Taken before the next binding, since Use changes the shared engine table and a later read
  // would already give the new version.
  const uint8_t v0 = core::Internals(t.CoreTable()).activeVersion;

  // A field gained: its column is added under a new schema version; old
  // rows read it as zero.
  Table<app::EmployeeMore> more = Use<app::EmployeeMore>();
  EXPECT_EQ(more.SchemaColumns(), (std::vector<std::string>{"_id", "Name", "Age", "Active", "Dept", "Level"}));
  EXPECT_GT(core::Internals(more.CoreTable()).activeVersion, v0);
  auto [m, merr] = more.Find(e.ID);
  ASSERT_FALSE(merr) << merr.ToString();
  EXPECT_EQ(m.Name, "Ann");
  EXPECT_EQ(m.Level, 0);

  // Fields lost: Dept and Level are dropped, the key column stays.
  const uint8_t v1 = core::Internals(more.CoreTable()).activeVersion;
  // This binding drops two columns at once. The row was written under the first schema and is now
  // read under the third, so it has to be decoded by the version it was stored with.
  Table<app::EmployeeLess> less = Use<app::EmployeeLess>();
  EXPECT_EQ(less.SchemaColumns(), (std::vector<std::string>{"_id", "Name", "Age", "Active"}));
  EXPECT_GT(core::Internals(less.CoreTable()).activeVersion, v1);
  auto [l, lerr] = less.Find(e.ID);
  ASSERT_FALSE(lerr) << lerr.ToString();
  EXPECT_EQ(l.ID, e.ID);
  EXPECT_EQ(l.Age, 41);
}

TEST_P(TypedTableTest, RecordsWrittenBeforeAFieldWasAddedCanBeUpdated) {
  Table<Employee> t = Use<Employee>();
  std::vector<Employee> old;
  for (int i = 0; i < 5; i++) {
    // Ages run from 30 to 34. Row old[2] starts at 32 and is updated to 77, while its neighbour
    // old[3] must keep 33 even though the updated row has become longer.
    Employee e = Emp("old" + std::to_string(i), 30 + i);
    ASSERT_FALSE(t.Insert(&e));
    old.push_back(e);
  }
  // The record type gains a field: the rows written before are shorter than
  // the ones an update writes now.
  Table<app::EmployeeMore> more = Use<app::EmployeeMore>();
  auto [m, ferr] = more.Find(old[2].ID);
  ASSERT_FALSE(ferr) << ferr.ToString();
  m.Level = 7;
  m.Age = 77;
  util::Error uerr = more.Update(m);
  ASSERT_FALSE(uerr) << uerr.ToString();

  // The first round checks the database still open, the second what was stored. The handle is
  // rebound after Reopen because the previous one belongs to the closed database.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    auto [u, err] = more.Find(old[2].ID);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_EQ(u.Level, 7);
    EXPECT_EQ(u.Age, 77);
    EXPECT_EQ(u.Name, "old2");
    EXPECT_EQ(more.Find(old[3].ID).value.Age, 33) << "a neighbour was touched";
    EXPECT_EQ(more.Count().value, 5);
    Reopen();
    more = Use<app::EmployeeMore>();
  }
}

TEST_P(TypedTableTest, AColumnKeepsItsStoredTypeWhenItsFieldChangesWidth) {
  // The field's width changes while the column lives, or while it is
  // dropped (the record type loses the field, then gets it back narrower).
  struct Case {
    // Each case has its own table name, so both start from a column newly created with 8 bytes and
    // neither sees the other's schema versions.
    const char* table;
    bool dropFirst;
  } cases[] = {{"revived", true}, {"live", false}};
  for (const auto& c : cases) {
    Table<Employee> wide = Use<Employee>(c.table);
    Employee ann = Emp("Ann", 41);
    ASSERT_FALSE(wide.Insert(&ann)) << c.table;
    if (c.dropFirst) {
      Table<app::EmployeeNoAge> noAge = Use<app::EmployeeNoAge>(c.table);
      EXPECT_EQ(noAge.SchemaColumns(), (std::vector<std::string>{"_id", "Name", "Active", "Dept"})) << c.table;
    }
    Table<app::EmployeeNarrowAge> narrow = Use<app::EmployeeNarrowAge>(c.table);
    // Binding matches columns by name and does not retype them: the record says 4 bytes, the
    // column remains a 64-bit integer.
    EXPECT_EQ(narrow.CoreTable()->GetActiveFieldType("Age"), types::kInt64) << c.table;

    // The row written with the 8-byte Age reads back whole: Age and the
    // fields after it.
    auto [old, err] = narrow.Find(ann.ID);
    ASSERT_FALSE(err) << c.table << ": " << err.ToString();
    EXPECT_EQ(old.Name, "Ann") << c.table;
    EXPECT_EQ(old.Age, 41) << c.table;
    EXPECT_TRUE(old.Active) << c.table;
    EXPECT_EQ(old.Dept, "Eng") << c.table;

    // New records store their Age in the column's own type.
    app::EmployeeNarrowAge bo;
    bo.Name = "Bo";
    // A negative value exercises sign extension into the wider column. Stored correctly it is an
    // 8-byte -7; filling the upper half with zeros would give 4294967289 instead.
    bo.Age = -7;
    bo.Dept = "Ops";
    ASSERT_FALSE(narrow.Insert(&bo)) << c.table;
    auto [back, berr] = narrow.Find(bo.ID);
    ASSERT_FALSE(berr) << c.table;
    EXPECT_EQ(back.Age, -7) << c.table;
    EXPECT_EQ(back.Dept, "Ops") << c.table;
    // The condition is matched against what the column holds, so it checks the stored form of the
    // value, where the Find above only shows that it survives the round trip into the 4-byte
    // member.
    auto [rows, qerr] = narrow.Where("Age", "=", -7).Find();
    ASSERT_FALSE(qerr) << c.table;
    ASSERT_EQ(rows.size(), 1u) << c.table;
    EXPECT_EQ(rows[0].Name, "Bo") << c.table;
    // Update encodes the record separately from Insert's call, so the widening is checked on this
    // path too.
    bo.Age = 8;
    ASSERT_FALSE(narrow.Update(bo)) << c.table;
    EXPECT_EQ(narrow.Find(bo.ID).value.Age, 8) << c.table;
  }
}

TEST_P(TypedTableTest, UseTableErrorsCarryTheirPrefix) {
  const std::string longName(30, 'x');
  auto [t, err] = UseTable<Employee>(*db, longName);
  ASSERT_TRUE(err);
  // rfind with start position 0 can match only at the beginning, which makes this a test for the
  // prefix. The engine's own text follows it and is left open, while cause() shows that the
  // underlying error is kept.
  EXPECT_EQ(err.message().rfind("orvn: create table " + longName + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());

  // Names the engine takes but "pk_" + name does not fit: refused before
  // anything is created, every time.
  for (size_t len : {22, 23, 24}) {
    const std::string name(len, 'y');
    // The second attempt would behave differently if the first had left a half-made table behind,
    // since UseTable would then find one under that name.
    for (int attempt = 0; attempt < 2; attempt++) {
      auto [t2, err2] = UseTable<Employee>(*db, name);
      ASSERT_TRUE(err2) << len;
      EXPECT_EQ(err2.message().rfind("orvn: create table " + name + ": ", 0), 0u) << err2.message();
      EXPECT_TRUE(err2.Is(core::ErrTableNameTooLong)) << err2.message();
      EXPECT_EQ(t2.CoreTable(), nullptr);
      EXPECT_EQ(db->CoreDB()->FindTable(name), nullptr) << len;
    }
  }
  Table<Employee> longest = Use<Employee>(std::string(21, 'z'));
  Employee e21 = Emp("Max", 21);
  ASSERT_FALSE(longest.Insert(&e21));
  EXPECT_EQ(longest.Find(e21.ID).value.Name, "Max");

  // A table without its primary index is refused, not bound: its rows
  // could never be found.
  ASSERT_FALSE(db->CoreDB()->CreateTable("bare", {{types::kInt64, "_id"}, {types::k32Byte, "Name"}}));
  auto [bare, berr] = UseTable<Employee>(*db, "bare");
  ASSERT_TRUE(berr);
  EXPECT_TRUE(berr.Is(core::ErrNoPrimaryIndex)) << berr.message();
  EXPECT_EQ(berr.message(), "orvn: use table bare: " + core::ErrNoPrimaryIndex.message());
  EXPECT_EQ(bare.CoreTable(), nullptr);

  // A default-constructed handle has no table behind it. Operations on it return an error instead
  // of dereferencing a null table.
  Table<Employee> unbound;
  Employee e;
  EXPECT_EQ(unbound.Insert(&e), ErrTableNotBound);
  EXPECT_EQ(unbound.Find(1).err, ErrTableNotBound);
}

TEST_P(TypedTableTest, InsertAssignsKeysAndKeepsExplicitOnes) {
  Table<Employee> t = Use<Employee>();
  // Assigned keys start at 1, so 0 is free to mean "no key given" in a record.
  for (int i = 1; i <= 10; i++) {
    Employee e = Emp(Named("E", i), 20 + i);
    ASSERT_FALSE(t.Insert(&e));
    EXPECT_EQ(e.ID, static_cast<uint64_t>(i)) << "the key is written into the caller's record";
  }
  Employee e11 = Emp("Eleven", 50);
  ASSERT_FALSE(t.Insert(&e11));
  EXPECT_EQ(e11.ID, 11u);

  Employee explicitKey = Emp("Five hundred", 60);
  // A nonzero ID is taken as the key as it stands. It also moves the counter: the last assigned
  // key was 11, and after this insert the next one is 501, not 12.
  explicitKey.ID = 500;
  ASSERT_FALSE(t.Insert(&explicitKey));
  EXPECT_EQ(explicitKey.ID, 500u);
  auto [f, err] = t.Find(500);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(f.Name, "Five hundred");

  // The next assigned key passes the explicit one.
  Employee after = Emp("After", 30);
  ASSERT_FALSE(t.Insert(&after));
  EXPECT_EQ(after.ID, 501u);
  EXPECT_FALSE(t.Find(501).err);
}

TEST_P(TypedTableTest, FindReadsBackEveryColumn) {
  Table<Employee> t = Use<Employee>();
  Employee in = Emp("Bo", 33);
  // Set by hand so the expected flags do not depend on how Emp derives them from the age.
  in.Active = true;
  ASSERT_FALSE(t.Insert(&in));
  Employee off = Emp("Cy", 34);
  off.Active = false;
  ASSERT_FALSE(t.Insert(&off));

  auto [a, err] = t.Find(in.ID);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(a.ID, in.ID);
  EXPECT_EQ(a.Name, "Bo") << "no trailing zero bytes from the 32-byte slot";
  EXPECT_EQ(a.Name.size(), 2u);
  EXPECT_EQ(a.Dept, "Eng");
  EXPECT_EQ(a.Age, 33);
  EXPECT_TRUE(a.Active);
  auto [b, berr] = t.Find(off.ID);
  ASSERT_FALSE(berr);
  EXPECT_FALSE(b.Active);

  // A boolean travels as 0 or 1 in its one-byte column.
  types::Row raw;
  // Goes past the typed layer to the engine row, using the encoded form of the key, because Find
  // would already have turned the stored byte back into a bool.
  ASSERT_FALSE(t.CoreTable()->SearchByIndex("pk_employees", encodePKKey(in.ID), &raw));
  bool seen = false;
  for (const auto& fv : raw) {
    if (fv.FieldName != "Active") continue;
    seen = true;
    // std::get throws if the variant holds another type, so this line checks the column's type
    // along with its value.
    EXPECT_EQ(std::get<uint8_t>(fv.Value), 1);
  }
  // Without this the loop could find no Active column at all and the test would still pass.
  EXPECT_TRUE(seen);

  auto [missing, merr] = t.Find(999);
  // Other tests compare the same kind of miss with ErrNotFound, so the engine's value and the
  // public name have to compare equal.
  EXPECT_EQ(merr, core::ErrFieldNotFound);
  EXPECT_TRUE(missing.Name.empty());
}

TEST_P(TypedTableTest, UpdateAndDelete) {
  Table<Employee> t = Use<Employee>();
  Employee e = Emp("Dee", 40);
  ASSERT_FALSE(t.Insert(&e));

  e.Age = 41;
  e.Name = "Dee Dee";
  ASSERT_FALSE(t.Update(e));
  auto [u, err] = t.Find(e.ID);
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Age, 41);
  EXPECT_EQ(u.Name, "Dee Dee");

  // Key 0 means "not assigned", so an update carrying it names no row. It has to be refused, not
  // treated as an insert, and the stored age must stay 41.
  Employee zero = e;
  zero.ID = 0;
  zero.Age = 99;
  util::Error zerr = t.Update(zero);
  ASSERT_TRUE(zerr);
  EXPECT_EQ(zerr.message(), "orvn: update: primary key is 0");
  EXPECT_EQ(t.Find(e.ID).value.Age, 41) << "nothing changed";

  // Key 77 was never inserted. Update reports the miss instead of creating the row.
  Employee ghost = e;
  ghost.ID = 77;
  EXPECT_EQ(t.Update(ghost), ErrNotFound);

  ASSERT_FALSE(t.Delete(e.ID));
  EXPECT_EQ(t.Find(e.ID).err, ErrNotFound);
  EXPECT_EQ(t.Delete(e.ID), ErrNotFound);
}

// The errors an application tells apart come back as the named values of
// <orvn/errors.h>, bare or wrapped, from the typed layer and the engine.
TEST_P(TypedTableTest, ErrorsAnApplicationTellsApartHaveNames) {
  Table<Employee> t = Use<Employee>();
  Employee e = Emp("Eve", 30);
  ASSERT_FALSE(t.Insert(&e));
  Employee ghost = e;
  ghost.ID = e.ID + 100;
  // Copied after the insert, so it carries the key the table assigned to e. Inserting it asks for
  // a key already in use; a copy taken earlier would have ID 0 and simply get a fresh key.
  Employee dup = e;
  core::Table* ct = db->CoreDB()->FindTable("employees");
  ASSERT_NE(ct, nullptr);
  // DeleteRow takes the key in its encoded 8-byte form, not as a number.
  uint8_t missing[8] = {0, 0, 0, 0, 0, 0, 0x7f, 0};

  struct Case {
    const char* what;
    util::Error got;
    // A reference, so each case compares with the named value itself. The operations in the list
    // run while the array is built, before the loop starts, and each is expected to fail and leave
    // the table unchanged for the next.
    const util::Error& want;
  };
  const Case cases[] = {
      {"typed Find of a missing key", t.Find(ghost.ID).err, ErrNotFound},
      {"typed Update of a missing key", t.Update(ghost), ErrNotFound},
      {"typed Delete of a missing key", t.Delete(ghost.ID), ErrNotFound},
      {"engine DeleteRow of a missing key", ct->DeleteRow("pk_employees", missing), ErrNotFound},
      {"typed Insert of a key in use", t.Insert(&dup), ErrDuplicateKey},
  };
  for (const Case& c : cases) {
    // Is also looks through wrapping, so a case passes whether the named error comes back bare or
    // with a prefix in front.
    EXPECT_TRUE(c.got.Is(c.want)) << c.what << ": " << c.got.ToString();
  }
  EXPECT_TRUE(IsNotFound(t.Find(ghost.ID).err));
  EXPECT_TRUE(IsDuplicateKey(t.Insert(&dup)));
  EXPECT_FALSE(IsNotFound(t.Insert(&dup)));

  ASSERT_FALSE(db->Close());
  EXPECT_EQ(t.Find(e.ID).err, ErrDatabaseClosed);
  db.reset();
}

TEST_P(TypedTableTest, KeysNeverRepeatAfterDeletes) {
  Table<Employee> t = Use<Employee>();
  for (int i = 1; i <= 20; i++) {
    Employee e = Emp(Named("E", i), i);
    ASSERT_FALSE(t.Insert(&e));
  }
  // Removes ten keys from the middle and leaves 20 as the largest. The five inserts that follow
  // get 21 to 25, not the freed 3 to 12, and the count becomes 20 - 10 + 5 = 15.
  for (uint64_t id = 3; id <= 12; id++) ASSERT_FALSE(t.Delete(id)) << id;
  std::vector<uint64_t> fresh;
  for (int i = 0; i < 5; i++) {
    Employee e = Emp(Named("N", i), 100 + i);
    ASSERT_FALSE(t.Insert(&e));
    fresh.push_back(e.ID);
  }
  EXPECT_EQ(fresh, (std::vector<uint64_t>{21, 22, 23, 24, 25}));
  EXPECT_EQ(t.Count().value, 15);

  // Nothing lost: every surviving row still reads back as written.
  for (uint64_t id : {1, 2, 13, 20}) {
    auto [e, err] = t.Find(id);
    ASSERT_FALSE(err) << id;
    EXPECT_EQ(e.Name, Named("E", id));
  }
  for (int i = 0; i < 5; i++) EXPECT_EQ(t.Find(21 + i).value.Age, 100 + i);
}

TEST_P(TypedTableTest, KeysOfRowsDeletedFromTheTopComeBackOnlyAfterReopening) {
  {
    Table<Employee> t = Use<Employee>();
    for (int i = 1; i <= 5; i++) {
      Employee e = Emp(Named("E", i), i);
      ASSERT_FALSE(t.Insert(&e));
    }
    // Keys 4 and 5 are at the top, so the largest key present falls to 3. While the database is
    // open the counter does not fall with it, and Six gets 6.
    ASSERT_FALSE(t.Delete(4));
    ASSERT_FALSE(t.Delete(5));
    Employee six = Emp("Six", 6);
    ASSERT_FALSE(t.Insert(&six));
    EXPECT_EQ(six.ID, 6u) << "not reused while the database stays open";
    ASSERT_FALSE(t.Delete(6));
  }
  Reopen();
  Table<Employee> t = Use<Employee>();
  Employee next = Emp("Next", 7);
  ASSERT_FALSE(t.Insert(&next));
  // With 6 deleted too, the largest stored key is 3. Opening starts the counter from the stored
  // rows, so the next key is 3 + 1 = 4. An application that keeps keys elsewhere cannot count on
  // them being unique across a reopen.
  EXPECT_EQ(next.ID, 4u) << "after reopening, the key after the largest one present";
  EXPECT_EQ(t.Find(4).value.Name, "Next");
  EXPECT_EQ(t.Find(3).value.Name, "E3");
  EXPECT_EQ(t.Count().value, 4);
}

TEST_P(TypedTableTest, AutomaticKeysRunOutAtTheLargestKeyAndExplicitKeysStillWork) {
  {
    Table<Employee> t = Use<Employee>();
    Employee top = Emp("Top", 1);
    // The largest 64-bit key leaves no successor. An unchecked increment would wrap to 0, the
    // value that stands for "no key".
    top.ID = UINT64_MAX;
    ASSERT_FALSE(t.Insert(&top));
  }
  // The first pass sees the counter as the insert of Top left it, the second as it is rebuilt from
  // the stored rows; both have to report exhaustion.
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "open" : "reopened");
    Table<Employee> t = Use<Employee>();
    Employee noKey = Emp("NoKey", 2);
    util::Error err = t.Insert(&noKey);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(core::ErrPrimaryIDsExhausted));
    EXPECT_EQ(err.message(), "orvn: insert: primary ids exhausted");
    EXPECT_EQ(noKey.ID, 0u) << "no key was written into the record";

    Employee given = Emp("Given", 3);
    // The key differs per pass because the row of the first pass is still there in the second: 42,
    // then 43. The count below grows the same way, from 2 to 3.
    given.ID = 42 + static_cast<uint64_t>(pass);
    ASSERT_FALSE(t.Insert(&given));
    EXPECT_EQ(t.Find(given.ID).value.Name, "Given");
    EXPECT_EQ(t.Find(UINT64_MAX).value.Name, "Top");
    EXPECT_EQ(t.Count().value, 2 + pass);
    Reopen();
  }
}

TEST_P(TypedTableTest, RowsSurviveReopen) {
  {
    Table<Employee> t = Use<Employee>();
    for (int i = 0; i < 5; i++) {
      Employee e = Emp(Named("R", i), i);
      ASSERT_FALSE(t.Insert(&e));
    }
    // Keys start at 1 while names start at R0, so key 2 is the row named R1. Key 5 remains the
    // largest, which is why the insert after reopening gets 6.
    ASSERT_FALSE(t.Delete(2));
  }
  Reopen();
  Table<Employee> t = Use<Employee>();
  auto [n, err] = t.Count();
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(n, 4);
  EXPECT_EQ(t.Find(1).value.Name, "R0");
  EXPECT_EQ(t.Find(5).value.Name, "R4");
  EXPECT_EQ(t.Find(2).err, core::ErrFieldNotFound);
  Employee e = Emp("New", 9);
  ASSERT_FALSE(t.Insert(&e));
  EXPECT_EQ(e.ID, 6u);
}

TEST_P(TypedTableTest, TimeSeriesRecordsWorkByTheirTime) {
  Table<app::Reading> t = Use<app::Reading>("readings");
  EXPECT_EQ(t.pkIndexName(), "pk_readings");
  const core::IndexMeta* pk = core::Internals(t.CoreTable()).indexMeta.findIndexMetaByName("pk_readings");
  ASSERT_NE(pk, nullptr);
  // The expected type does not depend on the layout parameter: a time series table has the time
  // index under both.
  EXPECT_EQ(pk->IndexType, page::kIndexTime);

  const uint64_t base = 1700000000000000000ull;
  for (int i = 0; i < 6; i++) {
    app::Reading r;
    // The times are 1000 apart, which leaves gaps between rows. Looking up base + 1 below falls
    // into such a gap and has to fail, not return the nearest row.
    r.TS = base + static_cast<uint64_t>(i) * 1000;
    r.Value = i * 10;
    r.Sensor = Named("s", i);
    ASSERT_FALSE(t.Insert(&r));
    EXPECT_EQ(r.TS, base + static_cast<uint64_t>(i) * 1000) << "a given time is kept";
  }
  auto [r3, err] = t.Find(base + 3000);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(r3.Value, 30);
  EXPECT_EQ(r3.Sensor, "s3");

  r3.Value = 33;
  ASSERT_FALSE(t.Update(r3));
  EXPECT_EQ(t.Find(base + 3000).value.Value, 33);

  ASSERT_FALSE(t.Delete(base + 3000));
  EXPECT_TRUE(t.Find(base + 3000).err);
  EXPECT_EQ(t.Find(base + 4000).value.Value, 40);
  EXPECT_TRUE(t.Find(base + 1).err) << "no row at that time";

  // Without a time the record gets the next primary id as its time, like a
  // key, and is reached by it.
  app::Reading untimed;
  untimed.Value = 7;
  ASSERT_FALSE(t.Insert(&untimed));
  EXPECT_NE(untimed.TS, 0u);
  EXPECT_EQ(t.Find(untimed.TS).value.Value, 7);
  // Six timed rows, one of them deleted, plus the untimed one: 6 - 1 + 1 = 6.
  EXPECT_EQ(t.Count().value, 6);
}

TEST_P(TypedTableTest, IndexesByColumn) {
  Table<Employee> t = Use<Employee>();
  for (int i = 0; i < 30; i++) {
    // i % 10 gives each age from 20 to 29 to three rows. Ages 27, 28 and 29 satisfy the condition
    // below, hence the nine rows expected.
    Employee e = Emp(Named("E", i), 20 + i % 10);
    ASSERT_FALSE(t.Insert(&e));
  }
  // Run before the index exists, to serve as the reference. Both queries are ordered by `_id`, so
  // the results can be compared row by row whichever way the rows were found.
  auto [before, berr] = t.Where("Age", ">=", 27).OrderBy("_id").Find();
  ASSERT_FALSE(berr);
  ASSERT_FALSE(t.CreateIndex("Age"));
  const core::IndexMeta* age = core::Internals(t.CoreTable()).indexMeta.findIndexMetaByName("idx_Age");
  ASSERT_NE(age, nullptr);
  EXPECT_EQ(age->IndexType, page::kIndexSecondaryBTree);
  EXPECT_EQ(age->FieldCnt, 1);
  // Field ids count from the key column: `_id` is 0, Name 1, Age 2.
  EXPECT_EQ(age->FieldIDs[0], 2);
  auto [after, aerr] = t.Where("Age", ">=", 27).OrderBy("_id").Find();
  ASSERT_FALSE(aerr);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.size(), 9u);
  for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].ID, before[i].ID);

  // Safe at every start: a column that has an index already (under any name,
  // the key's primary index too) gets no second one.
  const size_t metas = core::Internals(t.CoreTable()).indexMeta.metas.size();
  ASSERT_FALSE(t.CreateIndex("Age"));
  ASSERT_FALSE(t.CreateIndex("_id"));
  EXPECT_EQ(core::Internals(t.CoreTable()).indexMeta.metas.size(), metas);

  // Under a name of one's own: made beside the other, and again nothing the
  // second time; the same name over another column is refused.
  ASSERT_FALSE(t.CreateIndex("by_age", "Age"));
  ASSERT_FALSE(t.CreateIndex("by_age", "Age"));
  EXPECT_EQ(core::Internals(t.CoreTable()).indexMeta.metas.size(), metas + 1);
  util::Error taken = t.CreateIndex("by_age", "Dept");
  EXPECT_TRUE(taken.Is(core::ErrIndexExists)) << taken.ToString();
  EXPECT_EQ(taken.ToString().rfind("orvn: create index by_age on Dept: ", 0), 0u) << taken.ToString();

  // A misspelt column is refused under the index name derived from it, and the count of indexes
  // afterwards shows that nothing was registered.
  util::Error unknown = t.CreateIndex("Agee");
  EXPECT_TRUE(unknown.Is(core::ErrFieldNotFound)) << unknown.ToString();
  EXPECT_EQ(unknown.ToString(), "orvn: create index idx_Agee on Agee: column \"Agee\": 字段未找到");
  EXPECT_EQ(core::Internals(t.CoreTable()).indexMeta.metas.size(), metas + 1);

  // The index is kept, and kept up to date.
  Reopen();
  Table<Employee> again = Use<Employee>();
  ASSERT_NE(core::Internals(again.CoreTable()).indexMeta.findIndexMetaByName("idx_Age"), nullptr);
  ASSERT_FALSE(again.CreateIndex("Age"));
  // Inserted after reopening, so the count of 4 (three earlier rows aged 29 plus this one) holds
  // only if the loaded index also receives new rows.
  Employee late = Emp("Late", 29);
  ASSERT_FALSE(again.Insert(&late));
  EXPECT_EQ(again.Where("Age", "=", 29).Count().value, 4);
}

// Time points and durations travel as 64-bit nanoseconds (since the epoch
// for a time point), whatever their own unit, and compare by them.
TEST_P(TypedTableTest, ClockMembersAreNanoseconds) {
  using namespace std::chrono;
  Table<app::Event> t = Use<app::Event>("events");
  for (const char* col : {"At", "Took", "Day", "Budget"}) {
    EXPECT_EQ(t.CoreTable()->GetActiveFieldType(col), std::optional<types::FieldType>(types::kInt64)) << col;
  }
  // Building the time point straight from nanoseconds compiles only where the system clock's tick
  // is at least that fine. The digits down to the last nanosecond make any rounding on the way
  // visible.
  const system_clock::time_point at = system_clock::time_point(nanoseconds(1700000000123456789LL));
  std::vector<app::Event> events;
  for (int i = 0; i < 4; i++) {
    app::Event e;
    e.At = at + seconds(i);
    e.Took = nanoseconds(1500 + i);
    e.Day = sys_seconds(seconds(1700006400 + 86400 * i));
    // Goes from 0 down to -750 ms, so negative durations pass through the column too.
    e.Budget = milliseconds(-250 * i);
    e.What = Named("e", i);
    ASSERT_FALSE(t.Insert(&e));
    events.push_back(e);
  }
  for (const app::Event& want : events) {
    auto [got, err] = t.Find(want.ID);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_EQ(got.At, want.At);
    EXPECT_EQ(got.Took, want.Took);
    EXPECT_EQ(got.Day, want.Day);
    EXPECT_EQ(got.Budget, want.Budget);
  }
  // What the row holds is the count of nanoseconds.
  std::vector<types::FieldValue> row;
  const util::Bytes key = util::EncodeBE64(events[1].ID);
  ASSERT_FALSE(t.CoreTable()->SearchByIndex(t.pkIndexName(), key, &row));
  std::map<std::string, types::AnyValue> byName;
  // Looked up by name, so the checks below do not depend on the order of the fields in the row.
  for (const auto& f : row) byName[f.FieldName] = f.Value;
  // events[1] lies one second after the base time, so the count is the base plus 1,000,000,000.
  EXPECT_EQ(byName["At"], types::AnyValue(uint64_t{1700000001123456789ULL}));
  EXPECT_EQ(byName["Day"], types::AnyValue(uint64_t{(1700006400ULL + 86400) * 1000000000ULL}));
  // -250 ms is -250,000,000 ns. The raw row carries it as an unsigned 64-bit value with the same
  // bits, so the expected number is cast the same way.
  EXPECT_EQ(byName["Budget"], types::AnyValue(static_cast<uint64_t>(-250'000'000LL)));

  // Conditions take clock values, in any unit.
  EXPECT_EQ(t.Where("At", ">=", at + seconds(2)).Count().value, 2);
  // The cast turns ...123456789 into ...123456000 nanoseconds, which no row holds. Equality is
  // exact and not rounded to the unit of the value given.
  EXPECT_EQ(t.Where("At", "=", time_point_cast<microseconds>(at)).Count().value, 0) << "a microsecond value is cut";
  EXPECT_EQ(t.Where("Day", "=", events[2].Day).Count().value, 1);
  EXPECT_EQ(t.Where("Took", "=", microseconds(0) + nanoseconds(1501)).Count().value, 1);
}

// Counts that do not fit in 64-bit nanoseconds are clamped to the nearest
// end; finer units than nanoseconds are cut toward zero.
TEST(ClockConversionTest, ScalesAndClamps) {
  using namespace std::chrono;
  using picoseconds = duration<int64_t, std::pico>;
  using days32 = duration<int32_t, std::ratio<86400>>;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(detail::toNanos(seconds(3)), 3'000'000'000);
  EXPECT_EQ(detail::toNanos(hours(-1)), -3'600'000'000'000);
  // -2999 ps is -2.999 ns; cutting toward zero gives -2, where rounding down would give -3.
  EXPECT_EQ(detail::toNanos(picoseconds(-2999)), -2);
  // A tenth of the largest count still fits as seconds, but multiplied by 1,000,000,000 it exceeds
  // 64 bits. The range has to be checked before multiplying, since signed overflow is undefined.
  EXPECT_EQ(detail::toNanos(seconds(kMax / 10)), kMax);
  EXPECT_EQ(detail::toNanos(seconds(kMin / 10)), kMin);
  EXPECT_EQ(detail::toNanos(sys_seconds(seconds(-1))), -1'000'000'000);
  EXPECT_EQ(detail::fromNanos<seconds>(-1'500'000'000), seconds(-1));
  // The reverse direction can overflow as well: picoseconds need 1000 times the count, so the
  // result is held at the largest value of the target.
  EXPECT_EQ(detail::fromNanos<picoseconds>(kMax), picoseconds(kMax));
  // The largest nanosecond count is about 9,223,372,036 seconds, or 106751.99 days. The part of a
  // day is cut, and the result fits the 32-bit count.
  EXPECT_EQ(detail::fromNanos<days32>(kMax), days32(106751));
  EXPECT_EQ(detail::fromNanos<duration<uint16_t>>(-5), duration<uint16_t>(0));
  // Those same 9,223,372,036 seconds do not fit in 16 bits, so the limit comes from the target's
  // own count type; a plain cast would keep just the low bits.
  EXPECT_EQ(detail::fromNanos<duration<uint16_t>>(kMax), duration<uint16_t>(65535));
  EXPECT_EQ(detail::fromNanos<sys_time<milliseconds>>(1'700'000'000'123'456'789),
            sys_time<milliseconds>(milliseconds(1'700'000'000'123)));
}

// A typed table whose table was dropped, or whose database was closed or
// destroyed, refuses every operation with an error that says which, and never
// reaches the engine table behind it.
TEST_P(TypedTableTest, ATableUsedAfterItsTableOrDatabaseIsGoneSaysSo) {
  struct Case {
    const char* what;
    // Each case ends the table's life in its own way, once the loop has bound a handle and stored
    // a row. The lambdas capture the fixture and act on whatever db holds at that moment.
    std::function<void()> end;
    util::Error want;
  };
  const Case cases[] = {
      {"dropped", [this] { ASSERT_FALSE(db->DropTable("employees")); }, core::ErrTableDropped},
      {"closed", [this] { ASSERT_FALSE(db->Close()); }, core::ErrDatabaseClosed},
      {"destroyed", [this] { db.reset(); }, core::ErrDatabaseClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment per case keeps rows and tables of the previous one out. Being local to the
    // loop body, it dies before the fixture's db would, which is why the body ends with
    // db.reset().
    env::MemEnv fresh;
    auto [opened, oerr] = DB::Open(&fresh, "t.db");
    ASSERT_FALSE(oerr);
    db = std::move(opened);
    Table<Employee> t = Use<Employee>();
    Employee e = Emp("Al", 30);
    ASSERT_FALSE(t.Insert(&e));
    c.end();

    Employee more = Emp("Bo", 31);
    // Insert puts its own prefix in front of an engine error, so the cause is matched with Is; the
    // other operations are compared directly.
    EXPECT_TRUE(t.Insert(&more).Is(c.want));
    EXPECT_EQ(t.Update(e), c.want);
    EXPECT_EQ(t.Delete(e.ID), c.want);
    EXPECT_EQ(t.Find(e.ID).err, c.want);
    EXPECT_EQ(t.Count().err, c.want);
    EXPECT_EQ(t.Where("Age", ">", 1).Find().err, c.want);
    EXPECT_EQ(t.Where("Age", ">", 1).Count().err, c.want);
    EXPECT_EQ(t.OrderBy("Age").Find().err, c.want);
    // SchemaColumns has no way to return an error, so a handle whose table is gone gives an empty
    // list.
    EXPECT_TRUE(t.SchemaColumns().empty());
    db.reset();
  }
}

TEST_P(TypedTableTest, RollbackKeepsBoundTablesUsable) {
  Table<Employee> t = Use<Employee>();
  for (int i = 0; i < 5; i++) {
    Employee e = Emp("E" + std::to_string(i), 20 + i);
    ASSERT_FALSE(t.Insert(&e));
  }
  // Sets the state that Rollback returns to: five rows with keys 1 to 5, ages 20 to 24, and the
  // original columns.
  ASSERT_FALSE(db->Commit());

  for (int i = 0; i < 50; i++) {
    // Age 40 lies above the committed ages, so the condition Age >= 40 after the rollback counts
    // just the rows that should have vanished.
    Employee e = Emp("N" + std::to_string(i), 40);
    ASSERT_FALSE(t.Insert(&e));
  }
  ASSERT_FALSE(t.Delete(1));
  // A table created and a column added since the commit go with the rest.
  Table<app::Reading> readings = Use<app::Reading>("readings");
  Table<app::EmployeeMore> wider = Use<app::EmployeeMore>();
  ASSERT_FALSE(db->Rollback());

  EXPECT_EQ(t.Count().value, 5);
  EXPECT_EQ(t.Find(1).value.Name, "E0");
  EXPECT_EQ(t.Where("Age", ">=", 40).Count().value, 0);
  // Rebinding Employee would itself drop a leftover Level column. The left side is meant to show
  // what the old handle reports after the rollback, next to a fresh binding.
  EXPECT_EQ(t.SchemaColumns(), Use<Employee>().SchemaColumns());
  app::Reading r;
  // The table this handle was bound to existed only after the commit, so to the handle it counts
  // as dropped. The older handle t keeps working because its table was committed.
  EXPECT_TRUE(readings.Insert(&r).Is(core::ErrTableDropped));
  // Keys continue from the committed state.
  Employee next = Emp("Next", 50);
  ASSERT_FALSE(t.Insert(&next));
  // Keys 6 to 55 went to the discarded rows. The counter is rolled back with them, so the next key
  // is 6, not 56.
  EXPECT_EQ(next.ID, 6u);
  // The table made by the discarded binding is bound afresh.
  Table<app::Reading> again = Use<app::Reading>("readings");
  ASSERT_FALSE(again.Insert(&r));
  EXPECT_EQ(again.Count().value, 1);
}

TEST_P(TypedTableTest, TransactionsOfTheTypedDatabase) {
  Table<Employee> t = Use<Employee>();
  // Commits the table itself first; otherwise the rollback below would take the table along with
  // its rows and leave t without one.
  ASSERT_FALSE(db->Commit());
  const util::Error refused = util::Error::New("refused");
  // The callback decides the outcome: a returned error discards the three inserts and is handed
  // back unchanged to the caller.
  EXPECT_EQ(db->InTransaction([&] {
    for (int i = 0; i < 3; i++) {
      Employee e = Emp("T", 30);
      if (util::Error err = t.Insert(&e)) return err;
    }
    return refused;
  }),
            refused);
  EXPECT_EQ(t.Count().value, 0);
  {
    // The inserts go through t, not tx: the transaction covers the whole database, so handles
    // bound earlier take part without being told.
    Transaction tx = db->Begin();
    ASSERT_FALSE(tx.Err());
    Employee e = Emp("Kept", 30);
    ASSERT_FALSE(t.Insert(&e));
    ASSERT_FALSE(tx.Commit());
  }
  {
    // Ends by leaving the scope. The destructor undoes the insert when Commit was not called, so
    // an early return from a block like this discards its changes.
    Transaction tx = db->Begin();
    Employee e = Emp("Dropped", 30);
    ASSERT_FALSE(t.Insert(&e));
  }  // no commit: rolled back
  Reopen();
  Table<Employee> reopened = Use<Employee>();
  EXPECT_EQ(reopened.Count().value, 1);
  // "Kept" has key 1 although three rows were inserted before it, because the failed transaction
  // gave its keys back.
  EXPECT_EQ(reopened.Find(1).value.Name, "Kept");
}

// Runs each TEST_P case twice, once per layout. ClockConversionTest is a plain TEST and runs once,
// as it needs no database.
INSTANTIATE_TEST_SUITE_P(Layouts, TypedTableTest, ::testing::Values(Layout::kSpecified, Layout::kPacked),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           // The returned text becomes the last part of the test name, so it must
                           // be unique per layout and consist of letters, digits or underscores.
                           return i.param == Layout::kPacked ? "Packed" : "Specified";
                         });

}  // namespace
}  // namespace orvn::DB

// Create, read, update and delete with a typed table.
//
// A record type embeds BaseModel (its key ID) and describes its columns with
// ORVN_MODEL; UseTable creates the table on first use. The program starts
// from a fresh crud.db in the working directory every time.
#include <orvn.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace app {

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

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

static void print(const app::Employee& e) {
  std::printf("  #%llu %s, %lld, %s, score %lld\n", static_cast<unsigned long long>(e.ID), e.Name.c_str(),
              static_cast<long long>(e.Age), e.Dept.c_str(), static_cast<long long>(e.Score));
}

int main() {
  std::remove("crud.db");
  auto [db, err] = orvn::DB::DB::Open("crud.db");
  if (err) return fail("open", err);
  auto [employees, uerr] = orvn::DB::UseTable<app::Employee>(*db, "employees");
  if (uerr) return fail("use table", uerr);

  // Insert: a record with ID 0 is given the next key, written back into it.
  // Initializers: {key record, Name, Age, Score, Dept}.
  app::Employee ann{{}, "Ann", 41, 88, "Eng"};
  app::Employee bob{{}, "Bob", 29, 75, "Sales"};
  if (Error e = employees.Insert(&ann)) return fail("insert", e);
  if (Error e = employees.Insert(&bob)) return fail("insert", e);
  std::printf("inserted Ann as #%llu and Bob as #%llu\n", static_cast<unsigned long long>(ann.ID),
              static_cast<unsigned long long>(bob.ID));

  // Find by key gives a new record.
  auto [found, ferr] = employees.Find(ann.ID);
  if (ferr) return fail("find", ferr);
  std::printf("found:\n");
  print(found);

  // Update replaces the stored record with the same key.
  found.Score = 95;
  if (Error e = employees.Update(found)) return fail("update", e);

  // Delete by key; looking the key up afterwards fails.
  if (Error e = employees.Delete(bob.ID)) return fail("delete", e);
  auto [gone, gerr] = employees.Find(bob.ID);
  std::printf("Bob after delete: %s\n", gerr ? gerr.ToString().c_str() : "still there");

  auto [n, cerr] = employees.Count();
  if (cerr) return fail("count", cerr);
  std::printf("%lld employee(s) now\n", static_cast<long long>(n));

  // Commit makes the changes durable now; Close commits as well.
  if (Error e = db->Commit()) return fail("commit", e);
  auto [again, aerr] = employees.Find(ann.ID);
  if (aerr) return fail("find", aerr);
  std::printf("after commit:\n");
  print(again);
  if (Error e = db->Close()) return fail("close", e);
  return 0;
}

// Secondary indexes by column name: on the typed table, and on the engine
// table for an index of its own name or over more than one column.
#include <orvn.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace app {

struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  std::string Dept;
};
ORVN_MODEL(Employee,
           ORVN_EMBED(orvn::DB::BaseModel),
           ORVN_FIELD(Name, "32byte"),
           ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Dept, "16byte"))

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main() {
  std::remove("indexes.db");
  auto [db, err] = orvn::DB::DB::Open("indexes.db");
  if (err) return fail("open", err);
  auto [employees, uerr] = orvn::DB::UseTable<app::Employee>(*db, "employees");
  if (uerr) return fail("use table", uerr);

  // The typed table: an index named "idx_Age"; safe to call at every start.
  if (Error e = employees.CreateIndex("Age")) return fail("create index", e);
  // Under a name of one's own.
  if (Error e = employees.CreateIndex("by_dept", "Dept")) return fail("create index", e);
  // The engine table: any index kind, columns by name.
  orvn::core::Table* table = db->CoreDB()->FindTable("employees");
  if (Error e = table->CreateIndex("dept_age", orvn::page::kIndexSecondaryBTree, {"Dept", "Age"})) {
    return fail("create index", e);
  }

  for (int i = 0; i < 20; i++) {
    app::Employee e;
    e.Name = "Emp" + std::to_string(i);
    e.Age = 20 + i * 3 % 25;
    e.Dept = i % 2 ? "Eng" : "Ops";
    if (Error ie = employees.Insert(&e)) return fail("insert", ie);
  }
  auto [n, cerr] = employees.Where("Age", ">=", 40).Count();
  if (cerr) return fail("count", cerr);
  std::printf("aged 40 or more: %lld\n", static_cast<long long>(n));

  // A column the table does not have is refused, naming it.
  Error bad = employees.CreateIndex("Agee");
  if (!bad.Is(orvn::core::ErrFieldNotFound)) return fail("index on a missing column", bad);
  std::printf("%s\n", bad.ToString().c_str());

  if (Error e = db->Close()) return fail("close", e);
  return 0;
}

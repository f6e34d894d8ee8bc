// Typed queries: conditions given as (column, operator word, value), ordering
// and paging, and a secondary index that the planner uses for a condition on
// its column.
#include <orvn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

static void print(const char* title, const std::vector<app::Employee>& rows) {
  std::printf("%s\n", title);
  for (const app::Employee& e : rows) {
    std::printf("  #%-3llu %-8s age %2lld  %-6s score %lld\n", static_cast<unsigned long long>(e.ID),
                e.Name.c_str(), static_cast<long long>(e.Age), e.Dept.c_str(), static_cast<long long>(e.Score));
  }
}

int main() {
  std::remove("queries.db");
  auto [db, err] = orvn::DB::DB::Open("queries.db");
  if (err) return fail("open", err);
  auto [employees, uerr] = orvn::DB::UseTable<app::Employee>(*db, "employees");
  if (uerr) return fail("use table", uerr);

  // A secondary B+tree on Age ("idx_Age"; nothing is done when the column
  // has an index already). Conditions on Age then read an index range.
  if (Error e = employees.CreateIndex("Age")) return fail("create index", e);

  const char* depts[] = {"Eng", "Sales", "Ops"};
  for (int i = 0; i < 30; i++) {
    app::Employee e;
    e.Name = "Emp" + std::to_string(i);
    e.Age = 20 + (i * 7) % 40;
    e.Score = (i * 37) % 100;
    e.Dept = depts[i % 3];
    if (Error ie = employees.Insert(&e)) return fail("insert", ie);
  }

  // Several Where calls must all hold; ">=" and "<=" on Age become one range.
  auto [mid, e1] = employees.Where("Age", ">=", 30).Where("Age", "<=", 35).OrderBy("Age").Find();
  if (e1) return fail("query", e1);
  print("age 30 to 35, youngest first:", mid);

  // Operator words work as well as symbols; text compares against the
  // column's bytes.
  auto [eng, e2] = employees.Where("Dept", "eq", "Eng").Where("Score", "gt", 50).Find();
  if (e2) return fail("query", e2);
  print("Eng with score above 50:", eng);

  // "like" with "%" as wildcard.
  auto [like, e3] = employees.Where("Name", "like", "Emp2%").Find();
  if (e3) return fail("query", e3);
  print("names starting with Emp2:", like);

  // Ordering and paging: the second page of three, highest score first.
  auto [page2, e4] = employees.OrderBy("Score", true).Offset(3).Limit(3).Find();
  if (e4) return fail("query", e4);
  print("scores ranked 4 to 6:", page2);

  // ForEach streams the same records one at a time; returning false stops.
  int64_t total = 0;
  if (Error e = employees.Where("Dept", "=", "Ops").ForEach([&](const app::Employee& emp) { total += emp.Score; })) {
    return fail("for each", e);
  }
  std::printf("total score in Ops: %lld\n", static_cast<long long>(total));

  // A word or a column the query does not know is an error naming it.
  auto [none, e5] = employees.Where("Age", "GT", 60).Find();
  if (!e5.Is(orvn::DB::ErrUnknownOperator)) return fail("unknown operator word", e5);
  std::printf("%s\n", e5.ToString().c_str());
  auto [none2, e6] = employees.Where("Agee", ">", 60).Count();
  if (!e6.Is(orvn::DB::ErrUnknownColumn)) return fail("unknown column", e6);
  std::printf("%s\n", e6.ToString().c_str());

  if (Error e = db->Close()) return fail("close", e);
  return 0;
}

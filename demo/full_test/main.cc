// The console program: a scripted functional test of the whole system.
//
// It removes a stale "fulltest.db" from the working directory, runs its
// numbered sections against a fresh database, prints a line for every check
// and ends with the tally. The exit status is 0 whatever the tally; only a
// failed precondition (opening the database, binding a table, a bulk insert,
// the bulk commit) ends the program early with a non-zero status.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DB/core/table_state.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "orvn/error.h"
#include "orvn/db.h"
#include "orvn/table.h"
#include "orvn/describe.h"
#include "orvn/model.h"

namespace fulltest {

// Rows are addressed through the ID that BaseModel supplies. The index setup counts columns with
// ID as 0, so Name is 1, Age 2, Score 3 and Dept 4; reordering the mapped fields means changing
// those numbers too.
struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
  std::string Dept;
};
// The longest text stored here fits the mapped widths: "Updated_Emp0000001" takes 18 of the 32
// bytes for Name.
ORVN_MODEL(Employee, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Score, "8byte"), ORVN_FIELD(Dept, "16byte"))

struct Order : orvn::DB::BaseModel {
  int64_t EmployeeID = 0;
  int64_t Amount = 0;
  int64_t Status = 0;
};
// With ID as column 0, Status is column 3, the number passed when idx_status is created.
ORVN_MODEL(Order, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(EmployeeID, "8byte"), ORVN_FIELD(Amount, "8byte"),
           ORVN_FIELD(Status, "8byte"))

}  // namespace fulltest

namespace {

using fulltest::Employee;
using fulltest::Order;
using orvn::util::Error;
using TypedDB = orvn::DB::DB;

const char* const kDBPath = "fulltest.db";
const char* const kDepts[] = {"Eng", "Sales", "HR", "Fin", "Ops"};

// The literal row counts 99989 and 100089 checked from Section9 onwards are derived from this
// value, so they must change with it.
constexpr int kBulkRows = 100000;
constexpr int kOrderRows = 10000;

using CheckFn = std::function<void(const std::string& name, bool ok, const std::string& detail)>;

// printf into a std::string, for check details and names.
template <class... Args>
std::string Sprintf(const char* fmt, Args... args) {
  // The first pass only measures. The result excludes the terminator, and zero or a negative value
  // (empty output or a formatting error) becomes an empty string.
  int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return std::string();
  // One extra byte gives the second pass room for its terminating NUL, which the resize then
  // drops. Arguments go through C varargs, so strings must be passed as c_str().
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

// "%v" of an error: its text, or "<nil>" when there is none.
std::string V(const Error& e) { return e.ToString(); }

// int64_t may be long or long long depending on the platform, while %lld needs exactly long long;
// varargs do no conversion, hence the cast.
long long LL(int64_t v) { return static_cast<long long>(v); }

// A failed precondition: the rest of the run would be meaningless.
[[noreturn]] void Fatal(const std::string& msg) {
  // std::exit does not unwind the stack, so the Run in main and its open database handle are not
  // destroyed on this path. The next run deletes the leftover file before it starts.
  std::printf("%s\n", msg.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// A clock reading on the platform's monotonic clock.
class Stopwatch {
 public:
  Stopwatch() : start_(orvn::env::Env::Default()->MonotonicNanos()) {}
  double Seconds() const {
    return static_cast<double>(orvn::env::Env::Default()->MonotonicNanos() - start_) / 1e9;
  }

 private:
  int64_t start_;
};

// State the sections share: the open database and its bound tables.
struct Run {
  // Reports one named result and adds it to the tally; the detail text is printed only on failure.
  CheckFn check;
  // Declared before the tables because members are destroyed in reverse order, so both tables go
  // away before the database they are bound to.
  std::unique_ptr<TypedDB> db;
  orvn::DB::Table<Employee> employees;
  orvn::DB::Table<Order> orders;
};

std::unique_ptr<TypedDB> OpenOrDie() {
  auto [db, err] = TypedDB::Open(kDBPath);
  if (err) Fatal(V(err));
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied, so
  // the move has to be spelled out.
  return std::move(db);
}

// Opens without examining the outcome; a failed open leaves a null handle,
// which the steps after it treat as a database without tables.
std::unique_ptr<TypedDB> OpenUnchecked() {
  auto [db, err] = TypedDB::Open(kDBPath);
  (void)err;
  return std::move(db);
}

// Goes through the core table, since indexes are addressed by column number there. A table that is
// not found is skipped, so the table must be bound before this is called.
void CreateIndex(TypedDB& db, const char* table, const char* name, uint8_t field) {
  orvn::core::Table* t = db.CoreDB()->FindTable(table);
  if (t == nullptr) return;
  const uint8_t fields[] = {field};
  (void)t->CreateIndex(name, 5, fields);
}

// Leaves the Run with an open database and both tables bound, which the following sections depend
// on. Failing to open or bind ends the program.
void Section1(Run& r) {
  std::printf("========== 1. 打开数据库 + 建表 ==========\n");
  r.db = OpenOrDie();
  // Sections 1 to 10 run with a delay of 0 and call Commit themselves; Section11 sets a real delay
  // to exercise automatic commits.
  r.db->SetAutoCommitDelay(0);

  auto [emp, eerr] = orvn::DB::UseTable<Employee>(*r.db, "employee");
  if (eerr) Fatal(V(eerr));
  r.employees = std::move(emp);
  CreateIndex(*r.db, "employee", "idx_age", 2);
  CreateIndex(*r.db, "employee", "idx_dept", 4);

  auto [ord, oerr] = orvn::DB::UseTable<Order>(*r.db, "order");
  if (oerr) Fatal(V(oerr));
  r.orders = std::move(ord);
  CreateIndex(*r.db, "order", "idx_status", 3);

  std::printf("  表 employee: ID + Name(32byte) + Age(8byte) + Score(8byte) + Dept(16byte)\n");
  std::printf("  索引: pk_employee, idx_age, idx_dept\n");
  std::printf("  表 order: ID + EmployeeID(8byte) + Amount(8byte) + Status(8byte)\n");
  std::printf("  索引: pk_order, idx_status\n");
}

// Loads rows whose columns are pure functions of i, so later sections can predict what they should
// find. All the inserts are followed by a single Commit, timed separately from the total.
void Section2(Run& r) {
  std::printf("\n========== 2. 批量插入 100万行 ==========\n");
  Stopwatch total;
  for (int i = 1; i <= kBulkRows; i++) {
    Employee e;
    e.Name = Sprintf("Emp%07d", i);
    // Ages cycle through 20 to 69, so each age occurs 2000 times in 100000 rows. For example, i =
    // 5 gives Age 25, Score 5 and Dept "Eng".
    e.Age = i % 50 + 20;
    e.Score = i % 1000;
    e.Dept = kDepts[i % 5];
    // An Error converts to true when it holds a failure, so the body runs only if the insert
    // failed.
    if (Error err = r.employees.Insert(&e)) Fatal(Sprintf("insert row %d: %s", i, V(err).c_str()));
    if (i % 20000 == 0) std::printf("  已插入 %d 行 (%.1fs)\n", i, total.Seconds());
  }
  std::printf("  插入完成, 开始 Commit...\n");
  Stopwatch commit;
  if (Error err = r.db->Commit()) Fatal(V(err));
  std::printf("  ✅ 插入 %d 行 + Commit 完成, 耗时 %.1fs (Commit %.1fs)\n", kBulkRows, total.Seconds(),
              commit.Seconds());
}

void Section3(Run& r) {
  std::printf("\n========== 3. 主键查询 ==========\n");
  for (uint64_t key : {uint64_t{1}, uint64_t{500000}, uint64_t{1000000}}) {
    auto [e, err] = r.employees.Find(key);
    // Rebuilds the name Section2 gave to row number key, which assumes ids follow insertion order:
    // key 1 expects "Emp0000001".
    const std::string want = Sprintf("Emp%07llu", static_cast<unsigned long long>(key));
    r.check(Sprintf("PK 精确查找 id=%llu", static_cast<unsigned long long>(key)), !err && e.Name == want,
            Sprintf("err=%s name=%s", V(err).c_str(), e.Name.c_str()));
  }
}

void Section4(Run& r) {
  std::printf("\n========== 4. 条件查询 ==========\n");
  struct Case {
    const char* name;
    orvn::DB::Query<Employee> query;
  };
  // The cases cover equality, an open range, a closed range built from two chained conditions, and
  // Score, a column for which Section1 creates no index. From the load formulas they match 2000,
  // 18000, 12000 and 100 rows.
  const Case cases[] = {
      {"WHERE Age=25", r.employees.Where("Age", "=", int64_t{25})},
      {"WHERE Age>60", r.employees.Where("Age", ">", int64_t{60})},
      {"WHERE Age>=20 AND Age<=25", r.employees.Where("Age", ">=", int64_t{20}).Where("Age", "<=", int64_t{25})},
      {"WHERE Score=999 (全表扫描)", r.employees.Where("Score", "=", int64_t{999})},
  };
  for (const Case& c : cases) {
    Stopwatch sw;
    auto [rows, err] = c.query.Find();
    const int64_t n = static_cast<int64_t>(rows.size());
    // Only a non-empty result is required; the exact count is printed but not compared.
    r.check(c.name, !err && n > 0, Sprintf("err=%s count=%lld", V(err).c_str(), LL(n)));
    std::printf("    返回 %lld 行, 耗时 %.3fs\n", LL(n), sw.Seconds());
  }
}

// Checks that the first two records are in order (ascending or descending).
void CheckFirstTwoOrdered(Run& r, const std::vector<Employee>& rows, bool desc) {
  // With fewer than two rows there is no order to judge, so nothing is added to the tally.
  if (rows.size() <= 1) return;
  const int64_t a = rows[0].Age;
  const int64_t b = rows[1].Age;
  // Equal ages count as ordered. Ties are normal here: the lowest age, 20, is shared by 2000 rows,
  // so an ascending query starts with 20 and 20.
  r.check(desc ? "  排序正确 (前2行 Age 递减)" : "  排序正确 (前2行 Age 递增)", desc ? a >= b : b >= a,
          Sprintf("age[0]=%lld age[1]=%lld", LL(a), LL(b)));
}

void Section5(Run& r) {
  std::printf("\n========== 5. 排序 + 分页 ==========\n");
  Stopwatch sw;
  {
    auto [rows, err] = r.employees.OrderBy("Age").Limit(10).Find();
    r.check("ORDER BY Age ASC LIMIT 10", !err && rows.size() == 10,
            Sprintf("err=%s count=%zu", V(err).c_str(), rows.size()));
    CheckFirstTwoOrdered(r, rows, false);
    std::printf("    耗时 %.3fs\n", sw.Seconds());
  }
  {
    auto [rows, err] = r.employees.OrderBy("Age", true).Limit(5).Find();
    r.check("ORDER BY Age DESC LIMIT 5", !err && rows.size() == 5,
            Sprintf("err=%s count=%zu", V(err).c_str(), rows.size()));
    CheckFirstTwoOrdered(r, rows, true);
  }
  {
    // Skips 100 rows and takes the next 5. Only the number of rows is checked, not which ones they
    // are.
    auto [rows, err] = r.employees.OrderBy("Age").Offset(100).Limit(5).Find();
    r.check("ORDER BY Age OFFSET 100 LIMIT 5", !err && rows.size() == 5,
            Sprintf("err=%s count=%zu", V(err).c_str(), rows.size()));
  }
}

void Section6(Run& r) {
  std::printf("\n========== 6. 聚合查询 ==========\n");
  Stopwatch sw;
  auto [n, err] = r.employees.Count();
  // Holds only while the bulk rows are untouched, so this section must run after Section2 and
  // before the deletions in Section9.
  r.check("COUNT(*)", !err && n == kBulkRows, Sprintf("err=%s count=%lld", V(err).c_str(), LL(n)));
  std::printf("    COUNT=%lld, 耗时 %.3fs\n", LL(n), sw.Seconds());
}

void Section7(Run& r) {
  std::printf("\n========== 7. 第二张表: 插入 + 关联查询 ==========\n");
  Stopwatch sw;
  for (int i = 1; i <= kOrderRows; i++) {
    Order o;
    // i runs to 10000, so the orders refer to employees 2 to 10001, one order each.
    o.EmployeeID = i % kBulkRows + 1;
    o.Amount = i % 500 + 100;
    // Status cycles through 0 to 3, so a quarter of the rows, 2500 of 10000, have the Status 0
    // queried below.
    o.Status = i % 4;
    if (Error err = r.orders.Insert(&o)) Fatal(V(err));
    if (i % 5000 == 0) std::printf("  已插入 %d 行 (%.1fs)\n", i, sw.Seconds());
  }
  (void)r.db->Commit();
  std::printf("  ✅ 插入 %d 行 Order + Commit, 耗时 %.1fs\n", kOrderRows, sw.Seconds());

  auto [rows, err] = r.orders.Where("Status", "=", int64_t{0}).Find();
  (void)err;
  std::printf("  Order WHERE Status=0: %zu 行\n", rows.size());
  r.check("Order WHERE Status=0", !rows.empty(), "should have results");
}

void Section8(Run& r) {
  std::printf("\n========== 8. 更新操作 ==========\n");
  Stopwatch sw;
  Employee e;
  // The ID selects the row to change; the other fields carry its new contents.
  e.ID = 1;
  e.Name = "Updated_Emp0000001";
  e.Age = 99;
  e.Score = 0;
  e.Dept = "VIP";
  Error err = r.employees.Update(e);
  r.check("UPDATE id=1", !err, Sprintf("err=%s", V(err).c_str()));
  (void)r.db->Commit();

  auto [got, ferr] = r.employees.Find(1);
  // Age 99 lies outside the 20 to 69 range of the bulk load, so a match can only come from this
  // update. Section10 looks for the same values after reopening.
  r.check("UPDATE 后验证", !ferr && got.Name == "Updated_Emp0000001" && got.Age == 99,
          Sprintf("err=%s name=%s age=%lld", V(ferr).c_str(), got.Name.c_str(), LL(got.Age)));
  std::printf("    更新+Commit 耗时 %.3fs\n", sw.Seconds());
}

void Section9(Run& r) {
  std::printf("\n========== 9. 删除操作 ==========\n");
  Stopwatch sw;
  Error err = r.employees.Delete(2);
  r.check("DELETE id=2", !err, Sprintf("err=%s", V(err).c_str()));
  (void)r.db->Commit();

  auto [gone, ferr] = r.employees.Find(2);
  (void)gone;
  // A lookup of an absent row is expected to report an error, so here the check passes when there
  // is one.
  r.check("DELETE 后验证 (应找不到)", static_cast<bool>(ferr), "should not find id=2");

  // Removes ids 3 to 12, ten rows. Their results are ignored because the count below reveals any
  // that were not deleted.
  for (uint64_t id = 3; id <= 12; id++) (void)r.employees.Delete(id);
  (void)r.db->Commit();

  auto [n, cerr] = r.employees.Count();
  (void)cerr;
  // 100000 loaded rows minus id 2 and the ten from the loop leaves 99989.
  r.check("DELETE 11行后 COUNT", n == 99989, Sprintf("expected %d, got %lld", 99989, LL(n)));
  std::printf("    删除+Commit 耗时 %.3fs\n", sw.Seconds());
}

// Closes and reopens the file, then repeats the earlier checks on the new handle, so what they see
// must have come from storage.
void Section10(Run& r) {
  std::printf("\n========== 10. 关闭 + 重开验证持久化 ==========\n");
  // The bound tables belong to the handle being closed.
  r.employees = {};
  r.orders = {};
  (void)r.db->Close();
  r.db = OpenOrDie();
  r.db->SetAutoCommitDelay(0);

  // Tables must be bound again because the old bindings belonged to the closed handle. Bind errors
  // are not examined here, unlike in Section1.
  r.employees = orvn::DB::UseTable<Employee>(*r.db, "employee").value;
  r.orders = orvn::DB::UseTable<Order>(*r.db, "order").value;

  auto [ne, eerr] = r.employees.Count();
  (void)eerr;
  r.check("重开后 employee COUNT", ne == 99989, Sprintf("expected %d, got %lld", 99989, LL(ne)));
  auto [no, oerr] = r.orders.Count();
  (void)oerr;
  // No order has been deleted, so the full load is expected.
  r.check("重开后 order COUNT", no == kOrderRows, Sprintf("expected %d, got %lld", kOrderRows, LL(no)));

  auto [e1, ferr1] = r.employees.Find(1);
  (void)ferr1;
  r.check("重开后 UPDATE 持久化", e1.Name == "Updated_Emp0000001" && e1.Age == 99,
          Sprintf("name=%s age=%lld", e1.Name.c_str(), LL(e1.Age)));
  auto [e2, ferr2] = r.employees.Find(2);
  (void)e2;
  r.check("重开后 DELETE 持久化", static_cast<bool>(ferr2), "id=2 should be deleted");
}

// Counts "employee" on a handle that may be null (an open that failed).
int64_t CountEmployees(TypedDB* db) {
  // A failed open counts as zero rows, which makes the caller's comparison fail instead of
  // dereferencing null. The table bound below is local, so it is gone before the caller closes the
  // database.
  if (db == nullptr) return 0;
  auto table = orvn::DB::UseTable<Employee>(*db, "employee").value;
  return table.Count().value;
}

void Section11(Run& r) {
  std::printf("\n========== 11. 防抖自动提交测试 ==========\n");
  // From here inserts rely on the delayed commit; this section never calls Commit itself.
  r.db->SetAutoCommitDelay(std::chrono::milliseconds(500));
  for (int i = 100001; i <= 100100; i++) {
    Employee e;
    e.Name = Sprintf("Auto%04d", i - 100000);
    e.Age = 30;
    e.Score = 50;
    e.Dept = "Auto";
    (void)r.employees.Insert(&e);
  }
  std::printf("  插入 100 行, 等待防抖自动提交 (500ms)...\n");
  // Sleeps for 1000000000 ns, or 1 s, twice the 500 ms delay, so the automatic commit has time to
  // run before the close.
  orvn::env::Env::Default()->SleepNanos(1000000000);

  r.employees = {};
  r.orders = {};
  (void)r.db->Close();
  r.db = OpenUnchecked();
  const int64_t n = CountEmployees(r.db.get());
  // The 99989 rows left by Section9 plus the 100 inserted here make 100089.
  r.check("防抖自动提交后重开 COUNT", n == 100089, Sprintf("expected %d, got %lld", 100089, LL(n)));
  if (r.db) (void)r.db->Close();
  r.db.reset();
}

void Section12(Run& r) {
  std::printf("\n========== 12. 删除表 + 空闲页回收 ==========\n");
  r.db = OpenUnchecked();
  // The steps below use the handle directly, so a null one ends the run.
  if (r.db == nullptr) Fatal("open " + std::string(kDBPath) + " failed");
  r.db->SetAutoCommitDelay(0);

  // Must be read before the drop, as it is the baseline for the pages gained.
  const int64_t before = r.db->CoreDB()->DebugFreePageCount();
  std::printf("  删除表前 FreePageCount=%lld\n", LL(before));

  Error err = r.db->DropTable("order");
  r.check("DropTable order", !err, Sprintf("err=%s", V(err).c_str()));
  (void)r.db->Commit();

  // Read after the Commit, so the comparison covers the drop once it has been committed.
  const int64_t after = r.db->CoreDB()->DebugFreePageCount();
  std::printf("  删除表后 FreePageCount=%lld (回收 %lld 页)\n", LL(after), LL(after - before));
  r.check("删除表后空闲页增加", before < after, Sprintf("before=%lld after=%lld", LL(before), LL(after)));

  r.check("order 表已不存在", r.db->CoreDB()->FindTable("order") == nullptr, "order table should not exist");

  const int64_t n = CountEmployees(r.db.get());
  r.check("employee 表不受影响", n == 100089, Sprintf("expected %d, got %lld", 100089, LL(n)));
  (void)r.db->Close();
  r.db.reset();
}

}  // namespace

int main() {
  // A missing file is no error: every run starts from an empty database.
  (void)orvn::env::Env::Default()->DeleteFile(kDBPath);

  int64_t passed = 0;
  int64_t failed = 0;
  // Captures both counters by reference. The copy stored in Run still updates these locals, which
  // are declared earlier and therefore outlive it.
  CheckFn check = [&](const std::string& name, bool ok, const std::string& detail) {
    if (ok) {
      passed++;
      std::printf("  ✅ %s\n", name.c_str());
    } else {
      failed++;
      std::printf("  ❌ %s — %s\n", name.c_str(), detail.c_str());
    }
  };

  Run run;
  run.check = check;
  // The sections must run in this order: each builds on the rows, bindings and database state left
  // by those before it.
  Section1(run);
  Section2(run);
  Section3(run);
  Section4(run);
  Section5(run);
  Section6(run);
  Section7(run);
  Section8(run);
  Section9(run);
  Section10(run);
  Section11(run);
  Section12(run);

  std::printf("\n============================================\n");
  std::printf("测试结果: %lld 通过, %lld 失败\n", static_cast<long long>(passed), static_cast<long long>(failed));
  if (failed > 0) {
    std::printf("⚠️  有 %lld 项失败\n", static_cast<long long>(failed));
  } else {
    std::printf("🎉 全部通过!\n");
  }
  return 0;
}

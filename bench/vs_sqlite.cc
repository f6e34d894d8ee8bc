// This engine against SQLite on the console program's workload.
//
// The same sequence of steps runs twice, each half in a child process of its
// own (so their peak memory can be told apart): once on this engine through
// the typed layer, once on SQLite through its C API with prepared statements,
// the default rollback journal and PRAGMA synchronous=FULL. Both use the same
// tables ("employee": id, name, age, score, dept; "order": id, employee_id,
// amount, status), the same secondary indexes (age and dept on employee,
// status on order, created before the load), the same rows and the same
// transaction boundaries (each bulk load is one transaction).
//
// For every step it prints the engine's seconds, SQLite's seconds and their
// ratio (engine / sqlite): below 1 the engine is faster. Steps that only read
// (look-ups, queries, Count) are repeated and the median is shown; they run
// warm (after the first repetition both sides have the pages they need in
// their caches). Steps that change data run once and include their commit,
// so their time is dominated by the file system's sync latency.
//
// Every step's results (counts, and a digest of the rows in the order they
// came back) are compared between the halves; a disagreement prints a
// WARNING line and makes the program exit with status 1, so a fast but wrong
// half cannot go unnoticed. Queries without ORDER BY are compared as sets
// (SQL leaves their order open).
//
// Also printed:
//  - the bulk-load floor: the time to write and fsync, to a plain new file in
//    the same directory, as many bytes as the engine's bulk load and commit
//    wrote (fresh pages written during the load and before the commit
//    point, log, in place, counted by an Env wrapper), and the ratio of the
//    engine's bulk load + commit to it. Nothing that makes the rows durable
//    can beat the floor; the goal is 1.3 or less.
//  - the bytes of the engine's bulk load and commit by kind, and the bytes
//    of the pages the load changed.
//  - the sizes of both database files at the end: length and allocated
//    space (stat's blocks; holes take none).
//  - the peak resident memory of each half (getrusage of the child), and
//    for the engine its peak right after the bulk load + commit.
//
// Usage: vs_sqlite [--rows N] [--layout packed|specified] [--dir D] [--csv]
//   --rows N  employees in the bulk load (default 100000)
//   --layout  the layout of the engine's tables (default specified): one
//             row per data page, or many rows to a page (packed)
//   --dir D   directory for the files (default: a new directory under
//             $TMPDIR or /var/tmp, removed at the end). Both databases and
//             the floor file live there, on the same file system.
//   --csv     print only "step,engine_s,sqlite_s,ratio" lines
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DB/core/table_state.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "DB/core/storage.h"
#include "orvn/error.h"
#include "orvn/db.h"
#include "orvn/table.h"
#include "orvn/describe.h"
#include "orvn/model.h"

#include "bench/workload_models.h"

namespace {

using benchmodels::Employee;
using benchmodels::Order;
using orvn::util::Error;

const char* const kDepts[] = {"Eng", "Sales", "HR", "Fin", "Ops"};
constexpr int kOrderRows = 10000;
constexpr int kLateRows = 100;

// The steps, in the order they run. The index is the step's id in the
// messages a half sends back.
enum Step {
  kBulk,
  kLookup,
  kAgeEq,
  kAgeGt,
  kAgeRange,
  kScoreEq,
  kOrderAsc,
  kOrderDesc,
  kOrderOffset,
  kCount,
  kOrders,
  kUpdate,
  kDelete,
  kReopen,
  kLateInsert,
  kDrop,
  kStepCount
};

const char* const kStepNames[kStepCount] = {
    "bulk load + commit",
    "find id 1, 500000, 1000000",
    "WHERE Age=25",
    "WHERE Age>60",
    "WHERE Age>=20 AND Age<=25",
    "WHERE Score=999 (no index)",
    "ORDER BY Age LIMIT 10",
    "ORDER BY Age DESC LIMIT 5",
    "ORDER BY Age LIMIT 5 OFFSET 100",
    "Count",
    "orders load + commit + Status=0",
    "update + commit + find",
    "deletes + commits + Count",
    "close + reopen + counts",
    "100 inserts + commit + reopen + Count",
    "drop table order + commit",
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vs_sqlite: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(2);
}

void Check(const Error& e, const char* what) {
  if (e) Die(std::string(what) + ": " + e.ToString());
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string EmpName(int i) { return Fmt("Emp%07d", i); }

// ---- digests of results ----

// FNV-1a, over the fields of each record with separators, so the digest
// changes with any field, any record and the order of the records.
class Digest {
 public:
  void Add(std::string_view s) {
    for (unsigned char c : s) Byte(c);
    Byte(0xff);
  }
  void Add(int64_t v) {
    for (int i = 0; i < 8; i++) Byte(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  }
  uint64_t Value() const { return h_; }

 private:
  void Byte(uint8_t b) {
    h_ ^= b;
    h_ *= 1099511628211ull;
  }
  uint64_t h_ = 14695981039346656037ull;
};

std::string DigestOf(std::vector<Employee> rows, bool ordered) {
  if (!ordered) {
    std::stable_sort(rows.begin(), rows.end(), [](const Employee& a, const Employee& b) { return a.ID < b.ID; });
  }
  Digest d;
  for (const Employee& e : rows) {
    d.Add(static_cast<int64_t>(e.ID));
    d.Add(e.Name);
    d.Add(e.Age);
    d.Add(e.Score);
    d.Add(e.Dept);
  }
  std::string s = Fmt("rows=%zu digest=%016" PRIx64, rows.size(), d.Value());
  if (!rows.empty()) s += Fmt(" first=(%" PRIu64 ",age %" PRId64 ")", rows.front().ID, rows.front().Age);
  return s;
}

std::string DigestOf(std::vector<Order> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Order& a, const Order& b) { return a.ID < b.ID; });
  Digest d;
  for (const Order& o : rows) {
    d.Add(static_cast<int64_t>(o.ID));
    d.Add(o.EmployeeID);
    d.Add(o.Amount);
    d.Add(o.Status);
  }
  return Fmt("rows=%zu digest=%016" PRIx64, rows.size(), d.Value());
}

std::string FoundText(bool found, const Employee& e) {
  if (!found) return "missing";
  return Fmt("(%s,%" PRId64 ",%" PRId64 ",%s)", e.Name.c_str(), e.Age, e.Score, e.Dept.c_str());
}

// ---- what a half reports back through its pipe ----
//
// One line each: "T <step> <seconds>", "R <step> <result text>",
// "K <name> <number>".
class Report {
 public:
  explicit Report(FILE* out) : out_(out) {}
  void Time(Step s, double secs) { std::fprintf(out_, "T %d %.9f\n", s, secs); }
  void Result(Step s, const std::string& text) { std::fprintf(out_, "R %d %s\n", s, text.c_str()); }
  void Number(const char* name, double v) { std::fprintf(out_, "K %s %.9g\n", name, v); }
  void Flush() { std::fflush(out_); }

 private:
  FILE* out_;
};

// Runs `fn` repeatedly (at least 5 times, and until 0.3 s have passed, at
// most 501 times) and returns the median of its times.
double MedianSeconds(const std::function<void()>& fn) {
  std::vector<double> times;
  const double start = Now();
  while (times.size() < 5 || (Now() - start < 0.3 && times.size() < 501)) {
    const double t0 = Now();
    fn();
    times.push_back(Now() - t0);
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

long HighWaterKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// ---- the engine half ----

// Counts the bytes written and the syncs made through the files it opens.
class CountingEnv final : public orvn::env::Env {
 public:
  explicit CountingEnv(orvn::env::Env* base) : base_(base) {}

  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> punched{0};

  Error OpenFile(const std::string& path, std::unique_ptr<orvn::env::RandomAccessFile>* out) override {
    std::unique_ptr<orvn::env::RandomAccessFile> f;
    if (Error e = base_->OpenFile(path, &f)) return e;
    *out = std::make_unique<File>(std::move(f), this);
    return Error();
  }
  Error OpenFileReadOnly(const std::string& path, std::unique_ptr<orvn::env::RandomAccessFile>* out) override {
    return base_->OpenFileReadOnly(path, out);
  }
  Error DeleteFile(const std::string& path) override { return base_->DeleteFile(path); }
  bool FileExists(const std::string& path) override { return base_->FileExists(path); }
  int64_t NowNanos() override { return base_->NowNanos(); }
  int64_t MonotonicNanos() override { return base_->MonotonicNanos(); }
  void SleepNanos(int64_t ns) override { base_->SleepNanos(ns); }
  std::unique_ptr<orvn::env::Timer> NewTimer() override { return base_->NewTimer(); }

 private:
  class File final : public orvn::env::RandomAccessFile {
   public:
    File(std::unique_ptr<orvn::env::RandomAccessFile> f, CountingEnv* env) : f_(std::move(f)), env_(env) {}
    Error ReadAt(uint64_t offset, std::span<uint8_t> buf) override { return f_->ReadAt(offset, buf); }
    Error WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
      env_->bytesWritten += data.size();
      return f_->WriteAt(offset, data);
    }
    Error WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override {
      for (const auto& p : pieces) env_->bytesWritten += p.size();
      return f_->WriteAtV(offset, pieces);
    }
    Error Size(uint64_t* size) override { return f_->Size(size); }
    Error Truncate(uint64_t size) override { return f_->Truncate(size); }
    Error PunchHole(uint64_t offset, uint64_t len) override {
      env_->punched += len;
      return f_->PunchHole(offset, len);
    }
    Error Allocate(uint64_t offset, uint64_t len) override { return f_->Allocate(offset, len); }
    Error Sync() override {
      env_->syncs++;
      return f_->Sync();
    }
    Error Close() override { return f_->Close(); }
    Error Lock(bool exclusive) override { return f_->Lock(exclusive); }

   private:
    std::unique_ptr<orvn::env::RandomAccessFile> f_;
    CountingEnv* env_;
  };

  orvn::env::Env* base_;
};

class EngineHalf {
 public:
  EngineHalf(std::string path, int rows, orvn::DB::Layout layout, Report* rep)
      : path_(std::move(path)), rows_(rows), layout_(layout), rep_(rep), env_(orvn::env::Env::Default()) {}

  void Run() {
    (void)env_.DeleteFile(path_);
    Open();
    CreateIndex("employee", "idx_age", 2);
    CreateIndex("employee", "idx_dept", 4);
    CreateIndex("order", "idx_status", 3);

    rep_->Number("rss_before_bulk_kib", static_cast<double>(HighWaterKiB()));
    // The transaction's writes start with the load: its fresh pages go to
    // the file while it runs.
    const uint64_t written0 = env_.bytesWritten, syncs0 = env_.syncs;
    orvn::core::Storage* storage = orvn::core::DBInternal::storage(*db_->CoreDB());
    const uint64_t spilled0 = storage->SpilledPages();
    double t0 = Now();
    for (int i = 1; i <= rows_; i++) {
      Employee e;
      e.Name = EmpName(i);
      e.Age = i % 50 + 20;
      e.Score = i % 1000;
      e.Dept = kDepts[i % 5];
      Check(emp_.Insert(&e), "insert employee");
    }
    const double t1 = Now();
    Check(db_->Commit(), "bulk commit");
    rep_->Time(kBulk, Now() - t0);
    rep_->Number("bulk_commit_s", Now() - t1);
    const orvn::core::CommitStats& st = storage->LastCommit();
    const uint64_t spilled = storage->SpilledPages() - spilled0;
    rep_->Number("bulk_commit_bytes", static_cast<double>(env_.bytesWritten - written0));
    rep_->Number("bulk_commit_syncs", static_cast<double>(env_.syncs - syncs0));
    rep_->Number("bulk_log_bytes", static_cast<double>(st.logBytes));
    rep_->Number("bulk_in_place_bytes", static_cast<double>(st.inPlaceBytes));
    rep_->Number("bulk_ahead_bytes", static_cast<double>(st.aheadBytes));
    rep_->Number("bulk_spilled_pages", static_cast<double>(spilled));
    rep_->Number("bulk_changed_page_bytes",
                 static_cast<double>(st.pages + st.aheadPages + spilled) * orvn::page::kPageSize);
    rep_->Number("rss_after_bulk_kib", static_cast<double>(HighWaterKiB()));
    rep_->Result(kBulk, Fmt("count=%" PRId64, emp_.Count().value));

    {
      std::string text;
      rep_->Time(kLookup, MedianSeconds([&] {
                   text.clear();
                   for (uint64_t key : {uint64_t{1}, uint64_t{500000}, uint64_t{1000000}}) {
                     auto [e, err] = emp_.Find(key);
                     text += Fmt("%" PRIu64 ":%s ", key, FoundText(!err, e).c_str());
                   }
                 }));
      rep_->Result(kLookup, text);
    }

    Query(kAgeEq, false, [&] { return emp_.Where("Age", "=", int64_t{25}).Find(); });
    Query(kAgeGt, false, [&] { return emp_.Where("Age", ">", int64_t{60}).Find(); });
    Query(kAgeRange, false,
          [&] { return emp_.Where("Age", ">=", int64_t{20}).Where("Age", "<=", int64_t{25}).Find(); });
    Query(kScoreEq, false, [&] { return emp_.Where("Score", "=", int64_t{999}).Find(); });
    Query(kOrderAsc, true, [&] { return emp_.OrderBy("Age").Limit(10).Find(); });
    Query(kOrderDesc, true, [&] { return emp_.OrderBy("Age", true).Limit(5).Find(); });
    Query(kOrderOffset, true, [&] { return emp_.OrderBy("Age").Offset(100).Limit(5).Find(); });

    {
      int64_t n = 0;
      rep_->Time(kCount, MedianSeconds([&] { n = emp_.Count().value; }));
      rep_->Result(kCount, Fmt("count=%" PRId64, n));
    }

    {
      t0 = Now();
      for (int i = 1; i <= kOrderRows; i++) {
        Order o = benchmodels::OrderAt(i);
        Check(ord_.Insert(&o), "insert order");
      }
      Check(db_->Commit(), "orders commit");
      auto [rows, err] = ord_.Where("Status", "=", int64_t{0}).Find();
      rep_->Time(kOrders, Now() - t0);
      Check(err, "orders query");
      rep_->Result(kOrders, DigestOf(rows));
    }

    {
      t0 = Now();
      Employee e;
      e.ID = 1;
      e.Name = "Updated_Emp0000001";
      e.Age = 99;
      e.Score = 0;
      e.Dept = "VIP";
      Error uerr = emp_.Update(e);
      Check(db_->Commit(), "update commit");
      auto [got, ferr] = emp_.Find(1);
      rep_->Time(kUpdate, Now() - t0);
      rep_->Result(kUpdate, Fmt("update=%s found=%s", uerr ? "error" : "ok", FoundText(!ferr, got).c_str()));
    }

    {
      t0 = Now();
      Error derr = emp_.Delete(2);
      Check(db_->Commit(), "delete commit");
      auto [gone, ferr] = emp_.Find(2);
      int deleted = 0;
      for (uint64_t id = 3; id <= 12; id++) deleted += emp_.Delete(id) ? 0 : 1;
      Check(db_->Commit(), "delete commit");
      auto [n, cerr] = emp_.Count();
      rep_->Time(kDelete, Now() - t0);
      Check(cerr, "count");
      rep_->Result(kDelete, Fmt("delete2=%s find2=%s deleted=%d count=%" PRId64, derr ? "error" : "ok",
                                FoundText(!ferr, gone).c_str(), deleted, n));
    }

    {
      t0 = Now();
      Close();
      Open();
      const int64_t ne = emp_.Count().value, no = ord_.Count().value;
      rep_->Time(kReopen, Now() - t0);
      rep_->Result(kReopen, Fmt("employees=%" PRId64 " orders=%" PRId64, ne, no));
    }

    {
      // The console program lets the automatic commit store these rows (a
      // 500 ms delay, then it sleeps 1 s); a benchmark would only measure the
      // sleep, so both halves commit explicitly instead.
      t0 = Now();
      for (int i = 1; i <= kLateRows; i++) {
        Employee e;
        e.Name = Fmt("Auto%04d", i);
        e.Age = 30;
        e.Score = 50;
        e.Dept = "Auto";
        Check(emp_.Insert(&e), "late insert");
      }
      Check(db_->Commit(), "late commit");
      Close();
      Open();
      const int64_t n = emp_.Count().value;
      rep_->Time(kLateInsert, Now() - t0);
      auto [last, lerr] = emp_.Find(static_cast<uint64_t>(rows_ + kLateRows));
      rep_->Result(kLateInsert, Fmt("count=%" PRId64 " last=%s", n, FoundText(!lerr, last).c_str()));
    }

    {
      t0 = Now();
      ord_ = {};
      Error derr = db_->DropTable("order");
      Check(db_->Commit(), "drop commit");
      rep_->Time(kDrop, Now() - t0);
      const bool gone = db_->CoreDB()->FindTable("order") == nullptr;
      rep_->Result(kDrop, Fmt("drop=%s gone=%d employees=%" PRId64, derr ? "error" : "ok", gone ? 1 : 0,
                              emp_.Count().value));
    }
    Close();
    rep_->Flush();
  }

 private:
  void Open() {
    auto [db, err] = orvn::DB::DB::Open(&env_, path_, orvn::DB::OpenOptions{layout_});
    Check(err, "open");
    db_ = std::move(db);
    db_->SetAutoCommitDelay(0);
    auto [e, eerr] = orvn::DB::UseTable<Employee>(*db_, "employee");
    Check(eerr, "use employee");
    emp_ = std::move(e);
    auto [o, oerr] = orvn::DB::UseTable<Order>(*db_, "order");
    Check(oerr, "use order");
    ord_ = std::move(o);
  }

  void Close() {
    emp_ = {};
    ord_ = {};
    Check(db_->Close(), "close");
    db_.reset();
  }

  void CreateIndex(const char* table, const char* name, uint8_t field) {
    orvn::core::Table* t = db_->CoreDB()->FindTable(table);
    if (t == nullptr) Die(std::string("no table ") + table);
    const uint8_t fields[] = {field};
    Check(t->CreateIndex(name, 5, fields), name);
  }

  void Query(Step s, bool ordered, const std::function<orvn::DB::Result<std::vector<Employee>>()>& run) {
    std::vector<Employee> rows;
    rep_->Time(s, MedianSeconds([&] {
                 auto [r, err] = run();
                 Check(err, kStepNames[s]);
                 rows = std::move(r);
               }));
    rep_->Result(s, DigestOf(std::move(rows), ordered));
  }

  std::string path_;
  int rows_;
  orvn::DB::Layout layout_;
  Report* rep_;
  CountingEnv env_;
  std::unique_ptr<orvn::DB::DB> db_;
  orvn::DB::Table<Employee> emp_;
  orvn::DB::Table<Order> ord_;
};

// ---- the SQLite half ----

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      Die(Fmt("prepare %s: %s", sql, sqlite3_errmsg(db)));
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }

  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Steps once: true while a row is there.
  bool Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Die(Fmt("step: %s", sqlite3_errmsg(sqlite3_db_handle(s_))));
    return false;
  }
  // Runs a statement that returns no rows.
  void Exec() {
    while (Step()) {
    }
    Reset();
  }
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class SqliteHalf {
 public:
  SqliteHalf(std::string path, int rows, Report* rep) : path_(std::move(path)), rows_(rows), rep_(rep) {}

  void Run() {
    std::remove(path_.c_str());
    std::remove((path_ + "-journal").c_str());
    Open();
    Exec(
        "CREATE TABLE employee(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, score INTEGER, dept TEXT);"
        "CREATE INDEX idx_age ON employee(age);"
        "CREATE INDEX idx_dept ON employee(dept);"
        "CREATE TABLE \"order\"(id INTEGER PRIMARY KEY, employee_id INTEGER, amount INTEGER, status INTEGER);"
        "CREATE INDEX idx_status ON \"order\"(status);");
    Prepare();

    double t0 = Now();
    Exec("BEGIN");
    for (int i = 1; i <= rows_; i++) {
      insertEmp_.Bind(1, EmpName(i)).Bind(2, i % 50 + 20).Bind(3, i % 1000).Bind(4, std::string(kDepts[i % 5]));
      insertEmp_.Exec();
    }
    const double t1 = Now();
    Exec("COMMIT");
    rep_->Time(kBulk, Now() - t0);
    rep_->Number("bulk_commit_s", Now() - t1);
    rep_->Result(kBulk, Fmt("count=%" PRId64, CountOf(countEmp_)));

    {
      std::string text;
      rep_->Time(kLookup, MedianSeconds([&] {
                   text.clear();
                   for (int64_t key : {int64_t{1}, int64_t{500000}, int64_t{1000000}}) {
                     Employee e;
                     const bool found = Find(key, &e);
                     text += Fmt("%" PRId64 ":%s ", key, FoundText(found, e).c_str());
                   }
                 }));
      rep_->Result(kLookup, text);
    }

    Query(kAgeEq, false, byAgeEq_, {25});
    Query(kAgeGt, false, byAgeGt_, {60});
    Query(kAgeRange, false, byAgeRange_, {20, 25});
    Query(kScoreEq, false, byScore_, {999});
    Query(kOrderAsc, true, orderAsc_, {});
    Query(kOrderDesc, true, orderDesc_, {});
    Query(kOrderOffset, true, orderOffset_, {});

    {
      int64_t n = 0;
      rep_->Time(kCount, MedianSeconds([&] { n = CountOf(countEmp_); }));
      rep_->Result(kCount, Fmt("count=%" PRId64, n));
    }

    {
      t0 = Now();
      Exec("BEGIN");
      for (int i = 1; i <= kOrderRows; i++) {
        insertOrder_.Bind(1, i % 100000 + 1).Bind(2, i % 500 + 100).Bind(3, i % 4);
        insertOrder_.Exec();
      }
      Exec("COMMIT");
      std::vector<Order> rows;
      byStatus_.Bind(1, 0);
      while (byStatus_.Step()) {
        Order o;
        o.ID = static_cast<uint64_t>(byStatus_.Int(0));
        o.EmployeeID = byStatus_.Int(1);
        o.Amount = byStatus_.Int(2);
        o.Status = byStatus_.Int(3);
        rows.push_back(o);
      }
      byStatus_.Reset();
      rep_->Time(kOrders, Now() - t0);
      rep_->Result(kOrders, DigestOf(rows));
    }

    {
      // Outside BEGIN/COMMIT each statement is a transaction of its own:
      // written and synced before it returns, like a write and a Commit.
      t0 = Now();
      update_.Bind(1, std::string("Updated_Emp0000001")).Bind(2, 99).Bind(3, 0).Bind(4, std::string("VIP")).Bind(5, 1);
      update_.Exec();
      const bool changed = sqlite3_changes(db_) == 1;
      Employee got;
      const bool found = Find(1, &got);
      rep_->Time(kUpdate, Now() - t0);
      rep_->Result(kUpdate, Fmt("update=%s found=%s", changed ? "ok" : "error", FoundText(found, got).c_str()));
    }

    {
      t0 = Now();
      delete_.Bind(1, 2);
      delete_.Exec();
      const bool deleted2 = sqlite3_changes(db_) == 1;
      Employee gone;
      const bool found = Find(2, &gone);
      int deleted = 0;
      Exec("BEGIN");
      for (int64_t id = 3; id <= 12; id++) {
        delete_.Bind(1, id);
        delete_.Exec();
        deleted += sqlite3_changes(db_);
      }
      Exec("COMMIT");
      const int64_t n = CountOf(countEmp_);
      rep_->Time(kDelete, Now() - t0);
      rep_->Result(kDelete, Fmt("delete2=%s find2=%s deleted=%d count=%" PRId64, deleted2 ? "ok" : "error",
                                FoundText(found, gone).c_str(), deleted, n));
    }

    {
      t0 = Now();
      Close();
      Open();
      Prepare();
      const int64_t ne = CountOf(countEmp_), no = CountOf(countOrder_);
      rep_->Time(kReopen, Now() - t0);
      rep_->Result(kReopen, Fmt("employees=%" PRId64 " orders=%" PRId64, ne, no));
    }

    {
      // An explicit commit, as on the engine's side (see there).
      t0 = Now();
      Exec("BEGIN");
      for (int i = 1; i <= kLateRows; i++) {
        insertEmp_.Bind(1, Fmt("Auto%04d", i)).Bind(2, 30).Bind(3, 50).Bind(4, std::string("Auto"));
        insertEmp_.Exec();
      }
      Exec("COMMIT");
      Close();
      Open();
      Prepare();
      const int64_t n = CountOf(countEmp_);
      rep_->Time(kLateInsert, Now() - t0);
      Employee last;
      const bool found = Find(rows_ + kLateRows, &last);
      rep_->Result(kLateInsert, Fmt("count=%" PRId64 " last=%s", n, FoundText(found, last).c_str()));
    }

    {
      t0 = Now();
      // A statement prepared on the table would keep the drop from running.
      insertOrder_ = Stmt();
      byStatus_ = Stmt();
      countOrder_ = Stmt();
      const bool ok = sqlite3_exec(db_, "DROP TABLE \"order\"", nullptr, nullptr, nullptr) == SQLITE_OK;
      rep_->Time(kDrop, Now() - t0);
      Stmt exists(db_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='order'");
      const bool gone = CountOf(exists) == 0;
      rep_->Result(kDrop,
                   Fmt("drop=%s gone=%d employees=%" PRId64, ok ? "ok" : "error", gone ? 1 : 0, CountOf(countEmp_)));
    }
    Close();
    rep_->Flush();
  }

 private:
  void Open() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      Die(Fmt("open %s: %s", path_.c_str(), sqlite3_errmsg(db_)));
    }
    Exec("PRAGMA synchronous=FULL");
  }

  void Prepare() {
    const char* cols = "SELECT id, name, age, score, dept FROM employee ";
    insertEmp_ = Stmt(db_, "INSERT INTO employee(name, age, score, dept) VALUES(?, ?, ?, ?)");
    insertOrder_ = Stmt(db_, "INSERT INTO \"order\"(employee_id, amount, status) VALUES(?, ?, ?)");
    byID_ = Stmt(db_, (std::string(cols) + "WHERE id = ?").c_str());
    byAgeEq_ = Stmt(db_, (std::string(cols) + "WHERE age = ?").c_str());
    byAgeGt_ = Stmt(db_, (std::string(cols) + "WHERE age > ?").c_str());
    byAgeRange_ = Stmt(db_, (std::string(cols) + "WHERE age >= ? AND age <= ?").c_str());
    byScore_ = Stmt(db_, (std::string(cols) + "WHERE score = ?").c_str());
    // The engine sorts stably after reading the rows in key order, so rows
    // of equal age come in ascending id order in both directions; ", id"
    // asks SQLite for the same rows.
    orderAsc_ = Stmt(db_, (std::string(cols) + "ORDER BY age, id LIMIT 10").c_str());
    orderDesc_ = Stmt(db_, (std::string(cols) + "ORDER BY age DESC, id LIMIT 5").c_str());
    orderOffset_ = Stmt(db_, (std::string(cols) + "ORDER BY age, id LIMIT 5 OFFSET 100").c_str());
    countEmp_ = Stmt(db_, "SELECT count(*) FROM employee");
    countOrder_ = Stmt(db_, "SELECT count(*) FROM \"order\"");
    byStatus_ = Stmt(db_, "SELECT id, employee_id, amount, status FROM \"order\" WHERE status = ?");
    update_ = Stmt(db_, "UPDATE employee SET name = ?, age = ?, score = ?, dept = ? WHERE id = ?");
    delete_ = Stmt(db_, "DELETE FROM employee WHERE id = ?");
  }

  void Close() {
    for (Stmt* s : {&insertEmp_, &insertOrder_, &byID_, &byAgeEq_, &byAgeGt_, &byAgeRange_, &byScore_, &orderAsc_,
                    &orderDesc_, &orderOffset_, &countEmp_, &countOrder_, &byStatus_, &update_, &delete_}) {
      *s = Stmt();
    }
    if (sqlite3_close(db_) != SQLITE_OK) Die(Fmt("close: %s", sqlite3_errmsg(db_)));
    db_ = nullptr;
  }

  void Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      Die(Fmt("%.60s: %s", sql, text.c_str()));
    }
  }

  static Employee Row(const Stmt& s) {
    Employee e;
    e.ID = static_cast<uint64_t>(s.Int(0));
    e.Name = s.Text(1);
    e.Age = s.Int(2);
    e.Score = s.Int(3);
    e.Dept = s.Text(4);
    return e;
  }

  bool Find(int64_t id, Employee* out) {
    byID_.Bind(1, id);
    const bool found = byID_.Step();
    if (found) *out = Row(byID_);
    byID_.Reset();
    return found;
  }

  static int64_t CountOf(Stmt& s) {
    int64_t n = s.Step() ? s.Int(0) : -1;
    s.Reset();
    return n;
  }

  void Query(Step step, bool ordered, Stmt& s, std::vector<int64_t> args) {
    std::vector<Employee> rows;
    rep_->Time(step, MedianSeconds([&] {
                 rows.clear();
                 for (size_t i = 0; i < args.size(); i++) s.Bind(static_cast<int>(i + 1), args[i]);
                 while (s.Step()) rows.push_back(Row(s));
                 s.Reset();
               }));
    rep_->Result(step, DigestOf(std::move(rows), ordered));
  }

  std::string path_;
  int rows_;
  Report* rep_;
  sqlite3* db_ = nullptr;
  Stmt insertEmp_, insertOrder_, byID_, byAgeEq_, byAgeGt_, byAgeRange_, byScore_, orderAsc_, orderDesc_,
      orderOffset_, countEmp_, countOrder_, byStatus_, update_, delete_;
};

// ---- the parent ----

struct HalfResult {
  double times[kStepCount] = {};
  std::string results[kStepCount];
  std::map<std::string, double> numbers;
  long maxRssKiB = 0;
};

// Runs `half` in a child process and collects what it reports. A child that
// fails ends the program.
HalfResult RunChild(const char* name, const std::function<void(Report*)>& half) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    if (out == nullptr) _exit(2);
    Report rep(out);
    half(&rep);
    std::fclose(out);
    _exit(0);
  }
  close(fds[1]);
  HalfResult r;
  FILE* in = fdopen(fds[0], "r");
  if (in == nullptr) Die("fdopen");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, in)) > 0) {
    std::string s(line, static_cast<size_t>(len));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.size() < 3) continue;
    const char kind = s[0];
    const std::string rest = s.substr(2);
    const size_t sp = rest.find(' ');
    const std::string key = rest.substr(0, sp);
    const std::string val = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (kind == 'K') {
      r.numbers[key] = std::strtod(val.c_str(), nullptr);
      continue;
    }
    const int step = std::atoi(key.c_str());
    if (step < 0 || step >= kStepCount) continue;
    if (kind == 'T') r.times[step] = std::strtod(val.c_str(), nullptr);
    if (kind == 'R') r.results[step] = val;
  }
  std::free(line);
  std::fclose(in);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(std::string(name) + " half failed");
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

// Writes `bytes` to a new plain file and syncs it; returns the seconds taken.
double FloorSeconds(const std::string& path, uint64_t bytes) {
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 131 + 7);
  std::remove(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("open " + path);
  const double t0 = Now();
  uint64_t off = 0;
  while (off < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - off));
    if (pwrite(fd, chunk.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) Die("write " + path);
    off += n;
  }
  if (fsync(fd) != 0) Die("fsync " + path);
  const double secs = Now() - t0;
  ::close(fd);
  std::remove(path.c_str());
  return secs;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The disk space the file takes (holes take none).
int64_t AllocatedSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000;
  std::string dir;
  bool csv = false;
  orvn::DB::Layout layout = orvn::DB::Layout::kSpecified;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--csv") {
      csv = true;
    } else if (a == "--layout" && i + 1 < argc && (std::string(argv[i + 1]) == "packed" ||
                                                   std::string(argv[i + 1]) == "specified")) {
      layout = std::string(argv[++i]) == "packed" ? orvn::DB::Layout::kPacked : orvn::DB::Layout::kSpecified;
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--layout packed|specified] [--dir D] [--csv]\n", argv[0]);
      return 2;
    }
  }
  if (rows < 12) {
    std::fprintf(stderr, "--rows must be at least 12 (the workload deletes ids 2 to 12)\n");
    return 2;
  }
  const bool ownDir = dir.empty();
  if (ownDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/orvn_vs_sqlite_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
  } else {
    mkdir(dir.c_str(), 0755);
  }
  const std::string enginePath = dir + "/orvn.db";
  const std::string sqlitePath = dir + "/sqlite.db";
  const std::string floorPath = dir + "/floor.bin";

  HalfResult eng = RunChild("engine", [&](Report* rep) { EngineHalf(enginePath, rows, layout, rep).Run(); });
  const uint64_t commitBytes = static_cast<uint64_t>(eng.numbers["bulk_commit_bytes"]);
  // The floor right after the engine's commit and again at the end; the
  // smaller counts (the page cache and the disk's state make runs vary).
  double floorSecs = FloorSeconds(floorPath, commitBytes);
  HalfResult lite = RunChild("sqlite", [&](Report* rep) { SqliteHalf(sqlitePath, rows, rep).Run(); });
  floorSecs = std::min(floorSecs, FloorSeconds(floorPath, commitBytes));

  // Results the workload itself fixes, so that two halves agreeing on a wrong
  // answer are caught too.
  std::vector<std::string> warnings;
  const std::string want[kStepCount] = {
      Fmt("count=%d", rows), "", "", "", "", "", "", "", "", Fmt("count=%d", rows), "", "", "",
      Fmt("employees=%d orders=%d", rows - 11, kOrderRows), "", ""};
  for (int s = 0; s < kStepCount; s++) {
    if (eng.results[s] != lite.results[s]) {
      warnings.push_back(Fmt("WARNING: %s: engine [%s] sqlite [%s]", kStepNames[s], eng.results[s].c_str(),
                             lite.results[s].c_str()));
    }
    if (!want[s].empty() && eng.results[s] != want[s]) {
      warnings.push_back(Fmt("WARNING: %s: engine [%s], expected [%s]", kStepNames[s], eng.results[s].c_str(),
                             want[s].c_str()));
    }
  }

  if (csv) {
    std::printf("step,engine_s,sqlite_s,ratio\n");
    for (int s = 0; s < kStepCount; s++) {
      std::printf("\"%s\",%.9f,%.9f,%.4g\n", kStepNames[s], eng.times[s], lite.times[s],
                  lite.times[s] > 0 ? eng.times[s] / lite.times[s] : 0.0);
    }
    for (const std::string& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  } else {
    std::printf("%d employees, %d orders, %s layout; files in %s\n", rows, kOrderRows,
                layout == orvn::DB::Layout::kPacked ? "packed" : "specified", dir.c_str());
    std::printf("read-only steps: median of repeated runs; the others run once, commits included\n\n");
    std::printf("%-40s %12s %12s %10s\n", "step", "engine s", "sqlite s", "ratio");
    for (int s = 0; s < kStepCount; s++) {
      std::printf("%-40s %12.7f %12.7f %10.4g\n", kStepNames[s], eng.times[s], lite.times[s],
                  lite.times[s] > 0 ? eng.times[s] / lite.times[s] : 0.0);
    }
    const double logBytes = eng.numbers["bulk_log_bytes"];
    const double inPlace = eng.numbers["bulk_in_place_bytes"];
    const double changed = eng.numbers["bulk_changed_page_bytes"];
    std::printf("\nbulk load: the commit alone took %.3f s on the engine, %.3f s on sqlite\n",
                eng.numbers["bulk_commit_s"], lite.numbers["bulk_commit_s"]);
    std::printf("engine bulk load + commit wrote %.0f bytes (%.1f MiB) with %.0f syncs: log %.0f, in place %.0f, "
                "fresh pages ahead of the commit point %.0f + %.0f pages written during the load\n",
                static_cast<double>(commitBytes), MiB(static_cast<double>(commitBytes)),
                eng.numbers["bulk_commit_syncs"], logBytes, inPlace, eng.numbers["bulk_ahead_bytes"],
                eng.numbers["bulk_spilled_pages"]);
    std::printf("pages changed by the bulk load: %.0f bytes (%.1f MiB, %.0f pages)\n", changed, MiB(changed),
                changed / orvn::page::kPageSize);
    std::printf("floor (write + fsync of %.1f MiB to a plain file): %.3f s; bulk load + commit / floor = %.2f "
                "(goal <= 1.3)\n",
                MiB(static_cast<double>(commitBytes)), floorSecs, floorSecs > 0 ? eng.times[kBulk] / floorSecs : 0.0);
    std::printf("file sizes at the end: engine %" PRId64 " bytes (%" PRId64 " allocated), sqlite %" PRId64
                " bytes (%" PRId64 " allocated)\n",
                FileSize(enginePath), AllocatedSize(enginePath), FileSize(sqlitePath), AllocatedSize(sqlitePath));
    std::printf("peak RSS: engine %.1f MiB, sqlite %.1f MiB\n", eng.maxRssKiB / 1024.0, lite.maxRssKiB / 1024.0);
    const double rssBulk = eng.numbers["rss_after_bulk_kib"] * 1024.0;
    const double rssBase = eng.numbers["rss_before_bulk_kib"] * 1024.0;
    std::printf("engine peak RSS through the bulk load: %.1f MiB (%.1f MiB before it) = %.2fx the changed pages\n",
                MiB(rssBulk), MiB(rssBase), changed > 0 ? rssBulk / changed : 0.0);
    for (const std::string& w : warnings) std::printf("%s\n", w.c_str());
  }

  std::remove(enginePath.c_str());
  std::remove(sqlitePath.c_str());
  std::remove((sqlitePath + "-journal").c_str());
  if (ownDir) rmdir(dir.c_str());
  return warnings.empty() ? 0 : 1;
}

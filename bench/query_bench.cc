// Query speed on an employee table in a real database file: 100000 rows
// (_id, Name 32byte, Age int64, Score int64, Dept 16byte; Age = i % 50 + 20,
// Score = i % 1000, Dept one of five names) with secondary indexes on Age
// and Dept, loaded through the engine table and committed.
//
// Runs each query a few times and prints the best time with its result rows
// per second and, for the queries that read the whole table, the table rows
// read per second:
//   Age = 25                     (index equality, 2% of the rows)
//   Age >= 20 AND Age <= 25      (index range, 12%)
//   Score = 500                  (no index on Score: full scan)
//   ORDER BY Age LIMIT 10        (full scan, sort)
//   Count()                      (full scan, no decoding)
//
// Usage: query_bench [rows] [directory]   (defaults: 100000, a new directory
// under $TMPDIR or /var/tmp). The database file is deleted at the end.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvn/condition.h"
#include "DB/core/TablePage.h"
#include "DB/core/env/env.h"
#include "DB/core/query_plan.h"
#include "DB/core/storage.h"

using orvn::core::Query;
using orvn::util::Bytes;
using orvn::util::Error;

namespace {

void Die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.ToString().c_str());
  std::exit(1);
}

double Secs(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/var/tmp") + "/orvn_qbench_XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  orvn::env::Env* env = orvn::env::Env::Default();
  const std::string dbPath = dir + "/query_bench.db";
  (void)env->DeleteFile(dbPath);

  std::unique_ptr<orvn::core::Storage> st;
  if (Error e = orvn::core::Storage::Open(env, dbPath, &st)) Die("open", e);
  orvn::core::TablePage tables(*st);
  orvn::core::Table* t = nullptr;
  if (Error e = tables.Create("employees",
                              {{orvn::types::kInt64, "_id"},
                               {orvn::types::k32Byte, "Name"},
                               {orvn::types::kInt64, "Age"},
                               {orvn::types::kInt64, "Score"},
                               {orvn::types::k16Byte, "Dept"}},
                              &t)) {
    Die("create table", e);
  }
  const Bytes pkField{0}, ageField{2}, deptField{4};
  if (Error e = t->CreateIndex("pk", orvn::page::kIndexPrimary, pkField)) Die("primary index", e);
  if (Error e = t->CreateIndex("idx_age", orvn::page::kIndexSecondary, ageField)) Die("age index", e);
  if (Error e = t->CreateIndex("idx_dept", orvn::page::kIndexSecondary, deptField)) Die("dept index", e);

  static const char* kDepts[] = {"Engineering", "Sales", "Marketing", "HR", "Finance"};
  int64_t t0 = env->MonotonicNanos();
  for (uint64_t i = 0; i < rows; i++) {
    const uint64_t id = t->NextPrimaryID();
    char name[32];
    std::snprintf(name, sizeof name, "Emp%07llu", static_cast<unsigned long long>(i));
    if (Error e = t->InsertRow({{"_id", id},
                                {"Name", orvn::util::ToBytes(name)},
                                {"Age", uint64_t{i % 50 + 20}},
                                {"Score", uint64_t{i % 1000}},
                                {"Dept", orvn::util::ToBytes(kDepts[i % 5])}})) {
      Die("insert", e);
    }
    // Commit in batches: the pool keeps every uncommitted page.
    if ((i + 1) % 20000 == 0) {
      if (Error e = st->Commit()) Die("commit", e);
    }
  }
  if (Error e = st->Commit()) Die("commit", e);
  int64_t t1 = env->MonotonicNanos();
  std::printf("loaded %llu rows with 3 indexes in %.2f s (committed)\n", static_cast<unsigned long long>(rows),
              Secs(t1 - t0));

  struct Bench {
    const char* what;
    bool readsAll;  // the query reads every row of the table
    std::function<Error(int64_t*)> run;
  };
  using orvn::core::And;
  using orvn::core::Eq;
  using orvn::core::Ge;
  using orvn::core::Le;
  auto find = [t](std::function<void(Query&)> setup) {
    return [t, setup](int64_t* n) {
      Query q(t);
      setup(q);
      std::vector<orvn::types::Row> out;
      Error e = q.Find(&out);
      *n = static_cast<int64_t>(out.size());
      return e;
    };
  };
  const auto I64 = orvn::types::kInt64;
  Bench benches[] = {
      {"Age = 25", false, find([&](Query& q) { q.Where(Eq("Age", uint64_t{25}, I64)); })},
      {"Age >= 20 AND Age <= 25", false, find([&](Query& q) {
         q.Where(And({Ge("Age", uint64_t{20}, I64), Le("Age", uint64_t{25}, I64)}));
       })},
      {"Score = 500 (full scan)", true, find([&](Query& q) { q.Where(Eq("Score", uint64_t{500}, I64)); })},
      {"ORDER BY Age LIMIT 10", true, find([](Query& q) { q.OrderBy("Age").Limit(10); })},
      {"Count()", true, [t](int64_t* n) { return Query(t).Count(n); }},
  };

  std::printf("%-28s %9s %10s %16s %16s\n", "query", "results", "best ms", "result rows/s", "table rows/s");
  for (const Bench& b : benches) {
    int64_t best = INT64_MAX, n = 0;
    for (int rep = 0; rep < 3; rep++) {
      int64_t s = env->MonotonicNanos();
      if (Error e = b.run(&n)) Die(b.what, e);
      best = std::min(best, env->MonotonicNanos() - s);
    }
    const double secs = Secs(best);
    char tableRate[32] = "-";
    if (b.readsAll) std::snprintf(tableRate, sizeof tableRate, "%.0f", static_cast<double>(rows) / secs);
    std::printf("%-28s %9lld %10.2f %16.0f %16s\n", b.what, static_cast<long long>(n), secs * 1e3,
                static_cast<double>(n) / secs, tableRate);
  }

  if (Error e = st->Close()) Die("close", e);
  (void)env->DeleteFile(dbPath);
  if (argc <= 2) rmdir(dir.c_str());
  return 0;
}

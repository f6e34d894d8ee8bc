// Micro-benchmarks of the engine's hot paths, on real files in a temporary
// directory (under $TMPDIR or /var/tmp, removed at the end), through the
// engine's database handle as applications reach them (automatic commit off):
//
//   BM_InsertRow            one row into a table with a primary and two
//                           secondary indexes (Age, Dept), as the console
//                           program loads its employees; the commits that keep
//                           the buffer pool bounded are not timed
//   BM_FindByPrimaryKey     one row by its key through the primary index
//   BM_FindBySecondaryIndex an equality query on an indexed field that matches
//                           20 rows: index range, resolving each primary id to
//                           its row, decoding
//   BM_ReadPagePoolHit      one data page (one 100-byte row) read from the
//                           buffer pool: copied, shared whole, shared as kept
//   BM_CommitFreshPages/N   one commit of N new pages (written ahead of the
//                           commit point, not logged)
//   BM_CommitPages/N        one commit of N changed pages (log, syncs, in
//                           place); real time, as it mostly waits for the disk
//
// The look-up benchmarks share one table of 20000 committed rows.
//
// BM_InsertRow depends on the state of the allocator: its first run in a
// process touches fresh memory for every row (each row's data page starts as
// a new 16 KiB image), later repetitions reuse what the commits freed.
// The first run is what a bulk load sees; run with --benchmark_repetitions=N
// to see both.
//
// Usage: micro_bench [Google Benchmark flags], e.g.
//   micro_bench --benchmark_filter=Commit --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvn/condition.h"
#include "DB/core/TablePage.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "DB/core/page/page.h"
#include "DB/core/query_plan.h"
#include "DB/core/storage.h"
#include "DB/core/util/util.h"

namespace {

using orvn::util::Bytes;
using orvn::util::Error;

constexpr uint64_t kFixtureRows = 20000;
const char* const kDepts[] = {"Eng", "Sales", "HR", "Fin", "Ops"};

void Check(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "micro_bench: %s: %s\n", what, e.ToString().c_str());
    std::exit(1);
  }
}

// The directory all benchmarks put their files in.
const std::string& Dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/orvn_micro_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return tmpl;
  }();
  return dir;
}

// A fresh database file with an "employee" table (_id, Name, Age, Score,
// Dept), its primary index and secondary indexes on the fields given.
struct TableDB {
  std::string path;
  std::unique_ptr<orvn::core::DB> db;
  orvn::core::Table* t = nullptr;

  TableDB(const std::string& name, const std::vector<std::pair<const char*, uint8_t>>& indexes) {
    path = Dir() + "/" + name;
    orvn::env::Env* env = orvn::env::Env::Default();
    (void)env->DeleteFile(path);
    Check(orvn::core::DB::Open(env, path, &db), "open");
    db->SetAutoCommitDelay(0);
    Check(db->CreateTable("employee",
                          {{orvn::types::kInt64, "_id"},
                           {orvn::types::k32Byte, "Name"},
                           {orvn::types::kInt64, "Age"},
                           {orvn::types::kInt64, "Score"},
                           {orvn::types::k16Byte, "Dept"}},
                          &t),
          "create table");
    Check(t->CreateIndex("pk_employee", orvn::page::kIndexPrimary, Bytes{0}), "primary index");
    for (const auto& [idx, field] : indexes) {
      Check(t->CreateIndex(idx, orvn::page::kIndexSecondaryBTree, Bytes{field}), idx);
    }
    Check(db->Commit(), "commit");
  }

  ~TableDB() {
    (void)db->Close();
    (void)orvn::env::Env::Default()->DeleteFile(path);
  }

  // Inserts the row of number i (1-based), the console program's employee i.
  void Insert(uint64_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "Emp%07llu", static_cast<unsigned long long>(i));
    Check(t->InsertRow({{"_id", t->NextPrimaryID()},
                        {"Name", orvn::util::ToBytes(name)},
                        {"Age", uint64_t{i % 50 + 20}},
                        {"Score", uint64_t{i % 1000}},
                        {"Dept", orvn::util::ToBytes(kDepts[i % 5])}}),
          "insert");
  }
};

// The committed table the look-up benchmarks read, built on first use and
// closed by main.
std::unique_ptr<TableDB> gLookup;

TableDB& LookupFixture() {
  if (!gLookup) {
    gLookup = std::make_unique<TableDB>("lookup.db", std::vector<std::pair<const char*, uint8_t>>{
                                                         {"idx_age", 2}, {"idx_score", 3}});
    for (uint64_t i = 1; i <= kFixtureRows; i++) {
      gLookup->Insert(i);
      if (i % 5000 == 0) Check(gLookup->db->Commit(), "commit");
    }
    Check(gLookup->db->Commit(), "commit");
  }
  return *gLookup;
}

Bytes KeyBE(uint64_t v) {
  Bytes k(8);
  orvn::util::StoreBE64(k.data(), v);
  return k;
}

void BM_InsertRow(benchmark::State& state) {
  TableDB db("insert.db", {{"idx_age", 2}, {"idx_dept", 4}});
  uint64_t i = 0;
  for (auto _ : state) {
    db.Insert(++i);
    // Every row takes a data page of its own and the pool keeps changed
    // pages until the commit: commit now and then, outside the timing.
    if (i % 5000 == 0) {
      state.PauseTiming();
      Check(db.db->Commit(), "commit");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRow)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_FindByPrimaryKey(benchmark::State& state) {
  TableDB& db = LookupFixture();
  std::vector<orvn::types::FieldValue> row;
  uint64_t k = 0;
  for (auto _ : state) {
    // A stride through the keys, so successive look-ups take different paths.
    k = (k + 7919) % kFixtureRows;
    const Bytes key = KeyBE(k + 1);
    Check(db.t->SearchByIndex("pk_employee", key, &row), "find");
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByPrimaryKey)->Unit(benchmark::kMicrosecond);

void BM_FindBySecondaryIndex(benchmark::State& state) {
  TableDB& db = LookupFixture();
  std::vector<orvn::types::Row> rows;
  uint64_t score = 0;
  int64_t found = 0;
  for (auto _ : state) {
    score = (score + 617) % 1000;
    orvn::core::Query q(db.t);
    q.Where(orvn::core::Eq("Score", uint64_t{score}, orvn::types::kInt64));
    rows.clear();
    Check(q.Find(&rows), "query");
    found += static_cast<int64_t>(rows.size());
  }
  if (found != static_cast<int64_t>(state.iterations() * (kFixtureRows / 1000))) {
    state.SkipWithError("the query returned the wrong number of rows");
  }
  state.SetItemsProcessed(found);
  state.counters["rows/query"] =
      static_cast<double>(found) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_FindBySecondaryIndex)->Unit(benchmark::kMicrosecond);

// A data page holding one 100-byte row-like record; `salt` changes its
// bytes from one round to the next.
Bytes RowPageImage(uint32_t pid, uint8_t salt) {
  Bytes img(orvn::page::kPageSize, 0);
  orvn::page::PageHdr hdr;
  hdr.Type = orvn::page::kPageTypeData;
  hdr.PageID = pid;
  hdr.UseSize = 20 + 100;
  hdr.Encode(img.data());
  for (uint32_t i = 20; i < 120; i++) img[i] = static_cast<uint8_t>(pid * 31 + i + salt) | 1;
  return img;
}

// arg 0: copied into a private buffer; arg 1: shared, as a whole page
// (ReadPageRef); arg 2: shared, as the pool keeps it (ReadPagePrefix: a
// data page at its used length).
void BM_ReadPagePoolHit(benchmark::State& state) {
  TableDB& db = LookupFixture();
  // The page service is used below the public operations: hold their lock.
  orvn::core::OpGuard g(orvn::core::DBInternal::Gate(*db.db));
  const orvn::page::HandleDb& h = orvn::core::DBInternal::Handle(*db.db);
  // A page saved since the last commit is certainly in the pool.
  const uint32_t pid = h.NewPage();
  Check(h.SavePageOwned(pid, RowPageImage(pid, 0)), "save");
  const int64_t mode = state.range(0);
  Bytes buf(orvn::page::kPageSize);
  for (auto _ : state) {
    if (mode == 0) {
      Check(h.ReadPage(pid, buf), "read");
      benchmark::DoNotOptimize(buf.data());
    } else {
      orvn::page::PageRef ref;
      Check(mode == 1 ? h.ReadPageRef(pid, &ref) : h.ReadPagePrefix(pid, &ref), "read");
      benchmark::DoNotOptimize(ref);
    }
  }
  h.FreePage(pid);
  Check(db.db->Commit(), "commit");
  state.SetLabel(mode == 0 ? "copy" : mode == 1 ? "whole page" : "as kept");
}
BENCHMARK(BM_ReadPagePoolHit)->Arg(0)->Arg(1)->Arg(2);

// One commit of N pages per iteration: with `fresh`, N pages allocated
// since the last commit (written to their places before the commit point,
// without the log); otherwise the same N committed pages with new contents
// each round (log, syncs, in place; the file keeps its size).
void CommitRounds(benchmark::State& state, bool fresh) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string path = Dir() + (fresh ? "/commit_fresh.db" : "/commit.db");
  orvn::env::Env* env = orvn::env::Env::Default();
  (void)env->DeleteFile(path);
  std::unique_ptr<orvn::core::Storage> st;
  Check(orvn::core::Storage::Open(env, path, &st), "open");
  const orvn::page::HandleDb& h = *st;
  std::vector<uint32_t> pids(fresh ? 0 : n);
  for (uint32_t& p : pids) p = h.NewPage();
  uint8_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    round++;
    if (fresh) {
      for (uint32_t i = 0; i < n; i++) {
        const uint32_t p = h.NewPage();
        Check(h.SavePageOwned(p, RowPageImage(p, round)), "save");
      }
    } else {
      for (uint32_t p : pids) Check(h.SavePageOwned(p, RowPageImage(p, round)), "save");
    }
    state.ResumeTiming();
    Check(st->Commit(), "commit");
  }
  Check(st->Close(), "close");
  (void)env->DeleteFile(path);
  state.SetItemsProcessed(state.iterations() * n);
  if (!fresh) state.SetBytesProcessed(state.iterations() * n * orvn::page::kPageSize);
}

void BM_CommitPages(benchmark::State& state) { CommitRounds(state, false); }
BENCHMARK(BM_CommitPages)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommitFreshPages(benchmark::State& state) { CommitRounds(state, true); }
BENCHMARK(BM_CommitFreshPages)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gLookup.reset();
  rmdir(Dir().c_str());
  return 0;
}

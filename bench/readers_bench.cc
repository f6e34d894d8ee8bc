// Reads on several threads of one database handle, beside SQLite.
//
// A table of 100000 rows (_id, Code int64, Name 32byte, Score int64; Code =
// id / 10, so each code names ten rows) with a secondary index on Code, in
// a real database file, committed. Two workloads, each run for a fixed time
// on 1 and on 2 threads sharing the handle, in rounds (1 thread, 2 threads,
// 1 thread, ...) of which the best of each is kept, since other work on the
// machine can only slow a round down:
//   look-up   the row of a random id through the primary index
//   index     the rows of a random code through the secondary index (10)
// For each it prints the operations per second for 1 and 2 threads and the
// ratio (2 threads / 1 thread); 2.0 would be perfect scaling on two cores.
//
// SQLite runs the same workloads in the same run as the anchor: the same
// rows and index, in WAL mode, one connection per thread, prepared
// statements (SELECT * ... WHERE id = ? and WHERE code = ?), every row's
// columns read. Both sides are warm: every page is in memory before the
// timing starts.
//
// A third line, "control", measures the machine itself: random look-ups in
// a read-only hash map of 250000 entries (no lock, nothing written), the
// kind of memory-bound work a look-up is. Its ratio is the most the machine
// gives two threads at that moment (the cores are shared with other work);
// read the engine's and SQLite's ratios beside it.
//
// Every operation's result is checked (the row's key, the number of rows of
// a code); a wrong answer stops the program with status 1.
//
// Usage: readers_bench [--rows N] [--seconds S] [--rounds R]
//                      [--layout packed|specified] [--dir D]
//   --rows N     rows in the table (default 100000)
//   --seconds S  time of each measurement (default 1)
//   --rounds R   measurements of each thread count (default 5)
//   --layout     the engine table's layout (default specified)
//   --dir D      directory for the files (default: a new directory under
//                $TMPDIR or /var/tmp, removed at the end)
//   --only orvn|sqlite   run one side only (for profiling)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DB/core/env/env.h"
#include "DB/core/util/util.h"
#include "orvn/condition.h"
#include "orvn/engine_db.h"
#include "orvn/engine_query.h"

using orvn::util::Error;

namespace {

constexpr uint64_t kPerCode = 10;

void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

void Check(const char* what, const Error& e) {
  if (e) Die(what, e.ToString());
}

void CheckSql(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Die(what, sqlite3_errmsg(db));
}

std::string NameOf(uint64_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "Emp%09llu", static_cast<unsigned long long>(id));
  return name;
}

// One thread's work: `op(rng)` until told to stop; returns the count.
using Op = std::function<void(std::mt19937_64&)>;
using OpFactory = std::function<Op()>;

// Operations per second with `threads` threads for `seconds`, each thread
// with its own operation (made on that thread: a connection per thread).
double Measure(const OpFactory& make, int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([&, i] {
      Op op = make();
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 1);
      ready++;
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        op(rng);
        n++;
      }
      counts[static_cast<size_t>(i)] = n;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return static_cast<double>(total) / secs;
}

struct Workload {
  const char* what;
  OpFactory engine;
  OpFactory sqlite;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 100000;
  double seconds = 1;
  int rounds = 5;
  bool packed = false;
  std::string dir, only;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--rows" && hasValue) {
      rows = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seconds" && hasValue) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--rounds" && hasValue) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--layout" && hasValue) {
      packed = std::strcmp(argv[++i], "packed") == 0;
    } else if (a == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (a == "--only" && hasValue) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: readers_bench [--rows N] [--seconds S] [--rounds R] [--layout packed|specified] [--dir D] [--only orvn|sqlite]\n");
      return 2;
    }
  }
  if (rows < kPerCode) rows = kPerCode;
  const bool ownDir = dir.empty();
  if (ownDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/var/tmp") + "/orvn_rbench_XXXXXX";
    if (!mkdtemp(tmpl.data())) Die("mkdtemp", std::strerror(errno));
    dir = tmpl;
  }
  orvn::env::Env* env = orvn::env::Env::Default();
  const std::string enginePath = dir + "/readers.db", sqlitePath = dir + "/readers.sqlite";
  (void)env->DeleteFile(enginePath);
  (void)std::remove(sqlitePath.c_str());
  for (const char* suffix : {"-wal", "-shm"}) (void)std::remove((sqlitePath + suffix).c_str());

  // ---- the engine's table ----
  std::unique_ptr<orvn::core::DB> db;
  Check("open", orvn::core::DB::Open(env, enginePath, &db));
  db->SetAutoCommitDelay(0);
  orvn::core::Table* t = nullptr;
  Check("create table", db->CreateTable("emp",
                                        {{orvn::types::kInt64, "_id"},
                                         {orvn::types::kInt64, "Code"},
                                         {orvn::types::k32Byte, "Name"},
                                         {orvn::types::kInt64, "Score"}},
                                        &t));
  Check("primary index",
        t->CreateIndex("pk", packed ? orvn::page::kIndexPrimaryPacked : orvn::page::kIndexPrimary, {"_id"}));
  Check("code index", t->CreateIndex("code", orvn::page::kIndexSecondaryBTree, {"Code"}));
  for (uint64_t id = 1; id <= rows; id++) {
    Check("insert", t->InsertRow({{"_id", id},
                                  {"Code", id / kPerCode},
                                  {"Name", orvn::util::ToBytes(NameOf(id))},
                                  {"Score", id % 1000}}));
    if (id % 20000 == 0) Check("commit", db->Commit());
  }
  Check("commit", db->Commit());

  // ---- SQLite's ----
  if (only != "orvn") {
    sqlite3* s = nullptr;
    if (sqlite3_open(sqlitePath.c_str(), &s) != SQLITE_OK) Die("sqlite open", sqlite3_errmsg(s));
    CheckSql(s, sqlite3_exec(s, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "wal");
    CheckSql(s,
             sqlite3_exec(s, "CREATE TABLE emp (id INTEGER PRIMARY KEY, code INTEGER, name TEXT, score INTEGER);"
                             "CREATE INDEX emp_code ON emp(code); BEGIN",
                          nullptr, nullptr, nullptr),
             "create");
    sqlite3_stmt* ins = nullptr;
    CheckSql(s, sqlite3_prepare_v2(s, "INSERT INTO emp VALUES (?, ?, ?, ?)", -1, &ins, nullptr), "prepare");
    for (uint64_t id = 1; id <= rows; id++) {
      const std::string name = NameOf(id);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(id / kPerCode));
      sqlite3_bind_text(ins, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, static_cast<sqlite3_int64>(id % 1000));
      CheckSql(s, sqlite3_step(ins), "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    CheckSql(s, sqlite3_exec(s, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(s);
  }

  // The codes run from 0 (ids 1..9) to rows / 10; only whole ones are asked.
  const uint64_t codes = rows / kPerCode;
  auto engineLookup = [&]() -> Op {
    return [&](std::mt19937_64& rng) {
      const uint64_t id = 1 + rng() % rows;
      std::vector<orvn::types::FieldValue> row;
      Check("look-up", t->SearchByIndex("pk", orvn::util::EncodeBE64(id), &row));
      if (row.empty() || std::get<uint64_t>(row[0].Value) != id) Die("look-up", "wrong row");
    };
  };
  auto engineIndex = [&]() -> Op {
    return [&](std::mt19937_64& rng) {
      const uint64_t code = 1 + rng() % (codes - 1 > 0 ? codes - 1 : 1);
      orvn::core::Query q(t);
      q.Where(orvn::core::Eq("Code", code, orvn::types::kInt64));
      std::vector<orvn::types::Row> out;
      Check("index query", q.Find(&out));
      if (out.size() != kPerCode) Die("index query", "wrong number of rows");
    };
  };
  // A connection per thread, its statement prepared once; the connection
  // lives as long as the operation.
  auto sqliteOp = [&](const char* sql, bool byCode) -> OpFactory {
    return [&, sql, byCode]() -> Op {
      sqlite3* s = nullptr;
      if (sqlite3_open_v2(sqlitePath.c_str(), &s, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Die("sqlite open", sqlite3_errmsg(s));
      }
      // Connections opening at once may find the log's index being rebuilt.
      sqlite3_busy_timeout(s, 10000);
      sqlite3_stmt* st = nullptr;
      CheckSql(s, sqlite3_prepare_v2(s, sql, -1, &st, nullptr), "prepare");
      std::shared_ptr<sqlite3> conn(s, [st](sqlite3* c) {
        sqlite3_finalize(st);
        sqlite3_close(c);
      });
      return [conn, st, byCode, &rows, codes](std::mt19937_64& rng) {
        const uint64_t key = byCode ? 1 + rng() % (codes - 1 > 0 ? codes - 1 : 1) : 1 + rng() % rows;
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(key));
        uint64_t n = 0;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          n++;
          // Every column read, as the engine decodes every field.
          (void)sqlite3_column_int64(st, 0);
          (void)sqlite3_column_int64(st, 1);
          (void)sqlite3_column_text(st, 2);
          (void)sqlite3_column_int64(st, 3);
        }
        CheckSql(conn.get(), rc, "query");
        sqlite3_reset(st);
        if (n != (byCode ? kPerCode : 1)) Die("sqlite query", "wrong number of rows");
      };
    };
  };

  // Warm: every row and every code read once, so the engine's pool holds
  // every page the timed runs read.
  for (uint64_t id = 1; id <= rows; id++) {
    std::vector<orvn::types::FieldValue> row;
    Check("warm", t->SearchByIndex("pk", orvn::util::EncodeBE64(id), &row));
  }
  for (uint64_t code = 0; code <= codes; code++) {
    orvn::core::Query q(t);
    q.Where(orvn::core::Eq("Code", code, orvn::types::kInt64));
    std::vector<orvn::types::Row> out;
    Check("warm", q.Find(&out));
  }

  const Workload workloads[] = {
      {"look-up", engineLookup, sqliteOp("SELECT * FROM emp WHERE id = ?", false)},
      {"index", engineIndex, sqliteOp("SELECT * FROM emp WHERE code = ?", true)},
  };
  std::printf("%llu rows, %s layout, best of %d measurements of %.1f s, %u hardware threads\n",
              static_cast<unsigned long long>(rows), packed ? "packed" : "specified", rounds, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-8s %-7s %14s %14s %8s\n", "workload", "engine", "1 thread op/s", "2 threads op/s", "ratio");
  {
    std::unordered_map<uint32_t, std::vector<uint8_t>> map;
    for (uint32_t i = 0; i < 250000; i++) map[i].assign(300, static_cast<uint8_t>(i));
    std::atomic<uint64_t> sink{0};
    const OpFactory control = [&]() -> Op {
      return [&](std::mt19937_64& rng) {
        uint64_t sum = 0;
        for (int i = 0; i < 4; i++) sum += map.find(static_cast<uint32_t>(rng() % 250000))->second[rng() % 300];
        if (sum == UINT64_MAX) sink++;
      };
    };
    double one = 0, two = 0;
    for (int r = 0; r < rounds; r++) {
      one = std::max(one, Measure(control, 1, seconds));
      two = std::max(two, Measure(control, 2, seconds));
    }
    std::printf("%-8s %-7s %14.0f %14.0f %8.2f\n", "control", "-", one, two, two / one);
  }
  for (const Workload& w : workloads) {
    for (int side = 0; side < 2; side++) {
      if (!only.empty() && only != (side == 0 ? "orvn" : "sqlite")) continue;
      const OpFactory& make = side == 0 ? w.engine : w.sqlite;
      (void)Measure(make, 1, seconds / 4);  // warm
      // Rounds of 1 and 2 threads in turn, the best of each kept: the
      // machine's other work can only slow a round down.
      double one = 0, two = 0;
      for (int r = 0; r < rounds; r++) {
        one = std::max(one, Measure(make, 1, seconds));
        two = std::max(two, Measure(make, 2, seconds));
      }
      std::printf("%-8s %-7s %14.0f %14.0f %8.2f\n", w.what, side == 0 ? "orvn" : "sqlite", one, two, two / one);
    }
  }

  Check("close", db->Close());
  db.reset();
  (void)env->DeleteFile(enginePath);
  (void)std::remove(sqlitePath.c_str());
  for (const char* suffix : {"-wal", "-shm"}) (void)std::remove((sqlitePath + suffix).c_str());
  if (ownDir) rmdir(dir.c_str());
  return 0;
}

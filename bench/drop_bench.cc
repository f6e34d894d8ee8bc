// The drop of a table and its commit, alone: the "drop table order + commit"
// step of vs_sqlite, repeated on new files to see past the noise of a
// shared disk.
//
// Each round makes a new database (packed layout by default) holding the
// order table of vs_sqlite (id, employee_id, amount, status; an index on
// status) with N rows, commits, closes and reopens it as vs_sqlite does,
// then times DropTable and the commit that follows. Prints each round's
// figures (pages freed, pages written in place, bytes, syncs, the times of
// the commit's two halves) and the medians.
//
// Usage: drop_bench [--rows N] [--rounds R] [--layout packed|specified]
//                   [--dir D]   (defaults: 10000, 9, packed, a new directory
//                   under $TMPDIR or /var/tmp, removed at the end)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "DB/core/storage.h"
#include "orvn/db.h"
#include "orvn/error.h"
#include "orvn/model.h"
#include "orvn/table.h"

#include "bench/workload_models.h"

namespace {

using benchmodels::Order;
using orvn::util::Error;

void Check(const Error& e, const char* what) {
  if (!e) return;
  std::fprintf(stderr, "%s: %s\n", what, e.ToString().c_str());
  std::exit(1);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Round {
  double drop = 0, commit = 0, logPart = 0, inPlace = 0;
  uint32_t freed = 0;
  size_t pages = 0;
  uint64_t bytes = 0;
  int syncs = 0;
};

std::unique_ptr<orvn::DB::DB> OpenDB(orvn::env::Env* env, const std::string& path, orvn::DB::Layout layout) {
  auto [db, err] = orvn::DB::DB::Open(env, path, orvn::DB::OpenOptions{layout});
  Check(err, "open");
  db->SetAutoCommitDelay(0);
  return std::move(db);
}

Round RunRound(orvn::env::Env* env, const std::string& path, int rows, orvn::DB::Layout layout) {
  (void)env->DeleteFile(path);
  {
    std::unique_ptr<orvn::DB::DB> db = OpenDB(env, path, layout);
    auto [ord, err] = orvn::DB::UseTable<Order>(*db, "order");
    Check(err, "use order");
    Check(ord.CreateIndex("idx_status", "Status"), "index");
    for (int i = 1; i <= rows; i++) {
      Order o = benchmodels::OrderAt(i);
      Check(ord.Insert(&o), "insert");
    }
    Check(db->Commit(), "commit");
    ord = {};
    Check(db->Close(), "close");
  }
  std::unique_ptr<orvn::DB::DB> db = OpenDB(env, path, layout);
  orvn::core::Storage* storage = orvn::core::DBInternal::storage(*db->CoreDB());
  const uint32_t free0 = storage->DebugFreePageCount();
  Round r;
  const double t0 = Now();
  Check(db->DropTable("order"), "drop");
  const double t1 = Now();
  Check(db->Commit(), "drop commit");
  const double t2 = Now();
  const orvn::core::CommitStats& s = storage->LastCommit();
  r.drop = t1 - t0;
  r.commit = t2 - t1;
  r.logPart = static_cast<double>(s.logNs) / 1e9;
  r.inPlace = static_cast<double>(s.inPlaceNs) / 1e9;
  r.freed = storage->DebugFreePageCount() - free0;
  r.pages = s.pages;
  r.bytes = s.inPlaceBytes;
  r.syncs = s.syncs;
  Check(db->Close(), "close");
  (void)env->DeleteFile(path);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 10000, rounds = 9;
  orvn::DB::Layout layout = orvn::DB::Layout::kPacked;
  std::string dir;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--layout" && i + 1 < argc) {
      const std::string l = argv[++i];
      layout = l == "specified" ? orvn::DB::Layout::kSpecified : orvn::DB::Layout::kPacked;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--rounds R] [--layout packed|specified] [--dir D]\n", argv[0]);
      return 2;
    }
  }
  const bool ownDir = dir.empty();
  if (ownDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/var/tmp") + "/orvn_drop_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  orvn::env::Env* env = orvn::env::Env::Default();
  const std::string path = dir + "/drop.db";
  std::printf("%d orders, %s layout, %d rounds\n", rows, layout == orvn::DB::Layout::kPacked ? "packed" : "specified",
              rounds);
  std::printf("%10s %10s %10s %10s %6s %6s %10s %5s\n", "drop ms", "commit ms", "log ms", "inplace ms", "freed",
              "pages", "bytes", "syncs");
  std::vector<double> drops, commits, logs, inPlaces, totals;
  for (int i = 0; i < rounds; i++) {
    const Round r = RunRound(env, path, rows, layout);
    std::printf("%10.3f %10.3f %10.3f %10.3f %6u %6zu %10llu %5d\n", r.drop * 1e3, r.commit * 1e3, r.logPart * 1e3,
                r.inPlace * 1e3, r.freed, r.pages, static_cast<unsigned long long>(r.bytes), r.syncs);
    drops.push_back(r.drop);
    commits.push_back(r.commit);
    logs.push_back(r.logPart);
    inPlaces.push_back(r.inPlace);
    totals.push_back(r.drop + r.commit);
  }
  std::printf("median: drop %.3f ms, commit %.3f ms (log %.3f, in place %.3f), drop + commit %.3f ms\n",
              Median(drops) * 1e3, Median(commits) * 1e3, Median(logs) * 1e3, Median(inPlaces) * 1e3,
              Median(totals) * 1e3);
  if (ownDir) rmdir(dir.c_str());
  return 0;
}

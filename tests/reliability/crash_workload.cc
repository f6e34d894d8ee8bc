// The workload the crash loop kills: opens (and so recovers) the database
// file, then runs row inserts, updates, deletes, one schema change and
// commits of various sizes with a short automatic-commit delay, until it is
// killed or has run the given number of operations.
//
// Side file, one line per event, each written before or after the event as
// noted (plain writes: a killed process loses nothing it wrote):
//   state K SUM   before operation K: the model checksum the database will
//                 hold once operation K is done (K = 0: the state at open)
//   commit K      after a Commit that returned, with K operations done
// A database killed at any moment must hold the state of some operation at
// or after the last "commit" line (an automatic commit may have carried
// later ones), and never anything else.
//
// usage: crash_workload [--packed] DBFILE SIDEFILE SEED [OPERATIONS]
// (--packed: the table it creates has the packed layout)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DB/core/db_internal.h"
#include "tests/reliability/workload.h"

using namespace orvn;

namespace {

int sideFd = -1;

void Note(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(sideFd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(4);
}

int Fail(const char* what, const util::Error& e) {
  std::fprintf(stderr, "crash_workload: %s: %s\n", what, e.ToString().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  uint8_t primary = page::kIndexPrimary;
  if (argc > 1 && std::string(argv[1]) == "--packed") {
    primary = page::kIndexPrimaryPacked;
    argv++;
    argc--;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: crash_workload [--packed] DBFILE SIDEFILE SEED [OPERATIONS]\n");
    return 2;
  }
  const std::string path = argv[1];
  sideFd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (sideFd < 0) return 2;
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  const uint64_t ops = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : UINT64_MAX;

  std::unique_ptr<core::DB> db;
  if (util::Error e = core::DB::Open(path, &db)) return Fail("open", e);
  db->SetAutoCommitDelay(2000000);  // 2 ms
  // Few dirty pages in memory: the pages a transaction allocates go to the
  // file while it runs, so the kills land in those writes too.
  core::DBInternal::storage(*db)->SetDirtyLimit(4);
  reliability::Model model;
  if (util::Error e = reliability::LoadModel(db.get(), &model)) return Fail("load", e);
  Note("state 0 " + std::to_string(model.Sum()));

  const bool trace = std::getenv("ORVN_WORKLOAD_TRACE") != nullptr;
  uint64_t sinceCommit = 0;
  uint64_t batch = 1 + rng() % 50;
  for (uint64_t k = 1; k <= ops; k++) {
    const reliability::Op op = reliability::Plan(db.get(), rng, model);
    reliability::Model next = model;
    reliability::ApplyModel(op, &next);
    Note("state " + std::to_string(k) + " " + std::to_string(next.Sum()));
    if (trace) std::fprintf(stderr, "op %llu %s id %llu\n", (unsigned long long)k, reliability::KindName(op.kind),
                            (unsigned long long)op.id);
    if (util::Error e = reliability::ApplyDB(db.get(), op, primary)) return Fail(reliability::KindName(op.kind), e);
    model = std::move(next);
    if (++sinceCommit >= batch) {
      if (util::Error ce = db->Commit()) return Fail("commit", ce);
      Note("commit " + std::to_string(k));
      sinceCommit = 0;
      batch = 1 + rng() % 50;
    }
  }
  if (util::Error e = db->Close()) return Fail("close", e);
  Note("closed");
  return 0;
}

// A bulk load in one transaction: 100000 new data pages, each a 16 KiB image
// whose first ~120 bytes hold one row and the rest is zero, committed at once
// on the real file system. New pages go to the file while the load runs (past
// the pool's dirty limit) and before the commit point, each as its used
// prefix rounded up to a 4096-byte block; only the header is logged.
//
// Prints the time of the load and of the commit, the bytes of log, the disk
// space the file takes, next to the "floor": the time to write and sync as
// many bytes to a plain file in the same run (what any durable load must at
// least pay). Goal: load + commit <= 1.3x the floor.
//
// Usage: commit_bench [pages] [directory]   (defaults: 100000, a new
// directory under $TMPDIR or /var/tmp). Both files are deleted at the end.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DB/core/env/env.h"
#include "DB/core/storage.h"

using orvn::util::Bytes;
using orvn::util::Error;

namespace {

constexpr uint32_t kPage = orvn::page::kPageSize;

Bytes RowPage(uint32_t pid) {
  Bytes b(kPage, 0);
  orvn::page::PageHdr h;
  h.Type = orvn::page::kPageTypeData;
  h.PageID = pid;
  h.UseSize = 20 + 100;
  h.Encode(b.data());
  for (uint32_t i = 20; i < 120; i++) b[i] = static_cast<uint8_t>(pid * 31 + i) | 1;
  return b;
}

void Die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.ToString().c_str());
  std::exit(1);
}

double Secs(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Writes `bytes` to a plain new file in 1 MiB writes and syncs it; returns
// the time taken. Deletes the file.
int64_t FloorNs(orvn::env::Env* env, const std::string& path, uint64_t bytes) {
  Bytes chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 131 + 7);
  std::unique_ptr<orvn::env::RandomAccessFile> f;
  if (Error e = env->OpenFile(path, &f)) Die("open floor file", e);
  int64_t t0 = env->MonotonicNanos();
  for (uint64_t off = 0; off < bytes; off += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - off));
    if (Error e = f->WriteAt(off, std::span<const uint8_t>(chunk.data(), n))) Die("floor write", e);
  }
  if (Error e = f->Sync()) Die("floor sync", e);
  int64_t ns = env->MonotonicNanos() - t0;
  (void)f->Close();
  (void)env->DeleteFile(path);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t pages = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/var/tmp") + "/orvn_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  orvn::env::Env* env = orvn::env::Env::Default();
  const std::string dbPath = dir + "/commit_bench.db";
  const std::string floorPath = dir + "/floor.bin";

  std::unique_ptr<orvn::core::Storage> s;
  if (Error e = orvn::core::Storage::Open(env, dbPath, &s)) Die("open", e);
  const auto& h = *s;
  int64_t t0 = env->MonotonicNanos();
  for (uint32_t i = 0; i < pages; i++) {
    uint32_t p = h.NewPage();
    if (Error e = h.SavePageOwned(p, RowPage(p))) Die("save", e);
  }
  int64_t t1 = env->MonotonicNanos();
  if (Error e = s->Commit()) Die("commit", e);
  int64_t t2 = env->MonotonicNanos();
  orvn::core::CommitStats st = s->LastCommit();
  const uint64_t spilled = s->SpilledPages();
  if (Error e = s->Close()) Die("close", e);
  int64_t t3 = env->MonotonicNanos();
  struct stat fst {};
  ::stat(dbPath.c_str(), &fst);
  const uint64_t allocated = static_cast<uint64_t>(fst.st_blocks) * 512;
  (void)env->DeleteFile(dbPath);
  // The floor for the bytes the file took, twice (the page cache and the
  // disk's own state make single runs vary); the smaller one counts.
  int64_t floorBefore = FloorNs(env, floorPath, allocated);
  int64_t floorAfter = FloorNs(env, floorPath, allocated);
  int64_t floorNs = std::min(floorBefore, floorAfter);
  if (argc <= 2) rmdir(dir.c_str());

  std::printf("pages committed        %u\n", pages);
  std::printf("load (saving pages)    %.3f s, %llu pages written ahead during it\n", Secs(t1 - t0),
              static_cast<unsigned long long>(spilled));
  std::printf("log                    %llu bytes (%zu log pages)\n", static_cast<unsigned long long>(st.logBytes),
              st.logPages);
  std::printf("ahead of commit point  %zu pages, %llu bytes\n", st.aheadPages,
              static_cast<unsigned long long>(st.aheadBytes));
  std::printf("in place               %llu bytes\n", static_cast<unsigned long long>(st.inPlaceBytes));
  std::printf("file's disk space      %llu bytes\n", static_cast<unsigned long long>(allocated));
  std::printf("syncs                  %d\n", st.syncs);
  std::printf("commit                 %.3f s (log and commit point %.3f s, in place %.3f s)\n", Secs(t2 - t1),
              Secs(st.logNs), Secs(st.inPlaceNs));
  std::printf("floor (write + sync)   %.3f s (before %.3f s, after %.3f s)\n", Secs(floorNs), Secs(floorBefore),
              Secs(floorAfter));
  std::printf("load + commit / floor  %.2f\n", static_cast<double>(t2 - t0) / static_cast<double>(floorNs));
  std::printf("close                  %.3f s\n", Secs(t3 - t2));
  return 0;
}

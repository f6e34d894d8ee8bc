// orvn: inspects and checks a database file without changing it.
//
//   orvn info FILE    header, tables (columns, schema versions, rows,
//                     indexes) and pages by kind
//   orvn check FILE   integrity check; exit 0 when sound, 1 on corruption,
//                     2 on a usage or open error
//
// Both open the file read-only: no recovery runs and nothing is written; a
// log left by an interrupted commit is reported, not replayed. They share the
// file with other readers; a file that a program has open read-write is
// refused ("database is locked", exit 2) rather than read half-written.
#include <cstdio>
#include <cstring>
#include <string>

#include "DB/core/check.h"
#include "DB/core/env/env.h"

using orvn::core::CheckOptions;
using orvn::core::CheckReport;

namespace {

constexpr uint64_t kProgressFileSize = 256ull << 20;

int Usage() {
  std::fprintf(stderr, "usage: orvn info FILE\n       orvn check FILE\n");
  return 2;
}

const char* IndexTypeName(uint8_t t) {
  switch (t) {
    case 1: return "time";
    case 2: return "primary";
    case 3: return "secondary";
    case 4: return "composite chain";
    case 5: return "secondary b+tree";
    default: return "unknown";
  }
}

void PrintInfo(const CheckReport& r) {
  const auto& h = r.header;
  std::printf("header:\n");
  std::printf("  version         %u\n", h.Version);
  std::printf("  page size       %u\n", h.PageSize);
  std::printf("  next free page  %u\n", h.NextFreePage);
  std::printf("  table page      %u\n", h.TablePage);
  std::printf("  table count     %u\n", h.TableCount);
  std::printf("  create time     %lld\n", static_cast<long long>(h.CreateTime));
  std::printf("  modify time     %lld\n", static_cast<long long>(h.ModifyTime));
  std::printf("  free list       head %u, %u pages\n", h.FreePageStart, h.FreePageCount);
  std::printf("  log             first %u, last %u%s\n", h.FirstWALPage, h.LastWALPage,
              r.pendingLog ? " (pending: a read-write open will settle it)" : "");
  std::printf("  next txn id     %llu\n", static_cast<unsigned long long>(h.NextTxnID));
  std::printf("  comment         %s\n",
              orvn::util::BytesToString(h.Comment, sizeof(h.Comment)).c_str());
  for (const auto& t : r.tables) {
    if (t.dropped) continue;
    std::printf("table %s (directory page %u)\n", t.name.c_str(), t.directoryPage);
    std::printf("  rows %llu", static_cast<unsigned long long>(t.totalRows));
    if (t.rowsFound >= 0 && static_cast<uint64_t>(t.rowsFound) != t.totalRows) {
      std::printf(" (%lld found)", static_cast<long long>(t.rowsFound));
    }
    std::printf("\n  columns:\n");
    for (size_t i = 0; i < t.columns.size(); i++) {
      const auto& c = t.columns[i];
      std::printf("    %zu %s %s%s\n", i, c.name.c_str(), c.typeName.c_str(), c.dropped ? " (dropped)" : "");
    }
    std::printf("  schema versions (active %u):\n", t.activeVersion);
    for (const auto& [v, fields] : t.versions) {
      std::printf("    %u:", v);
      for (uint8_t f : fields) std::printf(" %u", f);
      std::printf("\n");
    }
    std::printf("  indexes:\n");
    for (const auto& ix : t.indexes) {
      std::printf("    %s: %s (type %u), fields", ix.name.c_str(), IndexTypeName(ix.type), ix.type);
      for (uint8_t f : ix.fields) std::printf(" %u", f);
      std::printf(", entry page %u, %llu entries\n", ix.entryPage, static_cast<unsigned long long>(ix.entries));
    }
  }
  const auto& p = r.pages;
  std::printf("pages: %llu\n", static_cast<unsigned long long>(p.total));
  std::printf("  data            %llu\n", static_cast<unsigned long long>(p.data));
  std::printf("  index node      %llu\n", static_cast<unsigned long long>(p.indexNode));
  std::printf("  directory       %llu\n", static_cast<unsigned long long>(p.directory));
  std::printf("  catalogue       %llu\n", static_cast<unsigned long long>(p.catalogue));
  std::printf("  heap/overflow   %llu\n", static_cast<unsigned long long>(p.heap));
  std::printf("  free            %llu\n", static_cast<unsigned long long>(p.free));
  std::printf("  log pending     %llu\n", static_cast<unsigned long long>(p.logPending));
  std::printf("  leaked          %llu\n", static_cast<unsigned long long>(p.leaked));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string cmd = argv[1];
  const std::string path = argv[2];
  if (cmd != "info" && cmd != "check") return Usage();

  orvn::env::Env* env = orvn::env::Env::Default();
  if (!env->FileExists(path)) {
    std::fprintf(stderr, "orvn: %s: no such file\n", path.c_str());
    return 2;
  }
  CheckOptions opt;
  bool progressShown = false;
  {
    std::unique_ptr<orvn::env::RandomAccessFile> f;
    uint64_t size = 0;
    if (!env->OpenFileReadOnly(path, &f) && !f->Size(&size) && size > kProgressFileSize) {
      opt.progress = [&progressShown](uint64_t done, uint64_t total) {
        progressShown = true;
        std::fprintf(stderr, "\rchecking: %llu of %llu pages", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
        std::fflush(stderr);
      };
    }
    if (f) (void)f->Close();
  }
  CheckReport report;
  if (orvn::util::Error e = orvn::core::CheckFile(env, path, &report, opt)) {
    if (progressShown) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "orvn: %s\n", e.ToString().c_str());
    return 2;
  }
  if (progressShown) std::fprintf(stderr, "\n");

  if (cmd == "info") {
    PrintInfo(report);
    return 0;
  }
  size_t corrupt = 0, warnings = 0;
  for (const auto& p : report.problems) {
    std::printf("%s: page %u: %s\n", p.corruption ? "error" : "warning", p.page, p.message.c_str());
    (p.corruption ? corrupt : warnings)++;
  }
  if (report.pendingLog) {
    std::printf("note: the header names the log of an interrupted commit; a read-write open will settle it "
                "(%s; checked as it will be then)\n",
                report.logReplayed ? "complete: it will be replayed" : "incomplete: it will be set aside");
  }
  std::printf("%s: %zu problems, %zu warnings (%llu leaked pages)\n", corrupt ? "CORRUPT" : "OK", corrupt, warnings,
              static_cast<unsigned long long>(report.pages.leaked));
  return corrupt ? 1 : 0;
}

// orvn: inspects, checks, dumps and copies a database file without changing
// it.
//
//   orvn info FILE    header, tables (layout, columns, schema versions,
//                     rows, indexes) and pages by kind
//   orvn check FILE   integrity check; exit 0 when sound, 1 on corruption
//   orvn dump FILE [TABLE] [--format csv|json]
//                     the rows of every table (or of TABLE), each under its
//                     own schema version; csv by default
//   orvn backup SRC DST
//                     copies the last committed state of SRC to the new
//                     file DST and checks the copy; exit 1 when it fails or
//                     the copy is not sound
//
// Every command opens the file read-only and writes nothing to it; a log
// left by an interrupted commit is reported and recovered in memory, so the
// file is read as a read-write open would leave it (backup refuses such a
// file). They share the file with other readers; a
// file that a program has open read-write is refused ("database is locked",
// exit 2) rather than read half-written: such a database is copied by that
// program (DB::Backup). A usage error, or a file that cannot be opened as a
// database, exits with 2.
//
// Dump output. Values are written as the engine stores them: 1-byte columns
// as 0..255, 2- and 4-byte columns as signed integers, 8-byte columns as
// unsigned integers; byte columns lose their trailing zero bytes and are
// written as text when what is left is UTF-8 without zero bytes, else in hex
// (csv: 0x followed by the digits; json: {"hex": "..."}). In csv a text
// value that starts with "0x" or a backslash gets a backslash put in front,
// so that a byte cell is exactly one that starts with "0x". A row has the
// columns of its schema version that the table still has: in json an object
// with just those, in csv an empty cell for the others. csv writes a header
// line per table, preceded by a line "# table NAME" and a blank line between
// tables when all tables are dumped; json writes one object whose members
// are the tables, each an array of rows, one row per line. Names (of tables
// and columns) are escaped as values are: csv quotes them as cells, json
// writes them as strings, a name that is not UTF-8 with each byte from 0x80
// up as \u0080 to \u00ff.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "DB/core/query_plan.h"

using orvn::core::CheckOptions;
using orvn::core::CheckReport;

namespace {

constexpr uint64_t kProgressFileSize = 256ull << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: orvn info FILE\n"
               "       orvn check FILE\n"
               "       orvn dump FILE [TABLE] [--format csv|json]\n"
               "       orvn backup SRC DST\n");
  return 2;
}

// Progress goes to standard error only when someone watches it there.
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

const char* IndexTypeName(uint8_t t) {
  switch (t) {
    case 1: return "time";
    case 2: return "primary";
    case 3: return "secondary";
    case 4: return "composite chain";
    case 5: return "secondary b+tree";
    case 6: return "packed primary";
    default: return "unknown";
  }
}

// How the table keeps its rows: its first index that keeps them says.
void PrintLayout(const orvn::core::TableReport& t) {
  for (const auto& ix : t.indexes) {
    switch (ix.type) {
      case 1:
        std::printf("  layout time series: rows in data pages listed by time\n");
        return;
      case 2:
        std::printf("  layout specified: one row per data page\n");
        return;
      case 6:
        std::printf("  layout packed: %llu rows on %llu data page%s, %.1f rows per page\n",
                    static_cast<unsigned long long>(ix.rows), static_cast<unsigned long long>(ix.dataPages),
                    ix.dataPages == 1 ? "" : "s",
                    ix.dataPages ? static_cast<double>(ix.rows) / static_cast<double>(ix.dataPages) : 0.0);
        return;
      default:
        break;
    }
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
  if (r.pendingLog) {
    // `h` is the header as recovery will leave it; the file's names the log.
    std::printf("  log             first %u, last %u (pending: a read-write open will settle it)\n",
                r.pendingLogFirst, r.pendingLogLast);
  } else {
    std::printf("  log             first %u, last %u\n", h.FirstWALPage, h.LastWALPage);
  }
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
    std::printf("\n");
    PrintLayout(t);
    std::printf("  columns:\n");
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

// ---- dump ----

enum class Format { kCsv, kJson };

// Whether `b` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF) without zero bytes.
bool IsText(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (b.size() - i <= n) return false;
    for (size_t k = 1; k <= n; k++) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string CsvCell(std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A json string of `v`; `latin1`: every byte from 0x80 up is written as the
// character of that number (for names that are not UTF-8, which json
// cannot hold as they are).
std::string JsonString(std::string_view v, bool latin1 = false) {
  std::string out = "\"";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (latin1 && c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A table or column name in the chosen format.
std::string FormatName(std::string_view name, Format fmt) {
  if (fmt == Format::kCsv) return CsvCell(name);
  return JsonString(name, !IsText({reinterpret_cast<const uint8_t*>(name.data()), name.size()}));
}

// A text value in a csv cell: one that could be taken for a byte cell (or
// for an escaped one) gets a backslash in front.
std::string CsvText(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("\\")) return CsvCell(text);
  std::string marked(1, '\\');
  marked.append(text);
  return CsvCell(marked);
}

// One value in the chosen format.
std::string FormatValue(const orvn::types::AnyValue& v, Format fmt) {
  return std::visit(
      [fmt](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return fmt == Format::kJson ? "null" : "";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<X>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(x));
          return buf;
        } else {
          std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(x.data()), x.size());
          if constexpr (std::is_same_v<X, orvn::util::Bytes>) {
            while (!b.empty() && b.back() == 0) b = b.first(b.size() - 1);
          }
          const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
          if (IsText(b)) return fmt == Format::kJson ? JsonString(text) : CsvText(text);
          // Appended rather than "literal" + std::string, which g++ 12 at -O3
          // warns about (wrongly) as an overlapping copy.
          std::string out = fmt == Format::kJson ? "{\"hex\": \"" : "0x";
          out += Hex(b);
          if (fmt == Format::kJson) out += "\"}";
          return out;
        }
      },
      v);
}

int Dump(const std::string& path, const std::string& only, Format fmt) {
  std::unique_ptr<orvn::core::DB> db;
  if (orvn::util::Error e = orvn::core::DB::OpenReadOnly(path, &db)) {
    std::fprintf(stderr, "orvn: %s\n", e.ToString().c_str());
    return 2;
  }
  if (db->HasPendingLog()) {
    std::fprintf(stderr,
                 "orvn: %s: the header names the log of an interrupted commit; rows are shown as a read-write open "
                 "will leave them\n",
                 path.c_str());
  }
  std::vector<std::string> names = db->TableNames();
  if (!only.empty()) {
    if (db->FindTable(only) == nullptr) {
      std::fprintf(stderr, "orvn: %s: no table %s\n", path.c_str(), only.c_str());
      return 2;
    }
    names = {only};
  }
  // Rows stream to standard output; the count goes to a terminal's standard
  // error when the output goes elsewhere.
  const bool progress = StderrIsTerminal() && ::isatty(STDOUT_FILENO) != 1;
  constexpr uint64_t kProgressRows = 100000;
  if (fmt == Format::kJson) std::printf("{");
  bool firstTable = true;
  int status = 0;
  for (const std::string& name : names) {
    orvn::core::Table* t = db->FindTable(name);
    if (t == nullptr) continue;
    const std::vector<std::string> columns = t->GetActiveFieldNames();
    if (fmt == Format::kCsv) {
      if (only.empty()) std::printf("%s# table %s\n", firstTable ? "" : "\n", FormatName(name, fmt).c_str());
      std::string line;
      for (size_t i = 0; i < columns.size(); i++) {
        if (i) line += ',';
        line += FormatName(columns[i], fmt);
      }
      std::printf("%s\n", line.c_str());
    } else {
      std::printf("%s\n%s: [", firstTable ? "" : ",", FormatName(name, fmt).c_str());
    }
    firstTable = false;
    const uint64_t total = t->TotalRows();
    uint64_t rows = 0;
    std::string line;
    orvn::util::Error err = orvn::core::Query(t).ForEach([&](orvn::types::Row&& row) {
      line.clear();
      if (fmt == Format::kCsv) {
        for (size_t i = 0; i < columns.size(); i++) {
          if (i) line.push_back(',');
          for (const auto& f : row) {
            if (f.FieldName == columns[i]) {
              line += FormatValue(f.Value, fmt);
              break;
            }
          }
        }
        line.push_back('\n');
      } else {
        line += rows ? ",\n{" : "\n{";
        for (size_t i = 0; i < row.size(); i++) {
          if (i) line += ", ";
          line += FormatName(row[i].FieldName, fmt);
          line += ": ";
          line += FormatValue(row[i].Value, fmt);
        }
        line.push_back('}');
      }
      std::fwrite(line.data(), 1, line.size(), stdout);
      rows++;
      if (progress && total > kProgressRows && rows % 10000 == 0) {
        std::fprintf(stderr, "\rdumping %s: %llu of %llu rows", name.c_str(), static_cast<unsigned long long>(rows),
                     static_cast<unsigned long long>(total));
      }
      return true;
    });
    if (progress && total > kProgressRows) std::fprintf(stderr, "\n");
    if (fmt == Format::kJson) std::printf("%s]", rows ? "\n" : "");
    if (err) {
      std::fflush(stdout);
      std::fprintf(stderr, "orvn: dump %s: %s\n", name.c_str(), err.ToString().c_str());
      status = 1;
      break;
    }
  }
  if (fmt == Format::kJson) std::printf("\n}\n");
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "orvn: dump: writing the output failed\n");
    status = 1;
  }
  (void)db->Close();
  return status;
}

// ---- backup ----

int Backup(const std::string& src, const std::string& dst) {
  orvn::env::Env* env = orvn::env::Env::Default();
  if (!env->FileExists(src)) {
    std::fprintf(stderr, "orvn: %s: no such file\n", src.c_str());
    return 2;
  }
  std::unique_ptr<orvn::core::DB> db;
  if (orvn::util::Error e = orvn::core::DB::OpenReadOnly(src, &db)) {
    std::fprintf(stderr, "orvn: %s\n", e.ToString().c_str());
    return 2;
  }
  orvn::core::BackupOptions opt;
  bool progressShown = false;
  if (StderrIsTerminal()) {
    opt.progress = [&progressShown](uint64_t done, uint64_t total) {
      if (total * orvn::page::kPageSize < kProgressFileSize) return;
      progressShown = true;
      std::fprintf(stderr, "\rcopying: %llu of %llu pages", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total));
      std::fflush(stderr);
    };
  }
  orvn::util::Error err = db->Backup(dst, opt);
  if (progressShown) std::fprintf(stderr, "\n");
  (void)db->Close();
  if (err) {
    std::fprintf(stderr, "orvn: %s\n", err.ToString().c_str());
    return 1;
  }
  CheckReport report;
  if (orvn::util::Error e = orvn::core::CheckFile(env, dst, &report)) {
    std::fprintf(stderr, "orvn: checking the copy: %s\n", e.ToString().c_str());
    return 1;
  }
  size_t corrupt = 0;
  for (const auto& p : report.problems) {
    if (!p.corruption) continue;
    std::printf("error: page %u: %s\n", p.page, p.message.c_str());
    corrupt++;
  }
  std::printf("%s: %llu pages copied to %s; check %s\n", src.c_str(),
              static_cast<unsigned long long>(report.pages.total), dst.c_str(), corrupt ? "FAILED" : "OK");
  return corrupt ? 1 : 0;
}

int InfoOrCheck(const std::string& cmd, const std::string& path) {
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
    if (!env->OpenFileReadOnly(path, &f) && !f->Size(&size) && size > kProgressFileSize && StderrIsTerminal()) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "info" || cmd == "check") {
    if (args.size() != 1) return Usage();
    return InfoOrCheck(cmd, args[0]);
  }
  if (cmd == "backup") {
    if (args.size() != 2) return Usage();
    return Backup(args[0], args[1]);
  }
  if (cmd != "dump") return Usage();
  Format fmt = Format::kCsv;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    std::string value;
    if (a == "--format") {
      if (++i == args.size()) return Usage();
      value = args[i];
    } else if (a.starts_with("--format=")) {
      value = std::string(a.substr(9));
    } else if (a.starts_with("-")) {
      return Usage();
    } else {
      operands.emplace_back(a);
      continue;
    }
    if (value == "csv") {
      fmt = Format::kCsv;
    } else if (value == "json") {
      fmt = Format::kJson;
    } else {
      return Usage();
    }
  }
  if (operands.empty() || operands.size() > 2) return Usage();
  const std::string& path = operands[0];
  if (!orvn::env::Env::Default()->FileExists(path)) {
    std::fprintf(stderr, "orvn: %s: no such file\n", path.c_str());
    return 2;
  }
  return Dump(path, operands.size() == 2 ? operands[1] : std::string(), fmt);
}

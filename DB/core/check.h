// The integrity check of a database file: walks every structure the header
// reaches and reports each problem with the page it was found on.
//
// What is walked: the free-page list (in range, no cycle, length equal to
// FreePageCount, free images), the log named by the header (read-only opens)
// or the last commit's log, the table directory chain, every table record
// (dropped ones too, since their pages stay in use), the schema bytes and
// their overflow pages, the index catalogue chain, and every index:
//  - B+trees (primary and secondary): node headers, entry lengths, counts,
//    equal leaf depth, key order inside and across nodes, separators, and the
//    leaf chain in both directions;
//  - entry-page chains (time index, composite chain): page headers and the
//    order inside each page;
//  - data pages: header, records covering the used area exactly, the count;
//  - packed primary indexes (a tree of the primary node format naming one
//    data page per entry): the first entry's key is 0, every page is named
//    once and holds rows, no deleted record, its rows sorted by key and
//    within the range from its entry's key to the next entry's, their ids
//    within the page's bounds; a file of format version 1 may hold none.
// For live tables the rows are cross-checked: every row held by the primary
// index is in every secondary index under its key, every secondary entry
// names a live row that holds its key, and the row count matches TotalRows.
//
// Every page between 2 and the high-water mark is claimed by at most one
// structure; a page claimed twice is corruption. A page that nothing claims
// and that is not free is "leaked" (a warning: space is lost, nothing is
// wrong with the data). Log pages lie past the high-water mark, except
// those of a log found at open below it (held until the next commit frees
// them, counted as logPending) and those of an interrupted commit's log
// named by the header (read-only opens).
//
// Nothing read is trusted: every walk is bounded and stops on cycles, every
// length and count is checked before use. The check only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DB/core/HeadPage.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"

namespace orvn::core {

struct CheckProblem {
  bool corruption = true;  // false: a warning (leaked page)
  uint32_t page = 0;       // 0: the header or no particular page
  std::string message;
};

// Pages by what holds them.
struct PageCounts {
  uint64_t data = 0;       // data pages (type 2)
  uint64_t indexNode = 0;  // index node and entry pages (type 5)
  uint64_t directory = 0;  // table directory pages (type 1)
  uint64_t catalogue = 0;  // index catalogue pages (type 4)
  uint64_t heap = 0;       // table heap and schema overflow pages (types 3, 6)
  uint64_t free = 0;       // on the free-page list
  uint64_t logPending = 0; // log pages below the high-water mark (see above)
  uint64_t leaked = 0;     // held by nothing
  uint64_t total = 0;      // pages 1 .. NextFreePage - 1 (page 1 is never used)
};

struct ColumnReport {
  std::string name;
  std::string typeName;
  uint8_t typeCode = 0;
  bool dropped = false;
};

struct IndexReport {
  std::string name;
  uint8_t type = 0;
  std::vector<uint8_t> fields;
  uint32_t entryPage = 0;
  uint64_t entries = 0;
  // A packed primary index: its data pages and the rows they hold.
  uint64_t dataPages = 0;
  uint64_t rows = 0;
};

struct TableReport {
  std::string name;
  bool dropped = false;
  uint32_t directoryPage = 0;
  std::vector<ColumnReport> columns;
  uint8_t activeVersion = 0;
  // (version number, master field indices)
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> versions;
  uint64_t totalRows = 0;  // as recorded
  int64_t rowsFound = -1;  // rows held by the primary index; -1: not counted
  std::vector<IndexReport> indexes;
};

struct CheckReport {
  HeaderPage header;
  // The header names the log of an interrupted commit. CheckFile then checks
  // the file as recovery will leave it (the log replayed when complete, set
  // aside when not), without writing: logReplayed tells which it was.
  bool pendingLog = false;
  bool logReplayed = false;
  // The log pages that the file's header names, as they lie in the file
  // (`header` is the header recovery leaves, which names none).
  uint32_t pendingLogFirst = 0, pendingLogLast = 0;
  std::vector<TableReport> tables;
  PageCounts pages;
  std::vector<CheckProblem> problems;

  bool Corrupt() const {
    for (const auto& p : problems) {
      if (p.corruption) return true;
    }
    return false;
  }
};

struct CheckOptions {
  // Called now and then with (pages visited, pages in the file).
  std::function<void(uint64_t, uint64_t)> progress;
};

// Checks the database behind an open handle (read-only or not; a read-write
// handle is checked as its working state, dirty pages included). Holds the
// handle's operation lock while it runs, like any other operation of it.
Error CheckDatabase(DB* db, CheckReport* out, const CheckOptions& opt = {});
// Opens `path` read-only through `env`, checks it and closes it. A file with
// a pending log is checked as the next read-write open will leave it: its
// recovery runs with every write kept in memory, the file itself untouched.
// Fails only when the file cannot be opened as a database.
Error CheckFile(env::Env* env, const std::string& path, CheckReport* out, const CheckOptions& opt = {});

}  // namespace orvn::core

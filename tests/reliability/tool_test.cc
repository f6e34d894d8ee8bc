// ctest-label: reliability
// The orvn command-line tool: what `info` shows and the exit status of
// `check` on a sound file, a corrupt one, files it cannot open, and a file
// that another process is writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "orvn/db.h"
#include "orvn/table.h"
#include "tests/reliability/damage_util.h"

namespace app {

// The console program's records.
struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
  std::string Dept;
};
// The order of the entries is the column order the dump tests expect: _id from the embedded base
// first, then Name, Age, Score and Dept. Reordering them changes the csv header and each json row
// that DumpAndBackupTheConsoleWorkload compares literally.
ORVN_MODEL(Employee, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Score, "8byte"), ORVN_FIELD(Dept, "16byte"))

struct Order : orvn::DB::BaseModel {
  int64_t EmployeeID = 0;
  int64_t Amount = 0;
  int64_t Status = 0;
};
ORVN_MODEL(Order, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(EmployeeID, "8byte"), ORVN_FIELD(Amount, "8byte"),
           ORVN_FIELD(Status, "8byte"))

}  // namespace app

namespace orvn::reliability {
namespace {

struct Result {
  // Stays -1 when the tool could not be started or did not exit by itself. The tests expect 0, 1
  // or 2, so such a run cannot pass for an expected outcome.
  int status = -1;
  std::string out;
};

// Runs the tool through the shell and collects its output until the pipe closes. Standard error is
// merged into `out`, so a test that compares `out` for equality also demands that the tool printed
// no message. The arguments reach the shell unquoted and must hold nothing it would interpret.
Result RunTool(const std::string& args) {
  Result r;
  FILE* p = ::popen((std::string(ORVN_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not an exit code. A tool killed by a signal has no exit code and
  // is reported as -1, which tells a crash from an orderly failure with 1 or 2.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void WriteFile(const std::string& path, const Bytes& b) {
  // Truncating lets a test write several images under one name in turn: a shorter image keeps no
  // tail of the one before it.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array. Each test
    // gets its own directory, which is why several tests can use the same file names.
    char tmpl[] = "/tmp/orvn-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so each name a test creates in `dir` must be listed
    // here. Unlinking a name that the test did not create just fails, and the result is ignored.
    for (const char* f : {"/sound.db", "/corrupt.db", "/foreign.db", "/work.db", "/copy.db", "/kinds.db", "/taken.db", "/held.db"}) {
      ::unlink((dir + f).c_str());
    }
    ::rmdir(dir.c_str());
  }
  // Has no trailing slash; the tests append "/name.db".
  std::string dir;
};

TEST_F(ToolTest, InfoAndCheckOnSoundAndCorruptFiles) {
  // The image holds tables t, ts and p, and the info output below is expected to show one in each
  // layout: specified, time series and packed. A fourth table, gone, was dropped and must not be
  // listed.
  const Bytes clean = SmallDatabase();
  ASSERT_FALSE(clean.empty());
  WriteFile(dir + "/sound.db", clean);

  Result info = RunTool("info " + dir + "/sound.db");
  EXPECT_EQ(info.status, 0) << info.out;
  for (const char* want : {"table t ", "table ts ", "3 c int32", "pk: primary (type 2), fields 0", "rows 130",
                           "b: secondary b+tree (type 5), fields 2", "time: time (type 1)", "leaked          0",
                           "version         2", "layout specified: one row per data page",
                           "layout time series", "table p ", "pk: packed primary (type 6), fields 0",
                           "layout packed: 130 rows on "}) {
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
  }
  EXPECT_EQ(info.out.find("table gone"), std::string::npos) << "a dropped table is listed";

  Result ok = RunTool("check " + dir + "/sound.db");
  EXPECT_EQ(ok.status, 0) << ok.out;

  // The directory page turned into something else.
  Bytes bad = clean;
  // The header is decoded from the clean image, because it supplies the number of the page that is
  // about to be damaged.
  core::HeaderPage h;
  ASSERT_TRUE(core::HeaderPage::Decode(bad, &h).ok());
  // Only the first byte of the page changes; the rest of its content stays intact, so check has to
  // notice the wrong first byte itself.
  bad[page::PageOffset(h.TablePage)] = 2;
  WriteFile(dir + "/corrupt.db", bad);
  Result corrupt = RunTool("check " + dir + "/corrupt.db");
  // Status 1 means that check ran and found problems. Status 2 is kept for wrong usage and files
  // that cannot be opened, as UsageAndOpenErrorsExitWithTwo expects.
  EXPECT_EQ(corrupt.status, 1) << corrupt.out;
  EXPECT_NE(corrupt.out.find("page " + std::to_string(h.TablePage) + ":"), std::string::npos) << corrupt.out;
}

// Damage that would make rows or whole tables read as missing is an error
// of dump (exit 1 when met among the rows, 2 when the file cannot be opened
// for it), never a shorter dump that exits 0; check reports it too.
TEST_F(ToolTest, DumpOfDamagedStructuresFailsRatherThanShowingLess) {
  const Bytes clean = SmallDatabase();
  ASSERT_FALSE(clean.empty());
  core::HeaderPage h;
  ASSERT_TRUE(core::HeaderPage::Decode(clean, &h).ok());
  // Checking the undamaged image yields the entry page of each index, from which the loop below
  // finds the pages to damage, so their numbers need not be written into the test.
  core::CheckReport report;
  {
    env::MemEnv env;
    env.SetContents("db", clean);
    ASSERT_TRUE(core::CheckFile(&env, "db", &report).ok());
  }
  // Zero stands for "not found". A number left at zero stops the test at the assertion after the
  // loop, before damage could be aimed at the wrong page.
  uint32_t catalogue = 0, specifiedData = 0, packedData = 0;
  for (const auto& t : report.tables) {
    // The offset is fixed at 20 + 64 = 84 bytes into the directory page, whatever the position of
    // t in the report. It holds only as long as the entry of t lies there.
    if (t.name == "t") catalogue = util::LoadLE32(clean.data() + page::PageOffset(h.TablePage) + 20 + 64);
    for (const auto& ix : t.indexes) {
      // Tables t and p each have an index named pk. The assignment below takes a pk of any table
      // other than t for the packed one, so a further table with an index of that name would
      // overwrite packedData.
      if (ix.name != "pk") continue;
      // The first leaf entry names the page of the smallest key.
      const uint32_t dp = util::LoadBE32(clean.data() + page::PageOffset(ix.entryPage) + 32 + 8);
      (t.name == "t" ? specifiedData : packedData) = dp;
    }
  }
  ASSERT_TRUE(catalogue && specifiedData && packedData);
  // Clears n bytes from offset `off` within page `pid`, leaving the rest of the page as it was.
  auto zero = [](Bytes& b, uint32_t pid, uint32_t off, uint32_t n) {
    std::fill_n(b.data() + page::PageOffset(pid) + off, n, 0);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // Exit status expected of dump only; check is expected to return 1 for each case, including
    // those where dump cannot open the file and returns 2.
    int dumpStatus;
  };
  const Case cases[] = {
      {"data page's used size and count zeroed", [&](Bytes& b) {
         // Clears bytes 16 to 23, the used size and the record count. The store that follows puts
         // 40 back as the used size, so the page ends up with a used size of 40 and a count of 0.
         // The order matters: clearing last would wipe the 40.
         zero(b, specifiedData, 16, 8);
         util::StoreLE32(b.data() + page::PageOffset(specifiedData) + 16, 40);
       }, 1},
      {"packed data page's used size and count zeroed", [&](Bytes& b) {
         // The same damage as in the first case, on the packed page: used size 40, count 0.
         zero(b, packedData, 16, 8);
         util::StoreLE32(b.data() + page::PageOffset(packedData) + 16, 40);
       }, 1},
      {"data page's record count zeroed", [&](Bytes& b) { zero(b, specifiedData, 20, 4); }, 1},
      {"directory page zeroed", [&](Bytes& b) { zero(b, h.TablePage, 0, page::kPageSize); }, 2},
      {"header's directory page number zeroed", [](Bytes& b) { std::fill_n(b.data() + 16, 4, 0); }, 2},
      {"index catalogue page zeroed", [&](Bytes& b) { zero(b, catalogue, 0, page::kPageSize); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the clean image, so the damage of one case does not
    // add to that of the next.
    Bytes img = clean;
    c.damage(img);
    WriteFile(dir + "/corrupt.db", img);
    for (const char* format : {"csv", "json"}) {
      Result dump = RunTool("dump " + dir + "/corrupt.db --format " + format);
      EXPECT_EQ(dump.status, c.dumpStatus) << dump.out;
      // The word must appear in the output as well, so that an exit status caused by something
      // else, such as a mistyped argument, does not satisfy the case.
      EXPECT_NE(dump.out.find("corrupt"), std::string::npos) << dump.out;
    }
    Result check = RunTool("check " + dir + "/corrupt.db");
    EXPECT_EQ(check.status, 1) << check.out;
  }
}

TEST_F(ToolTest, CheckCallsAFileWithAPendingLogSoundAndSaysSo) {
  const std::vector<Bytes> images = CrashedWithPendingLog();
  ASSERT_FALSE(images.empty()) << "no cut left a pending log";
  // The helper returns one image per cut that left a pending log; the last of them is used.
  WriteFile(dir + "/sound.db", images.back());
  Result r = RunTool("check " + dir + "/sound.db");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("note: the header names the log of an interrupted commit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OK: 0 problems"), std::string::npos) << r.out;
}

// info names the log pages an interrupted commit left, as the file's header
// does, not those of the state recovery will leave.
TEST_F(ToolTest, InfoShowsThePagesOfAPendingLog) {
  const std::vector<Bytes> images = CrashedWithPendingLog();
  ASSERT_FALSE(images.empty()) << "no cut left a pending log";
  core::HeaderPage h;
  // Decoding the raw bytes gives the log pages as they stand in the file, with no recovery run in
  // between. These are the numbers info must print.
  ASSERT_TRUE(core::HeaderPage::Decode(images.back(), &h).ok());
  // A first log page of 0 means that no log is pending; without this check the test could compare
  // the output with an empty log range.
  ASSERT_NE(h.FirstWALPage, 0u);
  WriteFile(dir + "/sound.db", images.back());
  Result r = RunTool("info " + dir + "/sound.db");
  EXPECT_EQ(r.status, 0) << r.out;
  // The text stops after "(pending", so whatever info prints after that word is left open.
  const std::string want = "log             first " + std::to_string(h.FirstWALPage) + ", last " +
                           std::to_string(h.LastWALPage) + " (pending";
  EXPECT_NE(r.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << r.out;
}

TEST_F(ToolTest, FileOfAWriterThatDiedInACommitIsSound) {
  // The writer died after its commit point: the header names a log whose
  // fresh pages lie past the high-water mark it shows. Sound, not corrupt:
  // the next read-write open replays the log.
  const Bytes img = TinyDatabase().midCommit;
  ASSERT_FALSE(img.empty());
  WriteFile(dir + "/sound.db", img);
  Result r = RunTool("check " + dir + "/sound.db");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("note: the header names the log of an interrupted commit"), std::string::npos) << r.out;
  // Stricter than the test on the crashed images above: here the warnings must be 0 too, so log
  // pages past the high-water mark may not even be warned about.
  EXPECT_NE(r.out.find("OK: 0 problems, 0 warnings"), std::string::npos) << r.out;
}

TEST_F(ToolTest, DumpShowsTheRowsOfALogNotYetReplayed) {
  // The commit of row 5 passed its commit point, its pages are not yet in
  // place: the rows are those the next read-write open will show, and the
  // file is left as it is.
  const Bytes img = TinyDatabase().midCommit;
  ASSERT_FALSE(img.empty());
  const std::string path = dir + "/sound.db";
  WriteFile(path, img);
  Result r = RunTool("dump " + path + " t");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the header names the log of an interrupted commit"), std::string::npos) << r.out;
  // Holds the first csv cell of each row. A set makes the comparison independent of the order in
  // which the rows were printed.
  std::set<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Messages and rows arrive mixed, because RunTool merges standard error. Lines starting with
    // "orvn:" are messages and the one starting with "_id," is the column header; neither is a
    // row.
    if (line.rfind("orvn:", 0) == 0 || line.rfind("_id,", 0) == 0) continue;
    ids.insert(line.substr(0, line.find(',')));
  }
  // Row 5 exists only in the log, so its presence shows that dump read the log. Id 2 must be
  // absent.
  EXPECT_EQ(ids, (std::set<std::string>{"1", "3", "4", "5"})) << r.out;
  // The whole file is read back and compared with the image, so a dump that replayed the log into
  // the file would be caught.
  std::ifstream f(path, std::ios::binary);
  const Bytes after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(after == img) << "dump wrote to the file";
}

TEST_F(ToolTest, UsageAndOpenErrorsExitWithTwo) {
  WriteFile(dir + "/foreign.db", Bytes(10000, 'x'));
  WriteFile(dir + "/sound.db", SmallDatabase());
  const std::string sound = dir + "/sound.db";
  // Three kinds of mistake share status 2: bad command lines, files that are missing or not
  // databases, and tables that do not exist. The dropped table gone counts as one that does not
  // exist.
  const std::string cases[] = {"",
                               "check",
                               "frobnicate " + dir + "/foreign.db",
                               "check " + dir + "/missing.db",
                               "check " + dir + "/foreign.db",
                               "info " + dir + "/foreign.db",
                               "check " + sound + " extra",
                               "dump",
                               "dump " + dir + "/missing.db",
                               "dump " + dir + "/foreign.db",
                               "dump " + sound + " t --format xml",
                               "dump " + sound + " --format",
                               "dump " + sound + " --frobnicate",
                               "dump " + sound + " t ts",
                               "dump " + sound + " nosuchtable",
                               "dump " + sound + " gone",
                               "backup " + sound,
                               "backup " + sound + " " + dir + "/copy.db extra",
                               "backup " + dir + "/missing.db " + dir + "/copy.db",
                               "backup " + dir + "/foreign.db " + dir + "/copy.db"};
  for (const auto& args : cases) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << "orvn " << args << ":\n" << r.out;
    // Picks the cases that must also print the usage text first: those naming no file, those with
    // a bad option ("--f" matches --format and --frobnicate) and the one with two tables. For the
    // others, such as "check" with an extra argument, only the status is tested.
    if (args.find(".db") == std::string::npos || args.find("--f") != std::string::npos || args.find(" t ts") != std::string::npos) {
      EXPECT_EQ(r.out.rfind("usage: orvn info FILE\n", 0), 0u) << "orvn " << args << ":\n" << r.out;
    }
  }
  // Three of the cases above name copy.db as a backup target, one with an extra argument and two
  // with an unusable source; none of them may create it.
  EXPECT_FALSE(::access((dir + "/copy.db").c_str(), F_OK) == 0) << "a failed backup left a file";
  EXPECT_FALSE(::access((dir + "/missing.db").c_str(), F_OK) == 0) << "the tool created the file";
}

// The console program's workload in small, through the typed layer into a
// real file: employees (with their secondary indexes) and orders, some
// updated and deleted.
struct Workload {
  // Ordered by ID, so walking the maps gives the rows in the order in which the dump is expected
  // to print them.
  std::map<uint64_t, app::Employee> employees;
  std::map<uint64_t, app::Order> orders;
};

// Fills a new database and mirrors each change in the returned maps, which become the expected
// content of the dumps. Failures are recorded with EXPECT because the ASSERT macros return without
// a value and do not compile in a function that returns one.
Workload WriteWorkload(const std::string& path, orvn::DB::Layout layout) {
  Workload w;
  auto [db, err] = orvn::DB::DB::Open(path, orvn::DB::OpenOptions{layout});
  EXPECT_FALSE(err) << err.ToString();
  // The empty maps returned here fail the caller's check for 196 employees, so the test stops
  // there.
  if (!db) return w;
  db->SetAutoCommitDelay(0);
  auto [emps, eerr] = orvn::DB::UseTable<app::Employee>(*db, "employee");
  auto [ords, oerr] = orvn::DB::UseTable<app::Order>(*db, "order");
  EXPECT_FALSE(eerr || oerr);
  EXPECT_FALSE(emps.CreateIndex("idx_age", "Age"));
  EXPECT_FALSE(emps.CreateIndex("idx_dept", "Dept"));
  EXPECT_FALSE(ords.CreateIndex("idx_status", "Status"));
  const char* const depts[] = {"Eng", "Sales", "HR", "Fin", "Ops"};
  for (int i = 1; i <= 200; i++) {
    app::Employee e;
    char name[16];
    std::snprintf(name, sizeof name, "Emp%07d", i);
    e.Name = name;
    // For i = 1 this gives age 21, score 1 and department Sales; for i = 200, age 20, score 200
    // and department Eng. Ages run from 20 to 69, so the 99 set below stands out as an update.
    e.Age = i % 50 + 20;
    e.Score = i % 1000;
    e.Dept = depts[i % 5];
    EXPECT_FALSE(emps.Insert(&e));
    // Insert fills in the ID through the pointer, so the row can be entered in the map only after
    // the call.
    w.employees[e.ID] = e;
  }
  for (int i = 1; i <= 40; i++) {
    app::Order o;
    // Runs from 2 to 41 for the 40 orders.
    o.EmployeeID = i % 200 + 1;
    o.Amount = i * 100;
    o.Status = i % 3;
    EXPECT_FALSE(ords.Insert(&o));
    w.orders[o.ID] = o;
  }
  // The updates and deletes below thus work on rows already committed. No further Commit follows
  // them, so they reach the file through Close.
  EXPECT_FALSE(db->Commit());
  // Relies on the IDs being handed out as 1 to 200 in insertion order. For an ID not in the map,
  // operator[] would quietly add an empty employee.
  for (uint64_t id : {5, 50, 150}) {
    app::Employee e = w.employees[id];
    e.Age = 99;
    e.Name = "Updated";
    EXPECT_FALSE(emps.Update(e));
    w.employees[id] = e;
  }
  // Removes three neighbouring rows and the last one, none of them updated above, which leaves 200
  // - 4 = 196 employees.
  for (uint64_t id : {7, 8, 9, 200}) {
    EXPECT_FALSE(emps.Delete(id));
    w.employees.erase(id);
  }
  EXPECT_FALSE(db->Close());
  return w;
}

// The workload written in either layout.
class ToolLayoutTest : public ToolTest, public ::testing::WithParamInterface<orvn::DB::Layout> {};

// Dump writes every row the program wrote, with its values, in either format;
// backup copies it, and the copy checks sound and dumps the same; info tells
// the layout.
TEST_P(ToolLayoutTest, DumpAndBackupTheConsoleWorkload) {
  const std::string path = dir + "/work.db";
  const Workload w = WriteWorkload(path, GetParam());
  ASSERT_EQ(w.employees.size(), 196u);

  Result info = RunTool("info " + path);
  EXPECT_EQ(info.status, 0) << info.out;
  const bool packed = GetParam() == orvn::DB::Layout::kPacked;
  // In the packed layout 196 rows on 2 pages average 98.0 and 40 rows on 1 page average 40.0, the
  // latter with "page" in the singular. The file's version depends on the layout too: 2 for
  // packed, 1 for specified.
  for (const char* want : {packed ? "layout packed: 196 rows on 2 data pages, 98.0 rows per page"
                                  : "layout specified: one row per data page",
                           packed ? "layout packed: 40 rows on 1 data page, 40.0 rows per page"
                                  : "pk_order: primary (type 2)",
                           packed ? "version         2" : "version         1"}) {
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
  }

  std::string employeesCsv = "_id,Name,Age,Score,Dept\n";
  std::string employeesJson = "\"employee\": [";
  for (const auto& [id, e] : w.employees) {
    employeesCsv += std::to_string(id) + "," + e.Name + "," + std::to_string(e.Age) + "," + std::to_string(e.Score) +
                    "," + e.Dept + "\n";
    // The separator is written in front of each row: a bare line break before the first, a comma
    // and a line break before the others, so none trails the last. Names and departments are
    // pasted in as they are because none holds a character json must escape.
    employeesJson += std::string(id == w.employees.begin()->first ? "\n" : ",\n") + "{\"_id\": " + std::to_string(id) +
                     ", \"Name\": \"" + e.Name + "\", \"Age\": " + std::to_string(e.Age) +
                     ", \"Score\": " + std::to_string(e.Score) + ", \"Dept\": \"" + e.Dept + "\"}";
  }
  employeesJson += "\n]";
  std::string ordersCsv = "_id,EmployeeID,Amount,Status\n";
  for (const auto& [id, o] : w.orders) {
    ordersCsv += std::to_string(id) + "," + std::to_string(o.EmployeeID) + "," + std::to_string(o.Amount) + "," +
                 std::to_string(o.Status) + "\n";
  }

  Result one = RunTool("dump " + path + " employee");
  EXPECT_EQ(one.status, 0) << one.out;
  // One named table is printed without a "# table" heading. A dump of the whole database, compared
  // below, has a heading for each table and an empty line between them.
  EXPECT_EQ(one.out, employeesCsv);
  Result all = RunTool("dump " + path + " --format csv");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "# table employee\n" + employeesCsv + "\n# table order\n" + ordersCsv);
  // Here the option stands before the file, in the other runs after it; both orders must work.
  Result json = RunTool("dump --format json " + path + " employee");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\n" + employeesJson + "\n}\n");

  Result backup = RunTool("backup " + path + " " + dir + "/copy.db");
  EXPECT_EQ(backup.status, 0) << backup.out;
  EXPECT_NE(backup.out.find("check OK"), std::string::npos) << backup.out;
  EXPECT_EQ(RunTool("check " + dir + "/copy.db").status, 0);
  // No format is given here, so the match with `all` also shows that csv is the default.
  EXPECT_EQ(RunTool("dump " + dir + "/copy.db").out, all.out);
  // Written sparsely, as the database is: no more disk space than it.
  struct stat src {}, copy {};
  ASSERT_EQ(::stat(path.c_str(), &src), 0);
  ASSERT_EQ(::stat((dir + "/copy.db").c_str(), &copy), 0);
  // st_blocks counts the space allocated on disk, not the length of the file, so a copy that
  // filled the holes with written zeros would exceed the source.
  EXPECT_LE(copy.st_blocks, src.st_blocks);
  // The target exists now: refused, and left as it is.
  Result again = RunTool("backup " + path + " " + dir + "/copy.db");
  // An existing target gives 1, not the 2 of a usage or open error.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("backup target exists"), std::string::npos) << again.out;
  EXPECT_EQ(RunTool("dump " + dir + "/copy.db").out, all.out);
}

// Each row under its own schema version; values of every column kind; text
// and bytes that need quoting, escaping or hex.
INSTANTIATE_TEST_SUITE_P(Layouts, ToolLayoutTest,
                         ::testing::Values(orvn::DB::Layout::kSpecified, orvn::DB::Layout::kPacked),
                         [](const ::testing::TestParamInfo<orvn::DB::Layout>& i) {
                           return i.param == orvn::DB::Layout::kPacked ? "Packed" : "Specified";
                         });

TEST_F(ToolTest, DumpWritesEachRowUnderItsVersion) {
  const std::string path = dir + "/kinds.db";
  {
    // The inner scope ends the handle's life before the tool starts; a file still held for writing
    // would be refused as locked.
    std::unique_ptr<core::DB> db;
    ASSERT_FALSE(core::DB::Open(path, &db));
    db->SetAutoCommitDelay(0);
    core::Table* t = nullptr;
    ASSERT_FALSE(db->CreateTable("k", {{types::kInt64, "_id"}, {types::kInt8, "u8"}, {types::kInt16, "i16"},
                                       {types::kInt32, "i32"}, {types::k16Byte, "b"}}, &t));
    // Field number 0 is _id, the key of the primary index.
    const uint8_t f0[] = {0};
    ASSERT_FALSE(t->CreateIndex("pk", page::kIndexPrimary, f0));
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // The extremes show how each column is read: 255 must come out unsigned and -2 signed. The
    // text has a comma, quotes, a line break and a tab, so csv must quote the cell and double its
    // quotes, while json uses backslash escapes.
    ASSERT_FALSE(t->InsertRow({{"_id", uint64_t{1}}, {"u8", uint8_t{255}}, {"i16", int16_t{-2}}, {"i32", int32_t{-70000}},
                               {"b", bytes("a,\"b\"\n\t")}}));
    // These bytes are not valid UTF-8, so they are expected as hex: 0xff0041 in csv and an object
    // with a "hex" key in json.
    ASSERT_FALSE(t->InsertRow({{"_id", uint64_t{2}}, {"u8", uint8_t{0}}, {"i16", int16_t{7}}, {"i32", int32_t{0}},
                               {"b", Bytes{0xff, 0x00, 0x41}}}));
    // The schema changes after two rows are stored. Those rows have no value for late, and the i32
    // values they were given must no longer show.
    ASSERT_FALSE(t->AddField({types::kInt64, "late"}));
    ASSERT_FALSE(t->DropField("i32"));
    // All bits set must print as 18446744073709551615, not -1. The Japanese text is valid UTF-8
    // and stays text.
    ASSERT_FALSE(t->InsertRow({{"_id", uint64_t{3}}, {"u8", uint8_t{3}}, {"i16", int16_t{0}}, {"late", ~uint64_t{0}},
                               {"b", bytes("日本")}}));
    ASSERT_FALSE(db->Close());
  }
  Result csv = RunTool("dump " + path + " k");
  EXPECT_EQ(csv.status, 0) << csv.out;
  // Rows 1 and 2 end in an empty cell, because csv needs a cell for each column; the json below
  // leaves the key late out of those rows instead.
  EXPECT_EQ(csv.out,
            "_id,u8,i16,b,late\n"
            "1,255,-2,\"a,\"\"b\"\"\n\t\",\n"
            "2,0,7,0xff0041,\n"
            "3,3,0,日本,18446744073709551615\n");
  Result json = RunTool("dump " + path + " --format json");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(json.out,
            "{\n\"k\": [\n"
            "{\"_id\": 1, \"u8\": 255, \"i16\": -2, \"b\": \"a,\\\"b\\\"\\n\\t\"},\n"
            "{\"_id\": 2, \"u8\": 0, \"i16\": 7, \"b\": {\"hex\": \"ff0041\"}},\n"
            "{\"_id\": 3, \"u8\": 3, \"i16\": 0, \"b\": \"日本\", \"late\": 18446744073709551615}\n"
            "]\n}\n");
}

// Names are escaped as values are, so that a table or column name never
// breaks a csv line or the json document; a byte cell in csv is told from a
// text cell that looks like one.
TEST_F(ToolTest, DumpEscapesNamesAndTellsBytesFromText) {
  const std::string path = dir + "/kinds.db";
  {
    std::unique_ptr<core::DB> db;
    ASSERT_FALSE(core::DB::Open(path, &db));
    db->SetAutoCommitDelay(0);
    core::Table* t = nullptr;
    ASSERT_FALSE(db->CreateTable("a,b", {{types::kInt64, "_id"}, {types::k16Byte, "v"}, {types::kInt8, "x\"y"},
                                         {types::kInt8, "\xff\xfe"}}, &t));
    const uint8_t f0[] = {0};
    ASSERT_FALSE(t->CreateIndex("pk", page::kIndexPrimary, f0));
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // The first value is the four characters 0xff and the second the single byte that csv prints
    // the same way. The third is a backslash followed by the letter n, not a line break.
    const Bytes values[] = {bytes("0xff"), Bytes{0xff}, bytes("\\n"), bytes("plain")};
    for (uint64_t i = 0; i < 4; i++) {
      ASSERT_FALSE(t->InsertRow({{"_id", i + 1}, {"v", values[i]}, {"x\"y", uint8_t{1}}, {"\xff\xfe", uint8_t{2}}}));
    }
    ASSERT_FALSE(db->Close());
  }
  Result csv = RunTool("dump " + path);
  EXPECT_EQ(csv.status, 0) << csv.out;
  // Text starting with 0x or a backslash gets one more backslash in front, so row 1 prints \0xff
  // and only the real byte in row 2 prints 0xff. In json no such mark is needed, since bytes are
  // an object and text is a string.
  EXPECT_EQ(csv.out,
            "# table \"a,b\"\n"
            "_id,v,\"x\"\"y\",\xff\xfe\n"
            "1,\\0xff,1,2\n"
            "2,0xff,1,2\n"
            "3,\\\\n,1,2\n"
            "4,plain,1,2\n");
  Result json = RunTool("dump " + path + " --format json");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(json.out,
            "{\n\"a,b\": [\n"
            "{\"_id\": 1, \"v\": \"0xff\", \"x\\\"y\": 1, \"\\u00ff\\u00fe\": 2},\n"
            "{\"_id\": 2, \"v\": {\"hex\": \"ff\"}, \"x\\\"y\": 1, \"\\u00ff\\u00fe\": 2},\n"
            "{\"_id\": 3, \"v\": \"\\\\n\", \"x\\\"y\": 1, \"\\u00ff\\u00fe\": 2},\n"
            "{\"_id\": 4, \"v\": \"plain\", \"x\\\"y\": 1, \"\\u00ff\\u00fe\": 2}\n"
            "]\n}\n");
}

TEST_F(ToolTest, FileHeldByAWriterIsReportedAsLocked) {
  // This process holds the file; the tool runs as another process.
  const std::string path = dir + "/held.db";
  WriteFile(path, SmallDatabase());
  std::unique_ptr<core::DB> writer;
  // The handle stays open through the loop, so each command meets the held file.
  ASSERT_TRUE(core::DB::Open(path, &writer).ok());
  for (const std::string cmd : {"check ", "info ", "dump ", "backup "}) {
    // Only backup takes a second path; the other commands would reject it as a usage error, which
    // also exits with 2 and would hide whether the lock was noticed.
    Result r = RunTool(cmd + path + (cmd == "backup " ? " " + dir + "/copy.db" : ""));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in use by another process"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("database is locked"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(::access((dir + "/copy.db").c_str(), F_OK) == 0) << "a refused backup left a file";
  // The writer has to let go first, since it would keep the tool out as in the loop above.
  ASSERT_TRUE(writer->Close().ok());

  // Readers share the file: the tool checks it while this process reads it.
  std::unique_ptr<core::DB> reader;
  ASSERT_TRUE(core::DB::OpenReadOnly(path, &reader).ok());
  Result r = RunTool("check " + path);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(reader->Close().ok());
}

}  // namespace
}  // namespace orvn::reliability

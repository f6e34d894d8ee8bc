// ctest-label: reliability
// The crash loop: runs the workload program on a real file, kills it with
// SIGKILL at a random moment, reopens the file, checks it and compares its
// rows with what the workload had committed; many times over on the same
// file. ORVN_CRASH_ITERATIONS (default 25) and ORVN_CRASH_SEED change the
// run; scripts/crash_loop.sh runs a long one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "DB/core/check.h"
#include "tests/reliability/workload.h"
#include "tests/support/layouts.h"
#include "DB/core/db_internal.h"

namespace orvn::reliability {
namespace {

uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

struct SideLog {
  std::map<uint64_t, uint64_t> states;  // operation -> checksum after it
  std::optional<uint64_t> lastCommit;
  bool closed = false;
};

SideLog ReadSide(const std::string& path) {
  SideLog s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string what;
    ls >> what;
    if (what == "state") {
      uint64_t k = 0, sum = 0;
      if (ls >> k >> sum) s.states[k] = sum;
    } else if (what == "commit") {
      uint64_t k = 0;
      if (ls >> k) s.lastCommit = k;
    } else if (what == "closed") {
      s.closed = true;
    }
  }
  return s;
}

std::string Problems(const core::CheckReport& r) {
  std::string s;
  for (const auto& p : r.problems) {
    if (p.corruption) s += "page " + std::to_string(p.page) + ": " + p.message + "\n";
  }
  return s;
}

class CrashLoopTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CrashLoopTest, KilledWorkloadKeepsEveryCommitAndNothingElse) {
  const bool packed = GetParam() == page::kIndexPrimaryPacked;
  const uint64_t iterations = EnvNumber("ORVN_CRASH_ITERATIONS", 25);
  std::mt19937_64 rng(EnvNumber("ORVN_CRASH_SEED", 20261215));
  char tmpl[] = "/tmp/orvn-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string dbPath = dir + "/crash.db";
  const std::string side = dir + "/side.log";

  uint64_t prevSum = Model().Sum();
  uint64_t withRows = 0, recovered = 0;
  // The figures a long run reports: all three must stay 0.
  uint64_t kills = 0, lostCommits = 0, neverCommitted = 0, problemFiles = 0;
  for (uint64_t i = 0; i < iterations; i++) {
    ::unlink(side.c_str());
    const std::string seed = std::to_string(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (packed) {
        ::execl(ORVN_CRASH_WORKLOAD, "crash_workload", "--packed", dbPath.c_str(), side.c_str(), seed.c_str(),
                static_cast<char*>(nullptr));
      } else {
        ::execl(ORVN_CRASH_WORKLOAD, "crash_workload", dbPath.c_str(), side.c_str(), seed.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(50000 + rng() % 450000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    kills++;
    ASSERT_TRUE(WIFSIGNALED(status)) << "iteration " << i << ": the workload ended by itself, status "
                                     << WEXITSTATUS(status);

    const SideLog log = ReadSide(side);
    // The states the file may hold: the last one committed or any reached
    // after it (the automatic commit may have carried a later one). States
    // before the last commit mean a commit was lost.
    std::set<uint64_t> allowed, superseded;
    if (!log.lastCommit) allowed.insert(prevSum);
    else superseded.insert(prevSum);
    for (const auto& [k, sum] : log.states) {
      if (!log.lastCommit || k >= *log.lastCommit) allowed.insert(sum);
      else superseded.insert(sum);
    }

    std::unique_ptr<core::DB> db;
    Error e = core::DB::Open(dbPath, &db);
    ASSERT_TRUE(e.ok()) << "iteration " << i << ": " << e.ToString();
    if (core::DBInternal::storage(*db)->Recovery().found) recovered++;
    core::CheckReport report;
    ASSERT_TRUE(core::CheckDatabase(db.get(), &report).ok());
    if (report.Corrupt()) problemFiles++;
    EXPECT_FALSE(report.Corrupt()) << "iteration " << i << ":\n" << Problems(report);
    Model m;
    e = LoadModel(db.get(), &m);
    ASSERT_TRUE(e.ok()) << "iteration " << i << ": " << e.ToString();
    if (!allowed.count(m.Sum())) (superseded.count(m.Sum()) ? lostCommits : neverCommitted)++;
    EXPECT_TRUE(allowed.count(m.Sum())) << "iteration " << i << ": the file holds a state that was never reached "
                                        << "at or after the last commit (" << m.rows.size() << " rows, last commit "
                                        << (log.lastCommit ? std::to_string(*log.lastCommit) : "none") << ")";
    if (!m.rows.empty()) withRows++;
    prevSum = m.Sum();
    ASSERT_TRUE(db->Close().ok());
    if (HasFailure()) break;
  }
  std::printf("crash loop: %llu kills, %llu with rows, %llu recoveries of a pending log; "
              "%llu lost commits, %llu uncommitted states visible, %llu files with problems\n",
              (unsigned long long)kills, (unsigned long long)withRows, (unsigned long long)recovered,
              (unsigned long long)lostCommits, (unsigned long long)neverCommitted, (unsigned long long)problemFiles);
  EXPECT_GT(withRows, 0u) << "the workload never got to write a row";
  if (!HasFailure()) {
    ::unlink(dbPath.c_str());
    ::unlink(side.c_str());
    ::rmdir(dir.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashLoopTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::reliability

// ctest-label: reliability
// Power cuts and I/O errors at every point of a workload on the in-memory
// env: after each, the file reopens, passes the integrity check and holds
// exactly a committed state.
#include <gtest/gtest.h>

#include <set>

#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "tests/reliability/workload.h"
#include "tests/support/layouts.h"

namespace orvn::reliability {
namespace {

using env::MemEnv;

constexpr uint64_t kOps = 140;
constexpr size_t kAddFieldAt = 60;
constexpr uint64_t kGrowOps = 70;

// What a run of the workload got to.
struct WorkloadRun {
  std::vector<uint64_t> sums;  // sums[k]: the state once k operations are done
  uint64_t committed = 0;      // operations covered by the last commit that returned
  uint64_t attempted = 0;      // operations covered by a commit that failed
  bool failed = false;
  bool completed = false;
  bool schemaChanged = false;
  uint64_t failedOp = 0;  // with keepAfterFailedOp: the operation that failed
  std::string error;
};

// The workload: a first commit of 70 inserts (leaf splits in the
// 256-byte index), then inserts, updates, deletes and one schema change in
// commits of 1 to 12 operations, then Close. Stops at the first error.
// With `retryCommit` a failed commit is tried once more (transient faults).
// On a failure `die` ends the process's world (a power cut).
// `afterCall` (optional) sees the result of every API call that can fail,
// and whether the call wrote fresh pages ahead and that failed (such a
// failure costs nothing: the pages stay in memory and the commit writes
// them, reporting an error that persists).
// With `keepAfterFailedOp` an operation that fails does not end the world:
// the application commits what it has (which must not hold any of the failed
// operation) and closes; `committed` then names the state before it.
// `poolPages` (when not 0) bounds the page cache, so that operations read
// pages from the file midway. `dirtyLimit` (0: the default) bounds the fresh
// pages kept in memory, so that they go to the file midway too. `primary`:
// the layout of the table's primary index.
using AfterCall = std::function<void(const std::string& call, const Error& e, bool spillFailed)>;
WorkloadRun RunWorkload(uint8_t primary, MemEnv* env, uint64_t seed, bool retryCommit,
                        const std::function<void(MemEnv*)>& die,
                        const AfterCall& afterCall = nullptr, bool keepAfterFailedOp = false, size_t poolPages = 0,
                        size_t dirtyLimit = 0) {
  WorkloadRun run;
  std::unique_ptr<core::DB> db;
  uint64_t failedSpills = 0;
  auto seen = [&](const std::string& call, const Error& e) {
    const uint64_t now = db ? core::DBInternal::storage(*db)->FailedSpills() : 0;
    if (afterCall) afterCall(call, e, now != failedSpills);
    failedSpills = now;
    return e;
  };
  std::mt19937_64 rng(seed);
  Model model;
  run.sums.push_back(model.Sum());
  if (Error e = seen("open", core::DB::Open(env, "db", &db))) {
    run.failed = true;
    run.error = "open: " + e.ToString();
    return run;
  }
  db->SetAutoCommitDelay(0);
  if (dirtyLimit) core::DBInternal::storage(*db)->SetDirtyLimit(dirtyLimit);
  if (poolPages) db->SetPoolCapacity(poolPages);
  auto fail = [&](const std::string& what, const Error& e) {
    run.failed = true;
    run.error = what + ": " + e.ToString();
  };
  auto commit = [&](uint64_t k) -> bool {
    Error e = seen("commit", db->Commit());
    if (e && retryCommit) e = seen("commit again", db->Commit());
    if (e) {
      run.attempted = k;
      fail("commit", e);
      return false;
    }
    run.committed = k;
    return true;
  };
  uint64_t batch = kGrowOps, since = 0;
  for (uint64_t k = 1; k <= kOps; k++) {
    const Op op = Plan(db.get(), rng, model, kAddFieldAt, k <= kGrowOps);
    ApplyModel(op, &model);
    run.sums.push_back(model.Sum());
    run.schemaChanged = model.hasC;
    (void)seen("", Error());  // what Plan read is not charged to the operation
    if (Error e = seen(KindName(op.kind), ApplyDB(db.get(), op, primary))) {
      fail(KindName(op.kind), e);
      if (keepAfterFailedOp) {
        run.failedOp = k;
        Error ce = db->Commit();
        if (!ce) ce = db->Close();
        if (ce) {
          run.error += "; then commit: " + ce.ToString();
          run.attempted = k - 1;
          die(env);
        } else {
          run.committed = k - 1;
        }
        db.reset();
        return run;
      }
      break;
    }
    if (++since >= batch) {
      if (!commit(k)) break;
      since = 0;
      batch = 1 + rng() % 12;
    }
  }
  if (!run.failed) {
    if (Error e = seen("close", db->Close())) {
      run.attempted = kOps;
      fail("close", e);
    } else {
      run.committed = kOps;
      run.completed = true;
    }
  }
  // The application gives up: the process dies without another commit.
  if (run.failed) die(env);
  db.reset();
  return run;
}

// Reopens the file, checks it and returns the checksum of what it holds.
::testing::AssertionResult Verify(MemEnv* env, const WorkloadRun& run, const std::string& what) {
  env->ClearFaults();
  env->SetFaultHook(nullptr);
  std::unique_ptr<core::DB> db;
  if (Error e = core::DB::Open(env, "db", &db)) {
    return ::testing::AssertionFailure() << what << ": reopen: " << e.ToString();
  }
  core::CheckReport report;
  if (Error e = core::CheckDatabase(db.get(), &report)) return ::testing::AssertionFailure() << what << ": " << e.ToString();
  if (report.Corrupt()) {
    auto f = ::testing::AssertionFailure() << what << ": check found:";
    for (const auto& p : report.problems) {
      if (p.corruption) f << "\n  page " << p.page << ": " << p.message;
    }
    return f;
  }
  Model m;
  if (Error e = LoadModel(db.get(), &m)) return ::testing::AssertionFailure() << what << ": load: " << e.ToString();
  std::set<uint64_t> allowed = {run.sums[run.committed]};
  if (run.attempted) allowed.insert(run.sums[run.attempted]);
  if (!allowed.count(m.Sum())) {
    return ::testing::AssertionFailure() << what << ": holds " << m.rows.size() << " rows, neither the state of commit "
                                         << run.committed << " nor of the commit attempted at " << run.attempted
                                         << " (" << run.error << ")";
  }
  if (Error e = db->Close()) return ::testing::AssertionFailure() << what << ": close: " << e.ToString();
  return ::testing::AssertionSuccess();
}

// Few dirty pages in memory for the power cuts: the pages a transaction
// allocates go to the file while it runs, and the cuts land in those writes
// too.
constexpr size_t kCutDirtyLimit = 4;

uint64_t TotalMutatingOps(uint8_t primary, uint64_t seed) {
  MemEnv env;
  WorkloadRun run =
      RunWorkload(primary, &env, seed, false, [](MemEnv* e) { e->PowerCut(); }, nullptr, false, 0, kCutDirtyLimit);
  EXPECT_TRUE(run.completed) << run.error;
  EXPECT_TRUE(run.schemaChanged) << "the workload should include its schema change";
  EXPECT_TRUE(Verify(&env, run, "clean run"));
  return env.MutatingOps();
}

// Loses every unsynced write.
void CutClean(MemEnv* env) { env->PowerCut(); }

// Keeps every unsynced write but tears the last one in the middle.
void CutTearingLast(MemEnv* env) {
  const size_t n = env->UnsyncedWrites("db").size();
  env->PowerCut([n](const std::string& path, size_t index, uint64_t, uint64_t len) -> uint64_t {
    if (path != "db") return 0;
    return index + 1 == n ? len / 2 : len;
  });
}

// The loops run on each layout of the table's primary index.
class FaultLoopTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(FaultLoopTest, PowerCutAtEveryWriteAndDuringRecovery) {
  const uint64_t seed = 42;
  const uint64_t total = TotalMutatingOps(GetParam(), seed);
  ASSERT_GT(total, 50u);
  uint64_t points = 0, recoveryCuts = 0;
  // The third pass keeps a random subset of the unsynced blocks, seeded by
  // the point of the cut.
  for (int pass = 0; pass < 3; pass++) {
    for (uint64_t n = 0; n < total; n++) {
      const std::string what = "pass " + std::to_string(pass) + ", cut before write " + std::to_string(n + 1);
      std::function<void(MemEnv*)> cut = CutClean;
      if (pass == 1) cut = CutTearingLast;
      if (pass == 2) cut = [n](MemEnv* e) { e->PowerCutRandom(n); };
      MemEnv env;
      env.CrashAfter(n);
      WorkloadRun run = RunWorkload(GetParam(), &env, seed, false, cut, nullptr, false, 0, kCutDirtyLimit);
      ASSERT_TRUE(run.failed) << what << ": the cut went unnoticed";
      points++;
      const util::Bytes image = env.Contents("db");
      ASSERT_TRUE(Verify(&env, run, what));

      // Every tenth point whose file names a log: cut again while the
      // recovery replays it, at each of its writes.
      core::HeaderPage h;
      if (n % 10 != 0 || image.size() < page::kHeaderSize || core::HeaderPage::Decode(image, &h) || h.FirstWALPage == 0) {
        continue;
      }
      for (uint64_t r = 0;; r++) {
        MemEnv again;
        again.SetContents("db", image);
        again.CrashAfter(r);
        std::unique_ptr<core::DB> db;
        const bool opened = !core::DB::Open(&again, "db", &db);
        const uint64_t used = again.MutatingOps();
        if (db) {
          db->SetAutoCommitDelay(0);
          again.PowerCut();
          db.reset();
        } else {
          again.PowerCut();
        }
        recoveryCuts++;
        ASSERT_TRUE(Verify(&again, run, what + ", recovery cut before write " + std::to_string(r + 1)));
        if (opened && used <= r) break;  // the recovery ran through
        ASSERT_LT(r, 1000u);
      }
    }
  }
  std::printf("power cuts: %llu points over %llu writes, %llu cuts during recovery\n", (unsigned long long)points,
              (unsigned long long)total, (unsigned long long)recoveryCuts);
}

TEST_P(FaultLoopTest, IOErrorAtEveryOperation) {
  const uint64_t seed = 7;
  uint64_t points[2] = {0, 0};
  for (bool sticky : {false, true}) {
    for (uint64_t n = 1;; n++) {
      const std::string what = std::string(sticky ? "every operation from " : "operation ") + std::to_string(n) +
                               " failing";
      MemEnv env;
      uint64_t count = 0;
      bool hit = false;  // a fault was injected since the last API call returned
      std::string hitKind;
      env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t, uint64_t) -> Error {
        if (++count < n || (!sticky && count > n)) return Error();
        hit = true;
        static const char* names[] = {"open", "read", "write", "sync", "size", "close", "delete"};
        hitKind = names[static_cast<int>(op)];
        return Error::New("injected I/O error");
      });
      std::vector<std::string> swallowed;
      // A failed commit is retried once: a transient fault must not cost a
      // commit.
      WorkloadRun run = RunWorkload(
          GetParam(), &env, seed, !sticky, [](MemEnv* e) { e->PowerCut(); },
          [&](const std::string& call, const Error& e, bool spillFailed) {
            if (hit && !e && !call.empty() && !spillFailed) {
              swallowed.push_back(call + " succeeded over a failed " + hitKind);
            }
            hit = false;
          });
      env.SetFaultHook(nullptr);
      EXPECT_TRUE(swallowed.empty()) << what << ": " << swallowed.front();
      if (!run.failed && count < n) break;  // the workload ran through before operation n
      points[sticky]++;
      if (!sticky) {
        EXPECT_TRUE(run.completed || run.failed) << what;
      } else {
        EXPECT_TRUE(run.failed) << what << ": a permanent fault went unnoticed";
      }
      ASSERT_TRUE(Verify(&env, run, what));
      if (HasFailure()) return;
    }
  }
  std::printf("I/O errors: %llu points failing once, %llu failing for good\n", (unsigned long long)points[0],
              (unsigned long long)points[1]);
}

// An I/O error inside an operation (never in a commit, which the test above
// covers): the operation fails whole. The application then commits and
// closes; the file reopens sound and holds exactly the state before the
// failed operation, as if it had never been called. Also with few dirty
// pages in memory: the pages the run allocates go to the file while the
// operations run, so an operation can fail after pages it changed were
// written out and evicted, and the I/O errors land in those writes too.
TEST_P(FaultLoopTest, IOErrorInsideAnOperationLeavesNoTrace) {
  const uint64_t seed = 11;
  // The packed layout holds the workload's rows in a handful of pages, which
  // a cache of eight keeps: a smaller one sends its operations to the file.
  const size_t poolPages = GetParam() == page::kIndexPrimaryPacked ? 2 : 8;
  for (size_t dirtyLimit : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE("dirty limit " + std::to_string(dirtyLimit));
    uint64_t points = 0, failedOps = 0;
    for (uint64_t n = 1;; n++) {
      const std::string what = "operation I/O " + std::to_string(n) + " failing";
      MemEnv env;
      uint64_t count = 0;
      bool armed = false;
      env.SetFaultHook([&](MemEnv::Op, const std::string&, uint64_t, uint64_t) -> Error {
        if (!armed || ++count != n) return Error();
        return Error::New("injected I/O error");
      });
      WorkloadRun run = RunWorkload(
          GetParam(), &env, seed, false, [](MemEnv* e) { e->PowerCut(); },
          // Armed from the moment an operation is called until it returns.
          [&](const std::string& call, const Error&, bool) { armed = call.empty(); },
          /*keepAfterFailedOp=*/true, poolPages, dirtyLimit);
      env.SetFaultHook(nullptr);
      if (!run.failed && count < n) break;  // the workload ran through before I/O n
      points++;
      // An operation that read its way around the failed I/O and succeeded
      // must have done exactly what it says: the run goes on and the final
      // state is checked like any other. A sync that failed inside an
      // operation (the pool writing fresh pages ahead over the last log
      // settles the header first) costs the operation nothing, but the next
      // commit is refused: what the sync covered may be lost.
      const bool syncRefused = run.failedOp == 0 && run.error.find(ErrSyncFailed.message()) != std::string::npos;
      if (run.failed && !syncRefused) {
        ASSERT_NE(run.failedOp, 0u) << what << ": " << run.error;
        EXPECT_EQ(run.error.find("; then commit"), std::string::npos) << what << ": " << run.error;
        failedOps++;
      }
      ASSERT_TRUE(Verify(&env, run, what + " (" + run.error + ")"));
      if (HasFailure()) return;
    }
    EXPECT_GT(failedOps, 50u);
    std::printf("I/O errors inside operations (dirty limit %zu): %llu points, %llu operations failed\n", dirtyLimit,
                (unsigned long long)points, (unsigned long long)failedOps);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FaultLoopTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::reliability

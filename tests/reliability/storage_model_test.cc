// ctest-label: reliability
// A random run of the storage against a model of its committed state: page
// saves, edits and frees, nested undo levels, rollbacks and commits, some of
// them failed by an injected write or sync error (a failed sync possibly
// losing what it covered) or cut short by a power cut, and reopens after a
// clean close or after a power cut that keeps a random part of what was not
// synced. The model moves on only when a commit says it committed; after
// every reopen the file must hold exactly the model's pages, and its
// allocation state must account for every page below the high-water mark.
//
// ORVN_MODEL_SEEDS and ORVN_MODEL_STEPS make a longer run (ORVN_MODEL_SEED
// names the first seed, to replay one); ORVN_MODEL_TRACE prints every step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "DB/core/env/mem_env.h"
#include "DB/core/storage.h"
#include "orvn/errors.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using page::kPageSize;
using util::Bytes;

uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

// A state of the file as the test sees it: every live page's whole image,
// and a mark in the header (ModifyTime) that is new for each commit tried,
// so a reopened file tells which commit it holds.
struct State {
  std::map<uint32_t, Bytes> pages;
  int64_t mark = 0;
  bool operator==(const State&) const = default;
};

struct Totals {
  uint64_t steps = 0, reopens = 0, powerCuts = 0, commits = 0, failedCommits = 0, committedButFailed = 0,
           crashedCommits = 0, failedWriteAheads = 0;
};

class ModelRun {
 public:
  ModelRun(uint64_t seed, uint64_t steps, Totals* totals)
      : seed_(seed), steps_(steps), rng_(seed * 0x9E3779B97F4A7C15ull + 1), totals_(totals) {
    trace_ = std::getenv("ORVN_MODEL_TRACE") != nullptr;
  }

  // Runs the steps; false at the first difference, which has been reported.
  bool Run() {
    // A new file's header carries the time it was made.
    if (Error e = Storage::Open(&env_, "db", &s_)) return Fail("create: " + e.ToString());
    committed_.mark = s_->Header().ModifyTime;
    s_.reset();
    if (!Reopen({committed_})) return false;
    for (step_ = 0; step_ < steps_; step_++) {
      totals_->steps++;
      uint32_t r = Pick(100);
      // A third of the seeds reopen seldom, so their files grow larger and
      // their transactions longer.
      if (seed_ % 3 == 0 && r >= 82 && r < 95 && Pick(4)) r = Pick(30);
      bool ok = true;
      if (r < 27) {
        ok = Save();
      } else if (r < 30) {
        ok = FaultySaves();
      } else if (r < 36) {
        ok = Edit();
      } else if (r < 44) {
        ok = Free();
      } else if (r < 52) {
        ok = Begin();
      } else if (r < 60) {
        ok = End();
      } else if (r < 64) {
        ok = RollbackAll();
      } else if (r < 74) {
        ok = CommitStep();
      } else if (r < 82) {
        ok = FaultyCommit();
      } else if (r < 86) {
        ok = CrashingCommit();
      } else if (r < 90) {
        ok = CloseAndReopen();
      } else if (r < 95) {
        ok = PowerCut();
      } else {
        ok = CheckWorking();
      }
      if (!ok) return false;
    }
    return CloseAndReopen();
  }

 private:
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string Where() const {
    return "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + " (" + last_ + ")";
  }
  bool Fail(const std::string& what) {
    if (std::exchange(failed_, true)) return false;
    ADD_FAILURE() << Where() << ": " << what << "\nreplay: ORVN_MODEL_SEED=" << seed_
                  << " ORVN_MODEL_SEEDS=1 ORVN_MODEL_STEPS=" << steps_ << " ORVN_MODEL_TRACE=1";
    return false;
  }
  void Note(const std::string& what) {
    last_ = what;
    if (trace_) std::fprintf(stderr, "%llu/%llu: %s\n", static_cast<unsigned long long>(seed_),
                             static_cast<unsigned long long>(step_), what.c_str());
  }

  // A page image: a random prefix of a random used length (a byte, a few
  // rows, about a block, or the whole page), zeros after it; some carry a
  // data page's header, which the pool keeps at its used length.
  Bytes Image(uint32_t pid) {
    static const uint32_t kLens[] = {1, 20, 120, 700, 4095, 4096, 4097, 8192, 9000, 12000, kPageSize};
    uint32_t used = kLens[Pick(std::size(kLens))];
    if (Pick(3) == 0) used = 1 + Pick(kPageSize);
    Bytes b(kPageSize, 0);
    for (uint32_t i = 0; i < used; i++) b[i] = static_cast<uint8_t>(rng_());
    if (used >= page::kPageHdrSize && Pick(3) == 0) {
      page::PageHdr h;
      h.Type = page::kPageTypeData;
      h.PageID = pid;
      h.UseSize = Pick(2) ? used : Pick(kPageSize + 1);
      h.Encode(b.data());
    }
    return b;
  }

  std::optional<uint32_t> LivePage() {
    if (work_.pages.empty()) return std::nullopt;
    auto it = work_.pages.begin();
    std::advance(it, Pick(static_cast<uint32_t>(work_.pages.size())));
    return it->first;
  }

  bool Save() {
    const page::HandleDb& h = *s_;
    uint32_t pid = 0;
    std::optional<uint32_t> live = LivePage();
    if (live && Pick(2)) {
      pid = *live;
    } else {
      pid = h.NewPage();
      if (pid < 2) return Fail("NewPage returned " + std::to_string(pid));
      if (work_.pages.count(pid)) return Fail("NewPage handed out live page " + std::to_string(pid));
    }
    Bytes img = Image(pid);
    // Saved short (the storage pads), owned, or whole.
    size_t len = kPageSize;
    while (len > 1 && img[len - 1] == 0 && Pick(4)) len--;
    Note("save page " + std::to_string(pid) + ", " + std::to_string(len) + " bytes");
    Error e = Pick(2) ? h.SavePage(pid, std::span<const uint8_t>(img.data(), len))
                      : h.SavePageOwned(pid, Bytes(img.begin(), img.begin() + static_cast<long>(len)));
    if (e) return Fail("save: " + e.ToString());
    work_.pages[pid] = std::move(img);
    return true;
  }

  // Saves while a write or a sync fails: a write-ahead of fresh pages (with
  // a small dirty limit) may fail. The saves succeed, the pages stay in
  // memory for the commit; a failed sync makes the next commit refuse.
  bool FaultySaves() {
    const MemEnv::Op op = Pick(2) ? MemEnv::Op::kWrite : MemEnv::Op::kSync;
    const bool drops = op == MemEnv::Op::kSync && Pick(2);
    if (drops) env_.SetFailedSyncDrops(true, rng_());
    env_.FailNth(op, 1 + Pick(3));
    const uint32_t n = 1 + Pick(6);
    const uint64_t failedBefore = s_->FailedSpills();
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) ok = Save();
    env_.ClearFaults();
    env_.SetFailedSyncDrops(false);
    syncMayHaveFailed_ = true;
    totals_->failedWriteAheads += s_->FailedSpills() - failedBefore;
    return ok;
  }

  bool Edit() {
    std::optional<uint32_t> pid = LivePage();
    if (!pid) return true;
    const uint32_t at = Pick(kPageSize - 8);
    const uint64_t v = rng_();
    Note("edit page " + std::to_string(*pid) + " at " + std::to_string(at));
    Error e = s_->EditPage(*pid, [&](std::span<uint8_t> img) -> Error {
      if (img.size() != kPageSize) return Error::New("edit of a page of " + std::to_string(img.size()) + " bytes");
      std::memcpy(img.data() + at, &v, 8);
      return Error();
    });
    if (e) return Fail("edit: " + e.ToString());
    std::memcpy(work_.pages[*pid].data() + at, &v, 8);
    return true;
  }

  bool Free() {
    std::optional<uint32_t> pid = LivePage();
    if (!pid) return true;
    Note("free page " + std::to_string(*pid));
    s_->FreePage(*pid);
    work_.pages.erase(*pid);
    return true;
  }

  bool Begin() {
    if (levels_.size() >= 4) return true;
    Note("begin level " + std::to_string(levels_.size() + 1));
    s_->BeginLevel();
    levels_.push_back(work_);
    return true;
  }

  bool End() {
    if (levels_.empty()) return true;
    const bool undo = Pick(2);
    Note(std::string(undo ? "undo" : "keep") + " level " + std::to_string(levels_.size()));
    s_->EndLevel(undo);
    if (undo) work_ = levels_.back();
    levels_.pop_back();
    return true;
  }

  void EndAllLevels() {
    while (!levels_.empty()) End();
  }

  bool RollbackAll() {
    EndAllLevels();
    Note("rollback");
    s_->Rollback();
    work_ = committed_;
    syncFailed_ = syncMayHaveFailed_ = false;
    return true;
  }

  // The levels a commit may run under: none, or one (a transaction).
  void PrepareCommit() {
    while (levels_.size() > 1) End();
    work_.mark = ++marks_;
    s_->Header().ModifyTime = work_.mark;
  }

  // What follows a commit that failed before its commit point, or was
  // refused: the transaction's level is undone, or kept for another try;
  // after a failed sync nothing commits before a rollback or a reopen.
  bool AfterFailedCommit(const Error& e) {
    if (IsSyncFailed(e)) {
      syncFailed_ = true;
      if (Pick(4) == 0) {
        Error again = s_->Commit();
        if (!IsSyncFailed(again)) return Fail("a commit after a failed sync: " + again.ToString());
      }
      return Pick(3) ? RollbackAll() : (Pick(2) ? CloseAndReopen() : PowerCut());
    }
    if (!levels_.empty() && Pick(2)) End();
    return true;
  }

  // A commit said it committed: the model moves to the working state.
  void Committed() {
    committed_ = work_;
    totals_->commits++;
    // The caller ends the transaction's level afterwards.
    while (!levels_.empty()) {
      s_->EndLevel(false);
      levels_.pop_back();
    }
  }

  bool CommitStep() {
    PrepareCommit();
    Note("commit, " + std::to_string(levels_.size()) + " level(s) open");
    Error e = s_->Commit();
    if (e && syncMayHaveFailed_ && IsSyncFailed(e)) {
      totals_->failedCommits++;
      return AfterFailedCommit(e);
    }
    if (e) return Fail("commit: " + e.ToString());
    Committed();
    return true;
  }

  bool FaultyCommit() {
    PrepareCommit();
    const MemEnv::Op op = Pick(2) ? MemEnv::Op::kWrite : MemEnv::Op::kSync;
    const uint64_t nth = 1 + Pick(6);
    const bool drops = op == MemEnv::Op::kSync && Pick(2);
    if (drops) env_.SetFailedSyncDrops(true, rng_());
    Note(std::string("commit failing at ") + (op == MemEnv::Op::kWrite ? "write" : "sync") + " #" +
         std::to_string(nth) + (drops ? " (dropping what it covered)" : "") + ", " +
         std::to_string(levels_.size()) + " level(s) open");
    env_.FailNth(op, nth);
    Error e = s_->Commit();
    env_.ClearFaults();
    env_.SetFailedSyncDrops(false);
    if (!e) {
      Committed();
      return true;
    }
    if (IsCommittedButFailed(e)) {
      totals_->committedButFailed++;
      Committed();
      Error again = s_->Commit();
      if (!IsCommittedButFailed(again)) return Fail("a commit after a committed but failed one: " + again.ToString());
      // Only a reopen puts the handle right.
      return Pick(2) ? CloseAndReopen() : PowerCut();
    }
    totals_->failedCommits++;
    if (e.message().find("injected I/O error") == std::string::npos && !(syncMayHaveFailed_ && IsSyncFailed(e))) {
      return Fail("commit: " + e.ToString());
    }
    return AfterFailedCommit(e);
  }

  // The power goes during the commit: whatever it reports, the file holds
  // the state before it or after it.
  bool CrashingCommit() {
    PrepareCommit();
    const uint64_t n = Pick(12);
    Note("commit with the power lost after " + std::to_string(n) + " writes and syncs");
    env_.CrashAfter(n);
    Error e = s_->Commit();
    std::vector<State> allowed{committed_};
    if (!e || IsCommittedButFailed(e)) {
      committed_ = work_;
      allowed = {committed_};
    } else {
      allowed.push_back(work_);
    }
    totals_->crashedCommits++;
    return CutAndReopen(allowed);
  }

  bool PowerCut() {
    Note("power cut");
    return CutAndReopen({committed_});
  }

  bool CutAndReopen(const std::vector<State>& allowed) {
    totals_->powerCuts++;
    env_.PowerCutRandom(rng_());
    s_.reset();
    return Reopen(allowed);
  }

  bool CloseAndReopen() {
    EndAllLevels();
    work_.mark = ++marks_;
    s_->Header().ModifyTime = work_.mark;
    Note("close and reopen");
    Error e = s_->Close();
    s_.reset();
    if (IsCommittedButFailed(e) || ((syncFailed_ || syncMayHaveFailed_) && IsSyncFailed(e))) {
      // A commit that failed past its commit point was counted committed
      // when it said so; after a failed sync Close commits nothing.
    } else if (e) {
      return Fail("close: " + e.ToString());
    } else {
      committed_ = work_;
    }
    return Reopen({committed_});
  }

  // Opens the file and checks it holds one of `allowed` (the first that
  // matches by its mark), which becomes the committed and the working state.
  bool Reopen(const std::vector<State>& allowed) {
    levels_.clear();
    syncFailed_ = syncMayHaveFailed_ = false;
    Error e = Storage::Open(&env_, "db", &s_);
    if (e) return Fail("open: " + e.ToString());
    if (dirtyLimit_) s_->SetDirtyLimit(dirtyLimit_);
    totals_->reopens++;
    const State* want = nullptr;
    for (const State& st : allowed) {
      if (st.mark == s_->Header().ModifyTime) want = &st;
    }
    if (!want) {
      std::ostringstream m;
      m << "the file holds the state of mark " << s_->Header().ModifyTime << ", expected one of";
      for (const State& st : allowed) m << " " << st.mark;
      return Fail(m.str());
    }
    for (const auto& [pid, img] : want->pages) {
      Bytes got(kPageSize);
      if (Error re = s_->ReadPage(pid, got)) return Fail("page " + std::to_string(pid) + ": " + re.ToString());
      if (got != img) return Fail(DescribeDifference(pid, img, got));
    }
    committed_ = *want;
    work_ = *want;
    return CheckAllocation();
  }

  static std::string DescribeDifference(uint32_t pid, const Bytes& want, const Bytes& got) {
    size_t first = 0;
    while (first < kPageSize && want[first] == got[first]) first++;
    size_t last = kPageSize;
    while (last > first && want[last - 1] == got[last - 1]) last--;
    return "page " + std::to_string(pid) + " differs in bytes " + std::to_string(first) + ".." +
           std::to_string(last - 1);
  }

  // Every page below the high-water mark is live or free, not both: taking
  // every free page hands out no live page and no page twice, and the next
  // allocation is the high-water mark. Rolled back afterwards.
  bool CheckAllocation() {
    const page::HandleDb& h = *s_;
    const uint32_t hwm = s_->Header().NextFreePage;
    const uint32_t free = s_->DebugFreePageCount();
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < free; i++) {
      const uint32_t p = h.NewPage();
      if (p < 2 || p >= hwm) return Fail("free page " + std::to_string(p) + " outside 2.." + std::to_string(hwm - 1));
      if (committed_.pages.count(p)) return Fail("live page " + std::to_string(p) + " is on the free list");
      if (!seen.insert(p).second) return Fail("page " + std::to_string(p) + " is twice on the free list");
    }
    const uint32_t next = h.NewPage();
    if (next != hwm) return Fail("after the free pages came page " + std::to_string(next) + ", not " + std::to_string(hwm));
    for (const auto& [pid, img] : committed_.pages) {
      if (pid >= hwm) return Fail("live page " + std::to_string(pid) + " at or above the high-water mark " + std::to_string(hwm));
    }
    if (committed_.pages.size() + seen.size() != hwm - 2) {
      return Fail(std::to_string(hwm - 2 - committed_.pages.size() - seen.size()) +
                  " pages below the high-water mark are neither live nor free");
    }
    s_->Rollback();
    return true;
  }

  // The handle reads the working state, through levels, spills and failed
  // commits.
  bool CheckWorking() {
    Note("check the working state");
    for (const auto& [pid, img] : work_.pages) {
      Bytes got(kPageSize);
      if (Error e = s_->ReadPage(pid, got)) return Fail("working page " + std::to_string(pid) + ": " + e.ToString());
      if (got != img) return Fail("working " + DescribeDifference(pid, img, got));
    }
    return true;
  }

 public:
  void SetDirtyLimit(size_t n) { dirtyLimit_ = n; }

 private:
  const uint64_t seed_, steps_;
  std::mt19937_64 rng_;
  Totals* totals_;
  bool trace_ = false;
  bool failed_ = false;
  // A commit reported a failed sync; the handle refuses commits until a
  // rollback or a reopen.
  bool syncFailed_ = false;
  // A write-ahead ran into an injected sync error: the next commit may be
  // refused so.
  bool syncMayHaveFailed_ = false;
  uint64_t step_ = 0;
  std::string last_ = "open";
  MemEnv env_;
  std::unique_ptr<Storage> s_;
  State committed_, work_;
  std::vector<State> levels_;
  int64_t marks_ = 0;
  size_t dirtyLimit_ = 0;
};

void Report(uint64_t seeds, const Totals& t, uint64_t differences) {
  std::printf("seeds %llu, steps %llu, reopens checked %llu (after power cuts %llu), commits %llu, failed commits "
              "%llu, committed but failed %llu, commits cut by the power %llu, failed write-aheads %llu, differences "
              "%llu\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(t.steps),
              static_cast<unsigned long long>(t.reopens), static_cast<unsigned long long>(t.powerCuts),
              static_cast<unsigned long long>(t.commits), static_cast<unsigned long long>(t.failedCommits),
              static_cast<unsigned long long>(t.committedButFailed), static_cast<unsigned long long>(t.crashedCommits),
              static_cast<unsigned long long>(t.failedWriteAheads),
              static_cast<unsigned long long>(differences));
  std::fflush(stdout);
}

TEST(StorageModelTest, RandomRunsMatchTheModelAfterEveryReopen) {
  const uint64_t first = EnvNumber("ORVN_MODEL_SEED", 1);
  const uint64_t seeds = EnvNumber("ORVN_MODEL_SEEDS", 40);
  const uint64_t steps = EnvNumber("ORVN_MODEL_STEPS", 300);
  Totals t;
  uint64_t differences = 0;
  for (uint64_t seed = first; seed < first + seeds; seed++) {
    ModelRun run(seed, steps, &t);
    // Half the seeds keep few fresh pages in memory, so they go to the file
    // while transactions run.
    if (seed % 2) run.SetDirtyLimit(1 + seed % 5);
    if (!run.Run()) differences++;
    // A long run shows how far it got.
    if ((seed - first + 1) % 1000 == 0) Report(seed - first + 1, t, differences);
  }
  Report(seeds, t, differences);
  EXPECT_EQ(differences, 0u);
}

// Runs that once found a difference, replayed as they were.
TEST(StorageModelTest, RunsThatFoundFaultsMatchTheModel) {
  struct Case {
    uint64_t seed, steps;
    const char* what;
  };
  const Case cases[] = {
      {1008, 2000, "a page written short where a failed commit's log reached past the file's known end"},
      {1114, 2000, "a commit cut by the power after a failed try of its transaction, in the same handle"},
      {1669, 2000, "a handle's first commit cut by the power after the last handle's failed try of its transaction"},
      {5356, 2000, "a handle's first commit after a replay, cut by the power, over the log of a cut try of its transaction"},
      {3912, 1200, "a page's tail left to a file extension over a truncation that a failed sync covered"},
  };
  for (const Case& c : cases) {
    Totals t;
    ModelRun run(c.seed, c.steps, &t);
    EXPECT_TRUE(run.Run()) << c.what;
  }
}

}  // namespace
}  // namespace orvn::core

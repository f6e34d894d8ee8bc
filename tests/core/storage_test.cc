// ctest-label: storage
#include "DB/core/storage.h"

#include <gtest/gtest.h>

#include <map>

#include "DB/core/env/mem_env.h"
#include "tests/core/storage_check.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using namespace testcheck;

std::unique_ptr<Storage> MustOpen(env::Env* env, const std::string& path = "db") {
  std::unique_ptr<Storage> s;
  Error e = Storage::Open(env, path, &s);
  EXPECT_TRUE(e.ok()) << e.ToString();
  return s;
}

Bytes ReadPage(Storage* s, uint32_t pid) {
  Bytes b(kPageSize);
  Error e = s->ReadPage(pid, b);
  EXPECT_TRUE(e.ok()) << "page " << pid << ": " << e.ToString();
  return b;
}

// The committed state many tests start from: three small pages on fresh
// page numbers, saved and committed; `out` gets them.
void CommitThreeSmallPages(Storage* s, std::map<uint32_t, Bytes>* out) {
  const page::HandleDb& h = *s;
  for (int i = 0; i < 3; i++) {
    uint32_t p = h.NewPage();
    (*out)[p] = SmallImg(p);
    ASSERT_TRUE(h.SavePage(p, (*out)[p]).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
}

TEST(StorageTest, NewFileHasASyncedHeaderAndNothingElse) {
  MemEnv env;
  auto s = MustOpen(&env);
  EXPECT_TRUE(env.UnsyncedWrites("db").empty());
  Disk d(env.Contents("db"));
  ASSERT_TRUE(d.headerOk);
  EXPECT_EQ(d.bytes.size(), 4096u);
  EXPECT_EQ(util::BytesToString(d.h.Comment, sizeof d.h.Comment), "orvn");
  EXPECT_EQ(d.h.NextFreePage, 2u);
  EXPECT_EQ(s->NewPageNoReader(), 2u);
  EXPECT_EQ(s->NewPage(), 3u);
  // Allocation changes stay in memory until a commit.
  EXPECT_EQ(Disk(env.Contents("db")).h.NextFreePage, 2u);
}

// Data pages are kept in memory at their used length (never shorter than
// the length their header says is in use), whether saved or read from the
// file, and read back whole with the same bytes; other pages, and data
// pages more than half full, are kept whole.
TEST(StorageTest, DataPagesAreKeptInMemoryAtTheirUsedLength) {
  auto dataImg = [](uint32_t pid, uint32_t useSize, size_t used) {
    Bytes b = SmallImg(pid, used);
    page::PageHdr h;
    h.Type = page::kPageTypeData;
    h.PageID = pid;
    h.UseSize = useSize;
    h.Encode(b.data());
    return b;
  };
  struct Case {
    const char* name;
    Bytes img;
    size_t kept;
  };
  const Case cases[] = {
      {"one small row", dataImg(2, 120, 120), 120},
      {"zeros inside the length in use", dataImg(3, 300, 120), 300},
      {"more than half full", dataImg(4, 9000, 9000), kPageSize},
      {"not a data page", SmallImg(5), kPageSize},
  };
  MemEnv env;
  auto check = [&](Storage* s, const char* phase) {
    SCOPED_TRACE(phase);
    for (uint32_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].name);
      page::PageRef prefix, whole;
      ASSERT_TRUE(s->ReadPagePrefix(i + 2, &prefix).ok());
      EXPECT_EQ(prefix->size(), cases[i].kept);
      ASSERT_TRUE(s->ReadPageRef(i + 2, &whole).ok());
      EXPECT_EQ(*whole, cases[i].img);
      EXPECT_EQ(ReadPage(s, i + 2), cases[i].img);
    }
  };
  {
    auto s = MustOpen(&env);
    for (const Case& c : cases) ASSERT_TRUE(s->SavePage(s->NewPage(), c.img).ok());
    check(s.get(), "saved");
    ASSERT_TRUE(s->Commit().ok());
    check(s.get(), "committed");
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(&env);
  check(s.get(), "read from the file");
}

// Close syncs nothing after a commit: the header that commit wrote may stay
// unsynced, the durable one naming its log. The next handle must not write
// over that log before the header is durable: its first write-ahead of
// fresh pages and its first commit sync it first. Cut at every operation of
// the next handle's work, with the disk keeping every unsynced write but
// the header's, the file holds the first handle's commit, or the second's.
TEST(StorageTest, NextHandleSyncsTheLastHeaderBeforeWritingOverTheLog) {
  for (uint64_t n = 0;; n++) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " operations");
    MemEnv env;
    std::map<uint32_t, Bytes> first;
    {
      auto s = MustOpen(&env);
      for (int i = 0; i < 4; i++) {
        uint32_t p = s->NewPage();
        first[p] = SmallImg(p);
        ASSERT_TRUE(s->SavePage(p, first[p]).ok());
      }
      ASSERT_TRUE(s->Commit().ok());
      // Written again: logged, in a log at the high-water mark. The new
      // page and the high-water mark that counts it are only in the header
      // of this commit's log until the header it writes last is durable.
      for (auto& [p, img] : first) img = SmallImg(p + 100);
      for (auto& [p, img] : first) ASSERT_TRUE(s->SavePage(p, img).ok());
      uint32_t p = s->NewPage();
      first[p] = SmallImg(p);
      ASSERT_TRUE(s->SavePage(p, first[p]).ok());
      ASSERT_TRUE(s->Commit().ok());
      const uint64_t syncs = env.Count(MemEnv::Op::kSync);
      ASSERT_TRUE(s->Close().ok());
      EXPECT_EQ(env.Count(MemEnv::Op::kSync), syncs) << "close syncs nothing";
    }
    const uint32_t firstEnd = Disk(env.Contents("db")).h.NextFreePage;
    std::map<uint32_t, Bytes> second;
    bool committed = false;
    {
      auto s = MustOpen(&env);
      s->SetDirtyLimit(1);
      env.CrashAfter(n);
      for (int i = 0; i < 8; i++) {
        uint32_t p = s->NewPage();
        second[p] = SmallImg(p + 200);
        (void)s->SavePage(p, second[p]);
      }
      committed = s->Commit().ok();
    }
    env.PowerCut([](const std::string&, size_t, uint64_t offset, uint64_t len) { return offset == 0 ? 0 : len; });
    auto s = MustOpen(&env);
    for (auto& [p, img] : first) EXPECT_EQ(ReadPage(s.get(), p), img) << p;
    if (s->Header().NextFreePage == firstEnd) {
      EXPECT_FALSE(committed);
    } else {
      for (auto& [p, img] : second) EXPECT_EQ(ReadPage(s.get(), p), img) << p;
    }
    if (committed) break;
  }
}

TEST(StorageTest, CommitThenReopen) {
  MemEnv env;
  std::map<uint32_t, Bytes> want;
  size_t logPages = 0;
  {
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    for (int i = 0; i < 5; i++) {
      uint32_t p = h.NewPage();
      want[p] = i % 2 ? FullImg(p) : SmallImg(p);
      ASSERT_TRUE(h.SavePageOwned(p, Bytes(want[p])).ok());
    }
    s->Header().TableCount = 3;
    ASSERT_TRUE(s->Commit().ok());
    EXPECT_EQ(s->LastCommit().txnID, 0u);
    EXPECT_EQ(s->Header().NextTxnID, 1u);
    EXPECT_EQ(s->LastCommit().syncs, 3) << "fresh pages and log, header, in-place pages";
    // The log lies at the high-water mark, in pages the state does not count
    // as allocated: nothing to free afterwards.
    EXPECT_EQ(s->LastCommit().firstLogPage, s->Header().NextFreePage);
    EXPECT_EQ(s->DebugFreePageCount(), 0u);
    EXPECT_TRUE(s->PendingLog().empty());
    Disk d(env.Contents("db"));
    EXPECT_EQ(d.h.FirstWALPage, 0u);
    EXPECT_EQ(d.h.NextFreePage, 7u) << "pages 2 to 6";
    EXPECT_EQ(d.h.TableCount, 3u);
    for (auto& [p, img] : want) EXPECT_EQ(d.Page(p), img) << p;
    // Pages new to the commit went to their places before its commit point,
    // outside the log, which holds only the header.
    EXPECT_EQ(s->LastCommit().aheadPages, 5u);
    EXPECT_EQ(s->LastCommit().logPages, 1u);
    // Written again, they are part of the committed state and are logged.
    for (auto& [p, img] : want) ASSERT_TRUE(h.SavePage(p, img).ok());
    ASSERT_TRUE(s->Commit().ok());
    EXPECT_EQ(s->LastCommit().aheadPages, 0u);
    logPages = s->LastCommit().logPages;
    EXPECT_EQ(logPages, 3u) << "two full images and three short ones take three log pages";
    ASSERT_TRUE(s->Close().ok());
  }
  Disk d(env.Contents("db"));
  EXPECT_EQ(d.h.FreePageCount, 0u) << "the log held no page back";
  EXPECT_EQ(d.h.NextFreePage, 7u);
  std::set<uint32_t> inUse;
  for (auto& [p, img] : want) inUse.insert(p);
  CheckFreeList(d, inUse, "after close");
  auto s = MustOpen(&env);
  EXPECT_FALSE(s->Recovery().found);
  EXPECT_EQ(s->Header().TableCount, 3u);
  for (auto& [p, img] : want) EXPECT_EQ(ReadPage(s.get(), p), img);
}

TEST(StorageTest, CommitWithNothingChangedWritesNothing) {
  MemEnv env;
  auto s = MustOpen(&env);
  uint64_t ops = env.MutatingOps();
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_EQ(env.MutatingOps(), ops);
  EXPECT_EQ(s->Header().NextTxnID, 0u);
  // A header change alone is a commit.
  s->Header().ModifyTime = 42;
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_EQ(s->Header().NextTxnID, 1u);
  EXPECT_EQ(Disk(env.Contents("db")).h.ModifyTime, 42);
  ops = env.MutatingOps();
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_EQ(env.MutatingOps(), ops);
}

TEST(StorageTest, FreedPagesReturnToTheFreeListAndLogsStayPastTheHighWaterMark) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  std::vector<uint32_t> pages;
  for (int i = 0; i < 4; i++) {
    pages.push_back(h.NewPage());
    ASSERT_TRUE(h.SavePage(pages.back(), SmallImg(i)).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
  const uint32_t log1 = s->LastCommit().firstLogPage;
  EXPECT_EQ(log1, pages.back() + 1);
  h.FreePage(pages[1]);
  h.FreePage(pages[2]);
  EXPECT_EQ(s->DebugFreePageCount(), 2u);
  ASSERT_TRUE(s->Commit().ok());
  // Nothing was allocated in between, and the durable header may still name
  // the first log: the second goes right past it (no sync needed first).
  EXPECT_EQ(s->LastCommit().firstLogPage, log1 + 1);
  EXPECT_EQ(s->LastCommit().syncs, 2);
  EXPECT_EQ(s->Header().NextFreePage, log1);
  Disk d(env.Contents("db"));
  std::set<uint32_t> inUse = {pages[0], pages[3]};
  EXPECT_EQ(CheckFreeList(d, inUse, "after free"), (std::set<uint32_t>{pages[1], pages[2]}));
  // Freed pages are reused, last freed first; then the high-water mark,
  // where the logs were.
  EXPECT_EQ(h.NewPage(), pages[2]);
  EXPECT_EQ(h.NewPage(), pages[1]);
  const uint32_t fresh = h.NewPage();
  EXPECT_EQ(fresh, log1);
  ASSERT_TRUE(h.SavePage(fresh, FullImg(7)).ok());
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_EQ(s->LastCommit().firstLogPage, fresh + 2) << "the log moves up past the new page and the last log";
  EXPECT_EQ(s->LastCommit().aheadPages, 1u);
  EXPECT_EQ(Disk(env.Contents("db")).Page(fresh), FullImg(7));
}

TEST(StorageTest, ReadsAndSavesOfUnallocatedPagesFail) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  Bytes b(kPageSize);
  EXPECT_FALSE(h.ReadPage(2, b).ok());
  EXPECT_FALSE(h.SavePage(2, b).ok());
  EXPECT_FALSE(h.SavePage(0, b).ok());
  uint32_t p = h.NewPage();
  EXPECT_FALSE(h.ReadPage(p, b).ok()) << "allocated but never saved: past the end";
  ASSERT_TRUE(h.SavePage(p, Bytes(100, 1)).ok());
  ASSERT_TRUE(h.ReadPage(p, b).ok());
  EXPECT_EQ(b[99], 1);
  EXPECT_EQ(b[100], 0) << "short images are zero-padded";
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_FALSE(h.SavePage(s->LastCommit().firstLogPage, b).ok()) << "the last log's pages belong to nobody";
}

// A link in the file names only pages allocated before it was written: one
// that reaches the high-water mark or past it comes from damage (to the mark
// or to the link), and every way of following it answers corrupt, whatever
// the file holds there.
TEST(StorageTest, PagesAtOrPastTheHighWaterMarkAreCorrupt) {
  MemEnv env;
  uint32_t hwm = 0;
  {
    auto s = MustOpen(&env);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(s->SavePage(s->NewPage(), SmallImg(i)).ok());
    ASSERT_TRUE(s->Commit().ok());
    hwm = s->Header().NextFreePage;
    ASSERT_TRUE(s->Close().ok());
  }
  // The last two pages hold bytes, but the mark says they were never handed
  // out.
  Bytes img = env.Contents("db");
  util::StoreLE32(&img[12], hwm - 2);
  env.SetContents("db", img);
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  for (uint32_t pid : {hwm - 2, hwm - 1, hwm, hwm + 1000}) {
    SCOPED_TRACE("page " + std::to_string(pid));
    Bytes b(kPageSize);
    page::PageRef ref;
    EXPECT_TRUE(IsCorrupt(h.ReadPage(pid, b)));
    EXPECT_TRUE(IsCorrupt(h.ReadPageRef(pid, &ref)));
    EXPECT_TRUE(IsCorrupt(h.ReadPagePrefix(pid, &ref)));
    EXPECT_TRUE(IsCorrupt(h.SavePage(pid, b)));
    EXPECT_TRUE(IsCorrupt(h.EditPage(pid, [](std::span<uint8_t>) { return Error(); })));
    Error e = h.ReadPage(pid, b);
    EXPECT_NE(e.message().find("not an allocated page"), std::string::npos) << e.ToString();
  }
  Bytes b(kPageSize);
  EXPECT_TRUE(h.ReadPage(hwm - 3, b).ok());
}

TEST(StorageTest, ForeignAndShortFilesAreRefusedAndLeftUnchanged) {
  Bytes good;
  {
    MemEnv env;
    auto s = MustOpen(&env);
    ASSERT_TRUE(s->SavePage(s->NewPage(), SmallImg(1)).ok());
    ASSERT_TRUE(s->Close().ok());
    good = env.Contents("db");
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"text file", util::ToBytes(std::string(5000, 'a'))});
  cases.push_back({"short file", Bytes(100, 0)});
  cases.push_back({"truncated header", Bytes(good.begin(), good.begin() + 4095)});
  Bytes v3 = good;
  v3[4] = 3;
  cases.push_back({"version 3", v3});
  Bytes ps = good;
  util::StoreLE32(&ps[8], 4096);
  cases.push_back({"page size 4096", ps});
  for (auto& c : cases) {
    MemEnv env;
    env.SetContents("db", c.bytes);
    std::unique_ptr<Storage> s;
    Error e = Storage::Open(&env, "db", &s);
    EXPECT_TRUE(e.Is(ErrNotDatabase)) << c.name << ": " << e.ToString();
    EXPECT_EQ(env.Count(MemEnv::Op::kWrite), 0u) << c.name;
    EXPECT_EQ(env.Contents("db"), c.bytes) << c.name;
  }
}

// A header of ours whose allocation fields cannot be right is refused as
// corrupt, by read-write and read-only opens alike, and left as it is.
TEST(StorageTest, DamagedHeadersAreRefusedAsCorrupt) {
  Bytes good;
  {
    MemEnv env;
    auto s = MustOpen(&env);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(s->SavePage(s->NewPage(), SmallImg(i)).ok());
    s->Header().TablePage = 2;
    s->FreePage(4);
    ASSERT_TRUE(s->Close().ok());
    good = env.Contents("db");
    HeaderPage h;
    ASSERT_TRUE(HeaderPage::Decode(good, &h).ok());
    ASSERT_EQ(h.NextFreePage, 6u);
    ASSERT_EQ(h.FreePageStart, 4u);
  }
  struct Case {
    const char* name;
    uint32_t offset;  // a 32-bit header field
    uint32_t value;
  };
  const Case cases[] = {
      {"next free page 0", 12, 0},
      {"next free page 1", 12, 1},
      {"free list head at the high-water mark", 40, 6},
      {"free list head past the high-water mark", 40, 0x40000004},
      {"free list head on the header", 40, 1},
      {"table directory past the high-water mark", 16, 9},
      {"more pages than the file holds", 12, 600},
  };
  for (const Case& c : cases) {
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? ", read-only" : ", read-write"));
      Bytes b = good;
      util::StoreLE32(&b[c.offset], c.value);
      MemEnv env;
      env.SetContents("db", b);
      Storage::Options opt;
      opt.readOnly = readOnly;
      std::unique_ptr<Storage> s;
      Error e = Storage::Open(&env, "db", opt, &s);
      EXPECT_TRUE(IsCorrupt(e)) << e.ToString();
      EXPECT_EQ(env.Count(MemEnv::Op::kWrite), 0u);
      EXPECT_EQ(env.Contents("db"), b);
    }
  }
}

// An injected I/O error at any write or sync of a commit is returned, and
// everything lands in the end: a write failing before the commit point
// leaves the changes pending for a later commit; a failed sync refuses
// commits until a rollback, after which the changes are made again; a
// failure after the commit point leaves the commit durable, and a reopen
// completes it.
TEST(StorageTest, InjectedErrorsFailTheCommitAndALaterCommitLandsEverything) {
  for (MemEnv::Op op : {MemEnv::Op::kWrite, MemEnv::Op::kSync}) {
    for (uint64_t nth = 1;; nth++) {
      MemEnv env;
      auto s = MustOpen(&env);
      const page::HandleDb& h = *s;
      std::map<uint32_t, Bytes> want;
      ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &want));
      const uint32_t old = want.begin()->first;
      auto change = [&] {
        uint32_t fresh = h.NewPage();
        want[fresh] = FullImg(fresh);
        ASSERT_TRUE(h.SavePage(fresh, want[fresh]).ok());
        want[old] = FullImg(old + 100);
        ASSERT_TRUE(h.SavePage(old, want[old]).ok());
        s->Header().TableCount = 7;
      };
      change();

      uint64_t before = env.Count(op);
      env.FailNth(op, nth);
      Error e = s->Commit();
      bool hit = env.Count(op) >= before + nth;
      env.ClearFaults();
      if (!hit) {
        ASSERT_TRUE(e.ok()) << e.ToString();
        break;  // every write/sync of the commit has been tried
      }
      std::string ctx = std::string(op == MemEnv::Op::kWrite ? "write #" : "sync #") + std::to_string(nth);
      ASSERT_FALSE(e.ok()) << ctx;
      EXPECT_NE(e.message().find("injected I/O error"), std::string::npos) << ctx << ": " << e.message();
      if (IsCommittedButFailed(e)) {
        EXPECT_TRUE(IsCommittedButFailed(s->Commit())) << ctx;
        for (auto& [p, img] : want) EXPECT_EQ(ReadPage(s.get(), p), img) << ctx;
        EXPECT_FALSE(s->Close().ok()) << ctx;
      } else {
        if (IsSyncFailed(e)) {
          EXPECT_TRUE(IsSyncFailed(s->Commit())) << ctx;
          s->Rollback();
          change();
        }
        ASSERT_TRUE(s->Commit().ok()) << ctx;
        for (auto& [p, img] : want) EXPECT_EQ(ReadPage(s.get(), p), img) << ctx;
        ASSERT_TRUE(s->Close().ok()) << ctx;
      }
      auto r = MustOpen(&env);
      EXPECT_EQ(r->Header().TableCount, 7u) << ctx;
      for (auto& [p, img] : want) EXPECT_EQ(ReadPage(r.get(), p), img) << ctx << " page " << p;
      std::set<uint32_t> inUse;
      for (auto& [p, img] : want) inUse.insert(p);
      CheckFreeList(Disk(env.Contents("db")), inUse, ctx);
    }
  }
}

// A committed state of three pages and a transaction over it that changes
// one of them (logged) and adds two (fresh).
struct FailedCommitCase {
  MemEnv env;
  std::unique_ptr<Storage> s;
  std::map<uint32_t, Bytes> before, after;

  FailedCommitCase() {
    s = MustOpen(&env);
    const page::HandleDb& h = *s;
    EXPECT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &before));
    after = before;
    after.begin()->second = FullImg(77);
    for (int i = 0; i < 2; i++) after[h.NewPage()] = SmallImg(500 + i);
    for (auto& [p, img] : after) EXPECT_TRUE(h.SavePage(p, img).ok());
  }
  // Fails the sync that follows the header write (the commit point), and
  // with `sticky` every write and sync after it.
  void FailCommitPoint(bool sticky) {
    env.SetFaultHook([sticky, named = false, failed = false](MemEnv::Op op, const std::string&, uint64_t off,
                                                             uint64_t) mutable -> Error {
      if (op == MemEnv::Op::kWrite && off == 0 && !named) {
        named = true;
        return Error();
      }
      // Sticky: every write and sync fails from there on, the committed
      // header's rewrite too.
      if (failed && sticky && (op == MemEnv::Op::kWrite || op == MemEnv::Op::kSync)) {
        return Error::New("injected I/O error");
      }
      if (op != MemEnv::Op::kSync || !named || failed) return Error();
      failed = true;
      return Error::New("injected I/O error");
    });
  }
  // A power cut that keeps every unsynced write, then the pages as the
  // file holds them.
  std::map<uint32_t, Bytes> CutAndReopen() {
    env.SetFaultHook(nullptr);
    s.reset();
    env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
    std::map<uint32_t, Bytes> got;
    auto r = MustOpen(&env);
    for (auto& [p, img] : after) got[p] = p < r->Header().NextFreePage ? ReadPage(r.get(), p) : Bytes();
    return got;
  }
  std::map<uint32_t, Bytes> Before() const {
    std::map<uint32_t, Bytes> b;
    for (auto& [p, img] : after) b[p] = before.count(p) ? before.at(p) : Bytes();
    return b;
  }
};

// A commit whose commit-point sync fails is reported failed, and must stay
// failed: the header naming its complete log may be in the file, so the
// committed header goes back over it at once, or (when that fails too) on
// whatever the application does next. A power cut that keeps every unsynced
// write then leaves the state before the commit.
TEST(StorageTest, ACommitReportedFailedNeverComesBackAfterAPowerCut) {
  struct Case {
    const char* name;
    bool sticky;  // the syncs go on failing until the step below
    std::function<void(Storage*)> then;
  };
  const Case cases[] = {
      {"nothing more", false, [](Storage*) {}},
      {"rollback", true, [](Storage* s) { s->Rollback(); }},
      {"rollback, then an empty commit", true,
       [](Storage* s) {
         s->Rollback();
         EXPECT_TRUE(s->Commit().ok());
       }},
      {"close", true, [](Storage* s) { EXPECT_FALSE(s->Close().ok()) << "the changes were not committed"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailedCommitCase t;
    t.FailCommitPoint(c.sticky);
    Error e = t.s->Commit();
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(IsSyncFailed(e)) << e.ToString();
    EXPECT_FALSE(t.s->HasUnfinishedCommit());
    // Without `sticky` the failure path itself put the committed header
    // back, and synced it.
    t.env.SetFaultHook(nullptr);
    c.then(t.s.get());
    EXPECT_TRUE(t.CutAndReopen() == t.Before());
  }
}

// After a failed sync the handle refuses to commit: the sync may have
// dropped fresh pages the pool wrote ahead and let go of, which a later sync
// would not bring back, so a commit would name pages the disk lacks. Rollback
// lifts the refusal; so does a reopen.
TEST(StorageTest, AFailedSyncRefusesCommitsUntilRollbackOrReopen) {
  for (uint64_t seed = 0; seed < 8; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MemEnv env;
    env.SetFailedSyncDrops(true, seed);
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    std::map<uint32_t, Bytes> committed;
    ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &committed));
    ASSERT_TRUE(h.SavePage(committed.begin()->first, committed.begin()->second).ok());
    ASSERT_TRUE(s->Commit().ok());  // the next log goes past this one's: no settling below
    s->SetDirtyLimit(1);
    std::map<uint32_t, Bytes> want = committed;
    for (int i = 0; i < 6; i++) {
      uint32_t p = h.NewPage();
      want[p] = FullImg(p);
      ASSERT_TRUE(h.SavePage(p, want[p]).ok());
    }
    ASSERT_GT(s->SpilledPages(), 0u);
    env.FailNth(MemEnv::Op::kSync, 1);
    Error e = s->Commit();
    ASSERT_TRUE(IsSyncFailed(e)) << e.ToString();
    const uint64_t ops = env.MutatingOps();
    e = s->Commit();
    if (e.ok()) {
      // Had it gone through: the pages the failed sync dropped are lost.
      s.reset();
      env.PowerCut();
      auto r = MustOpen(&env);
      for (auto& [p, img] : want) EXPECT_TRUE(ReadPage(r.get(), p) == img) << "page " << p;
      continue;
    }
    EXPECT_TRUE(IsSyncFailed(e)) << e.ToString();
    EXPECT_EQ(env.MutatingOps(), ops) << "a refused commit writes nothing";
    s->Rollback();
    const uint32_t p = h.NewPage();
    committed[p] = SmallImg(p + 9);
    ASSERT_TRUE(h.SavePage(p, committed[p]).ok());
    ASSERT_TRUE(s->Commit().ok()) << "rollback lifts the refusal";
    s.reset();
    env.PowerCut();
    auto r = MustOpen(&env);
    for (auto& [pid, img] : committed) EXPECT_TRUE(ReadPage(r.get(), pid) == img) << "page " << pid;
  }
}

// A failed sync may drop a header written since the last good one: settling
// the header afterwards must write it again. Here the header of the last
// commit (written after it, unsynced) is dropped by the failed sync of the
// next commit; after the rollback a new transaction's fresh pages overwrite
// that commit's log, durably, and the power goes before its commit point.
// The durable header must be the last commit's, not the one before it,
// which names the overwritten log.
TEST(StorageTest, TheHeaderIsRewrittenAfterAFailedSync) {
  for (uint64_t seed = 0; seed < 16; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MemEnv env;
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    std::map<uint32_t, Bytes> want;
    ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &want));
    for (auto& [p, img] : want) img = FullImg(p + 40);
    for (auto& [p, img] : want) ASSERT_TRUE(h.SavePage(p, img).ok());
    s->Header().TableCount = 5;     // in no page: only its header has it
    ASSERT_TRUE(s->Commit().ok());  // its header is written, not synced
    const uint32_t hwm = s->Header().NextFreePage;
    // A commit with fresh pages: its first sync fails, dropping what it
    // covered.
    env.SetFailedSyncDrops(true, seed);
    env.FailNth(MemEnv::Op::kSync, 1);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(h.SavePage(h.NewPage(), FullImg(900 + i)).ok());
    ASSERT_TRUE(IsSyncFailed(s->Commit()));
    s->Rollback();
    env.SetFailedSyncDrops(false);
    // A new transaction writes fresh pages where the last log lies, ahead
    // of its commit, and syncs them before its header; the power goes at
    // its commit point.
    s->SetDirtyLimit(1);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(h.SavePage(h.NewPage(), FullImg(950 + i)).ok());
    bool named = false;
    env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) -> Error {
      if (op == MemEnv::Op::kWrite && off == 0) named = true;
      return named ? Error::New("power lost") : Error();
    });
    EXPECT_FALSE(s->Commit().ok());
    env.SetFaultHook(nullptr);
    s.reset();
    env.PowerCut();
    auto r = MustOpen(&env);
    EXPECT_EQ(r->Header().NextFreePage, hwm);
    EXPECT_EQ(r->Header().TableCount, 5u) << "the last commit is lost";
    for (auto& [p, img] : want) EXPECT_TRUE(ReadPage(r.get(), p) == img) << "page " << p;
  }
}

// A commit whose in-place phase fails is durable (its log is, and the
// durable header names it): it is reported as committed but failed, the
// handle refuses every further write and commit, reads see the committed
// state, and the next open completes it.
TEST(StorageTest, ACommitThatFailsAfterItsCommitPointIsReportedAsCommitted) {
  for (MemEnv::Op op : {MemEnv::Op::kWrite, MemEnv::Op::kSync}) {
    SCOPED_TRACE(op == MemEnv::Op::kWrite ? "an in-place write fails" : "the in-place sync fails");
    FailedCommitCase t;
    int syncs = 0;
    bool named = false;
    t.env.SetFaultHook([&](MemEnv::Op o, const std::string&, uint64_t off, uint64_t) -> Error {
      if (o == MemEnv::Op::kWrite && off == 0) named = true;
      if (o == MemEnv::Op::kSync && named) syncs++;
      // Past the commit point (the first sync after the header naming the
      // log), the first operation of the kind fails.
      return syncs >= (op == MemEnv::Op::kSync ? 2 : 1) && o == op && named ? Error::New("injected I/O error")
                                                                            : Error();
    });
    Error e = t.s->Commit();
    t.env.SetFaultHook(nullptr);
    ASSERT_TRUE(IsCommittedButFailed(e)) << e.ToString();
    EXPECT_NE(e.message().find("injected I/O error"), std::string::npos) << e.message();
    for (auto& [p, img] : t.after) EXPECT_TRUE(ReadPage(t.s.get(), p) == img) << "page " << p;
    const page::HandleDb& h = *t.s;
    EXPECT_TRUE(IsCommittedButFailed(h.SavePage(t.after.begin()->first, SmallImg(3))));
    EXPECT_TRUE(IsCommittedButFailed(t.s->Commit()));
    t.s->Rollback();
    EXPECT_TRUE(IsCommittedButFailed(t.s->Commit())) << "only a reopen lifts it";
    EXPECT_FALSE(t.s->Close().ok());
    t.s.reset();
    t.env.PowerCut();
    auto r = MustOpen(&t.env);
    EXPECT_TRUE(r->Recovery().replayed);
    for (auto& [p, img] : t.after) EXPECT_TRUE(ReadPage(r.get(), p) == img) << "page " << p;
  }
}

// A write that fails part way may have grown the file by what it did write
// (the pieces of a vectored write before the failing one; on a full disk, a
// short write). Pages later written there with short images must still hold
// zeros after their bytes on disk, not what the failed write left there.
TEST(StorageTest, PagesWrittenWhereAFailedWriteGrewTheFileKeepNoStaleBytes) {
  for (uint64_t nth = 1;; nth++) {
    const std::string ctx = "write #" + std::to_string(nth) + " fails";
    MemEnv env;
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    std::map<uint32_t, Bytes> want;
    uint32_t first = h.NewPage();
    want[first] = SmallImg(first);
    ASSERT_TRUE(h.SavePage(first, want[first]).ok());
    ASSERT_TRUE(s->Commit().ok());
    // Full fresh pages past the file's end, written ahead as one run.
    for (int i = 0; i < 6; i++) {
      uint32_t p = h.NewPage();
      ASSERT_TRUE(h.SavePage(p, FullImg(p)).ok());
    }
    const uint64_t before = env.Count(MemEnv::Op::kWrite);
    env.FailNth(MemEnv::Op::kWrite, nth);
    Error e = s->Commit();
    const bool hit = env.Count(MemEnv::Op::kWrite) >= before + nth;
    env.ClearFaults();
    if (!hit) {
      ASSERT_TRUE(e.ok()) << e.ToString();
      break;
    }
    ASSERT_FALSE(e.ok()) << ctx;
    // Past the commit point the handle is done with (and the commit
    // durable): no page is written there again by this handle.
    if (IsCommittedButFailed(e)) continue;
    s->Rollback();
    // The same pages again, short this time.
    for (int i = 0; i < 6; i++) {
      uint32_t p = h.NewPage();
      want[p] = SmallImg(p + 50);
      ASSERT_TRUE(h.SavePage(p, want[p]).ok());
    }
    ASSERT_TRUE(s->Commit().ok()) << ctx;
    ASSERT_TRUE(s->Close().ok()) << ctx;
    Disk d(env.Contents("db"));
    for (auto& [p, img] : want) EXPECT_EQ(d.Page(p), img) << ctx << ", page " << p;
  }
}

// A rollback gives back the pages a failed commit wrote ahead. The header
// naming the last commit's log (which lies where those pages do) may still
// be the durable one: it must stop being so before the bytes go, or a power
// cut that keeps their removal but not the header leaves a header naming a
// log that is gone, over pages of the state after it.
TEST(StorageTest, RollbackGivesBackAbandonedPagesButNeverTheNamedLog) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  std::map<uint32_t, Bytes> committed;
  ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &committed));
  const uint32_t hwm = s->Header().NextFreePage;
  ASSERT_EQ(s->LastCommit().firstLogPage, hwm);
  // Fresh pages over and past that log; the commit writes those past it
  // ahead, then fails writing its own log.
  for (int i = 0; i < 8; i++) {
    uint32_t p = h.NewPage();
    ASSERT_TRUE(h.SavePage(p, FullImg(p)).ok());
  }
  const uint64_t logAt = page::PageOffset(s->Header().NextFreePage);
  env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) {
    return op == MemEnv::Op::kWrite && off == logAt ? Error::New("injected") : Error();
  });
  ASSERT_FALSE(s->Commit().ok());
  env.SetFaultHook(nullptr);
  ASSERT_GT(env.AllocatedBytes("db"), page::PageOffset(hwm + 4));
  s->Rollback();
  EXPECT_LE(env.AllocatedBytes("db"), page::PageOffset(hwm)) << "the abandoned pages were not given back";

  // Every unsynced change to the file's length survives, every write is lost.
  s.reset();
  env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) -> uint64_t { return len == 0 ? 1 : 0; });
  std::unique_ptr<Storage> r;
  Error e = Storage::Open(&env, "db", &r);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_EQ(r->Header().NextFreePage, hwm);
  for (auto& [p, img] : committed) EXPECT_EQ(ReadPage(r.get(), p), img) << "page " << p;
}

TEST(StorageTest, TenThousandSmallCommitsGrowTheFileByAFewPages) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  uint32_t p = h.NewPage();
  ASSERT_TRUE(h.SavePage(p, SmallImg(0)).ok());
  ASSERT_TRUE(s->Commit().ok());
  size_t start = env.Contents("db").size();
  for (uint32_t i = 1; i <= 10000; i++) {
    Bytes img = SmallImg(i);
    ASSERT_TRUE(h.SavePage(p, img).ok());
    ASSERT_TRUE(s->Commit().ok()) << i;
  }
  size_t end = env.Contents("db").size();
  EXPECT_LE(end, start + 3 * kPageSize) << "grew by " << (end - start) / kPageSize << " pages";
  EXPECT_EQ(ReadPage(s.get(), p), SmallImg(10000));
}

TEST(StorageTest, SmallPagesTakeLittleLog) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  std::vector<uint32_t> pages;
  for (int i = 0; i < 1000; i++) {
    pages.push_back(h.NewPage());
    EXPECT_TRUE(h.SavePage(pages.back(), FullImg(pages.back())).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
  for (uint32_t p : pages) EXPECT_TRUE(h.SavePage(p, SmallImg(p, 73)).ok());
  ASSERT_TRUE(s->Commit().ok());
  const CommitStats& st = s->LastCommit();
  EXPECT_EQ(st.pages, 1000u);
  // (12 + 73) bytes per page: 1000 entries fit in 6 log pages.
  EXPECT_LE(st.logPages, 6u);
  EXPECT_LT(st.logBytes * 20, st.inPlaceBytes);
}

// A transaction larger than the dirty limit: its fresh pages go to their
// places while it runs, so the pool keeps at most the limit of them. Some
// overwrite the last commit's log, which the durable header may still name.
// A power cut at any write or sync of the transaction or its commit leaves
// the committed state before it or after it, never a mixture; fresh pages
// of a lost transaction lie past the high-water mark and hold nothing back.
TEST(StorageTest, FreshPagesAreWrittenAheadAndSurviveOrVanishWhole) {
  auto prepare = [](MemEnv* env, std::map<uint32_t, Bytes>* committed) {
    auto s = MustOpen(env);
    EXPECT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), committed));
    s->SetDirtyLimit(4);
    return s;
  };
  // `bounded`: no fault is injected, so every spill succeeds.
  auto load = [](Storage* s, std::map<uint32_t, Bytes>* want, bool bounded = false) -> Error {
    const page::HandleDb& h = *s;
    for (int i = 0; i < 40; i++) {
      uint32_t p = h.NewPage();
      (*want)[p] = i % 3 ? SmallImg(p + 1000, 200) : FullImg(p);
      if (Error e = h.SavePage(p, (*want)[p])) return e;
      if (bounded) {
        EXPECT_LE(s->file()->Pool()->DirtyCount(), 4u);
      }
    }
    uint32_t old = want->begin()->first;
    (*want)[old] = FullImg(old + 7);
    if (Error e = h.SavePage(old, (*want)[old])) return e;
    return s->Commit();
  };
  std::map<uint32_t, Bytes> before;
  {
    // A run without faults: the pages went ahead, through the pool's spill,
    // and only the one committed page and the header were logged.
    MemEnv env;
    auto s = prepare(&env, &before);
    std::map<uint32_t, Bytes> want = before;
    ASSERT_TRUE(load(s.get(), &want, true).ok());
    EXPECT_GE(s->SpilledPages(), 30u);
    EXPECT_EQ(s->LastCommit().pages, 1u);
    EXPECT_EQ(s->LastCommit().logPages, 2u);
    for (auto& [p, img] : want) EXPECT_EQ(ReadPage(s.get(), p), img) << p;
  }
  for (bool keepAll : {false, true}) {
    int sawOld = 0, sawNew = 0;
    for (uint64_t n = 0;; n++) {
      MemEnv env;
      std::map<uint32_t, Bytes> committed;
      auto s = prepare(&env, &committed);
      std::map<uint32_t, Bytes> want = committed;
      const uint64_t ops = env.MutatingOps();
      env.CrashAfter(n);
      Error e = load(s.get(), &want);
      const bool crashed = env.MutatingOps() - ops > n;
      if (keepAll) {
        env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
      } else {
        env.PowerCut();
      }
      s.reset();
      const std::string ctx = std::string(keepAll ? "keeping" : "losing") + " unsynced writes, cut after op " +
                              std::to_string(n);
      auto r = MustOpen(&env);
      ASSERT_TRUE(r) << ctx;
      const bool isNew = r->Header().NextFreePage > committed.rbegin()->first + 1;
      const auto& expect = isNew ? want : committed;
      (isNew ? sawNew : sawOld)++;
      for (auto& [p, img] : expect) EXPECT_EQ(ReadPage(r.get(), p), img) << ctx << ", page " << p;
      if (!isNew) {
        EXPECT_EQ(r->Header().NextFreePage, committed.rbegin()->first + 1) << ctx;
        EXPECT_EQ(r->Header().FreePageCount, 0u) << ctx;
      }
      if (!crashed) {
        EXPECT_TRUE(e.ok()) << e.ToString();
        break;
      }
    }
    EXPECT_GT(sawOld, 10);
    EXPECT_GT(sawNew, 0);
  }
}

// Fresh pages are not in the log: whether the commit writes them or the
// pool wrote them ahead while the transaction ran, they must be durable
// before a header naming the log can be. The power goes at each sync of the
// commit in turn, and the disk keeps every unsynced write but those of the
// fresh pages: the file holds the state before the commit or after it,
// whole.
TEST(StorageTest, FreshPagesAreDurableBeforeTheHeaderNamesTheLog) {
  for (size_t dirtyLimit : {size_t{0}, size_t{1}}) {
    for (int cutAt = 1;; cutAt++) {
      const std::string ctx =
          "dirty limit " + std::to_string(dirtyLimit) + ", power lost at sync " + std::to_string(cutAt);
      MemEnv env;
      std::map<uint32_t, Bytes> before, after;
      auto s = MustOpen(&env);
      const page::HandleDb& h = *s;
      ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &before));
      // A second commit puts its log past the first one's: the fresh pages
      // below need no settling of the header when they go ahead.
      ASSERT_TRUE(h.SavePage(before.begin()->first, before.begin()->second).ok());
      ASSERT_TRUE(s->Commit().ok());
      if (dirtyLimit) s->SetDirtyLimit(dirtyLimit);
      after = before;
      const uint32_t firstFresh = s->Header().NextFreePage;
      int syncs = 0;
      bool lost = false;
      env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t, uint64_t) -> Error {
        if (op == MemEnv::Op::kSync && ++syncs == cutAt) lost = true;
        return lost && op != MemEnv::Op::kRead ? Error::New("power lost") : Error();
      });
      for (int i = 0; i < 6; i++) {
        uint32_t p = h.NewPage();
        after[p] = i % 2 ? FullImg(p) : SmallImg(p + 50, 5000);
        ASSERT_TRUE(h.SavePage(p, after[p]).ok());
      }
      const uint32_t endFresh = s->Header().NextFreePage;
      after[before.begin()->first] = SmallImg(999);
      ASSERT_TRUE(h.SavePage(before.begin()->first, after[before.begin()->first]).ok());
      const bool committed = s->Commit().ok();
      env.SetFaultHook(nullptr);
      s.reset();
      const uint64_t freshFrom = page::PageOffset(firstFresh), freshTo = page::PageOffset(endFresh);
      env.PowerCut([&](const std::string&, size_t, uint64_t off, uint64_t len) -> uint64_t {
        return off >= freshFrom && off < freshTo ? 0 : len;
      });
      auto r = MustOpen(&env);
      ASSERT_TRUE(r) << ctx;
      const bool isNew = r->Header().NextFreePage == endFresh;
      EXPECT_TRUE(isNew || r->Header().NextFreePage == firstFresh) << ctx;
      for (auto& [p, img] : isNew ? after : before) {
        EXPECT_TRUE(ReadPage(r.get(), p) == img) << ctx << ": page " << p << " holds other bytes";
      }
      if (committed) break;
      ASSERT_LT(cutAt, 10) << ctx;
    }
  }
}

// A process that dies after writing fresh pages ahead leaves them past the
// high-water mark, referred to by nothing. The next handle allocates those
// pages again and commits as usual: bytes past the mark are no sign of a
// damaged header.
TEST(StorageTest, PagesADeadProcessWroteAheadAreAllocatedAgain) {
  MemEnv env;
  std::map<uint32_t, Bytes> want;
  uint32_t hwm = 0;
  {
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    ASSERT_NO_FATAL_FAILURE(CommitThreeSmallPages(s.get(), &want));
    hwm = s->Header().NextFreePage;
    s->SetDirtyLimit(4);
    for (int i = 0; i < 40; i++) {
      uint32_t p = h.NewPage();
      ASSERT_TRUE(h.SavePage(p, FullImg(p)).ok());
    }
    ASSERT_GE(s->SpilledPages(), 30u);
    env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
  }
  ASSERT_GE(env.Contents("db").size(), page::PageOffset(hwm + 30));
  {
    auto s = MustOpen(&env);
    const page::HandleDb& h = *s;
    ASSERT_EQ(s->Header().NextFreePage, hwm);
    for (int i = 0; i < 40; i++) {
      uint32_t p = h.NewPage();
      ASSERT_GE(p, hwm);
      want[p] = SmallImg(p + 300);
      ASSERT_TRUE(h.SavePage(p, want[p]).ok());
    }
    Error e = s->Commit();
    ASSERT_TRUE(e.ok()) << e.ToString();
    ASSERT_TRUE(s->Close().ok());
  }
  auto r = MustOpen(&env);
  for (auto& [p, img] : want) EXPECT_EQ(ReadPage(r.get(), p), img) << "page " << p;
}

// Pages hold bytes on disk only up to their used length (rounded up to a
// 4096-byte block): small fresh pages at the end of the file are written
// short with the length covering them, and freed pages give the rest of
// their space back. Every page reads as before.
TEST(StorageTest, ShortPagesAndFreedPagesTakeNoSpaceBeyondTheirBytes) {
  MemEnv env;
  auto s = MustOpen(&env);
  const page::HandleDb& h = *s;
  std::map<uint32_t, Bytes> want;
  for (int i = 0; i < 40; i++) {
    uint32_t p = h.NewPage();
    want[p] = i < 20 ? FullImg(p) : SmallImg(p, 300);
    EXPECT_TRUE(h.SavePage(p, want[p]).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
  ASSERT_TRUE(s->Close().ok());
  const uint64_t full = env.AllocatedBytes("db");
  EXPECT_LT(full, 4096 + 20 * 16384 + 20 * 4096 + 3 * 16384) << "small pages take one block each";
  Disk d(env.Contents("db"));
  EXPECT_GE(d.bytes.size(), page::PageOffset(d.h.NextFreePage)) << "the length covers every page";
  for (auto& [p, img] : want) EXPECT_EQ(d.Page(p), img) << p;

  s = MustOpen(&env);
  for (auto& [p, img] : want) {
    if (p % 2 == 0) s->FreePage(p);
  }
  ASSERT_TRUE(s->Commit().ok());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_LE(env.AllocatedBytes("db"), full - 10 * 12288) << "ten freed full pages keep one block each";
  Disk after(env.Contents("db"));
  std::set<uint32_t> inUse;
  for (auto& [p, img] : want) {
    if (p % 2 == 0) continue;
    EXPECT_EQ(after.Page(p), img) << p;
    inUse.insert(p);
  }
  EXPECT_EQ(CheckFreeList(after, inUse, "after the frees").size(), 20u);
}

// A commit whose log write fails midway has put part of its log in the
// file, past the length the storage knew. A page allocated there next and
// written short must not keep those log bytes behind its used length: they
// are punched like any other page's old bytes, and the page reads back
// exactly after a power cut.
TEST(StorageTest, APageWrittenShortOverAFailedLogKeepsNoneOfIt) {
  MemEnv env;
  std::map<uint32_t, Bytes> want;
  {
    auto s = MustOpen(&env);
    for (int i = 0; i < 3; i++) {
      uint32_t p = s->NewPage();
      want[p] = SmallImg(p);
      ASSERT_TRUE(s->SavePage(p, want[p]).ok());
    }
    ASSERT_TRUE(s->Close().ok());
  }
  // Reopened, the first commit settles the header before its log: the page
  // allocated at the log's place afterwards is a fresh page, not logged.
  Storage::Options opt;
  opt.logBatchPages = 1;
  std::unique_ptr<Storage> s;
  ASSERT_TRUE(Storage::Open(&env, "db", opt, &s).ok());
  const page::HandleDb& h = *s;
  // Rewritten whole, the pages take a log of several pages at the
  // high-water mark, the first of them where the last handle's log lies
  // (within the file), the next past the file's end; the write of the
  // third fails.
  for (auto& [p, img] : want) img = FullImg(p + 30);
  for (auto& [p, img] : want) ASSERT_TRUE(h.SavePage(p, img).ok());
  const uint32_t hwm = s->Header().NextFreePage;
  ASSERT_EQ(env.Contents("db").size(), page::PageOffset(hwm + 1)) << "the file ends with the last handle's log";
  env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) -> Error {
    return op == MemEnv::Op::kWrite && off == page::PageOffset(hwm + 2) ? Error::New("injected I/O error") : Error();
  });
  ASSERT_FALSE(s->Commit().ok());
  env.SetFaultHook(nullptr);
  ASSERT_EQ(Disk(env.Contents("db")).Page(hwm + 1).size(), kPageSize) << "the log's second page is in the file";
  for (int i = 0; i < 2; i++) {
    const uint32_t p = h.NewPage();
    ASSERT_EQ(p, hwm + i);
    want[p] = SmallImg(p, 6000);
    ASSERT_TRUE(h.SavePage(p, want[p]).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_EQ(s->LastCommit().aheadPages, 2u);
  s.reset();
  env.PowerCut();
  auto r = MustOpen(&env);
  for (auto& [pid, img] : want) EXPECT_TRUE(ReadPage(r.get(), pid) == img) << "page " << pid;
}

// A disk too full for a commit fails it before its commit point: nothing
// changed, and the file opens again on the full disk. A commit that passed
// its commit point had its in-place writes' space reserved, so the replay
// of its log at open needs none either.
TEST(StorageTest, FullDiskFailsTheCommitBeforeItsCommitPoint) {
  // The committed state: 12 full pages, then 8 of them freed (their space
  // given back), then a transaction that takes them again, writes them
  // whole, and adds 4 fresh pages.
  auto build = [](MemEnv* env, std::map<uint32_t, Bytes>* committed) {
    auto s = MustOpen(env);
    const page::HandleDb& h = *s;
    std::vector<uint32_t> pages;
    for (int i = 0; i < 12; i++) {
      pages.push_back(h.NewPage());
      (*committed)[pages.back()] = FullImg(pages.back());
      EXPECT_TRUE(h.SavePage(pages.back(), (*committed)[pages.back()]).ok());
    }
    EXPECT_TRUE(s->Commit().ok());
    for (int i = 0; i < 8; i++) {
      h.FreePage(pages[i]);
      committed->erase(pages[i]);
    }
    EXPECT_TRUE(s->Commit().ok());
    return s;
  };
  auto change = [](Storage* s, std::map<uint32_t, Bytes>* want) {
    const page::HandleDb& h = *s;
    for (int i = 0; i < 12; i++) {
      uint32_t p = h.NewPage();
      (*want)[p] = FullImg(p + 500);
      EXPECT_TRUE(h.SavePage(p, (*want)[p]).ok());
    }
  };
  auto expectState = [](MemEnv* env, const std::map<uint32_t, Bytes>& st, const std::string& ctx) {
    auto r = MustOpen(env);
    ASSERT_TRUE(r) << ctx;
    for (auto& [p, img] : st) EXPECT_EQ(ReadPage(r.get(), p), img) << ctx << ", page " << p;
    EXPECT_TRUE(r->Close().ok()) << ctx;
  };
  // The committed state, the transaction over it, and a disk with room for
  // `extra` more bytes.
  auto prepare = [&](MemEnv* env, uint64_t extra, std::map<uint32_t, Bytes>* committed,
                     std::map<uint32_t, Bytes>* want) {
    auto s = build(env, committed);
    *want = *committed;
    change(s.get(), want);
    env->SetSpaceLimit(env->AllocatedBytes("db") + extra);
    return s;
  };
  int failed = 0;
  for (uint64_t extra = 0;; extra += 4096) {
    MemEnv env;
    std::map<uint32_t, Bytes> committed, want;
    auto s = prepare(&env, extra, &committed, &want);
    const std::string ctx = "room for " + std::to_string(extra) + " more bytes";
    Error e = s->Commit();
    if (!e) {
      ASSERT_TRUE(s->Close().ok()) << ctx;
      expectState(&env, want, ctx);
      break;
    }
    failed++;
    EXPECT_NE(e.message().find("no space left on device"), std::string::npos) << ctx << ": " << e.ToString();
    EXPECT_FALSE(s->HasUnfinishedCommit()) << ctx << ": the commit failed after its commit point";
    s.reset();
    env.PowerCut();
    expectState(&env, committed, ctx);
    ASSERT_LT(extra, uint64_t{1} << 24);
  }
  EXPECT_GT(failed, 10);

  // Exactly enough room, and the power goes right after the commit point:
  // the replay at open fits.
  for (uint64_t extra = 0;; extra += 4096) {
    MemEnv env;
    std::map<uint32_t, Bytes> committed, want;
    auto s = prepare(&env, extra, &committed, &want);
    // The commit point is the sync after the header write (at offset 0).
    int syncs = 0;
    bool named = false;
    env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t off, uint64_t) -> Error {
      if (op == MemEnv::Op::kSync && named) return syncs++ == 0 ? Error() : Error::New("power lost");
      if (op == MemEnv::Op::kWrite && syncs > 0) return Error::New("power lost");
      if (op == MemEnv::Op::kWrite && off == 0) named = true;
      return Error();
    });
    Error e = s->Commit();
    env.SetFaultHook(nullptr);
    if (syncs == 0) continue;  // no room: failed before its commit point
    EXPECT_TRUE(s->HasUnfinishedCommit());
    s.reset();
    env.PowerCut();
    std::unique_ptr<Storage> r;
    Error oe = Storage::Open(&env, "db", &r);
    ASSERT_TRUE(oe.ok()) << "replay on a full disk: " << oe.ToString();
    EXPECT_TRUE(r->Recovery().replayed);
    for (auto& [p, img] : want) EXPECT_EQ(ReadPage(r.get(), p), img) << p;
    break;
  }
}

TEST(StorageTest, CloseRefusesFurtherUse) {
  MemEnv env;
  auto s = MustOpen(&env);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_FALSE(s->Close().ok());
  EXPECT_FALSE(s->Commit().ok());
  EXPECT_EQ(s->NewPage(), 0u);
}

}  // namespace
}  // namespace orvn::core

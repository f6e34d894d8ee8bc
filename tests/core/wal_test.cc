// ctest-label: storage
#include "DB/core/wal.h"

#include <gtest/gtest.h>

#include <map>

#include "DB/core/env/mem_env.h"
#include "DB/core/storage.h"
#include "tests/core/storage_check.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using namespace testcheck;

TEST(WalFormatTest, TrimmedLength) {
  Bytes b(kPageSize, 0);
  EXPECT_EQ(TrimmedLength(b), 0u);
  b[0] = 1;
  EXPECT_EQ(TrimmedLength(b), 1u);
  b[70] = 1;
  EXPECT_EQ(TrimmedLength(b), 71u);
  b[kPageSize - 1] = 1;
  EXPECT_EQ(TrimmedLength(b), kPageSize);
  EXPECT_EQ(TrimmedLength(Bytes(3, 0)), 0u);
}

// Writes a log by hand on a MemEnv file and names it in the header.
class WalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(File::OpenFile(&env, "db", &f).ok());
    ASSERT_TRUE(newHeader("t", &committed).ok());
    committed.NextFreePage = 20;
    committed.NextTxnID = 5;
    // The committed pages 2..5 hold their old images.
    for (uint32_t p = 2; p <= 5; p++) ASSERT_TRUE(f->WritePageDirect(p, SmallImg(p)).ok());
    next = committed;
    next.NextTxnID = 6;
    next.TableCount = 4;
    // Entry A leaves fewer than 12 bytes on the first log page, so the head
    // of B starts the second page; C is a whole image spanning two pages.
    imgA = FullImg(1);
    std::fill(imgA.begin() + 16328, imgA.end(), 0);
    imgB = SmallImg(2, 200);
    imgC = FullImg(3);
    imgD = Bytes(kPageSize, 0);  // all zero: an empty entry
  }

  void WriteLog(uint64_t txn, std::vector<uint32_t> pages = {10, 11, 15}) {
    WALWriter w(txn);
    w.RecordPage(2, imgA);
    w.RecordPage(3, imgB);
    w.RecordPage(4, imgC);
    w.RecordPage(5, imgD);
    headerImg = next.Encode();
    w.RecordPage(0, headerImg);
    ASSERT_EQ(w.PagesNeeded(), 3u);
    logPages = pages;
    ASSERT_TRUE(w.writeWALPages(f.get(), logPages, 2).ok());
    HeaderPage named = committed;
    named.FirstWALPage = logPages.front();
    named.LastWALPage = logPages.back();
    ASSERT_TRUE(f->WriteHeader(named).ok());
    ASSERT_TRUE(f->sync().ok());
  }

  Bytes DiskPage(uint32_t p) { return Disk(env.Contents("db")).Page(p); }

  Error Recover(RecoveryResult* res) {
    HeaderPage h;
    if (Error e = f->ReadHeader(&h)) return e;
    return RecoverWAL(f.get(), &h, res);
  }

  void ExpectDiscarded(const std::string& ctx) {
    for (uint32_t p = 2; p <= 5; p++) EXPECT_EQ(DiskPage(p), SmallImg(p)) << ctx << " page " << p;
    Disk d(env.Contents("db"));
    HeaderPage want = committed;
    EXPECT_TRUE(d.h == want) << ctx;
    EXPECT_TRUE(env.UnsyncedWrites("db").empty()) << ctx;
  }

  MemEnv env;
  std::unique_ptr<File> f;
  HeaderPage committed, next;
  Bytes imgA, imgB, imgC, imgD, headerImg;
  std::vector<uint32_t> logPages;
};

TEST_F(WalLogTest, EntriesSpanPagesAndHeadsAreNeverSplit) {
  WriteLog(5);
  Bytes p1 = DiskPage(10), p2 = DiskPage(11), p3 = DiskPage(15);
  page::PageHdr h1 = page::PageHdr::Decode(p1.data());
  EXPECT_EQ(h1.Type, page::kPageTypeWal);
  EXPECT_EQ(h1.PageID, 10u);
  EXPECT_EQ(h1.PrePage, 0u);
  EXPECT_EQ(h1.UseSize, 39u + 12 + 16328);
  EXPECT_EQ(util::LoadLE64(&p1[20]), 5u);
  EXPECT_EQ(util::LoadLE32(&p1[28]), 5u);  // entries of the whole log
  EXPECT_EQ(p1[32], 1);
  EXPECT_EQ(util::LoadLE32(&p1[33]), 11u);
  EXPECT_EQ(util::LoadLE16(&p1[37]), 1u);
  EXPECT_EQ(util::LoadLE32(&p1[39]), 2u);
  EXPECT_EQ(util::LoadLE32(&p1[43]), 16328u);
  EXPECT_EQ(util::LoadLE32(&p1[47]), walEntryCrc(5, 2, imgA.data(), 16328));
  // Page 2: B's head at the start of the entry area, then C's head, C's data
  // running on into page 3.
  page::PageHdr h2 = page::PageHdr::Decode(p2.data());
  EXPECT_EQ(h2.PrePage, 10u);
  EXPECT_EQ(h2.UseSize, kPageSize);
  EXPECT_EQ(util::LoadLE32(&p2[20]), 15u);
  EXPECT_EQ(util::LoadLE16(&p2[24]), 2u);
  EXPECT_EQ(util::LoadLE32(&p2[26]), 3u);
  EXPECT_EQ(util::LoadLE32(&p2[30]), 200u);
  EXPECT_EQ(util::LoadLE32(&p2[26 + 12 + 200]), 4u);
  page::PageHdr h3 = page::PageHdr::Decode(p3.data());
  EXPECT_EQ(util::LoadLE32(&p3[20]), 0u);
  EXPECT_EQ(util::LoadLE16(&p3[24]), 2u);  // D and the header start here
  uint32_t restOfC = kPageSize - (kPageSize - (26 + 12 + 200 + 12));
  EXPECT_EQ(Bytes(p3.begin() + 26, p3.begin() + 26 + restOfC), Bytes(imgC.end() - restOfC, imgC.end()));
  EXPECT_EQ(util::LoadLE32(&p3[26 + restOfC]), 5u);
  EXPECT_EQ(util::LoadLE32(&p3[26 + restOfC + 4]), 0u);
  EXPECT_EQ(h3.UseSize, 26 + restOfC + 12 + 12 + TrimmedLength(headerImg));
}

TEST_F(WalLogTest, CompleteLogIsReplayedWhole) {
  WriteLog(5);
  RecoveryResult res;
  ASSERT_TRUE(Recover(&res).ok());
  EXPECT_TRUE(res.replayed);
  EXPECT_EQ(res.pendingLog, logPages);
  EXPECT_EQ(DiskPage(2), imgA);
  EXPECT_EQ(DiskPage(3), imgB);
  EXPECT_EQ(DiskPage(4), imgC);
  EXPECT_EQ(DiskPage(5), imgD);
  Disk d(env.Contents("db"));
  EXPECT_TRUE(d.h == next);
  EXPECT_TRUE(env.UnsyncedWrites("db").empty());
  // Nothing more to do the second time.
  uint64_t ops = env.MutatingOps();
  ASSERT_TRUE(Recover(&res).ok());
  EXPECT_FALSE(res.found);
  EXPECT_EQ(env.MutatingOps(), ops);
}

TEST_F(WalLogTest, LogPastTheHighWaterMarkIsReplayedAndHoldsNothingBack) {
  // Where commits put their log: in pages neither state counts as allocated.
  WriteLog(5, {20, 21, 22});
  RecoveryResult res;
  ASSERT_TRUE(Recover(&res).ok());
  EXPECT_TRUE(res.replayed);
  EXPECT_TRUE(res.pendingLog.empty()) << "nothing to free: the pages were never allocated";
  EXPECT_EQ(DiskPage(2), imgA);
  EXPECT_EQ(DiskPage(4), imgC);
  Disk d(env.Contents("db"));
  EXPECT_TRUE(d.h == next);
  EXPECT_EQ(d.h.NextFreePage, 20u);

  // Discarded, the same: nothing held back.
  SetUp();
  WriteLog(5, {20, 21, 22});
  Bytes b = env.Contents("db");
  b[page::PageOffset(20) + 32] = 0;  // no committed mark
  env.SetContents("db", b);
  ASSERT_TRUE(File::OpenFile(&env, "db", &f).ok());
  ASSERT_TRUE(Recover(&res).ok());
  EXPECT_FALSE(res.replayed);
  EXPECT_TRUE(res.pendingLog.empty());
  ExpectDiscarded("unmarked log past the high-water mark");
}

TEST_F(WalLogTest, ReadErrorFailsRecoveryAndWritesNothing) {
  // A complete, committed log whose pages cannot be read for now: deciding
  // anything would either lose the commit or replay half of it.
  for (uint32_t failing : {10u, 11u, 15u}) {
    SetUp();
    WriteLog(5);
    const Bytes before = env.Contents("db");
    const uint64_t off = page::PageOffset(failing);
    env.SetFaultHook([off](MemEnv::Op op, const std::string&, uint64_t o, uint64_t) {
      return op == MemEnv::Op::kRead && o == off ? Error::New("injected read error") : Error();
    });
    const uint64_t ops = env.MutatingOps();
    RecoveryResult res;
    EXPECT_FALSE(Recover(&res).ok()) << "log page " << failing;
    EXPECT_EQ(env.MutatingOps(), ops) << "log page " << failing;
    EXPECT_EQ(env.Contents("db"), before) << "log page " << failing;

    // Once the page reads again, the log is replayed.
    env.ClearFaults();
    ASSERT_TRUE(Recover(&res).ok());
    EXPECT_TRUE(res.replayed) << "log page " << failing;
    EXPECT_EQ(DiskPage(4), imgC);
    EXPECT_TRUE(Disk(env.Contents("db")).h == next);
  }
}

TEST_F(WalLogTest, DamagedLogsAreDiscardedWhole) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // on the whole file
    uint64_t txn = 5;
  };
  auto at = [](uint32_t pid, uint32_t off) { return page::PageOffset(pid) + off; };
  std::vector<Case> cases = {
      {"checksum of a later entry", [&](Bytes& b) { b[at(11, 26 + 12 + 5)] ^= 1; }},
      {"data of a spanning entry", [&](Bytes& b) { b[at(15, 30)] ^= 1; }},
      {"no committed mark", [&](Bytes& b) { b[at(10, 32)] = 0; }},
      {"log of another transaction", [](Bytes&) {}, 4},
      {"cycle", [&](Bytes& b) { util::StoreLE32(&b[at(11, 20)], 10); }},
      {"next page to itself", [&](Bytes& b) { util::StoreLE32(&b[at(11, 20)], 11); }},
      {"wrong page type", [&](Bytes& b) { b[at(15, 0)] = 5; }},
      {"wrong page id", [&](Bytes& b) { util::StoreLE32(&b[at(15, 4)], 16); }},
      {"entry too long", [&](Bytes& b) { util::StoreLE32(&b[at(11, 30)], 70000); }},
      {"use size too large", [&](Bytes& b) { util::StoreLE32(&b[at(11, 16)], 20000); }},
      {"too many heads", [&](Bytes& b) { util::StoreLE16(&b[at(15, 24)], 900); }},
      {"missing last page", [&](Bytes& b) { b.resize(at(15, 0)); }},
      {"next page past the end", [&](Bytes& b) { util::StoreLE32(&b[at(11, 20)], 4000000); }},
  };
  for (const auto& c : cases) {
    SetUp();
    WriteLog(c.txn);
    Bytes b = env.Contents("db");
    c.damage(b);
    env.SetContents("db", b);
    ASSERT_TRUE(File::OpenFile(&env, "db", &f).ok());
    RecoveryResult res;
    Error e = Recover(&res);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.ToString();
    EXPECT_TRUE(res.found) << c.name;
    EXPECT_FALSE(res.replayed) << c.name;
    ExpectDiscarded(c.name);
    for (uint32_t p : res.pendingLog) {
      EXPECT_LT(p, committed.NextFreePage) << c.name;
      EXPECT_TRUE(p == 10 || p == 11 || p == 15) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Power cuts at every write and sync of a commit.

struct Expect {
  std::map<uint32_t, Bytes> pages;  // pages in use and their images
  uint32_t tableCount = 0;
  uint64_t nextTxn = 0;
};

struct Scenario {
  Expect before, after;
};

// Two commits, then the changes of the commit under test, left uncommitted.
// `bulk` more fresh pages join the commit under test (a long run in place and
// a log of several pages, more than the previous log).
std::unique_ptr<Storage> Prepare(MemEnv& env, Scenario* sc, int bulk = 0) {
  std::unique_ptr<Storage> s;
  EXPECT_TRUE(Storage::Open(&env, "db", &s).ok());
  const page::HandleDb& h = *s;
  for (int i = 0; i < 6; i++) {
    uint32_t p = h.NewPage();
    EXPECT_TRUE(h.SavePage(p, SmallImg(p)).ok());
  }
  s->Header().TableCount = 1;
  EXPECT_TRUE(s->Commit().ok());
  h.FreePage(6);
  EXPECT_TRUE(h.SavePage(2, SmallImg(200)).ok());
  EXPECT_TRUE(s->Commit().ok());
  sc->before.pages = {{2, SmallImg(200)}, {3, SmallImg(3)}, {4, SmallImg(4)}, {5, SmallImg(5)}, {7, SmallImg(7)}};
  sc->before.tableCount = 1;
  sc->before.nextTxn = 2;

  // The commit under test: a full image, a mostly-zero one, a page from the
  // free list, a fresh page, a free, and a header change.
  EXPECT_TRUE(h.SavePage(2, FullImg(300)).ok());
  EXPECT_TRUE(h.SavePage(3, SmallImg(301, 40)).ok());
  uint32_t a = h.NewPage();
  EXPECT_EQ(a, 6u);
  EXPECT_TRUE(h.SavePage(a, FullImg(302)).ok());
  uint32_t b = h.NewPage();
  EXPECT_TRUE(h.SavePage(b, SmallImg(303)).ok());
  h.FreePage(7);
  s->Header().TableCount = 9;
  sc->after.pages = {{2, FullImg(300)}, {3, SmallImg(301, 40)}, {4, SmallImg(4)},
                     {5, SmallImg(5)},  {6, FullImg(302)},      {b, SmallImg(303)}};
  sc->after.tableCount = 9;
  sc->after.nextTxn = 3;
  for (int i = 0; i < bulk; i++) {
    uint32_t p = h.NewPage();
    Bytes img = i % 8 == 0 ? FullImg(400 + i) : SmallImg(400 + i, 1000);
    EXPECT_TRUE(h.SavePage(p, img).ok());
    sc->after.pages[p] = img;
  }
  return s;
}

// Opens the file after a power cut and checks that it holds exactly the old
// or the new state, consistently, and that it keeps working.
void CheckRecovered(MemEnv& env, const Scenario& sc, const std::string& ctx) {
  std::unique_ptr<Storage> s;
  Error e = Storage::Open(&env, "db", &s);
  ASSERT_TRUE(e.ok()) << ctx << ": " << e.ToString();
  Disk d(env.Contents("db"));
  ASSERT_TRUE(d.headerOk) << ctx;
  EXPECT_EQ(d.h.FirstWALPage, 0u) << ctx;
  EXPECT_EQ(d.h.LastWALPage, 0u) << ctx;
  bool isNew = s->Header().TableCount == sc.after.tableCount;
  const Expect& want = isNew ? sc.after : sc.before;
  std::string c = ctx + (isNew ? " (new state)" : " (old state)");
  EXPECT_EQ(s->Header().TableCount, want.tableCount) << c;
  EXPECT_EQ(s->Header().NextTxnID, want.nextTxn) << c;
  std::set<uint32_t> inUse;
  for (const auto& [p, img] : want.pages) {
    inUse.insert(p);
    Bytes got(kPageSize);
    Error re = s->ReadPage(p, got);
    ASSERT_TRUE(re.ok()) << c << " page " << p << ": " << re.ToString();
    EXPECT_TRUE(got == img) << c << ": page " << p << " holds neither state's image";
  }
  std::set<uint32_t> free = CheckFreeList(d, inUse, c);
  for (uint32_t p : s->PendingLog()) {
    EXPECT_EQ(inUse.count(p), 0u) << c << ": log page " << p << " in use";
    EXPECT_EQ(free.count(p), 0u) << c << ": log page " << p << " on the free list";
    EXPECT_LT(p, s->Header().NextFreePage) << c;
  }
  // It keeps working: one more commit, close, reopen.
  Bytes img = SmallImg(999);
  ASSERT_TRUE(s->SavePage(4, img).ok()) << c;
  uint32_t extra = s->NewPage();
  ASSERT_TRUE(s->SavePage(extra, FullImg(998)).ok()) << c;
  ASSERT_TRUE(s->Commit().ok()) << c;
  ASSERT_TRUE(s->Close().ok()) << c;
  s.reset();
  ASSERT_TRUE(Storage::Open(&env, "db", &s).ok()) << c;
  Bytes got(kPageSize);
  ASSERT_TRUE(s->ReadPage(4, got).ok()) << c;
  EXPECT_EQ(got, img) << c;
  ASSERT_TRUE(s->ReadPage(extra, got).ok()) << c;
  EXPECT_EQ(got, FullImg(998)) << c;
  inUse.insert(extra);
  CheckFreeList(Disk(env.Contents("db")), inUse, c + " after another commit");
  ASSERT_TRUE(s->Close().ok());
}

// Which unsynced writes survive a power cut: none; all, the last one torn in
// half; every other one; all but the oldest (writes reach the disk in any
// order until a sync).
enum class Cut { kSyncedOnly, kAllTearLast, kEvenWrites, kAllButFirst };

MemEnv::KeepFn KeepFor(MemEnv& env, Cut cut) {
  size_t n = env.UnsyncedWrites("db").size();
  switch (cut) {
    case Cut::kSyncedOnly:
      return nullptr;
    case Cut::kAllTearLast:
      return [n](const std::string&, size_t i, uint64_t, uint64_t len) { return i + 1 == n ? len / 2 : len; };
    case Cut::kEvenWrites:
      return [](const std::string&, size_t i, uint64_t, uint64_t len) { return i % 2 == 0 ? len : 0; };
    case Cut::kAllButFirst:
      return [](const std::string&, size_t i, uint64_t, uint64_t len) { return i == 0 ? 0 : len; };
  }
  return nullptr;
}

// The commit runs either by Commit or by Close (which also frees the log).
TEST(CrashTest, PowerCutAfterEveryWriteAndSyncOfACommit) {
  for (bool viaClose : {false, true}) {
    for (Cut cut : {Cut::kSyncedOnly, Cut::kAllTearLast, Cut::kEvenWrites, Cut::kAllButFirst}) {
      int sawOld = 0, sawNew = 0;
      for (uint64_t n = 0;; n++) {
        MemEnv env;
        Scenario sc;
        auto s = Prepare(env, &sc);
        uint64_t ops = env.MutatingOps();
        env.CrashAfter(n);
        Error e = viaClose ? s->Close() : s->Commit();
        bool crashed = env.MutatingOps() - ops > n;
        env.PowerCut(KeepFor(env, cut));
        s.reset();
        std::string ctx = std::string(viaClose ? "close" : "commit") + ", cut " +
                          std::to_string(static_cast<int>(cut)) + " after op " + std::to_string(n);
        EXPECT_EQ(e.ok(), !crashed) << ctx << ": " << e.ToString();
        CheckRecovered(env, sc, ctx);
        if (testing::Test::HasFatalFailure()) return;
        std::unique_ptr<Storage> probe;
        // (state was checked above; count which one it was for the summary)
        ASSERT_TRUE(Storage::Open(&env, "db", &probe).ok());
        (probe->Header().TableCount == 9 ? sawNew : sawOld)++;
        ASSERT_TRUE(probe->Close().ok());
        if (!crashed) break;
      }
      EXPECT_GT(sawOld, 0);
      EXPECT_GT(sawNew, 0);
    }
  }
}

TEST(CrashTest, PowerCutDuringABulkCommit) {
  for (Cut cut : {Cut::kSyncedOnly, Cut::kAllTearLast, Cut::kAllButFirst}) {
    for (uint64_t n = 0;; n++) {
      MemEnv env;
      Scenario sc;
      auto s = Prepare(env, &sc, 40);
      uint64_t ops = env.MutatingOps();
      env.CrashAfter(n);
      Error e = s->Commit();
      bool crashed = env.MutatingOps() - ops > n;
      env.PowerCut(KeepFor(env, cut));
      s.reset();
      std::string ctx = "bulk, cut " + std::to_string(static_cast<int>(cut)) + " after op " + std::to_string(n);
      CheckRecovered(env, sc, ctx);
      if (testing::Test::HasFatalFailure()) return;
      if (!crashed) break;
    }
  }
}

// A power cut during the recovery itself: recovering again gives the same
// result.
TEST(CrashTest, PowerCutDuringRecovery) {
  int recoveryCuts = 0;
  for (uint64_t n = 0;; n++) {
    MemEnv env;
    Scenario sc;
    auto s = Prepare(env, &sc);
    uint64_t ops = env.MutatingOps();
    env.CrashAfter(n);
    (void)s->Commit();  // fails when the crash comes in the middle, as intended
    bool crashed = env.MutatingOps() - ops > n;
    env.PowerCut(KeepFor(env, Cut::kAllTearLast));
    s.reset();
    if (!crashed) break;
    Bytes afterCut = env.Contents("db");
    for (uint64_t m = 0;; m++) {
      env.SetContents("db", afterCut);
      env.CrashAfter(m);
      uint64_t rops = env.MutatingOps();
      std::unique_ptr<Storage> r;
      Error e = Storage::Open(&env, "db", &r);
      bool rcrashed = env.MutatingOps() - rops > m;
      r.reset();
      env.PowerCut(KeepFor(env, Cut::kAllTearLast));
      std::string ctx = "commit cut at " + std::to_string(n) + ", recovery cut at " + std::to_string(m);
      CheckRecovered(env, sc, ctx);
      if (testing::Test::HasFatalFailure()) return;
      if (!rcrashed) break;
      recoveryCuts++;
    }
  }
  EXPECT_GT(recoveryCuts, 0) << "no recovery was interrupted";
}

// A log that spans several log pages (whole 16 KiB images) is replayed whole
// when the power goes right after the commit point.
TEST(CrashTest, SpanningLogIsRecoveredWhole) {
  MemEnv env;
  std::unique_ptr<Storage> s;
  ASSERT_TRUE(Storage::Open(&env, "db", &s).ok());
  std::map<uint32_t, Bytes> want;
  // Committed first: pages new to a commit are written ahead, not logged.
  for (int i = 0; i < 6; i++) {
    uint32_t p = s->NewPage();
    want[p] = FullImg(p);
    EXPECT_TRUE(s->SavePage(p, SmallImg(p)).ok());
  }
  ASSERT_TRUE(s->Commit().ok());
  for (auto& [p, img] : want) EXPECT_TRUE(s->SavePage(p, img).ok());
  // The first sync of this commit is its commit point; stop everything after it.
  int syncs = 0;
  env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t, uint64_t) -> Error {
    if (op == MemEnv::Op::kSync) return syncs++ == 0 ? Error() : Error::New("power lost");
    if (op == MemEnv::Op::kWrite && syncs > 0) return Error::New("power lost");
    return Error();
  });
  EXPECT_FALSE(s->Commit().ok());
  EXPECT_TRUE(s->HasUnfinishedCommit());
  EXPECT_GE(s->LastCommit().logPages, 6u);
  env.ClearFaults();
  env.PowerCut();
  s.reset();
  ASSERT_TRUE(Storage::Open(&env, "db", &s).ok());
  EXPECT_TRUE(s->Recovery().replayed);
  EXPECT_TRUE(s->PendingLog().empty()) << "the log lay past the high-water mark: nothing to free";
  for (auto& [p, img] : want) {
    Bytes got(kPageSize);
    ASSERT_TRUE(s->ReadPage(p, got).ok());
    EXPECT_EQ(got, img) << p;
  }
}

// A commit that failed after its commit point is durable: it says so, reads
// see it, the handle takes no more commits, and the next open finishes it.
TEST(CrashTest, CommitFailingAfterItsCommitPointIsFinishedByTheNextOpen) {
  MemEnv env;
  std::unique_ptr<Storage> s;
  ASSERT_TRUE(Storage::Open(&env, "db", &s).ok());
  uint32_t p = s->NewPage();
  EXPECT_TRUE(s->SavePage(p, SmallImg(1)).ok());
  ASSERT_TRUE(s->Commit().ok());
  EXPECT_TRUE(s->SavePage(p, FullImg(1)).ok());
  int syncs = 0;
  env.SetFaultHook([&](MemEnv::Op op, const std::string&, uint64_t, uint64_t) -> Error {
    if (op == MemEnv::Op::kSync) syncs++;
    if (op == MemEnv::Op::kWrite && syncs == 1) return Error::New("disk full");
    return Error();
  });
  Error e = s->Commit();
  ASSERT_TRUE(IsCommittedButFailed(e)) << e.ToString();
  EXPECT_NE(e.message().find("disk full"), std::string::npos);
  EXPECT_TRUE(s->HasUnfinishedCommit());
  env.ClearFaults();
  Bytes got(kPageSize);
  ASSERT_TRUE(s->ReadPage(p, got).ok());
  EXPECT_EQ(got, FullImg(1));
  EXPECT_TRUE(IsCommittedButFailed(s->Commit()));
  (void)s->Close();
  s.reset();
  ASSERT_TRUE(Storage::Open(&env, "db", &s).ok());
  EXPECT_TRUE(s->Recovery().replayed);
  ASSERT_TRUE(s->ReadPage(p, got).ok());
  EXPECT_EQ(got, FullImg(1));
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(Disk(env.Contents("db")).Page(p), FullImg(1));
}

}  // namespace
}  // namespace orvn::core

// ctest-label: storage
#include "DB/core/env/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DB/core/env/mem_env.h"

namespace orvn::env {
namespace {

using util::Bytes;

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// The same contract, checked on the real file system and on MemEnv.
void CheckFileContract(Env* env, const std::string& path) {
  (void)env->DeleteFile(path);  // may not exist
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env->OpenFile(path, &f).ok());
  uint64_t size = 1;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(f->WriteAt(10, Fill(5, 7)).ok());
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 15u);
  Bytes got(15);
  ASSERT_TRUE(f->ReadAt(0, got).ok());
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[14], 7);
  Bytes past(2);
  EXPECT_FALSE(f->ReadAt(14, past).ok()) << "a read running past the end is an error";
  Bytes a = Fill(3, 1), b = Fill(4, 2);
  std::span<const uint8_t> pieces[] = {a, b};
  ASSERT_TRUE(f->WriteAtV(20, pieces).ok());
  Bytes v(7);
  ASSERT_TRUE(f->ReadAt(20, v).ok());
  EXPECT_EQ(v, (Bytes{1, 1, 1, 2, 2, 2, 2}));
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->Close().ok());
  // Reopening does not truncate.
  ASSERT_TRUE(env->OpenFile(path, &f).ok());
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 27u);
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(env->FileExists(path));
  EXPECT_TRUE(env->DeleteFile(path).ok());
  EXPECT_FALSE(env->FileExists(path));
}

// Holes: a length extended by Truncate and a punched range read as zeros
// and give their space back (`allocated` tells the space a file takes);
// Allocate changes no byte and no length.
void CheckSparseContract(Env* env, const std::string& path, const std::function<uint64_t()>& allocated) {
  (void)env->DeleteFile(path);  // left by an earlier run, or not there
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env->OpenFile(path, &f).ok());
  constexpr uint64_t kMiB = 1 << 20;
  ASSERT_TRUE(f->WriteAt(0, Fill(4096, 5)).ok());
  ASSERT_TRUE(f->Truncate(4 * kMiB).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 4 * kMiB);
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_LT(allocated(), kMiB) << "the extension is a hole";
  Bytes got(8192);
  ASSERT_TRUE(f->ReadAt(2 * kMiB, got).ok());
  EXPECT_EQ(got, Fill(8192, 0));

  ASSERT_TRUE(f->WriteAt(kMiB, Fill(2 * kMiB, 9)).ok());
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_GE(allocated(), 2 * kMiB);
  ASSERT_TRUE(f->Allocate(0, 4 * kMiB).ok());
  ASSERT_TRUE(f->ReadAt(kMiB - 4096, got).ok());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4096), Fill(4096, 0));
  EXPECT_EQ(Bytes(got.begin() + 4096, got.end()), Fill(4096, 9));
  // A punch that is not block-aligned zeros exactly its range.
  ASSERT_TRUE(f->PunchHole(kMiB + 100, 2 * kMiB - 200).ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 4 * kMiB) << "a punch keeps the length";
  Bytes edge(200);
  ASSERT_TRUE(f->ReadAt(kMiB + 50, edge).ok());
  EXPECT_EQ(Bytes(edge.begin(), edge.begin() + 50), Fill(50, 9));
  EXPECT_EQ(Bytes(edge.begin() + 50, edge.end()), Fill(150, 0));
  Bytes tail(150);  // the punch ends 100 bytes before the data does
  ASSERT_TRUE(f->ReadAt(3 * kMiB - 150, tail).ok());
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 50), Fill(50, 0));
  EXPECT_EQ(Bytes(tail.begin() + 50, tail.end()), Fill(100, 9));
  EXPECT_TRUE(f->Close().ok());
  EXPECT_TRUE(env->DeleteFile(path).ok());
}

TEST(EnvTest, PosixFileContract) {
  char tmpl[] = "/tmp/orvn_env_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  CheckFileContract(Env::Default(), std::string(tmpl) + "/f");
  rmdir(tmpl);
}

TEST(EnvTest, MemFileContract) {
  MemEnv env;
  CheckFileContract(&env, "f");
}

// Exclusive creation: of several threads racing to create one name, exactly
// one gets the file; a name that exists is refused, its file untouched. A
// directory sync is accepted.
void CheckExclusiveCreation(Env* env, const std::string& dir) {
  const std::string path = dir + "/x";
  (void)env->DeleteFile(path);
  constexpr int kRacers = 8;
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; i++) {
    racers.emplace_back([&, i] {
      std::unique_ptr<RandomAccessFile> f;
      Error e = env->CreateFileExclusive(path, &f);
      if (e.Is(ErrFileExists)) {
        refused++;
        return;
      }
      ASSERT_TRUE(e.ok()) << e.ToString();
      won++;
      EXPECT_TRUE(f->WriteAt(0, Fill(3, static_cast<uint8_t>(i + 1))).ok());
      EXPECT_TRUE(f->Close().ok());
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kRacers - 1);
  std::unique_ptr<RandomAccessFile> f;
  EXPECT_TRUE(env->CreateFileExclusive(path, &f).Is(ErrFileExists));
  ASSERT_TRUE(env->OpenFileReadOnly(path, &f).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 3u) << "a refused creation changed the file";
  ASSERT_TRUE(f->Close().ok());
  Error synced = env->SyncDir(dir);
  EXPECT_TRUE(synced.ok()) << synced.ToString();
  EXPECT_TRUE(env->DeleteFile(path).ok());
}

TEST(EnvTest, PosixExclusiveCreation) {
  char tmpl[] = "/tmp/orvn_env_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  CheckExclusiveCreation(Env::Default(), tmpl);
  rmdir(tmpl);
}

TEST(EnvTest, MemExclusiveCreation) {
  MemEnv env;
  CheckExclusiveCreation(&env, "d");
}

// With names lost unless their directory is synced, a power cut removes the
// files created since the last sync of their directory, and only those.
TEST(MemEnvTest, PowerCutLosesNamesNotSynced) {
  MemEnv env;
  env.LoseUnsyncedNames(true);
  env.SetContents("d/old", Fill(3, 1));
  for (const char* path : {"d/synced", "d/new", "e/other"}) {
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(env.OpenFile(path, &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(3, 2)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->Close().ok());
    if (std::string(path) == "d/synced") {
      ASSERT_TRUE(env.SyncDir("d").ok());
    }
  }
  env.PowerCut();
  EXPECT_TRUE(env.FileExists("d/old"));
  EXPECT_TRUE(env.FileExists("d/synced"));
  EXPECT_FALSE(env.FileExists("d/new"));
  EXPECT_FALSE(env.FileExists("e/other"));
}

TEST(EnvTest, PosixSparseContract) {
  char tmpl[] = "/var/tmp/orvn_env_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f";
  // Only where the file system can punch holes (most Linux ones can).
  {
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(8192, 1)).ok());
    if (f->PunchHole(0, 4096).Is(ErrNotSupported)) {
      rmdir(tmpl);
      GTEST_SKIP() << "the file system under /var/tmp cannot punch holes";
    }
  }
  CheckSparseContract(Env::Default(), path, [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  });
  ::unlink(path.c_str());
  rmdir(tmpl);
}

TEST(EnvTest, MemSparseContract) {
  MemEnv env;
  CheckSparseContract(&env, "f", [&] { return env.AllocatedBytes("f"); });
}

// Unsynced punches and length changes are kept or lost whole by a power cut;
// with a space limit, a write that needs more space fails and changes
// nothing, while writes over space already taken and punches still work.
TEST(MemEnvTest, PunchesSurviveOrVanishWholeAndSpaceRunsOut) {
  for (bool keep : {false, true}) {
    MemEnv env;
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(env.OpenFile("db", &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(16384, 3)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->PunchHole(4096, 8192).ok());
    ASSERT_TRUE(f->Truncate(32768).ok());
    env.PowerCut([keep](const std::string&, size_t, uint64_t, uint64_t len) -> uint64_t { return keep ? len + 1 : 0; });
    // Built at its final length: g++ 12 at -O3 takes the growth of a
    // vector by resize() for an out-of-bounds copy (-Warray-bounds).
    Bytes want(keep ? 32768 : 16384, 0);
    std::fill(want.begin(), want.begin() + 16384, 3);
    if (keep) std::fill(want.begin() + 4096, want.begin() + 12288, 0);
    EXPECT_EQ(env.Contents("db"), want) << keep;
    EXPECT_EQ(env.AllocatedBytes("db"), keep ? 8192u : 16384u) << keep;
  }
  MemEnv env;
  env.SetSpaceLimit(3 * 4096);
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(8192, 1)).ok());
  ASSERT_TRUE(f->Truncate(40000).ok()) << "a hole takes no space";
  Error e = f->WriteAt(16384, Fill(8192, 2));
  EXPECT_NE(e.message().find("no space left on device"), std::string::npos) << e.ToString();
  EXPECT_FALSE(f->Allocate(16384, 8192).ok());
  ASSERT_TRUE(f->Allocate(8192, 4096).ok());
  ASSERT_TRUE(f->WriteAt(8192, Fill(4096, 4)).ok()) << "into the reserved block";
  EXPECT_FALSE(f->WriteAt(20000, Fill(1, 4)).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(100, 6)).ok()) << "over space already taken";
  ASSERT_TRUE(f->PunchHole(0, 4096).ok());
  ASSERT_TRUE(f->WriteAt(20000, Fill(1, 4)).ok()) << "the punch gave a block back";
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 40000u);
}

// Locks between handles of one Env: each handle stands for one opener, as a
// handle of another process would.
void CheckLockContract(Env* env, const std::string& path) {
  (void)env->DeleteFile(path);  // may not exist
  {
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(env->OpenFile(path, &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(8, 1)).ok());
  }
  auto open = [&](bool writer, std::unique_ptr<RandomAccessFile>* out) {
    Error e = writer ? env->OpenFile(path, out) : env->OpenFileReadOnly(path, out);
    EXPECT_TRUE(e.ok()) << e.ToString();
  };
  struct Case {
    bool firstExclusive, secondExclusive, allowed;
  };
  const Case cases[] = {
      {true, true, false},    // writer + writer
      {true, false, false},   // writer, then reader
      {false, true, false},   // reader, then writer
      {false, false, true},   // reader + reader
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << (c.firstExclusive ? "exclusive" : "shared") << ", second "
                                    << (c.secondExclusive ? "exclusive" : "shared"));
    std::unique_ptr<RandomAccessFile> a, b;
    open(c.firstExclusive, &a);
    open(c.secondExclusive, &b);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Lock(c.firstExclusive).ok());
    Error e = b->Lock(c.secondExclusive);
    if (c.allowed) {
      EXPECT_TRUE(e.ok()) << e.ToString();
    } else {
      EXPECT_EQ(e, ErrLocked) << e.ToString();
      EXPECT_EQ(e.message(), "database is locked");
      // The refused handle is still a working handle, only without a lock.
      Bytes got(8);
      EXPECT_TRUE(b->ReadAt(0, got).ok());
      // Closing the holder releases the lock at once.
      ASSERT_TRUE(a->Close().ok());
      e = b->Lock(c.secondExclusive);
      EXPECT_TRUE(e.ok()) << e.ToString();
    }
  }
  // A handle destroyed without Close releases its lock too.
  {
    std::unique_ptr<RandomAccessFile> a;
    open(true, &a);
    ASSERT_TRUE(a->Lock(true).ok());
  }
  std::unique_ptr<RandomAccessFile> c;
  open(true, &c);
  EXPECT_TRUE(c->Lock(true).ok());
  // Closing an unlocked handle of the file leaves the holder's lock alone.
  {
    std::unique_ptr<RandomAccessFile> other;
    open(false, &other);
    ASSERT_TRUE(other->Close().ok());
  }
  std::unique_ptr<RandomAccessFile> d;
  open(false, &d);
  EXPECT_EQ(d->Lock(false), ErrLocked);
  c.reset();
  d.reset();
  EXPECT_TRUE(env->DeleteFile(path).ok());
}

TEST(EnvTest, PosixLockContract) {
  char tmpl[] = "/tmp/orvn_env_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  CheckLockContract(Env::Default(), std::string(tmpl) + "/f");
  rmdir(tmpl);
}

TEST(EnvTest, MemLockContract) {
  MemEnv env;
  CheckLockContract(&env, "f");
}

TEST(MemEnvTest, PowerCutAndDeleteReleaseLocks) {
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f, g;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->Lock(true).ok());
  env.PowerCut();  // the holder's process is gone
  ASSERT_TRUE(env.OpenFile("db", &g).ok());
  EXPECT_TRUE(g->Lock(true).ok());
  // The dead handle's end must not release the live one's lock.
  f.reset();
  std::unique_ptr<RandomAccessFile> h;
  ASSERT_TRUE(env.OpenFile("db", &h).ok());
  EXPECT_EQ(h->Lock(false), ErrLocked);
  // A file deleted and made anew starts unlocked.
  ASSERT_TRUE(env.DeleteFile("db").ok());
  ASSERT_TRUE(env.OpenFile("db", &h).ok());
  EXPECT_TRUE(h->Lock(true).ok());
  g.reset();
  std::unique_ptr<RandomAccessFile> i;
  ASSERT_TRUE(env.OpenFile("db", &i).ok());
  EXPECT_EQ(i->Lock(true), ErrLocked) << "the old file's handle released the new file's lock";
}

TEST(MemEnvTest, CopiedFilesAreIndependentAndCutsReadAsZerosWhenRegrown) {
  // Files keep their bytes in shared chunks; no write may show through to a
  // copy, and bytes cut off must not come back.
  MemEnv a;
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + 1);
  a.SetContents("f", big);
  MemEnv b;
  b.CopyFileFrom(a, "f", "g");
  EXPECT_EQ(b.Contents("g"), big);

  std::unique_ptr<RandomAccessFile> fa, fb;
  ASSERT_TRUE(a.OpenFile("f", &fa).ok());
  ASSERT_TRUE(b.OpenFile("g", &fb).ok());
  // A write across chunk boundaries, in each file.
  ASSERT_TRUE(fa->WriteAt(16380, Fill(40000, 0xaa)).ok());
  ASSERT_TRUE(fb->WriteAt(50, Fill(3, 0xbb)).ok());
  Bytes wantA = big, wantB = big;
  std::fill(wantA.begin() + 16380, wantA.begin() + 56380, 0xaa);
  std::fill(wantB.begin() + 50, wantB.begin() + 53, 0xbb);
  EXPECT_EQ(a.Contents("f"), wantA);
  EXPECT_EQ(b.Contents("g"), wantB);
  Bytes got(40010);
  ASSERT_TRUE(fa->ReadAt(16375, got).ok());
  EXPECT_EQ(got, Bytes(wantA.begin() + 16375, wantA.begin() + 56385));

  // Synced bytes survive a power cut, later ones do not, in the copy alone.
  ASSERT_TRUE(fb->Sync().ok());
  ASSERT_TRUE(fb->WriteAt(60, Fill(2, 0xcc)).ok());
  b.PowerCut();
  EXPECT_EQ(b.Contents("g"), wantB);
  EXPECT_EQ(a.Contents("f"), wantA);

  // Patches and cuts are durable; a cut file grown again reads zeros there.
  b.PatchContents("g", 99990, Fill(20, 0xdd));
  wantB.resize(100010);
  std::fill(wantB.begin() + 99990, wantB.end(), 0xdd);
  EXPECT_EQ(b.Contents("g"), wantB);
  b.ResizeContents("g", 20000);
  b.PowerCut();
  ASSERT_TRUE(b.OpenFile("g", &fb).ok());
  ASSERT_TRUE(fb->WriteAt(70000, Fill(1, 0xee)).ok());
  wantB.resize(20000);
  wantB.resize(70001, 0);
  wantB[70000] = 0xee;
  EXPECT_EQ(b.Contents("g"), wantB);
  EXPECT_EQ(a.Contents("f"), wantA);
}

TEST(MemEnvTest, PowerCutKeepsOnlySyncedWritesAndKillsHandles) {
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(4, 1)).ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(2, 9)).ok());
  ASSERT_TRUE(f->WriteAt(8, Fill(2, 5)).ok());
  EXPECT_EQ(env.UnsyncedWrites("db").size(), 2u);
  env.PowerCut();
  EXPECT_EQ(env.Contents("db"), Fill(4, 1));
  Bytes buf(1);
  EXPECT_FALSE(f->ReadAt(0, buf).ok()) << "handles opened before the cut are dead";
}

TEST(MemEnvTest, PowerCutCanKeepAndTearChosenWrites) {
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(4, 1)).ok());
  ASSERT_TRUE(f->WriteAt(4, Fill(4, 2)).ok());
  ASSERT_TRUE(f->WriteAt(8, Fill(4, 3)).ok());
  // Drop the first, keep the second, tear the third after one byte.
  env.PowerCut([](const std::string&, size_t i, uint64_t, uint64_t len) -> uint64_t {
    return i == 0 ? 0 : (i == 1 ? len : 1);
  });
  EXPECT_EQ(env.Contents("db"), (Bytes{0, 0, 0, 0, 2, 2, 2, 2, 3}));
}

// A random cut keeps any subset of the unsynced 4096-byte blocks: a 16 KiB
// write may survive in some of its blocks only, and the cut is repeatable
// from its seed. Over many seeds every block is seen both kept and lost,
// synced bytes always survive, and a block holds only bytes ever written to
// it.
TEST(MemEnvTest, RandomCutsKeepAnySubsetOfUnsyncedBlocks) {
  auto run = [](uint64_t seed) {
    MemEnv env;
    std::unique_ptr<RandomAccessFile> f;
    EXPECT_TRUE(env.OpenFile("db", &f).ok());
    EXPECT_TRUE(f->WriteAt(0, Fill(4096, 1)).ok());
    EXPECT_TRUE(f->Sync().ok());
    EXPECT_TRUE(f->WriteAt(4096, Fill(16384, 2)).ok());  // one page: four blocks
    EXPECT_TRUE(f->WriteAt(0, Fill(4096, 3)).ok());
    env.PowerCutRandom(seed);
    return env.Contents("db");
  };
  std::set<std::vector<bool>> patterns;
  for (uint64_t seed = 0; seed < 200; seed++) {
    const Bytes got = run(seed);
    EXPECT_EQ(got, run(seed)) << "seed " << seed << " replays the same cut";
    ASSERT_GE(got.size(), 4096u);
    EXPECT_TRUE(got[0] == 1 || got[0] == 3) << "the first block is the synced or the rewritten one";
    std::vector<bool> kept;
    for (uint64_t b = 1; b <= 4; b++) {
      const uint64_t off = b * 4096;
      const bool has = got.size() > off && got[off] == 2;
      for (uint64_t i = off; has && i < off + 4096; i++) ASSERT_EQ(got[i], 2) << "a block is kept whole";
      for (uint64_t i = off; !has && i < std::min<uint64_t>(got.size(), off + 4096); i++) ASSERT_EQ(got[i], 0);
      kept.push_back(has);
    }
    patterns.insert(kept);
  }
  EXPECT_GT(patterns.size(), 8u) << "the page is torn at many block boundaries";
  EXPECT_TRUE(patterns.count({false, false, false, false}));
  EXPECT_TRUE(patterns.count({true, true, true, true}));
}

// With failed syncs dropping data, a sync that fails by injection loses
// part of what it covered for good: the next sync succeeds, reads go on
// seeing the bytes, and a power cut shows they never reached the disk.
TEST(MemEnvTest, AFailedSyncCanDropWhatItCoveredAndTheNextSyncSucceeds) {
  int dropped = 0, kept = 0;
  for (uint64_t seed = 0; seed < 40; seed++) {
    MemEnv env;
    env.SetFailedSyncDrops(true, seed);
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(env.OpenFile("db", &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(4096, 1)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(4096, 2)).ok());
    env.FailNth(MemEnv::Op::kSync, 1);
    ASSERT_FALSE(f->Sync().ok());
    ASSERT_TRUE(f->WriteAt(4096, Fill(10, 3)).ok());
    ASSERT_TRUE(f->Sync().ok()) << "the next sync reports success";
    Bytes b(1);
    ASSERT_TRUE(f->ReadAt(0, b).ok());
    EXPECT_EQ(b[0], 2) << "the cache still shows the dropped bytes";
    env.PowerCut();
    const Bytes got = env.Contents("db");
    ASSERT_EQ(got.size(), 4106u) << "the write after the failure was synced";
    EXPECT_EQ(got[4096], 3);
    (got[0] == 1 ? dropped : kept)++;
    EXPECT_TRUE(got[0] == 1 || got[0] == 2);
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(kept, 0);
  // Off (the default), a failed sync leaves its writes unsynced.
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(4, 1)).ok());
  env.FailNth(MemEnv::Op::kSync, 1);
  ASSERT_FALSE(f->Sync().ok());
  ASSERT_TRUE(f->Sync().ok());
  env.PowerCut();
  EXPECT_EQ(env.Contents("db"), Fill(4, 1));
}

// A failed sync drops data blocks, never the file system's own records:
// a truncation and a punched hole it covered take effect on the disk. Had
// they been dropped, a later extension of the file would show the bytes
// the truncation had cut off, which no file system does.
TEST(MemEnvTest, AFailedSyncKeepsTheLengthChangesAndHolesItCovered) {
  for (uint64_t seed = 0; seed < 40; seed++) {
    SCOPED_TRACE(seed);
    MemEnv env;
    env.SetFailedSyncDrops(true, seed);
    std::unique_ptr<RandomAccessFile> f;
    ASSERT_TRUE(env.OpenFile("db", &f).ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(3 * 4096, 5)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->PunchHole(0, 4096).ok());
    ASSERT_TRUE(f->Truncate(4096 * 2).ok());
    env.FailNth(MemEnv::Op::kSync, 1);
    ASSERT_FALSE(f->Sync().ok());
    ASSERT_TRUE(f->Truncate(4096 * 3).ok());
    ASSERT_TRUE(f->Sync().ok());
    env.PowerCut();
    Bytes want = Fill(3 * 4096, 5);
    std::fill(want.begin(), want.begin() + 4096, 0);
    std::fill(want.begin() + 2 * 4096, want.end(), 0);
    EXPECT_EQ(env.Contents("db"), want);
  }
}

TEST(MemEnvTest, WritesPastTheSizeLimitFailAndChangeNothing) {
  // A damaged page number can put a write terabytes into the file: it must
  // fail like a file system's "file too large", not exhaust memory.
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(4, 1)).ok());
  for (uint64_t off : {MemEnv::kMaxFileSize - 2, MemEnv::kMaxFileSize + 1, uint64_t{70} << 40, UINT64_MAX - 1}) {
    SCOPED_TRACE(off);
    EXPECT_FALSE(f->WriteAt(off, Fill(4, 9)).ok());
  }
  EXPECT_EQ(env.Contents("db"), Fill(4, 1));
  EXPECT_EQ(env.UnsyncedWrites("db").size(), 1u);
}

TEST(MemEnvTest, FailNthOnceOrForGood) {
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  env.FailNth(MemEnv::Op::kWrite, 2);
  EXPECT_TRUE(f->WriteAt(0, Fill(1, 1)).ok());
  EXPECT_FALSE(f->WriteAt(1, Fill(1, 1)).ok());
  EXPECT_TRUE(f->WriteAt(2, Fill(1, 1)).ok());
  env.FailNth(MemEnv::Op::kSync, 1, /*sticky=*/true);
  EXPECT_FALSE(f->Sync().ok());
  EXPECT_FALSE(f->Sync().ok());
  env.ClearFaults();
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_EQ(env.Contents("db"), (Bytes{1, 0, 1}));
}

TEST(MemEnvTest, CrashAfterStopsTheWorldMidway) {
  MemEnv env;
  std::unique_ptr<RandomAccessFile> f;
  ASSERT_TRUE(env.OpenFile("db", &f).ok());
  env.CrashAfter(1);
  EXPECT_TRUE(f->WriteAt(0, Fill(1, 1)).ok());
  EXPECT_FALSE(f->Sync().ok());
  EXPECT_FALSE(f->WriteAt(1, Fill(1, 1)).ok());
  env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
  EXPECT_EQ(env.Contents("db"), Fill(1, 1));
}

TEST(TimerTest, FiresOnceAndCanBeRearmedOrStopped) {
  auto t = NewThreadTimer();
  std::atomic<int> fired{0};
  t->Schedule(50'000'000, [&] { fired++; });
  t->Schedule(20'000'000, [&] { fired += 10; });  // replaces the first
  // Wait for it (generously: a loaded machine may run the timer late), then
  // long enough for the replaced one to have fired had it not been replaced.
  for (int i = 0; i < 5000 && fired.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired.load(), 10);
  t->Schedule(20'000'000, [&] { fired += 100; });
  EXPECT_TRUE(t->Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(fired.load(), 10);
  EXPECT_FALSE(t->Stop());
  t->Shutdown();
}

TEST(TimerTest, StopNeverWaitsForARunningCallback) {
  auto t = NewThreadTimer();
  std::mutex mu;
  std::atomic<bool> started{false}, done{false};
  std::unique_lock<std::mutex> held(mu);
  t->Schedule(1'000'000, [&] {
    started = true;
    std::lock_guard<std::mutex> g(mu);  // blocks while the test holds mu
    done = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t->Stop();                               // must return although the callback is blocked
  t->Schedule(1'000'000'000, [] {});       // re-arming must not wait either
  held.unlock();
  t->Shutdown();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace orvn::env

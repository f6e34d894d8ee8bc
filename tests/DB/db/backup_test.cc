// ctest-label: storage
// Copies of an open database: the copy holds exactly one committed state,
// whatever is written and committed while it is taken, and checks sound.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/env/mem_env.h"
#include "orvn/db.h"
#include "orvn/table.h"

namespace app {

struct Entry : orvn::DB::BaseModel {
  int64_t Value = 0;
  std::string Note;
};
ORVN_MODEL(Entry, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Value, "8byte"), ORVN_FIELD(Note, "64byte"))

}  // namespace app

namespace orvn::DB {
namespace {

using app::Entry;
using Model = std::map<uint64_t, std::pair<int64_t, std::string>>;

std::unique_ptr<DB> MustOpen(env::Env* env, const std::string& path) {
  auto [db, err] = DB::Open(env, path);
  EXPECT_FALSE(err) << err.ToString();
  if (db) db->SetAutoCommitDelay(0);
  return std::move(db);
}

Table<Entry> MustUse(DB& db) {
  auto [t, err] = UseTable<Entry>(db, "entries");
  EXPECT_FALSE(err) << err.ToString();
  return t;
}

Model Contents(const Table<Entry>& t) {
  Model m;
  EXPECT_FALSE(t.ForEach([&](const Entry& e) { m[e.ID] = {e.Value, e.Note}; }));
  return m;
}

// No corruption and no leaked page.
void ExpectSound(env::Env* env, const std::string& path) {
  core::CheckReport report;
  ASSERT_FALSE(core::CheckFile(env, path, &report)) << path;
  for (const auto& p : report.problems) EXPECT_FALSE(p.corruption) << path << ": page " << p.page << ": " << p.message;
  EXPECT_EQ(report.pages.leaked, 0u) << path;
  EXPECT_FALSE(report.pendingLog) << path;
}

Model ContentsOf(env::Env* env, const std::string& path) {
  auto db = MustOpen(env, path);
  if (!db) return {};
  Model m = Contents(MustUse(*db));
  EXPECT_FALSE(db->Close());
  return m;
}

std::string Note(uint64_t i) { return "note " + std::to_string(i) + std::string(i % 40, '.'); }

// Writes between the steps, committed or not: the copy is the state of the
// last commit before its last step, pages rewritten after they were copied
// included, changes not committed left out.
TEST(BackupTest, CopyIsTheLastCommitBeforeItsLastStep) {
  env::MemEnv env;
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  Model committed;
  for (uint64_t i = 1; i <= 300; i++) {
    Entry e;
    e.Value = static_cast<int64_t>(i) * 10;
    e.Note = Note(i);
    ASSERT_FALSE(t.Insert(&e));
    committed[e.ID] = {e.Value, e.Note};
  }
  ASSERT_FALSE(db->Commit());
  Model working = committed;

  int calls = 0;
  uint64_t lastDone = 0, lastTotal = 0;
  // The committed state when the step before a call ended.
  Model atStep;
  core::BackupOptions opt;
  opt.stepPages = 4;
  opt.progress = [&](uint64_t done, uint64_t total) {
    atStep = committed;
    lastDone = done;
    lastTotal = total;
    const uint64_t id = static_cast<uint64_t>(1 + (calls * 97) % 290);
    calls++;
    // Rewrites pages copied before and after this point, grows the file,
    // and deletes.
    Entry e;
    e.ID = id;
    e.Value = -calls;
    e.Note = "changed " + std::to_string(calls);
    if (working.count(id)) {
      ASSERT_FALSE(t.Update(e));
      working[id] = {e.Value, e.Note};
    }
    Entry added;
    added.Value = 7;
    added.Note = std::string(60, 'x');
    ASSERT_FALSE(t.Insert(&added));
    working[added.ID] = {added.Value, added.Note};
    if (calls % 3 == 0 && working.count(id + 1)) {
      ASSERT_FALSE(t.Delete(id + 1));
      working.erase(id + 1);
    }
    // Every other round stays uncommitted until the next one.
    if (calls % 2 == 1) {
      ASSERT_FALSE(db->Commit());
      committed = working;
    }
  };
  ASSERT_FALSE(db->Backup("copy.db", opt));
  EXPECT_GT(calls, 10) << "the copy was taken in steps";
  EXPECT_EQ(lastDone, lastTotal);
  EXPECT_NE(atStep, Model());
  ExpectSound(&env, "copy.db");
  EXPECT_EQ(ContentsOf(&env, "copy.db"), atStep);
  // The source goes on.
  ASSERT_FALSE(db->Commit());
  EXPECT_EQ(Contents(t), working);
  ASSERT_FALSE(db->Close());
}

// A writer commits batches on another thread while copies are taken: each
// copy checks sound and holds the state of exactly one of its commits (batch
// k: rows 1 .. 5k, row 1 holding k, every other row three times its id), one
// no older than the copy's start.
TEST(BackupTest, ConcurrentCommitsEachCopyHoldsOneCommit) {
  env::MemEnv env;
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  std::atomic<int64_t> batches{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t k = 1; k <= 400 && !stop; k++) {
      for (int i = 0; i < 5; i++) {
        Entry e;
        e.Note = "row";
        ASSERT_FALSE(t.Insert(&e));
        e.Value = e.ID == 1 ? k : static_cast<int64_t>(e.ID) * 3;
        ASSERT_FALSE(t.Update(e));
      }
      Entry first;
      first.ID = 1;
      first.Value = k;
      first.Note = "row";
      ASSERT_FALSE(t.Update(first));
      ASSERT_FALSE(db->Commit());
      batches = k;
    }
  });
  while (batches < 20) std::this_thread::yield();
  for (int c = 0; c < 3; c++) {
    const std::string path = "copy" + std::to_string(c) + ".db";
    const int64_t before = batches;
    core::BackupOptions opt;
    opt.stepPages = 2;
    ASSERT_FALSE(db->Backup(path, opt)) << path;
    // The counter follows the commit: one more may be in the copy.
    const int64_t after = batches + 1;
    ExpectSound(&env, path);
    const Model copy = ContentsOf(&env, path);
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(copy.size() % 5, 0u) << path;
    const int64_t k = static_cast<int64_t>(copy.size() / 5);
    EXPECT_GE(k, before) << path;
    EXPECT_LE(k, after) << path;
    uint64_t id = 0;
    for (const auto& [rid, row] : copy) {
      EXPECT_EQ(rid, ++id) << path;
      EXPECT_EQ(row.first, rid == 1 ? k : static_cast<int64_t>(rid) * 3) << path << " row " << rid;
    }
  }
  stop = true;
  writer.join();
  ASSERT_FALSE(db->Close());
}

TEST(BackupTest, Refusals) {
  env::MemEnv env;
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  Entry e;
  e.Value = 5;
  ASSERT_FALSE(t.Insert(&e));
  ASSERT_FALSE(db->Commit());

  // An existing file is never written: not another file, not the database.
  {
    std::unique_ptr<env::RandomAccessFile> f;
    ASSERT_FALSE(env.OpenFile("taken.db", &f));
    const uint8_t mine[] = {1, 2, 3};
    ASSERT_FALSE(f->WriteAt(0, mine));
    ASSERT_FALSE(f->Close());
  }
  for (const char* path : {"taken.db", "src.db"}) {
    util::Error err = db->Backup(path);
    EXPECT_TRUE(err.Is(core::ErrBackupTargetExists)) << err.ToString();
    EXPECT_EQ(err.ToString(), std::string("orvn: backup to ") + path + ": backup target exists");
  }
  uint64_t size = 0;
  std::unique_ptr<env::RandomAccessFile> f;
  ASSERT_FALSE(env.OpenFile("taken.db", &f));
  ASSERT_FALSE(f->Size(&size));
  EXPECT_EQ(size, 3u);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(Contents(t).size(), 1u);

  // A failed copy leaves nothing behind.
  env.FailNth(env::MemEnv::Op::kWrite, 3);
  EXPECT_TRUE(db->Backup("failed.db"));
  EXPECT_FALSE(env.FileExists("failed.db"));

  // A read-only handle can be copied too.
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(db->Backup("closed.db").Is(core::ErrDatabaseClosed));
  EXPECT_FALSE(env.FileExists("closed.db"));
  std::unique_ptr<core::DB> ro;
  ASSERT_FALSE(core::DB::OpenReadOnly(&env, "src.db", &ro));
  ASSERT_FALSE(ro->Backup("ro-copy.db"));
  ASSERT_FALSE(ro->Close());
  ExpectSound(&env, "ro-copy.db");
  EXPECT_EQ(ContentsOf(&env, "ro-copy.db").size(), 1u);
}

// An Env in which another party creates the file `rival` (empty) just
// before this process creates or opens it: the window between looking for
// a file and creating it, taken by someone else.
class RivalEnv final : public env::Env {
 public:
  explicit RivalEnv(std::string rival) : rival_(std::move(rival)) {}
  env::MemEnv mem;

  util::Error OpenFile(const std::string& path, std::unique_ptr<env::RandomAccessFile>* out) override {
    takeName(path);
    return mem.OpenFile(path, out);
  }
  util::Error CreateFileExclusive(const std::string& path, std::unique_ptr<env::RandomAccessFile>* out) override {
    takeName(path);
    return mem.CreateFileExclusive(path, out);
  }
  util::Error OpenFileReadOnly(const std::string& path, std::unique_ptr<env::RandomAccessFile>* out) override {
    return mem.OpenFileReadOnly(path, out);
  }
  util::Error DeleteFile(const std::string& path) override { return mem.DeleteFile(path); }
  bool FileExists(const std::string& path) override { return mem.FileExists(path); }
  util::Error SyncDir(const std::string& dir) override { return mem.SyncDir(dir); }
  int64_t NowNanos() override { return mem.NowNanos(); }
  int64_t MonotonicNanos() override { return mem.MonotonicNanos(); }
  void SleepNanos(int64_t ns) override { mem.SleepNanos(ns); }
  std::unique_ptr<env::Timer> NewTimer() override { return mem.NewTimer(); }

 private:
  void takeName(const std::string& path) {
    if (path != rival_ || mem.FileExists(path)) return;
    std::unique_ptr<env::RandomAccessFile> f;
    ASSERT_FALSE(mem.OpenFile(path, &f));
    ASSERT_FALSE(f->Close());
  }
  std::string rival_;
};

// A target that another party (another copy, say) creates after the copy
// looked for it is still theirs: the copy refuses it, and never writes into it.
TEST(BackupTest, TargetCreatedByAnotherIsNeverWrittenInto) {
  RivalEnv env("copy.db");
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  Entry e;
  ASSERT_FALSE(t.Insert(&e));
  ASSERT_FALSE(db->Commit());
  util::Error err = db->Backup("copy.db");
  EXPECT_TRUE(err.Is(core::ErrBackupTargetExists)) << err.ToString();
  EXPECT_TRUE(env.mem.FileExists("copy.db"));
  EXPECT_EQ(env.mem.Contents("copy.db"), util::Bytes()) << "the copy wrote into another's file";
  ASSERT_FALSE(db->Close());
}

// The copy takes no more disk space than the database: blocks of zeros (the
// unused part of every page) are holes in it too.
TEST(BackupTest, CopyIsWrittenSparsely) {
  env::MemEnv env;
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  Model model;
  for (uint64_t i = 1; i <= 200; i++) {
    Entry e;
    e.Value = static_cast<int64_t>(i);
    e.Note = Note(i);
    ASSERT_FALSE(t.Insert(&e));
    model[e.ID] = {e.Value, e.Note};
  }
  ASSERT_FALSE(db->Commit());
  // Some pages copied again after a commit rewrote them smaller.
  core::BackupOptions opt;
  opt.stepPages = 16;
  int calls = 0;
  opt.progress = [&](uint64_t, uint64_t) {
    if (calls++ != 1) return;
    for (uint64_t id = 1; id <= 40; id++) {
      ASSERT_FALSE(t.Delete(id));
      model.erase(id);
    }
    ASSERT_FALSE(db->Commit());
  };
  ASSERT_FALSE(db->Backup("copy.db", opt));
  EXPECT_GT(calls, 2);
  const uint64_t source = env.AllocatedBytes("src.db"), copy = env.AllocatedBytes("copy.db");
  EXPECT_LE(copy, source) << "the source takes " << source << " bytes";
  EXPECT_EQ(env.Contents("copy.db").size() % page::kPageSize, page::kHeaderSize % page::kPageSize);
  ExpectSound(&env, "copy.db");
  EXPECT_EQ(ContentsOf(&env, "copy.db"), model);
  ASSERT_FALSE(db->Close());
}

// A power cut right after the database was created, or after a copy was
// taken, keeps both files: their directory was synced, not only their bytes.
TEST(BackupTest, NewDatabaseAndCopyKeepTheirNamesThroughAPowerCut) {
  env::MemEnv env;
  env.LoseUnsyncedNames(true);
  auto db = MustOpen(&env, "dir/src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  Entry e;
  e.Value = 3;
  ASSERT_FALSE(t.Insert(&e));
  ASSERT_FALSE(db->Commit());
  ASSERT_FALSE(db->Backup("dir/copy.db"));
  env.PowerCut();
  db.reset();
  EXPECT_TRUE(env.FileExists("dir/src.db"));
  ASSERT_TRUE(env.FileExists("dir/copy.db"));
  EXPECT_EQ(ContentsOf(&env, "dir/copy.db"), (Model{{e.ID, {3, ""}}}));
}

// A writer that adds pages faster than the steps copy them does not keep
// the copy from ending: each step waits for one more of its commits, and
// the writer goes on until the copy returns (or, should it never return,
// gives up after many commits).
TEST(BackupTest, FinishesWhileAWriterKeepsAddingPages) {
  env::MemEnv env;
  auto db = MustOpen(&env, "src.db");
  ASSERT_TRUE(db);
  Table<Entry> t = MustUse(*db);
  for (int i = 0; i < 50; i++) {
    Entry e;
    ASSERT_FALSE(t.Insert(&e));
  }
  ASSERT_FALSE(db->Commit());
  constexpr uint64_t kGiveUpAfter = 3000;
  std::atomic<bool> backupReturned{false}, gaveUp{false};
  std::atomic<uint64_t> commits{0};
  std::thread writer([&] {
    while (!backupReturned) {
      if (commits >= kGiveUpAfter) {
        gaveUp = true;
        return;
      }
      for (int i = 0; i < 8; i++) {
        Entry e;
        e.Note = "w";
        EXPECT_FALSE(t.Insert(&e));
      }
      EXPECT_FALSE(db->Commit());
      commits++;
    }
  });
  core::BackupOptions opt;
  opt.stepPages = 2;
  opt.progress = [&](uint64_t, uint64_t) {
    const uint64_t seen = commits;
    while (commits == seen && !gaveUp) std::this_thread::yield();
  };
  util::Error err = db->Backup("copy.db", opt);
  backupReturned = true;
  writer.join();
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_FALSE(gaveUp) << "the copy went on for as long as the writer did";
  ExpectSound(&env, "copy.db");
  ASSERT_FALSE(db->Close());
}

}  // namespace
}  // namespace orvn::DB

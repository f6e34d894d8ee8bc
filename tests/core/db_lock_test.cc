// ctest-label: storage
// One writer per file: a read-write open locks the file exclusively, a
// read-only open shares it; a conflicting open fails at once with ErrLocked
// and changes nothing on disk. Checked between handles of one process (on
// MemEnv and on the real file system) and between real processes, including
// a writer killed with SIGKILL.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "orvn/db.h"

namespace orvn::core {
namespace {

using env::Env;
using env::MemEnv;
using util::Bytes;

const std::vector<types::FieldInfo> kFields = {{types::kInt64, "_id"}, {types::kInt64, "n"}};

// A committed database at `path` with table "t" holding rows 1..3.
void MakeDatabase(Env* env, const std::string& path) {
  std::unique_ptr<DB> db;
  Error e = DB::Open(env, path, &db);
  ASSERT_TRUE(e.ok()) << e.ToString();
  Table* t = nullptr;
  ASSERT_TRUE(db->CreateTable("t", kFields, &t).ok());
  const uint8_t f0[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk", page::kIndexPrimary, f0).ok());
  for (uint64_t i = 1; i <= 3; i++) ASSERT_TRUE(t->InsertRow({{"_id", i}, {"n", i * 10}}).ok());
  ASSERT_TRUE(db->Close().ok());
}

// The file's bytes, read without a lock.
Bytes ReadAll(Env* env, const std::string& path) {
  std::unique_ptr<env::RandomAccessFile> f;
  if (env->OpenFileReadOnly(path, &f)) return {};
  uint64_t size = 0;
  if (f->Size(&size)) return {};
  Bytes b(size);
  if (f->ReadAt(0, b)) return {};
  return b;
}

Error OpenAs(Env* env, const std::string& path, bool writer, std::unique_ptr<DB>* out) {
  return writer ? DB::Open(env, path, out) : DB::OpenReadOnly(env, path, out);
}

void ExpectLocked(const Error& e, const std::string& path) {
  EXPECT_TRUE(e.Is(ErrLocked)) << e.ToString();
  EXPECT_NE(e.message().find(path), std::string::npos) << "the error does not name the file: " << e.ToString();
  EXPECT_NE(e.message().find("in use by another process"), std::string::npos) << e.ToString();
  EXPECT_NE(e.message().find("database is locked"), std::string::npos) << e.ToString();
}

uint64_t RowCount(DB* db) {
  Table* t = db->FindTable("t");
  return t ? t->TotalRows() : 0;
}

struct ModeCase {
  bool firstWriter, secondWriter, allowed;
};
const ModeCase kModeCases[] = {
    {true, true, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
};

std::string Describe(const ModeCase& c) {
  return std::string(c.firstWriter ? "read-write" : "read-only") + " then " +
         (c.secondWriter ? "read-write" : "read-only");
}

// Two handles of one process: the second conflicting one is refused like a
// handle of another process, without touching the file, and succeeds once
// the first is closed.
void CheckHandlesInOneProcess(Env* env, const std::string& path) {
  MakeDatabase(env, path);
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(Describe(c));
    std::unique_ptr<DB> first, second;
    Error e = OpenAs(env, path, c.firstWriter, &first);
    ASSERT_TRUE(e.ok()) << e.ToString();
    if (c.firstWriter) {
      // Uncommitted work of the holder must not be disturbed either.
      first->SetAutoCommitDelay(0);
      ASSERT_TRUE(first->FindTable("t")->InsertRow({{"_id", uint64_t{100}}, {"n", uint64_t{1}}}).ok());
    }
    const Bytes before = ReadAll(env, path);
    ASSERT_FALSE(before.empty());
    e = OpenAs(env, path, c.secondWriter, &second);
    if (c.allowed) {
      ASSERT_TRUE(e.ok()) << e.ToString();
      EXPECT_EQ(RowCount(second.get()), RowCount(first.get()));
      ASSERT_TRUE(second->Close().ok());
    } else {
      ExpectLocked(e, path);
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(ReadAll(env, path), before) << "the refused open changed the file";
    }
    if (c.firstWriter) {
      ASSERT_TRUE(first->FindTable("t")->DeleteRow("pk", util::EncodeBE64(100)).ok());
    }
    ASSERT_TRUE(first->Close().ok());
    e = OpenAs(env, path, c.secondWriter, &second);
    ASSERT_TRUE(e.ok()) << "still locked after Close: " << e.ToString();
    EXPECT_EQ(RowCount(second.get()), 3u);
    ASSERT_TRUE(second->Close().ok());
  }
}

TEST(DBLockTest, SecondHandleInOneProcessOnMemEnv) {
  MemEnv env;
  CheckHandlesInOneProcess(&env, "db");
}

TEST(DBLockTest, SecondHandleInOneProcessOnTheFileSystem) {
  char tmpl[] = "/tmp/orvn-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/db";
  CheckHandlesInOneProcess(Env::Default(), path);
  ::unlink(path.c_str());
  ::rmdir(tmpl);
}

// An image whose header names the log of a commit interrupted after its
// commit point: a read-write open would replay it.
Bytes PendingLogImage() {
  MemEnv env;
  MakeDatabase(&env, "db");
  const Bytes base = env.Contents("db");
  for (uint64_t n = 1; n < 60; n++) {
    env.ClearFaults();
    env.SetContents("db", base);
    std::unique_ptr<DB> db;
    if (DB::Open(&env, "db", &db)) return {};
    db->SetAutoCommitDelay(0);
    (void)db->FindTable("t")->InsertRow({{"_id", uint64_t{4}}, {"n", uint64_t{40}}});
    env.CrashAfter(n);
    (void)db->Commit();
    db.reset();
    env.PowerCut();
    env.ClearFaults();
    Bytes img = env.Contents("db");
    HeaderPage h;
    if (!HeaderPage::Decode(img, &h) && h.FirstWALPage != 0) return img;
  }
  return {};
}

TEST(DBLockTest, RefusedOpenWritesNothingWhereAnOpenWould) {
  // A read-write open writes a new file's header and replays a pending log;
  // refused, it must do neither: the lock comes first.
  const Bytes pending = PendingLogImage();
  ASSERT_FALSE(pending.empty()) << "no cut left a pending log";
  struct Case {
    const char* what;
    Bytes image;
    bool holderIsReader;  // else a bare exclusive lock, as a writer that has not written yet
  };
  const Case cases[] = {
      {"empty file being created by another opener", Bytes(), false},
      {"pending log, read by another process", pending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    env.SetContents("db", c.image);
    std::unique_ptr<env::RandomAccessFile> rawHolder;
    std::unique_ptr<DB> readHolder;
    if (c.holderIsReader) {
      Error e = DB::OpenReadOnly(&env, "db", &readHolder);
      ASSERT_TRUE(e.ok()) << e.ToString();
    } else {
      ASSERT_TRUE(env.OpenFile("db", &rawHolder).ok());
      ASSERT_TRUE(rawHolder->Lock(true).ok());
    }
    const uint64_t writes = env.Count(MemEnv::Op::kWrite), syncs = env.Count(MemEnv::Op::kSync);
    std::unique_ptr<DB> db;
    ExpectLocked(DB::Open(&env, "db", &db), "db");
    EXPECT_EQ(env.Count(MemEnv::Op::kWrite), writes);
    EXPECT_EQ(env.Count(MemEnv::Op::kSync), syncs);
    EXPECT_EQ(env.Contents("db"), c.image);
    // Once the holder is gone the open does its work.
    readHolder.reset();
    rawHolder.reset();
    Error e = DB::Open(&env, "db", &db);
    ASSERT_TRUE(e.ok()) << e.ToString();
    EXPECT_EQ(core::DBInternal::storage(*db)->Header().FirstWALPage, 0u);
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST(DBLockTest, EveryWayAHandleEndsReleasesTheLock) {
  struct Case {
    const char* what;
    std::function<void(MemEnv*)> prepare;  // leaves the file as the ending found it
    std::function<void(MemEnv*, std::unique_ptr<DB>*)> end;
    bool openFails = false;
  };
  const Case cases[] = {
      {"Close", nullptr, [](MemEnv*, std::unique_ptr<DB>* db) { ASSERT_TRUE((*db)->Close().ok()); }},
      {"destroyed without Close", nullptr, [](MemEnv*, std::unique_ptr<DB>* db) { db->reset(); }},
      {"Close failing on a broken disk",
       nullptr,
       [](MemEnv* env, std::unique_ptr<DB>* db) {
         ASSERT_TRUE((*db)->FindTable("t")->InsertRow({{"_id", uint64_t{9}}, {"n", uint64_t{9}}}).ok());
         env->FailNth(MemEnv::Op::kWrite, 1, /*sticky=*/true);
         EXPECT_FALSE((*db)->Close().ok());
         env->ClearFaults();
       }},
      {"power cut (the process died)", nullptr, [](MemEnv* env, std::unique_ptr<DB>*) { env->PowerCut(); }},
      {"open refused for a foreign file",
       [](MemEnv* env) { env->SetContents("db", Bytes(10000, 'x')); }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    MakeDatabase(&env, "db");
    if (c.prepare) c.prepare(&env);
    std::unique_ptr<DB> db;
    Error e = DB::Open(&env, "db", &db);
    if (c.openFails) {
      ASSERT_FALSE(e.ok());
      EXPECT_FALSE(e.Is(ErrLocked));
    } else {
      ASSERT_TRUE(e.ok()) << e.ToString();
      c.end(&env, &db);
    }
    std::unique_ptr<env::RandomAccessFile> f;
    ASSERT_TRUE(env.OpenFile("db", &f).ok());
    EXPECT_TRUE(f->Lock(true).ok()) << "the lock outlived the handle";
  }
}

TEST(DBLockTest, TypedOpenReportsTheLock) {
  MemEnv env;
  MakeDatabase(&env, "db");
  auto [first, err] = ::orvn::DB::DB::Open(&env, "db");
  ASSERT_TRUE(err.ok()) << err.ToString();
  auto [second, err2] = ::orvn::DB::DB::Open(&env, "db");
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(err2.Is(ErrLocked)) << err2.ToString();
  EXPECT_EQ(err2.message().rfind("orvn: open db: ", 0), 0u) << err2.message();
  ASSERT_TRUE(first->Close().ok());
}

// ---- real processes ----

// Threads in the child would be a hazard after fork; the tests fork only a
// single-threaded process (no handle is open then, so no timer thread runs).
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A child process holding the database open until it is told to go (or is
// killed). It does nothing but open, report and wait, then _exit without
// running destructors: the operating system closes the file.
struct Holder {
  pid_t pid = -1;
  int toParent = -1, toChild = -1;

  // Returns the child's open result: 'y' opened, 'n' refused.
  char Start(const std::string& path, bool writer) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return 0;
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      std::unique_ptr<DB> db;
      const char r = OpenAs(Env::Default(), path, writer, &db) ? 'n' : 'y';
      (void)!::write(up[1], &r, 1);
      char go;
      (void)!::read(down[0], &go, 1);  // returns when the parent writes or exits
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    toParent = up[0];
    toChild = down[1];
    char r = 0;
    if (pid < 0 || ::read(toParent, &r, 1) != 1) return 0;
    return r;
  }
  // Tells the child to exit and reaps it.
  int Stop() {
    (void)!::write(toChild, "x", 1);
    return Reap();
  }
  int Kill() {
    ::kill(pid, SIGKILL);
    return Reap();
  }
  int Reap() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(toParent);
    ::close(toChild);
    pid = -1;
    return st;
  }
  ~Holder() {
    if (pid > 0) Kill();
  }
};

class DBLockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvn-lockproc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/db";
    MakeDatabase(Env::Default(), path);
    ASSERT_EQ(ThreadCount(), 1u) << "forking a threaded process";
  }
  void TearDown() override {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(DBLockProcessTest, WritersAndReadersInTwoProcesses) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(Describe(c));
    Holder h;
    ASSERT_EQ(h.Start(path, c.firstWriter), 'y');
    const Bytes before = ReadAll(Env::Default(), path);
    std::unique_ptr<DB> db;
    Error e = OpenAs(Env::Default(), path, c.secondWriter, &db);
    if (c.allowed) {
      ASSERT_TRUE(e.ok()) << e.ToString();
      EXPECT_EQ(RowCount(db.get()), 3u);
      ASSERT_TRUE(db->Close().ok());
    } else {
      ExpectLocked(e, path);
      EXPECT_EQ(ReadAll(Env::Default(), path), before);
    }
    const int st = h.Stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The holder has exited: the file is free again.
    e = OpenAs(Env::Default(), path, c.secondWriter, &db);
    ASSERT_TRUE(e.ok()) << e.ToString();
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST_F(DBLockProcessTest, ChildIsRefusedWhileThisProcessWrites) {
  // A handle that has written nothing yet runs no timer thread, so forking
  // stays safe. (The child inherits the handle's descriptor, and with it the
  // lock, until it exits; its own open is a new description and conflicts.)
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Env::Default(), path, &db).ok());
  ASSERT_EQ(ThreadCount(), 1u);
  {
    Holder reader;
    EXPECT_EQ(reader.Start(path, false), 'n');
    reader.Stop();
  }
  ASSERT_TRUE(db->Close().ok());
  Holder reader;
  EXPECT_EQ(reader.Start(path, false), 'y');
  reader.Stop();
}

// A child forked while a handle is open shares the parent's file and lock
// but not its memory: its writes through the handle are refused, and ending
// the handle there writes nothing, so the parent's file stays the parent's.
TEST_F(DBLockProcessTest, AForkedChildCannotWriteThroughItsParentsHandle) {
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Env::Default(), path, &db).ok());
  db->SetAutoCommitDelay(0);  // no timer thread: forking stays safe
  ASSERT_EQ(ThreadCount(), 1u);
  const Bytes before = ReadAll(Env::Default(), path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Each refusal that does not happen sets a bit of the exit status.
    int failed = 0;
    Table* t = db->FindTable("t");
    if (t == nullptr) ::_exit(0x80);
    if (t->InsertRow({{"_id", uint64_t{9}}, {"n", uint64_t{9}}}) != ErrForked) failed |= 1;
    if (t->AddField({types::kInt8, "x"}) != ErrForked) failed |= 2;
    if (db->CreateTable("u", kFields) != ErrForked) failed |= 4;
    if (db->Commit() != ErrForked) failed |= 8;
    if (RowCount(db.get()) != 3) failed |= 16;  // reads still answer
    if (db->Close() != ErrForked) failed |= 32;
    db.reset();
    ::_exit(failed);
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << "refusals missed in the child (bits)";
  EXPECT_EQ(ReadAll(Env::Default(), path), before) << "the child wrote to the parent's file";
  // The parent's handle is untouched: it writes, commits and closes as ever.
  ASSERT_TRUE(db->FindTable("t")->InsertRow({{"_id", uint64_t{4}}, {"n", uint64_t{4}}}).ok());
  ASSERT_TRUE(db->Close().ok());
  ASSERT_TRUE(DB::Open(Env::Default(), path, &db).ok());
  EXPECT_EQ(RowCount(db.get()), 4u);
  ASSERT_TRUE(db->Close().ok());
}

TEST_F(DBLockProcessTest, KilledWriterLeavesTheFileUnlocked) {
  Holder h;
  ASSERT_EQ(h.Start(path, true), 'y');
  std::unique_ptr<DB> db;
  ExpectLocked(DB::Open(Env::Default(), path, &db), path);
  const int st = h.Kill();
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  Error e = DB::Open(Env::Default(), path, &db);
  ASSERT_TRUE(e.ok()) << "the killed writer left the file locked: " << e.ToString();
  EXPECT_EQ(RowCount(db.get()), 3u);
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace orvn::core

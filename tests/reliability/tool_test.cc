// ctest-label: reliability
// The orvn command-line tool: what `info` shows and the exit status of
// `check` on a sound file, a corrupt one, files it cannot open, and a file
// that another process is writing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/reliability/damage_util.h"

namespace orvn::reliability {
namespace {

struct Result {
  int status = -1;
  std::string out;
};

Result RunTool(const std::string& args) {
  Result r;
  FILE* p = ::popen((std::string(ORVN_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvn-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/sound.db", "/corrupt.db", "/foreign.db", "/held.db"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(ToolTest, InfoAndCheckOnSoundAndCorruptFiles) {
  const Bytes clean = SmallDatabase();
  ASSERT_FALSE(clean.empty());
  WriteFile(dir + "/sound.db", clean);

  Result info = RunTool("info " + dir + "/sound.db");
  EXPECT_EQ(info.status, 0) << info.out;
  for (const char* want : {"table t ", "table ts ", "3 c int32", "pk: primary (type 2), fields 0", "rows 130",
                           "b: secondary b+tree (type 5), fields 2", "time: time (type 1)", "leaked          0"}) {
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
  }
  EXPECT_EQ(info.out.find("table gone"), std::string::npos) << "a dropped table is listed";

  Result ok = RunTool("check " + dir + "/sound.db");
  EXPECT_EQ(ok.status, 0) << ok.out;

  // The directory page turned into something else.
  Bytes bad = clean;
  core::HeaderPage h;
  ASSERT_TRUE(core::HeaderPage::Decode(bad, &h).ok());
  bad[page::PageOffset(h.TablePage)] = 2;
  WriteFile(dir + "/corrupt.db", bad);
  Result corrupt = RunTool("check " + dir + "/corrupt.db");
  EXPECT_EQ(corrupt.status, 1) << corrupt.out;
  EXPECT_NE(corrupt.out.find("page " + std::to_string(h.TablePage) + ":"), std::string::npos) << corrupt.out;
}

TEST_F(ToolTest, CheckCallsAFileWithAPendingLogSoundAndSaysSo) {
  const std::vector<Bytes> images = CrashedWithPendingLog();
  ASSERT_FALSE(images.empty()) << "no cut left a pending log";
  WriteFile(dir + "/sound.db", images.back());
  Result r = RunTool("check " + dir + "/sound.db");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("note: the header names the log of an interrupted commit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OK: 0 problems"), std::string::npos) << r.out;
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
  EXPECT_NE(r.out.find("OK: 0 problems, 0 warnings"), std::string::npos) << r.out;
}

TEST_F(ToolTest, UsageAndOpenErrorsExitWithTwo) {
  WriteFile(dir + "/foreign.db", Bytes(10000, 'x'));
  const std::string cases[] = {"", "check", "frobnicate " + dir + "/foreign.db", "check " + dir + "/missing.db",
                               "check " + dir + "/foreign.db", "info " + dir + "/foreign.db"};
  for (const auto& args : cases) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << "orvn " << args << ":\n" << r.out;
  }
  EXPECT_FALSE(::access((dir + "/missing.db").c_str(), F_OK) == 0) << "the tool created the file";
}

TEST_F(ToolTest, FileHeldByAWriterIsReportedAsLocked) {
  // This process holds the file; the tool runs as another process.
  const std::string path = dir + "/held.db";
  WriteFile(path, SmallDatabase());
  std::unique_ptr<core::DB> writer;
  ASSERT_TRUE(core::DB::Open(path, &writer).ok());
  for (const char* cmd : {"check ", "info "}) {
    Result r = RunTool(cmd + path);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in use by another process"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("database is locked"), std::string::npos) << r.out;
  }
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

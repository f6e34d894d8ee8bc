// ctest-label: reliability
// A database on a small real file system that fills up: the commit that
// finds no space fails with nothing changed, and the file opens again on the
// full file system with every earlier commit. Needs root to mount a
// size-limited tmpfs; skipped with a message elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "tests/reliability/workload.h"
#include "tests/support/layouts.h"

namespace orvn::reliability {
namespace {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    char tmpl[] = "/tmp/orvn-full-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    if (::geteuid() != 0) {
      why_ = "not running as root: cannot mount a size-limited tmpfs";
      return;
    }
    const std::string opts = std::string("size=") + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

class FullDiskTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(FullDiskTest, CommitOnAFullFileSystemFailsWithNothingChangedAndTheFileReopens) {
  SmallFileSystem fs("3m");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string path = fs.Path("full.db");

  std::unique_ptr<core::DB> db;
  ASSERT_TRUE(core::DB::Open(path, &db).ok());
  db->SetAutoCommitDelay(0);
  Model model;
  Op create;
  ApplyModel(create, &model);
  ASSERT_TRUE(ApplyDB(db.get(), create, GetParam()).ok());
  ASSERT_TRUE(db->Commit().ok());
  Model committed = model;
  // Batches of 40 rows (a 256-byte field in two indexes; in the specified
  // layout a page of 16 KiB each) until a commit finds the file system full.
  Error failed;
  int commits = 0;
  for (uint64_t batch = 0; batch < 5000 && !failed; batch++) {
    for (int i = 0; i < 40 && !failed; i++) {
      Op op;
      op.kind = Op::kInsert;
      op.id = db->FindTable(kTable)->NextPrimaryID();
      op.v.a = op.id % 97;
      op.v.b = BField(op.id);
      failed = ApplyDB(db.get(), op);
      if (!failed) ApplyModel(op, &model);
    }
    if (!failed) failed = db->Commit();
    if (!failed) {
      committed = model;
      commits++;
    }
  }
  ASSERT_TRUE(failed) << "the file system never filled up";
  EXPECT_NE(failed.ToString().find("No space left on device"), std::string::npos) << failed.ToString();
  EXPECT_GT(commits, 2);
  EXPECT_FALSE(core::DBInternal::storage(*db)->HasUnfinishedCommit()) << "the full disk was met after the commit point";
  // The process gives up without committing again.
  db.reset();

  // Reopened on the still full file system: the last commit's state.
  ASSERT_TRUE(core::DB::Open(path, &db).ok());
  Model got;
  ASSERT_TRUE(LoadModel(db.get(), &got).ok());
  EXPECT_EQ(got.rows.size(), committed.rows.size());
  EXPECT_EQ(got.Sum(), committed.Sum());
  core::CheckReport report;
  ASSERT_TRUE(core::CheckDatabase(db.get(), &report).ok());
  EXPECT_FALSE(report.Corrupt());
  EXPECT_TRUE(db->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullDiskTest, ::testing::ValuesIn(testing::kPrimaryLayouts), testing::LayoutName);

}  // namespace
}  // namespace orvn::reliability

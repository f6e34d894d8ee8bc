// ctest-label: storage
// A high-water mark damaged to lie below pages in use: the open refuses the
// file, or the writes that would reuse those pages fail as corrupt. No row
// the file held is lost either way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DB/core/HeadPage.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/table_testing.h"
#include "tests/support/layouts.h"

namespace orvn::core {
namespace {

using env::MemEnv;
using types::FieldValue;

constexpr uint64_t kRows = 300;

Bytes Payload(uint64_t id) {
  Bytes b(64, 0);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(id * 31 + i);
  return b;
}

types::Row MakeRow(uint64_t id) { return {{"_id", id}, {"a", id % 17}, {"b", Payload(id)}}; }

class HighWaterTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  // A committed file of kRows rows in the layout under test, with a B+tree on
  // "a"; a few rows deleted so that the free list is not empty.
  Bytes Build() {
    MemEnv env;
    std::unique_ptr<DB> db;
    EXPECT_TRUE(DB::Open(&env, "db", &db).ok());
    db->SetAutoCommitDelay(0);
    Table* t = nullptr;
    EXPECT_TRUE(db->CreateTable("t", {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k64Byte, "b"}}, &t).ok());
    const uint8_t f0[] = {0}, f1[] = {1};
    EXPECT_TRUE(t->CreateIndex("pk", GetParam(), f0).ok());
    EXPECT_TRUE(t->CreateIndex("a", page::kIndexSecondaryBTree, f1).ok());
    for (uint64_t id = 1; id <= kRows; id++) EXPECT_TRUE(t->InsertRow(MakeRow(id)).ok());
    // Deleted last row first: the free list starts low in the file, so the
    // header's own check of its head says nothing about a lowered mark.
    for (uint64_t k = 0; k < 7; k++) EXPECT_TRUE(t->DeleteRow("pk", util::EncodeBE64(260 - 40 * k)).ok());
    EXPECT_TRUE(db->Close().ok());
    return env.Contents("db");
  }

  static bool Live(uint64_t id) { return id < 20 || id > 260 || (id - 20) % 40 != 0; }

  // Every row of the undamaged file, read from `img` with its mark put back
  // where it was: each must read exactly as it was written.
  static void ExpectEveryRow(const Bytes& img, uint32_t mark) {
    Bytes fixed = img;
    core::HeaderPage h;
    ASSERT_TRUE(core::HeaderPage::Decode(fixed, &h).ok());
    if (h.NextFreePage < mark) util::StoreLE32(&fixed[12], mark);
    MemEnv env;
    env.SetContents("db", fixed);
    std::unique_ptr<DB> db;
    Error e = DB::OpenReadOnly(&env, "db", &db);
    ASSERT_TRUE(e.ok()) << e.ToString();
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    for (uint64_t id = 1; id <= kRows; id++) {
      if (!Live(id)) continue;
      std::vector<FieldValue> row;
      Error e = t->SearchByIndex("pk", util::EncodeBE64(id), &row);
      ASSERT_TRUE(e.ok()) << "row " << id << ": " << e.ToString();
      ASSERT_EQ(row.size(), 3u) << "row " << id;
      EXPECT_EQ(std::get<uint64_t>(row[1].Value), id % 17) << "row " << id;
      EXPECT_EQ(std::get<Bytes>(row[2].Value), Payload(id)) << "row " << id;
    }
  }
};

// A mark at or below a page the directory names (the catalogue, an index's
// entry page) is refused by every open, which writes nothing.
TEST_P(HighWaterTest, OpenRefusesAMarkBelowThePagesTheDirectoryNames) {
  const Bytes good = Build();
  std::map<std::string, uint32_t> named;
  {
    MemEnv env;
    env.SetContents("db", good);
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::OpenReadOnly(&env, "db", &db).ok());
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    named["catalogue"] = Internals(t).info.FirstIndexID;
    for (const IndexMeta& m : Internals(t).indexMeta.metas) named["entry page of " + m.Name()] = m.EntryPage;
  }
  ASSERT_EQ(named.size(), 3u);
  for (const auto& [what, pid] : named) {
    ASSERT_GE(pid, 2u) << what;
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(what + (readOnly ? ", read-only" : ", read-write"));
      Bytes img = good;
      util::StoreLE32(&img[12], pid);
      // No free list: the header's check of its head would refuse the file
      // on its own.
      util::StoreLE32(&img[40], 0);
      util::StoreLE32(&img[44], 0);
      MemEnv env;
      env.SetContents("db", img);
      std::unique_ptr<DB> db;
      Error e = readOnly ? DB::OpenReadOnly(&env, "db", &db) : DB::Open(&env, "db", &db);
      EXPECT_TRUE(IsCorrupt(e)) << e.ToString();
      EXPECT_EQ(env.Contents("db"), img);
    }
  }
}

// Past the mark lie pages that a writer which died wrote ahead of its
// commit: data pages and tree nodes like the ones in use. The open tells
// them from pages in use, and the next handle allocates them again.
TEST_P(HighWaterTest, PagesADeadWriterWroteAheadAreNotTakenForPagesInUse) {
  MemEnv env;
  env.SetContents("db", Build());
  {
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(&env, "db", &db).ok());
    db->SetAutoCommitDelay(0);
    DBInternal::storage(*db)->SetDirtyLimit(2);
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    for (uint64_t id = kRows + 1; id <= kRows + 3000; id++) ASSERT_TRUE(t->InsertRow(MakeRow(id)).ok());
    ASSERT_GT(DBInternal::storage(*db)->SpilledPages(), 0u);
    // The process dies with every write it made on the disk.
    env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
    // Its file handles are dead: closing it writes nothing.
    db.reset();
  }
  std::unique_ptr<DB> db;
  Error e = DB::Open(&env, "db", &db);
  ASSERT_TRUE(e.ok()) << e.ToString();
  uint32_t foreign = 0;
  ASSERT_TRUE(DBInternal::storage(*db)->FirstForeignPagePastMark(&foreign).ok());
  ASSERT_NE(foreign, 0u) << "the open met the dead writer's pages";
  db->SetAutoCommitDelay(0);
  Table* t = db->FindTable("t");
  ASSERT_NE(t, nullptr);
  for (uint64_t id = kRows + 1; id <= kRows + 60; id++) ASSERT_TRUE(t->InsertRow(MakeRow(id)).ok()) << id;
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  ExpectEveryRow(env.Contents("db"), 0);
  ASSERT_TRUE(DB::OpenReadOnly(&env, "db", &db).ok());
  t = db->FindTable("t");
  for (uint64_t id = kRows + 1; id <= kRows + 61; id++) {
    std::vector<FieldValue> row;
    e = t->SearchByIndex("pk", util::EncodeBE64(id), &row);
    if (id <= kRows + 60) {
      ASSERT_TRUE(e.ok()) << "row " << id << ": " << e.ToString();
      EXPECT_EQ(std::get<Bytes>(row[2].Value), Payload(id)) << "row " << id;
    } else {
      EXPECT_FALSE(e.ok()) << "row " << id << " of the dead writer's transaction";
    }
  }
}

// A lowered mark: pages in use lie past it. A read-write open finds pages
// there that are not logs, walks what is in use and refuses the file; the
// packed layout's inserts would also meet those pages on the way (they
// read the last data page before they write).
class LoweredMarkTest : public HighWaterTest {};

// One flipped bit lowers the mark by a power of two; lower marks model the
// general case. The file opens or not; if it does, rows are added and
// committed: every failure on the way is corrupt, and whatever was written,
// the rows the file held are all there once the mark is put back.
TEST_P(LoweredMarkTest, WritesFailAsCorruptAndLoseNoRow) {
  const Bytes good = Build();
  core::HeaderPage h;
  ASSERT_TRUE(core::HeaderPage::Decode(good, &h).ok());
  const uint32_t mark = h.NextFreePage;
  ExpectEveryRow(good, mark);
  for (uint32_t lower : {1u, 2u, 3u, 4u, 8u, 16u, 32u, mark / 2}) {
    if (lower + 2 >= mark) continue;
    SCOPED_TRACE("mark lowered by " + std::to_string(lower) + " of " + std::to_string(mark));
    Bytes img = good;
    util::StoreLE32(&img[12], mark - lower);
    MemEnv env;
    env.SetContents("db", img);
    std::unique_ptr<DB> db;
    Error e = DB::Open(&env, "db", &db);
    if (e) {
      EXPECT_TRUE(IsCorrupt(e)) << e.ToString();
      EXPECT_EQ(env.Contents("db"), img) << "a refused open writes nothing";
      continue;
    }
    db->SetAutoCommitDelay(0);
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    bool failed = false;
    for (uint64_t id = kRows + 1; id <= kRows + 40 && !failed; id++) {
      e = t->InsertRow(MakeRow(id));
      if (e) {
        EXPECT_TRUE(IsCorrupt(e)) << "insert " << id << ": " << e.ToString();
        failed = true;
      }
    }
    e = db->Commit();
    EXPECT_TRUE(!e || IsCorrupt(e)) << e.ToString();
    (void)db->Close();
    db.reset();
    ExpectEveryRow(env.Contents("db"), mark);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HighWaterTest, ::testing::ValuesIn(orvn::testing::kPrimaryLayouts),
                         orvn::testing::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, LoweredMarkTest, ::testing::ValuesIn(orvn::testing::kPrimaryLayouts),
                         orvn::testing::LayoutName);

}  // namespace
}  // namespace orvn::core

// A small valid database image with every kind of page, and a routine that
// opens an image and works through it as a user would (look-ups, index
// searches, scans through the handlers, the check, a write and a commit).
// Shared by the damaged-file test and the fuzzing target.
#pragma once

#include <cstdint>
#include <vector>

#include "DB/core/check.h"
#include "DB/core/db.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/index/registry.h"

namespace orvn::reliability {

using util::Bytes;
using util::Error;

inline Bytes Key256(uint64_t v) {
  Bytes b(256, 0);
  util::StoreBE64(b.data(), v);
  return b;
}

// Table "t": _id, a (int64), b (256 bytes), with a primary index "pk",
// B+trees "a" and "b" ("b" has internal nodes), a composite chain "ac" on a;
// 150 rows, 20 of them deleted again (free pages); then field "c" added.
// Table "ts": a time-series table (time index "time" on field 0), 40 rows.
// Table "gone": created and dropped.
inline Bytes SmallDatabase() {
  env::MemEnv env;
  std::unique_ptr<core::DB> db;
  if (core::DB::Open(&env, "db", &db)) return {};
  db->SetAutoCommitDelay(0);
  core::Table* t = nullptr;
  if (db->CreateTable("t", {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k256Byte, "b"}}, &t)) return {};
  const uint8_t f0[] = {0}, f1[] = {1}, f2[] = {2};
  (void)t->CreateIndex("pk", page::kIndexPrimary, f0);
  (void)t->CreateIndex("a", page::kIndexSecondaryBTree, f1);
  (void)t->CreateIndex("b", page::kIndexSecondaryBTree, f2);
  (void)t->CreateIndex("ac", page::kIndexComposeChain, f1);
  for (uint64_t i = 1; i <= 150; i++) {
    (void)t->InsertRow({{"_id", i}, {"a", i % 37}, {"b", Key256(i * 7)}});
  }
  for (uint64_t i = 10; i < 150; i += 7) (void)t->DeleteRow("pk", util::EncodeBE64(i));
  (void)t->AddField({types::kInt32, "c"});
  core::Table* ts = nullptr;
  (void)db->CreateTable("ts", {{types::kInt64, "time"}, {types::kInt64, "v"}}, &ts);
  (void)ts->CreateIndex("time", page::kIndexTime, f0);
  for (uint64_t i = 1; i <= 40; i++) (void)ts->InsertRow({{"time", i * 1000}, {"v", i}});
  (void)db->CreateTable("gone", {{types::kInt8, "x"}});
  (void)db->DropTable("gone");
  if (db->Close()) return {};
  return env.Contents("db");
}

// Images of SmallDatabase after a power cut in the middle of a commit (that
// inserts rows into "t"), at every cut that leaves the header naming the
// commit's log.
inline std::vector<Bytes> CrashedWithPendingLog() {
  std::vector<Bytes> out;
  const Bytes base = SmallDatabase();
  for (uint64_t n = 1; n < 60; n++) {
    env::MemEnv env;
    env.SetContents("db", base);
    std::unique_ptr<core::DB> db;
    if (core::DB::Open(&env, "db", &db)) return out;
    db->SetAutoCommitDelay(0);
    core::Table* t = db->FindTable("t");
    for (uint64_t i = 0; i < 5; i++) {
      (void)t->InsertRow({{"_id", 1000 + i}, {"a", i}, {"b", Key256(1000 + i)}, {"c", int32_t{1}}});
    }
    env.CrashAfter(n);
    (void)db->Commit();
    db.reset();
    env.PowerCut();
    env.ClearFaults();
    Bytes img = env.Contents("db");
    core::HeaderPage h;
    if (core::HeaderPage::Decode(img, &h).ok() && h.FirstWALPage != 0) out.push_back(std::move(img));
  }
  return out;
}

// Works through a database image; returns whether the image was found
// damaged (open refused, check found corruption, or an operation failed
// where a sound file would not).
struct Exercised {
  bool openFailed = false;
  bool corrupt = false;
};

inline void ScanAll(core::DB* db, core::Table* t) {
  // The handlers are reached below the public operations: take their lock.
  core::OpGuard g(db->Gate());
  for (const core::IndexMeta& m : t->indexMeta.metas) {
    index::IndexHandler* h = index::Compose().GetHandler(m.IndexType);
    if (!h) continue;
    uint64_t n = 0;
    (void)h->RangeScan(db->Handle(), m.EntryPage, std::nullopt, std::nullopt, true, true, false,
                       [&n](std::span<const uint8_t>) { return ++n < 1000000; });
    (void)h->RangeScan(db->Handle(), m.EntryPage, Bytes(8, 0), Bytes(8, 0xff), true, false, true,
                       [&n](std::span<const uint8_t>) { return ++n < 2000000; });
    for (uint32_t dp : h->GetDataPageIDs(db->Handle(), m.EntryPage)) (void)h->ReadDataPageRows(db->Handle(), dp);
  }
}

inline Exercised Exercise(const Bytes& image, bool withWrites) {
  Exercised out;
  env::MemEnv env;
  env.SetContents("db", image);
  {
    core::CheckReport report;
    if (core::CheckFile(&env, "db", &report)) {
      out.openFailed = true;
    } else {
      out.corrupt = report.Corrupt();
    }
  }
  std::unique_ptr<core::DB> db;
  if (core::DB::OpenReadOnly(&env, "db", &db)) {
    out.openFailed = true;
  } else {
    for (const char* name : {"t", "ts", "gone"}) {
      core::Table* t = db->FindTable(name);
      if (!t) continue;
      std::vector<types::FieldValue> row;
      for (uint64_t k : {uint64_t{1}, uint64_t{17}, uint64_t{150}, uint64_t{1000}}) {
        (void)t->SearchByIndex("pk", util::EncodeBE64(k), &row);
        (void)t->SearchByIndex("a", util::EncodeBE64(k % 37), &row);
        (void)t->SearchByIndex("b", Key256(k * 7), &row);
        (void)t->SearchByIndex("ac", util::EncodeBE64(k % 37), &row);
        (void)t->SearchByIndex("time", util::EncodeBE64(k * 1000), &row);
      }
      ScanAll(db.get(), t);
    }
    (void)db->Close();
  }
  db.reset();
  if (!withWrites) return out;
  // A read-write open runs the recovery and lets the rows change.
  if (core::DB::Open(&env, "db", &db)) {
    out.openFailed = true;
    return out;
  }
  db->SetAutoCommitDelay(0);
  if (core::Table* t = db->FindTable("t")) {
    (void)t->InsertRow({{"_id", t->NextPrimaryID()}, {"a", uint64_t{3}}, {"b", Key256(3)}, {"c", int32_t{1}}});
    (void)t->DeleteRow("pk", util::EncodeBE64(2));
    (void)t->DeleteRow("a", util::EncodeBE64(5));
    (void)t->UpdateRow("pk", util::EncodeBE64(4), {{"_id", uint64_t{4}}, {"a", uint64_t{1}}, {"b", Key256(1)}});
  }
  if (core::Table* ts = db->FindTable("ts")) (void)ts->InsertRow({{"time", uint64_t{500}}, {"v", uint64_t{1}}});
  (void)db->Commit();
  (void)db->Close();
  return out;
}

}  // namespace orvn::reliability

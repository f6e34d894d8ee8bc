// Small valid database images with every kind of page, and a routine that
// opens an image and works through it as a user would (look-ups, index
// searches, scans through the handlers, counts and queries, the check, a
// write and a commit).
// Shared by the damaged-file test and the fuzzing target.
#pragma once

#include <cstdint>
#include <vector>

#include "orvn/condition.h"
#include "DB/core/check.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/mem_env.h"
#include "DB/core/index/registry.h"
#include "DB/core/query_plan.h"
#include "DB/core/table_testing.h"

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
// Table "p": the columns of "t" in the packed layout (primary index "pk"),
// with a B+tree "pa" on a; 150 rows over a few data pages, 20 deleted again.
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
  core::Table* p = nullptr;
  if (db->CreateTable("p", {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k256Byte, "b"}}, &p)) return {};
  (void)p->CreateIndex("pk", page::kIndexPrimaryPacked, f0);
  (void)p->CreateIndex("pa", page::kIndexSecondaryBTree, f1);
  for (uint64_t i = 1; i <= 150; i++) (void)p->InsertRow({{"_id", i}, {"a", i % 37}, {"b", Key256(i * 7)}});
  for (uint64_t i = 10; i < 150; i += 7) (void)p->DeleteRow("pk", util::EncodeBE64(i));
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

// The images the fuzzing target damages: databases of a couple of dozen
// pages that still hold every kind of page the engine writes, so that one
// input is worked through in about a millisecond.
//  - table "t": _id, a (int64), b (32 bytes), primary index "pk", B+tree "a",
//    composite chain "ac" on a; rows 1..4, row 2 deleted again (its data
//    page is free); six fields with long names added one by one, so the
//    schema runs into an overflow page and the rows have different schema
//    versions;
//  - table "ts": time, v (int64), k (256 bytes), time index "time" and
//    B+tree "k" on the 256-byte field; 8 rows (time i * 1000, k i * 7);
//  - table "p": _id, a (int64), k (256 bytes) in the packed layout
//    (primary index "pk"), B+tree "pa" on a; as many rows as "ts", one of
//    them deleted and one updated;
//  - table "gone": created and dropped.
// `closed` is the file after Close. `midCommit` is the file of a process
// that died in a commit (one inserted row) after its commit point: the
// header names a log, past the high-water mark, that the next read-write
// open replays. `afterCommit` is the file of a process that died right after
// a commit: the header names no log, the commit's log lies past the
// high-water mark. `twoLevel` is
// `closed` with 64 rows in "ts" and "p": they fill two time data pages, give
// "k" an internal root over two leaves and "p" two data pages (kept apart
// because every row makes each input dearer).
struct TinyImages {
  Bytes closed, midCommit, afterCommit, twoLevel;
};

inline Error BuildTiny(env::MemEnv* env, uint64_t seriesRows) {
  std::unique_ptr<core::DB> db;
  if (Error e = core::DB::Open(env, "db", &db)) return e;
  db->SetAutoCommitDelay(0);
  core::Table* t = nullptr;
  if (Error e = db->CreateTable("t", {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k32Byte, "b"}}, &t)) {
    return e;
  }
  const uint8_t f0[] = {0}, f1[] = {1}, f2[] = {2};
  if (Error e = t->CreateIndex("pk", page::kIndexPrimary, f0)) return e;
  if (Error e = t->CreateIndex("a", page::kIndexSecondaryBTree, f1)) return e;
  if (Error e = t->CreateIndex("ac", page::kIndexComposeChain, f1)) return e;
  for (uint64_t i = 1; i <= 4; i++) {
    if (Error e = t->InsertRow({{"_id", i}, {"a", i % 3}, {"b", Bytes(32, static_cast<uint8_t>(i))}})) return e;
    if (i == 2) {
      // Fields added between rows: the rows carry different versions.
      for (const char* name : {"the_first_added_field_with_a_long_name", "the_second_added_field_with_a_long_name",
                               "the_third_added_field_with_a_long_name"}) {
        if (Error e = t->AddField({types::kInt32, name})) return e;
      }
    }
  }
  for (const char* name : {"the_fourth_added_field_with_a_long_name", "the_fifth_added_field_with_a_long_name",
                           "the_sixth_added_field_with_a_long_name"}) {
    if (Error e = t->AddField({types::kInt8, name})) return e;
  }
  if (Error e = t->DeleteRow("pk", util::EncodeBE64(2))) return e;
  // Commits along the way keep each log, and so the file's tail past the
  // high-water mark, short.
  if (Error e = db->Commit()) return e;
  core::Table* ts = nullptr;
  if (Error e = db->CreateTable("ts", {{types::kInt64, "time"}, {types::kInt64, "v"}, {types::k256Byte, "k"}}, &ts)) {
    return e;
  }
  if (Error e = ts->CreateIndex("time", page::kIndexTime, f0)) return e;
  if (Error e = ts->CreateIndex("k", page::kIndexSecondaryBTree, f2)) return e;
  for (uint64_t i = 1; i <= seriesRows; i++) {
    if (Error e = ts->InsertRow({{"time", i * 1000}, {"v", i}, {"k", Key256(i * 7)}})) return e;
    if (i % 32 == 0) {
      if (Error e = db->Commit()) return e;
    }
  }
  core::Table* p = nullptr;
  if (Error e = db->CreateTable("p", {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k256Byte, "k"}}, &p)) {
    return e;
  }
  if (Error e = p->CreateIndex("pk", page::kIndexPrimaryPacked, f0)) return e;
  if (Error e = p->CreateIndex("pa", page::kIndexSecondaryBTree, f1)) return e;
  for (uint64_t i = 1; i <= seriesRows; i++) {
    if (Error e = p->InsertRow({{"_id", i}, {"a", i % 3}, {"k", Key256(i * 7)}})) return e;
    if (i % 32 == 0) {
      if (Error e = db->Commit()) return e;
    }
  }
  if (Error e = p->DeleteRow("pk", util::EncodeBE64(3))) return e;
  if (Error e = p->UpdateRow("pk", util::EncodeBE64(4), {{"_id", uint64_t{4}}, {"a", uint64_t{9}}, {"k", Key256(1)}})) {
    return e;
  }
  if (Error e = db->CreateTable("gone", {{types::kInt8, "x"}})) return e;
  if (Error e = db->DropTable("gone")) return e;
  return db->Close();
}

inline TinyImages TinyDatabase() {
  TinyImages out;
  {
    env::MemEnv env;
    if (BuildTiny(&env, 64)) return {};
    out.twoLevel = env.Contents("db");
  }
  env::MemEnv env;
  if (BuildTiny(&env, 8)) return {};
  out.closed = env.Contents("db");
  // One more row, committed; the process dies at the n-th write or sync of
  // the commit: the first n whose file names the log is the mid-commit one.
  for (uint64_t n = 1; n < 100 && out.midCommit.empty(); n++) {
    env.ClearFaults();
    env.SetContents("db", out.closed);
    std::unique_ptr<core::DB> db;
    if (core::DB::Open(&env, "db", &db)) return {};
    db->SetAutoCommitDelay(0);
    core::Table* t = db->FindTable("t");
    if (!t || t->InsertRow({{"_id", uint64_t{5}}, {"a", uint64_t{2}}, {"b", Bytes(32, 5)}})) return {};
    env.CrashAfter(n);
    const bool committed = db->Commit().ok();
    db.reset();
    env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
    env.ClearFaults();
    core::HeaderPage h;
    const Bytes img = env.Contents("db");
    if (!core::HeaderPage::Decode(img, &h) && h.FirstWALPage != 0) out.midCommit = img;
    if (committed) break;
  }
  env.SetContents("db", out.closed);
  {
    std::unique_ptr<core::DB> db;
    if (core::DB::Open(&env, "db", &db)) return {};
    db->SetAutoCommitDelay(0);
    core::Table* ts = db->FindTable("ts");
    if (!ts || ts->InsertRow({{"time", uint64_t{9000}}, {"v", uint64_t{9}}, {"k", Key256(9 * 7)}})) return {};
    if (db->Commit()) return {};
    env.PowerCut([](const std::string&, size_t, uint64_t, uint64_t len) { return len; });
  }
  out.afterCommit = env.Contents("db");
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
  core::OpGuard g(core::DBInternal::Gate(*db));
  for (const core::IndexMeta& m : core::Internals(t).indexMeta.metas) {
    index::IndexHandler* h = index::Compose().GetHandler(m.IndexType);
    if (!h) continue;
    uint64_t n = 0;
    (void)h->RangeScan(core::DBInternal::Handle(*db), m.EntryPage, std::nullopt, std::nullopt, true, true, false,
                       [&n](std::span<const uint8_t>) { return ++n < 1000000; });
    (void)h->RangeScan(core::DBInternal::Handle(*db), m.EntryPage, Bytes(8, 0), Bytes(8, 0xff), true, false, true,
                       [&n](std::span<const uint8_t>) { return ++n < 2000000; });
    for (uint32_t dp : h->GetDataPageIDs(core::DBInternal::Handle(*db), m.EntryPage)) (void)h->ReadDataPageRows(core::DBInternal::Handle(*db), dp);
  }
}

// A value of the field's engine kind for conditions: a number for integer
// fields, bytes for byte-array fields.
inline types::AnyValue ProbeValue(types::FieldType ft, uint64_t v) {
  switch (ft) {
    case types::kInt8: return static_cast<uint8_t>(v);
    case types::kInt16: return static_cast<int16_t>(v);
    case types::kInt32: return static_cast<int32_t>(v);
    case types::kInt64: return v;
    default: return Key256(v);
  }
}

// Counts and queries through the planner: with no condition, on every
// indexed field (ranges, equality, ordered and paged from the index), and on
// the first field no index covers (a full scan, sorted).
inline void QueryAll(core::Table* t) {
  int64_t n = 0;
  std::vector<types::Row> rows;
  (void)core::Query(t).Count(&n);
  (void)core::Query(t).Limit(3).Find(&rows);
  for (const core::IndexMeta& m : core::Internals(t).indexMeta.metas) {
    if (m.FieldCnt < 1 || m.FieldIDs[0] >= core::Internals(t).Field.size()) continue;
    const types::FieldInfo& f = core::Internals(t).Field[m.FieldIDs[0]];
    if (f.FieldType & 0x80) continue;
    (void)core::Query(t).Where(core::Eq(f.FieldName, ProbeValue(f.FieldType, 7), f.FieldType)).Count(&n);
    (void)core::Query(t)
        .Where(core::And({core::Ge(f.FieldName, ProbeValue(f.FieldType, 2), f.FieldType),
                          core::Lt(f.FieldName, ProbeValue(f.FieldType, 6000), f.FieldType)}))
        .OrderBy(f.FieldName, true)
        .Offset(1)
        .Limit(4)
        .Find(&rows);
  }
  for (size_t i = 0; i < core::Internals(t).Field.size(); i++) {
    const types::FieldInfo& f = core::Internals(t).Field[i];
    bool indexed = false;
    for (const core::IndexMeta& m : core::Internals(t).indexMeta.metas) indexed = indexed || (m.FieldCnt > 0 && m.FieldIDs[0] == i);
    if (indexed || (f.FieldType & 0x80)) continue;
    (void)core::Query(t)
        .Where(core::Not(core::Eq(f.FieldName, ProbeValue(f.FieldType, 1), f.FieldType)))
        .OrderBy(f.FieldName)
        .Find(&rows);
    break;
  }
}

// What Exercise does with a file. The read-only opens always happen; the
// rest can be left out (the fuzzing target lets its input choose, so that
// one input costs less).
enum ExercisePart : unsigned {
  kCheck = 1,    // the integrity check, on the read-only and the read-write handle
  kLookups = 2,  // index searches by key
  kScans = 4,    // range scans and data page reads through the handlers
  kQueries = 8,  // counts and queries through the planner
  kWrites = 16,  // a read-write open (recovery), row writes, commit and close
  kAllReads = kCheck | kLookups | kScans | kQueries,
};

// Works through the file "db" of `env`.
inline Exercised Exercise(env::MemEnv& env, unsigned parts) {
  Exercised out;
  std::unique_ptr<core::DB> db;
  // The check first, on a fresh read-only handle (what CheckFile does), then
  // everything a reader does on the same handle.
  if (core::DB::OpenReadOnly(&env, "db", &db)) {
    out.openFailed = true;
  } else {
    if (parts & kCheck) {
      core::CheckReport report;
      (void)core::CheckDatabase(db.get(), &report);
      out.corrupt = report.Corrupt();
    }
    for (const char* name : {"t", "ts", "p", "gone"}) {
      core::Table* t = db->FindTable(name);
      if (!t) continue;
      std::vector<types::FieldValue> row;
      for (uint64_t k : {uint64_t{1}, uint64_t{17}, uint64_t{150}, uint64_t{1000}}) {
        if (!(parts & kLookups)) break;
        (void)t->SearchByIndex("pk", util::EncodeBE64(k), &row);
        (void)t->SearchByIndex("a", util::EncodeBE64(k % 37), &row);
        (void)t->SearchByIndex("b", Key256(k * 7), &row);
        (void)t->SearchByIndex("k", Key256(k * 7), &row);
        (void)t->SearchByIndex("ac", util::EncodeBE64(k % 37), &row);
        (void)t->SearchByIndex("pa", util::EncodeBE64(k % 37), &row);
        (void)t->SearchByIndex("time", util::EncodeBE64(k * 1000), &row);
      }
      if (parts & kScans) ScanAll(db.get(), t);
      if (parts & kQueries) QueryAll(t);
    }
    (void)db->Close();
  }
  db.reset();
  if (!(parts & kWrites)) return out;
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
  if (core::Table* p = db->FindTable("p")) {
    (void)p->InsertRow({{"_id", p->NextPrimaryID()}, {"a", uint64_t{3}}, {"b", Key256(3)}, {"k", Key256(3)}});
    (void)p->InsertRow({{"_id", uint64_t{12}}, {"a", uint64_t{3}}, {"b", Key256(3)}, {"k", Key256(3)}});
    (void)p->DeleteRow("pk", util::EncodeBE64(5));
    (void)p->DeleteRow("pa", util::EncodeBE64(2));
    (void)p->UpdateRow("pk", util::EncodeBE64(6), {{"_id", uint64_t{6}}, {"a", uint64_t{1}}, {"b", Key256(1)}});
  }
  if (core::Table* ts = db->FindTable("ts")) {
    (void)ts->InsertRow({{"time", uint64_t{500}}, {"v", uint64_t{1}}});
    (void)ts->InsertRow({{"time", uint64_t{35500}}, {"v", uint64_t{2}}, {"k", Key256(3)}});
    (void)ts->DeleteRow("time", util::EncodeBE64(7000));
  }
  if (parts & kCheck) {
    // The check of a read-write handle sees the working state, dirty pages
    // included.
    core::CheckReport report;
    (void)core::CheckDatabase(db.get(), &report);
  }
  (void)db->Commit();
  (void)db->Close();
  return out;
}

inline Exercised Exercise(Bytes image, bool withWrites) {
  env::MemEnv env;
  env.SetContents("db", std::move(image));
  return Exercise(env, kAllReads | (withWrites ? unsigned{kWrites} : 0u));
}

}  // namespace orvn::reliability

// The workload shared by the crash, power-cut and I/O-error loops: one table
// with a primary index (of either layout) and two secondary B+trees (one on a
// 256-byte field, so that its leaves split after a few dozen rows), a model
// of what it holds, and a checksum of that model that the loops compare with
// the database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DB/core/db_internal.h"
#include "DB/core/index/registry.h"
#include "orvn/types.h"
#include "DB/core/table_testing.h"

namespace orvn::reliability {

using util::Bytes;
using util::Error;

inline const char* kTable = "t";

struct RowVal {
  uint64_t a = 0;
  Bytes b;                   // 256 bytes
  std::optional<int32_t> c;  // present once the field exists and the row was written since
  bool operator==(const RowVal&) const = default;
};

struct Model {
  bool hasTable = false;
  bool hasC = false;
  std::map<uint64_t, RowVal> rows;

  uint64_t Sum() const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
      for (int i = 0; i < 8; i++) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 1099511628211ull;
      }
    };
    mix(hasTable);
    mix(hasC);
    for (const auto& [pk, r] : rows) {
      mix(pk);
      mix(r.a);
      for (uint8_t x : r.b) mix(x);
      mix(r.c ? 1 + static_cast<uint64_t>(static_cast<uint32_t>(*r.c)) : 0);
    }
    return h;
  }
};

inline Bytes BField(uint64_t v) {
  Bytes b(256, 0);
  const std::string s = "b" + std::to_string(v);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// Creates the table and its indexes when missing, as one whole operation;
// `primary`: the primary index's kind, its layout.
inline Error EnsureTable(core::DB* db, uint8_t primary = page::kIndexPrimary) {
  return db->Atomically([db, primary] {
    if (db->FindTable(kTable)) return Error();
    core::Table* t = nullptr;
    if (Error e = db->CreateTable(kTable, {{types::kInt64, "_id"}, {types::kInt64, "a"}, {types::k256Byte, "b"}}, &t)) {
      return e;
    }
    const uint8_t f0[] = {0}, f1[] = {1}, f2[] = {2};
    if (Error e = t->CreateIndex("pk", primary, f0)) return e;
    if (Error e = t->CreateIndex("a", page::kIndexSecondaryBTree, f1)) return e;
    return t->CreateIndex("b", page::kIndexSecondaryBTree, f2);
  });
}

// Reads what the database holds into a model.
inline Error LoadModel(core::DB* db, Model* m) {
  *m = Model();
  core::Table* t = db->FindTable(kTable);
  if (!t) return Error();
  m->hasTable = true;
  m->hasC = t->GetActiveFieldType("c").has_value();
  core::IndexMeta* pk = core::Internals(t).indexMeta.findIndexMetaByName("pk");
  if (!pk) return Error::New("table without its primary index");
  index::IndexHandler* h = index::Compose().GetHandler(pk->IndexType);
  // The handler is reached below the public operations: take their lock.
  core::OpGuard g(core::DBInternal::Gate(*db));
  for (uint32_t dp : h->GetDataPageIDs(core::DBInternal::Handle(*db), pk->EntryPage)) {
    for (const Bytes& stored : h->ReadDataPageRows(core::DBInternal::Handle(*db), dp)) {
      if (stored.size() < 9) return Error::Format("short stored row on page %u", dp);
      RowVal r;
      uint64_t id = 0;
      bool haveId = false;
      for (const auto& v : t->deserializeRow(std::span<const uint8_t>(stored).subspan(8))) {
        if (v.FieldName == "_id") {
          id = std::get<uint64_t>(v.Value);
          haveId = true;
        } else if (v.FieldName == "a") {
          r.a = std::get<uint64_t>(v.Value);
        } else if (v.FieldName == "b") {
          r.b = std::get<Bytes>(v.Value);
        } else if (v.FieldName == "c") {
          r.c = std::get<int32_t>(v.Value);
        }
      }
      if (!haveId) return Error::Format("row without id on page %u", dp);
      if (!m->rows.emplace(id, r).second) return Error::Format("id %llu twice", (unsigned long long)id);
    }
  }
  return Error();
}

// One operation of the workload.
struct Op {
  enum Kind { kCreate, kAddField, kInsert, kUpdate, kDelete } kind = kCreate;
  uint64_t id = 0;
  RowVal v;
};

inline const char* KindName(Op::Kind k) {
  static const char* names[] = {"create", "addfield", "insert", "update", "delete"};
  return names[k];
}

// Decides the next operation from `rng` and the model; `db` gives the
// primary id an insert will get.
// With `growing` every operation is an insert.
inline Op Plan(core::DB* db, std::mt19937_64& rng, const Model& cur, size_t addFieldAt = 150, bool growing = false) {
  Op op;
  if (!cur.hasTable) return op;
  const uint64_t r = rng() % 100;
  auto row = [&] {
    RowVal v;
    v.a = rng() % 500;
    v.b = BField(rng() % 400);
    if (cur.hasC) v.c = static_cast<int32_t>(rng() % 1000) - 500;
    return v;
  };
  const size_t limit = 1500;
  if (!growing && !cur.hasC && cur.rows.size() > addFieldAt && r < 10) {
    op.kind = Op::kAddField;
  } else if (growing || cur.rows.empty() || (r < 55 && cur.rows.size() < limit)) {
    op.kind = Op::kInsert;
    core::Table* t = db->FindTable(kTable);
    op.id = t ? t->NextPrimaryID() : 0;
    op.v = row();
  } else {
    auto it = cur.rows.begin();
    std::advance(it, static_cast<long>(rng() % cur.rows.size()));
    op.id = it->first;
    // A row written before the schema change is shorter than the rows of
    // the new version, and the primary index updates rows in place only:
    // such rows are deleted instead.
    if (r < 75 && it->second.c.has_value() == cur.hasC) {
      op.kind = Op::kUpdate;
      op.v = row();
    } else {
      op.kind = Op::kDelete;
    }
  }
  return op;
}

inline void ApplyModel(const Op& op, Model* m) {
  switch (op.kind) {
    case Op::kCreate: m->hasTable = true; break;
    case Op::kAddField: m->hasC = true; break;
    case Op::kInsert:
    case Op::kUpdate: m->rows[op.id] = op.v; break;
    case Op::kDelete: m->rows.erase(op.id); break;
  }
}

inline Error ApplyDB(core::DB* db, const Op& op, uint8_t primary = page::kIndexPrimary) {
  if (op.kind == Op::kCreate) return EnsureTable(db, primary);
  core::Table* t = db->FindTable(kTable);
  if (!t) return Error::New("table not found");
  std::vector<types::FieldValue> vals = {{"_id", op.id}, {"a", op.v.a}, {"b", op.v.b}};
  if (op.v.c) vals.push_back({"c", *op.v.c});
  switch (op.kind) {
    case Op::kAddField: return t->AddField({types::kInt32, "c"});
    case Op::kInsert: {
      uint64_t got = 0;
      if (Error e = t->InsertRow(vals, &got)) return e;
      if (got != op.id) return Error::Format("insert got id %llu, expected %llu", (unsigned long long)got,
                                             (unsigned long long)op.id);
      return Error();
    }
    case Op::kUpdate: return t->UpdateRow("pk", util::EncodeBE64(op.id), vals);
    case Op::kDelete: return t->DeleteRow("pk", util::EncodeBE64(op.id));
    default: return Error();
  }
}

}  // namespace orvn::reliability

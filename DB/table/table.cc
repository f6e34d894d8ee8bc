#include "orvn/table.h"

#include <unordered_map>
#include <unordered_set>

#include "DB/core/table_state.h"
#include "DB/core/util/util.h"

namespace orvn::DB {

namespace {

bool isKeyColumn(const std::string& name) { return name == "_id" || name == "_ts"; }

}  // namespace

void syncSchema(core::Table* table, const ModelInfo& model) {
  std::unordered_map<std::string, const FieldDef*> structCols;
  for (const FieldDef& fd : model.Fields) structCols.emplace(fd.ColName, &fd);

  const std::vector<std::string> active = table->GetActiveFieldNames();
  std::unordered_set<std::string> dbColSet;
  for (const std::string& n : active) {
    if (!isKeyColumn(n)) dbColSet.insert(n);
  }

  // Added first, then dropped: a record type that renamed a column gets the
  // new one before the old one goes. A failed change leaves the column as it
  // was; the record still works with the columns the table has.
  for (const FieldDef& fd : model.Fields) {
    if (dbColSet.count(fd.ColName)) continue;
    // A dropped column comes back with the type it had: rows written before
    // the drop hold it at that width.
    types::FieldType type = fd.FieldType;
    if (const int at = table->findFieldIndex(fd.ColName); at >= 0) {
      type = util::ClearHighBit(table->Fields()[static_cast<size_t>(at)].FieldType);
    }
    (void)table->AddField(types::FieldInfo{type, fd.ColName});
  }
  for (const std::string& n : active) {
    if (isKeyColumn(n) || structCols.count(n)) continue;
    (void)table->DropField(n);
  }
}

util::Bytes encodePKKey(uint64_t pk) { return util::EncodeBE64(pk); }

namespace detail {

util::Error bindTableOp(core::DB* cdb, std::string_view name, const ModelInfo& model, Layout layout,
                        core::Table** out);

StoredTypes findStoredTypes(const core::Table& table, const ModelInfo& model) {
  StoredTypes out;
  for (const FieldDef& fd : model.AllFields) {
    if (auto ft = table.GetActiveFieldType(fd.ColName); ft && *ft != fd.FieldType) out.emplace(fd.ColName, *ft);
  }
  return out;
}

void toStoredTypes(const StoredTypes& stored, types::Row* values) {
  for (types::FieldValue& v : *values) {
    auto it = stored.find(v.FieldName);
    if (it == stored.end()) continue;
    FieldDef fd;
    fd.FieldType = it->second;
    v.Value = normalizeValue(v.Value, fd);
  }
}

util::Error createIndex(core::Table* table, std::string_view name, std::string_view column, bool anyName) {
  if (table == nullptr) return ErrTableNotBound;
  const std::string what = util::Sprintf("orvn: create index %s on %s", std::string(name).c_str(),
                                         std::string(column).c_str());
  // The catalogue is read and the index made under one hold of the lock,
  // so two threads asking for the same index do not both make it.
  core::OpGuard g(table->Gate());
  if (util::Error e = g.Refusal()) return util::Error::Wrap(what, e);
  const int at = table->findFieldIndex(column);
  if (at >= 0 && !util::IsHighBitSet(table->Fields()[static_cast<size_t>(at)].FieldType)) {
    for (const core::IndexMeta& m : core::TableInternal::indexMeta(*table).metas) {
      if (m.Deleted() || m.FieldCnt == 0) continue;
      const bool onColumn = m.FieldIDs[0] == at;
      if (anyName && onColumn) return util::Error();
      if (!anyName && m.Name() == name) {
        if (onColumn && m.FieldCnt == 1 && !page::IsPrimaryKind(m.IndexType)) return util::Error();
        return util::Error::Wrap(what, core::ErrIndexExists);
      }
    }
  }
  if (util::Error e = table->CreateIndex(name, page::kIndexSecondaryBTree, {column})) return util::Error::Wrap(what, e);
  return util::Error();
}

util::Error bindTable(DB& db, std::string_view name, const ModelInfo& model, Layout layout, core::Table** out) {
  // One operation: a table whose primary index cannot be made is not left
  // behind, and nobody sees the table half bound.
  core::DB* cdb = db.CoreDB();
  if (layout == Layout::kDefault) layout = db.DefaultLayout();
  return cdb->Atomically([&] { return bindTableOp(cdb, name, model, layout, out); });
}

util::Error bindTableOp(core::DB* cdb, std::string_view name, const ModelInfo& model, Layout layout,
                        core::Table** out) {
  const std::string n(name);
  const std::string pkName = "pk_" + n;
  if (core::Table* t = cdb->FindTable(name)) {
    // Every record operation goes through the primary index; a table that
    // lacks it (made by the engine, or left half-made) is not bound.
    const core::IndexMeta* pk = core::TableInternal::indexMeta(*t).findIndexMetaByName(pkName);
    if (!pk || !page::IsPrimaryKind(pk->IndexType)) {
      return util::Error::Wrap(util::Sprintf("orvn: use table %s", n.c_str()), core::ErrNoPrimaryIndex);
    }
    syncSchema(t, model);
    *out = t;
    return util::Error();
  }
  // The primary index's name must fit too, or the table would be made
  // without it: checked before anything is created.
  if (pkName.size() > core::IndexMeta::kNameSize) {
    return util::Error::Wrap(util::Sprintf("orvn: create table %s", n.c_str()), core::ErrTableNameTooLong);
  }
  core::Table* t = nullptr;
  if (util::Error e = cdb->CreateTable(name, model.CoreFields, &t)) {
    return util::Error::Wrap(util::Sprintf("orvn: create table %s", n.c_str()), e);
  }
  const uint8_t pkField[1] = {model.CorePKField};
  page::IndexType type = model.GetIndexType();
  // The layout is the primary B+tree's; a time index keeps many rows to a
  // page in either.
  if (type == page::kIndexPrimary && layout == Layout::kPacked) type = page::kIndexPrimaryPacked;
  if (util::Error e = t->CreateIndex("pk_" + n, type, pkField)) {
    return util::Error::Wrap(util::Sprintf("orvn: create index for %s", n.c_str()), e);
  }
  *out = t;
  return util::Error();
}

}  // namespace detail

}  // namespace orvn::DB

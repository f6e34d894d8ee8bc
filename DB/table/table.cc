#include "DB/table/table.h"

#include <unordered_map>
#include <unordered_set>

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
    (void)table->AddField(types::FieldInfo{fd.FieldType, fd.ColName});
  }
  for (const std::string& n : active) {
    if (isKeyColumn(n) || structCols.count(n)) continue;
    (void)table->DropField(n);
  }
}

namespace detail {

util::Error bindTable(DB& db, std::string_view name, const ModelInfo& model, core::Table** out) {
  core::DB* cdb = db.CoreDB();
  if (core::Table* t = cdb->FindTable(name)) {
    syncSchema(t, model);
    *out = t;
    return util::Error();
  }
  const std::string n(name);
  core::Table* t = nullptr;
  if (util::Error e = cdb->CreateTable(name, model.CoreFields, &t)) {
    return util::Error::Wrap(util::Sprintf("orvn: create table %s", n.c_str()), e);
  }
  const uint8_t pkField[1] = {model.CorePKField};
  if (util::Error e = t->CreateIndex("pk_" + n, model.GetIndexType(), pkField)) {
    return util::Error::Wrap(util::Sprintf("orvn: create index for %s", n.c_str()), e);
  }
  *out = t;
  return util::Error();
}

}  // namespace detail

}  // namespace orvn::DB

// Typed tables: a record type bound to an engine table.
//
//   struct Employee : orvn::DB::BaseModel { std::string Name; int64_t Age = 0; };
//   ORVN_MODEL(Employee, ORVN_EMBED(orvn::DB::BaseModel),
//              ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Age, "8byte"))
//
//   auto [employees, err] = orvn::DB::UseTable<Employee>(*db, "employees");
//   Employee e{.Name = "Ann", .Age = 41};
//   err = employees.Insert(&e);           // e.ID now holds its new key
//   auto [found, ferr] = employees.Find(e.ID);
//   auto [n, cerr] = employees.Count();
//
// UseTable creates the table on first use, with one column per record field
// (key column first when the key record is embedded first) and its primary
// index "pk_" + name: a primary B+tree over "_id" in the layout the options
// ask for (TableOptions, else the database's default, OpenOptions), or a
// time index over "_ts" for records embedding TimeSeriesModel (whose data
// pages hold many rows whatever the layout). On later uses it brings the stored
// columns in line with the record type by name: columns of new fields are
// added, columns without a field are dropped (each a new schema version),
// the key columns are left alone, and a column whose field changed its width
// keeps its stored type (a column dropped and added back too: it returns with
// the type it had, since rows written before the drop hold it at that width).
// Values of such a column are converted to its stored type on the way in.
//
// Keys. A record whose key is 0 gets, on Insert, the table's next primary id
// (the engine's source of new ids, which never hands out an id while a row
// holding it exists), so its key and its primary id are one number. A record
// with a non-zero key keeps it (and it is its primary id too). While the
// database stays open an automatic key is never handed out twice, even after
// deletes; after reopening, the next key is one more than the largest key
// present, so the keys of rows deleted from the top end before can come
// back. Once a record holds the largest 64-bit key, Insert of a record
// without key fails with "orvn: insert: primary ids exhausted"
// (core::ErrPrimaryIDsExhausted); records with a key still go in. For a
// time-series record the key is its time stamp TS: a record with a TS is
// stored under that time and found, updated and deleted by it (when several
// rows share a time, Find and Delete reach the first one of them); a TS of 0
// is given the next primary id like any other key.
//
// Errors: Insert wraps the engine's error as "orvn: insert: <cause>"; a
// failing Insert leaves the key it may have written into the record. Update
// of a record whose key is 0 fails with "orvn: update: primary key is 0"
// and changes nothing; otherwise Update, Delete and Find hand back the
// engine's errors unchanged (Find, Update or Delete of a missing key:
// orvn::ErrNotFound).
//
// Lifetime. A Table holds the engine table by pointer, the database's
// operation lock (shared, so it outlives the database) and the column set it
// saw when it was made. Every operation takes that lock and checks, before
// it touches the engine table, that the database is open and the table not
// dropped: after DropTable every operation (Insert, Find, Update, Delete,
// Count, queries) returns core::ErrTableDropped ("table was dropped"; Insert
// wraps it as "orvn: insert: ..."), after Close or once the database object
// is destroyed core::ErrDatabaseClosed. To use the name again, bind it again
// with UseTable (after reopening, or once the table was created anew). A
// rollback that brings a dropped table back makes the same Table usable
// again; one that undoes the table's creation leaves it dropped; one that
// undoes column changes is seen at the next operation. Columns changed
// through the engine otherwise are not seen until UseTable is called again.
// A default-constructed Table is bound to nothing and refuses every
// operation with ErrTableNotBound.
//
// Threads: a Table may be shared by threads; its operations serialise on the
// database's operation lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvn/convert.h"
#include "orvn/engine_table.h"
#include "orvn/types.h"
#include "orvn/error.h"
#include "orvn/bytes.h"
#include "orvn/db.h"
#include "orvn/result.h"
#include "orvn/query.h"
#include "orvn/model.h"

namespace orvn::DB {

inline const util::Error ErrUpdateZeroKey = util::Error::New("orvn: update: primary key is 0");

// The 8-byte engine key of a primary key: big-endian.
util::Bytes encodePKKey(uint64_t pk);

// Brings the table's active columns in line with the model's fields, by name
// (see above). Never fails: errors of adding or dropping a column are
// ignored, so the table keeps what it had for that column.
void syncSchema(core::Table* table, const ModelInfo& model);

// How UseTable creates a table.
struct TableOptions {
  // The layout of a table UseTable creates; kDefault: the database's
  // (OpenOptions::layout). A table that exists keeps its own, whatever is
  // asked here.
  Layout layout = Layout::kDefault;
};

template <class T>
class Table;
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name, const TableOptions& opt = {});

namespace detail {
// Columns whose stored type differs from their record field's, by name.
using StoredTypes = std::unordered_map<std::string, types::FieldType>;
StoredTypes findStoredTypes(const core::Table& table, const ModelInfo& model);
// Converts the values of those columns to their stored type.
void toStoredTypes(const StoredTypes& stored, types::Row* values);
// Table::CreateIndex; `anyName`: an index of any name on the column will do.
util::Error createIndex(core::Table* table, std::string_view name, std::string_view column, bool anyName);
}  // namespace detail

template <class T>
class Table {
 public:
  Table() = default;

  // Stores the record. A key of 0 is replaced, in *record, by the next
  // primary id first (see above); taking the key and storing the row happen
  // under one hold of the database's operation lock, so threads inserting
  // at once never take the same key.
  util::Error Insert(T* record);
  // Replaces the stored record that has record's key.
  util::Error Update(const T& record);
  util::Error Delete(uint64_t id);
  // The stored record with that key.
  Result<T> Find(uint64_t id) const;
  // The number of rows.
  Result<int64_t> Count() const;

  // Calls fn with every record of the table, one decoded at a time; see
  // Query::ForEach for what fn returns and may do.
  template <class Fn>
  util::Error ForEach(Fn&& fn) const {
    return Query<T>(this).ForEach(std::forward<Fn>(fn));
  }

  // Gives the table a secondary index (a B+tree) on `column`, filled from the
  // rows the table holds; from then on conditions on the column read a key
  // range of it. The index is named "idx_" + column. Safe to call at every
  // start: when an index whose first field is the column exists already
  // (whatever its name and kind, the primary index included) nothing is
  // done. The column must be a live column of the table (its name, which is
  // the record field's name unless the annotation gives another), else the
  // error names it and wraps core::ErrFieldNotFound; a column name longer
  // than 20 bytes makes the index name too long (core::ErrIndexNameTooLong):
  // name the index yourself then. Errors read "orvn: create index <name> on
  // <column>: <cause>".
  util::Error CreateIndex(std::string_view column) {
    return detail::createIndex(coreTable, std::string("idx_") + std::string(column), column, true);
  }
  // The same under the given name. Nothing is done when an index of that
  // name on just that column exists; an index of that name over anything
  // else is refused with core::ErrIndexExists. Another index on the same
  // column does not stop this one from being made.
  util::Error CreateIndex(std::string_view name, std::string_view column) {
    return detail::createIndex(coreTable, name, column, false);
  }

  // A new query on this table with one condition; see orvn/query.h.
  template <class V>
  Query<T> Where(std::string field, std::string op, V&& value) const;
  // A new query on this table ordered by one column.
  Query<T> OrderBy(std::string field, bool desc = false) const;

  // Takes the table's active columns again (UseTable does this).
  void refreshActiveColumns();
  std::string pkIndexName() const { return "pk_" + name; }
  // The active column names in the order of the table's active schema
  // version (key column included); empty once the table is dropped or the
  // database closed.
  std::vector<std::string> SchemaColumns() const;

  const std::string& Name() const { return name; }
  // The engine table. Valid while the database handle exists; check
  // usable() under the gate's lock before using it.
  core::Table* CoreTable() const { return coreTable; }
  const ModelInfo* Model() const { return model; }
  // The database's operation lock, shared: it outlives the database.
  const std::shared_ptr<core::OpGate>& Gate() const { return gate_; }
  // Whether the engine table can be used: ErrTableNotBound,
  // core::ErrDatabaseClosed (closed or destroyed), core::ErrTableDropped,
  // core::ErrInsideOperation (`g` was refused: a write from inside a read),
  // else success. Under an exclusive hold it reads the columns again when a
  // rollback or an undo put the table's schema back (only writes use them;
  // reads, which hold `g` shared beside other readers, leave them alone).
  // REQUIRES: `g` holds Gate() (every operation here takes it first).
  util::Error usable(const core::OperationLock& g) const;

 private:
  template <class U>
  friend Result<Table<U>> UseTable(DB& db, std::string_view name, const TableOptions& opt);

  Table(core::Table* t, const ModelInfo* m, std::string n)
      : coreTable(t), model(m), name(std::move(n)), gate_(t ? t->Gate() : nullptr) {}

  // REQUIRES: the gate's lock held, the table usable.
  void refreshLocked() const;

  core::Table* coreTable = nullptr;
  const ModelInfo* model = nullptr;
  std::string name;
  std::shared_ptr<core::OpGate> gate_;
  // What was read from the engine table, read again when its Restores()
  // count moves on. Used and changed only under the gate's exclusive hold.
  mutable ColumnSet activeColumns;
  // Columns whose field changed its width (see above); usually empty.
  mutable detail::StoredTypes storedTypes;
  mutable uint64_t seenRestores_ = 0;
};

namespace detail {
// Creates the table with the model's fields and its primary index (in
// `layout`, kDefault: the database's), or syncs an existing one; *out
// receives the engine table.
util::Error bindTable(DB& db, std::string_view name, const ModelInfo& model, Layout layout, core::Table** out);
}  // namespace detail

// Binds record type T to the table `name` of `db`, creating the table and its
// primary index when there is none. One whole operation: on an error
// nothing of it remains (no table, no column added or dropped). Errors:
// "orvn: parse model: <cause>", "orvn: create table <name>: <cause>" (a name
// longer than 21 bytes gives core::ErrTableNameTooLong, since the primary
// index's name "pk_" + name must fit 24 bytes), "orvn: create index for
// <name>: <cause>" (the table is not left behind either), "orvn: use table
// <name>: table has no primary index" (core::ErrNoPrimaryIndex: an existing
// table without the primary index "pk_" + name is not bound, and not
// changed).
//
// The layout (opt.layout, else the database's default) applies to a table
// UseTable creates; binding a table that exists uses whatever layout it has.
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name, const TableOptions& opt) {
  const ModelInfo* model = nullptr;
  if (util::Error e = ParseModel<T>(&model)) return {Table<T>(), util::Error::Wrap("orvn: parse model", e)};
  core::Table* ct = nullptr;
  if (util::Error e = detail::bindTable(db, name, *model, opt.layout, &ct)) return {Table<T>(), e};
  Table<T> t(ct, model, std::string(name));
  t.refreshActiveColumns();
  return {std::move(t), util::Error()};
}

// ---- implementation ----

template <class T>
util::Error Table<T>::usable(const core::OperationLock& g) const {
  if (coreTable == nullptr) return ErrTableNotBound;
  if (g.refused()) return core::ErrInsideOperation;
  // The gate tells first: once the database is closed or destroyed the
  // engine table may be gone.
  if (g.closed()) return core::ErrDatabaseClosed;
  if (coreTable->Dropped()) return core::ErrTableDropped;
  if (g.exclusive() && coreTable->Restores() != seenRestores_) refreshLocked();
  return util::Error();
}

template <class T>
void Table<T>::refreshLocked() const {
  activeColumns.clear();
  storedTypes.clear();
  for (std::string& n : coreTable->GetActiveFieldNames()) activeColumns.insert(std::move(n));
  storedTypes = detail::findStoredTypes(*coreTable, *model);
  seenRestores_ = coreTable->Restores();
}

template <class T>
util::Error Table<T>::Insert(T* record) {
  if (coreTable == nullptr) return ErrTableNotBound;
  if (record == nullptr) return util::Error::New("orvn: insert: record is null");
  core::OperationLock g(gate_);
  if (util::Error e = usable(g)) return util::Error::Wrap("orvn: insert", e);
  // The key comes from the same source InsertRow takes the primary id from,
  // so the two agree and a key is never one a live row holds.
  if (model->PKInStruct && getPKValue(*record, *model) == 0) {
    uint64_t next = 0;
    if (util::Error e = coreTable->NextPrimaryID(&next)) return util::Error::Wrap("orvn: insert", e);
    setPKValue(record, *model, next);
  }
  types::Row values;
  if (util::Error e = structToFieldValues(*record, *model, &activeColumns, &values)) {
    return util::Error::Wrap("orvn: insert", e);
  }
  if (!storedTypes.empty()) detail::toStoredTypes(storedTypes, &values);
  if (util::Error e = coreTable->InsertRow(values)) return util::Error::Wrap("orvn: insert", e);
  return util::Error();
}

template <class T>
util::Error Table<T>::Update(const T& record) {
  if (coreTable == nullptr) return ErrTableNotBound;
  const uint64_t pk = getPKValue(record, *model);
  if (pk == 0) return ErrUpdateZeroKey;
  core::OperationLock g(gate_);
  if (util::Error e = usable(g)) return e;
  types::Row values;
  if (util::Error e = structToFieldValues(record, *model, &activeColumns, &values)) {
    return util::Error::Wrap("orvn: update", e);
  }
  if (!storedTypes.empty()) detail::toStoredTypes(storedTypes, &values);
  return coreTable->UpdateRow(pkIndexName(), encodePKKey(pk), values);
}

template <class T>
util::Error Table<T>::Delete(uint64_t id) {
  core::OperationLock g(gate_);
  if (util::Error e = usable(g)) return e;
  return coreTable->DeleteRow(pkIndexName(), encodePKKey(id));
}

template <class T>
Result<T> Table<T>::Find(uint64_t id) const {
  Result<T> r;
  core::OperationLock g(gate_, core::OperationLock::kRead);
  if (util::Error e = usable(g)) {
    r.err = e;
    return r;
  }
  types::Row values;
  if (util::Error e = coreTable->SearchByIndex(pkIndexName(), encodePKKey(id), &values)) {
    r.err = e;
    return r;
  }
  if (util::Error e = fieldValuesToStruct(values, *model, &r.value)) {
    r.value = T{};
    r.err = e;
  }
  return r;
}

template <class T>
Result<int64_t> Table<T>::Count() const {
  core::OperationLock g(gate_, core::OperationLock::kRead);
  if (util::Error e = usable(g)) return {0, e};
  int64_t n = 0;
  util::Error err = core::Query(coreTable).Count(&n);
  return {n, err};
}

template <class T>
template <class V>
Query<T> Table<T>::Where(std::string field, std::string op, V&& value) const {
  return Query<T>(this).Where(std::move(field), std::move(op), std::forward<V>(value));
}

template <class T>
Query<T> Table<T>::OrderBy(std::string field, bool desc) const {
  return Query<T>(this).OrderBy(std::move(field), desc);
}

template <class T>
void Table<T>::refreshActiveColumns() {
  core::OperationLock g(gate_);
  // Refused (inside a read): nothing may be changed here, and nothing needs
  // to be; the next write reads the columns again.
  if (g.refused()) return;
  if (usable(g)) {
    activeColumns.clear();
    storedTypes.clear();
    return;
  }
  refreshLocked();
}

template <class T>
std::vector<std::string> Table<T>::SchemaColumns() const {
  core::OperationLock g(gate_, core::OperationLock::kRead);
  if (usable(g)) return {};
  return coreTable->GetActiveFieldNames();
}

}  // namespace orvn::DB

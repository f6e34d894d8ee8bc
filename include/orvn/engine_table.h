// The engine's table object: the table's record, its field list with the
// schema versions, its index catalogue, and the row byte format.
//
// Field list: every field ever defined, in definition order; a field's
// position is its master field index and never changes. Bit 7 of a field's
// type marks it dropped; a dropped field can be revived by adding a field of
// the same name and type, which brings it back at its old position. The type
// is kept once for all versions (rows of every version are laid out with
// it), so a revival with another type is refused.
// Every change creates one schema version: a number (one byte, counting up
// from 1) and the master indices of the fields that make up a row of that
// version, in row order.
//
// Schema bytes (all counts one byte):
//   active version, N, N x {type, name length L, L name bytes},
//   V, V x {version number, K, K master indices}
// They are stored in chunks. The first chunk lies right behind the table's
// directory record; every chunk has a room of FieldAllocateSize - 6 bytes
// followed by a 6-byte continuation slot {next page u32 LE (0 = none), offset
// in that page u16 LE}. Further chunks lie at offset 20 of schema overflow
// pages (type 6), one chunk per page, chained through those slots;
// FirstOverflow and LastOverflow name the first and last of them.
//
// Row bytes: byte 0 is the schema version the row was written under, then one
// fixed-width slot per field of that version, in the version's order. Slot
// contents: type 1 the byte; 2, 3, 4 the number big-endian in 2, 4, 8 bytes;
// 5..10 the bytes, cut or zero-padded to the slot width. Engine value kinds:
// uint8_t (1), int16_t (2), int32_t (3), uint64_t (4), util::Bytes (5..10).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/bytes.h"
#include "orvn/error.h"
#include "orvn/errors.h"
#include "orvn/types.h"

namespace orvn::page {
class HandleDb;
}  // namespace orvn::page

namespace orvn::core {

using util::Bytes;
using util::Error;

// The engine's own state types; applications only ever hold pointers to
// them (see the private part of Table).
struct OpGate;
class OpGuard;
struct TableInfo;
struct IndexMeta;
class IndexMetaPage;
struct SchemaVersion;
struct FieldOffset;
struct SchemaData;
struct TableState;
struct TableSaved;
class TablePage;
class Query;
class DB;
class Journal;
struct TableInternal;
struct TableTesting;

// ---- errors ----

// Any call on a database handle after Close, or on a table or query of it.
inline const util::Error& ErrDatabaseClosed = orvn::ErrDatabaseClosed;
// Every write on a database opened read-only.
inline const util::Error& ErrReadOnly = orvn::ErrReadOnly;
// Commit, Rollback, Close or Begin called from inside an operation (the
// function given to DB::Atomically), where they would cut it in two; also
// any call that needs the database to itself (every write, and Commit,
// Rollback, Begin, a transaction's end) from inside a read operation, that
// is from a ForEach callback: the scan holds the database shared with other
// readers, and waiting for them to leave while holding it would wait
// forever.
inline const util::Error ErrInsideOperation = util::Error::New("not allowed inside an operation");
// A write (a row or schema change, a table created or dropped, Commit,
// Close) through a handle opened by another process: a child forked while
// the handle was open shares the parent's file and lock but not its memory,
// so its writes would be lost or would overwrite the parent's. Reads still
// answer. Open the file anew in the child once the parent has closed it.
inline const Error ErrForked = Error::New("database handle was opened by another process (fork)");

// Table definitions (DB::CreateTable, DB::FindTable, DB::DropTable).
inline const Error ErrTableNotFound = Error::New("表不存在");
inline const Error ErrTableNameTooLong = Error::New("表名过长");
inline const Error ErrTableExists = Error::New("表已存在");
inline const Error ErrInvalidFieldCount = Error::New("字段数量非法");
inline const Error ErrFieldAllocateTooLarge = Error::New("字段分配空间过大");
// A field name is stored behind a one-byte length.
inline const Error ErrFieldNameTooLong = Error::New("字段名过长");
// A field type the type registry does not hold (0 among them), or a type
// byte with bit 7 set, which marks a dropped field.
inline const Error ErrInvalidFieldType = Error::New("invalid field type");
// Two fields of one table with the same name: rows are written and read by
// field name, so the second could never be reached.
inline const Error ErrDuplicateFieldName = Error::New("duplicate field name");

// Index definitions (Table::CreateIndex).
inline const Error ErrIndexFieldCount = Error::New("索引字段数量必须在 1-16 之间");
inline const Error ErrIndexExists = Error::New("索引已存在");
// Names are stored in 24 bytes; a longer name is refused rather than cut, so
// two indexes can never end up sharing a stored name.
inline const Error ErrIndexNameTooLong = Error::New("索引名过长");
// An index type code that no handler serves: the index could never be
// written or read.
inline const Error ErrUnknownIndexType = Error::New("unknown index type");
// An index over a field position the table's field list does not have.
inline const Error ErrIndexFieldOutOfRange = Error::New("index field out of range");

// Fields and rows.

inline const Error ErrFieldExists = Error::New("字段已存在");
inline const Error& ErrFieldNotFound = orvn::ErrNotFound;
// Version numbers are one byte; old rows may carry any number used so far, so
// a number is never handed out twice.
inline const Error ErrSchemaVersionLimit = Error::New("表结构版本号已用尽");
// The field count of the schema bytes is one byte.
inline const Error ErrTooManyFields = Error::New("字段数量超过上限");
// A row that needs the next primary id when the largest 64-bit id is in use.
inline const Error ErrPrimaryIDsExhausted = Error::New("primary ids exhausted");
// A row inserted into a table that has no primary (or time) index: nothing
// would keep it, and it could never be found.
inline const Error ErrNoPrimaryIndex = Error::New("table has no primary index");
// Adding a dropped field's name with another type than it had.
inline const Error ErrFieldTypeChanged = Error::New("a dropped field can only be revived with its own type");
// Any operation on a table object whose table was dropped (see Table::Dropped).
inline const Error ErrTableDropped = Error::New("table was dropped");
// SearchByIndex, DeleteRow or UpdateRow naming an index the table does not
// have (told apart from ErrFieldNotFound, a key no row has).
inline const Error ErrIndexNotFound = Error::New("no such index");
// InsertRow or UpdateRow given a value of another kind than its column
// takes (the error names the column): integer columns take their own kind
// (uint8_t, int16_t, int32_t, uint64_t), byte columns a byte array or a
// text.
inline const Error ErrWrongValueKind = Error::New("value of the wrong kind for its column");
// Names of tables, columns and indexes: not empty, no zero byte.
inline const Error ErrEmptyName = Error::New("empty name");
inline const Error ErrNameHasNul = Error::New("name contains a NUL byte");

class Table {
 public:
  // The end of a chunk's room never passes this offset (the 6-byte slot must
  // fit in the page).
  static constexpr uint32_t kMaxRoomEnd = 16384 - 6;  // the page size less 6
  static constexpr uint8_t kMaxVersion = 255;
  static constexpr size_t kMaxFieldCount = 255;
  static constexpr size_t kMaxFieldNameLen = 255;

  // ---- schema ----

  // Appends a field, or revives the dropped field of that name; one new
  // version either way. Refused, changing nothing: a name that is empty,
  // holds a zero byte or is longer than 255 bytes (ErrEmptyName,
  // ErrNameHasNul, ErrFieldNameTooLong), an invalid type
  // (ErrInvalidFieldType), the name of a live field (ErrFieldExists), a
  // revival with another type than the field had (ErrFieldTypeChanged), a
  // field that would make the active version's rows too large for one data
  // page (ErrRowTooLarge), a full field list or version list.
  Error AddField(const types::FieldInfo& field);
  // Drops the live field of that name; one new version. Refused, changing
  // nothing: no such live field (ErrFieldNotFound), a field an index is
  // built on (an error naming both, wrapping ErrFieldIndexed), a full
  // version list.
  Error DropField(std::string_view name);

  // Master index of the first field (dropped or not) with these name bytes,
  // or -1.
  int findFieldIndex(std::string_view name) const;
  // Type of the first live field with these name bytes.
  std::optional<types::FieldType> GetActiveFieldType(std::string_view name) const;
  // Where the field with master index `index` begins inside `row`, by the
  // version named in the row's first byte.
  std::optional<uint32_t> getVersionedOffset(std::span<const uint8_t> row, int index) const;
  std::vector<std::string> GetActiveFieldNames() const;
  // Every field ever defined, in definition order (a field's position is
  // its master index); bit 7 of a dropped field's type is set.
  const std::vector<types::FieldInfo>& Fields() const { return Field; }

  // Where the table's record lies and what it says.
  uint16_t GetFieldAllocateSize() const;
  uint32_t GetFirstData() const;
  uint32_t GetFirstOverflow() const;
  uint32_t GetLastOverflow() const;
  uint32_t TablePageID() const { return tablePageID; }
  uint32_t TableStartOffset() const { return tableStartOffset; }


  // ---- rows ----

  // 1 + the slot widths of the active version.
  uint32_t calcRowDataSize() const;
  Bytes serializeRow(const std::vector<types::FieldValue>& values) const;
  // Fields of the row's version that are not dropped now, in the version's
  // order; a slot that runs past the row is left out.
  std::vector<types::FieldValue> deserializeRow(std::span<const uint8_t> row) const;
  static uint32_t getFieldSize(types::FieldType code);
  // Writes `v` into `slot` (whose size is the slot width); byte types take
  // a byte array or a text. A value of another kind than the type demands
  // leaves the slot zero (InsertRow and UpdateRow refuse such values first).
  static void writeFieldValue(std::span<uint8_t> slot, types::FieldType code, const types::AnyValue& v);
  // REQUIRES: slot.size() is the slot width of `code`.
  static types::AnyValue readFieldValue(std::span<const uint8_t> slot, types::FieldType code);

  // Comparisons of the slot at `offset` (width from `code`) with `value`. A
  // row too short for the slot, a code the registry does not hold and a value
  // of another kind than the code demands all give false. Integers order as
  // unsigned numbers of the slot's width; type 1 and byte fields (5..10)
  // order by their bytes as unsigned values, the comparand (a byte array or a
  // text) being zero-padded or cut to the slot width.
  static bool compareValue(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                           const types::AnyValue& value);
  static bool compareGreater(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                             const types::AnyValue& value);
  static bool compareLess(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                          const types::AnyValue& value);
  static bool compareGreaterOrEqual(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                                    const types::AnyValue& value);
  static bool compareLessOrEqual(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                                 const types::AnyValue& value);

  // ---- indexes ----

  // Adds an index to the catalogue. A secondary index created on a table
  // that already holds rows is filled from them at once; should that fail,
  // the error is returned and nothing of the index remains.
  // Besides the catalogue's refusals, a field position past the field list
  // (ErrIndexFieldOutOfRange) or of a dropped field (ErrFieldNotFound) is
  // refused before anything is written.
  // `*out` (optional) receives a copy of the record.
  Error CreateIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                    IndexMeta* out = nullptr);
  // The same with the fields given by column name, e.g.
  //   t->CreateIndex("idx_age", page::kIndexSecondaryBTree, {"Age"});
  // A name that is no live column of the table is refused, before anything
  // is written, with an error naming it and wrapping ErrFieldNotFound
  // ("column \"Agee\": 字段未找到").
  Error CreateIndex(std::string_view name, uint8_t indexType, std::initializer_list<std::string_view> columns,
                    IndexMeta* out = nullptr);
  Error CreateIndex(std::string_view name, uint8_t indexType, std::span<const std::string> columns,
                    IndexMeta* out = nullptr);
  // Field positions in braces ({0}) would otherwise be taken for column
  // names (0 converts to a null text): pass them as an array or util::Bytes.
  Error CreateIndex(std::string_view name, uint8_t indexType, std::initializer_list<int> fieldIDs,
                    IndexMeta* out = nullptr) = delete;
  uint64_t TotalRows() const;

  // ---- row operations ----
  //
  // Every write operation of a table (CreateIndex, AddField, DropField,
  // InsertRow, DeleteRow, UpdateRow) is whole when the table belongs to a
  // database handle: it completes, or it fails and leaves nothing behind, in
  // the pages and the header the next commit would write and in this
  // object's memory (row count, schema, index list, next primary id).
  // Whatever failed midway (an I/O error, a damaged page, an index that
  // refuses the row, no page left) is undone before the error is returned.
  // Every operation of a dropped table returns ErrTableDropped; of a closed
  // database ErrDatabaseClosed.

  // Primary ids. A row of a table whose primary index is a B+tree (keyed by
  // the row's first field, an 8-byte integer: every table of the typed
  // layer) has its key as its primary id. Any other row (keyed by time, or
  // by 0) gets the next id: one more than the largest primary id known and
  // than TotalRows.
  //
  // The largest id known is read from the table once, on first use (the
  // largest key of a primary B+tree, the largest id of a time index's rows),
  // and raised by every insert while the table stays loaded; deletes do not
  // lower it. So while the database is open an id is never handed out twice;
  // after a reopen the ids of rows deleted from the top end before it can be
  // handed out again, never the id of a row that exists. (Files written while
  // ids were counted apart from the keys can hold a row inserted with a key
  // below the largest whose id is above every key; a reload does not see
  // that id.)
  //
  // NextPrimaryID is the id the next such row gets (the typed layer's
  // automatic key), or 0 once the largest 64-bit id is in use: then only
  // rows that bring their own key can be inserted. It is 0 as well when the
  // database is closed and when the table was dropped; the form with an
  // error result tells these apart (ErrPrimaryIDsExhausted for the first).
  // The id is only a forecast for the caller's next insert when nothing
  // else inserts in between: a caller that needs the two to agree holds the
  // operation lock (an OperationLock on Gate()) across both, as the typed layer
  // does.
  uint64_t NextPrimaryID();
  Error NextPrimaryID(uint64_t* out);
  // Stores a row made of `values` (fields not among them are zero) under
  // the active schema version with its primary id (see above), which `*pk`
  // (optional) receives. Refused, changing nothing: a table without primary
  // or time index (ErrNoPrimaryIndex), a row that needs the next id when
  // none is left (ErrPrimaryIDsExhausted), a value of another kind than its
  // column takes (ErrWrongValueKind). On an error TotalRows is unchanged.
  Error InsertRow(const std::vector<types::FieldValue>& values, uint64_t* pk = nullptr);
  // The row that the named index finds under `key`, decoded.
  // ErrFieldNotFound when there is none; ErrIndexNotFound when the table
  // has no index of that name (here and in DeleteRow and UpdateRow).
  Error SearchByIndex(std::string_view name, std::span<const uint8_t> key, std::vector<types::FieldValue>* out);
  // Deletes the row that the named index finds under `key`, with its entries
  // in every index. ErrFieldNotFound when there is none (as for Find and
  // Update).
  Error DeleteRow(std::string_view name, std::span<const uint8_t> key);
  // Replaces the whole row that the named index finds under `key` (fields
  // not among `values` become zero); moves its entries in the indexes whose
  // key changed. ErrFieldNotFound when no row is found; an index that fails
  // to follow is reported with its error.
  Error UpdateRow(std::string_view name, std::span<const uint8_t> key, const std::vector<types::FieldValue>& values);

  // ---- state ----

  // The table was dropped: every operation answers ErrTableDropped (see
  // DB::DropTable). Read under the database's operation lock.
  bool Dropped() const { return dropped; }
  // How often this object's memory was put back by an undo or a rollback;
  // a layer that keeps what it read from the table (the typed layer's
  // columns) reads it again when this number changes. Under the lock.
  uint64_t Restores() const { return restores_; }
  // The database's operation lock (null for a table used on its own): what
  // OperationLock takes.
  const std::shared_ptr<OpGate>& Gate() const { return gate; }

  // Table objects are made by the database handle (CreateTable, FindTable)
  // and live at one address until it is destroyed; the engine's module
  // tests make tables of their own.
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

 private:
  // The engine's own code reaches the state and the helpers below: the
  // directory that loads and creates tables, the query engine, the database
  // handle, the undo journal, and tests through DB/core/table_testing.h.
  friend class TablePage;
  friend class Query;
  friend class DB;
  friend class Journal;
  friend struct TableInternal;
  friend struct TableTesting;

  // ---- schema storage ----

  // Reads the schema bytes that start at (`pid`, `start`) and follows their
  // chain of continuation slots. Never fails: reading stops, keeping what was
  // collected, at a page that cannot be read, a chunk that is not on an
  // overflow page, an offset out of range, or a slot seen before.
  static SchemaData readSchema(const page::HandleDb& handle, uint32_t pid, uint32_t start, uint32_t allocSize);
  // Parses collected schema bytes; stops early at an entry that runs past
  // the end.
  static void parseSchema(std::span<const uint8_t> b, SchemaData* out);

  Bytes serializeSchema() const;
  // Stores the schema bytes behind the record, chaining overflow pages as
  // needed; updates FirstOverflow/LastOverflow in `info` (saveTableInfo puts
  // them on the page).
  Error writeSchema();

  // Stores FirstOverflow, LastOverflow, FieldCount, ActiveFieldCount and
  // TotalRows in the record on the directory page; the page service's error
  // when that page cannot be read or written.
  Error saveTableInfo();

  const SchemaVersion* getVersion(uint8_t number) const;

  // ---- undo (see DB/core/journal.h) ----

  // The memory a write operation may change (see TableSaved).
  TableSaved save(bool schema) const;
  // Adds the schema part to a row-only TableSaved, from the memory as it is
  // now (REQUIRES: unchanged in that part since `s` was taken).
  void saveSchema(TableSaved* s) const;
  // Puts the memory back as `s` holds it; the primary id and page caches
  // are dropped (they are rebuilt on demand).
  void restore(TableSaved&& s);

  // ---- state ----

  // The members of internal types live in `state_` (DB/core/table_state.h);
  // the references below name them as the engine's code always has.
  std::unique_ptr<TableState> state_;
  TableInfo& info;
  std::vector<types::FieldInfo> Field;
  // The database's page service (set by the directory that loads or
  // creates the table).
  const page::HandleDb* handle = nullptr;
  IndexMetaPage& indexMeta;
  uint32_t tablePageID = 0;
  uint32_t tableStartOffset = 0;
  FieldOffset& curOffset;
  uint8_t activeVersion = 0;
  std::vector<SchemaVersion>& versions;
  std::function<void()> onWrite;
  // Raises the file's format version to at least the one given, in the
  // database handle's working header (the next commit carries it, an undo
  // puts it back); set by the handle that loads or creates the table, null
  // for a table used on its own.
  std::function<void(uint32_t)> requireFormat;
  // The database's operation lock, set by the database handle when it loads
  // or creates the table (null for a table used on its own). Public
  // operations that read or change pages hold it for their whole run (an
  // OpGuard at the top) and return ErrDatabaseClosed once the database is
  // closed.
  std::shared_ptr<OpGate> gate;
  // Pages holding the schema chunks after the first, in chain order; reused
  // by the next writeSchema.
  std::vector<uint32_t> overflowPages;
  // The table was dropped. The directory keeps the object alive until the
  // database handle is destroyed, so pointers to it stay valid; every
  // operation answers ErrTableDropped. Undoing the drop (a failed operation
  // around it, a rollback) clears it again. Under the operation lock.
  bool dropped = false;
  // Largest primary id in use, once known (see NextPrimaryID).
  std::optional<uint64_t> maxPrimaryID_;
  uint64_t restores_ = 0;
  // Loads maxPrimaryID_ when needed; the larger of it and TotalRows.
  uint64_t largestIDKnown();
  // The refusals every operation begins with: a closed database, a dropped
  // table; for a write also a read-only database.
  Error usable(const OpGuard& g, bool write) const;
  // The operations' bodies, run inside their journal level.
  Error createIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs, IndexMeta* out);
  Error insertRow(const std::vector<types::FieldValue>& values, uint64_t* pk);
  Error deleteRow(std::string_view name, std::span<const uint8_t> key);
  Error updateRow(std::string_view name, std::span<const uint8_t> key, const std::vector<types::FieldValue>& values,
                  bool* replaced);
  Error addField(const types::FieldInfo& field);
  Error dropField(std::string_view name);
  // Null when the table has a live index of that name, else
  // ErrIndexNotFound.
  Error indexNamed(std::string_view name);

  // Ordering of the slot against the value: <0, 0, >0, or nullopt when they
  // cannot be compared.
  static std::optional<int> orderSlot(std::span<const uint8_t> row, size_t offset, types::FieldType code,
                                      const types::AnyValue& value);
  Error commitNewVersion(Bytes indices);
};

// Holds a database's operation lock for a scope, as every engine operation
// does at its entry: for code that runs several operations as one (the
// typed layer takes the next primary id and stores the row under one hold)
// or reads a table's state between them. The lock is recursive, so the
// operations called inside take it again; it waits while another thread's
// transaction is open. A null gate (a table used on its own) locks nothing
// and is never closed.
//
// kRead takes it shared, for reads, which run beside other threads' reads;
// the default takes it exclusively. Asked for exclusively by a thread inside
// a read (a ForEach callback), it takes nothing and refused() says so: the
// caller returns ErrInsideOperation (closed() is true then as well).
class OperationLock {
 public:
  enum Read { kRead };
  explicit OperationLock(const std::shared_ptr<OpGate>& gate);
  OperationLock(const std::shared_ptr<OpGate>& gate, Read);
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Whether the database was closed (or its handle destroyed): the tables
  // behind the gate are gone then.
  bool closed() const;
  bool refused() const { return refused_; }
  // Whether the hold is exclusive (a null gate counts as one).
  bool exclusive() const { return !shared_; }

 private:
  OpGate* gate_;
  bool shared_ = false;
  bool refused_ = false;
};

}  // namespace orvn::core

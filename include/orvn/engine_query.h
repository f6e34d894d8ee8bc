// The engine query: a where-condition, an order, an offset and a limit over
// one engine table, the planner that turns the condition into a key range on
// one index, and the execution that reads, filters, sorts and pages the rows.
//
// Planning. Every live index of the table's catalogue is looked at by its
// first field. A comparison (Eq, Gt, Ge, Lt, Le) on that field becomes a key
// range; the members of an And are merged into the tightest range, and what
// the range does not guarantee is kept as the remaining condition, tested on
// every row the range delivers. A usable primary (or time) index wins at
// once; otherwise the first usable index in catalogue order is taken. No
// usable index: every data page of the table is read (full scan).
//
// Keys are the field's bytes as rows hold them (integers big-endian, byte
// fields zero-padded to their width) and order as plain bytes, the same order
// in which the comparison conditions order values. A comparison only becomes
// a range when its value and type fit the index field (same type code, the
// value kind that type demands); anything else stays a condition and is
// tested on the rows, so a query returns the same rows on every path.
//
// Execution. When the requested order is exactly the order of the index
// scan, rows stream: offset and limit are applied on the way and the scan
// stops at the limit. Otherwise every matching row is collected, sorted
// stably (equal rows keep scan order), then paged. A negative offset counts
// as none; a limit of 0 or less means no limit.
//
// Two shortcuts give the same results with far less reading. An order by one
// field with a limit and no condition takes the first entries in key order
// from an index on the field that has an ordered key scan (the secondary
// B+tree) and resolves only the rows of the page, when the index provably
// yields the sort's order. A count without condition is the row count the
// primary index tells from its structure. The query decides when a shortcut
// holds and pages the result; the reading is the handlers' (index/ientry.h):
// the query engine never reads a tree or a data page itself.
//
// Find and Count hold the database's operation lock while they run, so the
// automatic commit never runs in the middle of a query. Nothing survives an
// execution: the plan is rebuilt every time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvn/bytes.h"
#include "orvn/condition.h"
#include "orvn/engine_table.h"
#include "orvn/types.h"

namespace orvn::core {

struct SortField {
  std::string Field;
  bool Descending = false;
};

// The planner's key range and scan plan (DB/core/query_plan.h).
struct keyRange;
struct scanPlan;

// Receives one result row; returns false to stop.
using RowCallback = std::function<bool(types::Row&&)>;

class Query {
 public:
  // REQUIRES: `table` outlives the query.
  explicit Query(Table* table) : table(table) {}

  // Builders; each returns the query itself for chaining.
  Query& Where(ConditionPtr cond);
  Query& OrderBy(std::string field, bool descending = false);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);
  // Keeps only these columns in each result row (empty: all).
  Query& Select(std::vector<std::string> cols);

  // The result rows; on error `*rows` is empty.
  Error Find(std::vector<types::Row>* rows) const;
  // The number of rows Find would return. On error `*n` holds the rows
  // counted before it.
  Error Count(int64_t* n) const;
  // Streams the rows Find would return to `callback`, in the same order,
  // decoding one row at a time; the callback returns false to stop (which is
  // no error). Rows stream straight from the index or table scan unless the
  // order needs a sort, which first collects the matching rows' bytes.
  // Holds the operation lock shared throughout, like Find: the callback
  // runs under it, so it may read the same database (the lock is
  // recursive), while other threads' reads run beside it and their writes
  // and the automatic commit wait until ForEach returns. Every call that
  // needs the database to itself returns ErrInsideOperation from the
  // callback: writes of rows, schemas, tables and indexes, and DB::Commit,
  // DB::Rollback, DB::Begin, a transaction's Commit or Rollback (waiting
  // for the other readers to leave while holding the lock shared would wait
  // forever). A damaged page met on the way is the answer (ErrCorrupt), a
  // dropped table gives ErrTableDropped, as Find does.
  Error ForEach(const RowCallback& callback) const;

  // ---- result rows ----

  // The value of `field` in a result row, or nullptr when the row lacks it.
  static const types::AnyValue* findFieldValue(const types::Row& row, std::string_view field);
  // Three-way comparison chosen by the kind of `a`: unsigned for uint8_t and
  // uint64_t, signed for int16_t and int32_t, bytes for byte arrays and
  // texts. Values of different kinds order by kind, so any mix of kinds
  // still sorts consistently.
  static int compareFieldValues(const types::AnyValue* a, const types::AnyValue* b);

 private:
  // The engine's own code and tests (DB/core/query_testing.h) reach the plan
  // and the execution steps.
  friend struct QueryTesting;

  // ---- planning ----

  std::optional<scanPlan> buildScanPlan() const;
  // The key range that `cond` gives on the field `fieldName` of type `ft`.
  static keyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft);
  // The key of `value` for a field of type `ft`: the bytes a row holds for
  // it. Integers want their own kind (uint8_t, int16_t, int32_t, uint64_t);
  // byte fields take a byte array or a text, cut or zero-padded to the
  // width. nullopt for any other kind and for a type the registry does not
  // hold (or one marked dropped).
  static std::optional<Bytes> encodeIndexKey(const types::AnyValue& value, types::FieldType ft);
  // Name and stored type byte (drop bit included) of the index's first
  // field; empty / 0 when the field is not in the table's field list.
  std::string fieldNameFromMeta(const IndexMeta& meta) const;
  types::FieldType fieldTypeFromMeta(const IndexMeta& meta) const;

  // ---- execution steps ----

  // Delivers the result rows in order, offset and limit applied.
  Error scan(const RowCallback& callback) const;
  // Delivers the row bytes of every row that passes the filters, in scan
  // order; the span is valid during the call only.
  using RawRowCallback = std::function<bool(std::span<const uint8_t>)>;
  Error executeScan(const RawRowCallback& callback, const std::optional<scanPlan>& plan) const;
  // The rows of the plan's key range, backwards when the scan itself gives
  // the requested descending order. Every row is checked against the bounds
  // by its own key and then against the remaining condition. Errors of the
  // index's range scan are returned.
  Error indexScan(const scanPlan& plan, const RawRowCallback& callback) const;
  // Every row of every data page of the table's primary (or time) index that
  // matches the where-condition. A table without such an index has no rows.
  Error fullTableScan(const RawRowCallback& callback) const;
  // Stable sort by orderBys; entries on fields the table does not have are
  // ignored, and so is an entry for a pair of rows that lacks the field.
  void sortResults(std::vector<types::Row>& results) const;
  void project(std::vector<types::Row>& results) const;

  // ---- state ----

  Table* table;
  std::vector<std::string> selectCols;
  ConditionPtr whereCond;
  std::vector<SortField> orderBys;
  int64_t limit = 0;
  int64_t offset = 0;
  std::vector<std::string> groupBys;
  ConditionPtr havingCond;
  // Ignore every index and read all data pages (for comparing the paths).
  bool forceFullScan = false;

  // True when the scan of `plan` already delivers rows in the requested
  // order, so no sort is needed.
  bool orderFromIndex(const scanPlan* plan) const;
  int64_t effectiveOffset() const { return offset > 0 ? offset : 0; }
  // The key ranges to scan for `plan`, in scan order: the plan's range, or
  // for a time index its two halves by the high bit.
  static std::vector<keyRange> scanParts(const scanPlan& plan, size_t keyWidth, bool reverse);
  // An order by the primary key field alone where no index range is read:
  // the primary index unbounded, read in key order (backwards for a
  // descending order), the condition tested on each row, so that a limit
  // stops the read. Only where the index's pages give the rows in key order
  // and the key order is the sort's.
  std::optional<scanPlan> primaryOrderPlan() const;
  // An order by one field with no condition, answered from an index on
  // that field: its first offset + limit entries in key order (ties by
  // primary id) are resolved and checked against their rows. Only when the
  // full scan would deliver the rows in primary id order (rows in key
  // order, each row keyed by its id). Fills `rows` with the stored rows of
  // the page that the sort would deliver, offset and limit applied, and
  // returns true; false when this cannot give exactly the sort's result
  // (then nothing is used).
  bool orderedFromIndex(std::vector<Bytes>* rows) const;
  // The number of rows a full scan without condition delivers, as the
  // table's primary index tells it from its structure (or the table's
  // record, for a kind that leaves the count to it); nullopt when it cannot
  // (then the rows are counted as they stream).
  std::optional<uint64_t> storedRowCount() const;
  // The orderBys entries on fields the table has.
  std::vector<const SortField*> sortKeys() const;
  // The value of the field with master index `idx` in the row bytes, as the
  // decoded row would hold it; monostate when the decoded row would lack it.
  types::AnyValue rowSortValue(std::span<const uint8_t> row, int idx) const;
  // The stable sorted order of n rows; value(i, f) is row i's value under
  // keys[f], nullptr when the row lacks it.
  static std::vector<size_t> sortedOrder(const std::vector<const SortField*>& keys, size_t n,
                                         const std::function<const types::AnyValue*(size_t, size_t)>& value);
};

}  // namespace orvn::core

#include "DB/core/query_plan.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "orvn/condition.h"
#include "DB/core/index/registry.h"

namespace orvn::core {

using types::AnyValue;
using types::FieldType;
using types::Row;

// ---------------------------------------------------------------------------
// Builders

Query& Query::Where(ConditionPtr cond) {
  whereCond = std::move(cond);
  return *this;
}

Query& Query::OrderBy(std::string field, bool descending) {
  orderBys.push_back(SortField{std::move(field), descending});
  return *this;
}

Query& Query::Limit(int64_t n) {
  limit = n;
  return *this;
}

Query& Query::Offset(int64_t n) {
  offset = n;
  return *this;
}

Query& Query::Select(std::vector<std::string> cols) {
  selectCols = std::move(cols);
  return *this;
}

// ---------------------------------------------------------------------------
// Planning

namespace {

std::span<const uint8_t> byteValue(const AnyValue& v) {
  if (auto* b = std::get_if<Bytes>(&v)) return *b;
  const auto& s = std::get<std::string>(v);
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Whether equality with `value` on a byte field of width `size` holds for
// exactly the slots equal to the value's key. Equality ignores the trailing
// zero bytes of the slot (and of a byte array), so a value that does not fit
// the width, or a text ending in a zero byte, matches fewer slots than its
// cut key; such an equality must still be tested on the rows.
bool byteEqualityExact(const AnyValue& value, size_t size) {
  std::span<const uint8_t> b = byteValue(value);
  if (std::holds_alternative<Bytes>(value)) {
    size_t n = b.size();
    while (n > 0 && b[n - 1] == 0) n--;
    return n <= size;
  }
  return b.size() <= size && (b.empty() || b.back() != 0);
}

template <typename T>
int cmpNumbers(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool isComparison(ConditionKind k) {
  return k == ConditionKind::kEq || k == ConditionKind::kGt || k == ConditionKind::kGe || k == ConditionKind::kLt ||
         k == ConditionKind::kLe;
}

}  // namespace

std::optional<Bytes> Query::encodeIndexKey(const AnyValue& value, FieldType ft) {
  if (util::IsHighBitSet(ft)) return std::nullopt;
  const size_t size = types::GetSize(ft);
  if (size == 0) return std::nullopt;
  Bytes key(size, 0);
  switch (ft) {
    case types::kInt8: {
      auto* x = std::get_if<uint8_t>(&value);
      if (!x) return std::nullopt;
      key[0] = *x;
      return key;
    }
    case types::kInt16: {
      auto* x = std::get_if<int16_t>(&value);
      if (!x) return std::nullopt;
      util::StoreBE16(key.data(), static_cast<uint16_t>(*x));
      return key;
    }
    case types::kInt32: {
      auto* x = std::get_if<int32_t>(&value);
      if (!x) return std::nullopt;
      util::StoreBE32(key.data(), static_cast<uint32_t>(*x));
      return key;
    }
    case types::kInt64: {
      auto* x = std::get_if<uint64_t>(&value);
      if (!x) return std::nullopt;
      util::StoreBE64(key.data(), *x);
      return key;
    }
    default: {
      if (!std::holds_alternative<Bytes>(value) && !std::holds_alternative<std::string>(value)) return std::nullopt;
      std::span<const uint8_t> b = byteValue(value);
      std::copy_n(b.begin(), std::min(b.size(), size), key.begin());
      return key;
    }
  }
}

keyRange Query::condToRange(const ConditionPtr& cond, std::string_view fieldName, FieldType ft) {
  keyRange r;
  r.remaining = cond;
  if (!cond) return r;
  const ConditionKind kind = cond->kind();

  if (isComparison(kind)) {
    const auto& c = static_cast<const CompareCondition&>(*cond);
    // The condition reads the slot with its own type; only when that is the
    // index field's type do the key order and the condition agree.
    if (c.Field != fieldName || c.Type != ft) return r;
    std::optional<Bytes> key = encodeIndexKey(c.Value, ft);
    if (!key) return r;
    r.remaining = nullptr;
    switch (kind) {
      case ConditionKind::kEq:
        r.startKey = key;
        r.endKey = std::move(key);
        r.startInclusive = r.endInclusive = true;
        if (ft > types::kInt64 && !byteEqualityExact(c.Value, types::GetSize(ft))) r.remaining = cond;
        break;
      case ConditionKind::kGt:
        r.startKey = std::move(key);
        break;
      case ConditionKind::kGe:
        r.startKey = std::move(key);
        r.startInclusive = true;
        break;
      case ConditionKind::kLt:
        r.endKey = std::move(key);
        break;
      default:  // kLe
        r.endKey = std::move(key);
        r.endInclusive = true;
        break;
    }
    return r;
  }

  if (kind != ConditionKind::kAnd) return r;

  const auto& a = static_cast<const AndCondition&>(*cond);
  keyRange m;
  m.startInclusive = m.endInclusive = true;
  std::vector<ConditionPtr> remaining;
  for (const ConditionPtr& sub : a.Conditions) {
    keyRange s = condToRange(sub, fieldName, ft);
    if (!s.bounded()) {
      remaining.push_back(sub);
      continue;
    }
    if (s.startKey) {
      // The tightest lower bound wins; at an equal key the exclusive one.
      const bool replace = !m.startKey || (s.startInclusive ? util::cmp3(*s.startKey, *m.startKey) > 0
                                                            : util::cmp3(*s.startKey, *m.startKey) >= 0);
      if (replace) {
        m.startKey = std::move(s.startKey);
        m.startInclusive = s.startInclusive;
      }
    }
    if (s.endKey) {
      const bool replace = !m.endKey || (s.endInclusive ? util::cmp3(*s.endKey, *m.endKey) < 0
                                                        : util::cmp3(*s.endKey, *m.endKey) <= 0);
      if (replace) {
        m.endKey = std::move(s.endKey);
        m.endInclusive = s.endInclusive;
      }
    }
    if (s.remaining) remaining.push_back(std::move(s.remaining));
  }
  if (!m.bounded()) return r;
  if (remaining.size() == 1) {
    m.remaining = std::move(remaining[0]);
  } else if (!remaining.empty()) {
    m.remaining = And(std::move(remaining));
  }
  return m;
}

std::string Query::fieldNameFromMeta(const IndexMeta& meta) const {
  const size_t idx = meta.FieldIDs[0];
  return idx < table->Field.size() ? table->Field[idx].FieldName : std::string();
}

FieldType Query::fieldTypeFromMeta(const IndexMeta& meta) const {
  const size_t idx = meta.FieldIDs[0];
  return idx < table->Field.size() ? table->Field[idx].FieldType : FieldType{0};
}

std::optional<scanPlan> Query::buildScanPlan() const {
  if (!whereCond || forceFullScan) return std::nullopt;
  const index::ComposeType& registry = index::Compose();
  std::optional<scanPlan> best;
  const size_t n = table->indexMeta.metas.size();
  for (size_t i = 0; i < n; i++) {
    const IndexMeta& m = table->indexMeta.metas[i];
    if (m.Deleted() || m.FieldCnt == 0) continue;
    const bool isPrimary = page::IsPrimaryKind(m.IndexType);
    std::string fieldName = fieldNameFromMeta(m);
    if (fieldName.empty()) continue;
    keyRange r = condToRange(whereCond, fieldName, fieldTypeFromMeta(m));
    if (!r.bounded()) continue;
    index::IndexHandler* h = registry.GetHandler(m.IndexType);
    if (h == nullptr) continue;
    if (isPrimary || !best) {
      best = scanPlan{&m,
                      h,
                      std::move(r.startKey),
                      std::move(r.endKey),
                      r.startInclusive,
                      r.endInclusive,
                      isPrimary,
                      std::move(r.remaining)};
    }
    if (isPrimary) break;
  }
  return best;
}

// ---------------------------------------------------------------------------
// Execution

bool Query::orderFromIndex(const scanPlan* plan) const {
  if (plan == nullptr || orderBys.size() != 1) return false;
  if (orderBys[0].Field != fieldNameFromMeta(*plan->meta)) return false;
  // Keys order as unsigned bytes; sorting orders 16- and 32-bit fields as
  // signed numbers, so for those the scan order is not the sorted order.
  const FieldType ft = fieldTypeFromMeta(*plan->meta);
  return ft != types::kInt16 && ft != types::kInt32;
}

Error Query::Find(std::vector<Row>* rows) const {
  rows->clear();
  OpGuard g(table ? table->gate : nullptr, OpGuard::kRead);
  if (g.closed()) return ErrDatabaseClosed;
  if (table && table->dropped) return ErrTableDropped;
  page::DamageScope damage(table ? table->handle : nullptr);
  Error e = damage.Finish(scan([rows](Row&& row) {
    rows->push_back(std::move(row));
    return true;
  }));
  if (!e.ok()) {
    rows->clear();
    return e;
  }
  if (!selectCols.empty()) project(*rows);
  return Error();
}

Error Query::ForEach(const RowCallback& callback) const {
  OpGuard g(table ? table->gate : nullptr, OpGuard::kRead);
  if (g.closed()) return ErrDatabaseClosed;
  if (table && table->dropped) return ErrTableDropped;
  // The callback may call the database's reads; writes, and what would end
  // the scan's pages or table under it, are refused while this runs (the
  // hold is shared: see OpGuard).
  ScanMark mark(table ? table->gate : nullptr);
  // A scan that met a damaged page delivered only part of the rows.
  page::DamageScope damage(table ? table->handle : nullptr);
  if (selectCols.empty()) return damage.Finish(scan(callback));
  return damage.Finish(scan([&](Row&& row) {
    std::vector<Row> one;
    one.push_back(std::move(row));
    project(one);
    return callback(std::move(one.front()));
  }));
}

Error Query::Count(int64_t* n) const {
  // The count does not depend on the order, so no sort and no decoding: the
  // matching rows are counted as they stream, offset and limit applied.
  *n = 0;
  OpGuard g(table ? table->gate : nullptr, OpGuard::kRead);
  if (g.closed()) return ErrDatabaseClosed;
  if (table && table->dropped) return ErrTableDropped;
  // A count that met a damaged page is no count at all.
  page::DamageScope damage(table ? table->handle : nullptr);
  Error e = damage.Finish([&]() -> Error {
    const int64_t skip = effectiveOffset();
    if (!whereCond && !forceFullScan) {
      if (std::optional<uint64_t> total = storedRowCount()) {
        const uint64_t left = *total > static_cast<uint64_t>(skip) ? *total - static_cast<uint64_t>(skip) : 0;
        *n = static_cast<int64_t>(limit > 0 ? std::min(left, static_cast<uint64_t>(limit)) : left);
        return Error();
      }
    }
    int64_t seen = 0;
    return executeScan(
        [&](std::span<const uint8_t>) {
          if (seen++ < skip) return true;
          ++*n;
          return limit <= 0 || *n < limit;
        },
        buildScanPlan());
  }());
  if (e) *n = 0;
  return e;
}

std::optional<uint64_t> Query::storedRowCount() const {
  const IndexMeta* source = table->indexMeta.primaryMeta();
  index::IndexHandler* h = source ? index::Compose().GetHandler(source->IndexType) : nullptr;
  if (h == nullptr) return std::nullopt;
  // The rows the full scan delivers are the rows the source's data pages
  // hold, which is what its row count counts (or, for a kind that leaves
  // the count to it, the table's record).
  if (h->TableCountsRows()) return table->info.TotalRows;
  return h->RowCount(*table->handle, source->EntryPage);
}

Error Query::scan(const RowCallback& callback) const {
  std::optional<scanPlan> plan = buildScanPlan();
  if (!plan) plan = primaryOrderPlan();
  const int64_t skip = effectiveOffset();

  if (orderBys.empty() || orderFromIndex(plan ? &*plan : nullptr)) {
    int64_t seen = 0;
    int64_t delivered = 0;
    return executeScan(
        [&](std::span<const uint8_t> row) {
          // Rows before the offset are neither decoded nor delivered.
          if (seen++ < skip) return true;
          if (!callback(table->deserializeRow(row))) return false;
          ++delivered;
          return limit <= 0 || delivered < limit;
        },
        plan);
  }

  if (!plan) {
    std::vector<Bytes> page;
    if (orderedFromIndex(&page)) {
      for (const Bytes& stored : page) {
        if (!callback(table->deserializeRow(std::span<const uint8_t>(stored).subspan(8)))) break;
      }
      return Error();
    }
  }

  // Sorted: the matching rows are kept as row bytes with their sort values;
  // only the rows that survive offset and limit are decoded.
  std::vector<const SortField*> keys = sortKeys();
  std::vector<int> keyFields;
  for (const SortField* k : keys) keyFields.push_back(table->findFieldIndex(k->Field));
  std::vector<Bytes> all;
  std::vector<AnyValue> vals;
  if (Error e = executeScan(
          [&](std::span<const uint8_t> row) {
            all.emplace_back(row.begin(), row.end());
            for (int f : keyFields) vals.push_back(rowSortValue(row, f));
            return true;
          },
          plan);
      !e.ok()) {
    return e;
  }
  std::vector<size_t> order = sortedOrder(keys, all.size(), [&](size_t i, size_t f) {
    const AnyValue& v = vals[i * keys.size() + f];
    return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  });
  if (static_cast<uint64_t>(skip) >= order.size()) return Error();
  size_t end = order.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < end - skip) end = skip + static_cast<size_t>(limit);
  for (size_t i = static_cast<size_t>(skip); i < end; i++) {
    if (!callback(table->deserializeRow(all[order[i]]))) break;
  }
  return Error();
}

Error Query::executeScan(const RawRowCallback& callback, const std::optional<scanPlan>& plan) const {
  return plan ? indexScan(*plan, callback) : fullTableScan(callback);
}

Error Query::indexScan(const scanPlan& plan, const RawRowCallback& callback) const {
  // Backwards when the scan itself delivers the requested descending order.
  const bool reverse = orderFromIndex(&plan) && orderBys[0].Descending;
  // Where the index field sits in a row, to check the key of every delivered
  // row against the bounds: an index that hands over whole pages (the time
  // index) or a stale entry must not let rows outside the range through.
  const int keyField = plan.meta->FieldIDs[0];
  const size_t keyWidth = types::GetSize(fieldTypeFromMeta(*plan.meta));

  auto inRange = [&](std::span<const uint8_t> row) {
    std::optional<uint32_t> off = table->getVersionedOffset(row, keyField);
    if (!off || keyWidth == 0 || *off > row.size() || keyWidth > row.size() - *off) return false;
    std::span<const uint8_t> k = row.subspan(*off, keyWidth);
    if (plan.startKey) {
      int c = util::cmp3(k, *plan.startKey);
      if (c < 0 || (c == 0 && !plan.startInclusive)) return false;
    }
    if (plan.endKey) {
      int c = util::cmp3(k, *plan.endKey);
      if (c > 0 || (c == 0 && !plan.endInclusive)) return false;
    }
    return true;
  };
  auto deliver = [&](std::span<const uint8_t> row) {
    if (!inRange(row)) return true;
    if (plan.remainingCond && !plan.remainingCond->Match(row, *table)) return true;
    return callback(row);
  };

  bool stopped = false;
  auto deliverRow = [&](std::span<const uint8_t> row) {
    if (deliver(row)) return true;
    stopped = true;
    return false;
  };
  index::ScanCallback onEntry;
  if (plan.isPrimary) {
    onEntry = [&](std::span<const uint8_t> stored) {
      if (stored.size() <= 8) return true;
      return deliverRow(stored.subspan(8));
    };
  } else {
    // Secondary kinds hand over the row's primary id, 8 bytes big-endian.
    onEntry = [&](std::span<const uint8_t> entry) {
      if (entry.size() < 8) return true;
      std::optional<Bytes> stored = table->indexMeta.ResolveByPK(util::LoadBE64(entry.data()), table->Field);
      if (!stored || stored->size() <= 8) return true;
      return deliverRow(std::span<const uint8_t>(*stored).subspan(8));
    };
  }

  const uint32_t entryPage = plan.meta->EntryPage;
  for (const keyRange& part : scanParts(plan, keyWidth, reverse)) {
    if (Error e = plan.handler->RangeScan(*table->handle, entryPage, part.startKey, part.endKey, part.startInclusive,
                                          part.endInclusive, reverse, onEntry);
        !e.ok()) {
      return e;
    }
    if (stopped) break;
  }
  return Error();
}

bool Query::orderedFromIndex(std::vector<Bytes>* rows) const {
  rows->clear();
  // Only a bounded page of an unconditioned table is worth it: without a
  // limit every row is delivered anyway.
  if (whereCond || forceFullScan || orderBys.size() != 1 || limit <= 0) return false;
  const SortField& key = orderBys[0];
  const int field = table->findFieldIndex(key.Field);
  if (field < 0 || static_cast<size_t>(field) >= table->Field.size()) return false;
  const FieldType ft = table->Field[static_cast<size_t>(field)].FieldType;
  // The sort orders 8- and 64-bit integers as unsigned numbers and byte
  // fields as their full-width bytes: exactly the key order. Signed 16- and
  // 32-bit values are not, and a dropped field gives no sort value at all.
  if (util::IsHighBitSet(ft) || ft == types::kInt16 || ft == types::kInt32) return false;
  const size_t width = types::GetSize(ft);
  if (width == 0) return false;
  // Rows of a version without the field have no entry in the index and no
  // sort value, and the sort leaves them where the scan put them: only when
  // every version holds the field is the index a complete, sorted view.
  for (const SchemaVersion& v : table->versions) {
    if (std::find(v.FieldIndices.begin(), v.FieldIndices.end(), static_cast<uint8_t>(field)) == v.FieldIndices.end()) {
      return false;
    }
  }

  // The full scan reads the source's rows; where they come in key order,
  // equal values keep the order of the rows' keys. That is their primary id
  // order when each row's key is its primary id (checked on every row
  // below), and the order the index gives ties.
  const IndexMeta* source = table->indexMeta.primaryMeta();
  const index::IndexHandler* sourceHandler = source ? index::Compose().GetHandler(source->IndexType) : nullptr;
  if (sourceHandler == nullptr || !sourceHandler->RowsInKeyOrder()) return false;

  // The page and the rest of its last group of equal values come from the
  // index entries alone (key, primary id), from the first index on the
  // field that has an ordered key scan; only the rows returned are resolved.
  const uint64_t skip = static_cast<uint64_t>(effectiveOffset());
  const uint64_t need = skip + static_cast<uint64_t>(limit);
  std::optional<index::OrderedKeys> ordered;
  for (const IndexMeta& m : table->indexMeta.metas) {
    if (m.Deleted() || page::IsPrimaryKind(m.IndexType) || m.FieldCnt < 1 || m.FieldIDs[0] != field) continue;
    index::IndexHandler* h = index::Compose().GetHandler(m.IndexType);
    if (h != nullptr && (ordered = h->FirstInKeyOrder(*table->handle, m.EntryPage, width, key.Descending, need))) break;
  }
  if (!ordered) return false;

  for (uint64_t i = skip; i < ordered->entries.size(); i++) {
    const index::OrderedKeys::Entry& x = ordered->entries[static_cast<size_t>(i)];
    std::optional<Bytes> stored = table->indexMeta.ResolveByPK(x.pk, table->Field);
    // An entry whose row is gone would shift the page: leave it to the sort.
    if (!stored || stored->size() <= 8) {
      rows->clear();
      return false;
    }
    const std::span<const uint8_t> st(*stored);
    const std::span<const uint8_t> row = st.subspan(8);
    std::optional<uint32_t> off = table->getVersionedOffset(row, field);
    // The row's key field (row bytes 1..8) must be its primary id, and the
    // row must hold the entry's value where the index says.
    if (st.size() < 17 || util::cmp3(st.first(8), st.subspan(9, 8)) != 0 || !off || *off > row.size() ||
        width > row.size() - *off || util::cmp3(row.subspan(*off, width), ordered->key(x)) != 0) {
      rows->clear();
      return false;
    }
    rows->push_back(std::move(*stored));
  }
  return true;
}

std::optional<scanPlan> Query::primaryOrderPlan() const {
  if (forceFullScan || orderBys.size() != 1) return std::nullopt;
  const IndexMeta* pm = table->indexMeta.primaryMeta();
  if (pm == nullptr || !page::IsKeyedPrimaryKind(pm->IndexType) || pm->FieldCnt < 1) return std::nullopt;
  index::IndexHandler* h = index::Compose().GetHandler(pm->IndexType);
  if (h == nullptr || !h->RowsInKeyOrder()) return std::nullopt;
  const FieldType ft = fieldTypeFromMeta(*pm);
  if (util::IsHighBitSet(ft) || types::GetSize(ft) == 0) return std::nullopt;
  scanPlan plan{pm, h, std::nullopt, std::nullopt, false, false, true, whereCond};
  // Only where the key order is the sort's order (orderFromIndex).
  if (!orderFromIndex(&plan)) return std::nullopt;
  return plan;
}

std::vector<keyRange> Query::scanParts(const scanPlan& plan, size_t keyWidth, bool reverse) {
  std::vector<keyRange> parts;
  if (plan.meta->IndexType != page::kIndexTime || keyWidth != 8) {
    parts.push_back(keyRange{plan.startKey, plan.endKey, plan.startInclusive, plan.endInclusive, nullptr});
    return parts;
  }
  // The time index orders its keys as signed times, while keys and the
  // conditions on them order as unsigned numbers. Each half of the unsigned
  // range (high bit clear, high bit set) is contiguous in both orders, so
  // the range is scanned half by half: the clear half first when ascending.
  auto isHigh = [](const Bytes& k) { return !k.empty() && (k[0] & 0x80) != 0; };
  const bool startHigh = plan.startKey && isHigh(*plan.startKey);
  const bool endHigh = !plan.endKey || isHigh(*plan.endKey);
  if (!startHigh) {
    keyRange low;
    low.startKey = plan.startKey ? *plan.startKey : util::EncodeBE64(0);
    low.startInclusive = plan.startKey ? plan.startInclusive : true;
    low.endKey = endHigh ? util::EncodeBE64(INT64_MAX) : *plan.endKey;
    low.endInclusive = endHigh ? true : plan.endInclusive;
    parts.push_back(std::move(low));
  }
  if (endHigh) {
    keyRange high;
    high.startKey = startHigh ? *plan.startKey : util::EncodeBE64(uint64_t{1} << 63);
    high.startInclusive = startHigh ? plan.startInclusive : true;
    high.endKey = plan.endKey ? *plan.endKey : util::EncodeBE64(UINT64_MAX);
    high.endInclusive = plan.endKey ? plan.endInclusive : true;
    parts.push_back(std::move(high));
  }
  if (reverse) std::reverse(parts.begin(), parts.end());
  return parts;
}

Error Query::fullTableScan(const RawRowCallback& callback) const {
  const IndexMeta* source = table->indexMeta.primaryMeta();
  if (source == nullptr) return Error();
  index::IndexHandler* h = index::Compose().GetHandler(source->IndexType);
  if (h == nullptr) return Error();
  // Rows are looked at in place in the page images: only the rows the
  // callback keeps are ever copied.
  const index::ScanCallback visit = [&](std::span<const uint8_t> stored) {
    if (stored.size() <= 8) return true;
    std::span<const uint8_t> row = stored.subspan(8);
    if (whereCond && !whereCond->Match(row, *table)) return true;
    return callback(row);
  };
  for (uint32_t pid : h->GetDataPageIDs(*table->handle, source->EntryPage)) {
    if (!h->VisitDataPageRows(*table->handle, pid, visit)) return Error();
  }
  return Error();
}

// ---------------------------------------------------------------------------
// Sorting and projection

const AnyValue* Query::findFieldValue(const Row& row, std::string_view field) {
  for (const auto& fv : row) {
    if (fv.FieldName == field) return &fv.Value;
  }
  return nullptr;
}

int Query::compareFieldValues(const AnyValue* a, const AnyValue* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->index() != b->index()) return cmpNumbers(a->index(), b->index());
  return std::visit(
      [b](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(*b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return util::cmp3(x, y);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return util::cmp3(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data()), x.size()),
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(y.data()), y.size()));
        } else if constexpr (std::is_integral_v<T>) {
          return cmpNumbers(x, y);
        } else {
          // Floating point: NaN compares equal to everything rather than
          // breaking the sort's ordering.
          return x < y ? -1 : (y < x ? 1 : 0);
        }
      },
      *a);
}

std::vector<const SortField*> Query::sortKeys() const {
  std::vector<const SortField*> keys;
  for (const SortField& sf : orderBys) {
    if (table->findFieldIndex(sf.Field) != -1) keys.push_back(&sf);
  }
  return keys;
}

AnyValue Query::rowSortValue(std::span<const uint8_t> row, int idx) const {
  // The value deserializeRow would give the field in this row, or nothing
  // when the decoded row would lack it (dropped field, field not in the
  // row's version, slot past the end).
  if (idx < 0 || static_cast<size_t>(idx) >= table->Field.size()) return AnyValue{};
  const types::FieldInfo& f = table->Field[static_cast<size_t>(idx)];
  if (util::IsHighBitSet(f.FieldType)) return AnyValue{};
  std::optional<uint32_t> off = table->getVersionedOffset(row, idx);
  const size_t w = Table::getFieldSize(f.FieldType);
  if (!off || *off > row.size() || w > row.size() - *off) return AnyValue{};
  return Table::readFieldValue(row.subspan(*off, w), f.FieldType);
}

std::vector<size_t> Query::sortedOrder(const std::vector<const SortField*>& keys, size_t n,
                                       const std::function<const AnyValue*(size_t, size_t)>& value) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (keys.empty() || n < 2) return order;
  // The values are looked up once, not in every comparison.
  const size_t k = keys.size();
  std::vector<const AnyValue*> vals(n * k);
  for (size_t i = 0; i < n; i++) {
    for (size_t f = 0; f < k; f++) vals[i * k + f] = value(i, f);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    for (size_t f = 0; f < k; f++) {
      const AnyValue* vi = vals[i * k + f];
      const AnyValue* vj = vals[j * k + f];
      if (vi == nullptr || vj == nullptr) continue;
      int c = compareFieldValues(vi, vj);
      if (c != 0) return keys[f]->Descending ? c > 0 : c < 0;
    }
    return false;
  });
  return order;
}

void Query::sortResults(std::vector<Row>& results) const {
  std::vector<const SortField*> keys = sortKeys();
  if (keys.empty()) return;
  std::vector<size_t> order =
      sortedOrder(keys, results.size(), [&](size_t i, size_t f) { return findFieldValue(results[i], keys[f]->Field); });
  std::vector<Row> sorted;
  sorted.reserve(results.size());
  for (size_t i : order) sorted.push_back(std::move(results[i]));
  results = std::move(sorted);
}

void Query::project(std::vector<Row>& results) const {
  std::unordered_set<std::string_view> keep(selectCols.begin(), selectCols.end());
  for (Row& row : results) {
    Row kept;
    for (auto& fv : row) {
      if (keep.count(fv.FieldName)) kept.push_back(std::move(fv));
    }
    row = std::move(kept);
  }
}

}  // namespace orvn::core

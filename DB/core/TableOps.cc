// The table's row operations: primary ids, the row count and the write hook
// around the catalogue's index upkeep.
#include <algorithm>

#include "DB/core/Table.h"

namespace orvn::core {

Error Table::CreateIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                         IndexMeta* out) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  if (g.readOnly()) return ErrReadOnly;
  // Every field the record names must be a live field of the table: the
  // keys are read from rows by these positions.
  for (uint8_t f : fieldIDs) {
    if (f >= Field.size()) return ErrIndexFieldOutOfRange;
  }
  for (uint8_t f : fieldIDs) {
    if (util::IsHighBitSet(Field[f].FieldType)) return ErrFieldNotFound;
  }
  IndexMeta created;
  if (Error e = indexMeta.CreateIndex(name, indexType, fieldIDs, &created)) return e;
  if (page::IsPrimaryKind(indexType)) {
    // A new keeper of rows: what was known about the old one no longer holds.
    indexMeta.dropPrimaryCache();
    maxPrimaryID_.reset();
  }
  Error err = indexMeta.FillIndex(name, Field, activeVersion, versions);
  if (out) {
    const IndexMeta* m = indexMeta.findIndexMetaByName(name);
    *out = m ? *m : created;
  }
  if (err) return Error::Wrap(util::Sprintf("fill index %s", std::string(name).c_str()), err);
  if (onWrite) onWrite();
  return Error();
}

namespace {

// The master indices of `columns`, each a live field of `fields`.
template <class Names>
Error columnPositions(const std::vector<types::FieldInfo>& fields, const Names& columns, Bytes* out) {
  out->clear();
  for (const auto& col : columns) {
    const std::string_view name(col);
    int at = -1;
    for (size_t i = 0; i < fields.size() && i <= 0xFF; i++) {
      if (!util::IsHighBitSet(fields[i].FieldType) && fields[i].FieldName == name) {
        at = static_cast<int>(i);
        break;
      }
    }
    if (at < 0) return Error::Wrap(util::Sprintf("column \"%s\"", std::string(name).c_str()), ErrFieldNotFound);
    out->push_back(static_cast<uint8_t>(at));
  }
  return Error();
}

}  // namespace

Error Table::CreateIndex(std::string_view name, uint8_t indexType, std::initializer_list<std::string_view> columns,
                         IndexMeta* out) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  Bytes fields;
  if (Error e = columnPositions(Field, columns, &fields)) return e;
  return CreateIndex(name, indexType, std::span<const uint8_t>(fields), out);
}

Error Table::CreateIndex(std::string_view name, uint8_t indexType, std::span<const std::string> columns,
                         IndexMeta* out) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  Bytes fields;
  if (Error e = columnPositions(Field, columns, &fields)) return e;
  return CreateIndex(name, indexType, std::span<const uint8_t>(fields), out);
}

uint64_t Table::largestIDKnown() {
  if (!maxPrimaryID_) {
    // A primary B+tree's keys are the rows' ids (see NextPrimaryID), so its
    // largest key bounds them, but for the one row keyed 0, which has an id
    // of its own. A time index reads the ids from its rows.
    maxPrimaryID_ = indexMeta.LargestPrimaryID();
    const IndexMeta* pm = indexMeta.primaryMeta();
    if (pm && pm->IndexType == page::kIndexPrimary) {
      if (auto zero = indexMeta.SearchByIndex(pm->Name(), util::EncodeBE64(0), Field); zero && zero->size() >= 8) {
        maxPrimaryID_ = std::max(*maxPrimaryID_, util::LoadBE64(zero->data()));
      }
    }
  }
  return std::max(info.TotalRows, *maxPrimaryID_);
}

uint64_t Table::NextPrimaryID() {
  OpGuard g(gate);
  if (g.closed()) return 0;
  const uint64_t top = largestIDKnown();
  return top == UINT64_MAX ? 0 : top + 1;
}

Error Table::InsertRow(const std::vector<types::FieldValue>& values, uint64_t* pk) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  if (g.readOnly()) return ErrReadOnly;
  const IndexMeta* pm = indexMeta.primaryMeta();
  if (!pm) return ErrNoPrimaryIndex;
  page::DamageScope damage(handle);
  const Bytes row = serializeRow(values);
  // A row of a primary B+tree gets its key as its primary id (the tree
  // refuses a key twice, so the id is unique too, and the largest key bounds
  // the ids after a reload); any other row gets the next id.
  uint64_t key = 0;
  if (pm->IndexType == page::kIndexPrimary) {
    auto k = IndexMetaPage::extractIndexKey(row, *pm, Field, activeVersion, versions);
    if (k && k->size() == 8) key = util::LoadBE64(k->data());
  }
  const uint64_t top = largestIDKnown();
  uint64_t id = key;
  if (id == 0) {
    if (top == UINT64_MAX) return ErrPrimaryIDsExhausted;
    id = top + 1;
  }
  if (Error e = damage.Finish(indexMeta.InsertRow(Field, id, row, activeVersion, versions))) return e;
  maxPrimaryID_ = std::max(*maxPrimaryID_, id);
  info.TotalRows++;
  saveTableInfo();
  if (onWrite) onWrite();
  if (pk) *pk = id;
  return Error();
}

Error Table::SearchByIndex(std::string_view name, std::span<const uint8_t> key, std::vector<types::FieldValue>* out) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  // A damaged page on the way is the answer, not "not found".
  page::DamageScope damage(handle);
  auto stored = indexMeta.SearchByIndex(name, key, Field);
  if (Error e = damage.Finish(Error())) return e;
  if (!stored || stored->size() < 8) return ErrFieldNotFound;
  *out = deserializeRow(std::span<const uint8_t>(*stored).subspan(8));
  return Error();
}

Error Table::DeleteRow(std::string_view name, std::span<const uint8_t> key) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  if (g.readOnly()) return ErrReadOnly;
  page::DamageScope damage(handle);
  if (Error e = damage.Finish(indexMeta.DeleteByKey(name, key, Field, activeVersion, versions))) {
    // The trees say "key not found" in their own words; a caller gets the one
    // value that Find and Update of a missing key give as well.
    return e == page::ErrNotFound ? ErrFieldNotFound : e;
  }
  if (info.TotalRows > 0) info.TotalRows--;
  saveTableInfo();
  if (onWrite) onWrite();
  return Error();
}

Error Table::UpdateRow(std::string_view name, std::span<const uint8_t> key,
                       const std::vector<types::FieldValue>& values) {
  OpGuard g(gate);
  if (g.closed()) return ErrDatabaseClosed;
  if (g.readOnly()) return ErrReadOnly;
  const Bytes row = serializeRow(values);
  page::DamageScope damage(handle);
  auto stored = indexMeta.SearchByIndex(name, key, Field);
  if (Error e = damage.Finish(Error())) return e;
  if (!stored || stored->size() < 8) return ErrFieldNotFound;
  const uint64_t pk = util::LoadBE64(stored->data());
  bool replaced = false;
  Error err = damage.Finish(indexMeta.UpdateByKey(name, key, row, pk, Field, activeVersion, versions,
                                                  std::span<const uint8_t>(*stored).subspan(8), &replaced));
  // Pages changed as soon as the stored row was replaced, error or not.
  if (replaced && onWrite) onWrite();
  return err;
}

}  // namespace orvn::core

// The table's row operations: primary ids, the row count and the write hook
// around the catalogue's index upkeep.
#include <algorithm>

#include "DB/core/HeadPage.h"
#include "DB/core/table_state.h"

namespace orvn::core {

Error Table::usable(const OpGuard& g, bool write) const {
  if (Error e = g.Refusal()) return e;
  if (dropped) return ErrTableDropped;
  if (write && g.readOnly()) return ErrReadOnly;
  if (write && g.forked()) return ErrForked;
  return Error();
}

Error Table::CreateIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                         IndexMeta* out) {
  OpGuard g(gate);
  if (Error e = usable(g, true)) return e;
  WriteOp op(gate);
  op.TouchTable(this, true);
  IndexMeta made;
  if (Error e = op.End(createIndex(name, indexType, fieldIDs, &made))) return e;
  if (onWrite) onWrite();
  if (out) *out = made;
  return Error();
}

Error Table::createIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                         IndexMeta* out) {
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
  // A file holding a packed table is refused by code that knows only the
  // first format version.
  if (indexType == page::kIndexPrimaryPacked && requireFormat) requireFormat(kHeaderVersionPacked);
  if (page::IsPrimaryKind(indexType)) {
    // A new keeper of rows: what was known about the old one no longer holds.
    indexMeta.dropPrimaryCache();
    maxPrimaryID_.reset();
  }
  if (Error err = indexMeta.FillIndex(name, Field, activeVersion, versions)) {
    return Error::Wrap(util::Sprintf("fill index %s", std::string(name).c_str()), err);
  }
  const IndexMeta* m = indexMeta.findIndexMetaByName(name);
  *out = m ? *m : created;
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
  if (Error e = g.Refusal()) return e;
  Bytes fields;
  if (Error e = columnPositions(Field, columns, &fields)) return e;
  return CreateIndex(name, indexType, std::span<const uint8_t>(fields), out);
}

Error Table::CreateIndex(std::string_view name, uint8_t indexType, std::span<const std::string> columns,
                         IndexMeta* out) {
  OpGuard g(gate);
  if (Error e = g.Refusal()) return e;
  Bytes fields;
  if (Error e = columnPositions(Field, columns, &fields)) return e;
  return CreateIndex(name, indexType, std::span<const uint8_t>(fields), out);
}

uint64_t Table::largestIDKnown() {
  if (!maxPrimaryID_) {
    // A primary B+tree's keys are the rows' ids (see NextPrimaryID), so its
    // largest key bounds them, but for the one row keyed 0, which has an id
    // of its own. A time index reads the ids from its rows.
    uint64_t top = indexMeta.LargestPrimaryID();
    const IndexMeta* pm = indexMeta.primaryMeta();
    if (pm && page::IsKeyedPrimaryKind(pm->IndexType)) {
      if (auto zero = indexMeta.SearchByIndex(pm->Name(), util::EncodeBE64(0), Field); zero && zero->size() >= 8) {
        top = std::max(top, util::LoadBE64(zero->data()));
      }
    }
    maxPrimaryID_ = top;
  }
  return std::max(info.TotalRows, *maxPrimaryID_);
}

uint64_t Table::NextPrimaryID() {
  uint64_t next = 0;
  return NextPrimaryID(&next) ? 0 : next;
}

Error Table::NextPrimaryID(uint64_t* out) {
  *out = 0;
  OpGuard g(gate);
  if (Error e = usable(g, false)) return e;
  const uint64_t top = largestIDKnown();
  if (top == UINT64_MAX) return ErrPrimaryIDsExhausted;
  *out = top + 1;
  return Error();
}

namespace {

// Whether `v` is of the kind a slot of type `code` is written from: the
// integer kind of the width (unsigned for 1 and 8 bytes, signed for 2 and 4),
// a byte array or a text for the byte types.
bool valueFits(types::FieldType code, const types::AnyValue& v) {
  switch (util::ClearHighBit(code)) {
    case types::kInt8: return std::holds_alternative<uint8_t>(v);
    case types::kInt16: return std::holds_alternative<int16_t>(v);
    case types::kInt32: return std::holds_alternative<int32_t>(v);
    case types::kInt64: return std::holds_alternative<uint64_t>(v);
    default: return std::holds_alternative<Bytes>(v) || std::holds_alternative<std::string>(v);
  }
}

// A value of another kind than its live column takes would be stored as
// zeros: refused, naming the column. Values of names the table has no live
// column for are left alone (they are not stored).
Error checkValueKinds(const std::vector<types::FieldInfo>& fields, const std::vector<types::FieldValue>& values) {
  for (const types::FieldValue& v : values) {
    for (const types::FieldInfo& f : fields) {
      if (f.FieldName != v.FieldName || util::IsHighBitSet(f.FieldType)) continue;
      if (!valueFits(f.FieldType, v.Value)) {
        return Error::Wrap(util::Sprintf("column \"%s\"", f.FieldName.c_str()), ErrWrongValueKind);
      }
      break;
    }
  }
  return Error();
}

}  // namespace

Error Table::InsertRow(const std::vector<types::FieldValue>& values, uint64_t* pk) {
  OpGuard g(gate);
  if (Error e = usable(g, true)) return e;
  if (Error e = checkValueKinds(Field, values)) return e;
  WriteOp op(gate);
  op.TouchTable(this, false);
  uint64_t id = 0;
  if (Error e = op.End(insertRow(values, &id))) return e;
  if (onWrite) onWrite();
  if (pk) *pk = id;
  return Error();
}

Error Table::insertRow(const std::vector<types::FieldValue>& values, uint64_t* pk) {
  const IndexMeta* pm = indexMeta.primaryMeta();
  if (!pm) return ErrNoPrimaryIndex;
  page::DamageScope damage(handle);
  const Bytes row = serializeRow(values);
  // A row of a primary B+tree gets its key as its primary id (the tree
  // refuses a key twice, so the id is unique too, and the largest key bounds
  // the ids after a reload); any other row gets the next id.
  uint64_t key = 0;
  if (page::IsKeyedPrimaryKind(pm->IndexType)) {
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
  if (Error e = saveTableInfo()) {
    info.TotalRows--;
    return Error::Wrap(util::Sprintf("table %s: save row count", info.StoredName().c_str()), e);
  }
  *pk = id;
  return Error();
}

Error Table::indexNamed(std::string_view name) {
  // Told apart from a missing row: a misspelt name must not read as "no
  // such row".
  return indexMeta.findIndexMetaByName(name) ? Error() : ErrIndexNotFound;
}

Error Table::SearchByIndex(std::string_view name, std::span<const uint8_t> key, std::vector<types::FieldValue>* out) {
  OpGuard g(gate, OpGuard::kRead);
  if (Error e = usable(g, false)) return e;
  if (Error e = indexNamed(name)) return e;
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
  if (Error e = usable(g, true)) return e;
  if (Error e = indexNamed(name)) return e;
  WriteOp op(gate);
  op.TouchTable(this, false);
  if (Error e = op.End(deleteRow(name, key))) return e;
  if (onWrite) onWrite();
  return Error();
}

Error Table::deleteRow(std::string_view name, std::span<const uint8_t> key) {
  page::DamageScope damage(handle);
  if (Error e = damage.Finish(indexMeta.DeleteByKey(name, key, Field, activeVersion, versions))) {
    // The trees say "key not found" in their own words; a caller gets the one
    // value that Find and Update of a missing key give as well.
    return e == page::ErrNotFound ? ErrFieldNotFound : e;
  }
  const uint64_t before = info.TotalRows;
  if (info.TotalRows > 0) info.TotalRows--;
  if (Error e = saveTableInfo()) {
    info.TotalRows = before;
    return Error::Wrap(util::Sprintf("table %s: save row count", info.StoredName().c_str()), e);
  }
  return Error();
}

Error Table::UpdateRow(std::string_view name, std::span<const uint8_t> key,
                       const std::vector<types::FieldValue>& values) {
  OpGuard g(gate);
  if (Error e = usable(g, true)) return e;
  if (Error e = indexNamed(name)) return e;
  if (Error e = checkValueKinds(Field, values)) return e;
  WriteOp op(gate);
  op.TouchTable(this, false);
  const bool undoable = op.Undoable();
  bool replaced = false;
  if (Error e = op.End(updateRow(name, key, values, &replaced))) {
    // Without a journal to undo it, a row already replaced stays changed.
    if (replaced && !undoable && onWrite) onWrite();
    return e;
  }
  if (onWrite) onWrite();
  return Error();
}

Error Table::updateRow(std::string_view name, std::span<const uint8_t> key,
                       const std::vector<types::FieldValue>& values, bool* replaced) {
  const Bytes row = serializeRow(values);
  page::DamageScope damage(handle);
  auto stored = indexMeta.SearchByIndex(name, key, Field);
  if (Error e = damage.Finish(Error())) return e;
  if (!stored || stored->size() < 8) return ErrFieldNotFound;
  const uint64_t pk = util::LoadBE64(stored->data());
  return damage.Finish(indexMeta.UpdateByKey(name, key, row, pk, Field, activeVersion, versions,
                                             std::span<const uint8_t>(*stored).subspan(8), replaced));
}

}  // namespace orvn::core

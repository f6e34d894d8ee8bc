/*
 * Keeps a table's schema on disk, turns rows into bytes and back, and compares stored fields with
 * values. The schema is a field list plus numbered versions that name positions in that list; it
 * lives in a chain of chunks that begins right behind the table record and goes on in overflow
 * pages. A row starts with the number of the version it was written under, so rows older than a
 * schema change are still read by their own layout. A schema change is checked first, then made in
 * memory, and reaches the disk through commitNewVersion. save and restore copy the state in memory
 * out and put it back.
 */
#include "DB/core/table_state.h"
#include "DB/core/index/datapage/datapage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace orvn::core {

// The public members are references into the TableState, so state_ has to be constructed before
// them and must not be replaced while the table lives.
Table::Table()
    : state_(std::make_unique<TableState>()),
      info(state_->info),
      indexMeta(state_->indexMeta),
      curOffset(state_->curOffset),
      versions(state_->versions) {}

// Defined here, where TableState is a complete type, because the unique_ptr needs the full type to
// delete it.
Table::~Table() = default;

uint16_t Table::GetFieldAllocateSize() const { return info.FieldAllocateSize; }
uint32_t Table::GetFirstData() const { return info.FirstData; }
uint32_t Table::GetFirstOverflow() const { return info.FirstOverflow; }
uint32_t Table::GetLastOverflow() const { return info.LastOverflow; }
uint64_t Table::TotalRows() const { return info.TotalRows; }

// The same as OpGuard's, for a lock held by an object whose type the
// public header cannot show; the analysis cannot follow a lock that lives
// in a member, so these are left out of it.
OperationLock::OperationLock(const std::shared_ptr<OpGate>& gate) NO_THREAD_SAFETY_ANALYSIS : gate_(gate.get()) {
  // Without a gate there is nothing to lock: the destructor then releases nothing and closed()
  // answers false.
  if (!gate_) return;
  // A thread that already holds the lock shared would wait for itself if it asked for it
  // exclusively. The operation is refused instead, and gate_ is cleared so that the destructor
  // does not release a lock that was not taken here.
  if (gate_->mu.SharedOnlyByCurrentThread()) {
    refused_ = true;
    gate_ = nullptr;
    return;
  }
  gate_->LockForOperation();
}

// The shared form; shared_ tells the destructor which kind of release matches it.
OperationLock::OperationLock(const std::shared_ptr<OpGate>& gate, Read) NO_THREAD_SAFETY_ANALYSIS
    : gate_(gate.get()), shared_(true) {
  if (gate_) gate_->LockForRead();
}

OperationLock::~OperationLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!gate_) return;
  if (shared_) {
    gate_->mu.UnlockShared();
  } else {
    gate_->mu.Unlock();
  }
}

// A refused lock reads as closed, so a caller that tests only closed() also stops in that case.
// The flag is read under the lock this object holds.
bool OperationLock::closed() const NO_THREAD_SAFETY_ANALYSIS {
  if (refused_) return true;
  if (!gate_) return false;
  gate_->mu.AssertReaderHeld("reading the database's closed state");
  return gate_->closed;
}

using page::kPageHdrSize;
using page::kPageSize;
using types::AnyValue;
using types::FieldType;

// ---------------------------------------------------------------------------
// Schema bytes

namespace {

// A chain longer than this cannot come from our writer: 255 fields of 255-byte
// names and 255 versions of 255 indices are ~132 KiB, and every chunk holds at
// least 250 bytes.
constexpr size_t kMaxSchemaChunks = 1024;

}  // namespace

// Follows the chunk chain from (pid, start), joins the chunks and parses the result. Each chunk
// has a 6-byte link behind it: the next page as 4 little-endian bytes, then the offset in it as 2.
// A page number of 0 ends the chain. An unreadable page or a bad link ends it as well, and what
// was collected up to there is still parsed.
SchemaData Table::readSchema(const page::HandleDb& handle, uint32_t pid, uint32_t start, uint32_t allocSize) {
  SchemaData out;
  // The link alone takes 6 bytes, and the unsigned subtraction below would wrap for a smaller
  // size.
  if (allocSize <= 6) return out;
  Bytes collected;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  bool first = true;
  uint32_t off = start;
  // A place seen before means the links form a loop, which would otherwise be followed up to the
  // chunk limit.
  while (seen.size() < kMaxSchemaChunks && seen.insert({pid, off}).second) {
    page::PageRef img;
    if (handle.ReadPageRef(pid, &img) || img->size() < kPageSize) break;
    const uint8_t* p = img->data();
    // The offset of a later chunk comes from the disk, so it is checked before any byte is read
    // through it.
    if (off < kPageHdrSize || off >= kMaxRoomEnd) break;
    // The first chunk lies in the table's directory page; the later ones must be in heap pages
    // that carry their own number. Only those go into overflowPages, in chain order, which is the
    // order writeSchema reuses them in.
    if (!first) {
      page::PageHdr h = page::PageHdr::Decode(p);
      if (h.Type != page::kPageTypeHeap || h.PageID != pid) break;
      out.overflowPages.push_back(pid);
    }
    // With an allocation of 256 and a chunk at offset 100, the data is bytes 100 to 349 and the
    // link bytes 350 to 355. The sum is made in 64 bits so it cannot wrap, and kMaxRoomEnd has to
    // leave space in the page for the link behind it.
    uint32_t end = std::min<uint64_t>(uint64_t{off} + allocSize - 6, kMaxRoomEnd);
    collected.insert(collected.end(), p + off, p + end);
    out.last = FieldOffset{pid, static_cast<uint16_t>(end), 0};
    uint32_t next = util::LoadLE32(p + end);
    uint16_t nextOff = util::LoadLE16(p + end + 4);
    if (next == 0) break;
    pid = next;
    off = nextOff;
    first = false;
  }
  parseSchema(collected, &out);
  return out;
}

// Layout: active version, field count, then type, name length and name for each field; after them
// the version count, then number, index count and indices for each version. For example 1, 1,
// type, 2, "id", 1, 1, 1, 0 is one field "id" and version 1 holding field 0. Each entry is
// measured against the bytes left before it is read.
void Table::parseSchema(std::span<const uint8_t> b, SchemaData* out) {
  out->activeVersion = 0;
  out->fields.clear();
  out->versions.clear();
  // The output is emptied before this test, so input too short for the two leading bytes gives an
  // empty schema and not a stale one.
  if (b.size() < 2) return;
  out->activeVersion = b[0];
  size_t n = b[1];
  size_t p = 2;
  for (size_t i = 0; i < n; i++) {
    if (p + 2 > b.size()) break;
    size_t len = b[p + 1];
    if (p + 2 + len > b.size()) break;
    types::FieldInfo f;
    f.FieldType = b[p];
    f.FieldName.assign(reinterpret_cast<const char*>(b.data() + p + 2), len);
    out->fields.push_back(std::move(f));
    p += 2 + len;
  }
  if (p >= b.size()) return;
  size_t v = b[p++];
  for (size_t i = 0; i < v; i++) {
    if (p + 2 > b.size()) break;
    size_t k = b[p + 1];
    if (p + 2 + k > b.size()) break;
    SchemaVersion sv;
    sv.Version = b[p];
    sv.FieldIndices.assign(b.begin() + p + 2, b.begin() + p + 2 + k);
    out->versions.push_back(std::move(sv));
    p += 2 + k;
  }
}

// Writes the layout that parseSchema reads; the two must change together. Counts and lengths are
// single bytes, so longer lists and names are cut to their limits. Fields "id" and "name" with one
// version holding both take 2 + 4 + 6 + 1 + 4 = 17 bytes.
Bytes Table::serializeSchema() const {
  Bytes b;
  b.push_back(activeVersion);
  const size_t n = std::min(Field.size(), kMaxFieldCount);
  b.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; i++) {
    const auto& f = Field[i];
    const size_t len = std::min(f.FieldName.size(), kMaxFieldNameLen);
    b.push_back(f.FieldType);
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), f.FieldName.begin(), f.FieldName.begin() + len);
  }
  const size_t v = std::min<size_t>(versions.size(), 255);
  b.push_back(static_cast<uint8_t>(v));
  for (size_t i = 0; i < v; i++) {
    const auto& sv = versions[i];
    const size_t k = std::min<size_t>(sv.FieldIndices.size(), 255);
    b.push_back(sv.Version);
    b.push_back(static_cast<uint8_t>(k));
    b.insert(b.end(), sv.FieldIndices.begin(), sv.FieldIndices.begin() + k);
  }
  return b;
}

// Rewrites the whole schema, chunk by chunk, from behind the table record into the overflow pages.
// It may change FirstOverflow and LastOverflow in memory only, so saveTableInfo has to run after
// it.
Error Table::writeSchema() {
  const Bytes s = serializeSchema();
  const uint32_t fas = info.FieldAllocateSize;
  uint32_t start = tableStartOffset + TableInfo::kSize;
  // Past this test the first chunk has room for at least one byte, so the loop below always moves
  // forward.
  if (fas <= 6 || start >= kMaxRoomEnd) {
    return Error::Format("schema area of the table at page %u offset %u is damaged", tablePageID, tableStartOffset);
  }
  Bytes img;
  if (Error e = handle->ReadCopy(tablePageID, &img)) {
    return Error::Wrap(util::Sprintf("table directory page %u", tablePageID), e);
  }
  uint32_t pid = tablePageID;
  size_t pos = 0;
  size_t chunk = 0;  // chunks written to overflow pages so far
  for (;;) {
    // With an allocation of 256 and no cap from the page end, a chunk takes 250 bytes: a schema of
    // 600 bytes is split into 250, 250 and 100 and needs two overflow pages.
    const uint32_t room = std::min(fas - 6, kMaxRoomEnd - start);
    const size_t n = std::min<size_t>(room, s.size() - pos);
    std::memcpy(img.data() + start, s.data() + pos, n);
    pos += n;
    const uint32_t slot = start + room;
    // Tested before another page is looked for, so a schema that exactly fills its chunk links no
    // empty page.
    if (pos == s.size()) {
      // The last chunk ends the chain, whatever its slot held before.
      std::memset(img.data() + slot, 0, 6);
      if (Error e = handle->SavePageOwned(pid, std::move(img))) return e;
      curOffset = FieldOffset{pid, static_cast<uint16_t>(start), static_cast<uint16_t>(n)};
      break;
    }
    // The next chunk goes to offset 20 of the next overflow page: the one it
    // was on before, or a new one.
    Bytes next;
    uint32_t np;
    // Pages already in the chain are used again in their old order; a new page is taken only when
    // they run out.
    if (chunk < overflowPages.size()) {
      np = overflowPages[chunk];
      if (Error e = handle->ReadCopy(np, &next)) {
        return Error::Wrap(util::Sprintf("schema overflow page %u", np), e);
      }
      // The page is about to be overwritten, so it must first prove to be the heap page the list
      // says it is.
      page::PageHdr h = page::PageHdr::Decode(next.data());
      if (h.Type != page::kPageTypeHeap || h.PageID != np) {
        return Error::Format("schema overflow page %u is damaged", np);
      }
    } else {
      np = handle->NewPage();
      if (np == 0) return Error::New("schema overflow: no page available");
      // A new page starts as zeros with a heap header holding its own number, which readSchema
      // demands of each page after the first.
      next.assign(kPageSize, 0);
      page::PageHdr h;
      h.Type = page::kPageTypeHeap;
      h.PageID = np;
      h.UseSize = kPageHdrSize;
      h.Encode(next.data());
      overflowPages.push_back(np);
    }
    // Kept current as we go, so that even a write that fails later leaves the
    // record naming the pages already linked in.
    info.FirstOverflow = overflowPages.front();
    info.LastOverflow = np;
    util::StoreLE32(img.data() + slot, np);
    util::StoreLE16(img.data() + slot + 4, static_cast<uint16_t>(kPageHdrSize));
    if (Error e = handle->SavePageOwned(pid, std::move(img))) return e;
    // The image was given away by the save above; the next page's image takes its place and
    // receives the next chunk.
    img = std::move(next);
    pid = np;
    start = kPageHdrSize;
    ++chunk;
  }
  return Error();
}

// Appends a version with the given field positions and makes it the active one. Callers check
// kMaxVersion first, which keeps the one-byte number from wrapping. The schema is written before
// the record because the record stores the overflow page numbers that writeSchema may have just
// set. A failed write does not take back the change in memory here.
Error Table::commitNewVersion(Bytes indices) {
  ++activeVersion;
  versions.push_back(SchemaVersion{activeVersion, std::move(indices)});
  if (Error e = writeSchema()) return e;
  return saveTableInfo();
}

// Takes the gate, then opens the write operation and names the table to it before anything
// changes; End receives the outcome. The flag passed to TouchTable is true for operations that
// change fields or indexes and false for those on rows.
Error Table::AddField(const types::FieldInfo& field) {
  OpGuard g(gate);
  if (Error e = usable(g, true)) return e;
  WriteOp op(gate);
  op.TouchTable(this, true);
  return op.End(addField(field));
}

// Adds a new field, or revives a dropped one of the same name and type at its old position in the
// list. All the checks come before the first change, so a refusal leaves the table as it was. The
// size check counts 8 bytes in front of the row: a row of 9 bytes gaining a 4-byte field needs 8 +
// 9 + 4 = 21.
Error Table::addField(const types::FieldInfo& field) {
  if (field.FieldName.size() > kMaxFieldNameLen) return ErrFieldNameTooLong;
  if (Error e = CheckName(field.FieldName)) return e;
  if (!types::IsValidType(field.FieldType)) return ErrInvalidFieldType;
  // Stored names are compared up to their first zero byte (a name loaded
  // from a file written before such names were refused may hold one).
  const std::string& name = field.FieldName;
  int found = -1;
  for (size_t i = 0; i < Field.size(); i++) {
    if (util::BytesToString(Field[i].FieldName) == name) {
      found = static_cast<int>(i);
      break;
    }
  }
  if (found >= 0 && !util::IsHighBitSet(Field[found].FieldType)) return ErrFieldExists;
  // The field list holds one type per field for every version: rows written
  // before the drop are read with it, so a revival cannot change it.
  if (found >= 0 && util::ClearHighBit(Field[found].FieldType) != field.FieldType) return ErrFieldTypeChanged;
  if (activeVersion >= kMaxVersion || versions.size() >= kMaxVersion) return ErrSchemaVersionLimit;
  // A revived field takes no new position, so the limit applies only to a new name.
  if (found < 0 && Field.size() >= kMaxFieldCount) return ErrTooManyFields;
  // Rows of the new version are stored whole on one data page.
  if (uint64_t{8} + calcRowDataSize() + getFieldSize(field.FieldType) > datapage::kMaxStoredRow) return ErrRowTooLarge;

  // The new version starts from a copy of the active version's list; older versions keep theirs,
  // since stored rows are still read by them.
  const SchemaVersion* cur = getVersion(activeVersion);
  Bytes indices = cur ? cur->FieldIndices : Bytes{};
  const uint8_t type = field.FieldType;
  // Storing the type without its high bit makes the field live again. Its position goes to the end
  // of the new version's list, so its slot may lie elsewhere than in older rows.
  if (found >= 0) {
    Field[found].FieldType = type;
    info.ActiveFieldCount++;
    indices.push_back(static_cast<uint8_t>(found));
  } else {
    Field.push_back(types::FieldInfo{type, field.FieldName});
    info.FieldCount++;
    info.ActiveFieldCount++;
    indices.push_back(static_cast<uint8_t>(Field.size() - 1));
  }
  return commitNewVersion(std::move(indices));
}

Error Table::DropField(std::string_view name) {
  OpGuard g(gate);
  if (Error e = usable(g, true)) return e;
  WriteOp op(gate);
  op.TouchTable(this, true);
  return op.End(dropField(name));
}

// Marks the field as dropped and commits a version without it. The entry stays in the list,
// because versions refer to fields by position and older rows still hold the field's bytes.
Error Table::dropField(std::string_view name) {
  int found = -1;
  for (size_t i = 0; i < Field.size(); i++) {
    if (!util::IsHighBitSet(Field[i].FieldType) && Field[i].FieldName == name) {
      found = static_cast<int>(i);
      break;
    }
  }
  if (found < 0) return ErrFieldNotFound;
  if (activeVersion >= kMaxVersion || versions.size() >= kMaxVersion) return ErrSchemaVersionLimit;

  // An index keeps reading its key from this position in every row; with
  // the field gone, rows written from now on would have no key for it and
  // fall out of the index.
  for (const IndexMeta& m : indexMeta.metas) {
    // A deleted index no longer reads the field, so it does not stand in the way.
    if (m.Deleted()) continue;
    // The count comes from the index's record and is capped by the size of the array it counts.
    const size_t n = std::min<size_t>(m.FieldCnt, m.FieldIDs.size());
    for (size_t i = 0; i < n; i++) {
      if (m.FieldIDs[i] == found) {
        return Error::Wrap(util::Sprintf("column \"%s\" is in index \"%s\"", std::string(name).c_str(),
                                         m.Name().c_str()),
                           ErrFieldIndexed);
      }
    }
  }
  Field[found].FieldType = util::SetHighBit(Field[found].FieldType);
  info.ActiveFieldCount--;
  Bytes indices;
  // With fields 0, 1 and 2 in use, dropping 1 gives the new version the list 0, 2, while the older
  // version keeps 0, 1, 2.
  if (const SchemaVersion* cur = getVersion(activeVersion)) {
    for (uint8_t idx : cur->FieldIndices) {
      if (idx != found) indices.push_back(idx);
    }
  }
  return commitNewVersion(std::move(indices));
}

// Stores the counts and overflow page numbers from memory in the table's record on its directory
// page; the record's other bytes stay as they are.
Error Table::saveTableInfo() {
  if (uint64_t{tableStartOffset} + TableInfo::kSize > kPageSize) {
    return Error::Format("table record at page %u offset %u lies past its page", tablePageID, tableStartOffset);
  }
  // Runs on every row written: edited in place, so it costs no page copy.
  // A record left unwritten would hold another row count than the rows:
  // the operation fails (and is undone) instead.
  return handle->EditPage(tablePageID, [this](std::span<uint8_t> img) -> Error {
    // The offsets from here on are the record's layout on disk and cannot move without making
    // existing files unreadable.
    uint8_t* p = img.data() + tableStartOffset;
    util::StoreLE32(p + 72, info.FirstOverflow);
    util::StoreLE32(p + 76, info.LastOverflow);
    p[25] = info.FieldCount;
    p[26] = info.ActiveFieldCount;
    util::StoreLE64(p + 32, info.TotalRows);
    return Error();
  });
}

// Takes the copy that restore puts back. The row count, largest id and index entry pages are
// always copied; the field, version and index lists only on request, which keeps the copy small
// for operations on rows.
TableSaved Table::save(bool schema) const {
  TableSaved s;
  s.info = info;
  s.maxPrimaryID = maxPrimaryID_;
  s.entryPages.reserve(indexMeta.metas.size());
  for (const IndexMeta& m : indexMeta.metas) s.entryPages.push_back(m.EntryPage);
  if (schema) saveSchema(&s);
  return s;
}

void Table::saveSchema(TableSaved* s) const {
  TableSaved::Schema& sc = s->schema.emplace();
  sc.fields = Field;
  sc.versions = versions;
  sc.activeVersion = activeVersion;
  sc.curOffset = curOffset;
  sc.overflowPages = overflowPages;
  sc.metas = indexMeta.metas;
  sc.catalogueHdr = indexMeta.hdr;
  sc.catalogueLastPage = indexMeta.lastPageID;
}

// Puts back what save took. The index list is replaced before the entry pages are set, since those
// are matched to it by position.
void Table::restore(TableSaved&& s) {
  info = s.info;
  maxPrimaryID_ = s.maxPrimaryID;
  if (s.schema) {
    TableSaved::Schema& sc = *s.schema;
    Field = std::move(sc.fields);
    versions = std::move(sc.versions);
    activeVersion = sc.activeVersion;
    curOffset = sc.curOffset;
    overflowPages = std::move(sc.overflowPages);
    indexMeta.metas = std::move(sc.metas);
    indexMeta.hdr = sc.catalogueHdr;
    indexMeta.lastPageID = sc.catalogueLastPage;
  }
  // Without the schema part the index list is the one the entry pages were
  // taken from (only the operations that take that part change the list).
  for (size_t i = 0; i < indexMeta.metas.size() && i < s.entryPages.size(); i++) {
    indexMeta.metas[i].EntryPage = s.entryPages[i];
  }
  // What was remembered about the primary index may come from the state just given up, so it is
  // forgotten and has to be found again.
  indexMeta.primaryLink.reset();
  indexMeta.dropPrimaryCache();
  restores_++;
}

// Gives null for a number the schema does not hold. The pointer leads into versions, so it must
// not be used after a version is appended.
const SchemaVersion* Table::getVersion(uint8_t number) const {
  for (const auto& v : versions) {
    if (v.Version == number) return &v;
  }
  return nullptr;
}

// Finds dropped fields too, unlike GetActiveFieldType; a caller that wants only live ones has to
// test the high bit.
int Table::findFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < Field.size(); i++) {
    if (Field[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

std::optional<FieldType> Table::GetActiveFieldType(std::string_view name) const {
  for (const auto& f : Field) {
    if (f.FieldName == name && !util::IsHighBitSet(f.FieldType)) return f.FieldType;
  }
  return std::nullopt;
}

// Finds where a field's slot starts in a row, by the version in the row's first byte. With the
// list 0, 2, 1 and widths of 8 for field 0 and 4 for field 2, field 1 starts at 1 + 8 + 4 = 13.
// There is no offset if the version is unknown or does not hold the field, as for a row older than
// the field.
std::optional<uint32_t> Table::getVersionedOffset(std::span<const uint8_t> row, int index) const {
  if (row.empty() || index < 0) return std::nullopt;
  const SchemaVersion* v = getVersion(row[0]);
  if (!v) return std::nullopt;
  uint32_t off = 1;
  for (uint8_t idx : v->FieldIndices) {
    if (idx == index) return off;
    // Dropped fields are counted as well, because their bytes are still in older rows;
    // getFieldSize therefore has to give the old width for a type with the high bit set.
    if (idx < Field.size()) off += getFieldSize(Field[idx].FieldType);
  }
  return std::nullopt;
}

// The names come in the order of the active version, which is the order of the slots in a row and
// can differ from the field list after a revival.
std::vector<std::string> Table::GetActiveFieldNames() const {
  std::vector<std::string> names;
  const SchemaVersion* v = getVersion(activeVersion);
  if (!v) return names;
  for (uint8_t idx : v->FieldIndices) {
    if (idx < Field.size() && !util::IsHighBitSet(Field[idx].FieldType)) names.push_back(Field[idx].FieldName);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Rows

uint32_t Table::getFieldSize(FieldType code) { return types::GetSize(code); }

uint32_t Table::calcRowDataSize() const {
  // Starts at 1 for the version byte in front of the slots.
  uint32_t n = 1;
  if (const SchemaVersion* v = getVersion(activeVersion)) {
    for (uint8_t idx : v->FieldIndices) {
      if (idx < Field.size()) n += getFieldSize(Field[idx].FieldType);
    }
  }
  return n;
}

// Integers are stored big-endian, so an int16 of 300 becomes the bytes 01 2C. A value of another
// kind than the type takes, or a slot too small, leaves the slot untouched.
void Table::writeFieldValue(std::span<uint8_t> slot, FieldType code, const AnyValue& v) {
  switch (util::ClearHighBit(code)) {
    case types::kInt8:
      if (auto* x = std::get_if<uint8_t>(&v); x && slot.size() >= 1) slot[0] = *x;
      return;
    case types::kInt16:
      if (auto* x = std::get_if<int16_t>(&v); x && slot.size() >= 2) {
        util::StoreBE16(slot.data(), static_cast<uint16_t>(*x));
      }
      return;
    case types::kInt32:
      if (auto* x = std::get_if<int32_t>(&v); x && slot.size() >= 4) {
        util::StoreBE32(slot.data(), static_cast<uint32_t>(*x));
      }
      return;
    case types::kInt64:
      if (auto* x = std::get_if<uint64_t>(&v); x && slot.size() >= 8) util::StoreBE64(slot.data(), *x);
      return;
    default:
      if (auto* x = std::get_if<Bytes>(&v)) {
        // Longer data is cut to the slot; shorter data leaves the rest of the slot as it was,
        // which is zeros in a row from serializeRow.
        std::copy_n(x->begin(), std::min(x->size(), slot.size()), slot.begin());
      } else if (auto* t = std::get_if<std::string>(&v)) {
        std::copy_n(t->begin(), std::min(t->size(), slot.size()), slot.begin());
      }
      return;
  }
}

// The reverse of writeFieldValue, except that a text comes back as a byte array of the full slot
// width, padding included. An integer slot that is too short gives a default AnyValue.
AnyValue Table::readFieldValue(std::span<const uint8_t> slot, FieldType code) {
  switch (util::ClearHighBit(code)) {
    case types::kInt8:
      if (slot.size() >= 1) return slot[0];
      break;
    case types::kInt16:
      if (slot.size() >= 2) return static_cast<int16_t>(util::LoadBE16(slot.data()));
      break;
    case types::kInt32:
      if (slot.size() >= 4) return static_cast<int32_t>(util::LoadBE32(slot.data()));
      break;
    case types::kInt64:
      if (slot.size() >= 8) return util::LoadBE64(slot.data());
      break;
    default:
      return Bytes(slot.begin(), slot.end());
  }
  return AnyValue{};
}

// Builds a row in the active version's layout. A field without a value keeps its zeros, and a
// value whose name is not in that version is not stored.
Bytes Table::serializeRow(const std::vector<types::FieldValue>& values) const {
  Bytes row(calcRowDataSize(), 0);
  row[0] = activeVersion;
  const SchemaVersion* v = getVersion(activeVersion);
  if (!v) return row;
  // The master index each value belongs to (-1: no such field).
  std::vector<int> owner(values.size());
  for (size_t i = 0; i < values.size(); i++) owner[i] = findFieldIndex(values[i].FieldName);
  size_t off = 1;
  for (uint8_t idx : v->FieldIndices) {
    // calcRowDataSize skips such a position too, so the offsets here stay within the size it gave.
    if (idx >= Field.size()) continue;
    const uint32_t w = getFieldSize(Field[idx].FieldType);
    for (size_t i = 0; i < values.size(); i++) {
      // If a name is given twice, the first value is stored.
      if (owner[i] == idx) {
        writeFieldValue(std::span<uint8_t>(row.data() + off, w), Field[idx].FieldType, values[i].Value);
        break;
      }
    }
    off += w;
  }
  return row;
}

// Reads a row by the version it was written under, not the active one. Dropped fields are passed
// over but their widths still counted, and fields added later are simply absent from the result.
// In a row cut short, slots that do not fit whole are left out.
std::vector<types::FieldValue> Table::deserializeRow(std::span<const uint8_t> row) const {
  std::vector<types::FieldValue> out;
  if (row.empty()) return out;
  const SchemaVersion* v = getVersion(row[0]);
  if (!v) return out;
  size_t off = 1;
  for (uint8_t idx : v->FieldIndices) {
    if (idx >= Field.size()) continue;
    const auto& f = Field[idx];
    const uint32_t w = getFieldSize(f.FieldType);
    if (!util::IsHighBitSet(f.FieldType) && off + w <= row.size()) {
      out.push_back(types::FieldValue{f.FieldName, readFieldValue(row.subspan(off, w), f.FieldType)});
    }
    off += w;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Comparisons

namespace {

// Compares by subtraction, after the offset is known to be in range, so a large offset cannot
// overflow the sum. In a row of 12 bytes a slot of 4 at offset 10 does not fit, as only 2 are
// left.
bool slotFits(std::span<const uint8_t> row, size_t offset, size_t width) {
  return width > 0 && offset <= row.size() && width <= row.size() - offset;
}

// The byte form of a comparand for byte fields: a byte array or a text.
std::optional<std::span<const uint8_t>> byteComparand(const AnyValue& v) {
  // The result is a view into the value and is good only while that value lives.
  if (auto* b = std::get_if<Bytes>(&v)) return std::span<const uint8_t>(*b);
  if (auto* s = std::get_if<std::string>(&v)) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size());
  }
  return std::nullopt;
}

std::span<const uint8_t> trimZeros(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) n--;
  return b.first(n);
}

template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Equality of a slot and a value. A value of the wrong kind or a slot outside the row is unequal,
// not an error.
bool Table::compareValue(std::span<const uint8_t> row, size_t offset, FieldType code, const AnyValue& value) {
  switch (code) {
    case types::kInt8: {
      auto* x = std::get_if<uint8_t>(&value);
      return x && slotFits(row, offset, 1) && row[offset] == *x;
    }
    case types::kInt16: {
      auto* x = std::get_if<int16_t>(&value);
      return x && slotFits(row, offset, 2) && util::LoadBE16(row.data() + offset) == static_cast<uint16_t>(*x);
    }
    case types::kInt32: {
      auto* x = std::get_if<int32_t>(&value);
      return x && slotFits(row, offset, 4) && util::LoadBE32(row.data() + offset) == static_cast<uint32_t>(*x);
    }
    case types::kInt64: {
      auto* x = std::get_if<uint64_t>(&value);
      return x && slotFits(row, offset, 8) && util::LoadBE64(row.data() + offset) == *x;
    }
    default: {
      const size_t size = getFieldSize(code);
      if (!slotFits(row, offset, size)) return false;
      // Trailing zeros count as padding, so a slot of 4 holding "ab" and two zeros equals "ab". A
      // value longer than the slot is never equal, even if its start matches.
      std::span<const uint8_t> stored = trimZeros(row.subspan(offset, size));
      std::span<const uint8_t> want;
      if (auto* b = std::get_if<Bytes>(&value)) {
        want = trimZeros(*b);
      } else if (auto* s = std::get_if<std::string>(&value)) {
        want = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size());
      } else {
        return false;
      }
      return stored.size() == want.size() && std::equal(stored.begin(), stored.end(), want.begin());
    }
  }
}

// Gives -1, 0 or 1 for the slot against the value, or nothing when they cannot be compared. Signed
// integers are ordered by their bits as unsigned, the order of their big-endian bytes: an int16 of
// -1 counts as 65535 and comes after 1.
std::optional<int> Table::orderSlot(std::span<const uint8_t> row, size_t offset, FieldType code,
                                    const AnyValue& value) {
  switch (code) {
    case types::kInt8: {
      auto* x = std::get_if<uint8_t>(&value);
      if (!x || !slotFits(row, offset, 1)) return std::nullopt;
      return cmp3<uint8_t>(row[offset], *x);
    }
    case types::kInt16: {
      auto* x = std::get_if<int16_t>(&value);
      if (!x || !slotFits(row, offset, 2)) return std::nullopt;
      return cmp3<uint16_t>(util::LoadBE16(row.data() + offset), static_cast<uint16_t>(*x));
    }
    case types::kInt32: {
      auto* x = std::get_if<int32_t>(&value);
      if (!x || !slotFits(row, offset, 4)) return std::nullopt;
      return cmp3<uint32_t>(util::LoadBE32(row.data() + offset), static_cast<uint32_t>(*x));
    }
    case types::kInt64: {
      auto* x = std::get_if<uint64_t>(&value);
      if (!x || !slotFits(row, offset, 8)) return std::nullopt;
      return cmp3<uint64_t>(util::LoadBE64(row.data() + offset), *x);
    }
    default: {
      // Byte order over the slot width, the comparand zero-padded or cut to
      // it: the order of index keys and of sorting.
      const size_t size = getFieldSize(code);
      auto want = byteComparand(value);
      if (!want || !slotFits(row, offset, size)) return std::nullopt;
      const uint8_t* s = row.data() + offset;
      for (size_t i = 0; i < size; i++) {
        // "ab" in a slot of 4 against "abc" differs at the third byte, 0 against "c", and gives
        // -1. "abcd" against "abcde" gives 0, since the value is cut to 4 bytes, although
        // compareValue calls the two unequal.
        const uint8_t w = i < want->size() ? (*want)[i] : 0;
        if (s[i] != w) return s[i] < w ? -1 : 1;
      }
      return 0;
    }
  }
}

// In this and the three tests below, a pair that cannot be compared gives false, so a false
// "greater" does not imply "less or equal".
bool Table::compareGreater(std::span<const uint8_t> row, size_t offset, FieldType code, const AnyValue& value) {
  auto o = orderSlot(row, offset, code, value);
  return o && *o > 0;
}

bool Table::compareLess(std::span<const uint8_t> row, size_t offset, FieldType code, const AnyValue& value) {
  auto o = orderSlot(row, offset, code, value);
  return o && *o < 0;
}

bool Table::compareGreaterOrEqual(std::span<const uint8_t> row, size_t offset, FieldType code,
                                  const AnyValue& value) {
  auto o = orderSlot(row, offset, code, value);
  return o && *o >= 0;
}

bool Table::compareLessOrEqual(std::span<const uint8_t> row, size_t offset, FieldType code,
                               const AnyValue& value) {
  auto o = orderSlot(row, offset, code, value);
  return o && *o <= 0;
}

}  // namespace orvn::core

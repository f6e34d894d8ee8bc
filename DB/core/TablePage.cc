/*
 * Turns the table records on a chain of directory pages into Table objects, appends and marks off
 * records, and can put its in-memory lists back as they were. Page access goes through handle,
 * which must be set before Init, Create or Drop runs. Init fills hdr, lastPageID and tables;
 * Create extends the chain from lastPageID, while Drop searches the pages themselves and then
 * matches the record it finds to a loaded object. save and restore only shift objects between
 * tables and droppedTables and write no page.
 */
#include "DB/core/TablePage.h"
#include "DB/core/index/datapage/datapage.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "DB/core/table_state.h"

namespace orvn::core {

using page::kPageHdrSize;
using page::kPageSize;

// Checks nothing: the values are whatever the bytes hold, so the caller must bound
// FieldAllocateSize before stepping over the schema area, as Init does. The offsets must stay in
// step with Encode and with the literal 24 and 58 that Drop uses on raw records.
TableInfo TableInfo::Decode(const uint8_t* p) {
  TableInfo t;
  std::memcpy(t.Name.data(), p, kNameSize);
  t.Flag = p[24];
  t.FieldCount = p[25];
  t.ActiveFieldCount = p[26];
  t.TotalRows = util::LoadLE64(p + 32);
  t.FirstHeap = util::LoadLE32(p + 40);
  t.LastHeap = util::LoadLE32(p + 44);
  t.FirstData = util::LoadLE32(p + 48);
  t.LastData = util::LoadLE32(p + 52);
  t.RowSize = util::LoadLE16(p + 56);
  t.FieldAllocateSize = util::LoadLE16(p + 58);
  t.IndexCount = p[60];
  t.FirstIndexID = util::LoadLE32(p + 64);
  t.LastIndexID = util::LoadLE32(p + 68);
  t.FirstOverflow = util::LoadLE32(p + 72);
  t.LastOverflow = util::LoadLE32(p + 76);
  return t;
}

void TableInfo::Encode(uint8_t* p) const {
  // Clears the gaps at 27 to 31 and 61 to 63, which no store below touches, and any older record
  // in the buffer.
  std::memset(p, 0, kSize);
  std::memcpy(p, Name.data(), kNameSize);
  p[24] = Flag;
  p[25] = FieldCount;
  p[26] = ActiveFieldCount;
  util::StoreLE64(p + 32, TotalRows);
  util::StoreLE32(p + 40, FirstHeap);
  util::StoreLE32(p + 44, LastHeap);
  util::StoreLE32(p + 48, FirstData);
  util::StoreLE32(p + 52, LastData);
  util::StoreLE16(p + 56, RowSize);
  util::StoreLE16(p + 58, FieldAllocateSize);
  p[60] = IndexCount;
  util::StoreLE32(p + 64, FirstIndexID);
  util::StoreLE32(p + 68, LastIndexID);
  util::StoreLE32(p + 72, FirstOverflow);
  util::StoreLE32(p + 76, LastOverflow);
}

namespace {

// The size test comes first because decoding reads the header bytes. The upper bound on UseSize is
// what lets callers walk records up to it without reading beyond the image. The PageID test
// catches a link that leads to an image written for another page.
bool validDirectoryPage(const Bytes& img, uint32_t pid) {
  if (img.size() < kPageSize) return false;
  page::PageHdr h = page::PageHdr::Decode(img.data());
  return h.Type == page::kPageTypeTableDirectory && h.PageID == pid && h.UseSize >= kPageHdrSize &&
         h.UseSize <= kPageSize;
}

// An empty page image of the given type.
Bytes emptyPage(uint8_t type, uint32_t pid) {
  Bytes img(kPageSize, 0);
  page::PageHdr h;
  h.Type = type;
  h.PageID = pid;
  // A page holding nothing has UseSize equal to the header size, so the first record goes directly
  // behind the header.
  h.UseSize = kPageHdrSize;
  h.Encode(img.data());
  return img;
}

// True when page `pid` reads and is a page of type `type` carrying its own
// number.
bool pageIs(const page::HandleDb& h, uint32_t pid, uint8_t type) {
  // Page number 0 stands for no page. A failed read also answers false, so collectTablePages
  // leaves such a page out and Drop does not free it.
  if (pid == 0) return false;
  page::PageRef ref;
  if (h.ReadPageRef(pid, &ref) || !ref || ref->size() != kPageSize) return false;
  return (*ref)[page::off::kType] == type && util::LoadLE32(ref->data() + page::off::kPageID) == pid;
}

// Follows a chain of pages of one type along NextPage from `first`, listing
// each; stops at a page of another type, an unreadable page and a cycle.
void collectChain(const page::HandleDb& h, uint32_t first, uint8_t type, std::vector<uint32_t>* out) {
  std::unordered_set<uint32_t> seen;
  // The insert doubles as the loop test: a chain 5, 7, 5 lists 5 and 7, then ends because 5 is
  // already in the set.
  for (uint32_t pid = first; pid != 0 && seen.insert(pid).second;) {
    page::PageRef ref;
    if (h.ReadPageRef(pid, &ref) || !ref || ref->size() != kPageSize) return;
    if ((*ref)[page::off::kType] != type || util::LoadLE32(ref->data() + page::off::kPageID) != pid) return;
    out->push_back(pid);
    pid = util::LoadLE32(ref->data() + page::off::kNextPage);
  }
}

}  // namespace

// Duplicates are expected here: Create gives a table the same first and last data page, so that
// number is added twice. A caller that frees pages must remove repeats, as Drop does.
void TablePage::collectTablePages(Table& t, std::vector<uint32_t>* out) {
  t.indexMeta.CollectPages(out);
  for (uint32_t pid : {t.info.FirstData, t.info.LastData}) {
    if (pageIs(*handle, pid, page::kPageTypeData)) out->push_back(pid);
  }
  collectChain(*handle, t.info.FirstHeap, page::kPageTypeTableHeap, out);
  // The last heap page is added on its own in case the chain broke off before reaching it; on an
  // intact chain it is simply listed again.
  if (pageIs(*handle, t.info.LastHeap, page::kPageTypeTableHeap)) out->push_back(t.info.LastHeap);
  for (uint32_t pid : t.overflowPages) {
    if (pageIs(*handle, pid, page::kPageTypeHeap)) out->push_back(pid);
  }
}

TablePage::TablePage() = default;
TablePage::TablePage(const page::HandleDb& h) : handle(&h) {}
TablePage::~TablePage() = default;

// Resets the live list and the damage report but leaves droppedTables alone, so pointers to
// objects dropped earlier stay valid across a reload.
void TablePage::Init(uint32_t pid) {
  tables.clear();
  hdrSize = kPageHdrSize;
  tableInfoSize = TableInfo::kSize;
  hdr = page::PageHdr{};
  hdr.Type = page::kPageTypeTableDirectory;
  hdr.PageID = pid;
  lastPageID = 0;
  loadDamage = Error();
  auto damaged = [&](uint32_t at, const std::string& what) {
    loadDamage = Error::Wrap(util::Sprintf("page %u: %s", at, what.c_str()), page::ErrCorrupt);
  };

  std::unordered_set<uint32_t> seen;
  uint32_t cur = pid;
  while (cur != 0 && seen.insert(cur).second) {
    // Set before the page is read, so after a failed read it names the link that failed.
    // CheckPageNumbers relies on this to notice a link beyond the mark.
    lastPageID = cur;
    page::PageRef img;
    if (Error e = handle->ReadPageRef(cur, &img)) {
      damaged(cur, "table directory page cannot be read (" + e.message() + ")");
      return;
    }
    if (!img || !validDirectoryPage(*img, cur)) {
      damaged(cur, "not a table directory page");
      return;
    }
    const uint8_t* p = img->data();
    const uint32_t use = util::LoadLE32(p + page::off::kUseSize);
    uint32_t off = hdrSize;
    // Records lie back to back: with the first at 20 and a schema area of 256 bytes, the next
    // starts at 20 + 80 + 256 = 356. The loop ends when less than a whole record is left before
    // UseSize.
    while (off + tableInfoSize <= use) {
      TableInfo ti = TableInfo::Decode(p + off);
      const uint32_t areaEnd = off + tableInfoSize + ti.FieldAllocateSize;
      if (areaEnd > kPageSize) {
        damaged(cur, util::Sprintf("table record at %u runs past the page", off));
        return;
      }
      // A dropped record is not loaded, but its area is still stepped over below, since its room
      // stays in place and later records lie behind it.
      if (!ti.Dropped()) {
        auto t = std::make_unique<Table>();
        SchemaData sd = Table::readSchema(*handle, cur, off + tableInfoSize, ti.FieldAllocateSize);
        t->info = ti;
        t->Field = std::move(sd.fields);
        t->versions = std::move(sd.versions);
        t->activeVersion = sd.activeVersion;
        t->curOffset = sd.last;
        t->overflowPages = std::move(sd.overflowPages);
        t->handle = handle;
        t->indexMeta.handle = handle;
        t->indexMeta.Init(ti.FirstIndexID);
        // Unlike damage to a directory page, a damaged catalogue does not end the loading: the
        // table is still listed and the scan goes on.
        if (t->indexMeta.loadDamage && !loadDamage) loadDamage = t->indexMeta.loadDamage;
        t->tablePageID = cur;
        t->tableStartOffset = off;
        tables.push_back(std::move(t));
      }
      off = areaEnd;
    }
    cur = util::LoadLE32(p + page::off::kNextPage);
  }
}

Error TablePage::CheckPageNumbers(uint32_t end) const {
  // Each of these numbers was allocated before it was written, so it lies
  // below any mark the file has had since; one that does not means the mark
  // was damaged (or the number was), and allocating from the mark would hand
  // out pages in use.
  auto past = [end](uint32_t pid) { return pid != 0 && pid >= end; };
  auto refuse = [end](const std::string& what, uint32_t pid) {
    return Error::Wrap(util::Sprintf("%s page %u lies past the last allocated page (next free page %u)", what.c_str(),
                                     pid, end),
                       page::ErrCorrupt);
  };
  // The bound is exclusive: with a next free page of 50, page 49 passes and page 50 is refused.
  // Zero passes as no page.
  for (uint32_t pid : {hdr.PageID, lastPageID}) {
    if (past(pid)) return refuse("table directory", pid);
  }
  for (const auto& t : tables) {
    const std::string name = "table \"" + t->info.StoredName() + "\": ";
    const TableInfo& ti = t->info;
    const std::pair<const char*, uint32_t> named[] = {
        {"heap", ti.FirstHeap},           {"heap", ti.LastHeap},          {"data", ti.FirstData},
        {"data", ti.LastData},            {"catalogue", ti.FirstIndexID}, {"catalogue", ti.LastIndexID},
        {"schema overflow", ti.FirstOverflow}, {"schema overflow", ti.LastOverflow},
        {"catalogue", t->indexMeta.lastPageID},
    };
    for (const auto& [what, pid] : named) {
      if (past(pid)) return refuse(name + what, pid);
    }
    for (uint32_t pid : t->overflowPages) {
      if (past(pid)) return refuse(name + "schema overflow", pid);
    }
    for (const IndexMeta& m : t->indexMeta.metas) {
      if (past(m.EntryPage)) return refuse(name + "index \"" + m.Name() + "\": entry", m.EntryPage);
    }
  }
  return Error();
}

Error TablePage::CheckPagesInUseBelow(uint32_t end) {
  std::vector<uint32_t> pages;
  std::unordered_set<uint32_t> seen;
  for (uint32_t pid = hdr.PageID; pid != 0 && seen.insert(pid).second;) {
    // Listed before it is read, so a link beyond the mark is still compared with `end` below even
    // when reading that page fails and ends the walk.
    pages.push_back(pid);
    page::PageRef img;
    if (handle->ReadPageRef(pid, &img) || !img || img->size() < kPageHdrSize) break;
    pid = util::LoadLE32(img->data() + page::off::kNextPage);
  }
  for (const auto& t : tables) collectTablePages(*t, &pages);
  for (uint32_t pid : pages) {
    if (pid >= end) {
      return Error::Wrap(
          util::Sprintf("page %u is in use but lies past the last allocated page (next free page %u)", pid, end),
          page::ErrCorrupt);
    }
  }
  return Error();
}

Error TablePage::InitHeader(uint32_t pid, Bytes* image) {
  Bytes img = emptyPage(page::kPageTypeTableDirectory, pid);
  // A caller that wants the image gets a copy and the page is saved from the local buffer;
  // otherwise the buffer itself is handed over.
  if (image) {
    *image = img;
    return handle->SavePage(pid, img);
  }
  return handle->SavePageOwned(pid, std::move(img));
}

Error TablePage::Create(std::string_view name, const std::vector<types::FieldInfo>& fields, Table** out) {
  if (name.size() > TableInfo::kNameSize) return ErrTableNameTooLong;
  if (Error e = CheckName(name)) return e;
  if (Find(name)) return ErrTableExists;
  if (fields.empty() || fields.size() > kMaxFields) return ErrInvalidFieldCount;
  // An estimate of the schema's size, used only to choose the area: one byte plus, for each field,
  // its name length and two.
  uint32_t realFieldSize = 1;
  std::unordered_set<std::string_view> names;
  for (const auto& f : fields) {
    if (f.FieldName.size() > Table::kMaxFieldNameLen) return ErrFieldNameTooLong;
    if (Error e = CheckName(f.FieldName)) return e;
    if (!types::IsValidType(f.FieldType)) return ErrInvalidFieldType;
    // The set holds views into `fields`, which must not change while it is in use. Names are
    // compared byte for byte, so two that differ only in case are both accepted.
    if (!names.insert(f.FieldName).second) return ErrDuplicateFieldName;
    realFieldSize += static_cast<uint32_t>(f.FieldName.size()) + 2;
  }
  // Every row is stored whole on one data page: a schema whose rows cannot
  // fit one would refuse every insert.
  uint64_t storedRow = 8 + 1;
  for (const auto& f : fields) storedRow += types::GetSize(f.FieldType);
  if (storedRow > datapage::kMaxStoredRow) return ErrRowTooLarge;
  // Doubling the estimate leaves room beyond the present field list. Twenty fields with 10-byte
  // names give 1 + 20 * 12 = 241, so 482 bytes; two short names get the minimum of 256.
  const uint32_t fas = std::max<uint32_t>(256, 2 * realFieldSize);
  // The record and its schema area must fit behind the header of one page.
  if (fas + hdrSize + tableInfoSize > kPageSize) return ErrFieldAllocateTooLarge;

  // Read the page the record goes on before anything is allocated or
  // written, so that a page that cannot be read changes nothing.
  Bytes img;
  bool needDirPage = hdr.PageID == 0;
  if (!needDirPage) {
    if (Error e = handle->ReadCopy(lastPageID, &img)) {
      return Error::Wrap(util::Sprintf("table directory page %u", lastPageID), e);
    }
    if (!validDirectoryPage(img, lastPageID)) return Error::Format("table directory page %u is damaged", lastPageID);
    // The record and its schema area are not split across pages, so a page without room for both
    // is left as it is and a new one is chained behind it.
    if (fas + util::LoadLE32(img.data() + page::off::kUseSize) + tableInfoSize > kPageSize) needDirPage = true;
  }

  // All page numbers first: if the store runs dry, give back what was taken.
  std::vector<uint32_t> got;
  // One page each for data, heap and catalogue, plus one for the directory when it has to grow.
  const size_t want = needDirPage ? 4 : 3;
  for (size_t i = 0; i < want; i++) {
    uint32_t np = handle->NewPage();
    if (np == 0) {
      for (uint32_t p : got) handle->FreePage(p);
      return Error::New("table directory: no page available");
    }
    got.push_back(np);
  }
  size_t next = 0;

  if (needDirPage) {
    const uint32_t np = got[next++];
    Bytes fresh;
    // The new directory page is written before the old last page is linked to it, so a failure
    // here leaves the chain as it was.
    if (Error e = InitHeader(np, &fresh)) return e;
    if (hdr.PageID == 0) {
      hdr.PageID = np;
    } else {
      util::StoreLE32(img.data() + page::off::kNextPage, np);
      if (Error e = handle->SavePageOwned(lastPageID, std::move(img))) return e;
    }
    // From here on `img` is the page that takes the record, whether it was read above or has just
    // been made.
    img = std::move(fresh);
    lastPageID = np;
  }
  const uint32_t recOff = util::LoadLE32(img.data() + page::off::kUseSize);

  auto t = std::make_unique<Table>();
  TableInfo& ti = t->info;
  std::copy(name.begin(), name.end(), ti.Name.begin());
  ti.FieldCount = static_cast<uint8_t>(fields.size());
  ti.ActiveFieldCount = static_cast<uint8_t>(fields.size());
  ti.RowSize = static_cast<uint16_t>(types::CalcRowSize(fields));
  ti.FieldAllocateSize = static_cast<uint16_t>(fas);

  const uint32_t dataPid = got[next++];
  // The data, heap and catalogue pages are written before the directory page that names them, so
  // an error in between leaves no record pointing at an unwritten page.
  if (Error e = handle->SavePageOwned(dataPid, emptyPage(page::kPageTypeData, dataPid))) return e;
  ti.FirstData = ti.LastData = dataPid;
  const uint32_t heapPid = got[next++];
  if (Error e = handle->SavePageOwned(heapPid, emptyPage(page::kPageTypeTableHeap, heapPid))) return e;
  ti.FirstHeap = ti.LastHeap = heapPid;
  const uint32_t catPid = got[next++];
  t->indexMeta.handle = handle;
  if (Error e = t->indexMeta.InitHeader(catPid)) return e;
  t->indexMeta.Init(catPid);
  ti.FirstIndexID = ti.LastIndexID = catPid;

  t->Field = fields;
  t->activeVersion = 1;
  SchemaVersion v1{1, Bytes(fields.size())};
  // The first version maps each position to itself: three fields give 0, 1, 2.
  for (size_t i = 0; i < fields.size(); i++) v1.FieldIndices[i] = static_cast<uint8_t>(i);
  t->versions.push_back(std::move(v1));
  t->handle = handle;
  t->tablePageID = lastPageID;
  t->tableStartOffset = recOff;

  const uint32_t schemaStart = recOff + tableInfoSize;
  const Bytes schema = t->serializeSchema();
  // An area of 256 bytes takes a schema of up to 250 here, written together with its record. The
  // area is at least 256, so the subtraction cannot wrap.
  const bool fitsFirstChunk = schema.size() <= fas - 6;
  std::memset(img.data() + schemaStart, 0, fas);
  if (fitsFirstChunk) std::memcpy(img.data() + schemaStart, schema.data(), schema.size());
  ti.Encode(img.data() + recOff);
  // Moves the end of the used part past the new area, which makes the record visible to Init: a
  // record at 20 with a 256-byte area sets it to 356.
  util::StoreLE32(img.data() + page::off::kUseSize, schemaStart + fas);
  if (Error e = handle->SavePageOwned(lastPageID, std::move(img))) return e;
  t->curOffset = FieldOffset{lastPageID, static_cast<uint16_t>(schemaStart), static_cast<uint16_t>(schema.size())};
  // A larger schema is written by writeSchema only after the directory page is saved, with its
  // area still zero; the record is then saved again.
  if (!fitsFirstChunk) {
    if (Error e = t->writeSchema()) return e;
    if (Error e = t->saveTableInfo()) return e;
  }

  Table* raw = t.get();
  tables.push_back(std::move(t));
  if (out) *out = raw;
  return Error();
}

Error TablePage::Drop(std::string_view name) {
  std::unordered_set<uint32_t> seen;
  uint32_t cur = hdr.PageID;
  while (cur != 0 && seen.insert(cur).second) {
    Bytes img;
    if (Error e = handle->ReadCopy(cur, &img)) {
      return Error::Wrap(util::Sprintf("table directory page %u", cur), e);
    }
    if (!validDirectoryPage(img, cur)) return Error::Format("table directory page %u is damaged", cur);
    const uint32_t use = util::LoadLE32(img.data() + page::off::kUseSize);
    uint32_t off = hdrSize;
    while (off + tableInfoSize <= use) {
      uint8_t* rec = img.data() + off;
      const uint32_t areaEnd = off + tableInfoSize + util::LoadLE16(rec + 58);
      // Nothing behind this record can be located, so the search goes on with the next page, where
      // Init would stop loading altogether.
      if (areaEnd > kPageSize) break;
      if (!util::IsHighBitSet(rec[24]) && util::BytesToString(rec, TableInfo::kNameSize) == name) {
        // The loaded object of this record; by name when the record was not
        // loaded at that place.
        auto it = std::find_if(tables.begin(), tables.end(), [&](const std::unique_ptr<Table>& t) {
          return t->tablePageID == cur && t->tableStartOffset == off;
        });
        if (it == tables.end()) {
          it = std::find_if(tables.begin(), tables.end(),
                            [&](const std::unique_ptr<Table>& t) { return t->info.StoredName() == name; });
        }
        // Gather the table's pages while its structures can still be read.
        std::vector<uint32_t> pages;
        if (it != tables.end()) collectTablePages(**it, &pages);
        // Only the top bit changes, so a flag of 0 becomes 0x80. The schema area size must stay
        // intact, because later scans need it to find the records behind this one.
        rec[24] = util::SetHighBit(rec[24]);
        // `rec` points into the image and must not be used once the image has been moved away. If
        // the save fails, the table is still listed as live.
        if (Error e = handle->SavePageOwned(cur, std::move(img))) return e;
        if (it != tables.end()) {
          (*it)->dropped = true;
          (*it)->indexMeta.dropPrimaryCache();
          droppedTables.push_back(std::move(*it));
          tables.erase(it);
        }
        // Only once the record is marked: a failed drop must leave every page
        // in place.
        std::unordered_set<uint32_t> freed;
        for (uint32_t pid : pages) {
          // The list may name a page several times; the set makes sure it goes back to the free
          // list once.
          if (pid != 0 && freed.insert(pid).second) handle->FreePage(pid);
        }
        return Error();
      }
      off = areaEnd;
    }
    cur = util::LoadLE32(img.data() + page::off::kNextPage);
  }
  return ErrTableNotFound;
}

TablePage::Saved TablePage::save() const {
  Saved s;
  s.hdr = hdr;
  s.lastPageID = lastPageID;
  s.live.reserve(tables.size());
  // Plain pointers, in list order and without ownership: the tables' own contents are not saved,
  // and the objects must stay in one of the two lists until restore.
  for (const auto& t : tables) s.live.push_back(t.get());
  return s;
}

void TablePage::restore(const Saved& s) {
  hdr = s.hdr;
  lastPageID = s.lastPageID;
  // Both lists are pooled by object address, then dealt out again. If A and B were saved, B was
  // dropped since and C created, then A and B become live in that order and C goes to
  // droppedTables.
  std::unordered_map<Table*, std::unique_ptr<Table>> all;
  for (auto& t : tables) all.emplace(t.get(), std::move(t));
  for (auto& t : droppedTables) all.emplace(t.get(), std::move(t));
  tables.clear();
  droppedTables.clear();
  for (Table* p : s.live) {
    auto it = all.find(p);
    if (it == all.end()) continue;
    // Drop sets the flag bit on the page image but not in the object's info, so Find sees the
    // table again as soon as it is listed.
    p->dropped = false;
    tables.push_back(std::move(it->second));
    all.erase(it);
  }
  for (auto& [p, t] : all) {
    p->dropped = true;
    p->indexMeta.dropPrimaryCache();
    droppedTables.push_back(std::move(t));
  }
}

Table* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables) {
    if (!t->info.Dropped() && t->info.StoredName() == name) return t.get();
  }
  return nullptr;
}

}  // namespace orvn::core

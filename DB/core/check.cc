#include "DB/core/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "DB/core/IndexMetaPage.h"
#include "DB/core/table_state.h"
#include "DB/core/TablePage.h"
#include "DB/core/index/registry.h"
#include "DB/core/wal.h"

namespace orvn::core {

namespace {

using page::kPageSize;
using util::Bytes;

// Deeper than any tree of 2^32 pages can be.
constexpr int kMaxTreeDepth = 48;

enum Owner : uint8_t {
  kNone = 0,
  kFree,
  kLog,
  kDirectory,
  kCatalogue,
  kHeap,
  kNode,
  kData,
};

const char* OwnerName(uint8_t o) {
  switch (o) {
    case kFree: return "free list";
    case kLog: return "log";
    case kDirectory: return "table directory";
    case kCatalogue: return "index catalogue";
    case kHeap: return "heap/overflow";
    case kNode: return "index node";
    case kData: return "data";
    default: return "nothing";
  }
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < 32; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  if (b.size() > 32) s += "...";
  return s;
}

// Equal over the common length: an entry's key and a row's field may differ
// in width only by padding rules of the index kind.
bool SamePrefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  return util::cmp3(a.first(n), b.first(n)) == 0;
}

// One live row: the stored bytes (primary id, then the row bytes).
struct RowSet {
  std::unordered_map<uint64_t, Bytes> rows;
};

// (primary id -> keys) of one secondary index.
using EntryMap = std::unordered_map<uint64_t, std::vector<Bytes>>;

class Checker {
 public:
  Checker(DB* db, const CheckOptions& opt, CheckReport* out)
      : db_(db), h_(DBInternal::Handle(*db)), opt_(opt), out_(out), hdr_(DBInternal::storage(*db)->Header()) {}

  void Run();

 private:
  void problem(uint32_t pid, std::string msg) { out_->problems.push_back({true, pid, std::move(msg)}); }
  void warning(uint32_t pid, std::string msg) { out_->problems.push_back({false, pid, std::move(msg)}); }

  bool inRange(uint32_t pid) const { return pid >= 2 && pid < end_; }
  // The first page number past the pages checked: NextFreePage, or the end
  // of the file when the header counts pages the file does not hold.
  uint32_t pagesEnd() const;
  // Marks `pid` as held by `who`. False (with a problem reported) when it is
  // out of range or held already: the caller must not follow it.
  bool claim(uint32_t pid, Owner who, const std::string& ctx);
  // Reads a page; reports and returns null when it cannot be read.
  page::PageRef read(uint32_t pid, const std::string& ctx);
  void tick();

  void checkFreeList();
  void checkLog();
  void checkDirectory();

  // One live table, in steps: its schema (and the pages the schema area
  // spills into), its heap page, its index catalogue with every index, its
  // own data pages, and the rows against the indexes.
  void checkTable(uint32_t dirPage, uint32_t off, const TableInfo& ti);
  SchemaData checkSchema(const std::string& tctx, uint32_t dirPage, uint32_t off, const TableInfo& ti,
                         TableReport* tr);
  void checkHeap(const std::string& tctx, const TableInfo& ti);
  // What the index step hands to the row cross-check.
  struct TableIndexes {
    // The rows of the first usable index that keeps rows (primary or time).
    RowSet rows;
    bool haveRows = false;
    // Every usable secondary index with its entries.
    std::vector<std::pair<IndexMeta, EntryMap>> secondaries;
  };
  TableIndexes checkIndexes(const std::string& tctx, const TableInfo& ti, const SchemaData& sd, TableReport* tr);
  std::vector<IndexMeta> checkCatalogue(const std::string& tname, uint32_t first);
  // The primary B+tree and its data pages; each row's key is checked against
  // its leaf entry when `sd` is given. Rows go into `rows` when given.
  void checkPrimaryIndex(const std::string& ictx, const IndexMeta& m, const SchemaData* sd, RowSet* rows,
                         uint64_t* entries);
  // The packed primary index: its tree of key ranges and its data pages.
  void checkPackedIndex(const std::string& ictx, const IndexMeta& m, const SchemaData* sd, RowSet* rows,
                        IndexReport* ir);
  // The time index's entry pages and data pages; rows go into `rows` when given.
  void checkTimeIndex(const std::string& ictx, const IndexMeta& m, RowSet* rows, uint64_t* entries);
  // Adds a stored row to `rows` (when given), reporting an id held twice.
  void keepRow(const std::string& ictx, uint32_t dp, std::span<const uint8_t> stored, RowSet* rows);
  void checkTableDataPages(const std::string& tctx, uint32_t dirPage, const TableInfo& ti);
  // Every secondary entry names a row holding its key, every row has its
  // entry, and the row count matches the table record.
  void crossCheckRows(const std::string& tctx, uint32_t dirPage, const TableInfo& ti, const SchemaData& sd,
                      const TableIndexes& ix, TableReport* tr);
  // Trees of types 2 (primary) and 3/5 (secondary).
  void checkTree(const std::string& ctx, uint8_t type, uint32_t root, uint64_t* entries,
                 const std::function<void(std::span<const uint8_t> key, std::span<const uint8_t> tail)>& onLeafEntry);
  // Entry-page chains of types 1 and 4.
  void checkChain(const std::string& ctx, uint8_t type, uint32_t first, uint64_t* entries,
                  const std::function<void(uint32_t pid, std::span<const uint8_t> entry, uint16_t len)>& onEntry);
  // Parses a data page; calls onRow for every live stored row, and
  // onDeleted (when given) with the offset of every deleted record.
  void checkDataPage(uint32_t pid, const std::string& ctx,
                     const std::function<void(std::span<const uint8_t> stored)>& onRow,
                     const std::function<void(uint32_t off)>& onDeleted = nullptr);
  void countPages();

  DB* db_;
  const page::HandleDb& h_;
  const CheckOptions& opt_;
  CheckReport* out_;
  HeaderPage hdr_;
  uint32_t end_ = 0;
  std::vector<uint8_t> owner_;
  uint64_t visited_ = 0;
  uint32_t liveTables_ = 0;
};

void Checker::tick() {
  visited_++;
  if (opt_.progress && (visited_ & 1023) == 0) opt_.progress(visited_, end_);
}

bool Checker::claim(uint32_t pid, Owner who, const std::string& ctx) {
  if (!inRange(pid)) {
    problem(pid, util::Sprintf("%s: page %u is out of range (pages 2 to %u)", ctx.c_str(), pid,
                               end_ > 1 ? end_ - 1 : 0));
    return false;
  }
  if (owner_[pid] != kNone) {
    problem(pid, util::Sprintf("%s: page %u is already held by the %s", ctx.c_str(), pid, OwnerName(owner_[pid])));
    return false;
  }
  owner_[pid] = who;
  tick();
  return true;
}

page::PageRef Checker::read(uint32_t pid, const std::string& ctx) {
  page::PageRef ref;
  if (Error e = h_.ReadPageRef(pid, &ref)) {
    problem(pid, ctx + ": cannot read page: " + e.ToString());
    return nullptr;
  }
  if (!ref || ref->size() < kPageSize) {
    problem(pid, ctx + ": short page image");
    return nullptr;
  }
  return ref;
}

uint32_t Checker::pagesEnd() const {
  // Pages allocated since the last commit may exist in the pool only.
  if (hdr_.NextFreePage != DBInternal::storage(*db_)->DiskHeader().NextFreePage) return hdr_.NextFreePage;
  uint64_t size = 0;
  if (DBInternal::storage(*db_)->file()->Size(&size) || size < page::kHeaderSize) return hdr_.NextFreePage;
  // Page p lies at PageOffset(p); the file holds it whole when it ends
  // within the file.
  const uint64_t fileEnd = (size - page::kHeaderSize) / kPageSize + 1;
  if (hdr_.NextFreePage <= fileEnd) return hdr_.NextFreePage;
  // A damaged NextFreePage must not make the check walk (and keep a mark
  // for) billions of pages that cannot be read. A committed file holds every
  // page below it; pages past the end are missing.
  return static_cast<uint32_t>(fileEnd);
}

void Checker::Run() {
  out_->header = hdr_;
  out_->pendingLog = db_->HasPendingLog();
  end_ = pagesEnd();
  owner_.assign(end_, kNone);
  if (end_ < hdr_.NextFreePage) {
    // Before a read-only handle's pending log is replayed, the pages its
    // commit added may not be written yet.
    std::string msg = util::Sprintf("header: NextFreePage %u but the file ends after page %u", hdr_.NextFreePage,
                                    end_ - 1);
    if (out_->pendingLog) {
      warning(0, msg + " (the pending log may add them)");
    } else {
      problem(0, msg);
    }
  }
  if (hdr_.FreePageCount >= hdr_.NextFreePage) {
    problem(0, util::Sprintf("header: FreePageCount %u is not below NextFreePage %u", hdr_.FreePageCount,
                             hdr_.NextFreePage));
  }
  checkFreeList();
  checkLog();
  checkDirectory();
  if (liveTables_ != hdr_.TableCount) {
    problem(0, util::Sprintf("header: TableCount %u but the directory holds %u live tables", hdr_.TableCount,
                             liveTables_));
  }
  countPages();
  if (opt_.progress) opt_.progress(end_, end_);
}

void Checker::checkFreeList() {
  uint32_t pid = hdr_.FreePageStart;
  uint32_t n = 0;
  while (pid != 0) {
    if (n > hdr_.FreePageCount) {
      problem(pid, util::Sprintf("free list: longer than FreePageCount %u", hdr_.FreePageCount));
      return;
    }
    // A cycle shows as a page claimed twice.
    if (!claim(pid, kFree, util::Sprintf("free list entry %u", n))) return;
    n++;
    page::PageRef img = read(pid, "free list");
    if (!img) return;
    const uint8_t* p = img->data();
    // One block comparison for the common case; the byte walk only to name
    // the offset of a damaged page.
    static const uint8_t kZeros[kPageSize] = {};
    if (std::memcmp(p + 4, kZeros, kPageSize - 4) != 0) {
      uint32_t i = 4;
      while (p[i] == 0) i++;
      problem(pid, util::Sprintf("free list: free page has a non-zero byte at offset %u", i));
    }
    pid = util::LoadBE32(p);
  }
  if (n != hdr_.FreePageCount) {
    problem(hdr_.FreePageStart,
            util::Sprintf("free list: %u pages on the list but FreePageCount is %u", n, hdr_.FreePageCount));
  }
}

void Checker::checkLog() {
  // The pages of the last commit's log, held back by a read-write handle.
  for (uint32_t pid : DBInternal::storage(*db_)->PendingLog()) {
    if (inRange(pid) && owner_[pid] == kNone) owner_[pid] = kLog;
  }
  // A log named by the header on disk that recovery set aside: a read-only
  // handle did so in memory only, so the log is still on disk and its pages
  // are in use until a read-write open settles it. (A read-write handle has
  // settled it, and may have reused its pages since.)
  const Storage* st = DBInternal::storage(*db_);
  uint32_t pid = hdr_.FirstWALPage, last = hdr_.LastWALPage;
  if (pid == 0 && st->ReadOnly() && st->Recovery().found && !st->Recovery().replayed) {
    pid = st->Recovery().firstLogPage;
    last = st->Recovery().lastLogPage;
  }
  bool first = true;
  while (pid != 0) {
    // Commits write their log at and above the high-water mark, in pages no
    // state counts as allocated: nothing to claim or count there.
    if (pid >= hdr_.NextFreePage) return;
    // A page recovery read as part of the log (and holds back): counted above.
    if (inRange(pid) && owner_[pid] == kLog) return;
    if (!claim(pid, kLog, "pending log")) return;
    page::PageRef img = read(pid, "pending log");
    if (!img) return;
    const uint8_t* p = img->data();
    if (p[0] != page::kPageTypeWal) {
      problem(pid, util::Sprintf("pending log: page of type %u", p[0]));
      return;
    }
    const uint32_t next = util::LoadLE32(p + (first ? kWalFirstNextOff : kWalNextOff));
    if (pid == last) break;
    first = false;
    pid = next;
  }
}

void Checker::checkDirectory() {
  uint32_t pid = hdr_.TablePage;
  if (pid == 0) {
    if (hdr_.TableCount != 0) problem(0, "header: no table directory but TableCount is not 0");
    return;
  }
  while (pid != 0) {
    const std::string ctx = util::Sprintf("table directory page %u", pid);
    if (!claim(pid, kDirectory, ctx)) return;
    page::PageRef img = read(pid, ctx);
    if (!img) return;
    const uint8_t* p = img->data();
    const page::PageHdr ph = page::PageHdr::Decode(p);
    if (ph.Type != page::kPageTypeTableDirectory) {
      problem(pid, util::Sprintf("%s: page type %u, not a directory page", ctx.c_str(), ph.Type));
      return;
    }
    if (ph.PageID != pid) problem(pid, util::Sprintf("%s: carries page number %u", ctx.c_str(), ph.PageID));
    if (ph.UseSize < page::kPageHdrSize || ph.UseSize > kPageSize) {
      problem(pid, util::Sprintf("%s: UseSize %u out of range", ctx.c_str(), ph.UseSize));
      return;
    }
    uint32_t off = page::kPageHdrSize;
    while (off + TableInfo::kSize <= ph.UseSize) {
      const TableInfo ti = TableInfo::Decode(p + off);
      const uint32_t end = off + TableInfo::kSize + ti.FieldAllocateSize;
      if (end > ph.UseSize) {
        problem(pid, util::Sprintf("%s: the record at offset %u runs past UseSize %u", ctx.c_str(), off, ph.UseSize));
        break;
      }
      checkTable(pid, off, ti);
      off = end;
    }
    if (off != ph.UseSize) {
      problem(pid, util::Sprintf("%s: records end at %u but UseSize is %u", ctx.c_str(), off, ph.UseSize));
    }
    pid = ph.NextPage;
  }
}

std::vector<IndexMeta> Checker::checkCatalogue(const std::string& tname, uint32_t first) {
  std::vector<IndexMeta> metas;
  uint32_t pid = first;
  while (pid != 0) {
    const std::string ctx = util::Sprintf("table %s: index catalogue page %u", tname.c_str(), pid);
    if (!claim(pid, kCatalogue, ctx)) break;
    page::PageRef img = read(pid, ctx);
    if (!img) break;
    const uint8_t* p = img->data();
    const page::PageHdr ph = page::PageHdr::Decode(p);
    if (ph.Type != page::kPageTypeIndexCatalogue) {
      problem(pid, util::Sprintf("%s: page type %u, not a catalogue page", ctx.c_str(), ph.Type));
      break;
    }
    if (ph.PageID != pid) problem(pid, util::Sprintf("%s: carries page number %u", ctx.c_str(), ph.PageID));
    if (ph.UseSize < page::kPageHdrSize || ph.UseSize > kPageSize ||
        (ph.UseSize - page::kPageHdrSize) % IndexMeta::kSize != 0) {
      problem(pid, util::Sprintf("%s: UseSize %u is not a whole number of records", ctx.c_str(), ph.UseSize));
      break;
    }
    for (uint32_t off = page::kPageHdrSize; off + IndexMeta::kSize <= ph.UseSize; off += IndexMeta::kSize) {
      metas.push_back(IndexMeta::Decode(p + off));
    }
    pid = ph.NextPage;
  }
  return metas;
}

void Checker::checkTable(uint32_t dirPage, uint32_t off, const TableInfo& ti) {
  TableReport tr;
  tr.name = ti.StoredName();
  tr.dropped = ti.Dropped();
  tr.directoryPage = dirPage;
  tr.totalRows = ti.TotalRows;
  if (tr.dropped) {
    // A drop frees the table's pages; the record stays behind with their
    // old numbers, which mean nothing any more.
    out_->tables.push_back(std::move(tr));
    return;
  }
  liveTables_++;
  const std::string tctx = "table " + tr.name;
  const SchemaData sd = checkSchema(tctx, dirPage, off, ti, &tr);
  checkHeap(tctx, ti);
  const TableIndexes ix = checkIndexes(tctx, ti, sd, &tr);
  // After the indexes: the table's own data pages may be ones the primary
  // index holds.
  checkTableDataPages(tctx, dirPage, ti);
  if (ix.haveRows) crossCheckRows(tctx, dirPage, ti, sd, ix, &tr);
  out_->tables.push_back(std::move(tr));
}

SchemaData Checker::checkSchema(const std::string& tctx, uint32_t dirPage, uint32_t off, const TableInfo& ti,
                                TableReport* tr) {
  SchemaData sd = TableInternal::readSchema(h_, dirPage, off + TableInfo::kSize, ti.FieldAllocateSize);
  for (uint32_t op : sd.overflowPages) {
    if (claim(op, kHeap, tctx + ": schema overflow")) {
      if (page::PageRef img = read(op, tctx + ": schema overflow")) {
        if ((*img)[0] != page::kPageTypeHeap) {
          problem(op, util::Sprintf("%s: schema overflow page of type %u", tctx.c_str(), (*img)[0]));
        }
      }
    }
  }
  if (ti.FirstOverflow != (sd.overflowPages.empty() ? 0 : sd.overflowPages.front()) ||
      ti.LastOverflow != (sd.overflowPages.empty() ? 0 : sd.overflowPages.back())) {
    problem(dirPage, util::Sprintf("%s: overflow pages %u..%u recorded, %zu reached", tctx.c_str(), ti.FirstOverflow,
                                   ti.LastOverflow, sd.overflowPages.size()));
  }
  uint32_t active = 0;
  for (const auto& f : sd.fields) {
    ColumnReport c;
    c.name = f.FieldName;
    c.typeCode = f.FieldType;
    c.dropped = util::IsHighBitSet(f.FieldType);
    const types::TypeInfo* info = types::Lookup(f.FieldType);
    c.typeName = info ? info->Name : util::Sprintf("unknown(%u)", f.FieldType & 0x7f);
    if (!info) problem(dirPage, util::Sprintf("%s: field %s has unknown type %u", tctx.c_str(), c.name.c_str(), f.FieldType));
    if (!c.dropped) active++;
    tr->columns.push_back(std::move(c));
  }
  if (sd.fields.empty()) problem(dirPage, tctx + ": schema holds no field");
  if (sd.fields.size() != ti.FieldCount || active != ti.ActiveFieldCount) {
    problem(dirPage, util::Sprintf("%s: record counts %u fields (%u live), schema holds %zu (%u live)", tctx.c_str(),
                                   ti.FieldCount, ti.ActiveFieldCount, sd.fields.size(), active));
  }
  bool activeFound = false;
  for (const auto& v : sd.versions) {
    tr->versions.push_back({v.Version, std::vector<uint8_t>(v.FieldIndices.begin(), v.FieldIndices.end())});
    if (v.Version == sd.activeVersion) activeFound = true;
    for (uint8_t fi : v.FieldIndices) {
      if (fi >= sd.fields.size()) {
        problem(dirPage, util::Sprintf("%s: schema version %u names field %u of %zu", tctx.c_str(), v.Version, fi,
                                       sd.fields.size()));
      }
    }
  }
  tr->activeVersion = sd.activeVersion;
  if (!activeFound) problem(dirPage, util::Sprintf("%s: active schema version %u is not defined", tctx.c_str(), sd.activeVersion));
  return sd;
}

void Checker::checkHeap(const std::string& tctx, const TableInfo& ti) {
  if (ti.FirstHeap != 0 && claim(ti.FirstHeap, kHeap, tctx + ": heap")) {
    if (page::PageRef img = read(ti.FirstHeap, tctx + ": heap")) {
      if ((*img)[0] != page::kPageTypeTableHeap) {
        problem(ti.FirstHeap, util::Sprintf("%s: heap page %u of type %u", tctx.c_str(), ti.FirstHeap, (*img)[0]));
      }
    }
  }
}

Checker::TableIndexes Checker::checkIndexes(const std::string& tctx, const TableInfo& ti, const SchemaData& sd,
                                            TableReport* tr) {
  TableIndexes ix;
  for (const IndexMeta& m : checkCatalogue(tr->name, ti.FirstIndexID)) {
    if (m.Deleted()) continue;
    IndexReport ir;
    ir.name = m.Name();
    ir.type = m.IndexType;
    ir.entryPage = m.EntryPage;
    const std::string ictx = tctx + ": index " + ir.name;
    if (m.FieldCnt < 1 || m.FieldCnt > IndexMeta::kMaxFields) {
      problem(ti.FirstIndexID, util::Sprintf("%s: field count %u", ictx.c_str(), m.FieldCnt));
    } else {
      for (uint8_t i = 0; i < m.FieldCnt; i++) {
        ir.fields.push_back(m.FieldIDs[i]);
        if (m.FieldIDs[i] >= sd.fields.size()) {
          problem(ti.FirstIndexID, util::Sprintf("%s: names field %u of %zu", ictx.c_str(), m.FieldIDs[i], sd.fields.size()));
        }
      }
    }
    if (!index::Compose().GetHandler(m.IndexType)) {
      problem(ti.FirstIndexID, util::Sprintf("%s: unknown index type %u", ictx.c_str(), m.IndexType));
      tr->indexes.push_back(std::move(ir));
      continue;
    }
    // Keys can be taken from rows only for an index on a field the schema has.
    const bool usable = m.FieldCnt >= 1 && m.FieldCnt <= IndexMeta::kMaxFields && m.FieldIDs[0] < sd.fields.size();
    // The rows are those of the first usable index that keeps them.
    const bool collect = page::IsPrimaryKind(m.IndexType) && usable && !ix.haveRows;
    ix.haveRows = ix.haveRows || collect;
    RowSet* rows = collect ? &ix.rows : nullptr;
    switch (m.IndexType) {
      case page::kIndexPrimary:
        checkPrimaryIndex(ictx, m, usable ? &sd : nullptr, rows, &ir.entries);
        break;
      case page::kIndexTime:
        checkTimeIndex(ictx, m, rows, &ir.entries);
        break;
      case page::kIndexPrimaryPacked:
        if (hdr_.Version < kHeaderVersionPacked) {
          problem(0, util::Sprintf("%s: a packed table in a file of format version %u", ictx.c_str(), hdr_.Version));
        }
        checkPackedIndex(ictx, m, usable ? &sd : nullptr, rows, &ir);
        break;
      case page::kIndexSecondary:
      case page::kIndexSecondaryBTree: {
        EntryMap em;
        checkTree(ictx, m.IndexType, m.EntryPage, &ir.entries,
                  [&](std::span<const uint8_t> key, std::span<const uint8_t> tail) {
                    em[util::LoadBE64(tail.data())].emplace_back(key.begin(), key.end());
                  });
        if (usable) ix.secondaries.emplace_back(m, std::move(em));
        break;
      }
      case page::kIndexComposeChain: {
        EntryMap em;
        checkChain(ictx, m.IndexType, m.EntryPage, &ir.entries,
                   [&](uint32_t, std::span<const uint8_t> entry, uint16_t len) {
                     em[util::LoadBE64(entry.data() + len - 8)].emplace_back(entry.begin(), entry.begin() + (len - 8));
                   });
        if (usable) ix.secondaries.emplace_back(m, std::move(em));
        break;
      }
    }
    tr->indexes.push_back(std::move(ir));
  }
  return ix;
}

void Checker::keepRow(const std::string& ictx, uint32_t dp, std::span<const uint8_t> stored, RowSet* rows) {
  const uint64_t pk = util::LoadBE64(stored.data());
  if (rows && !rows->rows.emplace(pk, Bytes(stored.begin(), stored.end())).second) {
    problem(dp, util::Sprintf("%s: primary id %llu is held twice", ictx.c_str(), (unsigned long long)pk));
  }
}

void Checker::checkPrimaryIndex(const std::string& ictx, const IndexMeta& m, const SchemaData* sd, RowSet* rows,
                                uint64_t* entries) {
  std::unordered_set<uint32_t> dataPages;
  checkTree(ictx, m.IndexType, m.EntryPage, entries, [&](std::span<const uint8_t> key, std::span<const uint8_t> tail) {
    const uint32_t dp = util::LoadBE32(tail.data());
    if (!dataPages.insert(dp).second) {
      problem(dp, util::Sprintf("%s: data page %u named by two leaf entries", ictx.c_str(), dp));
      return;
    }
    bool found = false;
    checkDataPage(dp, ictx, [&](std::span<const uint8_t> stored) {
      auto k = sd ? IndexMetaPage::extractIndexKey(stored.subspan(8), m, sd->fields, sd->activeVersion, sd->versions)
                  : std::nullopt;
      if (k && !SamePrefix(*k, key)) {
        problem(dp, util::Sprintf("%s: row %llu on data page %u has key %s, its leaf entry says %s", ictx.c_str(),
                                  (unsigned long long)util::LoadBE64(stored.data()), dp, Hex(*k).c_str(),
                                  Hex(key).c_str()));
        return;
      }
      found = true;
      keepRow(ictx, dp, stored, rows);
    });
    if (!found) {
      problem(dp, util::Sprintf("%s: leaf entry %s names data page %u, which holds no live row with that key",
                                ictx.c_str(), Hex(key).c_str(), dp));
    }
  });
}

void Checker::checkPackedIndex(const std::string& ictx, const IndexMeta& m, const SchemaData* sd, RowSet* rows,
                               IndexReport* ir) {
  // The tree has the primary index's node format; its entries name the
  // pages under the smallest key each covers.
  std::vector<std::pair<Bytes, uint32_t>> ranges;
  checkTree(ictx, page::kIndexPrimary, m.EntryPage, &ir->entries,
            [&](std::span<const uint8_t> key, std::span<const uint8_t> tail) {
              ranges.emplace_back(Bytes(key.begin(), key.end()), util::LoadBE32(tail.data()));
            });
  if (!ranges.empty() && ranges.front().first != Bytes(8, 0)) {
    problem(ranges.front().second, util::Sprintf("%s: the first page's entry has key %s, not 0", ictx.c_str(),
                                                 Hex(ranges.front().first).c_str()));
  }
  std::unordered_set<uint32_t> dataPages;
  for (size_t i = 0; i < ranges.size(); i++) {
    const uint32_t dp = ranges[i].second;
    const Bytes& lo = ranges[i].first;
    const Bytes* hi = i + 1 < ranges.size() ? &ranges[i + 1].first : nullptr;
    if (!dataPages.insert(dp).second) {
      problem(dp, util::Sprintf("%s: data page %u named by two leaf entries", ictx.c_str(), dp));
      continue;
    }
    page::PageRef img;
    const bool readable = !h_.ReadPageRef(dp, &img) && img && img->size() >= 40;
    const uint64_t minPK = readable ? util::LoadBE64(img->data() + 24) : 0;
    const uint64_t maxPK = readable ? util::LoadBE64(img->data() + 32) : UINT64_MAX;
    img.reset();
    const std::string pctx = util::Sprintf("%s: data page %u", ictx.c_str(), dp);
    Bytes prev;
    uint64_t n = 0;
    checkDataPage(
        dp, ictx,
        [&](std::span<const uint8_t> stored) {
          const uint64_t pk = util::LoadBE64(stored.data());
          if (stored.size() < 17) {
            problem(dp, util::Sprintf("%s: row %llu of %zu bytes holds no key", pctx.c_str(), (unsigned long long)pk,
                                      stored.size()));
            return;
          }
          const std::span<const uint8_t> key = stored.subspan(9, 8);
          if (sd) {
            auto k = IndexMetaPage::extractIndexKey(stored.subspan(8), m, sd->fields, sd->activeVersion, sd->versions);
            if (!k || util::cmp3(*k, key) != 0) {
              problem(dp, util::Sprintf("%s: row %llu does not hold its key as its first field", pctx.c_str(),
                                        (unsigned long long)pk));
            }
          }
          if (n > 0 && util::cmp3(prev, key) >= 0) {
            problem(dp, util::Sprintf("%s: row %llu (key %s) is out of order", pctx.c_str(), (unsigned long long)pk,
                                      Hex(key).c_str()));
          }
          if (util::cmp3(key, lo) < 0 || (hi && util::cmp3(key, *hi) >= 0)) {
            problem(dp, util::Sprintf("%s: row %llu has key %s, outside the page's range from %s to %s", pctx.c_str(),
                                      (unsigned long long)pk, Hex(key).c_str(), Hex(lo).c_str(),
                                      hi ? Hex(*hi).c_str() : "the end"));
          }
          if (pk < minPK || pk > maxPK) {
            problem(dp, util::Sprintf("%s: row %llu lies outside the page's id bounds %llu to %llu", pctx.c_str(),
                                      (unsigned long long)pk, (unsigned long long)minPK, (unsigned long long)maxPK));
          }
          prev.assign(key.begin(), key.end());
          n++;
          keepRow(ictx, dp, stored, rows);
        },
        [&](uint32_t off) {
          problem(dp, util::Sprintf("%s: deleted record at offset %u on a packed page", pctx.c_str(), off));
        });
    if (n == 0) problem(dp, util::Sprintf("%s: a packed page without rows", pctx.c_str()));
    ir->dataPages++;
    ir->rows += n;
  }
}

void Checker::checkTimeIndex(const std::string& ictx, const IndexMeta& m, RowSet* rows, uint64_t* entries) {
  std::unordered_set<uint32_t> dataPages;
  checkChain(ictx, m.IndexType, m.EntryPage, entries, [&](uint32_t, std::span<const uint8_t> entry, uint16_t len) {
    const uint32_t dp = util::LoadBE32(entry.data() + len - 4);
    if (!dataPages.insert(dp).second) return;
    checkDataPage(dp, ictx, [&](std::span<const uint8_t> stored) { keepRow(ictx, dp, stored, rows); });
  });
}

void Checker::checkTableDataPages(const std::string& tctx, uint32_t dirPage, const TableInfo& ti) {
  // The table's own first and last data pages (made with the table) may be
  // ones the primary index uses as well.
  for (uint32_t dp : {ti.FirstData, ti.LastData}) {
    if (dp == 0) continue;
    if (!inRange(dp)) {
      problem(dirPage, util::Sprintf("%s: data page %u out of range", tctx.c_str(), dp));
    } else if (owner_[dp] == kNone) {
      owner_[dp] = kData;
      if (page::PageRef img = read(dp, tctx + ": first data page")) {
        if ((*img)[0] != page::kPageTypeData) {
          problem(dp, util::Sprintf("%s: first data page %u of type %u", tctx.c_str(), dp, (*img)[0]));
        }
      }
    } else if (owner_[dp] != kData) {
      problem(dp, util::Sprintf("%s: data page %u is held by the %s", tctx.c_str(), dp, OwnerName(owner_[dp])));
    }
  }
}

void Checker::crossCheckRows(const std::string& tctx, uint32_t dirPage, const TableInfo& ti, const SchemaData& sd,
                             const TableIndexes& ix, TableReport* tr) {
  const RowSet& rows = ix.rows;
  tr->rowsFound = static_cast<int64_t>(rows.rows.size());
  if (rows.rows.size() != ti.TotalRows) {
    problem(dirPage, util::Sprintf("%s: TotalRows is %llu but the primary index holds %zu rows", tctx.c_str(),
                                   (unsigned long long)ti.TotalRows, rows.rows.size()));
  }
  for (const auto& sec : ix.secondaries) {
    const IndexMeta& m = sec.first;
    const EntryMap& em = sec.second;
    const std::string ictx = tctx + ": index " + m.Name();
    auto keyOf = [&](std::span<const uint8_t> rowBytes) {
      return IndexMetaPage::extractIndexKey(rowBytes, m, sd.fields, sd.activeVersion, sd.versions);
    };
    for (const auto& [pk, keys] : em) {
      auto it = rows.rows.find(pk);
      if (it == rows.rows.end()) {
        problem(0, util::Sprintf("%s: entry %s names primary id %llu, which no row holds", ictx.c_str(),
                                 Hex(keys.front()).c_str(), (unsigned long long)pk));
        continue;
      }
      auto k = keyOf(std::span<const uint8_t>(it->second).subspan(8));
      for (const Bytes& key : keys) {
        if (!k || !SamePrefix(*k, key)) {
          problem(0, util::Sprintf("%s: entry %s names row %llu, which does not hold that key", ictx.c_str(),
                                   Hex(key).c_str(), (unsigned long long)pk));
        }
      }
      if (keys.size() > 1) {
        problem(0, util::Sprintf("%s: row %llu has %zu entries", ictx.c_str(), (unsigned long long)pk, keys.size()));
      }
    }
    for (const auto& [pk, stored] : rows.rows) {
      auto k = keyOf(std::span<const uint8_t>(stored).subspan(8));
      if (!k) continue;  // the row's version lacks the field: never entered
      auto it = em.find(pk);
      if (it == em.end()) {
        problem(0, util::Sprintf("%s: row %llu (key %s) is missing from the index", ictx.c_str(),
                                 (unsigned long long)pk, Hex(*k).c_str()));
      }
    }
  }
}

void Checker::checkTree(
    const std::string& ctx, uint8_t type, uint32_t root, uint64_t* entries,
    const std::function<void(std::span<const uint8_t> key, std::span<const uint8_t> tail)>& onLeafEntry) {
  if (root == 0) return;
  const bool primary = type == page::kIndexPrimary;
  const uint32_t tailLen = primary ? 4 : 8;
  uint16_t treeEntryLen = 0;  // secondary: fixed by the first node read
  int leafDepth = -1;
  struct Leaf {
    uint32_t pid, prev, next;
    Bytes firstKey, lastKey;
    bool empty;
  };
  std::vector<Leaf> leaves;

  std::function<void(uint32_t, int, const Bytes*, const Bytes*, uint32_t)> walk =
      [&](uint32_t pid, int depth, const Bytes* lo, const Bytes* hi, uint32_t parent) {
        const std::string nctx = util::Sprintf("%s: node %u", ctx.c_str(), pid);
        if (depth > kMaxTreeDepth) {
          problem(pid, nctx + ": tree deeper than any sound tree");
          return;
        }
        if (!claim(pid, kNode, parent ? util::Sprintf("%s (child of %u)", ctx.c_str(), parent) : ctx)) return;
        page::PageRef img = read(pid, nctx);
        if (!img) return;
        const page::IndexHead ih = page::IndexHead::Decode(img->data());
        if (ih.Hdr.Type != page::kPageTypeIndexNode) {
          problem(pid, util::Sprintf("%s: page type %u, not an index node", nctx.c_str(), ih.Hdr.Type));
          return;
        }
        if (ih.Hdr.PageID != pid) problem(pid, util::Sprintf("%s: carries page number %u", nctx.c_str(), ih.Hdr.PageID));
        if (primary ? ih.IndexType != page::kIndexPrimary
                    : (ih.IndexType != page::kIndexSecondary && ih.IndexType != page::kIndexSecondaryBTree)) {
          problem(pid, util::Sprintf("%s: index type %u in the node", nctx.c_str(), ih.IndexType));
        }
        if (ih.IsLeaf > 1) problem(pid, util::Sprintf("%s: IsLeaf is %u", nctx.c_str(), ih.IsLeaf));
        const bool leaf = ih.IsLeaf == 1;
        uint16_t el = ih.EntryLen;
        if (primary && el != 12) {
          problem(pid, util::Sprintf("%s: entry length %u, not 12", nctx.c_str(), el));
          return;
        }
        if (!primary) {
          if (el <= 8) {
            if (ih.Count == 0 && el == 0) {
              // An empty root leaf may not have its length yet.
            } else {
              problem(pid, util::Sprintf("%s: entry length %u", nctx.c_str(), el));
              return;
            }
          } else if (treeEntryLen == 0) {
            treeEntryLen = el;
          } else if (el != treeEntryLen) {
            problem(pid, util::Sprintf("%s: entry length %u, the tree uses %u", nctx.c_str(), el, treeEntryLen));
            return;
          }
        }
        if (el != 0 && static_cast<uint64_t>(ih.Count) * el > kPageSize - page::kIndexHeadSize) {
          problem(pid, util::Sprintf("%s: %u entries of %u bytes do not fit the page", nctx.c_str(), ih.Count, el));
          return;
        }
        if (el != 0 && ih.Hdr.UseSize != page::kIndexHeadSize + ih.Count * el) {
          problem(pid, util::Sprintf("%s: UseSize %u, entries end at %u", nctx.c_str(), ih.Hdr.UseSize,
                                     page::kIndexHeadSize + ih.Count * el));
        }
        const uint8_t* base = img->data() + page::kIndexHeadSize;
        // Key part: leaves key + tail; internal nodes key + 4-byte child (the
        // secondary separator carries 4 zero bytes before the child).
        const uint32_t leafKeyLen = el > tailLen ? el - tailLen : 0;
        const uint32_t sepLen = primary ? 8 : (el > 8 ? el - 8 : 0);
        if (leaf) {
          if (leafDepth < 0) leafDepth = depth;
          if (depth != leafDepth) {
            problem(pid, util::Sprintf("%s: leaf at depth %d, others at %d", nctx.c_str(), depth, leafDepth));
          }
          Leaf lf{pid, ih.Hdr.PrePage, ih.Hdr.NextPage, {}, {}, ih.Count == 0};
          for (uint32_t i = 0; i < ih.Count; i++) {
            std::span<const uint8_t> key(base + size_t{i} * el, leafKeyLen);
            std::span<const uint8_t> tail(base + size_t{i} * el + leafKeyLen, tailLen);
            if (i > 0) {
              std::span<const uint8_t> prev(base + size_t{i - 1} * el, leafKeyLen);
              int c = util::cmp3(prev, key);
              if (c > 0 || (primary && c == 0)) {
                problem(pid, util::Sprintf("%s: entry %u (key %s) out of order", nctx.c_str(), i, Hex(key).c_str()));
              }
            }
            if (primary && ((lo && util::cmp3(key, *lo) < 0) || (hi && util::cmp3(key, *hi) >= 0))) {
              problem(pid, util::Sprintf("%s: key %s lies outside its parent's separators", nctx.c_str(), Hex(key).c_str()));
            }
            (*entries)++;
            onLeafEntry(key, tail);
          }
          if (ih.Count > 0) {
            lf.firstKey.assign(base, base + leafKeyLen);
            lf.lastKey.assign(base + size_t{ih.Count - 1} * el, base + size_t{ih.Count - 1} * el + leafKeyLen);
          }
          leaves.push_back(std::move(lf));
          return;
        }
        if (ih.Count == 0) {
          problem(pid, nctx + ": internal node without entries");
          return;
        }
        // Copy what the descent needs: the image may be dropped from the pool.
        std::vector<std::pair<Bytes, uint32_t>> kids;
        for (uint32_t i = 0; i < ih.Count; i++) {
          const uint8_t* e = base + size_t{i} * el;
          kids.emplace_back(Bytes(e, e + sepLen), util::LoadBE32(e + el - 4));
        }
        img.reset();
        for (size_t i = 0; i < kids.size(); i++) {
          const Bytes* clo = lo;
          const Bytes* chi = hi;
          if (primary) {
            if (i > 0) clo = &kids[i - 1].first;
            if (i + 1 < kids.size()) chi = &kids[i].first;
          }
          walk(kids[i].second, depth + 1, clo, chi, pid);
        }
      };
  walk(root, 0, nullptr, nullptr, 0);

  // The leaf chain, both ways, in the order of the descent.
  for (size_t i = 0; i < leaves.size(); i++) {
    const uint32_t wantPrev = i > 0 ? leaves[i - 1].pid : 0;
    const uint32_t wantNext = i + 1 < leaves.size() ? leaves[i + 1].pid : 0;
    if (leaves[i].prev != wantPrev) {
      problem(leaves[i].pid, util::Sprintf("%s: leaf %u has PrePage %u, the previous leaf is %u", ctx.c_str(),
                                           leaves[i].pid, leaves[i].prev, wantPrev));
    }
    if (leaves[i].next != wantNext) {
      problem(leaves[i].pid, util::Sprintf("%s: leaf %u has NextPage %u, the next leaf is %u", ctx.c_str(),
                                           leaves[i].pid, leaves[i].next, wantNext));
    }
  }
  const Leaf* last = nullptr;
  for (const Leaf& lf : leaves) {
    if (lf.empty) continue;
    if (last) {
      int c = util::cmp3(last->lastKey, lf.firstKey);
      if (c > 0 || (primary && c == 0)) {
        problem(lf.pid, util::Sprintf("%s: leaf %u starts below the end of leaf %u", ctx.c_str(), lf.pid, last->pid));
      }
    }
    last = &lf;
  }
}

void Checker::checkChain(
    const std::string& ctx, uint8_t type, uint32_t first, uint64_t* entries,
    const std::function<void(uint32_t pid, std::span<const uint8_t> entry, uint16_t len)>& onEntry) {
  uint32_t pid = first;
  const uint32_t tail = type == page::kIndexTime ? 4 : 8;
  uint16_t chainLen = 0;
  while (pid != 0) {
    const std::string pctx = util::Sprintf("%s: entry page %u", ctx.c_str(), pid);
    if (!claim(pid, kNode, ctx)) return;
    page::PageRef img = read(pid, pctx);
    if (!img) return;
    const page::IndexHead ih = page::IndexHead::Decode(img->data());
    if (ih.Hdr.Type != page::kPageTypeIndexNode || ih.IsLeaf != 1) {
      problem(pid, util::Sprintf("%s: page type %u (leaf %u), not an entry page", pctx.c_str(), ih.Hdr.Type, ih.IsLeaf));
      return;
    }
    if (ih.Hdr.PageID != pid) problem(pid, util::Sprintf("%s: carries page number %u", pctx.c_str(), ih.Hdr.PageID));
    const uint16_t el = ih.EntryLen;
    if (el <= tail || (chainLen && el != chainLen)) {
      problem(pid, util::Sprintf("%s: entry length %u", pctx.c_str(), el));
      return;
    }
    chainLen = el;
    if (static_cast<uint64_t>(ih.Count) * el > kPageSize - page::kIndexHeadSize) {
      problem(pid, util::Sprintf("%s: %u entries of %u bytes do not fit the page", pctx.c_str(), ih.Count, el));
      return;
    }
    if (ih.Hdr.UseSize != page::kIndexHeadSize + ih.Count * el) {
      problem(pid, util::Sprintf("%s: UseSize %u, entries end at %u", pctx.c_str(), ih.Hdr.UseSize,
                                 page::kIndexHeadSize + ih.Count * el));
    }
    const uint8_t* base = img->data() + page::kIndexHeadSize;
    // Order inside the page: time keys by their bytes, composite keys over
    // whole 8-byte words.
    const uint32_t cmpLen = type == page::kIndexTime ? el - tail : ((el - tail) / 8) * 8;
    for (uint32_t i = 0; i < ih.Count; i++) {
      std::span<const uint8_t> e(base + size_t{i} * el, el);
      if (i > 0 && util::cmp3({base + size_t{i - 1} * el, cmpLen}, e.first(cmpLen)) > 0) {
        problem(pid, util::Sprintf("%s: entry %u out of order", pctx.c_str(), i));
      }
      (*entries)++;
      onEntry(pid, e, el);
    }
    pid = ih.Hdr.NextPage;
  }
}

void Checker::checkDataPage(uint32_t pid, const std::string& ctx,
                            const std::function<void(std::span<const uint8_t> stored)>& onRow,
                            const std::function<void(uint32_t off)>& onDeleted) {
  const std::string pctx = util::Sprintf("%s: data page %u", ctx.c_str(), pid);
  if (!claim(pid, kData, ctx)) return;
  page::PageRef img = read(pid, pctx);
  if (!img) return;
  const uint8_t* p = img->data();
  const page::PageHdr ph = page::PageHdr::Decode(p);
  if (ph.Type != page::kPageTypeData) {
    problem(pid, util::Sprintf("%s: page type %u, not a data page", pctx.c_str(), ph.Type));
    return;
  }
  if (ph.PageID != pid) problem(pid, util::Sprintf("%s: carries page number %u", pctx.c_str(), ph.PageID));
  const uint32_t end = ph.UseSize;
  if (end < 40 || end > kPageSize) {
    problem(pid, util::Sprintf("%s: UseSize %u out of range", pctx.c_str(), end));
    return;
  }
  const uint32_t count = util::LoadLE32(p + 20);
  uint32_t n = 0;
  uint32_t off = 40;
  while (off < end) {
    if (off + 4 > end) {
      problem(pid, util::Sprintf("%s: record head at %u runs past UseSize", pctx.c_str(), off));
      return;
    }
    const uint32_t word = util::LoadLE32(p + off);
    const uint32_t len = word & 0x7fffffffu;
    if (len > end - off - 4) {
      problem(pid, util::Sprintf("%s: record at %u of %u bytes runs past UseSize %u", pctx.c_str(), off, len, end));
      return;
    }
    if (!(word & 0x80000000u)) {
      if (len < 9) {
        problem(pid, util::Sprintf("%s: live record at %u of only %u bytes", pctx.c_str(), off, len));
      } else {
        onRow(std::span<const uint8_t>(p + off + 4, len));
      }
    } else if (onDeleted) {
      onDeleted(off);
    }
    n++;
    off += 4 + len;
  }
  if (n != count) problem(pid, util::Sprintf("%s: count %u but %u records", pctx.c_str(), count, n));
}

void Checker::countPages() {
  PageCounts& c = out_->pages;
  c.total = end_ > 1 ? end_ - 1 : 0;
  for (uint32_t pid = 2; pid < end_; pid++) {
    switch (owner_[pid]) {
      case kFree: c.free++; break;
      case kLog: c.logPending++; break;
      case kDirectory: c.directory++; break;
      case kCatalogue: c.catalogue++; break;
      case kHeap: c.heap++; break;
      case kNode: c.indexNode++; break;
      case kData: c.data++; break;
      default: {
        tick();
        // Log pages are never allocated (commits write them past the
        // high-water mark); one held by nothing below it is lost like any
        // other page.
        page::PageRef img;
        (void)h_.ReadPageRef(pid, &img);
        c.leaked++;
        warning(pid, util::Sprintf("page %u (type %u) is held by nothing and not free", pid,
                                   img && !img->empty() ? (*img)[0] : 0));
      }
    }
  }
}

}  // namespace

Error CheckDatabase(DB* db, CheckReport* out, const CheckOptions& opt) {
  *out = CheckReport();
  if (!db || !DBInternal::storage(*db)) return Error::New("check: no database");
  // The check reads pages and the storage's state beside the public
  // operations, so it is one of them: an automatic commit waits for it.
  OpGuard g(DBInternal::Gate(*db));
  if (g.refused()) return Error::Wrap("check", ErrInsideOperation);
  Checker(db, opt, out).Run();
  return Error();
}

Error CheckFile(env::Env* env, const std::string& path, CheckReport* out, const CheckOptions& opt) {
  // A read-only open recovers a log left by an interrupted commit in memory
  // (a complete log is replayed, an incomplete one set aside): the file is
  // checked as the next read-write open will leave it.
  std::unique_ptr<DB> db;
  // A damaged directory or catalogue is reported, not a reason to refuse.
  if (Error e = DBInternal::OpenDamaged(env, path, true, &db)) return e;
  Error e = CheckDatabase(db.get(), out, opt);
  out->logReplayed = DBInternal::storage(*db)->Recovery().replayed;
  // Where the log lies, as the file's header named it (the handle shows the
  // state with the log settled).
  out->pendingLogFirst = DBInternal::storage(*db)->Recovery().firstLogPage;
  out->pendingLogLast = DBInternal::storage(*db)->Recovery().lastLogPage;
  (void)db->Close();
  return e;
}

}  // namespace orvn::core

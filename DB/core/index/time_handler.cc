#include "DB/core/index/time_handler.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "DB/core/index/chain_util.h"
#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/key_util.h"
#include "DB/core/index/page_walk.h"
#include "DB/core/index/timedatapage/timedatapage.h"
#include "DB/core/util/util.h"

namespace orvn::index {

namespace {

using datapage::DataPage;
using page::PageRef;
using timeindex::kTimeLen;
using timeindex::kTimeOffset;
using timeindex::LoadDataPage;
using timeindex::TimeAt;

timeindex::TimeDataPage& store() {
  static const std::shared_ptr<timeindex::TimeDataPage> s =
      std::static_pointer_cast<timeindex::TimeDataPage>(timeindex::IndexTimeEntry().DataEntry());
  return *s;
}

constexpr uint16_t kMinEntryLen = kTimeLen + 4;

// A position in the chain: entry i of page p.
struct Cursor {
  size_t p;
  uint32_t i;
  bool operator==(const Cursor&) const = default;
};

struct ChainPage {
  uint32_t pid;
  PageRef img;
  uint32_t count;
};

// The entry pages of an index, read (shared, not copied) and checked.
struct Chain {
  std::vector<ChainPage> pages;
  uint16_t el = 0;

  const uint8_t* entry(Cursor c) const {
    return pages[c.p].img->data() + page::kIndexHeadSize + static_cast<size_t>(c.i) * el;
  }
  int64_t time(Cursor c) const { return TimeAt(entry(c)); }
  int64_t time(size_t p, uint32_t i) const { return time(Cursor{p, i}); }
  uint32_t dataPid(Cursor c) const { return util::LoadBE32(entry(c) + el - 4); }
  bool hasRoom(size_t p) const {
    return page::kIndexHeadSize + (static_cast<uint64_t>(pages[p].count) + 1) * el <= page::kPageSize;
  }

  std::optional<Cursor> first() const { return nextFrom(0); }
  std::optional<Cursor> next(Cursor c) const {
    if (c.i + 1 < pages[c.p].count) return Cursor{c.p, c.i + 1};
    return nextFrom(c.p + 1);
  }
  std::optional<Cursor> prev(Cursor c) const {
    if (c.i > 0) return Cursor{c.p, c.i - 1};
    for (size_t p = c.p; p-- > 0;) {
      if (pages[p].count > 0) return Cursor{p, pages[p].count - 1};
    }
    return std::nullopt;
  }
  // First entry of page p whose time is after t.
  uint32_t upperBound(size_t p, int64_t t) const {
    uint32_t lo = 0, hi = pages[p].count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (time(p, mid) <= t)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  // The last page holding entries whose first entry is at or before t.
  std::optional<size_t> lastPageAtOrBefore(int64_t t) const {
    std::optional<size_t> cand;
    for (size_t p = 0; p < pages.size(); p++) {
      if (pages[p].count == 0) continue;
      if (time(p, 0) > t) break;
      cand = p;
    }
    return cand;
  }

 private:
  std::optional<Cursor> nextFrom(size_t p) const {
    for (; p < pages.size(); p++) {
      if (pages[p].count > 0) return Cursor{p, 0};
    }
    return std::nullopt;
  }
};

Error damaged(uint32_t pid) { return Error::Wrap(util::Sprintf("time index entry page %u", pid), ErrEntryPageDamaged); }

// Reads the chain from `first`. On an error the pages read before it are
// left in *c.
Error readChain(const HandleDb& h, uint32_t first, Chain* c) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t pid = first; pid != 0;) {
    if (!seen.insert(pid).second) return Error::Wrap(util::Sprintf("time index entry page %u", pid), ErrChainLoop);
    PageRef ref;
    if (Error e = h.ReadPageRef(pid, &ref)) {
      return Error::Wrap(util::Sprintf("time index entry page %u", pid), e);
    }
    if (!ref || ref->size() != page::kPageSize) return damaged(pid);
    page::IndexHead hd = page::IndexHead::Decode(ref->data());
    if (hd.Hdr.Type != page::kPageTypeIndexNode || hd.Hdr.PageID != pid) return damaged(pid);
    if (hd.EntryLen < kMinEntryLen || (c->el != 0 && hd.EntryLen != c->el)) return damaged(pid);
    if (page::kIndexHeadSize + static_cast<uint64_t>(hd.Count) * hd.EntryLen > page::kPageSize) return damaged(pid);
    c->el = hd.EntryLen;
    c->pages.push_back(ChainPage{pid, std::move(ref), hd.Count});
    pid = hd.Hdr.NextPage;
  }
  return Error();
}

// readChain, noting a damaged chain for the operation (some callers can only
// answer "nothing" and must not be taken at their word).
Error loadChain(const HandleDb& h, uint32_t first, Chain* c) {
  Error e = readChain(h, first, c);
  if (e) h.NoteCorrupt(first, "time index entry chain is damaged", e);
  return e;
}

// Where a row of time t goes: the last entry at or before t, or the first
// entry (flagged `before`) when t is earlier than every entry.
struct Target {
  Cursor at;
  bool before;
};
std::optional<Target> findTarget(const Chain& c, int64_t t) {
  if (auto p = c.lastPageAtOrBefore(t)) return Target{Cursor{*p, c.upperBound(*p, t) - 1}, false};
  if (auto f = c.first()) return Target{*f, true};
  return std::nullopt;
}

// Calls fn(cursor, data page) for the data pages that can hold rows of time
// t, each once, until fn returns true: the pages of the entries with the
// target entry's time (in order), then the earlier ones going back. With
// `all`, the later pages follow, so that every data page is reached.
template <class Fn>
void visitByTime(const Chain& c, int64_t t, bool all, Fn&& fn) {
  std::unordered_set<uint32_t> seen;
  auto call = [&](Cursor cur) {
    uint32_t d = c.dataPid(cur);
    if (d == 0 || !seen.insert(d).second) return false;
    return fn(cur, d);
  };
  auto tg = findTarget(c, t);
  if (!tg) return;
  if (tg->before) {
    // Every row is at or after its entry's time, so no page holds t.
    if (!all) return;
    for (auto cur = c.first(); cur; cur = c.next(*cur)) {
      if (call(*cur)) return;
    }
    return;
  }
  const Cursor at = tg->at;
  const int64_t runTime = c.time(at);
  Cursor runStart = at;
  for (auto pv = c.prev(runStart); pv && c.time(*pv) == runTime; pv = c.prev(*pv)) runStart = *pv;
  for (std::optional<Cursor> cur = runStart; cur; cur = c.next(*cur)) {
    if (call(*cur)) return;
    if (*cur == at) break;
  }
  for (auto cur = c.prev(runStart); cur; cur = c.prev(*cur)) {
    if (call(*cur)) return;
  }
  if (!all) return;
  for (auto cur = c.next(at); cur; cur = c.next(*cur)) {
    if (call(*cur)) return;
  }
}

Bytes copyImage(const ChainPage& cp) { return Bytes(cp.img->begin(), cp.img->end()); }

void setCount(Bytes& img, uint32_t count, uint16_t el) {
  util::StoreLE32(img.data() + page::off::kCount, count);
  util::StoreLE32(img.data() + page::off::kUseSize, page::kIndexHeadSize + count * el);
}

// Puts `entry` at position pos of page p (which has room).
Error insertAt(const HandleDb& h, const Chain& c, size_t p, uint32_t pos, std::span<const uint8_t> entry) {
  const ChainPage& cp = c.pages[p];
  Bytes img = copyImage(cp);
  uint8_t* at = img.data() + page::kIndexHeadSize + static_cast<size_t>(pos) * c.el;
  std::memmove(at + c.el, at, static_cast<size_t>(cp.count - pos) * c.el);
  std::memcpy(at, entry.data(), c.el);
  setCount(img, cp.count + 1, c.el);
  return h.SavePageOwned(cp.pid, std::move(img));
}

// Page p is full and `entry` belongs at position pos: the entries from pos
// on move to a new page linked right after p, and the entry goes at the end
// of p (or, when pos is past p's last entry, alone on the new page).
Error splitAt(const HandleDb& h, const Chain& c, size_t p, uint32_t pos, std::span<const uint8_t> entry) {
  const ChainPage& cp = c.pages[p];
  uint32_t fresh = h.NewPage();
  if (fresh == 0) return ErrNoFreePage;
  Bytes left = copyImage(cp);
  const uint8_t* area = left.data() + page::kIndexHeadSize;

  Bytes right(page::kPageSize, 0);
  page::IndexHead hd;
  hd.Hdr.Type = page::kPageTypeIndexNode;
  hd.Hdr.PageID = fresh;
  hd.Hdr.NextPage = util::LoadLE32(left.data() + page::off::kNextPage);
  hd.EntryLen = c.el;
  hd.IsLeaf = 1;
  uint32_t moved = cp.count - pos;
  hd.Count = moved == 0 ? 1 : moved;
  hd.Hdr.UseSize = page::kIndexHeadSize + hd.Count * c.el;
  hd.Encode(right.data());
  uint8_t* rarea = right.data() + page::kIndexHeadSize;
  if (moved == 0) {
    std::memcpy(rarea, entry.data(), c.el);
  } else {
    std::memcpy(rarea, area + static_cast<size_t>(pos) * c.el, static_cast<size_t>(moved) * c.el);
    uint8_t* at = left.data() + page::kIndexHeadSize + static_cast<size_t>(pos) * c.el;
    std::memcpy(at, entry.data(), c.el);
    std::memset(at + c.el, 0, static_cast<size_t>(moved - 1) * c.el);
  }
  if (Error e = h.SavePageOwned(fresh, std::move(right))) {
    h.FreePage(fresh);
    return e;
  }
  if (moved != 0) setCount(left, pos + 1, c.el);
  util::StoreLE32(left.data() + page::off::kNextPage, fresh);
  if (Error e = h.SavePageOwned(cp.pid, std::move(left))) {
    // Nothing links the new page: give it back.
    h.FreePage(fresh);
    return e;
  }
  return Error();
}

// Enters `entry` (time t) at its place in the chain's time order.
Error putEntry(const HandleDb& h, const Chain& c, uint32_t& entryPage, std::span<const uint8_t> entry, int64_t t) {
  if (c.pages.empty()) return writeToNewIndexPage(h, entryPage, entry, 0);
  // The entry follows the last entry at or before t (on page lo) and
  // precedes the first later one (on page hi); pages between them are empty.
  size_t lo = c.lastPageAtOrBefore(t).value_or(0);
  uint32_t loPos = c.upperBound(lo, t);
  size_t hi = lo;
  if (loPos >= c.pages[lo].count) {
    hi = c.pages.size() - 1;
    for (size_t q = lo + 1; q < c.pages.size(); q++) {
      if (c.pages[q].count > 0) {
        hi = q;
        break;
      }
    }
  }
  for (size_t q = lo; q <= hi; q++) {
    if (c.hasRoom(q)) return insertAt(h, c, q, q == lo ? loPos : 0, entry);
  }
  return splitAt(h, c, lo, loPos, entry);
}

Error removeEntry(const HandleDb& h, const Chain& c, Cursor cur) {
  const ChainPage& cp = c.pages[cur.p];
  Bytes img = copyImage(cp);
  uint8_t* at = img.data() + page::kIndexHeadSize + static_cast<size_t>(cur.i) * c.el;
  size_t after = static_cast<size_t>(cp.count - cur.i - 1) * c.el;
  std::memmove(at, at + c.el, after);
  std::memset(at + after, 0, c.el);
  setCount(img, cp.count - 1, c.el);
  return h.SavePageOwned(cp.pid, std::move(img));
}

// The row was marked deleted in dp, reached through entry `cur`. A page with
// live rows left is saved; an emptied one loses its entry and is freed.
Error finishDelete(const HandleDb& h, const Chain& c, Cursor cur, DataPage& dp) {
  if (!dp.AllDeleted()) return dp.Save();
  if (Error e = removeEntry(h, c, cur)) {
    // Keep the page referenced, with the row marked, rather than lose track.
    (void)dp.Save();
    return Error::Wrap(util::Sprintf("time index: release emptied data page %u", dp.PageID()), e);
  }
  h.FreePage(dp.PageID());
  return Error();
}

Error checkKey(Key key, size_t keyLen, Key* k) {
  if (!cutKey(key, keyLen, k)) return ErrKeyLenTooLarge;
  if (k->size() < kTimeLen) return Error::Wrap(util::Sprintf("key of %zu bytes", k->size()), timeindex::errShortKey);
  return Error();
}

// The row's first field (bytes 1..8, after the version byte) is its time.
bool rowHasTime(std::span<const uint8_t> row, Key k) {
  return row.size() >= 1 + kTimeLen && std::memcmp(row.data() + 1, k.data(), kTimeLen) == 0;
}

// Deletes the first live row of the key's time, or with `pk` exactly that row.
Error deleteRow(const HandleDb& h, uint32_t entryPage, Key k, const uint64_t* pk) {
  if (entryPage == 0) return page::ErrNotFound;
  Chain c;
  if (Error e = loadChain(h, entryPage, &c)) return e;
  Key time = k.first(kTimeLen);
  Bytes pkBE = pk ? util::EncodeBE64(*pk) : Bytes();
  Error result = page::ErrNotFound;
  visitByTime(c, TimeAt(k.data()), pk != nullptr, [&](Cursor cur, uint32_t d) {
    DataPage dp;
    if (LoadDataPage(h, d, &dp)) return false;
    bool marked =
        pk ? dp.DeleteByPKAndIndexKey(pkBE, time, kTimeOffset) : dp.DeleteByIndexKey(time, kTimeOffset);
    if (!marked) return false;
    result = finishDelete(h, c, cur, dp);
    return true;
  });
  return result;
}

// Deletes the live row with primary id `pkBE` that starts at `rowOffset` on
// data page `dataPid`.
Error deleteRowAt(const HandleDb& h, uint32_t entryPage, uint32_t dataPid, uint32_t rowOffset, Key pkBE) {
  Chain c;
  if (Error e = loadChain(h, entryPage, &c)) return e;
  std::optional<Cursor> at;
  for (auto cur = c.first(); cur && !at; cur = c.next(*cur)) {
    if (c.dataPid(*cur) == dataPid) at = cur;
  }
  if (!at) return Error::Wrap(util::Sprintf("data page %u is not in the time index", dataPid), page::ErrNotFound);
  DataPage dp;
  if (Error e = LoadDataPage(h, dataPid, &dp)) return e;
  if (!dp.DeleteAt(rowOffset, pkBE)) return page::ErrNotFound;
  return finishDelete(h, c, *at, dp);
}

}  // namespace

Error TimeIndexHandler::Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                               std::span<const uint8_t> row, size_t keyLen) {
  Key k;
  if (Error e = checkKey(key, keyLen, &k)) return e;
  if (k.size() + 4 > page::kPageSize - page::kIndexHeadSize) return ErrEntryLenMismatch;
  if (8 + row.size() > datapage::kMaxStoredRow) {
    return Error::Wrap(util::Sprintf("time index: stored row of %zu bytes", 8 + row.size()), datapage::errRowTooLarge);
  }
  if (!rowHasTime(row, k)) return ErrTimeKeyMismatch;

  Chain c;
  if (Error e = loadChain(h, entryPage, &c)) return e;
  const uint16_t el = static_cast<uint16_t>(k.size() + 4);
  if (!c.pages.empty() && c.el != el) {
    return Error::Wrap(util::Sprintf("time index: key of %zu bytes, index keys are %u bytes", k.size(), c.el - 4u),
                       ErrEntryLenMismatch);
  }
  const int64_t t = TimeAt(k.data());

  uint32_t dataPid = 0;
  if (auto tg = findTarget(c, t)) {
    if (tg->before) {
      // The row joins the first entry's page: lower that entry's time to the
      // row's so that every row of a page stays at or after its entry.
      Bytes img = copyImage(c.pages[tg->at.p]);
      std::memcpy(img.data() + page::kIndexHeadSize + static_cast<size_t>(tg->at.i) * el, k.data(), k.size());
      if (Error e = h.SavePageOwned(c.pages[tg->at.p].pid, std::move(img))) return e;
      c = Chain();
      if (Error e = loadChain(h, entryPage, &c)) return e;
    }
    // The store sees just the target entry, with room for a new page's id.
    Bytes one(c.entry(tg->at), c.entry(tg->at) + el);
    one.resize(el + 4u);
    Error e = store().Insert(h, one, el, 1, k, pk, row);
    if (!e) return Error();
    if (e == timeindex::errNeedNewEntry) dataPid = util::LoadBE32(one.data() + el);
    // Any other failure (the target data page cannot be read, say): the row
    // gets a data page of its own below.
  }
  if (dataPid == 0) {
    if (Error e = store().CreateDataPage(h, k, pk, row, &dataPid)) return e;
  }
  Bytes entry(k.begin(), k.end());
  entry.resize(el);
  util::StoreBE32(entry.data() + k.size(), dataPid);
  if (Error e = putEntry(h, c, entryPage, entry, t)) {
    h.FreePage(dataPid);
    return e;
  }
  return Error();
}

std::optional<Bytes> TimeIndexHandler::Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) {
  Key k;
  if (checkKey(key, keyLen, &k) || entryPage == 0) return std::nullopt;
  Chain c;
  if (loadChain(h, entryPage, &c)) return std::nullopt;
  std::optional<Bytes> out;
  visitByTime(c, TimeAt(k.data()), false, [&](Cursor, uint32_t d) {
    DataPage dp;
    if (LoadDataPage(h, d, &dp)) return false;
    auto v = dp.ViewRowByIndexKey(k.first(kTimeLen), kTimeOffset);
    if (!v) return false;
    out.emplace(v->begin(), v->end());
    return true;
  });
  return out;
}

Error TimeIndexHandler::Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) {
  Key k;
  if (Error e = checkKey(key, keyLen, &k)) return e;
  return deleteRow(h, entryPage, k, nullptr);
}

Error TimeIndexHandler::DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
  Key k;
  if (Error e = checkKey(key, key.size(), &k)) return e;
  return deleteRow(h, entryPage, k, &pk);
}

Error TimeIndexHandler::Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row,
                               uint64_t pk, size_t keyLen) {
  Key k;
  if (Error e = checkKey(key, keyLen, &k)) return e;
  if (entryPage == 0) return page::ErrNotFound;
  if (!rowHasTime(row, k)) return ErrTimeKeyMismatch;
  Bytes stored = timeindex::StoredRow(pk, row);
  if (stored.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;

  Chain c;
  if (Error e = loadChain(h, entryPage, &c)) return e;
  const Bytes pkBE = util::EncodeBE64(pk);
  std::optional<Bytes> old;
  uint32_t oldPage = 0;
  visitByTime(c, TimeAt(k.data()), true, [&](Cursor, uint32_t d) {
    DataPage dp;
    if (LoadDataPage(h, d, &dp)) return false;
    auto v = dp.ViewRowByPK(pkBE);
    if (!v) return false;
    old.emplace(v->begin(), v->end());
    oldPage = d;
    return true;
  });
  if (!old) return page::ErrNotFound;
  if (!timeindex::RowTime(*old)) {
    return Error::Wrap(util::Sprintf("time index: stored row in data page %u holds no time", oldPage),
                       page::ErrNotFound);
  }
  if (std::memcmp(old->data() + kTimeOffset, k.data(), kTimeLen) == 0) {
    DataPage dp;
    if (Error e = LoadDataPage(h, oldPage, &dp)) return e;
    Error e = dp.ReplaceRowByPK(pkBE, stored);
    if (e != datapage::errRowTooLarge) return e;
    // A row that grew (one written under an older, shorter schema version)
    // and no longer fits its page moves: the new version is stored like a
    // new row of its time, then exactly the old record goes. Its place on
    // the page is taken first: records are only appended meanwhile.
    std::optional<uint32_t> at = dp.RowOffsetByPK(pkBE);
    if (!at) return page::ErrNotFound;
    if (Error ie = Insert(h, entryPage, k, pk, row, k.size())) return ie;
    if (Error de = deleteRowAt(h, entryPage, oldPage, *at, pkBE)) {
      return Error::Wrap("time index: remove the row's version before the update", de);
    }
    return Error();
  }
  // The time changed, so the row belongs to another place in time. Store the
  // new version first: a failure then leaves the old row as it was.
  if (Error e = Insert(h, entryPage, k, pk, row, k.size())) return e;
  Bytes oldTime(old->data() + kTimeOffset, old->data() + kTimeOffset + kTimeLen);
  if (Error e = deleteRow(h, entryPage, oldTime, &pk)) {
    return Error::Wrap("time index: remove the row's version before the update", e);
  }
  return Error();
}

std::vector<uint32_t> TimeIndexHandler::GetDataPageIDs(const HandleDb& h, uint32_t entryPage) {
  std::vector<uint32_t> out;
  if (entryPage == 0) return out;
  Chain c;
  (void)loadChain(h, entryPage, &c);  // a damaged chain lists the pages before the damage
  std::unordered_set<uint32_t> seen;
  for (auto cur = c.first(); cur; cur = c.next(*cur)) {
    uint32_t d = c.dataPid(*cur);
    if (d != 0 && seen.insert(d).second) out.push_back(d);
  }
  return out;
}

std::vector<Bytes> TimeIndexHandler::ReadDataPageRows(const HandleDb& h, uint32_t dataPage) {
  DataPage dp;
  if (LoadDataPage(h, dataPage, &dp)) return {};
  return dp.GetAllRows();
}

bool TimeIndexHandler::VisitDataPageRows(const HandleDb& h, uint32_t dataPage, const ScanCallback& cb) {
  DataPage dp;
  // A page that cannot be read ends the scan (the damage is noted for the
  // operation): its rows are not silently left out.
  if (LoadDataPage(h, dataPage, &dp)) return false;
  return dp.VisitRows(cb);
}

std::optional<DataPageIDs> TimeIndexHandler::ReadDataPageIDs(const HandleDb& h, uint32_t dataPage) {
  DataPage dp;
  if (LoadDataPage(h, dataPage, &dp) || dp.Count() == 0) return std::nullopt;
  return DataPageIDs{dp.MinPK(), dp.MaxPK(), !dp.AllDeleted()};
}

void TimeIndexHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  // By the pages' layout rather than through loadChain: a damaged page
  // ends the walk there, but what lies before it is still listed.
  std::unordered_set<uint32_t> seen;
  walkEntryChain(h, entryPage, [&](uint32_t pid, const Bytes& img) {
    out->push_back(pid);
    for (uint32_t dp : entryDataPages(img)) {
      if (seen.insert(dp).second && isDataPage(h, dp)) out->push_back(dp);
    }
  });
}

Error TimeIndexHandler::RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                                  bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) {
  if ((start && start->size() < kTimeLen) || (end && end->size() < kTimeLen)) {
    return Error::Wrap("range bound", timeindex::errShortKey);
  }
  if (entryPage == 0) return Error();
  Chain c;
  if (Error e = loadChain(h, entryPage, &c)) return e;
  const int64_t lo = start ? TimeAt(start->data()) : 0;
  const int64_t hi = end ? TimeAt(end->data()) : 0;
  auto inRange = [&](int64_t t) {
    if (start && (t < lo || (t == lo && !startInclusive))) return false;
    if (end && (t > hi || (t == hi && !endInclusive))) return false;
    return true;
  };

  // Every row of a data page is at or after its entry's time, so the pages
  // whose entries lie past the end hold nothing in range; the entries being
  // in time order, the first such entry ends the list.
  std::vector<Cursor> pages;
  for (auto cur = c.first(); cur; cur = c.next(*cur)) {
    if (end && (c.time(*cur) > hi || (c.time(*cur) == hi && !endInclusive))) break;
    pages.push_back(*cur);
  }

  struct Item {
    int64_t t;
    uint64_t seq;
    Bytes row;
  };
  auto byTime = [](const Item& a, const Item& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; };
  std::vector<Item> pending;
  uint64_t seq = 0;
  std::unordered_set<uint32_t> seen;
  for (size_t n = 0; n < pages.size(); n++) {
    uint32_t d = c.dataPid(pages[n]);
    if (d == 0 || !seen.insert(d).second) continue;
    DataPage dp;
    if (LoadDataPage(h, d, &dp)) continue;
    for (Bytes& row : dp.GetAllRows()) {
      auto t = timeindex::RowTime(row);
      if (t && inRange(*t)) pending.push_back(Item{*t, seq++, std::move(row)});
    }
    if (reverse) continue;
    // Later pages hold nothing before the next entry's time: the rows before
    // it are final and go out now, in time order.
    std::sort(pending.begin(), pending.end(), byTime);
    size_t ready = pending.size();
    if (n + 1 < pages.size()) {
      const int64_t next = c.time(pages[n + 1]);
      ready = std::lower_bound(pending.begin(), pending.end(), next,
                               [](const Item& it, int64_t v) { return it.t < v; }) -
              pending.begin();
    }
    for (size_t i = 0; i < ready; i++) {
      if (!cb(pending[i].row)) return Error();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready));
  }
  if (reverse) {
    std::sort(pending.begin(), pending.end(), byTime);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (!cb(it->row)) return Error();
    }
  }
  return Error();
}

}  // namespace orvn::index

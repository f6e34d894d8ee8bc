/*
 * Finds the data page for a time by binary search over the entries of one entry page, then reads
 * or changes the stored rows in that page. Look-ups and changes share one rule: the last entry at
 * or before the time wins, and the first entry serves earlier times. Insert may open a page and
 * leave the new entry to its caller; Delete may empty a page and take its entry out itself. Rows
 * travel as primary id plus row bytes, and pages are checked before they are used as rows.
 */
#include "DB/core/index/timedatapage/timedatapage.h"

#include <algorithm>
#include <cstring>

#include "DB/core/util/util.h"

namespace orvn::timeindex {

namespace {

using datapage::DataPage;

// Entry length of a time index: at least an 8-byte time and a page id.
constexpr uint16_t kMinEntryLen = kTimeLen + 4;

// The number of whole entries the area can be trusted to hold.
uint32_t entriesIn(std::span<const uint8_t> area, uint16_t el, uint32_t count) {
  // Also keeps the division below from dividing by zero.
  if (el < kMinEntryLen) return 0;
  return std::min<uint64_t>(count, area.size() / el);
}

// Index of the last entry at or before time t, or 0 when t lies before all
// of them; none without entries.
std::optional<uint32_t> targetIndex(std::span<const uint8_t> area, uint16_t el, uint32_t n, int64_t t) {
  // Among equal times the last entry wins: for times 10, 20, 20, 30, t = 20 gives index 2, while t
  // = 5 never sets result and gives 0.
  if (n == 0) return std::nullopt;
  uint32_t lo = 0, hi = n, result = 0;  // halving over [lo, hi)
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t < TimeAt(area.data() + static_cast<size_t>(mid) * el)) {
      hi = mid;
    } else {
      result = mid;
      lo = mid + 1;
    }
  }
  return result;
}

uint32_t entryPage(std::span<const uint8_t> area, uint16_t el, uint32_t i) {
  return util::LoadBE32(area.data() + static_cast<size_t>(i) * el + el - 4);
}

}  // namespace

std::optional<int64_t> RowTime(std::span<const uint8_t> storedRow) {
  if (storedRow.size() < kTimeOffset + kTimeLen) return std::nullopt;
  return TimeAt(storedRow.data() + kTimeOffset);
}

Bytes StoredRow(uint64_t pk, std::span<const uint8_t> row) {
  Bytes out(8 + row.size());
  util::StoreBE64(out.data(), pk);
  if (!row.empty()) std::memcpy(out.data() + 8, row.data(), row.size());
  return out;
}

Error LoadDataPage(const HandleDb& h, uint32_t pid, DataPage* out) {
  if (pid == 0) return errNotDataPage;
  page::PageRef ref;
  // Besides returning the error, failures from here on are noted on the handle, so callers that
  // can only answer "none" do not hide the damage.
  if (Error e = h.ReadPageRef(pid, &ref)) {
    h.NoteCorrupt(pid, "data page cannot be read", e);
    return e;
  }
  if (!ref || ref->size() < page::kPageHdrSize) {
    h.NoteCorrupt(pid, "not a data page");
    return errNotDataPage;
  }
  page::PageHdr hdr = page::PageHdr::Decode(ref->data());
  if (hdr.Type != page::kPageTypeData || hdr.PageID != pid) {
    h.NoteCorrupt(pid, "not a data page");
    return Error::Wrap(util::Sprintf("page %u", pid), errNotDataPage);
  }
  ref.reset();
  return DataPage::Load(h, pid, out);
}

uint32_t TimeDataPage::findDataPageByTime(std::span<const uint8_t> area, uint16_t el, uint32_t count, Key key) {
  if (key.size() < kTimeLen) return 0;
  uint32_t n = entriesIn(area, el, count);
  auto i = targetIndex(area, el, n, TimeAt(key.data()));
  return i ? entryPage(area, el, *i) : 0;
}

Error TimeDataPage::CreateDataPage(const HandleDb&, Key, std::span<const uint8_t>, uint32_t* dataPage) {
  *dataPage = 0;
  return errNeedPrimaryID;
}

Error TimeDataPage::CreateDataPage(const HandleDb& h, Key key, uint64_t pk, std::span<const uint8_t> row,
                                   uint32_t* dataPage) {
  *dataPage = 0;
  // The key is only checked for length here; later look-ups match the time inside the row bytes.
  if (key.size() < kTimeLen) return errShortKey;
  Bytes stored = StoredRow(pk, row);
  if (stored.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;
  DataPage dp;
  if (Error e = DataPage::New(h, &dp)) return e;
  // No entry names this page yet, so a failed append or save must give it back; *dataPage stays 0
  // until both succeed.
  if (Error e = dp.AppendRow(stored)) {
    h.FreePage(dp.PageID());
    return e;
  }
  if (Error e = dp.Save()) {
    h.FreePage(dp.PageID());
    return e;
  }
  *dataPage = dp.PageID();
  return Error();
}

Error TimeDataPage::Insert(const HandleDb& h, std::span<uint8_t> area, uint16_t el, uint32_t count, Key key,
                           uint64_t pk, std::span<const uint8_t> row) {
  if (key.size() < kTimeLen) return errShortKey;
  // With too short an entry length the search would find no entries and a new page would be opened
  // despite the existing ones.
  if (count > 0 && el < kMinEntryLen) return errAreaTooSmall;
  // The new page's id goes right after the last entry.
  const uint64_t spare = static_cast<uint64_t>(count) * el;
  // Checked before any page is touched. With 3 entries of 12 bytes the id takes bytes 36..39, so
  // the area needs at least 40.
  if (spare + 4 > area.size()) return errAreaTooSmall;
  Bytes stored = StoredRow(pk, row);
  if (stored.size() > datapage::kMaxStoredRow) return datapage::errRowTooLarge;

  uint32_t target = findDataPageByTime(area, el, count, key);
  if (target != 0) {
    DataPage dp;
    if (Error e = LoadDataPage(h, target, &dp)) return e;
    if (!dp.IsFull(static_cast<uint32_t>(stored.size()))) {
      if (Error e = dp.AppendRow(stored)) return e;
      return dp.Save();
    }
  }
  uint32_t fresh = 0;
  if (Error e = CreateDataPage(h, key, pk, row, &fresh)) return e;
  // The row is already saved at this point. The id sits where the next entry's time belongs, so
  // the caller must pick it up before writing that entry.
  util::StoreBE32(area.data() + spare, fresh);
  return errNeedNewEntry;
}

std::optional<Bytes> TimeDataPage::Search(const HandleDb& h, std::span<const uint8_t> area, uint16_t el, Key key) {
  if (el == 0) return std::nullopt;
  // No count is passed in, so the span must end at the last live entry; zeroed slots behind it
  // would be searched as entries of time 0.
  uint32_t target = findDataPageByTime(area, el, static_cast<uint32_t>(area.size() / el), key);
  if (target == 0) return std::nullopt;
  DataPage dp;
  if (LoadDataPage(h, target, &dp)) return std::nullopt;
  return dp.FindRowByIndexKey(key, kTimeOffset);
}

Error TimeDataPage::Update(const HandleDb& h, std::span<uint8_t> area, uint16_t el, Key key, uint64_t pk,
                           std::span<const uint8_t> row) {
  if (key.size() < kTimeLen) return errShortKey;
  if (el == 0) return errRowNotFound;
  uint32_t target = findDataPageByTime(area, el, static_cast<uint32_t>(area.size() / el), key);
  if (target == 0) return errRowNotFound;
  DataPage dp;
  if (Error e = LoadDataPage(h, target, &dp)) return e;
  // The key only selects the page; the primary id picks the row, since several rows can share a
  // time.
  Bytes pkBE = util::EncodeBE64(pk);
  return dp.UpdateByPK(pkBE, StoredRow(pk, row));
}

Error TimeDataPage::Delete(const HandleDb& h, std::span<uint8_t> area, uint16_t el, Key key) {
  if (key.size() < kTimeLen) return errShortKey;
  // Repeats the look-up of findDataPageByTime because removing an entry needs its index as well as
  // its page id.
  uint32_t n = el == 0 ? 0 : entriesIn(area, el, static_cast<uint32_t>(area.size() / el));
  auto i = targetIndex(area, el, n, TimeAt(key.data()));
  if (!i) return errRowNotFound;
  uint32_t target = entryPage(area, el, *i);
  DataPage dp;
  if (Error e = LoadDataPage(h, target, &dp)) return e;
  if (!dp.DeleteByIndexKey(key, kTimeOffset)) return errRowNotFound;
  if (!dp.AllDeleted()) return dp.Save();

  // The page is empty: drop its entry (the entries after it move down) and
  // give the page back.
  uint8_t* at = area.data() + static_cast<size_t>(*i) * el;
  // With n = 5, i = 2 and 12-byte entries, 24 bytes move from offset 36 to 24; the slot at 48 is
  // then cleared, and UseSize becomes 32 + 48 = 80.
  std::memmove(at, at + el, static_cast<size_t>(n - *i - 1) * el);
  std::memset(area.data() + static_cast<size_t>(n - 1) * el, 0, el);
  uint8_t* head = area.data() - page::kIndexHeadSize;
  uint32_t left = n - 1;
  util::StoreLE32(head + page::off::kCount, left);
  util::StoreLE32(head + page::off::kUseSize, page::kIndexHeadSize + left * el);
  h.FreePage(target);
  return Error();
}

int IndexTimeEntry::Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Entries with equal times compare equal whatever their page ids. Comparing instead of
  // subtracting avoids overflow for times far apart.
  if (a.size() >= kTimeLen && b.size() >= kTimeLen) {
    int64_t x = TimeAt(a.data()), y = TimeAt(b.data());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return util::cmp3(a, b);
}

std::shared_ptr<index::IDateEntry> IndexTimeEntry::DataEntry() { return std::make_shared<TimeDataPage>(); }

uint16_t IndexTimeEntry::EntryLength() { return kMinEntryLen; }

}  // namespace orvn::timeindex

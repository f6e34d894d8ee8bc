/*
 * Searches and changes the entries of one page in place, given only the bytes of its entry area;
 * the number of entries comes from the area's length or, for Insert, from count. Look-ups go
 * through LowerBound, so the area has to be sorted by key. Removal also lowers the page's Count in
 * front of the area, whereas Insert leaves that to its caller.
 */
#include "DB/core/index/composepage/composepage.h"

#include <algorithm>
#include <cstring>

#include "DB/core/util/util.h"

namespace orvn::composepage {

namespace {

// The length test comes first: it keeps el = 0 out of the division, and later el - 8 from
// wrapping. An empty area passes and holds 0 entries.
bool areaOk(size_t areaSize, uint16_t el) { return el > 8 && areaSize % el == 0; }

Key entryKey(const uint8_t* area, uint16_t el, uint32_t i) {
  return Key(area + static_cast<size_t>(i) * el, el - 8u);
}

// Removes entry `pos` of the n entries in `area`, zeroing the freed last slot,
// and lowers the Count that lies countBackOffset bytes before the area.
void removeAt(std::span<uint8_t> area, uint16_t el, uint32_t n, uint32_t pos) {
  uint8_t* at = area.data() + static_cast<size_t>(pos) * el;
  // With n = 4 and pos = 1, entries 2 and 3 move down one slot and slot 3 is cleared; for the last
  // entry nothing moves.
  std::memmove(at, at + el, static_cast<size_t>(n - pos - 1) * el);
  std::memset(area.data() + static_cast<size_t>(n - 1) * el, 0, el);
  uint8_t* countField = area.data() - countBackOffset;
  uint32_t c = util::LoadLE32(countField);
  util::StoreLE32(countField, c > 0 ? c - 1 : 0);
}

}  // namespace

uint32_t ComposeEntryPage::LowerBound(const uint8_t* area, uint16_t el, uint32_t n, Key key) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    // Everything before lo is less than key and everything from hi on is not; n comes back when
    // all keys are less.
    if (util::cmp3(entryKey(area, el, mid), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Error ComposeEntryPage::CreateDataPage(const HandleDb&, Key, std::span<const uint8_t>, uint32_t* dataPage) {
  if (dataPage) *dataPage = 0;
  return ErrNoDataPages;
}

Error ComposeEntryPage::Delete(const HandleDb&, std::span<uint8_t> area, uint16_t el, Key key) {
  if (!areaOk(area.size(), el)) return ErrComposeArea;
  uint32_t n = static_cast<uint32_t>(area.size() / el);
  uint32_t pos = LowerBound(area.data(), el, n, key);
  if (pos >= n || util::cmp3(entryKey(area.data(), el, pos), key) != 0) return ErrRowNotFound;
  removeAt(area, el, n, pos);
  return Error();
}

Error ComposeEntryPage::DeleteWithPK(std::span<uint8_t> area, uint16_t el, Key key, uint64_t pk) {
  if (!areaOk(area.size(), el)) return ErrComposeArea;
  uint32_t n = static_cast<uint32_t>(area.size() / el);
  for (uint32_t i = LowerBound(area.data(), el, n, key);
       i < n && util::cmp3(entryKey(area.data(), el, i), key) == 0; i++) {
    if (util::LoadBE64(area.data() + static_cast<size_t>(i) * el + el - 8) == pk) {
      removeAt(area, el, n, i);
      return Error();
    }
  }
  return ErrRowNotFound;
}

Error ComposeEntryPage::Insert(const HandleDb&, std::span<uint8_t> area, uint16_t el, uint32_t count, Key key,
                               uint64_t pk, std::span<const uint8_t>) {
  if (el <= 8 || area.size() < static_cast<size_t>(count + 1) * el) return ErrComposeArea;
  if (key.size() != el - 8u) {
    return Error::Wrap(util::Sprintf("key of %zu bytes, index keys are %u bytes", key.size(), el - 8u),
                       ErrComposeKeyLength);
  }
  uint32_t pos = LowerBound(area.data(), el, count, key);
  uint8_t* at = area.data() + static_cast<size_t>(pos) * el;
  // With count = 3 and pos = 1, entries 1 and 2 move into slots 2 and 3; the free slot at the end
  // takes up the shift.
  std::memmove(at + el, at, static_cast<size_t>(count - pos) * el);
  std::memcpy(at, key.data(), key.size());
  util::StoreBE64(at + key.size(), pk);
  return Error();
}

std::optional<Bytes> ComposeEntryPage::Search(const HandleDb&, std::span<const uint8_t> area, uint16_t el, Key key) {
  if (!areaOk(area.size(), el)) return std::nullopt;
  uint32_t n = static_cast<uint32_t>(area.size() / el);
  uint32_t pos = LowerBound(area.data(), el, n, key);
  if (pos >= n || util::cmp3(entryKey(area.data(), el, pos), key) != 0) return std::nullopt;
  // For el = 24 and pos = 2 the id starts at 48 + 16 = 64.
  const uint8_t* pk = area.data() + static_cast<size_t>(pos) * el + el - 8;
  return Bytes(pk, pk + 8);
}

Error ComposeEntryPage::Update(const HandleDb&, std::span<uint8_t>, uint16_t, Key, uint64_t,
                               std::span<const uint8_t>) {
  return ErrNoUpdate;
}

int ComposeEntry::Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) { return util::cmp3(a, b); }

std::shared_ptr<index::IDateEntry> ComposeEntry::DataEntry() {
  // The composite handler casts this pointer to ComposeEntryPage, so the type made here matters
  // beyond the interface.
  static const std::shared_ptr<ComposeEntryPage> store = std::make_shared<ComposeEntryPage>();
  return store;
}

// Two keys give 2 * 8 + 8 = 24 bytes.
uint16_t ComposeEntry::EntryLength() { return static_cast<uint16_t>(Keys.size() * 8 + 8); }

}  // namespace orvn::composepage

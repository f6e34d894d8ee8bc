/*
 * Reads, searches, edits and builds images of data pages whose records lie in key order without
 * gaps. Open checks the header and caches the used length and count; walks then go from First
 * through Next, and searches halve or walk depending on the record lengths. Damage met on the way
 * sets a flag that stays until the next Open, so a false result can mean either the end or damage.
 * The editing functions check nothing themselves and rewrite the header in the image, so a view
 * opened before an edit holds old numbers and must be opened again.
 */
#include "DB/core/index/datapage/packed.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvn::datapage {

namespace {

constexpr uint32_t kDeletedBit = 0x80000000u;
constexpr uint32_t kRecHead = 4;

// Both spans must hold at least 8 bytes; longer ones are fine, as the rest is ignored.
int cmpKey(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::memcmp(a.data(), b.data(), kPackedKeyLen);
}

// The header's smallest and largest primary id take in `row`'s id; `first`:
// the page held no row before.
void widenIDs(uint8_t* img, std::span<const uint8_t> row, bool first) {
  const uint64_t id = util::LoadBE64(row.data());
  // `first` is needed because the old bounds mean nothing on a page without rows: in a zeroed
  // header no id is below the smallest, and a page emptied by removals still has its former
  // bounds.
  if (first || id < util::LoadBE64(img + dpoff::kMinPK)) util::StoreBE64(img + dpoff::kMinPK, id);
  if (first || id > util::LoadBE64(img + dpoff::kMaxPK)) util::StoreBE64(img + dpoff::kMaxPK, id);
}

void setEndAndCount(uint8_t* img, uint32_t dataEnd, uint32_t count) {
  util::StoreLE32(img + page::off::kUseSize, dataEnd);
  util::StoreLE32(img + dpoff::kCount, count);
}

}  // namespace

bool PackedView::Open(std::span<const uint8_t> img, uint32_t pid) {
  img_ = img;
  damaged_ = false;
  dataEnd_ = kDataHeadSize;
  count_ = 0;
  // Until every check has passed the view stays that of an empty page, so after a refusal the
  // walks and searches find nothing.
  if (img.size() < kDataHeadSize) return false;
  const page::PageHdr hdr = page::PageHdr::Decode(img.data());
  if (hdr.Type != page::kPageTypeData || hdr.PageID != pid) return false;
  const uint32_t end = hdr.UseSize;
  const uint32_t count = util::LoadLE32(img.data() + dpoff::kCount);
  if (end < kDataHeadSize || end > kPackedMaxEnd || end > img.size()) return false;
  // A record takes at least 4 + 17 = 21 bytes, so a used length of 103 allows at most 63 / 21 = 3
  // records.
  if (count > (end - kDataHeadSize) / (kRecHead + kPackedMinRow)) return false;
  if ((count == 0) != (end == kDataHeadSize)) return false;
  dataEnd_ = end;
  count_ = count;
  return true;
}

bool PackedView::readRec(uint32_t head, Rec* r) const {
  // The order matters: the subtraction is unsigned and would wrap if head lay past the used area.
  if (head < kDataHeadSize || head > dataEnd_ || dataEnd_ - head < kRecHead) return markDamaged();
  const uint32_t word = util::LoadLE32(img_.data() + head);
  // The lower limit keeps KeyAt inside the record, the upper one keeps the row inside the used
  // area.
  if ((word & kDeletedBit) != 0 || word < kPackedMinRow || word > dataEnd_ - head - kRecHead) return markDamaged();
  *r = Rec{head, word};
  return true;
}

bool PackedView::First(Rec* r) const {
  if (count_ == 0 || damaged_) return false;
  return readRec(kDataHeadSize, r);
}

bool PackedView::Next(const Rec& cur, uint32_t curIndex, Rec* r) const {
  if (damaged_) return false;
  // `curIndex` must be the index of `cur`, since the count and not the position decides where the
  // walk ends.
  if (curIndex + 1 >= count_) {
    // The last record must end the used area.
    if (cur.end() != dataEnd_) markDamaged();
    return false;
  }
  return readRec(cur.end(), r);
}

bool PackedView::Records(std::vector<Rec>* out) const {
  out->clear();
  Rec r;
  if (!First(&r)) return !damaged_;
  out->reserve(count_);
  for (uint32_t i = 0;; i++) {
    out->push_back(r);
    Rec next;
    if (!Next(r, i, &next)) break;
    r = next;
  }
  // Records gathered before the damage showed are dropped, so a caller never works on part of a
  // page.
  if (damaged_) out->clear();
  return !damaged_;
}

uint32_t PackedView::uniformLen() const {
  if (count_ == 0) return 0;
  const uint32_t word = util::LoadLE32(img_.data() + kDataHeadSize);
  if ((word & kDeletedBit) != 0 || word < kPackedMinRow) return 0;
  // 64 bits, because an unchecked length word times the count can overflow 32. A match does not
  // prove equal lengths: 20, 18 and 22 also add up to three times 20, so users of the result check
  // the records they read.
  const uint64_t span = static_cast<uint64_t>(count_) * (kRecHead + word);
  return span == dataEnd_ - kDataHeadSize ? word : 0;
}

PackedView::Pos PackedView::LowerBound(std::span<const uint8_t> key) const {
  // Its head is the used length, which is where PackedInsert appends.
  Pos none{count_, Rec{dataEnd_, 0}, false};
  if (count_ == 0 || damaged_ || key.size() < kPackedKeyLen) return none;
  if (const uint32_t len = uniformLen()) {
    // Every record is `len` long: record i starts at a known place. Each one
    // looked at must say so itself.
    const uint32_t step = kRecHead + len;
    // Rows before lo have keys below the search key, rows from hi on do not. With 17-byte rows and
    // keys 10, 20, 30, a search for 20 probes index 1, then 0, and ends at index 1, head 40 + 21 =
    // 61.
    uint32_t lo = 0, hi = count_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const uint32_t head = kDataHeadSize + mid * step;
      if (util::LoadLE32(img_.data() + head) != len) {
        markDamaged();
        return Pos{};
      }
      if (cmpKey(img_.subspan(head + kRecHead + kPackedKeyOffset), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == count_) return none;
    const uint32_t head = kDataHeadSize + lo * step;
    if (util::LoadLE32(img_.data() + head) != len) {
      markDamaged();
      return Pos{};
    }
    const Rec r{head, len};
    return Pos{lo, r, cmpKey(KeyAt(r), key) == 0};
  }
  Rec r;
  if (!First(&r)) return damaged_ ? Pos{} : none;
  std::optional<Pos> found;
  for (uint32_t i = 0;; i++) {
    if (!found) {
      const int c = cmpKey(KeyAt(r), key);
      if (c >= 0) found = Pos{i, r, c == 0};
    }
    // The walk goes on to the end even past the place found: records of
    // differing lengths are only known to be sound once they are seen to
    // cover the used area (the search by halving checks each one it reads).
    Rec next;
    if (!Next(r, i, &next)) break;
    r = next;
  }
  if (damaged_) return Pos{};
  return found ? *found : none;
}

bool PackedView::Last(Rec* out) const {
  if (count_ == 0 || damaged_) return false;
  if (const uint32_t len = uniformLen()) {
    // With used length 103 and 17-byte rows the last record starts at 103 - 4 - 17 = 82.
    return readRec(dataEnd_ - kRecHead - len, out) && out->len == len;
  }
  Rec r;
  if (!First(&r)) return false;
  for (uint32_t i = 0;; i++) {
    Rec next;
    if (!Next(r, i, &next)) break;
    r = next;
  }
  if (damaged_) return false;
  *out = r;
  return true;
}

void PackedInsert(std::span<uint8_t> img, uint32_t head, std::span<const uint8_t> row) {
  uint8_t* p = img.data();
  const uint32_t end = util::LoadLE32(p + page::off::kUseSize);
  const uint32_t count = util::LoadLE32(p + dpoff::kCount);
  const uint32_t n = kRecHead + static_cast<uint32_t>(row.size());
  // The tail must move before the new record is written over its old place. `row` must not point
  // into `img`, as the move would change its bytes.
  std::memmove(p + head + n, p + head, end - head);
  util::StoreLE32(p + head, static_cast<uint32_t>(row.size()));
  std::memcpy(p + head + kRecHead, row.data(), row.size());
  setEndAndCount(p, end + n, count + 1);
  widenIDs(p, row, count == 0);
}

void PackedRemove(std::span<uint8_t> img, const PackedView::Rec& r) {
  uint8_t* p = img.data();
  const uint32_t end = util::LoadLE32(p + page::off::kUseSize);
  const uint32_t count = util::LoadLE32(p + dpoff::kCount);
  const uint32_t n = kRecHead + r.len;
  std::memmove(p + r.head, p + r.end(), end - r.end());
  // Keeps the bytes past the used area zero, matching an image stored only up to its used length.
  std::memset(p + end - n, 0, n);
  setEndAndCount(p, end - n, count - 1);
}

void PackedReplace(std::span<uint8_t> img, const PackedView::Rec& r, std::span<const uint8_t> row) {
  uint8_t* p = img.data();
  const uint32_t end = util::LoadLE32(p + page::off::kUseSize);
  const uint32_t count = util::LoadLE32(p + dpoff::kCount);
  const uint32_t newLen = static_cast<uint32_t>(row.size());
  const uint32_t newEnd = end - r.len + newLen;
  // Moves the tail by the difference in length while the old record's bounds still apply; it has
  // to come before the row is copied, or a longer row would overwrite the next record.
  if (newLen != r.len) std::memmove(p + r.row() + newLen, p + r.end(), end - r.end());
  // Going from 40 to 30 bytes on a page used up to 1000 gives a new end of 990, and bytes 990 to
  // 999 are cleared.
  if (newEnd < end) std::memset(p + newEnd, 0, end - newEnd);
  util::StoreLE32(p + r.head, newLen);
  std::memcpy(p + r.row(), row.data(), newLen);
  setEndAndCount(p, newEnd, count);
  // The old row's id is not taken out of the bounds, so they may be wider than the ids present.
  widenIDs(p, row, false);
}

Bytes BuildPackedPage(uint32_t pid, std::span<const std::span<const uint8_t>> rows) {
  uint32_t end = kDataHeadSize;
  for (const auto& r : rows) end += kRecHead + static_cast<uint32_t>(r.size());
  Bytes img(end, 0);
  uint8_t* p = img.data();
  page::PageHdr hdr;
  hdr.Type = page::kPageTypeData;
  hdr.PageID = pid;
  hdr.UseSize = end;
  hdr.Encode(p);
  util::StoreLE32(p + dpoff::kCount, static_cast<uint32_t>(rows.size()));
  uint32_t at = kDataHeadSize;
  for (size_t i = 0; i < rows.size(); i++) {
    util::StoreLE32(p + at, static_cast<uint32_t>(rows[i].size()));
    std::memcpy(p + at + kRecHead, rows[i].data(), rows[i].size());
    at += kRecHead + static_cast<uint32_t>(rows[i].size());
    widenIDs(p, rows[i], i == 0);
  }
  return img;
}

std::vector<size_t> PackedSplitPoints(std::span<const uint32_t> recordBytes) {
  uint64_t total = 0;
  for (uint32_t b : recordBytes) total += b;
  if (total <= kPackedRoom) return {};
  // Two pages, as even as the records allow.
  std::optional<size_t> best;
  uint64_t bestWorst = UINT64_MAX, left = 0;
  // Starting at 1 and stopping before the size leaves at least one record on either side.
  for (size_t s = 1; s < recordBytes.size(); s++) {
    left += recordBytes[s - 1];
    const uint64_t right = total - left;
    if (left > kPackedRoom || right > kPackedRoom) continue;
    const uint64_t worst = std::max(left, right);
    // Strictly less, so the earliest of equal splits wins: 6000, 6000, 6000 gives {1}, though 2 is
    // just as even.
    if (worst < bestWorst) {
      bestWorst = worst;
      best = s;
    }
  }
  if (best) return {*best};
  // Records too large to share two pages: fill page after page.
  std::vector<size_t> points;
  uint64_t cur = 0;
  for (size_t i = 0; i < recordBytes.size(); i++) {
    // Three records of 9000 cannot share two pages of 16343 bytes, so this gives {1, 2}. The test
    // on cur avoids starting a new page while the current one is still empty.
    if (cur + recordBytes[i] > kPackedRoom && cur > 0) {
      points.push_back(i);
      cur = 0;
    }
    cur += recordBytes[i];
  }
  return points;
}

}  // namespace orvn::datapage

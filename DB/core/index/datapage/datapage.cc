/*
 * Stores rows in one page as records laid end to end, each a 4-byte length word and its bytes, and
 * finds them by walking on from the header. A loaded image is shared, unless it had to be padded,
 * until the first change makes a private copy; count_ and dataEnd_ are kept beside it and enter
 * the header at Save. Appends and deletes stay in memory until the caller calls Save, while
 * methods that update a row save by themselves. Deleted rows keep their place under a mark, so
 * offsets hold until ReplaceRowByPK lengthens a row.
 */
#include "DB/core/index/datapage/datapage.h"

#include "DB/core/env/memory.h"
#include <cstring>

namespace orvn::datapage {

namespace {

// Top bit of the length word: a live record of 20 bytes has 0x00000014, the same one deleted
// 0x80000014.
constexpr uint32_t kDeletedBit = 0x80000000u;
constexpr uint32_t kKeyLen = 8;

// A page image of zeros, standing in when a page handed to the store cannot
// be read back (its walks then find nothing).
std::span<const uint8_t> zeroPage() {
  static const Bytes zeros(page::kPageSize, 0);
  return zeros;
}

// Whether the rows of a page image up to `dataEnd` can be read from it as
// it is. The store keeps a data page at its used length (the bytes past it
// are zeros), never shorter than its header plus the length in use, so an
// image that fails this is damaged and is read from a zero-padded copy.
bool readable(const page::PageRef& ref, uint32_t dataEnd) {
  if (!ref) return false;
  if (ref->size() >= page::kPageSize) return true;
  return ref->size() >= kDataHeadSize && (dataEnd <= ref->size() || dataEnd > page::kPageSize);
}

// Compares exactly 8 bytes without looking at either length, so callers check both first; longer
// keys count by their first 8 bytes.
bool keyAt(std::span<const uint8_t> img, uint32_t off, std::span<const uint8_t> key) {
  return std::memcmp(img.data() + off, key.data(), kKeyLen) == 0;
}

}  // namespace

Error DataPage::New(const HandleDb& h, DataPage* out) {
  uint32_t pid = h.NewPage();
  if (pid == 0) return Error::New("data page: no page could be allocated");
  DataPage dp;
  // Only the address is kept, so the handle must outlive the page object.
  dp.handle_ = &h;
  dp.pageID_ = pid;
  // A new page image per row is the bulk load's main allocation: map its
  // memory in one go rather than by a fault per 4 KiB.
  dp.owned_.reserve(page::kPageSize);
  env::PrefaultForWrite(dp.owned_.data(), page::kPageSize);
  dp.owned_.assign(page::kPageSize, 0);
  page::PageHdr hdr;
  hdr.Type = page::kPageTypeData;
  hdr.PageID = pid;
  hdr.UseSize = kDataHeadSize;
  hdr.Encode(dp.owned_.data());
  dp.count_ = 0;
  dp.dataEnd_ = kDataHeadSize;
  *out = std::move(dp);
  return Error();
}

Error DataPage::Load(const HandleDb& h, uint32_t pid, DataPage* out) {
  page::PageRef ref;
  if (Error e = h.ReadPagePrefix(pid, &ref)) {
    h.NoteCorrupt(pid, "data page cannot be read", e);
    return e;
  }
  // Rows are only ever read from a page that says it is this data page: a
  // page of another kind holds no rows, and answering "none" would lose them.
  if (ref && ref->size() >= page::kPageHdrSize) {
    const page::PageHdr hdr = page::PageHdr::Decode(ref->data());
    if (hdr.Type != page::kPageTypeData || hdr.PageID != pid) {
      h.NoteCorrupt(pid, "not a data page");
      return Error::Wrap(util::Sprintf("page %u: not a data page", pid), page::ErrCorrupt);
    }
  }
  DataPage dp;
  dp.handle_ = &h;
  dp.pageID_ = pid;
  const uint32_t end =
      ref && ref->size() >= page::kPageHdrSize ? util::LoadLE32(ref->data() + page::off::kUseSize) : 0;
  if (readable(ref, end)) {
    dp.shared_ = std::move(ref);
  } else {
    // An image of an unexpected size is copied into a full page so that every
    // offset below the page size can be read.
    dp.owned_.assign(page::kPageSize, 0);
    // With no bytes to copy the image stays all zeros, and its used size of 0 then fails the
    // layout check below, so a blank page is reported as corrupt.
    if (ref && !ref->empty()) {
      std::memcpy(dp.owned_.data(), ref->data(), std::min<size_t>(ref->size(), page::kPageSize));
    }
  }
  auto img = dp.image();
  dp.dataEnd_ = util::LoadLE32(img.data() + page::off::kUseSize);
  dp.count_ = util::LoadLE32(img.data() + dpoff::kCount);
  // Every writer keeps the records covering the used area exactly, as many
  // as the count says. A page that breaks this has a damaged header or
  // length word, and a walk over it would end early: its rows would read as
  // missing rather than damaged.
  if (const char* what = dp.layoutDamage()) {
    h.NoteCorrupt(pid, what);
    return Error::Wrap(util::Sprintf("page %u: %s", pid, what), page::ErrCorrupt);
  }
  *out = std::move(dp);
  return Error();
}

const char* DataPage::layoutDamage() const {
  if (damaged()) return "data page used size out of range";
  auto img = image();
  uint64_t off = kDataHeadSize;
  for (uint32_t i = 0; i < count_; i++) {
    if (off + 4 > dataEnd_) return "data page counts more records than it holds";
    const uint32_t len = util::LoadLE32(img.data() + off) & ~kDeletedBit;
    if (off + 4 + len > dataEnd_) return "data page record runs past its used size";
    // Deleted records count too, with their mark masked off. Records of 20 and 12 bytes move off
    // by 24 and then 16, so the used size must be the header size plus 40.
    off += 4 + static_cast<uint64_t>(len);
  }
  if (off != dataEnd_) return "data page records do not cover its used size";
  return nullptr;
}

std::span<const uint8_t> DataPage::image() const {
  if (!owned_.empty()) return owned_;
  // Needed after Save has let go of both images: the page is read again at the next access and
  // kept in shared_.
  if (!shared_ && handle_ != nullptr) {
    page::PageRef ref;
    if (!handle_->ReadPagePrefix(pageID_, &ref) && readable(ref, dataEnd_)) shared_ = std::move(ref);
  }
  if (shared_) return *shared_;
  return zeroPage();
}

uint8_t* DataPage::mutableImage() {
  if (owned_.empty()) {
    auto img = image();
    // Copied before shared_ is let go, because img may point into it. Spans taken earlier from
    // image or the View methods may dangle after this.
    owned_.assign(img.begin(), img.end());
    // A page kept at its used length is written on as a whole page.
    owned_.resize(page::kPageSize, 0);
    shared_.reset();
  }
  return owned_.data();
}

Error DataPage::Save() {
  if (handle_ == nullptr) return Error::New("data page: save of an unbound page");
  auto img = image();
  // owned_ has to be empty as well: marking a row deleted or overwriting it changes neither the
  // used size nor the count.
  if (owned_.empty() && util::LoadLE32(img.data() + page::off::kUseSize) == dataEnd_ &&
      util::LoadLE32(img.data() + dpoff::kCount) == count_) {
    // Unchanged: the store copies the shared image itself.
    return handle_->SavePage(pageID_, img);
  }
  uint8_t* m = mutableImage();
  util::StoreLE32(m + page::off::kUseSize, dataEnd_);
  util::StoreLE32(m + dpoff::kCount, count_);
  Error e = handle_->SavePageOwned(pageID_, std::move(owned_));
  owned_ = Bytes();
  shared_.reset();
  return e;
}

template <class F>
std::optional<DataPage::Rec> DataPage::walk(F&& f) const {
  if (damaged()) return std::nullopt;
  auto img = image();
  uint64_t off = kDataHeadSize;
  for (uint32_t i = 0; i < count_; i++) {
    if (off + 4 > dataEnd_) break;
    uint32_t word = util::LoadLE32(img.data() + off);
    uint32_t len = word & ~kDeletedBit;
    if (off + 4 + len > dataEnd_) break;
    // The offset handed out is that of the row's bytes; the length word lies 4 bytes before it,
    // where markDeleted and ReplaceRowByPK write. A record starting at 100 gives 104.
    Rec r{static_cast<uint32_t>(off + 4), len, (word & kDeletedBit) != 0};
    // True from the callback ends the walk and picks this record. Deleted records are handed over
    // as well, so callbacks have to sort them out.
    if (f(r)) return r;
    off += 4 + static_cast<uint64_t>(len);
  }
  return std::nullopt;
}

template <class Match>
std::optional<DataPage::Rec> DataPage::findLive(Match&& m) const {
  auto img = image();
  return walk([&](const Rec& r) { return !r.deleted && m(img, r); });
}

Error DataPage::AppendRow(std::span<const uint8_t> storeRow) {
  if (damaged()) return Error::Format("data page %u: damaged (data end %u)", pageID_, dataEnd_);
  if (static_cast<uint64_t>(dataEnd_) + 4 + storeRow.size() > page::kPageSize) return errRowTooLarge;
  uint8_t* m = mutableImage();
  // The top bit is clear, which makes the record live. FindRowByPK stops at the first larger id,
  // so callers must append rows by ascending id.
  util::StoreLE32(m + dataEnd_, static_cast<uint32_t>(storeRow.size()));
  if (!storeRow.empty()) std::memcpy(m + dataEnd_ + 4, storeRow.data(), storeRow.size());
  dataEnd_ += 4 + static_cast<uint32_t>(storeRow.size());
  count_ += 1;
  // Comes after count_ is raised: updateMinMax takes a count of 1 as the first row.
  updateMinMax(storeRow);
  return Error();
}

void DataPage::updateMinMax(std::span<const uint8_t> row) {
  if (row.size() < kKeyLen) return;
  uint8_t* m = mutableImage();
  if (count_ <= 1) {
    std::memcpy(m + dpoff::kMinPK, row.data(), kKeyLen);
    std::memcpy(m + dpoff::kMaxPK, row.data(), kKeyLen);
    return;
  }
  uint64_t id = util::LoadBE64(row.data());
  // After the first row the range only widens: deleting the row with the lowest id leaves it as it
  // was.
  if (id < util::LoadBE64(m + dpoff::kMinPK)) std::memcpy(m + dpoff::kMinPK, row.data(), kKeyLen);
  if (id > util::LoadBE64(m + dpoff::kMaxPK)) std::memcpy(m + dpoff::kMaxPK, row.data(), kKeyLen);
}

bool DataPage::IsFull(uint32_t rowSize) const {
  return static_cast<uint64_t>(dataEnd_) + rowSize + 4 >= page::kPageSize;
}

std::optional<Bytes> DataPage::FindRowByPK(std::span<const uint8_t> pkKeyBE) const {
  if (pkKeyBE.size() < kKeyLen) return std::nullopt;
  auto img = image();
  bool found = false;
  auto r = walk([&](const Rec& r) {
    if (r.deleted || r.len < kKeyLen) return false;
    int c = std::memcmp(img.data() + r.off, pkKeyBE.data(), kKeyLen);
    if (c == 0) found = true;
    // Ids 3, 7, 9 and a search for 8: the walk stops at 9 with found still false, so the record it
    // returns is not taken for a hit.
    return c >= 0;  // ids are ascending: a larger one ends the search
  });
  if (!r || !found) return std::nullopt;
  return Bytes(img.begin() + r->off, img.begin() + r->off + r->len);
}

std::optional<std::span<const uint8_t>> DataPage::ViewRowByPK(std::span<const uint8_t> pkKeyBE) const {
  if (pkKeyBE.size() < kKeyLen) return std::nullopt;
  // Does not rely on the ids being in order: it reads on to the first live match.
  auto r = findLive([&](std::span<const uint8_t> img, const Rec& r) {
    return r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
  });
  if (!r) return std::nullopt;
  // A view into the page image, not a copy, so it must not be used after a change, a Save or the
  // end of this object.
  return image().subspan(r->off, r->len);
}

std::optional<std::span<const uint8_t>> DataPage::ViewRowByIndexKey(std::span<const uint8_t> indexKeyBE,
                                                                    uint32_t storedOffset) const {
  if (indexKeyBE.size() < kKeyLen) return std::nullopt;
  auto r = findLive([&](std::span<const uint8_t> img, const Rec& r) {
    // storedOffset counts from the start of the row; with 16 the row needs 24 bytes. The sum is
    // taken in 64 bits so that a huge offset cannot wrap and slip through.
    return static_cast<uint64_t>(r.len) >= static_cast<uint64_t>(storedOffset) + kKeyLen &&
           keyAt(img, r.off + storedOffset, indexKeyBE);
  });
  if (!r) return std::nullopt;
  return image().subspan(r->off, r->len);
}

std::optional<Bytes> DataPage::FindRowByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset) const {
  auto v = ViewRowByIndexKey(indexKeyBE, storedOffset);
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

bool DataPage::markDeleted(std::optional<Rec> r, Bytes* deletedRow) {
  if (!r) return false;
  uint8_t* m = mutableImage();
  // r was found before mutableImage ran, but a copy keeps all offsets, so it still fits. The
  // record keeps its length and space, and count_ still includes it.
  uint32_t word = util::LoadLE32(m + r->off - 4);
  util::StoreLE32(m + r->off - 4, word | kDeletedBit);
  if (deletedRow != nullptr) deletedRow->assign(m + r->off, m + r->off + r->len);
  return true;
}

bool DataPage::DeleteByPK(std::span<const uint8_t> pkKeyBE, Bytes* deletedRow) {
  if (pkKeyBE.size() < kKeyLen) return false;
  return markDeleted(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                       return r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
                     }),
                     deletedRow);
}

bool DataPage::DeleteByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset, Bytes* deletedRow) {
  if (indexKeyBE.size() < kKeyLen) return false;
  return markDeleted(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                       return static_cast<uint64_t>(r.len) >= static_cast<uint64_t>(storedOffset) + kKeyLen &&
                              keyAt(img, r.off + storedOffset, indexKeyBE);
                     }),
                     deletedRow);
}

bool DataPage::DeleteByPKAndIndexKey(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> indexKeyBE,
                                     uint32_t storedOffset, Bytes* deletedRow) {
  if (pkKeyBE.size() < kKeyLen || indexKeyBE.size() < kKeyLen) return false;
  // Both keys must match in the same row, which tells apart rows that share an index key.
  return markDeleted(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                       return static_cast<uint64_t>(r.len) >= static_cast<uint64_t>(storedOffset) + kKeyLen &&
                              r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE) &&
                              keyAt(img, r.off + storedOffset, indexKeyBE);
                     }),
                     deletedRow);
}

Error DataPage::overwrite(std::optional<Rec> r, std::span<const uint8_t> newStoreRow) {
  if (!r) return errNotFound;
  if (newStoreRow.size() > r->len) return errRowTooLarge;
  uint8_t* m = mutableImage();
  if (!newStoreRow.empty()) std::memcpy(m + r->off, newStoreRow.data(), newStoreRow.size());
  // The length word stays, because a shorter one would leave a gap that the walk reads as a
  // record. A 30-byte row over one of 40 gets 10 zero bytes behind it, which later reads return as
  // part of the row.
  std::memset(m + r->off + newStoreRow.size(), 0, r->len - newStoreRow.size());
  return Save();
}

Error DataPage::UpdateByPK(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> newStoreRow) {
  if (pkKeyBE.size() < kKeyLen) return errNotFound;
  return overwrite(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                     return r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
                   }),
                   newStoreRow);
}

Error DataPage::FindAndUpdateByIndexKey(std::span<const uint8_t> indexKeyBE, uint32_t storedOffset,
                                        std::span<const uint8_t> newStoreRow) {
  if (indexKeyBE.size() < kKeyLen) return errNotFound;
  return overwrite(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                     return static_cast<uint64_t>(r.len) >= static_cast<uint64_t>(storedOffset) + kKeyLen &&
                            keyAt(img, r.off + storedOffset, indexKeyBE);
                   }),
                   newStoreRow);
}

Error DataPage::ReplaceRowByPK(std::span<const uint8_t> pkKeyBE, std::span<const uint8_t> newStoreRow) {
  if (pkKeyBE.size() < kKeyLen) return errNotFound;
  auto r = findLive([&](std::span<const uint8_t> img, const Rec& r) {
    return r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
  });
  if (!r) return errNotFound;
  if (newStoreRow.size() <= r->len) return overwrite(r, newStoreRow);
  const uint64_t grow = newStoreRow.size() - r->len;
  if (dataEnd_ + grow >= page::kPageSize || newStoreRow.size() > kMaxStoredRow) return errRowTooLarge;
  uint8_t* m = mutableImage();
  const uint32_t tail = r->off + r->len;
  // Must come before the row is written, which would run over the next record. A row of 20 bytes
  // at 104 growing to 28 with dataEnd_ 200 moves 76 bytes from 124 to 132 and ends at 208.
  std::memmove(m + tail + grow, m + tail, dataEnd_ - tail);
  util::StoreLE32(m + r->off - 4, static_cast<uint32_t>(newStoreRow.size()));
  std::memcpy(m + r->off, newStoreRow.data(), newStoreRow.size());
  // Offsets that RowOffsetByPK gave earlier for the rows behind this one are out of date from here
  // on.
  dataEnd_ += static_cast<uint32_t>(grow);
  return Save();
}

std::optional<uint32_t> DataPage::RowOffsetByPK(std::span<const uint8_t> pkKeyBE) const {
  if (pkKeyBE.size() < kKeyLen) return std::nullopt;
  auto r = findLive([&](std::span<const uint8_t> img, const Rec& r) {
    return r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
  });
  if (!r) return std::nullopt;
  return r->off;
}

bool DataPage::DeleteAt(uint32_t rowOffset, std::span<const uint8_t> pkKeyBE, Bytes* deletedRow) {
  if (pkKeyBE.size() < kKeyLen) return false;
  return markDeleted(findLive([&](std::span<const uint8_t> img, const Rec& r) {
                       // Offset and id must both fit, so an offset kept from before a row moved
                       // does not delete another row.
                       return r.off == rowOffset && r.len >= kKeyLen && keyAt(img, r.off, pkKeyBE);
                     }),
                     deletedRow);
}

bool DataPage::AllDeleted() const {
  // A page without records also counts as all deleted.
  return !walk([](const Rec& r) { return !r.deleted; }).has_value();
}

std::vector<Bytes> DataPage::GetAllRows() const {
  std::vector<Bytes> rows;
  auto img = image();
  walk([&](const Rec& r) {
    if (!r.deleted) rows.emplace_back(img.begin() + r.off, img.begin() + r.off + r.len);
    return false;
  });
  return rows;
}

bool DataPage::VisitRows(const std::function<bool(std::span<const uint8_t>)>& f) const {
  auto img = image();
  bool stopped = false;
  walk([&](const Rec& r) {
    if (r.deleted) return false;
    // f answers true to go on while walk takes true as stop, so the answer is turned round; the
    // method returns false when f broke off.
    stopped = !f(img.subspan(r.off, r.len));
    return stopped;
  });
  return !stopped;
}

uint64_t DataPage::MinPK() const { return util::LoadBE64(image().data() + dpoff::kMinPK); }
uint64_t DataPage::MaxPK() const { return util::LoadBE64(image().data() + dpoff::kMaxPK); }

}  // namespace orvn::datapage

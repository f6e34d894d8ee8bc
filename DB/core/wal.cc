#include "DB/core/wal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvn::core {

uint32_t TrimmedLength(std::span<const uint8_t> img) {
  size_t n = img.size();
  const uint8_t* p = img.data();
  // Whole 64-byte blocks from the end first, then byte by byte.
  while (n >= 64) {
    uint64_t acc = 0;
    for (int i = 0; i < 8; i++) {
      uint64_t w;
      std::memcpy(&w, p + n - 64 + 8 * i, 8);
      acc |= w;
    }
    if (acc != 0) break;
    n -= 64;
  }
  while (n > 0 && p[n - 1] == 0) n--;
  return static_cast<uint32_t>(n);
}

uint32_t walEntryCrc(uint64_t txn, uint32_t pid, const uint8_t* data, size_t len) {
  uint8_t salt[12];
  util::StoreLE64(salt, txn);
  util::StoreLE32(salt + 8, pid);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, salt, sizeof salt);
  if (len) crc = crc32(crc, data, static_cast<uInt>(len));
  return static_cast<uint32_t>(crc);
}

void WALWriter::RecordPage(uint32_t pid, std::span<const uint8_t> image) {
  entries_.push_back(walEntry{pid, image.data(), TrimmedLength(image)});
}

namespace {

// Runs the layout of the log. In counting mode (no pages) it only counts the
// pages; otherwise it fills log pages into a batch buffer and writes them.
class LogEncoder {
 public:
  LogEncoder(uint64_t txn, const std::vector<walEntry>& entries, File* file, const std::vector<uint32_t>* pages,
             size_t batchPages)
      : txn_(txn), entries_(entries), file_(file), pages_(pages), batchCap_(std::max<size_t>(batchPages, 1)) {
    if (pages_) batch_.resize(std::min(batchCap_, pages_->size()) * page::kPageSize);
  }

  // Lays out every entry; returns the number of pages used (in writing mode,
  // all of `pages`, the unused ones written empty).
  uint32_t Run() {
    openPage();
    for (const walEntry& e : entries_) {
      if (err_) return 0;
      if (page::kPageSize - off_ < kWalEntryHead) nextPage();
      if (cur_) {
        util::StoreLE32(cur_ + off_, e.pageID);
        util::StoreLE32(cur_ + off_ + 4, e.len);
        util::StoreLE32(cur_ + off_ + 8, walEntryCrc(txn_, e.pageID, e.data, e.len));
      }
      off_ += kWalEntryHead;
      count_++;
      uint32_t done = 0;
      while (done < e.len) {
        if (off_ == page::kPageSize) nextPage();
        uint32_t n = std::min(e.len - done, page::kPageSize - off_);
        if (cur_) std::memcpy(cur_ + off_, e.data + done, n);
        off_ += n;
        done += n;
      }
    }
    if (pages_) {
      while (idx_ + 1 < pages_->size() && !err_) nextPage();
    }
    closePage();
    flush();
    return idx_ + 1;
  }

  Error err() const { return err_; }

 private:
  void openPage() {
    off_ = idx_ == 0 ? kWalFirstEntryOff : kWalEntryOff;
    count_ = 0;
    if (pages_) {
      if (inBatch_ * page::kPageSize == batch_.size()) flush();
      cur_ = batch_.data() + inBatch_ * page::kPageSize;
      std::memset(cur_, 0, page::kPageSize);
    }
  }

  void closePage() {
    if (!pages_) return;
    const auto& pg = *pages_;
    page::PageHdr h;
    h.Type = page::kPageTypeWal;
    h.PageID = pg[idx_];
    h.PrePage = idx_ > 0 ? pg[idx_ - 1] : 0;
    h.NextPage = 0;
    h.UseSize = off_;
    h.Encode(cur_);
    uint32_t next = idx_ + 1 < pg.size() ? pg[idx_ + 1] : 0;
    if (idx_ == 0) {
      util::StoreLE64(cur_ + 20, txn_);
      util::StoreLE32(cur_ + 28, static_cast<uint32_t>(entries_.size()));
      cur_[32] = 1;
      util::StoreLE32(cur_ + kWalFirstNextOff, next);
      util::StoreLE16(cur_ + kWalFirstCountOff, count_);
    } else {
      util::StoreLE32(cur_ + kWalNextOff, next);
      util::StoreLE16(cur_ + kWalCountOff, count_);
    }
    inBatch_++;
  }

  void nextPage() {
    closePage();
    idx_++;
    if (pages_ && idx_ >= pages_->size()) {
      // The caller chose fewer pages than the entries need.
      err_ = Error::Format("log needs more than the %zu pages chosen", pages_->size());
      pages_ = nullptr;
      cur_ = nullptr;
    }
    openPage();
  }

  // Writes the pages built so far, one vectored write per run of consecutive
  // page numbers.
  void flush() {
    if (!pages_ || inBatch_ == 0) return;
    const auto& pg = *pages_;
    size_t first = batchFirst_;
    size_t i = 0;
    std::vector<std::span<const uint8_t>> run;
    while (i < inBatch_ && !err_) {
      size_t j = i + 1;
      while (j < inBatch_ && pg[first + j] == pg[first + j - 1] + 1) j++;
      run.clear();
      for (size_t k = i; k < j; k++) run.emplace_back(batch_.data() + k * page::kPageSize, page::kPageSize);
      err_ = Error::Wrap("write log", file_->WritePagesDirect(pg[first + i], run));
      i = j;
    }
    batchFirst_ += inBatch_;
    inBatch_ = 0;
  }

  const uint64_t txn_;
  const std::vector<walEntry>& entries_;
  File* file_;
  const std::vector<uint32_t>* pages_;
  const size_t batchCap_;
  Bytes batch_;
  size_t inBatch_ = 0;     // pages of the batch built (closed) so far
  size_t batchFirst_ = 0;  // index in pages_ of the batch's first page
  uint32_t idx_ = 0;       // index of the current page
  uint32_t off_ = 0;
  uint16_t count_ = 0;
  uint8_t* cur_ = nullptr;
  Error err_;
};

}  // namespace

uint32_t WALWriter::PagesNeeded() const {
  LogEncoder enc(txnID_, entries_, nullptr, nullptr, 1);
  return enc.Run();
}

Error WALWriter::writeWALPages(File* file, const std::vector<uint32_t>& pages, size_t batchPages) const {
  if (pages.empty()) return Error::New("write log: no log pages");
  LogEncoder enc(txnID_, entries_, file, &pages, batchPages);
  enc.Run();
  return enc.err();
}

}  // namespace orvn::core

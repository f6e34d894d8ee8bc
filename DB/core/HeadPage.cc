/*
 * Encodes, validates and compares the database header and hands out page numbers from it. Free
 * pages form a linked list: FreePageStart names the first, and each free page begins with the
 * number of the next. recyclePage pushes onto that list and newPageWithReader pops from it, while
 * NextFreePage supplies new numbers when nothing can be reused. Allocation changes only the header
 * in memory, so the caller must still write it out.
 */
#include "DB/core/HeadPage.h"

#include <cstring>

namespace orvn::core {

using util::LoadLE32;
using util::LoadLE64;
using util::StoreLE32;
using util::StoreLE64;

void HeaderPage::Encode(uint8_t* p) const {
  // Bytes that no field covers must be zero, which also lets operator== compare whole encodings.
  std::memset(p, 0, page::kHeaderSize);
  std::memcpy(p + 0, Magic, 4);
  StoreLE32(p + 4, Version);
  StoreLE32(p + 8, PageSize);
  StoreLE32(p + 12, NextFreePage);
  StoreLE32(p + 16, TablePage);
  StoreLE32(p + 20, TableCount);
  StoreLE64(p + 24, static_cast<uint64_t>(CreateTime));
  StoreLE64(p + 32, static_cast<uint64_t>(ModifyTime));
  StoreLE32(p + 40, FreePageStart);
  StoreLE32(p + 44, FreePageCount);
  StoreLE64(p + 48, GlobalFlags);
  StoreLE32(p + 56, FirstWALPage);
  StoreLE32(p + 60, LastWALPage);
  StoreLE64(p + 64, NextTxnID);
  std::memcpy(p + 72, ExtConfig, sizeof ExtConfig);
  std::memcpy(p + 328, Comment, sizeof Comment);
}

Bytes HeaderPage::Encode() const {
  Bytes b(page::kHeaderSize);
  Encode(b.data());
  return b;
}

Error HeaderPage::Decode(std::span<const uint8_t> in, HeaderPage* out) {
  if (in.size() < page::kHeaderSize) {
    return Error::Wrap(util::Sprintf("header is %zu bytes, want %u", in.size(), page::kHeaderSize), ErrNotDatabase);
  }
  const uint8_t* p = in.data();
  if (std::memcmp(p, kHeaderMagic, 4) != 0) {
    return Error::Wrap(util::Sprintf("bad magic %02x %02x %02x %02x", p[0], p[1], p[2], p[3]), ErrNotDatabase);
  }
  // Decoding fills a local header, so `*out` keeps its contents when a check fails.
  HeaderPage h;
  std::memcpy(h.Magic, p, 4);
  h.Version = LoadLE32(p + 4);
  h.PageSize = LoadLE32(p + 8);
  if (h.Version < kHeaderVersion || h.Version > kHeaderVersionPacked) {
    return Error::Wrap(util::Sprintf("format version %u, want %u to %u", h.Version, kHeaderVersion,
                                     kHeaderVersionPacked),
                       ErrNotDatabase);
  }
  if (h.PageSize != page::kPageSize) {
    return Error::Wrap(util::Sprintf("page size %u, want %u", h.PageSize, page::kPageSize), ErrNotDatabase);
  }
  h.NextFreePage = LoadLE32(p + 12);
  h.TablePage = LoadLE32(p + 16);
  h.TableCount = LoadLE32(p + 20);
  h.CreateTime = static_cast<int64_t>(LoadLE64(p + 24));
  h.ModifyTime = static_cast<int64_t>(LoadLE64(p + 32));
  h.FreePageStart = LoadLE32(p + 40);
  h.FreePageCount = LoadLE32(p + 44);
  h.GlobalFlags = LoadLE64(p + 48);
  h.FirstWALPage = LoadLE32(p + 56);
  h.LastWALPage = LoadLE32(p + 60);
  h.NextTxnID = LoadLE64(p + 64);
  std::memcpy(h.ExtConfig, p + 72, sizeof h.ExtConfig);
  std::memcpy(h.Comment, p + 328, sizeof h.Comment);
  // Ours, but damaged: corrupt, like a damaged page.
  if (h.NextFreePage < 2) return Error::Wrap(util::Sprintf("damaged header: next free page %u", h.NextFreePage), ErrCorrupt);
  // Head 0 means an empty list. With NextFreePage 10, heads 0 and 2 to 9 pass, while 1 and
  // anything from 10 on are refused.
  if (h.FreePageStart >= h.NextFreePage || h.FreePageStart == 1) {
    return Error::Wrap(
        util::Sprintf("damaged header: free list head %u, next free page %u", h.FreePageStart, h.NextFreePage),
        ErrCorrupt);
  }
  *out = h;
  return Error();
}

// Compares the encoded form, so padding between members plays no part.
bool operator==(const HeaderPage& a, const HeaderPage& b) {
  uint8_t x[page::kHeaderSize], y[page::kHeaderSize];
  a.Encode(x);
  b.Encode(y);
  return std::memcmp(x, y, sizeof x) == 0;
}

Bytes FreePageImage(uint32_t next) {
  Bytes img(kFreeImageLen, 0);
  // The link is big-endian, unlike the header's own numbers, and newPageWithReader reads it back
  // that way.
  util::StoreBE32(img.data(), next);
  return img;
}

// Everything after the four link bytes is OR-ed together and must come to 0; an image of just
// those four bytes passes.
bool IsFreeImage(std::span<const uint8_t> img) {
  if (img.size() < 4) return false;
  const uint8_t* p = img.data() + 4;
  size_t n = img.size() - 4;
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

uint32_t HeaderPage::newPageWithReader(const PageReader& readPage) {
  uint32_t head = FreePageStart;
  // If any test here or below fails, the list is left as it is and a new number is taken instead.
  if (head != 0 && readPage && head < NextFreePage && head >= 2 && FreePageCount > 0) {
    Bytes img(page::kPageSize);
    if (!readPage(head, img) && IsFreeImage(img)) {
      uint32_t next = util::LoadBE32(img.data());
      // The link must be 0 or another page in range, as a page linking to itself would be handed
      // out again. With head 7, link 4 and count 3, page 7 is returned, the head becomes 4 and the
      // count 2.
      if (next == 0 || (next < NextFreePage && next >= 2 && next != head)) {
        FreePageStart = next;
        // A link of 0 ends the list, so the count is reset to 0 whatever it was.
        FreePageCount = next == 0 ? 0 : FreePageCount - 1;
        return head;
      }
    }
  }
  return NextFreePage++;
}

uint32_t HeaderPage::newPage(const PageReader& readPage) {
  if (FreePageStart != 0 && readPage) return newPageWithReader(readPage);
  return NextFreePage++;
}

Error HeaderPage::recyclePage(uint32_t pid, const PageWriter& write) {
  // The page must hold the old head before the header points to it; if the write fails, the list
  // is unchanged. Recycling page 9 with head 4 writes 4 into page 9 and makes 9 the head.
  if (Error e = write(pid, FreePageImage(FreePageStart))) return e;
  FreePageStart = pid;
  FreePageCount++;
  return Error();
}

Error newHeader(std::string_view desc, HeaderPage* out, env::Env* clock) {
  if (desc.size() > kCommentSize) {
    return Error::Format("描述字符串长度 %d 超过最大限制 %d", static_cast<int>(desc.size()),
                         static_cast<int>(kCommentSize));
  }
  if (clock == nullptr) clock = env::Env::Default();
  HeaderPage h;
  std::memcpy(h.Magic, kHeaderMagic, 4);
  h.Version = kHeaderVersion;
  h.PageSize = page::kPageSize;
  // Decode refuses anything below 2, so this is the lowest valid start.
  h.NextFreePage = 2;
  h.CreateTime = clock->NowNanos();
  h.ModifyTime = clock->NowNanos();
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!desc.empty()) std::memcpy(h.Comment, desc.data(), desc.size());
  *out = h;
  return Error();
}

}  // namespace orvn::core

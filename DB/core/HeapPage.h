// A generic typed page: a PageHdr followed by 16364 bytes of data. The schema
// writer keeps its overflow pages (type 6) in this form.
#pragma once

#include <cstdint>
#include <span>

#include "DB/core/page/page.h"
#include "orvn/error.h"

namespace orvn::core {

inline constexpr uint32_t kHeapDataSize = page::kPageSize - page::kPageHdrSize;

// The whole page image: Hdr then Data.
struct HeapInfo {
  page::PageHdr Hdr;
  uint8_t Data[kHeapDataSize] = {};
};

struct HeapPage {
  HeapInfo Info;
  // The page service it was made or read with (it must outlive the page).
  const page::HandleDb* handle = nullptr;

  // The 16384-byte image of Info.
  util::Bytes Encode() const;
  // Stores the image through the page service.
  util::Error Save() const;
};

// A new page from the page service, typed `type`, PageID its number,
// UseSize 20, everything else zero; nothing is written yet. Fails when the
// service cannot allocate (NewPage returns 0).
util::Error NewHeapPage(const page::HandleDb& handle, uint8_t type, HeapPage* out);
// Reads page `pid` through the page service; Info is the image byte for byte.
util::Error LoadHeapPage(const page::HandleDb& handle, uint32_t pid, HeapPage* out);

}  // namespace orvn::core

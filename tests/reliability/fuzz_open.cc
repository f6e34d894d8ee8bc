// Fuzzing target: damages a small valid database image as the input says,
// then opens, queries, scans, checks and writes to it (see damage_util.h).
// Nothing may crash, hang or read out of bounds.
//
// Input: records of 4 bytes {page, offset low, offset high, value}. The page
// is taken modulo the number of pages in the image (0 is the header, whose
// offset stays within its first 72 bytes); an offset whose high bit is clear
// stays within the page's first 64 bytes, where the headers lie. The byte
// there is set to the value. A first byte with bit 0 set also runs the
// writes; bit 1 cuts the image after the last damaged byte's page.
#include <cstddef>
#include <cstdint>

#include "tests/reliability/damage_util.h"

using namespace orvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const util::Bytes clean = reliability::SmallDatabase();
  if (clean.empty() || size == 0) return 0;
  util::Bytes img = clean;
  const uint32_t pages = static_cast<uint32_t>((img.size() - page::kHeaderSize) / page::kPageSize) + 1;
  const uint8_t flags = data[0];
  uint64_t cutAt = 0;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint32_t pg = data[i] % pages;
    uint32_t off = data[i + 1] | (static_cast<uint32_t>(data[i + 2]) << 8);
    off = (off & 0x8000) ? off % page::kPageSize : off % 64;
    uint64_t pos;
    if (pg == 0) {
      pos = off % 72;
    } else {
      pos = page::PageOffset(pg) + off;
    }
    if (pos >= img.size()) continue;
    img[pos] = data[i + 3];
    cutAt = pg == 0 ? page::kHeaderSize : page::PageOffset(pg) + page::kPageSize;
  }
  if ((flags & 2) && cutAt > 0 && cutAt < img.size()) img.resize(cutAt);
  (void)reliability::Exercise(img, flags & 1);
  return 0;
}

// Fuzzing target: damages one of a few small database images as the input
// says, then checks, opens (read-only, and read-write when asked), looks up,
// scans, counts, queries and writes to it (see damage_util.h). Nothing may
// crash, hang or read out of bounds; errors are fine.
//
// Speed: the images are a couple of dozen pages holding every kind of page
// (see TinyDatabase), and the input is a list of patches rather than an
// image, so the fuzzer's mutations land on bytes that matter instead of on
// pages of zeros. Each input's file shares the image's bytes in memory
// (MemEnv::CopyFileFrom) and copies only the pages it patches or the engine
// writes: under AddressSanitizer every large allocation maps fresh memory,
// which would cost more than all the engine's work on the file.
//
// Input: a flag byte, then patches of 8 bytes each.
//   Flag byte: bit 0 also runs the writes; bit 1 cuts the file after the
//   last patched page; bits 2-3 choose the image: 0 a file closed cleanly,
//   1 a file whose commit was interrupted after its commit point (the header
//   names a log to replay), 2 a file whose process died right after a
//   commit, 3 a file closed cleanly with a B+tree of two levels; bits 4-7 leave out the check, the look-ups, the scans and the
//   queries respectively (each input pays for a part of the work only; the
//   fuzzer keeps the inputs whose choice reaches new code).
//   Patch: {page, offset low, offset high, mode, value (4 bytes, LE)}. The
//   page is taken modulo the pages of the image (0 is the header, where the
//   offset stays within its first 72 bytes). An offset whose high bit is
//   clear stays within the page's first 64 bytes, where the page headers
//   lie; otherwise it is taken modulo the page size. Mode bits 0-1: the
//   write is 1, 2 or 4 bytes wide (3: 4 as well); bit 2: the number is
//   stored big-endian (keys, and page numbers inside index entries) instead
//   of little-endian (page headers, records); bit 3: the value is added to
//   the number already there instead of replacing it (a count one too high,
//   a page number one off).
#include <cstddef>
#include <cstdint>
#include <map>

#include "tests/reliability/damage_util.h"

using namespace orvn;

namespace {

constexpr size_t kPatchSize = 8;
const char* const kNames[] = {"closed", "midCommit", "afterCommit", "twoLevel"};

struct Seeds {
  reliability::TinyImages images;
  env::MemEnv env;  // the images under kNames

  const util::Bytes& Image(int i) const {
    return i == 1 ? images.midCommit : i == 2 ? images.afterCommit : i == 3 ? images.twoLevel : images.closed;
  }
};

const Seeds& GetSeeds() {
  static const Seeds* seeds = [] {
    auto* s = new Seeds{reliability::TinyDatabase(), env::MemEnv()};
    for (int i = 0; i < 4; i++) {
      // An image that could not be built would make every input pass.
      if (s->Image(i).size() <= page::kHeaderSize) __builtin_trap();
      s->env.SetContents(kNames[i], s->Image(i));
    }
    return s;
  }();
  return *seeds;
}

// The pages an input patches, as copies of the image's pages, by offset.
using Overlay = std::map<uint64_t, util::Bytes>;

void ApplyPatch(const util::Bytes& seed, Overlay& pages, const uint8_t* p, uint64_t* cutAt) {
  const uint32_t count = static_cast<uint32_t>((seed.size() - page::kHeaderSize) / page::kPageSize) + 1;
  const uint32_t pg = p[0] % count;
  uint32_t off = p[1] | (static_cast<uint32_t>(p[2]) << 8);
  off = (off & 0x8000) ? off % page::kPageSize : off % 64;
  if (pg == 0) off %= 72;
  const uint64_t start = pg == 0 ? 0 : page::PageOffset(pg);
  const uint64_t len = pg == 0 ? page::kHeaderSize : page::kPageSize;
  const unsigned width = (p[3] & 3) == 0 ? 1 : (p[3] & 3) == 1 ? 2 : 4;
  const bool bigEndian = p[3] & 4;
  const bool add = p[3] & 8;
  if (off + width > len) return;
  auto [it, fresh] = pages.try_emplace(start);
  if (fresh) it->second.assign(seed.begin() + static_cast<long>(start), seed.begin() + static_cast<long>(start + len));
  uint8_t* at = it->second.data() + off;
  uint32_t old = 0;
  for (unsigned i = 0; i < width; i++) old |= static_cast<uint32_t>(at[bigEndian ? width - 1 - i : i]) << (8 * i);
  const uint32_t v = add ? old + util::LoadLE32(p + 4) : util::LoadLE32(p + 4);
  for (unsigned i = 0; i < width; i++) at[bigEndian ? width - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  *cutAt = start + len;
}

}  // namespace

// AddressSanitizer settings for speed; they change what a report shows, not
// what is caught. A quarantine of freed memory much smaller than the default
// (256 MB): an input frees a few megabytes, and cycling them through a large
// quarantine touches fresh pages for nearly every allocation (use-after-free
// within one input is still caught). Shorter allocation stacks: the engine
// allocates a few thousand times per input, and recording 30 frames each
// time costs more than the engine's own work on a small file.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=10"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Seeds& seeds = GetSeeds();
  const uint8_t flags = size > 0 ? data[0] : 0;
  const int which = (flags >> 2) & 3;
  const util::Bytes& seed = seeds.Image(which);
  Overlay pages;
  uint64_t cutAt = 0;
  for (size_t i = 1; i + kPatchSize <= size; i += kPatchSize) ApplyPatch(seed, pages, data + i, &cutAt);

  env::MemEnv env;
  env.CopyFileFrom(seeds.env, kNames[which], "db");
  for (const auto& [start, img] : pages) env.PatchContents("db", start, img);
  if ((flags & 2) && cutAt > 0 && cutAt < seed.size()) env.ResizeContents("db", cutAt);
  unsigned parts = reliability::kAllReads & ~(static_cast<unsigned>(flags >> 4) & 15u);
  if (flags & 1) parts |= reliability::kWrites;
  (void)reliability::Exercise(env, parts);
  return 0;
}

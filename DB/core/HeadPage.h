// The header record at the start of the database file, and page allocation.
//
// HeaderPage, 4096 bytes at file offset 0, every number little-endian:
//    0    4  Magic          "ORVN"
//    4    4  Version        2 while the file holds a packed table, else 1
//    8    4  PageSize       16384
//   12    4  NextFreePage   high-water mark: the next page never allocated (2 in a new file)
//   16    4  TablePage      first page of the table directory, 0 until allocated
//   20    4  TableCount     number of tables
//   24    8  CreateTime     signed, nanoseconds since 1970-01-01 UTC
//   32    8  ModifyTime     signed, time of the last table creation or drop
//   40    4  FreePageStart  head of the free-page list, 0 when empty
//   44    4  FreePageCount  length of the free-page list
//   48    8  GlobalFlags    0
//   56    4  FirstWALPage   first log page of a commit in progress, else 0
//   60    4  LastWALPage    last log page of a commit in progress, else 0
//   64    8  NextTxnID      number of the next transaction
//   72  256  ExtConfig      zero
//  328  512  Comment        description text, zero-padded
//  840 3256  reserved       zero
// Every field that changes after creation lies in the first 512 bytes, so a
// header write that the disk performs sector by sector is all-or-nothing for
// them.
//
// Free-page list: threaded through the free pages. A free page holds the next
// free page's number in bytes 0..3, big-endian (0 ends the list), and zeros
// elsewhere. Pages are pushed and popped at the head.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "orvn/errors.h"
#include "DB/core/env/env.h"
#include "DB/core/page/page.h"
#include "orvn/error.h"
#include "DB/core/util/util.h"

namespace orvn::core {

using util::Bytes;
using util::Error;

// The format version of a new file, and of every file without a packed
// table: such a file stays readable by code that knows only version 1.
inline constexpr uint32_t kHeaderVersion = 1;
// The version of a file that holds a packed table (index type 6): code that
// knows only version 1 would read such a table as one without its primary
// index, and must refuse the file instead. The working header takes it when
// a packed primary index is created and gives it up when the last table
// holding one is dropped; the commit carries it. The highest version this
// code reads.
inline constexpr uint32_t kHeaderVersionPacked = 2;
inline constexpr size_t kCommentSize = 512;
inline constexpr char kHeaderMagic[4] = {'O', 'R', 'V', 'N'};

// A file whose first 4096 bytes are not an orvn header (wrong magic, version
// or page size, or too short). The error returned wraps this one.
inline const Error& ErrNotDatabase = orvn::ErrNotDatabase;

// Reads a page into the buffer (the free page being taken by an allocation).
using PageReader = std::function<Error(uint32_t, std::span<uint8_t>)>;
// Stores a whole page image, taking the buffer over.
using PageWriter = std::function<Error(uint32_t, Bytes&&)>;

struct HeaderPage {
  uint8_t Magic[4] = {};
  uint32_t Version = 0;
  uint32_t PageSize = 0;
  uint32_t NextFreePage = 0;
  uint32_t TablePage = 0;
  uint32_t TableCount = 0;
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  uint32_t FreePageStart = 0;
  uint32_t FreePageCount = 0;
  uint64_t GlobalFlags = 0;
  uint32_t FirstWALPage = 0;
  uint32_t LastWALPage = 0;
  uint64_t NextTxnID = 0;
  uint8_t ExtConfig[256] = {};
  uint8_t Comment[kCommentSize] = {};

  // Writes the 4096-byte image (reserved bytes zero). REQUIRES: out holds
  // kHeaderSize bytes.
  void Encode(uint8_t* out) const;
  Bytes Encode() const;
  // Decodes an image and checks that it is one of ours: at least 4096 bytes,
  // magic "ORVN", version 1 or 2, page size 16384 (else an error wrapping
  // ErrNotDatabase), and that the allocation fields are sane (NextFreePage at
  // least 2, the free-list head below it; else an error wrapping ErrCorrupt).
  static Error Decode(std::span<const uint8_t> in, HeaderPage* out);

  // Allocates a page: the head of the free-page list, read with `readPage`,
  // or else the high-water mark. The list is followed defensively: a head at
  // or above NextFreePage, a page that cannot be read, a page that is not a
  // free image (non-zero beyond its link), a link at or above NextFreePage or
  // a count that is used up ends the use of the list for this allocation,
  // which then takes the high-water mark and leaves the list as it was.
  uint32_t newPageWithReader(const PageReader& readPage);
  // Allocation for callers without a reader at hand: pops the free-page list
  // through `readPage` when one is given, else takes the high-water mark.
  uint32_t newPage(const PageReader& readPage = nullptr);
  // Pushes `pid` on the free-page list: the free image (the current head,
  // big-endian, in bytes 0..3, zeros elsewhere) goes to `write` first; the
  // list changes only when the write succeeded.
  Error recyclePage(uint32_t pid, const PageWriter& write);

  friend bool operator==(const HeaderPage& a, const HeaderPage& b);
};

// A new header with `desc` as its comment; refuses a description longer than
// 512 bytes. The two time stamps are read from `clock` (Env::Default() when
// null).
Error newHeader(std::string_view desc, HeaderPage* out, env::Env* clock = nullptr);

// The free image of a page whose successor on the free list is `next`, at
// its used length: the link alone; the rest of the page reads as zeros
// (page stores zero-pad short images). A table dropped whole frees every
// one of its pages, which then cost a few bytes each in memory rather than
// a whole page.
inline constexpr size_t kFreeImageLen = 4;
Bytes FreePageImage(uint32_t next);
// True when `img` reads as a free page: a link, then zeros to its end.
bool IsFreeImage(std::span<const uint8_t> img);

}  // namespace orvn::core

// The database file: pages and the header, with an optional buffer pool.
//
// Geometry: the 4096-byte header at offset 0, then pages of 16384 bytes; page
// N (N >= 1) lies at 4096 + (N - 1) * 16384. Page number 0 names the header
// and is refused by the page calls.
//
// Once InitBufferPool has run, ReadPage/WritePage (and their zero-copy forms)
// go through the pool; the *Disk/*Direct calls always go straight to the file.
// Reads past the end of the file fail and cache nothing; writes past the end
// grow the file. Errors name the page that failed.
//
// File has no lock of its own; the pool guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "DB/core/HeadPage.h"
#include "DB/core/env/env.h"
#include "DB/core/page/page.h"
#include "DB/core/pool/pool.h"

namespace orvn::core {

// The default bounds of the buffer pool: entries, and the memory they take.
// A data page is kept at its used length (a few hundred bytes for a row of
// a hundred), so the memory, not the count, is what binds: 1 GiB keeps the
// data pages of a few million such rows, and scans over them stay in memory
// after the first pass; pages kept whole (the trees') count 16 KiB each.
inline constexpr size_t kBufferPoolCapacity = size_t{1} << 22;
inline constexpr size_t kBufferPoolBytes = size_t{1} << 30;

class File {
 public:
  // Opens `path` for reading and writing through `env`, creating it (mode
  // 0644) when missing, never truncating it. The File has no pool yet.
  static Error OpenFile(env::Env* env, const std::string& path, std::unique_ptr<File>* out);
  // Opens an existing `path` for reading only; every write through the File
  // then fails.
  static Error OpenFileReadOnly(env::Env* env, const std::string& path, std::unique_ptr<File>* out);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Puts a pool of at most `capacity` entries and `bytes` of memory in front
  // of the page reads and writes.
  void InitBufferPool(size_t capacity = kBufferPoolCapacity, size_t bytes = kBufferPoolBytes);
  pool::BufferPool* Pool() const { return bp_.get(); }
  const std::string& Path() const { return path_; }

  Error ReadPage(uint32_t pid, std::span<uint8_t> buf);
  Error ReadPageRef(uint32_t pid, page::PageRef* out);
  // The pool's ReadPagePrefix: the image may be shorter than a page, the
  // bytes past its end being zeros. Without a pool, the whole page.
  Error ReadPagePrefix(uint32_t pid, page::PageRef* out);
  Error WritePage(uint32_t pid, std::span<const uint8_t> buf);
  Error WritePageOwned(uint32_t pid, Bytes&& img, uint32_t used = pool::DirtyPage::kUsedUnknown);
  // The pool's EditPage; without a pool, read, edit and write the page.
  Error EditPage(uint32_t pid, const page::PageEditFn& edit, pool::BufferPool::UsedFn usedOf = nullptr);

  // Straight to and from the file, past the pool (which uses them to fill
  // and write back its entries). A direct write leaves any pool image of
  // the page as it is.
  Error readPageDisk(uint32_t pid, std::span<uint8_t> buf);
  Error WritePageDirect(uint32_t pid, std::span<const uint8_t> buf);
  // Writes the images of pages first, first + 1, ... back to back with one
  // vectored write. Each image must be kPageSize bytes long.
  Error WritePagesDirect(uint32_t first, std::span<const std::span<const uint8_t>> images);

  // Sparse page writes. The block of the file systems this is written for:
  // a page's used prefix is written rounded up to it.
  static constexpr uint32_t kBlock = 4096;
  // The bytes of a page image worth writing: its length without trailing
  // zeros (`used`, or measured when kUsedUnknown) rounded up to kBlock, and
  // never less than kBlock.
  static uint32_t KeepLength(std::span<const uint8_t> img, uint32_t used = pool::DirtyPage::kUsedUnknown);
  // Writes the first KeepLength bytes of `img` at page `pid` and punches
  // out the rest of the page where the file holds bytes there (below
  // `fileLen`); past the file's end the rest is left to the caller's length
  // (SetLength). Where punching is not supported, zeros are written.
  Error WritePageSparse(uint32_t pid, std::span<const uint8_t> img, uint64_t fileLen);
  // Zeros [offset, offset + len) by punching a hole, or by writing zeros
  // where the file system cannot punch.
  Error ZeroRange(uint64_t offset, uint64_t len);
  // Reserves disk space for the range (nothing where the file system cannot).
  Error Reserve(uint64_t offset, uint64_t len);
  Error SetLength(uint64_t size);
  Error WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);

  Error WriteHeader(const HeaderPage& h);
  Error ReadHeader(HeaderPage* out);
  // The raw first 4096 bytes (for checking before anything is decoded).
  Error ReadHeaderBytes(Bytes* out);
  Error sync();
  Error Size(uint64_t* size);
  // Whether a write, punch, reservation or length change failed since the
  // last call. Such a call may have changed part of what it was asked to (a
  // short write on a full disk grows the file), so a length the caller
  // keeps for the file is to be taken again from Size.
  bool TakeFailedWrite() { return std::exchange(failedWrite_, false); }
  // The env's file lock (env::RandomAccessFile::Lock), held until Close.
  Error Lock(bool exclusive);
  // From here on writes are kept in memory (env/overlay_file.h) and reads
  // see them; the file itself is never written. For read-only opens, which
  // run recovery this way.
  void KeepWritesInMemory();

  // The pool's CollectDirty/Flush/ClearAll; nothing without a pool.
  std::vector<pool::DirtyPage> CollectDirty();
  void FlushBufferPool();
  void ClearCache();

  // Closes the file. The pool is dropped, not flushed: dirty pages reach the
  // disk only through a commit (writing them here, without the log, could
  // leave a half-changed file behind a power cut).
  Error Close();

 private:
  File(std::string path, std::unique_ptr<env::RandomAccessFile> f) : path_(std::move(path)), f_(std::move(f)) {}

  std::string path_;
  std::unique_ptr<env::RandomAccessFile> f_;
  Error noteWrite(Error e) {
    if (e) failedWrite_ = true;
    return e;
  }

  std::unique_ptr<pool::BufferPool> bp_;
  bool closed_ = false;
  bool failedWrite_ = false;
};

}  // namespace orvn::core

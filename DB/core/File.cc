/*
 * Gives page-wise access to the database file, through a buffer pool if one was set up and
 * directly otherwise. The pool calls back into readPageDisk and WritePageDirect, so those two must
 * never go through the pool themselves. Each call that changes the file passes its result through
 * noteWrite, which remembers a failure until TakeFailedWrite collects it. Sparse writes store the
 * used front of a page and zero the rest, as a hole where possible.
 */
#include "DB/core/File.h"

#include "DB/core/env/overlay_file.h"
#include "DB/core/wal.h"

namespace orvn::core {

Error File::OpenFile(env::Env* env, const std::string& path, std::unique_ptr<File>* out) {
  std::unique_ptr<env::RandomAccessFile> f;
  // On failure `*out` is not touched, so the caller keeps whatever it held.
  if (Error e = env->OpenFile(path, &f)) return e;
  out->reset(new File(path, std::move(f)));
  return Error();
}

Error File::OpenFileReadOnly(env::Env* env, const std::string& path, std::unique_ptr<File>* out) {
  std::unique_ptr<env::RandomAccessFile> f;
  if (Error e = env->OpenFileReadOnly(path, &f)) return e;
  out->reset(new File(path, std::move(f)));
  return Error();
}

File::~File() {
  // An explicit Close has already closed f_; otherwise it is closed here, where an error has
  // nowhere to go.
  if (!closed_) (void)f_->Close();
}

void File::InitBufferPool(size_t capacity, size_t bytes) {
  // Both callbacks capture `this`, so the File must keep its address while the pool lives; with
  // copying deleted there is no implicit move either.
  bp_ = pool::NewBufferPool(
      capacity, [this](uint32_t pid, std::span<uint8_t> buf) { return readPageDisk(pid, buf); },
      [this](uint32_t pid, std::span<const uint8_t> buf) { return WritePageDirect(pid, buf); });
  bp_->SetByteCapacity(bytes);
}

Error File::ReadPage(uint32_t pid, std::span<uint8_t> buf) {
  if (bp_) return bp_->ReadPage(pid, buf);
  return readPageDisk(pid, buf);
}

Error File::ReadPageRef(uint32_t pid, page::PageRef* out) {
  if (bp_) return bp_->ReadPageRef(pid, out);
  // Without a pool each call fills a fresh buffer, and `*out` changes only after the read
  // succeeded.
  auto img = std::make_shared<Bytes>(page::kPageSize);
  if (Error e = readPageDisk(pid, *img)) return e;
  *out = std::move(img);
  return Error();
}

Error File::ReadPagePrefix(uint32_t pid, page::PageRef* out) {
  if (bp_) return bp_->ReadPagePrefix(pid, out);
  return ReadPageRef(pid, out);
}

Error File::WritePage(uint32_t pid, std::span<const uint8_t> buf) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  if (bp_) return bp_->WritePage(pid, buf);
  return WritePageDirect(pid, buf);
}

Error File::WritePageOwned(uint32_t pid, Bytes&& img, uint32_t used) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  if (bp_) return bp_->WritePageOwned(pid, std::move(img), used);
  return WritePageDirect(pid, img);
}

Error File::EditPage(uint32_t pid, const page::PageEditFn& edit, pool::BufferPool::UsedFn usedOf) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  if (bp_) return bp_->EditPage(pid, edit, usedOf);
  Bytes img(page::kPageSize, 0);
  if (Error e = readPageDisk(pid, img)) return e;
  // A failing edit returns before the write, so the page in the file stays as it was.
  if (Error e = edit(img)) return e;
  return WritePageDirect(pid, img);
}

Error File::readPageDisk(uint32_t pid, std::span<uint8_t> buf) {
  if (pid == 0) return Error::New("read page 0: page 0 is the header");
  return Error::Wrap(util::Sprintf("read page %u", pid), f_->ReadAt(page::PageOffset(pid), buf));
}

Error File::WritePageDirect(uint32_t pid, std::span<const uint8_t> buf) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  return Error::Wrap(util::Sprintf("write page %u", pid), noteWrite(f_->WriteAt(page::PageOffset(pid), buf)));
}

Error File::WritePagesDirect(uint32_t first, std::span<const std::span<const uint8_t>> images) {
  if (images.empty()) return Error();
  if (first == 0) return Error::New("write page 0: page 0 is the header");
  // The images land back to back, so one of another length would shift every page after it off its
  // offset.
  for (const auto& img : images) {
    if (img.size() != page::kPageSize)
      return Error::Format("write pages from %u: image of %zu bytes", first, img.size());
  }
  Error e = noteWrite(f_->WriteAtV(page::PageOffset(first), images));
  // The range is inclusive: three images from page 5 are named 5..7.
  return Error::Wrap(util::Sprintf("write pages %u..%zu", first, first + images.size() - 1), e);
}

uint32_t File::KeepLength(std::span<const uint8_t> img, uint32_t used) {
  // A length beyond the image cannot be right and is measured afresh.
  if (used == pool::DirtyPage::kUsedUnknown || used > img.size()) used = TrimmedLength(img);
  // At least the first block, zeros or not: every page written keeps its
  // first block allocated, so only what lies beyond it can ever need space
  // again (see Storage::reserveTargets).
  const uint32_t keep = std::max<uint32_t>((used + kBlock - 1) / kBlock * kBlock, kBlock);
  // An image shorter than that is kept whole, so that img.first(keep) stays in bounds.
  return std::min<uint32_t>(keep, static_cast<uint32_t>(img.size()));
}

Error File::ZeroRange(uint64_t offset, uint64_t len) {
  if (len == 0) return Error();
  Error e = noteWrite(f_->PunchHole(offset, len));
  // Success leaves here too; ErrNotSupported alone goes on to writing zeros.
  if (!e.Is(env::ErrNotSupported)) return Error::Wrap("punch " + path_, e);
  static const Bytes zeros(page::kPageSize, 0);
  while (len > 0) {
    // Zeros go out a page at a time at most: 40000 bytes become writes of 16384, 16384 and 7232.
    const uint64_t n = std::min<uint64_t>(len, zeros.size());
    if (Error w = noteWrite(f_->WriteAt(offset, std::span<const uint8_t>(zeros.data(), n)))) return Error::Wrap("write " + path_, w);
    offset += n;
    len -= n;
  }
  return Error();
}

Error File::WritePageSparse(uint32_t pid, std::span<const uint8_t> img, uint64_t fileLen) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  const uint64_t off = page::PageOffset(pid);
  const uint32_t keep = KeepLength(img);
  if (keep > 0) {
    if (Error e = noteWrite(f_->WriteAt(off, img.first(keep)))) return Error::Wrap(util::Sprintf("write page %u", pid), e);
  }
  const uint64_t end = std::min<uint64_t>(off + page::kPageSize, fileLen);
  // The comparison comes before the subtraction because the unsigned difference would wrap when
  // the file ends within the kept part. With 8192 bytes kept and the page wholly inside the file,
  // the last 8192 are zeroed.
  if (off + keep < end) return Error::Wrap(util::Sprintf("write page %u", pid), ZeroRange(off + keep, end - off - keep));
  return Error();
}

Error File::Reserve(uint64_t offset, uint64_t len) {
  Error e = noteWrite(f_->Allocate(offset, len));
  if (e.Is(env::ErrNotSupported)) return Error();
  return Error::Wrap("reserve space in " + path_, e);
}

Error File::SetLength(uint64_t size) { return Error::Wrap("truncate " + path_, noteWrite(f_->Truncate(size))); }

Error File::WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  return Error::Wrap("write " + path_, noteWrite(f_->WriteAtV(offset, pieces)));
}

Error File::WriteHeader(const HeaderPage& h) {
  uint8_t buf[page::kHeaderSize];
  h.Encode(buf);
  return Error::Wrap("write header", noteWrite(f_->WriteAt(0, std::span<const uint8_t>(buf, sizeof buf))));
}

Error File::ReadHeaderBytes(Bytes* out) {
  // The buffer is sized first because its length tells ReadAt how much to read.
  out->assign(page::kHeaderSize, 0);
  return Error::Wrap("read header", f_->ReadAt(0, *out));
}

Error File::ReadHeader(HeaderPage* out) {
  Bytes b;
  if (Error e = ReadHeaderBytes(&b)) return e;
  return HeaderPage::Decode(b, out);
}

Error File::sync() { return Error::Wrap("sync " + path_, f_->Sync()); }

Error File::Size(uint64_t* size) { return f_->Size(size); }

Error File::Lock(bool exclusive) { return f_->Lock(exclusive); }

// The overlay takes ownership of the old file and replaces it in f_, so the pool's callbacks,
// which go through f_, use it as well.
void File::KeepWritesInMemory() { f_ = env::NewOverlayFile(std::move(f_)); }

std::vector<pool::DirtyPage> File::CollectDirty() {
  if (!bp_) return {};
  return bp_->CollectDirty();
}

void File::FlushBufferPool() {
  if (bp_) bp_->Flush();
}

void File::ClearCache() {
  if (bp_) bp_->ClearAll();
}

Error File::Close() {
  if (bp_) bp_->ClearAll();
  // Set before the result is known, so the destructor does not close again after a failed close.
  closed_ = true;
  return f_->Close();
}

}  // namespace orvn::core

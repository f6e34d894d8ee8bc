#include "DB/core/File.h"

namespace orvn::core {

Error File::OpenFile(env::Env* env, const std::string& path, std::unique_ptr<File>* out) {
  std::unique_ptr<env::RandomAccessFile> f;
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
  if (!closed_) (void)f_->Close();
}

void File::InitBufferPool(size_t capacity) {
  bp_ = pool::NewBufferPool(
      capacity, [this](uint32_t pid, std::span<uint8_t> buf) { return readPageDisk(pid, buf); },
      [this](uint32_t pid, std::span<const uint8_t> buf) { return WritePageDirect(pid, buf); });
}

Error File::ReadPage(uint32_t pid, std::span<uint8_t> buf) {
  if (bp_) return bp_->ReadPage(pid, buf);
  return readPageDisk(pid, buf);
}

Error File::ReadPageRef(uint32_t pid, page::PageRef* out) {
  if (bp_) return bp_->ReadPageRef(pid, out);
  auto img = std::make_shared<Bytes>(page::kPageSize);
  if (Error e = readPageDisk(pid, *img)) return e;
  *out = std::move(img);
  return Error();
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
  if (Error e = edit(img)) return e;
  return WritePageDirect(pid, img);
}

Error File::readPageDisk(uint32_t pid, std::span<uint8_t> buf) {
  if (pid == 0) return Error::New("read page 0: page 0 is the header");
  return Error::Wrap(util::Sprintf("read page %u", pid), f_->ReadAt(page::PageOffset(pid, buf.size()), buf));
}

Error File::WritePageDirect(uint32_t pid, std::span<const uint8_t> buf) {
  if (pid == 0) return Error::New("write page 0: page 0 is the header");
  return Error::Wrap(util::Sprintf("write page %u", pid), f_->WriteAt(page::PageOffset(pid, buf.size()), buf));
}

Error File::WritePagesDirect(uint32_t first, std::span<const std::span<const uint8_t>> images) {
  if (images.empty()) return Error();
  if (first == 0) return Error::New("write page 0: page 0 is the header");
  for (const auto& img : images) {
    if (img.size() != page::kPageSize)
      return Error::Format("write pages from %u: image of %zu bytes", first, img.size());
  }
  Error e = f_->WriteAtV(page::PageOffset(first), images);
  return Error::Wrap(util::Sprintf("write pages %u..%zu", first, first + images.size() - 1), e);
}

Error File::WriteHeader(const HeaderPage& h) {
  uint8_t buf[page::kHeaderSize];
  h.Encode(buf);
  return Error::Wrap("write header", f_->WriteAt(0, std::span<const uint8_t>(buf, sizeof buf)));
}

Error File::ReadHeaderBytes(Bytes* out) {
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
  closed_ = true;
  return f_->Close();
}

}  // namespace orvn::core

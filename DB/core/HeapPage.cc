/*
 * Moves whole typed pages between memory and the page service. Making a page only reserves its
 * number and fills in the header; the contents reach the service when Save hands over the encoded
 * image under Hdr.PageID, so that field decides which page is overwritten.
 */
#include "DB/core/HeapPage.h"

#include <cstring>

namespace orvn::core {

util::Bytes HeapPage::Encode() const {
  util::Bytes img(page::kPageSize);
  Info.Hdr.Encode(img.data());
  std::memcpy(img.data() + page::kPageHdrSize, Info.Data, kHeapDataSize);
  return img;
}

util::Error HeapPage::Save() const { return handle->SavePageOwned(Info.Hdr.PageID, Encode()); }

util::Error NewHeapPage(const page::HandleDb& handle, uint8_t type, HeapPage* out) {
  uint32_t pid = handle.NewPage();
  if (pid == 0) return util::Error::New("no page could be allocated");
  out->Info = HeapInfo{};
  out->Info.Hdr.Type = type;
  out->Info.Hdr.PageID = pid;
  out->Info.Hdr.UseSize = page::kPageHdrSize;
  out->handle = &handle;
  return util::Error();
}

util::Error LoadHeapPage(const page::HandleDb& handle, uint32_t pid, HeapPage* out) {
  page::PageRef img;
  if (util::Error e = handle.ReadPageRef(pid, &img)) return e;
  // The header decode and the fixed-size copy below read 16384 bytes in all, so a shorter image is
  // refused first.
  if (img->size() < page::kPageSize) return util::Error::Format("page %u: short image", pid);
  out->Info.Hdr = page::PageHdr::Decode(img->data());
  std::memcpy(out->Info.Data, img->data() + page::kPageHdrSize, kHeapDataSize);
  out->handle = &handle;
  return util::Error();
}

}  // namespace orvn::core

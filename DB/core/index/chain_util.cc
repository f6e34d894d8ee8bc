/*
 * Adds entries to a chain of sorted entry pages in two separate steps that share no state.
 * insertEntrySorted changes only a page image in memory and answers ErrEntryPageFull when there is
 * no room, after which a caller can turn to writeToNewIndexPage. That one allocates, fills and
 * saves a page itself and only then sets the link in the page before it, so a link is not stored
 * ahead of the page it names.
 */
#include "DB/core/index/chain_util.h"

#include <cstring>

#include "DB/core/index/ientry.h"
#include "DB/core/util/util.h"

namespace orvn::index {

Error insertEntrySorted(std::span<uint8_t> image, std::span<const uint8_t> entry) {
  if (image.size() != page::kPageSize) return ErrEntryPageDamaged;
  page::IndexHead head = page::IndexHead::Decode(image.data());
  const uint32_t el = head.EntryLen;
  // The order leaves out the last 4 bytes of an entry, so with a length below 4 the compare length
  // el - 4 would wrap round.
  if (el < 4 || entry.size() != el) return ErrEntryLenMismatch;
  const uint64_t used = page::kIndexHeadSize + static_cast<uint64_t>(head.Count) * el;
  if (used > page::kPageSize) return ErrEntryPageDamaged;
  if (used + el > page::kPageSize) return ErrEntryPageFull;

  uint8_t* area = image.data() + page::kIndexHeadSize;
  uint32_t lo = 0, hi = head.Count;
  // Keys 10, 20, 20, 30 and a new 20: mid 2 gives hi 2, mid 1 gives hi 1, mid 0 gives lo 1, so the
  // new entry goes in front of both equal keys.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (compareEntryKeys(area + static_cast<size_t>(mid) * el, entry.data(), el - 4) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  uint8_t* at = area + static_cast<size_t>(lo) * el;
  std::memmove(at + el, at, static_cast<size_t>(head.Count - lo) * el);
  std::memcpy(at, entry.data(), el);
  util::StoreLE32(image.data() + page::off::kCount, head.Count + 1);
  util::StoreLE32(image.data() + page::off::kUseSize, static_cast<uint32_t>(used + el));
  return Error();
}

Error writeToNewIndexPage(const HandleDb& h, uint32_t& entryPage, std::span<const uint8_t> entry, uint32_t linkFrom) {
  if (entry.empty() || entry.size() > page::kPageSize - page::kIndexHeadSize || entry.size() > 0xffff)
    return ErrEntryLenMismatch;
  uint32_t pid = h.NewPage();
  if (pid == 0) return ErrNoFreePage;

  Bytes img(page::kPageSize, 0);
  page::IndexHead head;
  head.Hdr.Type = page::kPageTypeIndexNode;
  head.Hdr.PageID = pid;
  head.Hdr.UseSize = static_cast<uint32_t>(page::kIndexHeadSize + entry.size());
  head.IndexType = 0;
  head.EntryLen = static_cast<uint16_t>(entry.size());
  head.Count = 1;
  head.IsLeaf = 1;
  head.Encode(img.data());
  std::memcpy(img.data() + page::kIndexHeadSize, entry.data(), entry.size());
  if (Error e = h.SavePageOwned(pid, std::move(img))) return e;

  if (entryPage == 0) {
    entryPage = pid;
    return Error();
  }
  // Nothing but the link reaches the new page: when it cannot be made, give
  // the page back rather than leak it, and report the failure.
  auto unlinked = [&](Error cause) {
    h.FreePage(pid);
    return Error::Wrap(util::Sprintf("link entry page %u from page %u", pid, linkFrom), cause);
  };
  if (linkFrom == 0) return unlinked(ErrNoLinkPage);
  Bytes prev;
  if (Error e = h.ReadCopy(linkFrom, &prev)) return unlinked(e);
  page::PageHdr ph = page::PageHdr::Decode(prev.data());
  if (ph.Type != page::kPageTypeIndexNode || ph.PageID != linkFrom) return unlinked(ErrEntryPageDamaged);
  // The old NextPage is overwritten, so linkFrom must be the last page of the chain; pages behind
  // it would drop out.
  util::StoreLE32(prev.data() + page::off::kNextPage, pid);
  return h.SavePageOwned(linkFrom, std::move(prev));
}

}  // namespace orvn::index

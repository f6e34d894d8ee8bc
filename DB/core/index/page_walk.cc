/*
 * Lists the pages an index occupies by following its chain of entry pages and decoding their
 * entries. entryPageOk checks a page before the walk hands it on, which is what lets
 * entryDataPages read entries without bounds checks of its own. The default CollectPages reports
 * the chain's own pages and no data pages, so a kind that owns those must override it.
 */
#include "DB/core/index/page_walk.h"

#include <unordered_set>

#include "DB/core/index/ientry.h"

namespace orvn::index {

namespace {

bool entryPageOk(const Bytes& img, uint32_t pid) {
  if (img.size() != page::kPageSize) return false;
  const uint8_t* p = img.data();
  if (p[page::off::kType] != page::kPageTypeIndexNode) return false;
  if (util::LoadLE32(p + page::off::kPageID) != pid) return false;
  uint16_t el = util::LoadLE16(p + page::off::kEntryLen);
  // Held in 64 bits so that the product below cannot wrap: 0x80000000 entries of 8 bytes would
  // come to 0 in 32 bits and pass.
  uint64_t n = util::LoadLE32(p + page::off::kCount);
  if (n == 0) return true;
  return el > 4 && n * el <= page::kPageSize - page::kIndexHeadSize;
}

}  // namespace

bool isDataPage(const HandleDb& h, uint32_t pid) {
  if (pid == 0) return false;
  // Only the head: a table dropped whole checks every one of its data pages,
  // which need not be read whole nor cached for that.
  uint8_t head[page::off::kPageID + 4];
  if (h.ReadPage(pid, head)) return false;
  return head[page::off::kType] == page::kPageTypeData && util::LoadLE32(head + page::off::kPageID) == pid;
}

void walkEntryChain(const HandleDb& h, uint32_t first, const std::function<void(uint32_t, const Bytes&)>& onPage) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t pid = first; pid != 0 && seen.insert(pid).second;) {
    page::PageRef ref;
    if (h.ReadPageRef(pid, &ref) || !ref || !entryPageOk(*ref, pid)) return;
    onPage(pid, *ref);
    pid = util::LoadLE32(ref->data() + page::off::kNextPage);
  }
}

std::vector<uint32_t> entryDataPages(const Bytes& img) {
  std::vector<uint32_t> out;
  const uint8_t* p = img.data();
  uint16_t el = util::LoadLE16(p + page::off::kEntryLen);
  uint32_t n = util::LoadLE32(p + page::off::kCount);
  for (uint32_t i = 0; i < n; i++) {
    // With 12-byte entries, entry 2 has its page number at bytes 32..35 after the head (2 * 12 +
    // 12 - 4).
    uint32_t dp = util::LoadBE32(p + page::kIndexHeadSize + static_cast<size_t>(i) * el + el - 4);
    if (dp != 0) out.push_back(dp);
  }
  return out;
}

void IndexHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  walkEntryChain(h, entryPage, [&](uint32_t pid, const Bytes&) { out->push_back(pid); });
}

}  // namespace orvn::index

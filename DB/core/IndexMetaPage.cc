/*
 * Keeps a table's index records in step between the chain of catalogue pages and the list metas in
 * memory. Init fills metas from the chain, CreateIndex appends to the page named by lastPageID and
 * then to metas, and saveMeta writes a changed record back into its slot. Look-ups by name read
 * metas alone. The map from secondary to primary index is derived from the order of metas, so Init
 * and CreateIndex drop it and the next look-up builds it again.
 */
#include "DB/core/IndexMetaPage.h"

#include <cstring>
#include <unordered_set>

#include "DB/core/index/registry.h"

namespace orvn::core {

using page::kPageHdrSize;
using page::kPageSize;

IndexMeta IndexMeta::Decode(const uint8_t* p) {
  IndexMeta m;
  std::memcpy(m.IndexName.data(), p, kNameSize);
  m.IndexType = p[24];
  m.FieldCnt = p[25];
  std::memcpy(m.FieldIDs.data(), p + 26, kMaxFields);
  m.EntryPage = util::LoadLE32(p + 44);
  m.PrevMetaID = util::LoadLE32(p + 48);
  m.NextMetaID = util::LoadLE32(p + 52);
  m.Flag = p[56];
  return m;
}

void IndexMeta::Encode(uint8_t* p) const {
  // Clears bytes 42, 43 and 57 to 59, which none of the stores below cover.
  std::memset(p, 0, kSize);
  std::memcpy(p, IndexName.data(), kNameSize);
  p[24] = IndexType;
  p[25] = FieldCnt;
  std::memcpy(p + 26, FieldIDs.data(), kMaxFields);
  util::StoreLE32(p + 44, EntryPage);
  util::StoreLE32(p + 48, PrevMetaID);
  util::StoreLE32(p + 52, NextMetaID);
  p[56] = Flag;
}

namespace {

// A catalogue page we may read records from: its header says it is one, and
// its UseSize lies within the page.
bool validCataloguePage(const Bytes& img, uint32_t pid) {
  // The size comes first because the header decode needs the bytes. The PageID test catches a link
  // to a page that was stored under another number, and the upper bound on UseSize keeps the
  // record loops inside the image.
  if (img.size() < kPageSize) return false;
  page::PageHdr h = page::PageHdr::Decode(img.data());
  return h.Type == page::kPageTypeIndexCatalogue && h.PageID == pid && h.UseSize >= kPageHdrSize &&
         h.UseSize <= kPageSize;
}

}  // namespace

void IndexMetaPage::Init(uint32_t pageID) {
  hdrSize = kPageHdrSize;
  metaSize = IndexMeta::kSize;
  metas.clear();
  primaryLink.reset();
  dropPrimaryCache();
  hdr = page::PageHdr{};
  hdr.Type = page::kPageTypeIndexCatalogue;
  // Zero here is how CreateIndex recognises a table without a catalogue page.
  hdr.PageID = pageID;
  lastPageID = 0;
  loadDamage = Error();

  std::unordered_set<uint32_t> seen;
  uint32_t pid = pageID;
  while (pid != 0 && seen.insert(pid).second) {
    // Set before the page is checked: after damage, CreateIndex then meets the same bad page and
    // refuses, instead of appending to an earlier page and perhaps replacing its link to the rest
    // of the chain.
    lastPageID = pid;
    page::PageRef img;
    if (Error e = handle->ReadPageRef(pid, &img)) {
      loadDamage = Error::Wrap(util::Sprintf("page %u: index catalogue page cannot be read (%s)", pid,
                                             e.message().c_str()),
                               page::ErrCorrupt);
      return;
    }
    if (!img || !validCataloguePage(*img, pid)) {
      loadDamage = Error::Wrap(util::Sprintf("page %u: not an index catalogue page", pid), page::ErrCorrupt);
      return;
    }
    const uint8_t* p = img->data();
    uint32_t use = util::LoadLE32(p + page::off::kUseSize);
    // With UseSize 140 this reads the records at 20 and 80 and stops, since 140 + 60 lies past the
    // end. A trailing piece shorter than a record is ignored.
    for (uint32_t off = hdrSize; off + metaSize <= use; off += metaSize) {
      if (!util::IsHighBitSet(p[off + 56])) metas.push_back(IndexMeta::Decode(p + off));
    }
    pid = util::LoadLE32(p + page::off::kNextPage);
  }
}

Error IndexMetaPage::InitHeader(uint32_t pageID, Bytes* image) {
  Bytes img(kPageSize, 0);
  page::PageHdr h;
  h.Type = page::kPageTypeIndexCatalogue;
  h.PageID = pageID;
  h.UseSize = kPageHdrSize;
  h.Encode(img.data());
  // A caller that wants the image goes on to edit it, so it gets a copy; otherwise the buffer
  // itself is given away.
  if (image) {
    *image = img;
    return handle->SavePage(pageID, img);
  }
  return handle->SavePageOwned(pageID, std::move(img));
}

Error IndexMetaPage::CreateIndex(std::string_view name, uint8_t indexType, std::span<const uint8_t> fieldIDs,
                                 IndexMeta* out) {
  if (fieldIDs.empty() || fieldIDs.size() > IndexMeta::kMaxFields) return ErrIndexFieldCount;
  if (name.size() > IndexMeta::kNameSize) return ErrIndexNameTooLong;
  if (Error e = CheckName(name)) return e;
  if (!index::Compose().GetHandler(indexType)) return ErrUnknownIndexType;
  if (findIndexMetaByName(name)) return ErrIndexExists;

  IndexMeta m;
  std::copy(name.begin(), name.end(), m.IndexName.begin());
  m.IndexType = indexType;
  m.FieldCnt = static_cast<uint8_t>(fieldIDs.size());
  std::memcpy(m.FieldIDs.data(), fieldIDs.data(), fieldIDs.size());

  // The page the record goes on. Everything that can fail is checked before
  // anything is written, so a refusal leaves the catalogue as it was.
  Bytes img;
  uint32_t writePid = 0;
  uint32_t oldPid = 0;  // full page to link to a new one, 0 for none
  Bytes oldImg;
  if (hdr.PageID == 0) {
    writePid = handle->NewPage();
    if (writePid == 0) return Error::New("index catalogue: no page available");
    if (Error e = InitHeader(writePid, &img)) return e;
    hdr.PageID = writePid;
    lastPageID = writePid;
  } else {
    if (Error e = handle->ReadCopy(lastPageID, &img)) {
      return Error::Wrap(util::Sprintf("index catalogue page %u", lastPageID), e);
    }
    if (!validCataloguePage(img, lastPageID)) {
      return Error::Format("index catalogue page %u is damaged", lastPageID);
    }
    writePid = lastPageID;
    // A page with 271 records has UseSize 16280 and takes one more; with 272 it is 16340, and
    // 16400 would exceed 16384, so a new page is chained on.
    if (util::LoadLE32(img.data() + page::off::kUseSize) + metaSize > kPageSize) {
      uint32_t np = handle->NewPage();
      if (np == 0) return Error::New("index catalogue: no page available");
      oldPid = writePid;
      oldImg = std::move(img);
      // The new page is stored before the full one links to it, so a failure here leaves the chain
      // ending where it did.
      if (Error e = InitHeader(np, &img)) return e;
      util::StoreLE32(oldImg.data() + page::off::kNextPage, np);
      if (Error e = handle->SavePageOwned(oldPid, std::move(oldImg))) return e;
      writePid = np;
      lastPageID = np;
    }
  }

  // UseSize doubles as the offset of the next free slot: 20 on an empty page, 80 after one record.
  uint32_t off = util::LoadLE32(img.data() + page::off::kUseSize);
  m.Encode(img.data() + off);
  util::StoreLE32(img.data() + page::off::kUseSize, off + metaSize);
  if (Error e = handle->SavePageOwned(writePid, std::move(img))) return e;
  // Joins the list only once its page was saved, so a failed save leaves no index in memory that
  // the catalogue page lacks.
  metas.push_back(m);
  // A map built before would leave the new index without its primary.
  primaryLink.reset();
  if (out) *out = m;
  return Error();
}

// Records carry no position, so the slot is found by walking the chain and comparing names.
Error IndexMetaPage::saveMeta(const IndexMeta& meta) {
  const std::string want = meta.Name();
  std::unordered_set<uint32_t> seen;
  uint32_t pid = hdr.PageID;
  while (pid != 0 && seen.insert(pid).second) {
    page::PageRef ref;
    if (Error e = handle->ReadPageRef(pid, &ref)) return e;
    if (!validCataloguePage(*ref, pid)) return Error::Format("index catalogue page %u is damaged", pid);
    const uint8_t* p = ref->data();
    uint32_t use = util::LoadLE32(p + page::off::kUseSize);
    for (uint32_t off = hdrSize; off + metaSize <= use; off += metaSize) {
      if (util::BytesToString(p + off, IndexMeta::kNameSize) != want) continue;
      Bytes img(ref->begin(), ref->end());
      meta.Encode(img.data() + off);
      return handle->SavePageOwned(pid, std::move(img));
    }
    pid = util::LoadLE32(p + page::off::kNextPage);
  }
  return Error();
}

// One pass in creation order, remembering the last primary kind seen: for time T, secondary A,
// primary P, secondary B it maps A to T and B to P. A secondary with no such index before it gets
// no entry.
void IndexMetaPage::buildPrimaryLink() {
  if (primaryLink) return;
  primaryLink.emplace();
  std::string primary;
  for (const IndexMeta& m : metas) {
    if (m.Deleted()) continue;
    if (page::IsPrimaryKind(m.IndexType)) {
      primary = m.Name();
    } else if (!primary.empty()) {
      (*primaryLink)[m.Name()] = primary;
    }
  }
}

// The map holds names, which are resolved to a record on each call. Null for an unknown name, for
// a primary kind and for a secondary without an entry.
IndexMeta* IndexMetaPage::getPrimaryFor(std::string_view name) {
  buildPrimaryLink();
  auto it = primaryLink->find(std::string(name));
  if (it == primaryLink->end()) return nullptr;
  return findIndexMetaByName(it->second);
}

// Returns the record inside metas, not a copy, so a change made through the pointer is seen by
// later look-ups but reaches the page only through saveMeta.
IndexMeta* IndexMetaPage::findIndexMetaByName(std::string_view name) {
  for (IndexMeta& m : metas) {
    if (m.Deleted()) continue;
    if (m.Name() == name) return &m;
  }
  return nullptr;
}

}  // namespace orvn::core

// The catalogue's row operations: key extraction and the upkeep of every
// index of a table on insert, delete and update.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "DB/core/IndexMetaPage.h"
#include "DB/core/Table.h"
#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/datapage.h"
#include "DB/core/index/page_walk.h"
#include "DB/core/index/primary_handler.h"
#include "DB/core/index/registry.h"

namespace orvn::core {

namespace {

using datapage::DataPage;
using index::IndexHandler;

bool isPrimaryKind(uint8_t type) { return type == page::kIndexPrimary || type == page::kIndexTime; }

IndexHandler* handlerFor(const IndexMeta& m) { return index::Compose().GetHandler(m.IndexType); }

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- time index pages (entry pages whose entries end in a data page id) ----

// Every data page a time index names, once each, in entry order.
std::vector<uint32_t> timeDataPages(const page::HandleDb& h, uint32_t first) {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  index::walkEntryChain(h, first, [&](uint32_t, const Bytes& img) {
    for (uint32_t dp : index::entryDataPages(img)) {
      if (seen.insert(dp).second) out.push_back(dp);
    }
  });
  return out;
}

// The live row with primary id `pk` on one of the pages, copied out.
std::optional<Bytes> findOnPages(const page::HandleDb& h, const std::vector<uint32_t>& pages, uint64_t pk) {
  Bytes pkBE = util::EncodeBE64(pk);
  for (uint32_t dp : pages) {
    DataPage page;
    if (DataPage::Load(h, dp, &page) || page.Count() == 0 || page.MinPK() > pk || page.MaxPK() < pk) continue;
    if (auto row = page.ViewRowByPK(pkBE)) return Bytes(row->begin(), row->end());
  }
  return std::nullopt;
}

}  // namespace

template <class F>
Error IndexMetaPage::withEntryPage(IndexMeta& meta, F&& f) {
  uint32_t ep = meta.EntryPage;
  Error err = f(ep);
  if (ep != meta.EntryPage) {
    meta.EntryPage = ep;
    Error saved = saveMeta(meta);
    if (!err) err = saved;
  }
  return err;
}

std::optional<IndexMetaPage::Key> IndexMetaPage::extractIndexKey(std::span<const uint8_t> row, const IndexMeta& meta,
                                                                 const Fields& fields, uint8_t /*activeVersion*/,
                                                                 const Versions& versions) {
  if (meta.FieldCnt == 0 || row.empty()) return std::nullopt;
  const SchemaVersion* v = nullptr;
  for (const auto& sv : versions) {
    if (sv.Version == row[0]) {
      v = &sv;
      break;
    }
  }
  if (!v) return std::nullopt;
  const uint8_t want = meta.FieldIDs[0];
  size_t off = 1;
  for (uint8_t idx : v->FieldIndices) {
    const size_t width = idx < fields.size() ? types::GetSize(fields[idx].FieldType) : 0;
    if (idx == want) {
      if (off + width > row.size()) return std::nullopt;
      return row.subspan(off, width);
    }
    off += width;
  }
  return std::nullopt;
}

IndexMeta* IndexMetaPage::primaryMeta() {
  for (IndexMeta& m : metas) {
    if (!m.Deleted() && isPrimaryKind(m.IndexType)) return &m;
  }
  return nullptr;
}

void IndexMetaPage::dropPrimaryCache() {
  primaryDPs.clear();
  primaryRanges.clear();
  primaryRangesLoaded = false;
}

void IndexMetaPage::loadPrimaryRanges(const IndexMeta& primary) {
  dropPrimaryCache();
  for (uint32_t dp : btree::GetDataPageIDs(*handle, primary.EntryPage)) {
    DataPage page;
    if (DataPage::Load(*handle, dp, &page) || page.Count() == 0 || page.AllDeleted()) continue;
    primaryRanges.push_back(PKRange{page.MinPK(), page.MaxPK(), dp});
  }
  std::stable_sort(primaryRanges.begin(), primaryRanges.end(),
                   [](const PKRange& a, const PKRange& b) { return a.minPK < b.minPK; });
  primaryDPs.reserve(primaryRanges.size());
  for (const PKRange& r : primaryRanges) primaryDPs.push_back(r.pageID);
  primaryRangesLoaded = true;
}

void IndexMetaPage::notePrimaryInsert(const IndexMeta& primary, Key key, uint64_t pk) {
  if (!primaryRangesLoaded) return;
  std::optional<uint32_t> dp;
  if (primary.IndexType == page::kIndexPrimary) dp = btree::BTreePKSearch(primary.EntryPage, key, *handle);
  if (!dp) {
    dropPrimaryCache();
    return;
  }
  auto it = std::upper_bound(primaryRanges.begin(), primaryRanges.end(), pk,
                             [](uint64_t v, const PKRange& r) { return v < r.minPK; });
  size_t at = static_cast<size_t>(it - primaryRanges.begin());
  primaryRanges.insert(it, PKRange{pk, pk, *dp});
  primaryDPs.insert(primaryDPs.begin() + static_cast<std::ptrdiff_t>(at), *dp);
}

void IndexMetaPage::notePrimaryDelete(uint64_t pk) {
  if (!primaryRangesLoaded) return;
  auto it = std::upper_bound(primaryRanges.begin(), primaryRanges.end(), pk,
                             [](uint64_t v, const PKRange& r) { return v < r.minPK; });
  if (it != primaryRanges.begin() && std::prev(it)->minPK == pk && std::prev(it)->maxPK == pk) {
    size_t at = static_cast<size_t>(std::prev(it) - primaryRanges.begin());
    primaryRanges.erase(std::prev(it));
    primaryDPs.erase(primaryDPs.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  // The page held other rows too: its range would be wrong; build afresh.
  dropPrimaryCache();
}

Error IndexMetaPage::InsertRow(const Fields& fields, uint64_t pk, std::span<const uint8_t> row, uint8_t activeVersion,
                               const Versions& versions) {
  IndexMeta* primary = primaryMeta();
  std::optional<Key> primaryKey;
  for (IndexMeta& m : metas) {
    if (m.Deleted()) continue;
    IndexHandler* h = handlerFor(m);
    if (!h) continue;
    auto key = extractIndexKey(row, m, fields, activeVersion, versions);
    if (!key) continue;
    if (&m == primary) primaryKey = key;
    if (Error e = withEntryPage(m, [&](uint32_t& ep) { return h->Insert(*handle, ep, *key, pk, row, key->size()); })) {
      dropPrimaryCache();
      return e;
    }
  }
  if (primary && primaryKey) {
    notePrimaryInsert(*primary, *primaryKey, pk);
  } else if (primary) {
    dropPrimaryCache();
  }
  return Error();
}

std::optional<Bytes> IndexMetaPage::SearchByIndex(std::string_view name, Key key, const Fields& fields) {
  IndexMeta* m = findIndexMetaByName(name);
  IndexHandler* h = m ? handlerFor(*m) : nullptr;
  if (!h) return std::nullopt;
  auto found = h->Search(*handle, m->EntryPage, key, key.size());
  if (!found) return std::nullopt;
  if (isPrimaryKind(m->IndexType)) return found;
  if (found->size() < 8) return std::nullopt;
  return ResolveByPK(util::LoadBE64(found->data()), fields);
}

std::optional<Bytes> IndexMetaPage::ResolveByPK(uint64_t pk, const Fields& /*fields*/) {
  IndexMeta* pm = primaryMeta();
  if (!pm) return std::nullopt;
  if (pm->IndexType == page::kIndexTime) return findOnPages(*handle, timeDataPages(*handle, pm->EntryPage), pk);

  const Bytes pkBE = util::EncodeBE64(pk);
  // Rows whose key field holds their primary id (every row the typed layer
  // writes) are found through the tree itself, without building the page
  // map, which reads every data page. A primary id belongs to one row, so
  // the live row with this id on the page the tree names is the row the map
  // would find; anything else falls through to the map.
  if (!primaryRangesLoaded && pm->EntryPage != 0) {
    if (std::optional<uint32_t> dp = btree::BTreePKSearch(pm->EntryPage, pkBE, *handle)) {
      DataPage page;
      if (!DataPage::Load(*handle, *dp, &page)) {
        if (auto row = page.ViewRowByPK(pkBE)) return Bytes(row->begin(), row->end());
      }
    }
  }
  // A cached range may name a page that no longer holds the row (the index
  // was changed behind the catalogue's back): then build the cache afresh
  // and look once more.
  for (int attempt = 0; attempt < 2; attempt++) {
    const bool fresh = !primaryRangesLoaded;
    if (fresh) loadPrimaryRanges(*pm);
    auto it = std::upper_bound(primaryRanges.begin(), primaryRanges.end(), pk,
                               [](uint64_t v, const PKRange& r) { return v < r.minPK; });
    if (it == primaryRanges.begin() || std::prev(it)->maxPK < pk) return std::nullopt;
    DataPage page;
    if (!DataPage::Load(*handle, std::prev(it)->pageID, &page)) {
      if (auto row = page.ViewRowByPK(pkBE)) return Bytes(row->begin(), row->end());
    }
    if (fresh) return std::nullopt;
    dropPrimaryCache();
  }
  return std::nullopt;
}

Error IndexMetaPage::removeRow(IndexMeta& holder, uint64_t pk, std::span<const uint8_t> row, const Fields& fields,
                               uint8_t activeVersion, const Versions& versions) {
  IndexHandler* h = handlerFor(holder);
  if (!h) return page::ErrNotFound;
  auto key = extractIndexKey(row, holder, fields, activeVersion, versions);
  return withEntryPage(holder, [&](uint32_t& ep) -> Error {
    if (key) return h->DeleteWithPK(*handle, ep, *key, pk);
    if (auto* ph = dynamic_cast<index::PrimaryHandler*>(h)) return ph->DeleteByPK(*handle, ep, pk);
    return page::ErrNotFound;
  });
}

Error IndexMetaPage::DeleteByKey(std::string_view name, Key key, const Fields& fields, uint8_t activeVersion,
                                 const Versions& versions) {
  buildPrimaryLink();
  IndexMeta* m = findIndexMetaByName(name);
  IndexHandler* h = m ? handlerFor(*m) : nullptr;
  if (!h) return page::ErrNotFound;

  // First the stored row: it gives the primary id and every index's key.
  std::optional<Bytes> stored;
  IndexMeta* holder = nullptr;
  if (isPrimaryKind(m->IndexType)) {
    holder = m;
    stored = h->Search(*handle, m->EntryPage, key, key.size());
    if (!stored || stored->size() < 8) {
      // Not reachable through the index's look-up: its own delete, with the
      // walk over every data page, is the last resort.
      dropPrimaryCache();
      return withEntryPage(*m, [&](uint32_t& ep) { return h->Delete(*handle, ep, key, key.size()); });
    }
  } else {
    auto pkBytes = h->Search(*handle, m->EntryPage, key, key.size());
    if (!pkBytes || pkBytes->size() < 8) return page::ErrNotFound;
    const uint64_t pk = util::LoadBE64(pkBytes->data());
    holder = primaryMeta();
    if (holder) stored = ResolveByPK(pk, fields);
    if (!stored || stored->size() < 8) {
      // The entry names a row the table no longer holds: drop the stale
      // entry, but no row was deleted.
      (void)withEntryPage(*m, [&](uint32_t& ep) { return h->DeleteWithPK(*handle, ep, key, pk); });
      return page::ErrNotFound;
    }
  }

  const uint64_t pk = util::LoadBE64(stored->data());
  const std::span<const uint8_t> row = std::span<const uint8_t>(*stored).subspan(8);

  // The row's own entry in every index that maps keys to rows...
  for (IndexMeta& o : metas) {
    if (o.Deleted() || isPrimaryKind(o.IndexType)) continue;
    IndexHandler* oh = handlerFor(o);
    if (!oh) continue;
    auto k = extractIndexKey(row, o, fields, activeVersion, versions);
    if (!k) continue;
    // An index that lacks the entry has nothing to remove.
    (void)withEntryPage(o, [&](uint32_t& ep) { return oh->DeleteWithPK(*handle, ep, *k, pk); });
    // The entry the row was found through, should it not match the row.
    if (&o == m && !sameBytes(*k, key)) {
      (void)withEntryPage(o, [&](uint32_t& ep) { return oh->DeleteWithPK(*handle, ep, key, pk); });
    }
  }
  // ...then the row itself from every structure that keeps rows; the one
  // that was searched gives the answer.
  Error result;
  for (IndexMeta& o : metas) {
    if (o.Deleted() || !isPrimaryKind(o.IndexType)) continue;
    Error e = removeRow(o, pk, row, fields, activeVersion, versions);
    if (&o == holder) result = e;
  }
  if (result) {
    dropPrimaryCache();
  } else {
    notePrimaryDelete(pk);
  }
  return result;
}

Error IndexMetaPage::UpdateByKey(std::string_view /*name*/, Key /*key*/, std::span<const uint8_t> newRow, uint64_t pk,
                                 const Fields& fields, uint8_t activeVersion, const Versions& versions,
                                 std::optional<std::span<const uint8_t>> oldRow, bool* rowReplaced) {
  if (rowReplaced) *rowReplaced = false;
  buildPrimaryLink();
  std::optional<Bytes> oldStored;
  if (!oldRow) {
    oldStored = ResolveByPK(pk, fields);
    if (oldStored && oldStored->size() >= 8) oldRow = std::span<const uint8_t>(*oldStored).subspan(8);
  }

  // The stored row first: when it is refused nothing else may move.
  const Bytes pkBE = util::EncodeBE64(pk);
  if (IndexMeta* pm = primaryMeta()) {
    if (IndexHandler* h = handlerFor(*pm)) {
      auto k = extractIndexKey(newRow, *pm, fields, activeVersion, versions);
      Key use = k ? *k : Key(pkBE);
      if (Error e = withEntryPage(*pm, [&](uint32_t& ep) { return h->Update(*handle, ep, use, newRow, pk, use.size()); })) {
        return e;
      }
      if (rowReplaced) *rowReplaced = true;
    }
  }

  Error first;
  for (IndexMeta& o : metas) {
    if (o.Deleted() || isPrimaryKind(o.IndexType)) continue;
    IndexHandler* h = handlerFor(o);
    if (!h) continue;
    auto nk = extractIndexKey(newRow, o, fields, activeVersion, versions);
    std::optional<Key> ok = oldRow ? extractIndexKey(*oldRow, o, fields, activeVersion, versions) : std::nullopt;
    if (nk && ok && sameBytes(*nk, *ok)) continue;
    Error e = withEntryPage(o, [&](uint32_t& ep) -> Error {
      if (nk && ok) {
        // New pair in first: should it be refused the row keeps its old one.
        if (Error ie = h->Insert(*handle, ep, *nk, pk, newRow, nk->size())) return ie;
        return h->DeleteWithPK(*handle, ep, *ok, pk);
      }
      if (nk) {
        // The old key is unknown: let the handler find the row's entry, and
        // enter the row when it has none.
        Error ue = h->Update(*handle, ep, *nk, newRow, pk, nk->size());
        if (ue == page::ErrNotFound) ue = h->Insert(*handle, ep, *nk, pk, newRow, nk->size());
        return ue;
      }
      return h->DeleteWithPK(*handle, ep, *ok, pk);
    });
    if (e && !first) first = Error::Wrap(util::Sprintf("index %s", o.Name().c_str()), e);
  }
  return first;
}

Error IndexMetaPage::FillIndex(std::string_view name, const Fields& fields, uint8_t activeVersion,
                               const Versions& versions) {
  IndexMeta* m = findIndexMetaByName(name);
  IndexHandler* h = m ? handlerFor(*m) : nullptr;
  if (!h || isPrimaryKind(m->IndexType)) return Error();
  IndexMeta* pm = primaryMeta();
  IndexHandler* ph = pm ? handlerFor(*pm) : nullptr;
  if (!ph) return Error();
  for (uint32_t dp : ph->GetDataPageIDs(*handle, pm->EntryPage)) {
    DataPage page;
    if (DataPage::Load(*handle, dp, &page)) continue;
    for (const Bytes& stored : page.GetAllRows()) {
      if (stored.size() < 8) continue;
      const uint64_t pk = util::LoadBE64(stored.data());
      const std::span<const uint8_t> row = std::span<const uint8_t>(stored).subspan(8);
      auto k = extractIndexKey(row, *m, fields, activeVersion, versions);
      if (!k) continue;
      if (Error e = withEntryPage(*m, [&](uint32_t& ep) { return h->Insert(*handle, ep, *k, pk, row, k->size()); })) {
        return e;
      }
    }
  }
  return Error();
}

Error IndexMetaPage::LargestPrimaryID(uint64_t* out) {
  *out = 0;
  IndexMeta* pm = primaryMeta();
  if (!pm || pm->EntryPage == 0) return Error();
  if (pm->IndexType == page::kIndexTime) {
    for (uint32_t dp : timeDataPages(*handle, pm->EntryPage)) {
      DataPage page;
      if (Error e = DataPage::Load(*handle, dp, &page)) return e;
      if (page.Count() > 0) *out = std::max(*out, page.MaxPK());
    }
    return Error();
  }
  // The last key of the rightmost leaf that holds one.
  std::unordered_set<uint32_t> seen;
  const uint32_t rightmost = btree::BTreeFindRightmostLeaf(pm->EntryPage, *handle);
  if (rightmost == 0) return Error::Format("primary index %s: no leaf reached from page %u", pm->Name().c_str(),
                                           pm->EntryPage);
  for (uint32_t pid = rightmost; pid != 0 && seen.insert(pid).second;) {
    auto leaf = btree::btLoadShared(*handle, pid);
    if (!leaf || !leaf->isLeaf()) return Error::Format("primary index %s: leaf page %u cannot be read",
                                                      pm->Name().c_str(), pid);
    if (leaf->count() > 0) {
      *out = util::LoadBE64(leaf->entry(leaf->count() - 1));
      return Error();
    }
    pid = leaf->prePage();
  }
  return Error();
}

void IndexMetaPage::CollectPages(std::vector<uint32_t>* out) {
  for (const IndexMeta& m : metas) {
    if (IndexHandler* h = handlerFor(m)) h->CollectPages(*handle, m.EntryPage, out);
    if (m.IndexType == page::kIndexTime) {
      // Entry pages and data pages by their layout, so that nothing is left
      // behind whatever the handler lists.
      index::walkEntryChain(*handle, m.EntryPage, [&](uint32_t pid, const Bytes&) { out->push_back(pid); });
      for (uint32_t dp : timeDataPages(*handle, m.EntryPage)) {
        if (index::isDataPage(*handle, dp)) out->push_back(dp);
      }
    }
  }
  std::unordered_set<uint32_t> seen;
  for (uint32_t pid = hdr.PageID; pid != 0 && seen.insert(pid).second;) {
    page::PageRef ref;
    if (handle->ReadPageRef(pid, &ref) || !ref || ref->size() != page::kPageSize) return;
    const uint8_t* p = ref->data();
    if (p[page::off::kType] != page::kPageTypeIndexCatalogue || util::LoadLE32(p + page::off::kPageID) != pid) return;
    out->push_back(pid);
    pid = util::LoadLE32(p + page::off::kNextPage);
  }
}

}  // namespace orvn::core

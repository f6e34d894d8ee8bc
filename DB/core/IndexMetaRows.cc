// The catalogue's row operations: key extraction and the upkeep of every
// index of a table on insert, delete and update. Indexes are reached only
// through their handlers.
#include <algorithm>
#include <unordered_set>

#include "DB/core/IndexMetaPage.h"
#include "DB/core/table_state.h"
#include "DB/core/index/btree_handler.h"
#include "DB/core/index/registry.h"

namespace orvn::core {

namespace {

using index::IndexHandler;

IndexHandler* handlerFor(const IndexMeta& m) { return index::Compose().GetHandler(m.IndexType); }

// The handler that enters keys into index `m` of a table whose primary index
// is `primary` (none: the table has none). A packed table's secondary trees
// split their leaves at the end of runs (btree::SBTSplit::kAtRunEnd), so that
// rows arriving in id order leave them full rather than half full; the trees
// of other tables split as the file format always has, page for page.
IndexHandler* writerFor(const IndexMeta& m, const IndexMeta* primary) {
  static index::BTreeHandler runEnd(btree::SBTSplit::kAtRunEnd);
  if (primary != nullptr && primary->IndexType == page::kIndexPrimaryPacked &&
      (m.IndexType == page::kIndexSecondary || m.IndexType == page::kIndexSecondaryBTree)) {
    return &runEnd;
  }
  return handlerFor(m);
}

// The live row with primary id `pk` on one of the index's data pages, looked
// for page by page; a page whose ids cannot include it is not searched.
std::optional<Bytes> findOnDataPages(IndexHandler& h, const page::HandleDb& handle, uint32_t entryPage, uint64_t pk) {
  for (uint32_t dp : h.GetDataPageIDs(handle, entryPage)) {
    std::optional<index::DataPageIDs> ids = h.ReadDataPageIDs(handle, dp);
    if (!ids || ids->minPK > pk || ids->maxPK < pk) continue;
    if (auto row = h.ReadDataPageRow(handle, dp, pk)) return row;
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
    if (!m.Deleted() && page::IsPrimaryKind(m.IndexType)) return &m;
  }
  return nullptr;
}

void IndexMetaPage::dropPrimaryCache() {
  primaryDPs.clear();
  primaryRanges.clear();
  primaryRangesLoaded = false;
}

void IndexMetaPage::loadPrimaryRanges(IndexHandler& h, const IndexMeta& primary) {
  dropPrimaryCache();
  // A page that cannot be read has no range here; a map kept without it
  // would answer "no such row" for its rows from then on, where every look-up
  // must meet the damage (and report it) again.
  bool complete = true;
  for (uint32_t dp : h.GetDataPageIDs(*handle, primary.EntryPage)) {
    std::optional<index::DataPageIDs> ids = h.ReadDataPageIDs(*handle, dp);
    if (!ids) complete = false;
    if (!ids || !ids->live) continue;
    primaryRanges.push_back(PKRange{ids->minPK, ids->maxPK, dp});
  }
  std::stable_sort(primaryRanges.begin(), primaryRanges.end(),
                   [](const PKRange& a, const PKRange& b) { return a.minPK < b.minPK; });
  primaryDPs.reserve(primaryRanges.size());
  for (const PKRange& r : primaryRanges) primaryDPs.push_back(r.pageID);
  primaryRangesLoaded = complete;
}

void IndexMetaPage::notePrimaryInsert(uint64_t pk, uint32_t dataPage) {
  if (!primaryRangesLoaded) return;
  // Only a page that holds this row alone has the range [pk, pk].
  if (dataPage == 0) {
    dropPrimaryCache();
    return;
  }
  auto it = std::upper_bound(primaryRanges.begin(), primaryRanges.end(), pk,
                             [](uint64_t v, const PKRange& r) { return v < r.minPK; });
  size_t at = static_cast<size_t>(it - primaryRanges.begin());
  primaryRanges.insert(it, PKRange{pk, pk, dataPage});
  primaryDPs.insert(primaryDPs.begin() + static_cast<std::ptrdiff_t>(at), dataPage);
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
  // The data page that took the row, when it holds the row alone.
  uint32_t primaryPage = 0;
  for (IndexMeta& m : metas) {
    if (m.Deleted()) continue;
    IndexHandler* h = writerFor(m, primary);
    if (!h) continue;
    auto key = extractIndexKey(row, m, fields, activeVersion, versions);
    if (!key) continue;
    index::InsertResult placed;
    if (Error e = withEntryPage(
            m, [&](uint32_t& ep) { return h->InsertAndLocate(*handle, ep, *key, pk, row, key->size(), &placed); })) {
      dropPrimaryCache();
      return e;
    }
    if (&m == primary && h->OneRowPerDataPage()) primaryPage = placed.dataPage;
  }
  if (primary) notePrimaryInsert(pk, primaryPage);
  return Error();
}

std::optional<Bytes> IndexMetaPage::SearchByIndex(std::string_view name, Key key, const Fields& fields) {
  IndexMeta* m = findIndexMetaByName(name);
  IndexHandler* h = m ? handlerFor(*m) : nullptr;
  if (!h) return std::nullopt;
  auto found = h->Search(*handle, m->EntryPage, key, key.size());
  if (!found) return std::nullopt;
  if (page::IsPrimaryKind(m->IndexType)) return found;
  if (found->size() < 8) return std::nullopt;
  return ResolveByPK(util::LoadBE64(found->data()), fields);
}

std::optional<Bytes> IndexMetaPage::ResolveByPK(uint64_t pk, const Fields& /*fields*/) {
  IndexMeta* pm = primaryMeta();
  IndexHandler* h = pm ? handlerFor(*pm) : nullptr;
  if (!h) return std::nullopt;
  if (!h->OneRowPerDataPage()) {
    // A table keyed by its first field gives every row its key as primary
    // id, but for the one row keyed 0; where the index finds any key it
    // holds (the packed layout), those two look-ups are the whole search.
    if (page::IsKeyedPrimaryKind(pm->IndexType) && h->KeyLookupComplete()) {
      if (pm->EntryPage == 0) return std::nullopt;
      if (auto row = h->SearchWithPK(*handle, pm->EntryPage, util::EncodeBE64(pk), pk)) return row;
      return h->SearchWithPK(*handle, pm->EntryPage, util::EncodeBE64(0), pk);
    }
    // Where rows share data pages (the time index) their id ranges overlap,
    // and the pages are searched one by one.
    return findOnDataPages(*h, *handle, pm->EntryPage, pk);
  }

  // Rows whose key field holds their primary id (every row the typed layer
  // writes) are found through the index itself, without building the page
  // map, which reads every data page. A primary id belongs to one row, so
  // the live row with this id under the key is the row the map would find;
  // anything else falls through to the map.
  if (!primaryRangesLoaded && pm->EntryPage != 0) {
    if (auto row = h->SearchWithPK(*handle, pm->EntryPage, util::EncodeBE64(pk), pk)) return row;
  }
  // A cached range may name a page that no longer holds the row (the index
  // was changed behind the catalogue's back): then build the cache afresh
  // and look once more. Other readers may use the cache meanwhile.
  std::lock_guard<std::mutex> l(primaryRangesMu);
  for (int attempt = 0; attempt < 2; attempt++) {
    const bool fresh = !primaryRangesLoaded;
    if (fresh) loadPrimaryRanges(*h, *pm);
    auto it = std::upper_bound(primaryRanges.begin(), primaryRanges.end(), pk,
                               [](uint64_t v, const PKRange& r) { return v < r.minPK; });
    if (it == primaryRanges.begin() || std::prev(it)->maxPK < pk) return std::nullopt;
    if (auto row = h->ReadDataPageRow(*handle, std::prev(it)->pageID, pk)) return row;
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
    return h->DeleteByPK(*handle, ep, pk);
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
  if (page::IsPrimaryKind(m->IndexType)) {
    holder = m;
    stored = h->Search(*handle, m->EntryPage, key, key.size());
    // An index that finds every key it holds has said all there is to say.
    if ((!stored || stored->size() < 8) && h->KeyLookupComplete()) return page::ErrNotFound;
    if (!stored || stored->size() < 8) {
      // Not reachable through the index's look-up (a page on the way could
      // not be read, or the tree does not lead to it): the last resort is a
      // walk over every data page. The row found there is deleted like any
      // other, so that the other indexes lose its entries as well.
      dropPrimaryCache();
      stored.reset();
      for (uint32_t dp : h->GetDataPageIDs(*handle, m->EntryPage)) {
        for (Bytes& r : h->ReadDataPageRows(*handle, dp)) {
          if (r.size() < 8) continue;
          auto k = extractIndexKey(std::span<const uint8_t>(r).subspan(8), *m, fields, activeVersion, versions);
          if (k && util::cmp3(*k, key) == 0) {
            stored = std::move(r);
            break;
          }
        }
        if (stored) break;
      }
      if (!stored) return page::ErrNotFound;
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
    if (o.Deleted() || page::IsPrimaryKind(o.IndexType)) continue;
    IndexHandler* oh = handlerFor(o);
    if (!oh) continue;
    auto k = extractIndexKey(row, o, fields, activeVersion, versions);
    if (!k) continue;
    // An index that lacks the entry has nothing to remove; one that cannot
    // be read fails the delete (and the operation is undone), or the row
    // would go while its entry stayed.
    Error e = withEntryPage(o, [&](uint32_t& ep) { return oh->DeleteWithPK(*handle, ep, *k, pk); });
    if (e && !e.Is(page::ErrNotFound)) return e;
    // The entry the row was found through, should it not match the row.
    if (&o == m && util::cmp3(*k, key) != 0) {
      e = withEntryPage(o, [&](uint32_t& ep) { return oh->DeleteWithPK(*handle, ep, key, pk); });
      if (e && !e.Is(page::ErrNotFound)) return e;
    }
  }
  // ...then the row itself from every structure that keeps rows; the one
  // that was searched gives the answer.
  Error result;
  for (IndexMeta& o : metas) {
    if (o.Deleted() || !page::IsPrimaryKind(o.IndexType)) continue;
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
  const IndexMeta* primary = primaryMeta();
  for (IndexMeta& o : metas) {
    if (o.Deleted() || page::IsPrimaryKind(o.IndexType)) continue;
    IndexHandler* h = writerFor(o, primary);
    if (!h) continue;
    auto nk = extractIndexKey(newRow, o, fields, activeVersion, versions);
    std::optional<Key> ok = oldRow ? extractIndexKey(*oldRow, o, fields, activeVersion, versions) : std::nullopt;
    // Neither row yields a key for this index (a schema version without
    // its field, or a row too short to hold it): no entry to move.
    if (!nk && !ok) continue;
    if (nk && ok && util::cmp3(*nk, *ok) == 0) continue;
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
  IndexMeta* pm = primaryMeta();
  IndexHandler* h = m ? writerFor(*m, pm) : nullptr;
  if (!h || page::IsPrimaryKind(m->IndexType)) return Error();
  IndexHandler* ph = pm ? handlerFor(*pm) : nullptr;
  if (!ph) return Error();
  for (uint32_t dp : ph->GetDataPageIDs(*handle, pm->EntryPage)) {
    for (const Bytes& stored : ph->ReadDataPageRows(*handle, dp)) {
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

uint64_t IndexMetaPage::LargestPrimaryID() {
  IndexMeta* pm = primaryMeta();
  IndexHandler* h = pm ? handlerFor(*pm) : nullptr;
  if (!h || pm->EntryPage == 0) return 0;
  // The primary index keeps each row under its primary-key field, which the
  // typed layer makes the row's id: its largest key is the largest id in use
  // (and an explicit key above the ids must not be met by a new id either).
  if (page::IsKeyedPrimaryKind(pm->IndexType)) {
    std::optional<Bytes> key = h->LargestKey(*handle, pm->EntryPage);
    return key && key->size() == 8 ? util::LoadBE64(key->data()) : 0;
  }
  // The time index is keyed by time: the largest id on its data pages.
  uint64_t best = 0;
  for (uint32_t dp : h->GetDataPageIDs(*handle, pm->EntryPage)) {
    if (std::optional<index::DataPageIDs> ids = h->ReadDataPageIDs(*handle, dp)) best = std::max(best, ids->maxPK);
  }
  return best;
}

void IndexMetaPage::CollectPages(std::vector<uint32_t>* out) {
  for (const IndexMeta& m : metas) {
    if (IndexHandler* h = handlerFor(m)) h->CollectPages(*handle, m.EntryPage, out);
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

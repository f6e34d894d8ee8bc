/*
 * Keeps pairs of key and primary id in linked pages that are sorted one by one but not against
 * each other, so a look-up goes through the chain page by page and searches by halves only inside
 * a page. The work runs on walkChain, which checks a page before handing it to a callback; the
 * callback leaves its finding in captured variables. Writers then copy the page found, let the
 * shared store change the entries in the copy, bring the header in line and save it. The handler
 * holds no state between calls.
 */
#include "DB/core/index/compose_handler.h"

#include <algorithm>
#include <unordered_set>

#include "DB/core/index/chain_util.h"
#include "DB/core/index/composepage/composepage.h"
#include "DB/core/index/key_util.h"
#include "DB/core/util/util.h"

namespace orvn::index {

namespace {

using composepage::ComposeEntryPage;
using page::PageRef;

// The store behind the index, as the registered entry codec hands it out.
ComposeEntryPage& store() {
  // The cast is unchecked, so ComposeEntry::DataEntry must go on returning a ComposeEntryPage. The
  // static pointer keeps the store alive after the temporary codec is gone.
  static const std::shared_ptr<ComposeEntryPage> s =
      std::static_pointer_cast<ComposeEntryPage>(composepage::ComposeEntry().DataEntry());
  return *s;
}

uint32_t pageCount(const uint8_t* p) { return util::LoadLE32(p + page::off::kCount); }
uint16_t pageEntryLen(const uint8_t* p) { return util::LoadLE16(p + page::off::kEntryLen); }

// True when `img` is an entry page of this chain that may be walked.
bool chainPageOk(const Bytes& img, uint32_t pid, uint16_t el) {
  if (img.size() != page::kPageSize) return false;
  const uint8_t* p = img.data();
  if (p[page::off::kType] != page::kPageTypeIndexNode) return false;
  if (util::LoadLE32(p + page::off::kPageID) != pid) return false;
  uint16_t got = pageEntryLen(p);
  // An entry needs at least one key byte in front of the 8 id bytes, so 9 is the least length. An
  // el of 0 means that no page has been seen yet; the first page then sets the length for the
  // rest.
  if (got <= 8 || (el != 0 && got != el)) return false;
  // Worked in 64 bits, since a damaged Count times the length can pass 32 bits. The readers below
  // rely on this check and do not test for the page end again.
  return static_cast<uint64_t>(pageCount(p)) * got <= page::kPageSize - page::kIndexHeadSize;
}

// Calls fn(pid, image) for each page of the chain from `first` until fn
// returns false. An error when a page cannot be read, is damaged, or the
// chain comes back to a page it passed.
template <class Fn>
Error walkChain(const HandleDb& h, uint32_t first, Fn&& fn) {
  std::unordered_set<uint32_t> seen;
  uint16_t el = 0;
  for (uint32_t pid = first; pid != 0;) {
    // Damage is noted for the operation too: a look-up answers only "found"
    // or "not found".
    if (!seen.insert(pid).second) {
      h.NoteCorrupt(pid, "composite entry chain comes round again");
      return ErrChainLoop;
    }
    PageRef ref;
    if (Error e = h.ReadPageRef(pid, &ref)) {
      h.NoteCorrupt(pid, "composite entry page cannot be read", e);
      return e;
    }
    if (!ref || !chainPageOk(*ref, pid, el)) {
      h.NoteCorrupt(pid, "not a sound composite entry page");
      return ErrEntryPageDamaged;
    }
    el = pageEntryLen(ref->data());
    // Stopping early also returns success, so callers tell a hit from the end of the chain by what
    // fn stored, such as a page id that is no longer 0.
    if (!fn(pid, ref)) return Error();
    pid = util::LoadLE32(ref->data() + page::off::kNextPage);
  }
  return Error();
}

std::span<uint8_t> entryArea(Bytes& img, uint32_t entries) {
  return std::span<uint8_t>(img.data() + page::kIndexHeadSize,
                            static_cast<size_t>(entries) * pageEntryLen(img.data()));
}
std::span<const uint8_t> entryArea(const Bytes& img) {
  return std::span<const uint8_t>(img.data() + page::kIndexHeadSize,
                                  static_cast<size_t>(pageCount(img.data())) * pageEntryLen(img.data()));
}

// UseSize follows Count after the store changed the entries.
void syncUseSize(Bytes& img) {
  // Count must already hold its new value. Three entries of 16 bytes give 32 + 48 = 80.
  uint32_t used = page::kIndexHeadSize + pageCount(img.data()) * pageEntryLen(img.data());
  util::StoreLE32(img.data() + page::off::kUseSize, used);
}

// Finds the page holding (key, pk); its image is returned in *ref.
Error findPair(const HandleDb& h, uint32_t first, Key key, uint64_t pk, uint32_t* hitPid, PageRef* hitRef) {
  *hitPid = 0;
  return walkChain(h, first, [&](uint32_t pid, const PageRef& ref) {
    const uint8_t* area = ref->data() + page::kIndexHeadSize;
    uint16_t el = pageEntryLen(ref->data());
    uint32_t n = pageCount(ref->data());
    // Equal keys lie side by side but their ids are in no order, so the run is read one by one
    // from its start.
    for (uint32_t i = ComposeEntryPage::LowerBound(area, el, n, key); i < n; i++) {
      const uint8_t* e = area + static_cast<size_t>(i) * el;
      // The run ends on this page only; the walk goes on, as a later page may hold the same key.
      if (util::cmp3(Key(e, el - 8u), key) != 0) break;
      if (util::LoadBE64(e + el - 8) == pk) {
        *hitPid = pid;
        *hitRef = ref;
        return false;
      }
    }
    return true;
  });
}

}  // namespace

Error ComposeChainHandler::Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) {
  if (entryPage == 0) return page::ErrNotFound;
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  uint32_t hitPid = 0;
  PageRef hitRef;
  Error e = walkChain(h, entryPage, [&](uint32_t pid, const PageRef& ref) {
    if (!store().Search(h, entryArea(*ref), pageEntryLen(ref->data()), k)) return true;
    hitPid = pid;
    hitRef = ref;
    return false;
  });
  if (e) return e;
  if (hitPid == 0) return page::ErrNotFound;
  Bytes img(*hitRef);
  hitRef.reset();
  if (Error de = store().Delete(h, entryArea(img, pageCount(img.data())), pageEntryLen(img.data()), k)) {
    return de == composepage::ErrRowNotFound ? page::ErrNotFound : de;
  }
  // The store has lowered Count inside img, because the area it got starts at byte 32 of that
  // image; only UseSize is left to set. A page left without entries stays in the chain, and Insert
  // can fill it again.
  syncUseSize(img);
  return h.SavePageOwned(hitPid, std::move(img));
}

Error ComposeChainHandler::DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) {
  if (entryPage == 0) return page::ErrNotFound;
  uint32_t hitPid = 0;
  PageRef hitRef;
  // The key is compared as given, without cutKey, so it must be the whole stored key.
  if (Error e = findPair(h, entryPage, key, pk, &hitPid, &hitRef)) return e;
  if (hitPid == 0) return page::ErrNotFound;
  Bytes img(*hitRef);
  hitRef.reset();
  if (Error de = store().DeleteWithPK(entryArea(img, pageCount(img.data())), pageEntryLen(img.data()), key, pk)) {
    return de == composepage::ErrRowNotFound ? page::ErrNotFound : de;
  }
  syncUseSize(img);
  return h.SavePageOwned(hitPid, std::move(img));
}

std::vector<uint32_t> ComposeChainHandler::GetDataPageIDs(const HandleDb&, uint32_t) { return {}; }

Error ComposeChainHandler::Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                                  std::span<const uint8_t> row, size_t keyLen) {
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  if (k.empty() || k.size() + 8 > page::kPageSize - page::kIndexHeadSize) {
    return Error::Wrap(util::Sprintf("key of %zu bytes", k.size()), composepage::ErrComposeKeyLength);
  }
  const uint16_t want = static_cast<uint16_t>(k.size() + 8);

  uint32_t last = 0;
  uint32_t targetPid = 0;
  PageRef target;
  Error keyErr;
  Error e = walkChain(h, entryPage, [&](uint32_t pid, const PageRef& ref) {
    uint16_t el = pageEntryLen(ref->data());
    // walkChain holds later pages to the first page's length, so the key length is settled at the
    // first page. The error travels in keyErr because stopping the walk counts as success.
    if (el != want) {
      keyErr = Error::Wrap(util::Sprintf("key of %zu bytes, index keys are %u bytes", k.size(), el - 8u),
                           composepage::ErrComposeKeyLength);
      return false;
    }
    // Size after adding one entry: with 3 entries of 16 bytes, 32 + 4 * 16 = 96. A page may be
    // filled to its last byte.
    uint64_t after = page::kIndexHeadSize + (static_cast<uint64_t>(pageCount(ref->data())) + 1) * el;
    if (after <= page::kPageSize) {
      targetPid = pid;
      target = ref;
      return false;
    }
    // Each full page replaces the one before, so last ends as the chain's tail, or stays 0 for an
    // empty chain.
    last = pid;
    return true;
  });
  if (e) return e;
  if (keyErr) return keyErr;

  if (targetPid != 0) {
    Bytes img(*target);
    target.reset();
    uint32_t count = pageCount(img.data());
    // The store fills the extra slot but leaves Count alone, unlike its deletes. Count is
    // therefore raised here, and before syncUseSize, which reads it.
    if (Error ie = store().Insert(h, entryArea(img, count + 1), want, count, k, pk, row)) return ie;
    util::StoreLE32(img.data() + page::off::kCount, count + 1);
    syncUseSize(img);
    return h.SavePageOwned(targetPid, std::move(img));
  }

  Bytes entry(k.begin(), k.end());
  entry.resize(want);
  util::StoreBE64(entry.data() + k.size(), pk);
  return writeToNewIndexPage(h, entryPage, entry, last);
}

Error ComposeChainHandler::RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end,
                                     bool startInclusive, bool endInclusive, bool reverse, const ScanCallback& cb) {
  if (entryPage == 0) return Error();
  // Pages are sorted each on its own, so the matches of every page are
  // gathered and merged by key; equal keys keep chain and page order.
  std::vector<PageRef> pages;
  // These point into the page images, which stay in memory because pages holds a reference to each
  // until the scan returns.
  std::vector<const uint8_t*> hits;
  uint16_t el = 0;
  (void)walkChain(h, entryPage, [&](uint32_t, const PageRef& ref) {
    pages.push_back(ref);
    el = pageEntryLen(ref->data());
    const uint8_t* area = ref->data() + page::kIndexHeadSize;
    uint32_t n = pageCount(ref->data());
    uint32_t i = start ? ComposeEntryPage::LowerBound(area, el, n, *start) : 0;
    for (; i < n; i++) {
      const uint8_t* e = area + static_cast<size_t>(i) * el;
      Key k(e, el - 8u);
      if (end) {
        int c = util::cmp3(k, *end);
        if (c > 0 || (c == 0 && !endInclusive)) break;  // the rest of this page lies beyond the end
      }
      if (start) {
        int c = util::cmp3(k, *start);
        // LowerBound has already passed the smaller keys, so what is skipped here are keys equal
        // to an exclusive start.
        if (c < 0 || (c == 0 && !startInclusive)) continue;
      }
      hits.push_back(e);
    }
    return true;
  });
  if (hits.empty()) return Error();
  const size_t kl = el - 8u;
  // Pages with keys 1, 5 and 3, 5 give 1, 3, 5, 5 with the first page's 5 ahead, which only a
  // stable sort ensures; the reverse branch reads the same list backwards.
  std::stable_sort(hits.begin(), hits.end(), [kl](const uint8_t* a, const uint8_t* b) {
    return util::cmp3(Key(a, kl), Key(b, kl)) < 0;
  });
  auto deliver = [&](const uint8_t* e) { return cb(std::span<const uint8_t>(e + kl, 8)); };
  if (!reverse) {
    for (const uint8_t* e : hits)
      if (!deliver(e)) break;
  } else {
    for (auto it = hits.rbegin(); it != hits.rend(); ++it)
      if (!deliver(*it)) break;
  }
  return Error();
}

std::vector<Bytes> ComposeChainHandler::ReadDataPageRows(const HandleDb&, uint32_t) { return {}; }

std::optional<Bytes> ComposeChainHandler::Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) {
  if (entryPage == 0) return std::nullopt;
  Key k;
  if (!cutKey(key, keyLen, &k)) return std::nullopt;
  std::optional<Bytes> out;
  (void)walkChain(h, entryPage, [&](uint32_t, const PageRef& ref) {
    out = store().Search(h, entryArea(*ref), pageEntryLen(ref->data()), k);
    return !out;
  });
  return out;
}

Error ComposeChainHandler::Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row,
                                  uint64_t pk, size_t keyLen) {
  if (entryPage == 0) return page::ErrNotFound;
  Key k;
  if (!cutKey(key, keyLen, &k)) return ErrKeyLenTooLarge;
  uint32_t hitPid = 0;
  PageRef hitRef;
  if (Error e = findPair(h, entryPage, k, pk, &hitPid, &hitRef)) return e;
  if (hitPid != 0) return Error();

  // The key changed: find the row's entry wherever it lies.
  std::optional<Bytes> old;
  if (Error e = walkChain(h, entryPage, [&](uint32_t, const PageRef& ref) {
        uint16_t el = pageEntryLen(ref->data());
        const uint8_t* area = ref->data() + page::kIndexHeadSize;
        uint32_t n = pageCount(ref->data());
        // Entries are ordered by key, not by id, so finding one by its id means reading them all
        // until it turns up.
        for (uint32_t i = 0; i < n; i++) {
          const uint8_t* ent = area + static_cast<size_t>(i) * el;
          if (util::LoadBE64(ent + el - 8) == pk) {
            old = Bytes(ent, ent + el - 8);
            return false;
          }
        }
        return true;
      }))
    return e;
  if (!old) return page::ErrNotFound;
  // Enter the new pair first, so that a refused insert leaves the old entry.
  if (Error e = Insert(h, entryPage, k, pk, row, k.size())) return e;
  // The row has two entries at this point; naming both the old key and the id leaves the new one
  // in place.
  return DeleteWithPK(h, entryPage, *old, pk);
}

void ComposeChainHandler::CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) {
  // The chain holds no rows: its entry pages are all it occupies. A chain
  // that breaks off gives the pages reached before the break.
  (void)walkChain(h, entryPage, [&](uint32_t pid, const PageRef&) {
    out->push_back(pid);
    return true;
  });
}

}  // namespace orvn::index

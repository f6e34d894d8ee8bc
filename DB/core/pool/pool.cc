#include "DB/core/pool/pool.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

namespace orvn::pool {

// A thread's own copies of the pages it finds again and again (see
// BufferPool::hit): a few slots, a page in the slot of its number.
struct ThreadPage {
  uint64_t pool = 0;  // BufferPool::id_; 0: empty
  uint64_t gen = 0;   // the pool's generation the copy is good for
  uint32_t pid = 0;
  // Hits of the page at this generation while it was the slot's candidate;
  // once a copy is held, hits of other pages in a row.
  uint32_t count = 0;
  PageRef img;  // the copy, once made
};

namespace {

constexpr size_t kThreadPages = 32;
// Hits of a candidate at one generation before it is copied: a page met
// once (a random data page) costs no copy.
constexpr uint32_t kCopyAfter = 2;
// Hits of other pages in a row before a held copy gives way.
constexpr uint32_t kKeepCopy = 8;

ThreadPage& threadPage(uint32_t pid) {
  static thread_local ThreadPage pages[kThreadPages];
  return pages[pid % kThreadPages];
}

std::atomic<uint64_t> nextPoolID{1};

}  // namespace

BufferPool::BufferPool(size_t capacity, DiskReadFn diskRead, DiskWriteFn diskWrite)
    : id_(nextPoolID.fetch_add(1, std::memory_order_relaxed)),
      capacity_(std::max<size_t>(capacity, 1)),
      diskRead_(std::move(diskRead)),
      diskWrite_(std::move(diskWrite)) {
  pages_.reserve(initialBuckets());
}

size_t BufferPool::initialBuckets() const {
  // Room for a few thousand pages up front; the map grows on demand beyond
  // (a doubling rehash now and then is nothing beside reading the pages). A
  // map sized for tens of thousands of pages would cost every handle, however
  // short lived or small its file, half a megabyte allocated and cleared.
  return std::min<size_t>(capacity_, 4096);
}

size_t BufferPool::Capacity() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return capacity_;
}

void BufferPool::SetCapacity(size_t capacity) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  capacity_ = std::max<size_t>(capacity, 1);
  evictLocked();
}

size_t BufferPool::MemoryBytes() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return bytes_;
}

void BufferPool::SetByteCapacity(size_t bytes) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  byteCapacity_ = bytes;
  evictLocked();
}

std::unordered_map<uint32_t, BufferPool::pageEntry>::iterator BufferPool::eraseLocked(
    std::unordered_map<uint32_t, pageEntry>::iterator it) {
  pageEntry& e = it->second;
  bytes_ -= costOf(e.data);
  if (e.dirty) {
    dirtyCount_--;
    changedLocked();
  }
  if (e.where != List::kNone) listOf(e.where).erase(e.lru);
  return pages_.erase(it);
}

void BufferPool::noteThreadHit(ThreadPage& mine, uint32_t pid, uint64_t gen, const PageRef& img) const {
  if (mine.pool == id_ && mine.pid == pid && mine.gen == gen) {
    if (++mine.count >= kCopyAfter) {
      mine.img = std::make_shared<Bytes>(*img);
      mine.count = 0;
    }
    return;
  }
  // Another page, or a stale copy: a held copy of a page still current
  // stays until enough other pages came by in a row.
  if (mine.img && mine.pool == id_ && mine.gen == gen && ++mine.count < kKeepCopy) return;
  mine.pool = id_;
  mine.gen = gen;
  mine.pid = pid;
  mine.count = 1;
  mine.img.reset();
}

std::unique_ptr<BufferPool> NewBufferPool(size_t capacity, DiskReadFn diskRead, DiskWriteFn diskWrite) {
  return std::make_unique<BufferPool>(capacity, std::move(diskRead), std::move(diskWrite));
}

void BufferPool::moveLocked(uint32_t pid, pageEntry& e, List to) {
  std::list<uint32_t>& dst = listOf(to);
  if (e.where == List::kNone) {
    e.lru = dst.insert(dst.end(), pid);
  } else {
    dst.splice(dst.end(), listOf(e.where), e.lru);
  }
  e.where = to;
}

void BufferPool::touchOnHitLocked(uint32_t pid, pageEntry& e) {
  // Below half of both bounds no clean entry can be evicted before the pool
  // has doubled, so the order of its hits is not kept: a hit costs no write
  // to the list (scans hit every page of a table in turn).
  if (touchedOnHitLocked(e)) moveLocked(pid, e, e.where);
}

void BufferPool::makeCleanLocked(uint32_t pid, pageEntry& e) {
  if (e.dirty) {
    e.dirty = false;
    dirtyCount_--;
  }
  moveLocked(pid, e, List::kClean);
}

void BufferPool::makeDirtyLocked(uint32_t pid, pageEntry& e) {
  if (!e.dirty) {
    e.dirty = true;
    dirtyCount_++;
  }
  touchDirtyLocked(pid, e);
}

void BufferPool::touchDirtyLocked(uint32_t pid, pageEntry& e) {
  const List to = spillableLocked(pid) ? List::kFresh : List::kHeld;
  // The held list has no order worth keeping.
  if (e.where != to || to == List::kFresh) moveLocked(pid, e, to);
}

void BufferPool::SetSpillFn(SpillFn fn) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  spill_ = std::move(fn);
}

void BufferPool::SetSpillFloor(uint32_t floor) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  spillFloor_ = floor;
  // Entries that are no longer spillable leave the spill list; dirty ones
  // that have become spillable join it (oldest first, as well as can be
  // told). After a commit nothing is dirty and nothing moves.
  for (List from : {List::kFresh, List::kHeld}) {
    std::list<uint32_t>& l = listOf(from);
    for (auto it = l.begin(); it != l.end();) {
      const uint32_t pid = *it++;
      const List to = spillableLocked(pid) ? List::kFresh : List::kHeld;
      if (to != from) moveLocked(pid, pages_.find(pid)->second, to);
    }
  }
}

void BufferPool::SetDirtyLimit(size_t pages) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  dirtyLimit_ = std::max<size_t>(pages, 1);
}

uint64_t BufferPool::SpilledPages() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return spilled_;
}

uint64_t BufferPool::FailedSpills() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return failedSpills_;
}

void BufferPool::spillLocked() {
  if (!spill_ || fresh_.size() <= dirtyLimit_) return;
  // A quarter of the limit at a time: few, large writes, and the pages most
  // recently written (the ones still being filled) stay.
  const size_t n = std::max(fresh_.size() - dirtyLimit_, std::max<size_t>(dirtyLimit_ / 4, 1));
  std::vector<DirtyPage> batch;
  batch.reserve(n);
  for (auto it = fresh_.begin(); it != fresh_.end() && batch.size() < n; ++it) {
    const pageEntry& e = pages_.find(*it)->second;
    batch.push_back(DirtyPage{*it, e.data, e.pageLen, e.used});
  }
  std::sort(batch.begin(), batch.end(), [](const DirtyPage& a, const DirtyPage& b) { return a.PageID < b.PageID; });
  if (Error err = spill_(batch)) {
    // The pages stay dirty (the commit writes them, and reports an error that
    // persists); no more spilling until the owner says so.
    failedSpills_++;
    spillFloor_ = kNoSpill;
    for (uint32_t pid : fresh_) pages_.find(pid)->second.where = List::kHeld;
    held_.splice(held_.end(), fresh_);
    return;
  }
  for (const DirtyPage& d : batch) eraseLocked(pages_.find(d.PageID));
  spilled_ += batch.size();
}

void BufferPool::storeLocked(uint32_t pid, PageRef data, size_t len, bool dirty, uint32_t used) {
  // A clean image is the file's, which no thread's copy can differ from.
  if (dirty) changedLocked();
  auto [it, inserted] = pages_.try_emplace(pid);
  pageEntry& e = it->second;
  bytes_ += costOf(data);
  if (!inserted) bytes_ -= costOf(e.data);
  e.data = std::move(data);
  e.pageLen = len;
  e.used = used;
  if (inserted) {
    if (dirty) {
      makeDirtyLocked(pid, e);
    } else {
      moveLocked(pid, e, List::kClean);
    }
    evictLocked();
  } else {
    if (dirty) {
      makeDirtyLocked(pid, e);
    } else {
      makeCleanLocked(pid, e);
    }
    // A longer image can take the pool past its memory.
    evictLocked();
  }
}

void BufferPool::evictLocked() {
  while ((pages_.size() > capacity_ || bytes_ > byteCapacity_) && !clean_.empty()) {
    eraseLocked(pages_.find(clean_.front()));
  }
}

void BufferPool::SetKeepFn(KeepFn fn) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  keep_ = fn;
}

PageRef BufferPool::cachedImage(const PageRef& whole) const {
  if (!keep_) return whole;
  const size_t keep = std::min<size_t>(keep_(*whole), whole->size());
  if (keep >= whole->size()) return whole;
  return std::make_shared<Bytes>(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(keep));
}

Error BufferPool::readMiss(uint32_t pid, PageRef* out, bool prefix) {
  auto img = std::make_shared<Bytes>(page::kPageSize);
  if (Error err = diskRead_(pid, *img)) return err;
  PageRef whole = std::move(img);
  PageRef cached = cachedImage(whole);
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  if (pages_.find(pid) == pages_.end()) storeLocked(pid, cached, cached->size(), false);
  *out = prefix ? std::move(cached) : std::move(whole);
  return Error();
}

Error BufferPool::ReadPage(uint32_t pid, std::span<uint8_t> buf) {
  // The reference held keeps the image as it is while it is copied (an
  // edit in place needs the pool's to be the only one).
  if (PageRef img = hit(pid)) {
    const size_t n = std::min(img->size(), buf.size());
    if (n) std::memcpy(buf.data(), img->data(), n);
    // An image kept shorter than a page reads as zeros past its end.
    if (n < buf.size()) std::memset(buf.data() + n, 0, buf.size() - n);
    return Error();
  }
  // Only whole pages are cached: a partial image would hand later, longer
  // reads only its own bytes.
  if (buf.size() != page::kPageSize) return diskRead_(pid, buf);
  PageRef whole;
  if (Error err = readMiss(pid, &whole, false)) return err;
  std::memcpy(buf.data(), whole->data(), buf.size());
  return Error();
}

bool BufferPool::touchedOnHitLocked(const pageEntry& e) const {
  return e.where == List::kFresh ||
         (e.where == List::kClean && (pages_.size() > capacity_ / 2 || bytes_ > byteCapacity_ / 2));
}


PageRef BufferPool::hit(uint32_t pid) {
  // A hit hands out a reference to the image: a write to its reference
  // count. Readers on several cores reading the same page (the root of
  // every tree, on every look-up) would pass that count's cache line back
  // and forth on every hit, which costs more than the rest of the look-up.
  // So a thread that keeps finding a clean page keeps a copy of its own
  // (with a count of its own), good while the pool's generation stays: a
  // change of any image moves it on (changedLocked). A copy found here
  // does not move the page in the LRU order.
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  ThreadPage& mine = threadPage(pid);
  if (mine.pool == id_ && mine.pid == pid && mine.gen == gen && mine.img) {
    mine.count = 0;
    return mine.img;
  }
  PageRef img;
  bool clean = false;
  {
    // Most hits change nothing: readers on several threads find their pages
    // side by side.
    std::shared_lock<util::StripedSharedMutex> g(mu_);
    auto it = pages_.find(pid);
    if (it == pages_.end()) return nullptr;
    if (!touchedOnHitLocked(it->second)) {
      img = it->second.data;
      clean = !it->second.dirty;
    }
  }
  if (img) {
    if (clean) noteThreadHit(mine, pid, gen, img);
    return img;
  }
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  auto it = pages_.find(pid);
  if (it == pages_.end()) return nullptr;
  pageEntry& e = it->second;
  touchOnHitLocked(pid, e);
  return e.data;
}

Error BufferPool::ReadPagePrefix(uint32_t pid, PageRef* out) {
  PageRef img = hit(pid);
  if (!img) return readMiss(pid, out, true);
  *out = std::move(img);
  return Error();
}

Error BufferPool::ReadPageRef(uint32_t pid, PageRef* out) {
  PageRef img = hit(pid);
  if (!img) return readMiss(pid, out, false);
  if (img->size() < page::kPageSize) {
    auto padded = std::make_shared<Bytes>(page::kPageSize, 0);
    std::memcpy(padded->data(), img->data(), img->size());
    img = std::move(padded);
  }
  *out = std::move(img);
  return Error();
}

Error BufferPool::WritePage(uint32_t pid, std::span<const uint8_t> buf) {
  auto copy = std::make_shared<Bytes>(buf.begin(), buf.end());
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  storeLocked(pid, std::move(copy), buf.size(), true);
  spillLocked();
  return Error();
}

Error BufferPool::WritePageOwned(uint32_t pid, Bytes&& img, uint32_t used) {
  size_t len = img.size();
  auto owned = std::make_shared<Bytes>(std::move(img));
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  storeLocked(pid, std::move(owned), len, true, used);
  spillLocked();
  return Error();
}

Error BufferPool::EditPage(uint32_t pid, const page::PageEditFn& edit, UsedFn usedOf) {
  {
    std::lock_guard<util::StripedSharedMutex> g(mu_);
    auto it = pages_.find(pid);
    // use_count() == 1: only this entry holds the image, and nobody can take
    // another reference without mu_, so no reader or commit can observe the
    // change. Every image the pool stores was created non-const, which makes
    // writing through it legitimate.
    if (it != pages_.end() && it->second.data.use_count() == 1 && it->second.data->size() == page::kPageSize) {
      pageEntry& e = it->second;
      Bytes& img = const_cast<Bytes&>(*e.data);
      if (Error err = edit(img)) return err;
      changedLocked();
      e.pageLen = page::kPageSize;
      e.used = usedOf ? usedOf(img) : DirtyPage::kUsedUnknown;
      makeDirtyLocked(pid, e);
      spillLocked();
      return Error();
    }
  }
  PageRef cur;
  if (Error err = ReadPageRef(pid, &cur)) return err;
  Bytes img(cur->begin(), cur->end());
  cur.reset();
  if (Error err = edit(img)) return err;
  uint32_t used = usedOf ? usedOf(img) : DirtyPage::kUsedUnknown;
  return WritePageOwned(pid, std::move(img), used);
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  std::vector<DirtyPage> out;
  out.reserve(dirtyCount_);
  for (std::list<uint32_t>* l : {&held_, &fresh_}) {
    while (!l->empty()) {
      const uint32_t pid = l->front();
      pageEntry& e = pages_.find(pid)->second;
      out.push_back(DirtyPage{pid, e.data, e.pageLen, e.used});
      makeCleanLocked(pid, e);
    }
  }
  return out;
}

void BufferPool::Redirty(const std::vector<DirtyPage>& pages) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  for (const DirtyPage& d : pages) {
    auto it = pages_.find(d.PageID);
    if (it == pages_.end()) {
      storeLocked(d.PageID, d.Data, d.PageLen, true, d.Used);
    } else if (it->second.data == d.Data) {
      makeDirtyLocked(d.PageID, it->second);
    }
    // Otherwise a newer image replaced it; that write left the entry dirty.
  }
}

void BufferPool::Drop(uint32_t pid) {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  changedLocked();
  auto it = pages_.find(pid);
  if (it != pages_.end()) eraseLocked(it);
}

void BufferPool::DropRange(uint32_t first, uint32_t end) {
  if (first >= end) return;
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  changedLocked();
  if (end - first > pages_.size()) {
    for (auto it = pages_.begin(); it != pages_.end();) {
      it = it->first >= first && it->first < end ? eraseLocked(it) : std::next(it);
    }
    return;
  }
  for (uint32_t p = first; p < end; p++) {
    if (auto it = pages_.find(p); it != pages_.end()) eraseLocked(it);
  }
}

void BufferPool::DropDirty() {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  for (std::list<uint32_t>* l : {&held_, &fresh_}) {
    while (!l->empty()) eraseLocked(pages_.find(l->front()));
  }
}

PageRef BufferPool::PeekDirty(uint32_t pid, size_t* len, uint32_t* used) const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  auto it = pages_.find(pid);
  if (it == pages_.end() || !it->second.dirty) return nullptr;
  *len = it->second.pageLen;
  *used = it->second.used;
  return it->second.data;
}

void BufferPool::Restore(uint32_t pid, const PageRef& data, size_t len, uint32_t used) {
  if (!data) {
    Drop(pid);
    return;
  }
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  storeLocked(pid, data, len, true, used);
}

void BufferPool::Trim() {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  evictLocked();
}

void BufferPool::Flush() {
  for (const DirtyPage& d : CollectDirty()) {
    (void)diskWrite_(d.PageID, std::span<const uint8_t>(d.Data->data(), d.PageLen));
  }
}

void BufferPool::ClearAll() {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  // Swapped for a map without buckets: the memory goes back at once, and a
  // pool emptied as its file closes allocates nothing. A pool used again
  // grows its map as pages come in.
  changedLocked();
  std::unordered_map<uint32_t, pageEntry> empty;
  pages_.swap(empty);
  bytes_ = 0;
  clean_.clear();
  fresh_.clear();
  held_.clear();
  dirtyCount_ = 0;
}

void BufferPool::Close() { Flush(); }

size_t BufferPool::DirtyCount() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return dirtyCount_;
}

size_t BufferPool::Len() const {
  std::lock_guard<util::StripedSharedMutex> g(mu_);
  return pages_.size();
}

}  // namespace orvn::pool

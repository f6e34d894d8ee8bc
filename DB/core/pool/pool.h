// The page cache between the page service and the database file.
//
// Every page write made between two commits lands here as a dirty entry; the
// commit takes the dirty entries out (CollectDirty) and puts them on disk
// through the write-ahead log. Reads that miss go to the disk and are cached
// clean.
//
// Images are shared, immutable byte arrays (page::PageRef). A write replaces
// an entry's pointer, so a reader or a commit that holds a PageRef keeps a
// stable image without copying it. The one exception is EditPage: it changes
// an image in place, but only when the pool holds the sole reference to it
// (nobody can see the change happen), and copies it otherwise. The copying
// calls (ReadPage, WritePage) remain for callers that bring their own buffers.
//
// Eviction: the pool never drops a dirty entry (it is the only copy of a
// change not yet committed). It has two bounds: a number of entries (the
// capacity) and a number of bytes (the memory its entries take: their images
// as kept, plus a fixed cost per entry). When an insertion makes the pool
// exceed either, clean entries are dropped, least recently used first, until
// it is back within both or no clean entry is left; Trim does
// the same on demand (the commit calls it after a large commit turned many
// entries clean). The capacity is only a bound on memory: it should be large
// enough to hold the working set of the scans, since a scan over more pages
// than the pool keeps reads every page from the file again each time (LRU
// keeps none of a cyclic walk larger than itself). SetCapacity changes it at
// any time; lowering it evicts at once.
//
// Spilling: pages at or above a floor set by the owner (SetSpillFloor) are
// pages no committed state refers to, so their dirty images may go to the
// file before the commit. The pool keeps such entries in a list of their own,
// least recently used first; when they number more than the dirty limit, the
// oldest quarter is handed to the spill function (one call, sorted by page
// number) and dropped from the pool like clean pages once it succeeds. A
// spill that fails switches spilling off until the floor is set again; the
// pages stay dirty. Without a spill function, or with the floor at its
// default (no page), nothing is spilled and dirty pages stay until the
// commit.
//
// Short images: an entry may hold only a page's leading bytes, every byte
// past them being zero (a data page holding one small row is nearly all
// zeros). Writers may hand in such images; for images read from the disk the
// owner's keep function (SetKeepFn) says how many leading bytes are worth
// keeping, and the pool caches a copy of just those. The copying reads and
// ReadPageRef hand such an image out zero-padded to a whole page;
// ReadPagePrefix hands it out as it is, to readers that bound every access
// by the image's size.
//
// Locking: mu_ guards the map and the entries. A hit that changes nothing
// (a clean entry while the pool is below half of its bounds, a dirty one not
// on the spill list) holds it shared, so readers on several threads find
// their pages at once, without writing to a lock word the other readers'
// cores read (util::StripedSharedMutex); everything else holds it
// exclusively. The disk read
// of a miss runs outside the lock; if a write stored an entry for the page
// meanwhile, that entry stays (the write wins) and the disk image goes only
// to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "DB/core/page/page.h"
#include "orvn/error.h"
#include "DB/core/util/mutex.h"
#include "DB/core/util/util.h"

namespace orvn::pool {

using page::PageRef;
using util::Bytes;
using util::Error;

struct ThreadPage;

using DiskReadFn = std::function<Error(uint32_t, std::span<uint8_t>)>;
using DiskWriteFn = std::function<Error(uint32_t, std::span<const uint8_t>)>;
struct DirtyPage;
// Writes spilled pages (sorted by page number) to their places in the file.
// Called with the pool's lock held: it must not call back into the pool.
using SpillFn = std::function<Error(const std::vector<DirtyPage>&)>;

// A page collected for a commit. Data is the pool's own image, shared (not
// copied); it never changes, even when the page is written again.
struct DirtyPage {
  uint32_t PageID = 0;
  PageRef Data;
  size_t PageLen = 0;
  // The image's length without its trailing zero bytes, when the writer
  // supplied it (kUsedUnknown otherwise).
  uint32_t Used = kUsedUnknown;
  static constexpr uint32_t kUsedUnknown = UINT32_MAX;
};

class BufferPool {
 public:
  BufferPool(size_t capacity, DiskReadFn diskRead, DiskWriteFn diskWrite);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Fills `buf` with the page: the image from the pool on a hit, zero-padded
  // when shorter than the buffer (a dirty entry stays dirty), else a disk read of the
  // buffer's length, cached clean when it is a whole page. A failed disk read
  // caches nothing.
  Error ReadPage(uint32_t pid, std::span<uint8_t> buf);
  // The page's image without a copy on a hit; a miss reads kPageSize bytes
  // from the disk, caches what the keep function keeps and hands out the
  // whole image. An image cached shorter than kPageSize is handed out
  // zero-padded to kPageSize.
  Error ReadPageRef(uint32_t pid, PageRef* out);
  // The page's image as the pool keeps it, without a copy: possibly shorter
  // than kPageSize, the bytes past its end being zeros. A miss reads
  // kPageSize bytes from the disk and caches (and hands out) what the keep
  // function keeps.
  Error ReadPagePrefix(uint32_t pid, PageRef* out);
  // Stores a copy of `buf` as the page's dirty image. Always succeeds.
  Error WritePage(uint32_t pid, std::span<const uint8_t> buf);
  // Takes `img` over as the page's dirty image (no copy). `used`, when
  // known, is the image's length without its trailing zeros; the commit uses
  // it to avoid scanning images again while they are no longer in the cache.
  Error WritePageOwned(uint32_t pid, Bytes&& img, uint32_t used = DirtyPage::kUsedUnknown);
  // Runs `edit` on a writable kPageSize-byte image of the page and keeps the
  // result as the page's dirty image. When the pool's entry is a whole page
  // that nobody else references, `edit` works on it directly (under the
  // pool's lock, so it must not call back into the pool); otherwise on a
  // copy of the current image (read from the disk on a miss), which replaces
  // the entry only when `edit` succeeds. `usedOf`, when given, measures the
  // edited image's length without trailing zeros.
  using UsedFn = uint32_t (*)(std::span<const uint8_t>);
  Error EditPage(uint32_t pid, const page::PageEditFn& edit, UsedFn usedOf = nullptr);

  // Every dirty entry, in no particular order, with its image shared; the
  // entries turn clean and stay cached.
  std::vector<DirtyPage> CollectDirty();
  // Undoes CollectDirty for pages whose commit did not finish: each page is
  // dirty again with the collected image, unless a newer image was written
  // meanwhile (which is dirty anyway). A page evicted since is put back.
  void Redirty(const std::vector<DirtyPage>& pages);
  // Drops the page's entry, dirty or not.
  void Drop(uint32_t pid);
  // Drops the entries of pages first .. end-1.
  void DropRange(uint32_t first, uint32_t end);
  // Drops every dirty entry (the changes not yet committed); clean entries
  // stay cached.
  void DropDirty();

  // For an undo journal (core/storage.h): the page's dirty image as it is
  // now, or null when the entry is clean or absent, which is the file's
  // image. `*len` and `*used` receive the entry's length and used length.
  PageRef PeekDirty(uint32_t pid, size_t* len, uint32_t* used) const;
  // Puts back what PeekDirty saw: the dirty image `data`, or for null the
  // file's image (the entry is dropped).
  void Restore(uint32_t pid, const PageRef& data, size_t len, uint32_t used);
  // Drops clean entries (least recently used first) until the pool holds at
  // most `capacity` entries or no clean entry is left.
  void Trim();

  // CollectDirty, then diskWrite each page; write errors are ignored.
  void Flush();
  // Empties the pool, dirty entries included.
  void ClearAll();
  // The same as Flush.
  void Close();

  // The number of leading bytes of a whole page image read from the disk
  // worth keeping in the cache (at most its size); the rest must be zeros.
  // Without one, images read from the disk are cached whole. Set once,
  // before use.
  using KeepFn = uint32_t (*)(std::span<const uint8_t>);
  void SetKeepFn(KeepFn fn);

  // Spilling (see above). The spill function is set once, before use.
  void SetSpillFn(SpillFn fn);
  // Pages >= floor may be spilled (kNoSpill: none). Also switches spilling
  // back on after a failed spill.
  void SetSpillFloor(uint32_t floor);
  // Dirty spillable pages kept in memory before the oldest are spilled.
  void SetDirtyLimit(size_t pages);
  static constexpr uint32_t kNoSpill = UINT32_MAX;
  // Pages spilled, and spills that failed, since the pool was made.
  uint64_t SpilledPages() const;
  uint64_t FailedSpills() const;

  size_t DirtyCount() const;
  size_t Len() const;
  size_t Capacity() const;
  // A new bound (at least 1); clean entries beyond it are dropped at once.
  void SetCapacity(size_t capacity);
  // The memory the entries take (see above), and its bound (default: none);
  // as for SetCapacity, clean entries beyond a lowered bound go at once.
  size_t MemoryBytes() const;
  void SetByteCapacity(size_t bytes);
  // What an entry costs beside its image: the map node, the image's
  // control block and vector, the list node.
  static constexpr size_t kEntryOverhead = 128;

 private:
  // Every entry is on exactly one list: clean_ (clean), fresh_ (dirty and
  // spillable) or held_ (dirty, not spillable); `lru` is its place there.
  enum class List : uint8_t { kNone, kClean, kFresh, kHeld };
  struct pageEntry {
    PageRef data;
    bool dirty = false;
    List where = List::kNone;
    size_t pageLen = 0;
    uint32_t used = DirtyPage::kUsedUnknown;
    std::list<uint32_t>::iterator lru;
  };

  // Each requires mu_ held.
  void storeLocked(uint32_t pid, PageRef data, size_t len, bool dirty, uint32_t used = DirtyPage::kUsedUnknown);
  void makeCleanLocked(uint32_t pid, pageEntry& e);
  void makeDirtyLocked(uint32_t pid, pageEntry& e);
  void evictLocked();
  // A dirty entry was written or read: it goes to the list it belongs on,
  // the spill list keeping it as the most recently used.
  void touchDirtyLocked(uint32_t pid, pageEntry& e);
  bool spillableLocked(uint32_t pid) const { return pid >= spillFloor_; }
  std::list<uint32_t>& listOf(List l) { return l == List::kClean ? clean_ : l == List::kFresh ? fresh_ : held_; }
  // Moves the entry to the end of list `to`.
  void moveLocked(uint32_t pid, pageEntry& e, List to);
  void spillLocked();
  size_t initialBuckets() const;
  // A read hit the entry: it becomes the most recently used of its list
  // (for a clean entry, only once the pool is past half of a bound).
  void touchOnHitLocked(uint32_t pid, pageEntry& e);
  // Whether a hit on the entry moves it (needs mu_ exclusively).
  bool touchedOnHitLocked(const pageEntry& e) const;
  // A hit: the entry's image, now the most recently used; null on a miss.
  PageRef hit(uint32_t pid);
  // The image to cache for a page read whole from the disk.
  PageRef cachedImage(const PageRef& whole) const;
  // A disk read that missed: reads the page whole, caches it unless a write
  // stored an entry meanwhile, and hands out the whole image, or with
  // `prefix` the image as cached.
  Error readMiss(uint32_t pid, PageRef* out, bool prefix);

  // Some image changed (written, edited, dropped): the copies threads keep
  // of earlier images are no longer good (see hit).
  void changedLocked() { gen_.fetch_add(1, std::memory_order_release); }
  // A clean hit on the shared path: counts it in the thread's slot, and
  // makes the thread's own copy once the page proves hot.
  void noteThreadHit(ThreadPage& mine, uint32_t pid, uint64_t gen, const PageRef& img) const;

  static size_t costOf(const PageRef& img) { return (img ? img->capacity() : 0) + kEntryOverhead; }
  // Erases an entry, unlinking it from its list and keeping bytes_ and
  // dirtyCount_ right.
  std::unordered_map<uint32_t, pageEntry>::iterator eraseLocked(std::unordered_map<uint32_t, pageEntry>::iterator it);

  const uint64_t id_;  // unique in the process, for the threads' copies
  std::atomic<uint64_t> gen_{0};
  size_t capacity_;  // guarded by mu_
  size_t byteCapacity_ = SIZE_MAX;
  size_t bytes_ = 0;
  DiskReadFn diskRead_;
  DiskWriteFn diskWrite_;

  mutable util::StripedSharedMutex mu_;
  std::unordered_map<uint32_t, pageEntry> pages_;
  std::list<uint32_t> clean_;  // clean page numbers, least recently used first
  size_t dirtyCount_ = 0;
  // Dirty entries at or above the spill floor, least recently used first.
  std::list<uint32_t> fresh_;
  // The other dirty entries: a commit collects the two lists, never walking
  // the clean entries.
  std::list<uint32_t> held_;
  SpillFn spill_;
  KeepFn keep_ = nullptr;
  uint32_t spillFloor_ = kNoSpill;
  size_t dirtyLimit_ = 4096;  // 64 MiB of whole pages
  uint64_t spilled_ = 0;
  uint64_t failedSpills_ = 0;
};

// A new, empty pool.
std::unique_ptr<BufferPool> NewBufferPool(size_t capacity, DiskReadFn diskRead, DiskWriteFn diskWrite);

}  // namespace orvn::pool

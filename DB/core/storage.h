// core::Storage: the page file with its pool, the header, page allocation,
// commit and recovery: everything below the database handle.
//
// Open opens (or creates) the file, checks the header and runs the recovery
// of an interrupted commit before anyone reads a page. A new file gets a
// header (comment "orvn") written and synced at once, so a power cut leaves
// either an empty file or a whole header. A file that is not ours (wrong
// magic, version or page size, or shorter than the header) is refused with an
// error wrapping ErrNotDatabase and is left untouched. Before reading
// anything it locks the file, exclusively or, read-only, shared; a file
// locked by another handle is refused with an error wrapping env::ErrLocked,
// also untouched.
//
// State:
//  - the working header (Header()): the allocation state and the fields the
//    database handle keeps (TablePage, TableCount, ModifyTime). It changes in
//    memory only; a commit carries it to the disk. The header on disk only ever
//    describes a committed state (plus the log fields of a commit in
//    progress).
//  - the log: a commit writes its log into the pages at and above the
//    working high-water mark and leaves the high-water mark where it was, so
//    the log pages are never allocated in any state the file can be left in:
//    the pages allocated after the commit overwrite them (in place, after the
//    next commit point). A process that dies between commits leaves nothing
//    behind to free.
//  - fresh pages: pages at or above the committed high-water mark (allocated
//    since the last commit) are no part of any committed state. The pool
//    writes them to their places ahead of the commit once more than the
//    dirty limit of them are in memory, and drops them like clean pages; the
//    commit writes the rest before its commit point, without the log. A
//    process that dies first leaves them as unreferenced bytes past the
//    committed high-water mark. Pages of the last log, which a durable
//    header may still name, are the exception: the pool syncs the header
//    first (once), the commit logs them.
//  - pendingLog: pages of a log found at open that lie below the high-water
//    mark (logs written while log pages were counted as allocated). They are
//    in use by nobody and on no free list; the next commit puts them on the
//    free list, or Close frees them. DebugFreePageCount counts them as free.
//
// Page service: the storage is the page service (page::HandleDb) of its
// file. NewPage/FreePage work on the working header (no header write),
// SavePage/ReadPage and the zero-copy SavePageOwned/ReadPageRef/
// ReadPagePrefix/EditPage go through the pool, which keeps data pages at
// their used length. Pages saved or read must have been allocated (below the
// working high-water mark, not a page of a recovered log); images shorter
// than a page are zero-padded. FreePage ignores page numbers that cannot be
// freed (0, 1, unallocated, the current free-list head, a recovered log's
// pages). Once the storage is closed NewPage returns 0 and the others fail
// with ErrDatabaseClosed.
//
// A new file holds only its header (TablePage 0, NextFreePage 2) until the
// first commit; the database handle allocates its first directory page with
// NewPageNoReader, saves it and sets TablePage, and a commit (at the latest
// the one of Close) puts both on disk.
//
// Undo levels: see BeginLevel.
//
// Commit (see wal.h for the protocol): 2 syncs, one more when fresh pages
// were written since the last sync (they must be durable before the header
// naming the log is written), and one more after a commit abandoned past
// its header write and for the first commit after an open, which first
// syncs the header the last handle's commit left (so does the first
// write-ahead of fresh pages). Close commits and syncs nothing more, unless
// the header on disk may name an abandoned commit's log. On an I/O error
// before the commit point nothing changed: the collected pages are dirty
// again and the header is as before; when the header naming the log was
// written, the committed one is written back over it at once (and, should
// that fail, by the next Commit, Rollback or Close). After a failed sync
// commits are refused (ErrSyncFailed) until Rollback or a reopen. After the
// commit point the commit is durable: a failure of its in-place phase is
// reported as ErrCommittedButFailed, and the storage refuses page saves and
// commits until it is reopened, which replays the log.
//
// Threads: reads (ReadPage, ReadPageRef, ReadPagePrefix) may run on several
// threads at once; everything else runs alone. A storage opened with
// Options::lock (the database handle's operation lock) checks on every
// page-service call, commit and close that the calling thread holds that
// lock (shared at least for the reads, exclusively for the rest), and stops
// the program when it does not: such a call would race the holder (see
// OpGate.h). Without it the caller serialises its calls itself. The reads
// touch only state the others change (the working header, the closed flag)
// and the pool, which keeps its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DB/core/File.h"
#include "DB/core/HeadPage.h"
#include "DB/core/OpGate.h"
#include "DB/core/env/env.h"
#include "DB/core/page/page.h"
#include "DB/core/util/mutex.h"
#include "DB/core/wal.h"

namespace orvn::core {

// Figures of the last commit, for tests and benchmarks.
struct CommitStats {
  uint64_t txnID = 0;
  size_t pages = 0;     // pages written in place
  size_t logPages = 0;  // log pages written
  uint32_t firstLogPage = 0;  // the log lies in the pages from here on
  uint64_t logBytes = 0;  // bytes of log written
  uint64_t inPlaceBytes = 0;
  int syncs = 0;
  int64_t logNs = 0;      // collecting, writing the log and the commit-point sync
  int64_t inPlaceNs = 0;  // in-place writes, their sync and the header
  size_t aheadPages = 0;  // fresh pages written before the commit point (not logged)
  uint64_t aheadBytes = 0;
};

class Storage final : public page::HandleDb {
 public:
  struct Options {
    size_t poolCapacity = kBufferPoolCapacity;
    size_t poolBytes = kBufferPoolBytes;
    // Log pages built per write batch.
    size_t logBatchPages = 256;
    // Opens the file read-only: nothing written (not even a header for an
    // empty file, which is refused). A log named by the header is reported
    // (HasPendingLog) and recovered in memory: the pages and the header are
    // seen as a read-write open would leave them (the log replayed when
    // complete, set aside when not), the file stays as it is. Page saves,
    // allocations, frees and commits fail with ErrReadOnly; Close only
    // closes the file.
    bool readOnly = false;
    // The lock the caller holds for every page-service call, commit and
    // close (checked, see above); null for a caller that serialises by
    // other means. Must outlive the storage.
    const util::SharedRecursiveMutex* lock = nullptr;
  };

  static Error Open(env::Env* env, const std::string& path, std::unique_ptr<Storage>* out);
  static Error Open(env::Env* env, const std::string& path, const Options& opt, std::unique_ptr<Storage>* out);

  ~Storage() override;

  // ---- the page service ----
  uint32_t NewPage() const override;
  void FreePage(uint32_t pid) const override;
  Error SavePage(uint32_t pid, std::span<const uint8_t> data) const override;
  Error ReadPage(uint32_t pid, std::span<uint8_t> buf) const override;
  Error SavePageOwned(uint32_t pid, Bytes&& img) const override;
  Error ReadPageRef(uint32_t pid, page::PageRef* out) const override;
  Error ReadPagePrefix(uint32_t pid, page::PageRef* out) const override;
  Error EditPage(uint32_t pid, const page::PageEditFn& edit) const override;

  // The working header.
  HeaderPage& Header() { return header_; }
  const HeaderPage& Header() const { return header_; }

  // Commits the working state. Refused while more than one undo level is
  // open (an operation is running); with one level open (a transaction
  // commits) the caller ends that level afterwards.
  Error Commit();
  // Commits, frees the pages of a recovered log that no commit freed (then
  // syncs, so that the durable header names no log) and closes the file.
  // After a commit it syncs nothing more: the header that commit wrote last
  // may reach the disk later, the durable one naming its log meanwhile,
  // which an open replays to the same pages. A header that may name a
  // failed commit's log is written back to the committed one and synced,
  // also when the commit fails. The file is closed even when the commit
  // fails (its error is returned; changes not committed are lost, never
  // written without the log).
  Error Close();

  // ---- undo levels ----
  //
  // A level makes what happens while it is open undoable. BeginLevel
  // remembers the working header; the first time a page below the level's
  // high-water mark is saved, edited or freed, the level remembers the
  // page's pool entry as it was: its dirty image (shared, not copied), or
  // nothing when the page's image is the file's (clean or not cached).
  // EndLevel(true) puts those entries back, drops every page allocated since
  // the level began (at and above its high-water mark, which the restored
  // header no longer counts) and restores the header: the next commit
  // writes nothing of what the level did. EndLevel(false) keeps the changes
  // and hands the enclosing level what it does not know yet. Levels nest: a
  // transaction is a level, each operation inside it another, and an
  // operation that runs others opens one around them.
  //
  // Cost while a level is open: one look-up per page saved, edited or
  // freed. A page that is dirty when a level first touches it is shared
  // with the level, so its first in-place edit in the level (EditPage)
  // copies the image once; pages clean or new cost nothing more.
  //
  // A level relies on the file holding the image of every page it
  // remembers as "the file's". Fresh pages (allocated since the last commit,
  // but before the level began) are the ones written into the file ahead of
  // the commit, by the pool past its dirty limit or by a commit that then
  // fails before its commit point; before such a write the level is handed
  // the image the write replaces, read from the file. Undoing a level thus
  // makes a fresh page dirty again with its earlier image even when the
  // level's changes to it were written out and evicted meanwhile, and a
  // page the level allocated is beyond the restored high-water mark again
  // whatever the file holds there.
  void BeginLevel();
  void EndLevel(bool undo);
  size_t Levels() const { return depth_; }
  // Discards every change since the last commit: the dirty pages and the
  // working header. A commit that passed its commit point but not its end is
  // committed: its pages and header stay. Lifts the refusal of commits
  // after a failed sync; writes only when a failed commit or sync may have
  // left a header naming a log that must not be replayed, which it puts
  // back to the committed one (and syncs), or when fresh pages were written
  // ahead, whose bytes it gives back (see giveBackAbandoned), as undoing the
  // outermost level does.
  // REQUIRES: no level open.
  void Rollback();
  // Changes exist that no commit has carried to the file yet.
  bool HasPendingChanges() const;

  // Free pages: the free-page list plus the pages of a recovered log not yet
  // freed.
  uint32_t DebugFreePageCount() const;
  bool ReadOnly() const { return opt_.readOnly; }
  // Read-only opens: the header on disk names a log that a read-write open
  // would replay or discard (this handle did so in memory).
  bool HasPendingLog() const { return pendingLogNamed_; }
  // Allocation for the first directory page of a new file.
  uint32_t NewPageNoReader();

  // ---- for tests and the integrity check ----
  File* file() const { return file_.get(); }
  const HeaderPage& DiskHeader() const { return diskHeader_; }
  const std::vector<uint32_t>& PendingLog() const { return pendingLog_; }
  const RecoveryResult& Recovery() const { return recovery_; }
  const CommitStats& LastCommit() const { return stats_; }
  // Fresh pages (see above) kept dirty in memory before the oldest are
  // written ahead.
  void SetDirtyLimit(size_t pages);
  // Fresh pages written ahead by the pool since the storage was opened, and
  // the write-aheads that failed (their pages stayed in memory for the
  // commit, which writes them itself).
  uint64_t SpilledPages() const;
  uint64_t FailedSpills() const;
  // The high-water mark of the last committed state: pages from here on are
  // fresh.
  uint32_t CommittedHighWater() const { return committedHWM_; }
  bool HasUnfinishedCommit() const { return unfinished_.has_value(); }

  // ---- a high-water mark that lies below pages in use ----
  // Past the high-water mark the file normally holds logs of earlier
  // commits, holes, and pages that a process which died wrote ahead of its
  // commit; pages in use lie there only when the mark is damaged, and
  // allocating from it would write over them. Sets `*first` to the first
  // page at or past the mark whose first bytes are neither zeros nor a log
  // page's, 0 when there is none. Reads the file, not the pool.
  Error FirstForeignPagePastMark(uint32_t* first);
  // While set, reads (only reads) may reach pages up to the end of the file
  // past the high-water mark, so that a walk can tell whether the structures
  // in use name any of them. Clearing it drops what such reads cached.
  void ReadPastMark(bool on);
  // Fails as corrupt when the free list, followed from the header for as
  // many pages as it counts, names a page at or past `end`.
  Error CheckFreeListBelow(uint32_t end) const;

  // Online copies (DB::Backup) read the committed pages from the file in
  // steps; a commit between two steps rewrites some of them. Every commit
  // adds the pages it rewrites in place to each registered set, at its
  // commit point (so also when the in-place writes fail and are finished
  // later). REQUIRES: the lock, as for a commit.
  void WatchCommits(std::unordered_set<uint32_t>* rewritten);
  void UnwatchCommits(std::unordered_set<uint32_t>* rewritten);

 private:
  Storage() = default;

  // Stops the program unless the calling thread holds Options::lock
  // exclusively; checkReadLock: in either mode.
  void checkLock(const char* call) const;
  void checkReadLock(const char* call) const;
  // Stores `img` at the length the pool keeps; `used` is its length without
  // trailing zeros when the caller measured it (kUsedUnknown otherwise).
  Error savePage(uint32_t pid, Bytes&& img, uint32_t used) const;
  // Fails unless `pid` is an allocated page (below the high-water mark, not a
  // page of a recovered log).
  Error checkPid(uint32_t pid, const char* op) const;
  // checkPid for a read, which ReadPastMark may let past the mark.
  Error checkReadPid(uint32_t pid) const;
  // Set by ReadPastMark: reads of pages below it are let past the mark.
  uint32_t readPastMarkEnd_ = 0;
  void setPendingLog(std::vector<uint32_t> pages);
  // Remembers page `pid` in the innermost level, if it has not yet.
  void notePage(uint32_t pid) const;

  struct SavedPage {
    uint32_t pid = 0;
    page::PageRef data;  // null: the file's image
    size_t len = 0;
    uint32_t used = 0;
  };
  struct Level {
    HeaderPage header;
    std::vector<SavedPage> pages;
    // Page numbers of `pages` and their places, built once there are too
    // many for a scan.
    std::unordered_map<uint32_t, size_t> index;
    SavedPage* find(uint32_t pid);
    bool has(uint32_t pid) const;
    void add(SavedPage&& p);
  };

  // A commit that passed its commit point but not its end.
  struct Unfinished {
    std::vector<pool::DirtyPage> pages;  // data pages, sorted by page number
    std::vector<std::pair<uint32_t, Bytes>> freeImages;
    HeaderPage next;  // S'
  };
  // The in-place writes and the header of a commit past its commit point.
  Error finish(const std::vector<pool::DirtyPage>& pages, const std::vector<std::pair<uint32_t, Bytes>>& freeImages,
               int* syncs, uint64_t* bytes);
  // Writes images to their places, one vectored write per run of
  // consecutive pages, zero-padding short images. No sync.
  struct Target {
    uint32_t pid;
    const uint8_t* data;
    size_t len;
    uint32_t used = pool::DirtyPage::kUsedUnknown;
  };
  static Target targetOf(const pool::DirtyPage& d) {
    return Target{d.PageID, d.Data->data(), std::min(d.PageLen, d.Data->size()), d.Used};
  }
  // Sparse: see the definition. `bytes` counts the bytes written.
  Error writeTargets(std::vector<Target>& targets, uint64_t* bytes);
  // Reserves the space the writes of `targets` (sorted) will take.
  Error reserveTargets(const std::vector<Target>& targets);
  // The pool's spill: fresh pages written to their places ahead of the
  // commit.
  Error spill(const std::vector<pool::DirtyPage>& pages);
  // Before fresh pages are written ahead over their images in the file: an
  // open level that remembers one of them as "the file's image" gets that
  // image read from the file, since the file is about to stop holding it.
  Error keepLevelImages(const std::vector<Target>& targets);
  // Whether page `pid` lies in the log that a durable header may still name.
  bool inNamedLog(uint32_t pid) const {
    return headerState_ != 0 && namedFirst_ != 0 && pid >= namedFirst_ && pid <= namedLast_;
  }
  // Syncs (rewriting the committed header first when needed) so that the
  // durable header names no log.
  Error settleHeader(int* syncs);
  // Every sync of the file goes through here, to know what it covered.
  Error syncFile();
  // Takes fileLen_ again from the file when a write, punch or length change
  // failed since it was last known: a write that failed part way may have
  // grown the file, and a page there with a short image would then keep the
  // failed write's bytes in its tail (no punch where the file is taken to
  // end). When the file cannot tell its length, fails, and asks again next
  // time.
  Error refreshLength();
  // Gives the file's bytes past the working high-water mark back when pages
  // were written ahead there and then abandoned (rolled back, undone):
  // nothing refers to them any more. The durable header may still name a
  // log there, so it is made durable first (a sync). Best effort: on an
  // error the bytes stay, unreferenced, as a dead process would leave them.
  void giveBackAbandoned();

  env::Env* env_ = nullptr;
  Options opt_;
  std::unique_ptr<File> file_;
  // The working state. Page allocation changes it through the page
  // service, whose methods are const (the service is a door to the file and
  // the allocation state belongs to the file behind it).
  mutable HeaderPage header_;
  HeaderPage diskHeader_;  // last committed state, as last written
  // 0: the header on disk is durable; 1: written, not synced; 2: may name a
  // log of an abandoned commit and must be rewritten before it is synced.
  int headerState_ = 0;
  // The high-water mark of the last committed state.
  uint32_t committedHWM_ = 0;
  // A sync failed: it may have dropped what it covered (fresh pages written
  // ahead, a header) while a later sync reports success. Commits are
  // refused until Rollback, which drops the fresh pages, rewrites the
  // committed header and syncs; the header state is 2 meanwhile.
  bool syncFailed_ = false;
  // A commit passed its commit point, then its in-place phase failed: the
  // durable header names its log, which only a reopen replays. Writes and
  // commits are refused, and the header is left alone.
  bool committedButFailed_ = false;
  // Fresh pages were written (by a spill or a commit) since the last sync.
  // They are in no log, so they must be durable before a header naming a
  // log that refers to them is written.
  bool freshUnsynced_ = false;
  // A commit was abandoned after writing (part of) its log. A log's entries
  // are salted with the transaction number, which the next try reuses: the
  // old log may pass as the new one's wherever the new one is lost, so the
  // next commit syncs its log before the header naming it.
  bool logLeftBehind_ = false;
  // The file's length as this storage left it (pages past it are holes to
  // be, and need no punching).
  uint64_t fileLen_ = 0;
  bool lengthStale_ = false;
  // Pages below this one, at or above the committed high-water mark, may
  // have been written ahead.
  uint32_t aheadEnd_ = 0;
  // The log of the last commit point (while headerState_ != 0 the durable
  // header may still name it, so nothing may overwrite it). After an open,
  // a log of the last handle's may lie anywhere from the high-water mark
  // on: namedLast_ is then kLogPlaceUnknown.
  uint32_t namedFirst_ = 0;
  uint32_t namedLast_ = 0;
  static constexpr uint32_t kLogPlaceUnknown = UINT32_MAX;
  std::vector<uint32_t> pendingLog_;
  std::unordered_set<uint32_t> pendingSet_;
  std::optional<Unfinished> unfinished_;
  RecoveryResult recovery_;
  CommitStats stats_;
  bool closed_ = false;
  bool pendingLogNamed_ = false;
  std::vector<std::unordered_set<uint32_t>*> watches_;
  // levels_[0 .. depth_-1] are open; the others are kept for their
  // capacity. Changed by the page service's const methods (see header_).
  mutable std::vector<Level> levels_;
  size_t depth_ = 0;
};

}  // namespace orvn::core

// The write-ahead log: a chain of log pages (type 7) inside the database file
// that makes a commit all-or-nothing.
//
// Durability assumptions (what the commit protocol relies on):
//  - Writes are not ordered and may be lost, torn (at any 4096-byte block)
//    or kept in any subset until a sync completes; only a completed sync is
//    a barrier. A failed sync may have dropped what it covered for good,
//    while a later sync reports success: after one, the header is written
//    again before it is trusted, and no commit goes on over the lost writes.
//  - Every header field that changes after creation lies in the header's
//    first 512 bytes, which the disk writes as one sector; a header write is
//    therefore seen whole or not at all as far as those fields go (a torn
//    header is also tolerated: the log fields, the transaction number and the
//    entry checksums decide, see RecoverWAL).
//
// Commit protocol (driven by core::Storage, see storage.h):
//   a. collect the dirty pages of the pool (shared images, no copies); if
//      the last header written may name the log of an abandoned commit,
//      rewrite the committed header and sync;
//   b. split them: fresh pages (at or above the committed high-water mark,
//      outside the last commit's log) are written straight to their places
//      in step f; the others are logged;
//   c. make the entries: every logged image with its trailing zero bytes
//      cut off, then the new header record (page number 0) last;
//   d. choose the log pages: the pages at and above the working high-water
//      mark, which neither the committed state nor S' counts as allocated
//      (so a log never holds a page back, whenever the process dies), moved
//      up past the last commit's log when the header naming that one may
//      still be the durable one; never pages of the free list, whose links
//      must stay intact for the committed state;
//   e. the new state S' (NextTxnID + 1, log fields 0, the pages of a log
//      left below the high-water mark by an earlier format of this step,
//      found at open, pushed on the free list) is the header entry;
//   f. write the fresh pages and the log pages; sync when fresh pages were
//      written since the last sync (by this step or by the pool ahead of
//      the commit): they are in no log, and must be durable before a header
//      can name the log; sync too on a handle's first commit and after a
//      commit abandoned once its log was written: a log of the same
//      transaction number may lie where this one goes and pass its checks,
//      so this one must be durable before a header names it; then write the last committed header with
//      FirstWALPage and LastWALPage naming the log (and the newer format
//      version of the two), then sync: THE COMMIT POINT. Should the header
//      write or this sync fail, the committed header is written back over
//      it and synced;
//   g. write every logged page in place (runs of consecutive pages, one
//      vectored write each), sync;
//   h. write S' as the header, not synced: the next commit's syncs cover
//      it; Close does not sync it (until it is durable, the durable header
//      names this log, which an open replays to the same pages).

// Log page layout (little-endian). PageHdr: Type 7, PageID its own number,
// PrePage the previous log page (0 on the first), NextPage 0, UseSize the bytes
// used on the page. First page: 20 transaction number (8), 28 entry total
// (4), 32 committed mark (1, always 1: the commit point is the synced header
// naming the log), 33 next log page (4), 37 entries whose head starts on this
// page (2), entry area from 39. Later pages: 20 next (4), 24 count (2), entry
// area from 26.
//
// Entry: page number (4), data length (4), CRC-32 (4) over the transaction
// number (8, LE), the page number (4, LE) and the data, then the data. The
// 12-byte head is never split across pages (fewer than 12 bytes left: the rest
// stays zero and the head starts on the next page); the data continues in the
// entry area of the following page(s). The data is the image without its
// trailing zero bytes (recovery pads with zeros to 16384 bytes, 4096 for the
// header entry). Salting the checksum with the transaction number keeps the
// bytes of an older log from passing as entries of this one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "DB/core/File.h"
#include "DB/core/HeadPage.h"

namespace orvn::core {

inline constexpr uint32_t kWalFirstNextOff = 33;
inline constexpr uint32_t kWalFirstCountOff = 37;
inline constexpr uint32_t kWalFirstEntryOff = 39;
inline constexpr uint32_t kWalNextOff = 20;
inline constexpr uint32_t kWalCountOff = 24;
inline constexpr uint32_t kWalEntryOff = 26;
inline constexpr uint32_t kWalEntryHead = 12;

// Length of `img` without its trailing zero bytes.
uint32_t TrimmedLength(std::span<const uint8_t> img);
// The entry checksum.
uint32_t walEntryCrc(uint64_t txn, uint32_t pid, const uint8_t* data, size_t len);

struct walEntry {
  uint32_t pageID = 0;
  const uint8_t* data = nullptr;  // owned by the caller until the log is written
  uint32_t len = 0;               // trimmed length
};

// Lays out and writes the log of one commit.
class WALWriter {
 public:
  explicit WALWriter(uint64_t txnID) : txnID_(txnID) {}

  // Queues an entry for `image` (trimmed; no copy: the image must stay alive
  // until writeWALPages returns). Each page number is recorded once; the
  // header (page 0) is recorded last.
  void RecordPage(uint32_t pid, std::span<const uint8_t> image);
  // Queues an entry of `len` bytes at `data` as it is (no trimming). With a
  // null `data` the entry only counts for PagesNeeded and must not be written.
  void RecordSized(uint32_t pid, const uint8_t* data, uint32_t len) { entries_.push_back(walEntry{pid, data, len}); }

  uint64_t txnID() const { return txnID_; }
  size_t EntryCount() const { return entries_.size(); }
  const std::vector<walEntry>& Entries() const { return entries_; }
  // The number of log pages the recorded entries take.
  uint32_t PagesNeeded() const;
  // Writes the log into `pages` (at least PagesNeeded() of them; pages left
  // over after the last entry are written empty and stay in the chain),
  // building `batchPages` log pages at a time and writing each run of
  // consecutive page numbers with one vectored write.
  Error writeWALPages(File* file, const std::vector<uint32_t>& pages, size_t batchPages = 256) const;

 private:
  uint64_t txnID_;
  std::vector<walEntry> entries_;
};

// What the recovery did, for the caller and for tests.
struct RecoveryResult {
  bool found = false;     // the header named a log
  bool replayed = false;  // the log was complete and was replayed
  // The log the header named (its first and last page), whatever was done
  // with it.
  uint32_t firstLogPage = 0;
  uint32_t lastLogPage = 0;
  // Log pages below the high-water mark (a log written while log pages were
  // counted as allocated): in use by nobody and on no free list; the next
  // commit frees them (or Close does). Log pages at or above the high-water
  // mark need nothing.
  std::vector<uint32_t> pendingLog;
};

// Recovery at open, before any page is read through the pool. With
// FirstWALPage 0 it does nothing and writes nothing. Otherwise it reads the
// chain (type 7, each page's own number, next pointers with a visited set and
// a bound) and every entry with its checksum. A log whose transaction number
// is the header's NextTxnID, marked committed, and whose entries were all read
// intact (the header entry last, every page number below the logged
// high-water mark and outside the log; the log pages themselves may lie
// anywhere, usually at and above that mark) is replayed: the images in place,
// sync, the logged header (log fields 0) in memory and on disk, sync. Any
// other log is discarded: the header keeps its committed state with the log
// fields cleared, written and synced. Both are repeatable after a crash
// during recovery. A log page the file does not reach counts as a damaged
// log; a read that fails is an I/O error, returned before anything is
// written (the log may be complete, and discarding it would undo a durable
// commit). `*header` is the header read from the file and is updated.
Error RecoverWAL(File* file, HeaderPage* header, RecoveryResult* result);

}  // namespace orvn::core

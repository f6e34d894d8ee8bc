// An in-memory Env for tests: files live in memory, any operation can be made
// to fail, and a power cut can be simulated.
//
// Durability model: every file keeps the bytes that were durable at its last
// Sync plus the list of writes made since. A power cut throws those writes
// away, or keeps a chosen subset of them (each whole, or torn to a prefix),
// applied in the order they were made. Punched holes and length changes
// (Truncate) are among those writes and are kept or lost whole (the keep
// function sees a truncation with length 0).
//
// A disk that reorders: PowerCutRandom keeps an arbitrary subset of the
// unsynced writes at the granularity of the disk's 4096-byte blocks (a
// 16 KiB page write may keep any of its four blocks and lose the others),
// chosen by a generator seeded by the caller, so a failing cut can be
// replayed. And a failed sync that loses data: with SetFailedSyncDrops, a
// sync failed by injection (FailNth, the fault hook) makes a random subset
// of the data blocks it covered durable and drops the rest for good, and
// the next sync reports success without them, as Linux does once it has
// marked the pages of a failed write-back clean. Reads still see the
// dropped bytes until a power cut (they stay in the page cache). The
// truncations and punches it covered take effect: they are the file
// system's own records, which its journal commits (one that cannot write
// its journal refuses every later write instead).
//
// Space: files are kept in 4096-byte blocks; a block never written, or
// punched out, reads as zeros and takes no space (AllocatedBytes). With a
// space limit (SetSpaceLimit) a write or Allocate that would need more
// blocks than the limit leaves fails with "no space left on device" and
// changes nothing; Allocate reserves the blocks of a range within the file.
// Punches, truncations and allocations count as writes for the fault
// injection (Op::kWrite). Handles opened before a power cut are
// dead afterwards: every call on them fails, as if the process had died.
//
// Locks (RandomAccessFile::Lock) are kept per file and shared by all the
// handles of this MemEnv, each handle standing for one opener: they conflict
// as they would between processes, and are released by closing or
// destroying the handle, and all at once by a power cut (the processes
// holding them are gone). Deleting a file drops its locks with it.
//
// Names: a file's name is durable once SyncDir ran on its directory after
// its creation (or when SetContents or CopyFileFrom made it). With
// LoseUnsyncedNames on, a power cut removes every file whose name is not
// durable, as a file system may; off (the default), names always survive.
//
// Clock, sleeping and timers are taken from a base Env (the real one unless
// another is given).
//
// A file cannot grow beyond kMaxFileSize: a write past it fails, as a real
// file system refuses a file larger than it supports (EFBIG), instead of
// trying to allocate the memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "DB/core/env/env.h"
#include "DB/core/util/util.h"

namespace orvn::env {

class MemEnv final : public Env {
 public:
  enum class Op { kOpen = 0, kRead, kWrite, kSync, kSize, kClose, kDelete, kCount };

  static constexpr uint64_t kMaxFileSize = uint64_t{4} << 30;  // 4 GiB

  // Called before every file operation with its kind, path, offset and length;
  // a returned error makes the operation fail with it and change nothing.
  using FaultHook = std::function<Error(Op op, const std::string& path, uint64_t offset, uint64_t len)>;
  // Decides, for one unsynced write at a power cut, how many of its bytes
  // reach the disk: 0 drops it, `len` keeps it whole, anything between tears
  // it (a punch or a truncation is kept when the answer is above 0). `index` counts the file's unsynced writes from 0 in the order made.
  using KeepFn =
      std::function<uint64_t(const std::string& path, size_t index, uint64_t offset, uint64_t len)>;

  explicit MemEnv(Env* base = Env::Default());
  ~MemEnv() override;

  Error OpenFile(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override;
  Error OpenFileReadOnly(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override;
  Error CreateFileExclusive(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override;
  // Makes the names of the files in `dir` (as DirName gives it) durable.
  Error SyncDir(const std::string& dir) override;
  Error DeleteFile(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  int64_t NowNanos() override { return base_->NowNanos(); }
  int64_t MonotonicNanos() override { return base_->MonotonicNanos(); }
  void SleepNanos(int64_t ns) override { base_->SleepNanos(ns); }
  std::unique_ptr<Timer> NewTimer() override { return base_->NewTimer(); }

  // ---- fault injection ----
  void SetFaultHook(FaultHook hook);
  // Makes the n-th operation of kind `op` from now on (n = 1: the next one)
  // fail with an I/O error; with `sticky`, every later one fails too.
  void FailNth(Op op, uint64_t n, bool sticky = false);
  void ClearFaults();
  // Operations of each kind attempted so far (failed ones included).
  uint64_t Count(Op op) const;
  // Total number of writes and syncs attempted so far: the "operation N" of
  // crash loops.
  uint64_t MutatingOps() const;

  // ---- space ----
  // Bounds the bytes all files together may take (0: no bound).
  void SetSpaceLimit(uint64_t bytes);
  // The bytes the file takes (its blocks that are not holes).
  uint64_t AllocatedBytes(const std::string& path) const;

  // ---- power cuts ----
  // See "Names" above.
  void LoseUnsyncedNames(bool on);
  // Loses every write not yet synced (keep == nullptr), or keeps what `keep`
  // says. Every open handle dies.
  void PowerCut(const KeepFn& keep = nullptr);
  // Keeps a random subset of the unsynced writes' blocks (see above): each
  // file's writes are cut at the 4096-byte block boundaries of the file, and
  // each piece, each punched block and each truncation is kept or lost on
  // its own, with a keep rate drawn per file (none, some, half, most, all).
  // Every open handle dies.
  void PowerCutRandom(uint64_t seed);
  // From now on a sync that fails by injection drops a random part of what
  // it covered (see above); `seed` seeds the choice. Off by default: a
  // failed sync then changes nothing, its writes stay unsynced.
  void SetFailedSyncDrops(bool on, uint64_t seed = 0);
  // Stops the world at the next mutating operation after `n` more have run:
  // that operation and every later one fail with "power lost" until PowerCut
  // or ClearFaults. Lets a test cut the power in the middle of a commit.
  void CrashAfter(uint64_t n);
  // Unsynced writes per file, in order: (offset, length).
  std::vector<std::pair<uint64_t, uint64_t>> UnsyncedWrites(const std::string& path) const;

  // ---- direct access (for corrupting files in tests) ----
  // The current contents of a file (empty when it does not exist).
  util::Bytes Contents(const std::string& path) const;
  // Replaces a file's contents; the new contents count as durable.
  void SetContents(const std::string& path, util::Bytes data);
  // Makes `path` a copy of the file `fromPath` of `from` (its current
  // contents, durable here). The two share the bytes until either writes
  // them, so a copy of a large file costs next to nothing.
  void CopyFileFrom(const MemEnv& from, const std::string& fromPath, const std::string& path);
  // Overwrites bytes of a file, growing it with zeros as needed; cuts or
  // extends it. The changes count as durable.
  void PatchContents(const std::string& path, uint64_t offset, std::span<const uint8_t> data);
  void ResizeContents(const std::string& path, uint64_t size);

  // Internal state shared with the file handles.
  struct FileState;
  struct Shared;

 private:
  Env* base_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvn::env

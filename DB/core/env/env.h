// The one door to the operating system: files, clock, timers and sleeping.
//
// Everything the engine does with the platform goes through an Env, so tests
// can substitute MemEnv (env/mem_env.h), which keeps files in memory, can fail
// the Nth operation of a kind and can simulate a power cut.
//
// Threading: an Env and the files it opens may be used from several threads;
// a single RandomAccessFile is not internally serialised for writes to
// overlapping ranges (the engine never issues those concurrently).
//
// Locking: a database file is locked through the handle that opened it (see
// RandomAccessFile::Lock), so that one writer, or any number of readers, use
// a file at a time, whether they are in one process or several.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "orvn/errors.h"
#include "orvn/error.h"

namespace orvn::env {

using util::Error;

// A lock refused because another handle holds a conflicting one.
inline const Error& ErrLocked = orvn::ErrLocked;
// An operation the file system (or the env) does not offer; the caller falls
// back to plain writes.
inline const Error ErrNotSupported = Error::New("operation not supported by the file system");
// A file is created only where no file of that name exists.
inline const Error ErrFileExists = Error::New("file exists");

// The directory that holds `path`: "." for a bare name.
inline std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A file opened for reading and writing.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;

  // Reads exactly buf.size() bytes at `offset`. A read that reaches the end of
  // the file first fails (the caller asked for bytes that do not exist).
  virtual Error ReadAt(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes all of `data` at `offset`, growing the file as needed.
  virtual Error WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the pieces back to back starting at `offset` (one system call where
  // the platform allows). The default writes them one by one.
  virtual Error WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);
  virtual Error Size(uint64_t* size) = 0;
  // Sets the file's length: cuts it, or extends it with a hole that reads as
  // zeros and takes no space.
  virtual Error Truncate(uint64_t size) = 0;
  // Makes [offset, offset + len) a hole: it reads as zeros and gives its
  // disk space back; the length stays. The file system may zero only part
  // of the range in place of freeing it (whole blocks are freed). Fails with
  // ErrNotSupported where the file system cannot (the caller writes zeros).
  virtual Error PunchHole(uint64_t offset, uint64_t len) { (void)offset; (void)len; return ErrNotSupported; }
  // Reserves disk space for [offset, offset + len) without changing the
  // bytes or the length: later writes there cannot fail for want of space.
  // ErrNotSupported where the file system cannot reserve.
  virtual Error Allocate(uint64_t offset, uint64_t len) { (void)offset; (void)len; return ErrNotSupported; }
  // Flushes everything written so far to stable storage. Only a completed
  // Sync is a durability barrier: writes since the last Sync may be lost, in
  // any subset and order, by a power cut.
  virtual Error Sync() = 0;
  // Closes the file, releasing its lock; later calls fail.
  virtual Error Close() = 0;

  // Takes an advisory lock on the whole file, held until the handle is
  // closed or destroyed: exclusive (no other holder at all) or shared (other
  // shared holders only). A conflict fails at once with ErrLocked; it never
  // waits. The lock belongs to this handle, not to the process: a second
  // handle on the same file conflicts with it exactly as a handle in another
  // process does, and closing some other handle on the file leaves it alone.
  // When the process dies, however it dies, the operating system releases
  // it, so a killed writer never leaves its file locked. A child forked while
  // the handle is open shares the handle, and so its lock, until the child
  // exits or execs (files are opened close-on-exec). Taken once per handle,
  // right after opening; a shared lock needs no write access.
  virtual Error Lock(bool exclusive) = 0;
};

// A one-shot timer that runs its callback on a thread of its own.
class Timer {
 public:
  virtual ~Timer() = default;
  // Arms (or re-arms) the timer: `fn` runs once, `delay_ns` from now, unless
  // Stop or another Schedule comes first. Never waits for a callback that is
  // already running.
  virtual void Schedule(int64_t delay_ns, std::function<void()> fn) = 0;
  // Disarms a pending timer. Returns true when a pending run was cancelled.
  // Never waits for a callback that is already running.
  virtual bool Stop() = 0;
  // Disarms and waits until no callback is running. Must not be called from
  // inside the callback or while holding a lock the callback takes.
  virtual void Shutdown() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX environment.
  static Env* Default();

  // Opens `path` for reading and writing, creating it (mode 0644) when it is
  // missing; an existing file is not truncated.
  virtual Error OpenFile(const std::string& path, std::unique_ptr<RandomAccessFile>* out) = 0;
  // Opens an existing file for reading only (writes fail).
  virtual Error OpenFileReadOnly(const std::string& path, std::unique_ptr<RandomAccessFile>* out) = 0;
  // Creates `path` (mode 0644) and opens it for reading and writing; fails
  // with ErrFileExists, touching nothing, when a file of that name exists.
  // The look and the creation are one step: of any number of callers that
  // race for one name, exactly one gets the file. ErrNotSupported where the
  // Env cannot create that way.
  virtual Error CreateFileExclusive(const std::string& path, std::unique_ptr<RandomAccessFile>* out) {
    (void)path;
    (void)out;
    return ErrNotSupported;
  }
  // Makes the names created (or removed) in directory `dir` durable. A new
  // file's own Sync does not: until its directory is synced, a power cut may
  // lose the name and with it the file. ErrNotSupported where the Env
  // cannot (callers go on without).
  virtual Error SyncDir(const std::string& dir) {
    (void)dir;
    return ErrNotSupported;
  }
  virtual Error DeleteFile(const std::string& path) = 0;
  virtual bool FileExists(const std::string& path) = 0;

  // Wall-clock time in nanoseconds since 1970-01-01 UTC.
  virtual int64_t NowNanos() = 0;
  // A monotonic clock for measuring elapsed time, in nanoseconds.
  virtual int64_t MonotonicNanos() = 0;
  virtual void SleepNanos(int64_t ns) = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
};

// A Timer built on std::thread, shared by every Env implementation.
std::unique_ptr<Timer> NewThreadTimer();

}  // namespace orvn::env

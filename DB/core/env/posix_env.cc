// POSIX implementation of Env.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "DB/core/env/env.h"

namespace orvn::env {

// Fallback that writes the pieces back to back, one WriteAt each. It stops at the first error, and
// the pieces before it stay written.
Error RandomAccessFile::WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  for (auto p : pieces) {
    if (Error e = WriteAt(offset, p)) return e;
    offset += p.size();
  }
  return Error();
}

namespace {

Error PosixError(const std::string& context, int err) {
  return Error::New(context + ": " + std::strerror(err));
}

// Owns one descriptor. Close sets fd_ to -1, after which the other operations fail with an error
// and the destructor has nothing left to release.
class PosixFile final : public RandomAccessFile {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    if (fd_ < 0) return Error::New("read " + path_ + ": file is closed");
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop runs until the buffer is full. Asking
    // for 100 bytes at 950 of a 1000-byte file gets 50, then 0, and fails with EOF at offset 1000;
    // the buffer has been partly filled by then.
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("read " + path_, errno);
      }
      if (n == 0) return Error::Format("read %s at offset %llu: EOF", path_.c_str(),
                                       static_cast<unsigned long long>(offset + done));
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    if (fd_ < 0) return Error::New("write " + path_ + ": file is closed");
    size_t done = 0;
    // A short write continues where it stopped. After an error, the bytes already written stay in
    // the file.
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write " + path_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override {
    if (fd_ < 0) return Error::New("write " + path_ + ": file is closed");
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces) {
      // The const_cast is only there because iovec has no const form; pwritev does not modify the
      // data.
      if (!p.empty()) iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      // The kernel refuses more than IOV_MAX pieces in one call, so a longer list goes out in
      // several.
      int cnt = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      ssize_t n = ::pwritev(fd_, iov.data() + first, cnt, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write " + path_, errno);
      }
      offset += static_cast<uint64_t>(n);
      // Skip the pieces written in full and trim a partly written one.
      size_t left = static_cast<size_t>(n);
      // With pieces of 100, 200 and 300 bytes and 250 written, the first is skipped, leaving 150;
      // the second is then trimmed to its last 50 bytes, and the next call starts there.
      while (first < iov.size() && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        first++;
      }
      if (first < iov.size() && left > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return Error();
  }

  Error Size(uint64_t* size) override {
    if (fd_ < 0) return Error::New("stat " + path_ + ": file is closed");
    struct stat st;
    if (::fstat(fd_, &st) != 0) return PosixError("stat " + path_, errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Error();
  }

  Error Truncate(uint64_t size) override {
    if (fd_ < 0) return Error::New("truncate " + path_ + ": file is closed");
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return PosixError("truncate " + path_, errno);
    }
    return Error();
  }

  Error PunchHole(uint64_t offset, uint64_t len) override {
    if (fd_ < 0) return Error::New("punch " + path_ + ": file is closed");
    // Linux accepts a punch only together with KEEP_SIZE, so the file's length stays the same even
    // when the hole reaches its end.
    return Fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, len, "punch ");
  }

  Error Allocate(uint64_t offset, uint64_t len) override {
    if (fd_ < 0) return Error::New("allocate " + path_ + ": file is closed");
    // KEEP_SIZE reserves the blocks without moving the end of the file, even for a range beyond
    // it.
    return Fallocate(FALLOC_FL_KEEP_SIZE, offset, len, "allocate ");
  }

  Error Sync() override {
    if (fd_ < 0) return Error::New("sync " + path_ + ": file is closed");
    // fdatasync also flushes a changed file length, which is needed to read the data back, but may
    // skip timestamps. A failure is returned without a retry: Linux may already have marked the
    // pages clean, so a second call could succeed without them.
    if (::fdatasync(fd_) != 0) return PosixError("sync " + path_, errno);
    return Error();
  }

  Error Fallocate(int mode, uint64_t offset, uint64_t len, const char* what) {
    // The kernel rejects a zero length with EINVAL, so an empty range succeeds here.
    if (len == 0) return Error();
    while (::fallocate(fd_, mode, static_cast<off_t>(offset), static_cast<off_t>(len)) != 0) {
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == ENOSYS) return ErrNotSupported;
      return PosixError(what + path_, errno);
    }
    return Error();
  }

  Error Close() override {
    if (fd_ < 0) return Error::New("close " + path_ + ": invalid argument");
    int fd = fd_;
    // Cleared before the call because Linux releases the descriptor even when close reports an
    // error; closing the number again could hit a file opened since.
    fd_ = -1;
    if (::close(fd) != 0) return PosixError("close " + path_, errno);
    return Error();
  }

  // Open-file-description locks: they belong to this descriptor's open file
  // description, so a second open() of the file, in this process or another,
  // conflicts with them, closing an unrelated descriptor of the file does not
  // drop them (as it would classic POSIX record locks), and the kernel drops
  // them when the last descriptor goes, at the latest when the process dies.
  // Kernels older than 3.15 lack them; flock() has the same ownership and is
  // used there instead.
  Error Lock(bool exclusive) override {
    if (fd_ < 0) return Error::New("lock " + path_ + ": file is closed");
#ifdef F_OFD_SETLK
    struct flock fl;
    // The kernel requires l_pid to be 0 for these locks, so the struct must be cleared.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    int r;
    do {
      r = ::fcntl(fd_, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return Error();
    // Either code means another opener holds a conflicting lock. The call does not wait; retrying
    // is up to the caller.
    if (errno == EAGAIN || errno == EACCES) return ErrLocked;
    if (errno != EINVAL) return PosixError("lock " + path_, errno);
#endif
    int fr;
    do {
      fr = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (fr != 0 && errno == EINTR);
    if (fr == 0) return Error();
    if (errno == EWOULDBLOCK) return ErrLocked;
    return PosixError("lock " + path_, errno);
  }

 private:
  std::string path_;
  int fd_;
};

class PosixEnv final : public Env {
 public:
  Error OpenFile(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override {
    // O_CLOEXEC also matters for Lock: a program started by this process would otherwise inherit
    // the open file description and keep its lock held after this side closes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return PosixError("open " + path, errno);
    *out = std::make_unique<PosixFile>(path, fd);
    return Error();
  }

  Error CreateFileExclusive(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override {
    // O_EXCL makes the existence check and the creation one atomic step, so of two racing callers
    // only one succeeds.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? ErrFileExists : PosixError("create " + path, errno);
    *out = std::make_unique<PosixFile>(path, fd);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    const std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PosixError("open directory " + d, errno);
    int r;
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (r == 0) return Error();
    // Some file systems do not sync directories (their names are durable
    // by other means, or not at all).
    if (err == EINVAL || err == ENOTSUP) return ErrNotSupported;
    return PosixError("sync directory " + d, err);
  }

  Error OpenFileReadOnly(const std::string& path, std::unique_ptr<RandomAccessFile>* out) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PosixError("open " + path, errno);
    *out = std::make_unique<PosixFile>(path, fd);
    return Error();
  }

  Error DeleteFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PosixError("remove " + path, errno);
    return Error();
  }

  bool FileExists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t MonotonicNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepNanos(int64_t ns) override {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
  std::unique_ptr<Timer> NewTimer() override { return NewThreadTimer(); }
};

// One worker thread per timer, started lazily. Schedule and Stop only change
// the armed deadline under the timer's own mutex and never wait for a running
// callback, so a caller holding any other lock can re-arm the timer while the
// callback is blocked on that lock.
class ThreadTimer final : public Timer {
 public:
  ~ThreadTimer() override { Shutdown(); }

  void Schedule(int64_t delay_ns, std::function<void()> fn) override {
    // A worker started below blocks on mu_ until this call returns, so it first sees the timer
    // already armed. A new call replaces the pending callback and deadline.
    std::lock_guard<std::mutex> g(mu_);
    if (!thread_.joinable() && !quit_) thread_ = std::thread([this] { Run(); });
    fn_ = std::move(fn);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns);
    armed_ = true;
    generation_++;
    // Wakes the worker so that it waits for the new deadline, which may be earlier than the one it
    // is sleeping on.
    cv_.notify_all();
  }

  bool Stop() override {
    std::lock_guard<std::mutex> g(mu_);
    // True means a pending callback was cancelled; false means none was armed, or it has already
    // been taken to run and may still be running.
    bool was = armed_;
    armed_ = false;
    fn_ = nullptr;
    generation_++;
    cv_.notify_all();
    return was;
  }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
      armed_ = false;
      fn_ = nullptr;
      cv_.notify_all();
    }
    // Joined with mu_ released, since the worker needs it to leave Run. This waits for a running
    // callback, so the caller must not hold a lock that callback needs. A callback calling
    // Shutdown is on the worker itself, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      uint64_t gen = generation_;
      if (cv_.wait_until(lk, deadline_) == std::cv_status::timeout || std::chrono::steady_clock::now() >= deadline_) {
        // The timer may have been re-armed or stopped while the worker was waking. If generation 1
        // expires just as Schedule sets generation 2 for 50 ms later, running now would fire the
        // new callback early; the loop waits again instead.
        if (quit_ || !armed_ || gen != generation_) continue;
        // Disarmed and moved out before unlocking, so the callback can call Schedule on its own
        // timer without its new state being overwritten or the running function replaced.
        armed_ = false;
        std::function<void()> fn = std::move(fn_);
        fn_ = nullptr;
        lk.unlock();
        if (fn) fn();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::function<void()> fn_;
  std::chrono::steady_clock::time_point deadline_{};
  uint64_t generation_ = 0;
  bool armed_ = false;
  // Never reset: after Shutdown, Schedule starts no thread and its callback does not run.
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Timer> NewThreadTimer() { return std::make_unique<ThreadTimer>(); }

Env* Env::Default() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers, who must not
  // delete it.
  static PosixEnv env;
  return &env;
}

}  // namespace orvn::env

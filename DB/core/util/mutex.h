// Locks that clang's thread-safety analysis knows (see thread_annotations.h).
//
// Mutex and MutexLock: a plain mutex and its scoped holder.
// RecursiveMutex: a mutex the holding thread may take again; it knows which
// thread holds it, so code that must run under it can check that it does.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "DB/core/util/thread_annotations.h"

namespace orvn::util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for the object's lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // The names std::condition_variable_any calls: a wait releases the lock
  // and takes it again. Only a holder at depth 1 may wait (a deeper hold
  // would stay held through the wait).
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  int Depth() const { return depth_; }

  // True when the calling thread holds the lock. Cheap: one load. The owner
  // field only ever holds the calling thread's id if this thread stored it,
  // so a relaxed load cannot mistake another holder for us.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Stops the program when the calling thread does not hold the lock: going
  // on would race with the holder, and a bug of that kind must show at the
  // call that has it, not as a damaged page later.
  void AssertHeld(const char* what) const ASSERT_CAPABILITY(this) {
    if (!HeldByCurrentThread()) {
      std::fprintf(stderr, "orvn: %s without holding the lock it requires\n", what);
      std::abort();
    }
  }

 private:
  std::recursive_mutex mu_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed only by the holder
};

}  // namespace orvn::util

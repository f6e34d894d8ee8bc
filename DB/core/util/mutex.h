// Locks that clang's thread-safety analysis knows (see thread_annotations.h).
//
// Mutex and MutexLock: a plain mutex and its scoped holder.
// RecursiveMutex: a mutex the holding thread may take again; it knows which
// thread holds it, so code that must run under it can check that it does.
// SharedRecursiveMutex: the same, with shared holds besides (see there).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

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

// A lock held either by one thread exclusively or by any number of threads
// shared, each hold recursive: the holder may take it again, in either
// mode, with one exception. A thread that holds it shared only cannot take
// it exclusively (it would wait for itself, or two such threads for each
// other): callers ask SharedOnlyByCurrentThread first and refuse instead.
// A shared request by the exclusive holder nests as one more exclusive
// hold.
//
// Writers go first: once a writer waits, threads that do not hold the lock
// yet wait behind it, so a stream of readers cannot starve a writer (a
// reader taking it again passes, since it holds it already).
//
// Each thread's shared depth is kept in a thread-local list, so the lock
// knows which threads hold it shared and asking costs no shared write.
class CAPABILITY("mutex") SharedRecursiveMutex {
 public:
  SharedRecursiveMutex() = default;
  ~SharedRecursiveMutex() = default;
  SharedRecursiveMutex(const SharedRecursiveMutex&) = delete;
  SharedRecursiveMutex& operator=(const SharedRecursiveMutex&) = delete;

  // REQUIRES: the thread does not hold the lock shared only.
  void Lock() ACQUIRE() {
    if (HeldByCurrentThread()) {
      depth_++;
      return;
    }
    if (SharedOnlyByCurrentThread()) {
      std::fprintf(stderr, "orvn: an exclusive hold asked for inside a shared one\n");
      std::abort();
    }
    std::unique_lock<std::mutex> l(m_);
    writersWaiting_++;
    writerCv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    writersWaiting_--;
    writer_ = true;
    depth_ = 1;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> l(m_);
      writer_ = false;
    }
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void LockShared() ACQUIRE_SHARED() {
    if (HeldByCurrentThread()) {
      depth_++;
      return;
    }
    Slot* s = slot();
    if (s && s->depth > 0) {
      s->depth++;
      return;
    }
    {
      std::unique_lock<std::mutex> l(m_);
      readerCv_.wait(l, [this] { return !writer_ && writersWaiting_ == 0; });
      readers_++;
    }
    if (!s) s = &slots().emplace_back(Slot{this, 0});
    s->depth = 1;
  }
  void UnlockShared() RELEASE_SHARED() {
    if (HeldByCurrentThread()) {
      Unlock();
      return;
    }
    Slot* s = slot();
    if (--s->depth > 0) return;
    // The entry goes with the hold: a lock made later at the same address
    // must not find it.
    std::vector<Slot>& v = slots();
    v.erase(v.begin() + (s - v.data()));
    bool last;
    {
      std::lock_guard<std::mutex> l(m_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

  // True when the calling thread holds the lock exclusively. One load: the
  // owner field only ever holds the calling thread's id if this thread
  // stored it.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // True when the calling thread holds the lock, in either mode.
  bool HeldSharedByCurrentThread() const { return HeldByCurrentThread() || SharedOnlyByCurrentThread(); }
  // True when the calling thread holds the lock shared and not exclusively.
  bool SharedOnlyByCurrentThread() const {
    const Slot* s = const_cast<SharedRecursiveMutex*>(this)->slot();
    return s && s->depth > 0;
  }
  // The exclusive holder's depth (the holder's to read).
  int Depth() const { return depth_; }
  // Whether a thread waits for the exclusive hold (for tests).
  bool WriterWaiting() const {
    std::lock_guard<std::mutex> l(m_);
    return writersWaiting_ > 0;
  }

  // Stop the program when the calling thread does not hold the lock
  // (exclusively, or in either mode): going on would race with the holder.
  void AssertHeld(const char* what) const ASSERT_CAPABILITY(this) {
    if (!HeldByCurrentThread()) fail(what);
  }
  void AssertReaderHeld(const char* what) const ASSERT_SHARED_CAPABILITY(this) {
    if (!HeldSharedByCurrentThread()) fail(what);
  }

 private:
  struct Slot {
    const SharedRecursiveMutex* mu;
    int depth;
  };
  static std::vector<Slot>& slots() {
    static thread_local std::vector<Slot> v;
    return v;
  }
  Slot* slot() {
    std::vector<Slot>& v = slots();
    for (Slot& s : v) {
      if (s.mu == this) return &s;
    }
    return nullptr;
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "orvn: %s without holding the lock it requires\n", what);
    std::abort();
  }

  mutable std::mutex m_;
  std::condition_variable writerCv_;
  std::condition_variable readerCv_;
  int readers_ = 0;         // threads holding it shared; under m_
  int writersWaiting_ = 0;  // under m_
  bool writer_ = false;     // under m_
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed only by the exclusive holder
};

}  // namespace orvn::util

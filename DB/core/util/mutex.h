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
#include <cstdint>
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
// Cost: a shared hold counts the thread in a stripe of the lock (threads
// are given stripes in turn, each stripe on a cache line of its own) and
// reads the writer's flag: no mutex, no system call, and no write to a
// cache line another core's readers write, so readers on several cores
// neither sleep nor slow each other down. Each thread's shared depth is
// kept in a thread-local list, so nested holds and the checks touch
// nothing shared.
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
    writerMu_.lock();  // one writer at a time; the others wait here
    // From here on new readers step back; the ones inside are waited for.
    // Sequentially consistent, as the readers' side: of a reader counting
    // itself in and a writer raising its flag, at least one sees the other.
    writer_.store(true, std::memory_order_seq_cst);
    if (!readersGone()) {
      std::unique_lock<std::mutex> l(m_);
      writerCv_.wait(l, [this] { return readersGone(); });
    }
    depth_ = 1;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    writer_.store(false, std::memory_order_seq_cst);
    // A reader that saw the writer's flag either sees it gone when it
    // checks under m_, or waits already and gets the signal.
    { std::lock_guard<std::mutex> l(m_); }
    readerCv_.notify_all();
    writerMu_.unlock();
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
    std::atomic<uint32_t>& mine = stripes_[stripeOfThread()].readers;
    for (;;) {
      mine.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) break;
      // A writer comes: step back out (it may wait for this stripe), and
      // sleep until it is gone.
      leave(mine);
      std::unique_lock<std::mutex> l(m_);
      readerCv_.wait(l, [this] { return !writer_.load(std::memory_order_seq_cst); });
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
    leave(stripes_[stripeOfThread()].readers);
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
    return writer_.load(std::memory_order_seq_cst) && owner_.load(std::memory_order_relaxed) == std::thread::id();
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
  static constexpr size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::atomic<uint32_t> readers{0};  // shared holds of the stripe's threads
  };
  static size_t stripeOfThread() {
    static std::atomic<size_t> next{0};
    static thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  bool readersGone() const {
    for (const Stripe& s : stripes_) {
      if (s.readers.load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
  }
  // Counts a shared hold out of the stripe; a writer waiting for the
  // readers to leave is woken to look again.
  void leave(std::atomic<uint32_t>& stripe) {
    stripe.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst)) {
      { std::lock_guard<std::mutex> l(m_); }
      writerCv_.notify_one();
    }
  }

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

  Stripe stripes_[kStripes];
  // Raised while a writer holds the lock or waits for the readers to leave.
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writerMu_;
  // For sleeping only: readers waiting for a writer to leave, a writer
  // waiting for the readers.
  std::mutex m_;
  std::condition_variable writerCv_;
  std::condition_variable readerCv_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed only by the exclusive holder
};

// A reader-writer lock whose shared holds write no memory that another
// core's readers write: each thread counts its holds in a stripe of its own
// (threads are given stripes in turn as they first use one, each stripe on
// a cache line of its own), and only reads the writer's flag, which changes
// when a writer comes. Readers on different cores then never pass a cache
// line back and forth, where a single lock word would be written by both
// on every hold. A writer raises its flag, then waits until every stripe
// is empty; a reader that finds the flag raised steps back out and sleeps
// until it falls, so writers are never starved. For data read far more
// often than changed, under holds that are short (the page cache's map):
// the writer waits for the readers by yielding, not sleeping. Not
// recursive. The names are those std::shared_lock and std::lock_guard
// call.
class StripedSharedMutex {
 public:
  static constexpr size_t kStripes = 8;
  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock() {
    writerMu_.lock();
    // Sequentially consistent, as the readers' side: of a reader counting
    // itself in and this writer raising its flag, at least one sees the
    // other.
    writer_.store(true, std::memory_order_seq_cst);
    for (Stripe& s : stripes_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    writer_.store(false, std::memory_order_seq_cst);
    { std::lock_guard<std::mutex> l(sleepMu_); }
    wake_.notify_all();
    writerMu_.unlock();
  }
  void lock_shared() {
    Stripe& s = stripes_[stripeOfThread()];
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      s.readers.fetch_sub(1, std::memory_order_release);
      std::unique_lock<std::mutex> l(sleepMu_);
      wake_.wait(l, [this] { return !writer_.load(std::memory_order_seq_cst); });
    }
  }
  void unlock_shared() { stripes_[stripeOfThread()].readers.fetch_sub(1, std::memory_order_release); }

 private:
  struct alignas(64) Stripe {
    std::atomic<uint32_t> readers{0};
  };
  static size_t stripeOfThread() {
    static std::atomic<size_t> next{0};
    static thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  Stripe stripes_[kStripes];
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writerMu_;  // one writer at a time
  // For sleeping only: readers waiting for the writer to leave.
  std::mutex sleepMu_;
  std::condition_variable wake_;
};

}  // namespace orvn::util

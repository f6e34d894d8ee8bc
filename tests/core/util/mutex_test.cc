// ctest-label: storage
// The recursive locks know which thread holds them, and how; the operation
// lock's checks rest on that.
#include "DB/core/util/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvn::util {
namespace {

bool HeldElsewhere(const RecursiveMutex& mu) {
  bool held = true;
  std::thread([&] { held = mu.HeldByCurrentThread(); }).join();
  return held;
}

// A nested operation: takes the lock again and releases it.
void LockAndUnlock(RecursiveMutex& mu) {
  mu.Lock();
  mu.Unlock();
}

TEST(RecursiveMutexTest, KnowsWhetherTheCallingThreadHoldsIt) {
  RecursiveMutex mu;
  EXPECT_FALSE(mu.HeldByCurrentThread());
  mu.Lock();
  EXPECT_TRUE(mu.HeldByCurrentThread());
  EXPECT_FALSE(HeldElsewhere(mu)) << "held by this thread, not by another";
  LockAndUnlock(mu);
  EXPECT_TRUE(mu.HeldByCurrentThread()) << "still held after a nested lock and unlock";
  mu.Unlock();
  EXPECT_FALSE(mu.HeldByCurrentThread());

  // Held by another thread: not by this one.
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    mu.Lock();
    std::unique_lock<std::mutex> l(m);
    locked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    mu.Unlock();
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return locked; });
  }
  EXPECT_FALSE(mu.HeldByCurrentThread());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
}

TEST(RecursiveMutexDeathTest, AssertHeldStopsAThreadWithoutTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecursiveMutex mu;
  EXPECT_DEATH(mu.AssertHeld("a check"), "a check without holding the lock");
  mu.Lock();
  mu.AssertHeld("a check");  // held: returns
  EXPECT_DEATH(std::thread([&] { mu.AssertHeld("another thread"); }).join(), "another thread without holding");
  mu.Unlock();
}

// The shared lock's holds, taken and given back out of sight of the
// thread-safety analysis, which knows no recursive locks: these tests nest
// holds on purpose.
void Shared(SharedRecursiveMutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.LockShared(); }
void Unshared(SharedRecursiveMutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.UnlockShared(); }
void Exclusive(SharedRecursiveMutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
void Unexclusive(SharedRecursiveMutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }

// Runs `fn` on a thread of its own and waits for it.
template <class Fn>
void OnOtherThread(Fn&& fn) {
  std::thread(std::forward<Fn>(fn)).join();
}

TEST(SharedRecursiveMutexTest, SharedHoldsOfSeveralThreadsAtOnceAndTheirNesting) {
  SharedRecursiveMutex mu;
  Shared(mu);
  Shared(mu);  // nested
  EXPECT_TRUE(mu.SharedOnlyByCurrentThread());
  EXPECT_TRUE(mu.HeldSharedByCurrentThread());
  EXPECT_FALSE(mu.HeldByCurrentThread());
  // Another thread takes it shared too, while this one holds it.
  OnOtherThread([&] {
    EXPECT_FALSE(mu.HeldSharedByCurrentThread()) << "this thread's hold is not the other's";
    Shared(mu);
    EXPECT_TRUE(mu.SharedOnlyByCurrentThread());
    Unshared(mu);
    EXPECT_FALSE(mu.HeldSharedByCurrentThread());
  });
  Unshared(mu);
  EXPECT_TRUE(mu.SharedOnlyByCurrentThread()) << "still held after the nested release";
  Unshared(mu);
  EXPECT_FALSE(mu.HeldSharedByCurrentThread());
  // Free again: another thread gets it exclusively.
  OnOtherThread([&] {
    Exclusive(mu);
    EXPECT_TRUE(mu.HeldByCurrentThread());
    Unexclusive(mu);
  });
}

TEST(SharedRecursiveMutexTest, TheExclusiveHolderNestsSharedRequestsAsExclusiveOnes) {
  SharedRecursiveMutex mu;
  Exclusive(mu);
  Shared(mu);
  EXPECT_TRUE(mu.HeldByCurrentThread());
  EXPECT_FALSE(mu.SharedOnlyByCurrentThread());
  EXPECT_EQ(mu.Depth(), 2);
  Exclusive(mu);
  EXPECT_EQ(mu.Depth(), 3);
  Unexclusive(mu);
  Unshared(mu);
  EXPECT_TRUE(mu.HeldByCurrentThread());
  EXPECT_EQ(mu.Depth(), 1);
  Unexclusive(mu);
  EXPECT_FALSE(mu.HeldSharedByCurrentThread());
}

// A writer waits for the readers holding the lock; once it waits, a thread
// that asks for a new shared hold waits behind it, while a reader already
// holding it takes it again at once (it would otherwise wait for the writer
// that waits for it).
TEST(SharedRecursiveMutexTest, AWaitingWriterGoesBeforeNewReadersNotBeforeNestedOnes) {
  SharedRecursiveMutex mu;
  std::atomic<int> step{0};
  Shared(mu);
  std::thread writer([&] {
    step = 1;
    Exclusive(mu);
    step = 2;
    Unexclusive(mu);
  });
  while (!mu.WriterWaiting()) std::this_thread::yield();
  Shared(mu);  // nested: must not wait
  Unshared(mu);
  EXPECT_EQ(step.load(), 1) << "the writer got in while a reader held the lock";
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    Shared(mu);
    readerIn = true;
    EXPECT_EQ(step.load(), 2) << "a new reader went before the waiting writer";
    Unshared(mu);
  });
  Unshared(mu);
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn.load());
}

TEST(SharedRecursiveMutexDeathTest, ChecksStopAThreadWithoutTheHoldTheyRequire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedRecursiveMutex mu;
  EXPECT_DEATH(mu.AssertReaderHeld("a read"), "a read without holding the lock");
  Shared(mu);
  mu.AssertReaderHeld("a read");  // held shared: returns
  EXPECT_DEATH(mu.AssertHeld("a write"), "a write without holding the lock");
  EXPECT_DEATH(Exclusive(mu), "an exclusive hold asked for inside a shared one");
  Unshared(mu);
  Exclusive(mu);
  mu.AssertReaderHeld("a read");
  mu.AssertHeld("a write");
  Unexclusive(mu);
}

}  // namespace
}  // namespace orvn::util

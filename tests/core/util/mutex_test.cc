// ctest-label: storage
// The recursive lock knows which thread holds it; the operation lock's
// checks rest on that.
#include "DB/core/util/mutex.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvn::util

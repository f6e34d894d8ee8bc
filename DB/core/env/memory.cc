#include "DB/core/env/memory.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace orvn::env {

namespace {
std::atomic<bool> unsupported{false};
}  // namespace

void PrefaultForWrite(const void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (p == nullptr || n == 0 || unsupported.load(std::memory_order_relaxed)) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  // Only the pages that lie wholly inside the block: the pages at its edges
  // may hold other allocations, and are mapped already if so.
  const uintptr_t lo = (start + page - 1) & ~(page - 1);
  const uintptr_t hi = (start + n) & ~(page - 1);
  if (hi <= lo) return;
  if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    // A kernel without the call: leave the work to the faults from now on.
    unsupported.store(true, std::memory_order_relaxed);
  }
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace orvn::env

#include "worker/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

namespace vantor::worker {

// Under a sanitizer the memory is the sanitizer's allocator's, and glibc's own
// arenas, which mallinfo2 walks, may not even be set up (the thread sanitizer
// build crashed in it now and then): nothing is given back there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// The process's resident memory, from /proc/self/statm through a descriptor
// kept open (one pread per look).
std::optional<size_t> residentBytes() {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (fd < 0 || pageSize <= 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "size resident shared ...", in pages.
  const char* end = text + n;
  const char* space = std::find(static_cast<const char*>(text), end, ' ');
  size_t resident = 0;
  if (space == end || std::from_chars(space + 1, end, resident).ec != std::errc()) {
    return std::nullopt;
  }
  return resident * static_cast<size_t>(pageSize);
}

// The lowest resident size seen since the allocator was last asked.
std::atomic<size_t> lowWater{SIZE_MAX};

}  // namespace

void releaseFreeMemory(size_t threshold) {
  // Asking the allocator walks every arena under its lock, which costs more
  // than a small task itself; the resident size tells cheaply whether there
  // can be that much to give back at all.
  if (const auto rss = residentBytes()) {
    size_t low = lowWater.load(std::memory_order_relaxed);
    while (*rss < low && !lowWater.compare_exchange_weak(low, *rss, std::memory_order_relaxed)) {
    }
    low = std::min(low, *rss);
    if (*rss < low + threshold) return;
  }
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > threshold) malloc_trim(0);
  lowWater.store(residentBytes().value_or(SIZE_MAX), std::memory_order_relaxed);
}
#else
void releaseFreeMemory(size_t) {}
#endif

}  // namespace vantor::worker

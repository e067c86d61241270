#include "worker/memory.h"

#include <malloc.h>

namespace vantor::worker {

void releaseFreeMemory(size_t threshold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the memory is the sanitizer's allocator's, and glibc's
  // own arenas, which mallinfo2 walks, may not even be set up (the thread
  // sanitizer build crashed in it now and then).
  (void)threshold;
#else
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > threshold) malloc_trim(0);
#endif
}

}  // namespace vantor::worker

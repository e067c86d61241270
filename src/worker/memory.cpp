#include "worker/memory.h"

#include <malloc.h>

namespace vantor::worker {

void releaseFreeMemory(size_t threshold) {
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > threshold) malloc_trim(0);
}

}  // namespace vantor::worker

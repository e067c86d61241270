#pragma once

// Handing memory the allocator keeps back to the system.

#include <cstddef>

namespace vantor::worker {

// Free heap memory above which it is given back after a task.
inline constexpr size_t kReleaseFreeMemoryAbove = size_t{32} << 20;

// Gives the allocator's free memory back to the system when it holds more
// than `threshold` bytes of it. The pieces of a task of many megabytes (the
// parsed request, the text sent on, the answer) are freed into the
// allocator's arenas, which keep most of them; without this the process stays
// as large as its largest task. The allocator is asked only once the process
// has grown by `threshold` since its lowest point (one read of
// /proc/self/statm otherwise).
void releaseFreeMemory(size_t threshold = kReleaseFreeMemoryAbove);

}  // namespace vantor::worker

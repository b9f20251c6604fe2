#include "os/memory.h"

#include <malloc.h>

namespace zel {

void TuneAllocator() {
  // Setting the threshold also stops glibc from adjusting it (and the trim threshold) on its own.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // glibc gives threads up to eight arenas per processor, each keeping free memory of its own.
  // The agent's thirty-odd threads mostly wait, and small blocks come from each thread's own
  // cache without the lock: one arena serves them all, and what one thread frees another reuses
  // (with two, a soak of platform requests and application sessions kept 0.8 MiB more).
  mallopt(M_ARENA_MAX, 1);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace zel

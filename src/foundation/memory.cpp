#include "foundation/memory.h"

#include <malloc.h>

namespace zel {

void TuneAllocator() {
  // Setting the threshold also stops glibc from adjusting it (and the trim threshold) on its own.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // glibc gives threads up to eight arenas per processor, each keeping free memory of its own;
  // the agent's thirty-odd threads mostly wait, and two arenas serve them without contention.
  mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace zel

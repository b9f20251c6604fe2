#include "foundation/memory.h"

#include <malloc.h>

namespace zel {

void TuneAllocator() {
  // Setting the threshold also stops glibc from adjusting it (and the trim threshold) on its own.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace zel

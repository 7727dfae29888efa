#include "tavrik-base/memory.hpp"

#include <malloc.h>

namespace tavrik_base {

void keep_large_blocks_for_reuse() {
  // Setting either value also stops the library from moving them by itself as blocks come and go.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // One arena for every thread. A block goes back to the arena it came from, so with an arena per
  // thread a frame is reused only by threads that happen to share its arena, and the threads of
  // each new session spread new frames over the others; an arena's free end is never given back
  // either. Small blocks still come from each thread's own cache without a lock.
  mallopt(M_ARENA_MAX, 1);
}

void give_back_free_memory() { (void)malloc_trim(0); }

}  // namespace tavrik_base

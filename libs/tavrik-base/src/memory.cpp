#include "tavrik-base/memory.hpp"

#include <malloc.h>

namespace tavrik_base {

void keep_large_blocks_for_reuse() {
  // Setting either value also stops the library from moving them by itself as blocks come and go.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace tavrik_base

// Every benchmark runs with the allocator set as the tavrik program sets it when it starts, so that
// frames of a megabyte cost here what they cost there.

#include "tavrik-base/memory.hpp"

namespace {

const bool allocator_set = (tavrik_base::keep_large_blocks_for_reuse(), true);

}  // namespace

#include <malloc.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tavrik-base/memory.hpp"

namespace {

// Blocks of a megabyte and more, freed by another thread, come from the heap every time, the
// first one included: none is a mapping of its own. (Under a sanitizer's allocator the counts
// stay at zero and this shows nothing.)
TEST(Memory, LargeBlocksComeFromTheHeap) {
  tavrik_base::keep_large_blocks_for_reuse();
  const std::size_t mapped_before = mallinfo2().hblks;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20, std::size_t{1} << 20}) {
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    static_cast<volatile char*>(block)[0] = 1;
    EXPECT_EQ(mallinfo2().hblks, mapped_before) << size;
    std::thread([block] { std::free(block); }).join();
  }
}

}  // namespace

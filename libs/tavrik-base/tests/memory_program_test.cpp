// The allocator as the program sets it before its first thread, and what that gives back. In a
// program of its own: once any thread has allocated, the setting can no longer hold for it.

#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-base/memory.hpp"

namespace {

const bool allocator_set = (tavrik_base::keep_large_blocks_for_reuse(), true);

// What the threads of a spell of work allocated and freed goes back to the system once the spell
// is over, however many threads there were and whichever of them freed it.
TEST(Memory, WhatEndedThreadsFreedGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
  const auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    long size = 0, pages = 0;
    statm >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
  };
  constexpr std::size_t kFrame = 8 << 20;  // a 1920 x 1080 picture
  constexpr int kThreads = 6;
  const long before = resident();
  {
    std::barrier all_allocated(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto* frame = static_cast<char*>(std::malloc(kFrame));
        std::memset(frame, 1, kFrame);
        asm volatile("" : : "r"(frame) : "memory");  // the block is used: it may not be optimised away
        all_allocated.arrive_and_wait();  // all alive at once, as a session's threads are
        std::free(frame);
      });
    }
    for (auto& t : threads) t.join();
  }
  tavrik_base::give_back_free_memory();
  EXPECT_LT(resident() - before, static_cast<long>(kFrame)) << "MiB kept: " << (resident() - before) / (1 << 20);
}

}  // namespace

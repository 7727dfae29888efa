// The threads that run forwarded connections and dials: never more than their most, however many
// jobs come at once.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tunnel/workers.hpp"

namespace {

using tavrik_session::tunnel::Workers;
using tunnel_testing::eventually;
using tunnel_testing::tunnel_threads;

TEST(TunnelWorkers, AtTheirMostAJobWaitsForTheFirstThreadDone) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int ran = 0;
  auto gated = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
    ++ran;
    changed.notify_all();
  };

  auto workers = Workers::create(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(workers->run(gated));
  EXPECT_TRUE(eventually([] { return tunnel_threads() == 2; }));
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(ran, 0);
    open = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return ran == 5; }));
  }
  EXPECT_EQ(tunnel_threads(), 2u);

  // Stopped: the waiting threads end at once, and nothing more is taken.
  workers->stop();
  EXPECT_FALSE(workers->run([] {}));
  EXPECT_TRUE(eventually([] { return tunnel_threads() == 0; }, 5s));
}

}  // namespace

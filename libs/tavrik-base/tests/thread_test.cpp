/*
 * Tests thread starting. A name is kept whole for current_thread_name while the system name is
 * cut, an exception leaving a thread body does not end the process, and an injected start failure
 * comes back as an EAGAIN value. Detached threads get the stack size and name they ask for.
 */
#include "tavrik-base/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tavrik-base/channel.hpp"

namespace tavrik_base {
namespace {

TEST(Thread, NamesAreCutForTheSystemAndKeptWhole) {
  std::string full, os;
  // The system name holds at most 15 bytes, so it is cut there while current_thread_name keeps the
  // whole name. The test's own thread was never named and reads empty.
  auto t = spawn_named("tavrik-link-reader", [&] {
    full = std::string(current_thread_name());
    os = os_thread_name();
  });
  ASSERT_TRUE(t.has_value()) << t.error().text();
  t->join();
  EXPECT_EQ(full, "tavrik-link-reader");
  EXPECT_EQ(os, "tavrik-link-rea");
  EXPECT_EQ(current_thread_name(), "");
}

TEST(Thread, EscapingExceptionsDoNotTerminate) {
  auto t = spawn([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.has_value());
  t->join();
}

TEST(Thread, InjectedStartFailureIsAValue) {
  // Only the next start fails, with EAGAIN's text, and its body never runs; the following start
  // works and runs its body.
  testing::fail_next_spawns(1);
  bool ran = false;
  auto t = spawn_named("tavrik-test", [&] { ran = true; });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "Resource temporarily unavailable (os error 11)");
  auto again = spawn_named("tavrik-test", [&] { ran = true; });
  ASSERT_TRUE(again.has_value());
  again->join();
  EXPECT_TRUE(ran);
}

TEST(Thread, DetachedThreadsTakeTheirStackSizeAndName) {
  auto [tx, rx] = unbounded_channel<std::pair<std::size_t, std::string>>();
  // The body reads its stack size and name and sends both back over the channel, since a detached
  // thread cannot be joined.
  auto started = spawn_detached({"tavrik-relay-connection", 256 * 1024}, [tx] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    tx.send({size, std::string(current_thread_name())});
  });
  ASSERT_TRUE(started) << started.error().text();
  auto seen = rx.recv();
  ASSERT_TRUE(seen);
  // Sanitizers add room of their own to every stack; the system's default (8 MiB) means the size
  // was not taken at all.
  EXPECT_GE(seen->first, 256u * 1024);
  EXPECT_LT(seen->first, 2u * 1024 * 1024);
  EXPECT_EQ(seen->second, "tavrik-relay-connection");
}

TEST(Thread, OneHookFailsEveryKindOfStartAndADetachedBodyIsDestroyedAtOnce) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  // The two injected failures are used by two different kinds of start, detached and then
  // joinable. The failed detached start destroys its body at once, releasing the captured
  // shared_ptr so the weak_ptr expires.
  testing::fail_next_spawns(2);
  auto detached = spawn_detached({}, [owned = std::move(owned)] {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, EAGAIN);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(spawn([] {}));
  auto fine = spawn([] {});
  ASSERT_TRUE(fine);
  fine->join();
}

}  // namespace
}  // namespace tavrik_base

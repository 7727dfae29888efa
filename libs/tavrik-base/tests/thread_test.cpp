#include "tavrik-base/thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavrik_base {
namespace {

TEST(Thread, NamesAreCutForTheSystemAndKeptWhole) {
  std::string full, os;
  auto t = spawn_named("tavrik-link-reader", [&] {
    full = std::string(current_thread_name());
    os = os_thread_name();
  });
  ASSERT_TRUE(t.has_value()) << t.error();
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
  testing::fail_next_spawns(1);
  bool ran = false;
  auto t = spawn_named("tavrik-test", [&] { ran = true; });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "Resource temporarily unavailable (os error 11)");
  auto again = spawn_named("tavrik-test", [&] { ran = true; });
  ASSERT_TRUE(again.has_value());
  again->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavrik_base

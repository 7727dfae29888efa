/*
 * Checks option defaults and overriding, the exact error texts of listen_on and
 * listen_on_addresses, and that listening falls through to the next address when one cannot be
 * bound.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrik-relay/program.hpp"

namespace tavrik_relay {
namespace {

TEST(Options, DefaultsWhenNothingIsGiven) {
  auto parsed = parse_options({});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).bind, "0.0.0.0:7708");
  EXPECT_FALSE(std::get<Options>(parsed).quiet);
  const std::string_view twice[] = {"-b", "127.0.0.1:1", "--bind", "127.0.0.1:2", "-q"};
  parsed = parse_options(twice);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).bind, "127.0.0.1:2");
  EXPECT_TRUE(std::get<Options>(parsed).quiet);
}

TEST(Listen, FailureTexts) {
  struct Row {
    std::string_view bind;
    std::string_view error;
  };
  // A host name with an unusable port gives the same text as a numeric address, whether the port
  // is too large, empty or negative.
  const Row rows[] = {
      {"nocolon", "invalid socket address"},
      {"127.0.0.1:70000", "invalid port value"},
      {"localhost:70000", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"localhost:-1", "invalid port value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bind);
    auto r = listen_on(row.bind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.error);
  }
  EXPECT_EQ(listen_on_addresses({}).error().text(), "could not resolve to any addresses");
}

TEST(Listen, NamesResolveAndTheFirstAddressThatBindsWins) {
  // Port 0 lets the system choose, and localhost may resolve to either loopback, so both prefixes
  // pass.
  auto r = listen_on("localhost:0");
  ASSERT_TRUE(r) << r.error().text();
  auto local = SocketAddress::local_of(r->get());
  ASSERT_TRUE(local);
  const std::string text = local->text();
  EXPECT_TRUE(text.starts_with("127.0.0.1:") || text.starts_with("[::1]:")) << text;

  // `taken` keeps its port bound, so that address alone fails while the free one listed after it
  // succeeds.
  Fd taken = relay_test::listen_loopback();
  const std::string busy = "127.0.0.1:" + std::to_string(relay_test::port_of(taken.get()));
  auto free = SocketAddress::parse("127.0.0.1:0");
  auto used = SocketAddress::parse(busy);
  const SocketAddress both[] = {*used, *free};
  EXPECT_TRUE(listen_on_addresses(both));
  const SocketAddress only_used[] = {*used};
  EXPECT_EQ(listen_on_addresses(only_used).error().text(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace tavrik_relay

// The source a connection counts against when sign-ins are bounded per source.

#include <gtest/gtest.h>

#include "sign_ins.hpp"

namespace {

TEST(SignInSource, AddressWithoutPortAndIpv6ByItsSlash64) {
  const std::pair<const char*, const char*> rows[] = {
      {"203.0.113.4:50000", "203.0.113.4"},
      {"127.0.0.2:1", "127.0.0.2"},
      // One subscriber's /64 is one source, whatever address in it a connection comes from.
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:7707", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:40000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]:40000", "2001:db8:1:3::/64"},
      {"[::ffff:198.51.100.7]:5000", "198.51.100.7"},
      {"[::1]:7707", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [peer, source] : rows) EXPECT_EQ(tavrik_session::share::source_of(peer), source) << peer;
}

}  // namespace

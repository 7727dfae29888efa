// What the host tells its user about reaching it from another network, for each thing the probes
// can find, and which probes run for which switches.

#include <gtest/gtest.h>

#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session::share {
namespace {

using namespace std::chrono_literals;
using tavrik_net::NetError;
using tavrik_net::ip::Address;
using tavrik_net::portmap::Mapping;
using tavrik_net::portmap::Protocol;
using tavrik_net::tcp::SocketAddress;

// Outside addresses that can be dialled from the internet; the IPv6 one appears as 2001:db8::7 in
// the expected texts.
const Address outside_v4 = tavrik_net::ip::V4{198, 51, 100, 7};
const Address outside_v6 = tavrik_net::ip::V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
// Outside addresses a router behind another router names: no one on the internet can dial them.
const Address carrier_nat = tavrik_net::ip::V4{100, 64, 12, 9};
// A home-network address and, below, a unique-local IPv6 one. The table expects both, like the
// carrier-NAT address, to be treated as if the router had named no outside address at all.
const Address home_v4 = tavrik_net::ip::V4{192, 168, 0, 2};
const Address unique_local_v6 = tavrik_net::ip::V6{0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};

// Every mapping has a 7200 s lifetime and internal port 7707; rows vary only the protocol, the
// external port and the outside address.
Mapping mapping(Protocol protocol, std::uint16_t external_port, std::optional<Address> outside) {
  return Mapping{7200s, {192, 168, 1, 1}, external_port, 7707, protocol, outside};
}

TEST(Report, ChoosesTheFirstCaseThatApplies) {
  struct Row {
    const char* name;
    std::optional<Mapping> mapping;
    const char* stun;  // what STUN saw, empty for nothing
    bool relay;
    ReachabilityReport expected;
  };
  // The cases are tried in this order: a mapping with a public outside address; a mapping with
  // none, which ignores STUN and relay alike; a STUN address, whose wording depends on whether a
  // relay is set; and finally nothing found. A mapping whose outside address is private drops
  // straight through to the STUN or nothing-found cases, and its text says the router would not
  // open a port.
  const std::vector<Row> rows = {
      {"PCP mapping with an outside address", mapping(Protocol::Pcp, 7707, outside_v4), "", false,
       {"Reachable from anywhere. Your router opened a way in using PCP. Tell the other person to connect to "
        "198.51.100.7:7707.",
        "198.51.100.7:7707", false}},
      {"NAT-PMP mapping to another port with an IPv6 outside address", mapping(Protocol::NatPmp, 40000, outside_v6),
       "203.0.113.5:7707", true,
       {"Reachable from anywhere. Your router opened a way in using NAT-PMP. Tell the other person to connect to "
        "[2001:db8::7]:40000.",
        "[2001:db8::7]:40000", false}},
      {"a mapping without an outside address ignores STUN", mapping(Protocol::NatPmp, 40000, std::nullopt),
       "203.0.113.5:7707", true,
       {"Your router opened port 40000 using NAT-PMP, but would not say what address the outside world sees. Look "
        "up your public address, or use a relay.",
        std::nullopt, true}},
      {"STUN address and a relay", std::nullopt, "203.0.113.5:7707", true,
       {"Your router would not open a port on request. From another network this machine looks like "
        "203.0.113.5:7707, but nothing is forwarding that to it yet. A relay is set up for it instead: once a relay "
        "has signed it in, somebody on another network reaches it by its twelve digits. Forwarding port 7707 on the "
        "router would make that direct, and faster.",
        "203.0.113.5:7707", false}},
      {"STUN IPv6 address and no relay", std::nullopt, "[2001:db8::9]:61000", false,
       {"Your router would not open a port on request. From another network this machine looks like "
        "[2001:db8::9]:61000, but nothing is forwarding that to it yet. Either forward port 7707 on your router to "
        "this machine, or set up a relay in the settings, which needs nothing changed on the router.",
        "[2001:db8::9]:61000", true}},
      {"nothing found, a relay", std::nullopt, "", true,
       {"This machine cannot work out how it looks from outside and its router would not open a port, so it is left "
        "to the relays: once one has signed it in, somebody on another network reaches it by its twelve digits.",
        std::nullopt, false}},
      {"nothing found, no relay", std::nullopt, "", false,
       {"This machine cannot work out how it looks from outside, and its router would not open a port. Somebody on "
        "another network can still reach it through a relay, which needs nothing changed on the router.",
        std::nullopt, true}},
      // A mapping whose outside address is private is no way in from the internet: what STUN saw,
      // or nothing, is told instead.
      {"a carrier-NAT outside address gives way to STUN", mapping(Protocol::Pcp, 7707, carrier_nat),
       "203.0.113.5:7707", true,
       {"Your router would not open a port on request. From another network this machine looks like "
        "203.0.113.5:7707, but nothing is forwarding that to it yet. A relay is set up for it instead: once a relay "
        "has signed it in, somebody on another network reaches it by its twelve digits. Forwarding port 7707 on the "
        "router would make that direct, and faster.",
        "203.0.113.5:7707", false}},
      {"a home outside address and nothing from STUN", mapping(Protocol::NatPmp, 7707, home_v4), "", false,
       {"This machine cannot work out how it looks from outside, and its router would not open a port. Somebody on "
        "another network can still reach it through a relay, which needs nothing changed on the router.",
        std::nullopt, true}},
      {"a unique-local IPv6 outside address and nothing from STUN", mapping(Protocol::Pcp, 7707, unique_local_v6), "",
       true,
       {"This machine cannot work out how it looks from outside and its router would not open a port, so it is left "
        "to the relays: once one has signed it in, somebody on another network reaches it by its twelve digits.",
        std::nullopt, false}},
  };
  for (const auto& row : rows) {
    std::optional<SocketAddress> stun;
    // An empty string marks a row where STUN found nothing; otherwise the text is parsed into the
    // address STUN saw.
    if (*row.stun != '\0') stun = SocketAddress::parse(row.stun);
    // 7707 is the port the advice asks the user to forward.
    EXPECT_EQ(reachability_report(row.mapping, stun, 7707, row.relay), row.expected) << row.name;
  }
}

TEST(Probe, AsksOnlyWhatTheSwitchesAndFindingsCallFor) {
  using Opened = std::expected<std::optional<Mapping>, NetError>;
  struct Row {
    const char* name;
    bool map, stun;
    Opened opened;
    bool expect_open, expect_discover;
    std::optional<Mapping> expect_mapping;
    std::optional<std::string> expect_address;
  };
  const auto named = mapping(Protocol::Pcp, 7707, outside_v4);
  const auto unnamed = mapping(Protocol::Pcp, 7707, std::nullopt);
  const auto private_outside = mapping(Protocol::Pcp, 7707, carrier_nat);
  // The rows expect STUN to be asked whenever mapping yields no public outside address, and
  // skipped only when a named public one comes back. An error from the router is handled the same
  // way as no mapping.
  const std::vector<Row> rows = {
      {"a named outside address makes STUN unnecessary", true, true, named, true, false, named, "198.51.100.7:7707"},
      {"no mapping: STUN is asked", true, true, std::nullopt, true, true, std::nullopt, "203.0.113.5:7707"},
      {"a mapping error counts as no mapping", true, true,
       std::unexpected(NetError::io("opening a socket to talk to the router", tavrik_base::OsError::from_code(24))),
       true, true, std::nullopt, "203.0.113.5:7707"},
      {"an unnamed mapping still asks STUN, and keeps the mapping", true, true, unnamed, true, true, unnamed,
       std::nullopt},
      {"a private outside address still asks STUN, and keeps the mapping", true, true, private_outside, true, true,
       private_outside, "203.0.113.5:7707"},
      {"mapping switched off", false, true, named, false, true, std::nullopt, "203.0.113.5:7707"},
      {"both switched off", false, false, named, false, false, std::nullopt, std::nullopt},
  };
  const std::vector<Address> locals = {tavrik_net::ip::V4{192, 168, 1, 23}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These flags record which probes were actually called for the row.
    bool opened = false, discovered = false;
    ReachabilityProbes probes;
    probes.local_addresses = [&] { return locals; };
    probes.open_mapping = [&](std::uint16_t port, std::span<const Address> given) {
      opened = true;
      EXPECT_EQ(port, 7707);
      // The mapping probe must be handed exactly what local_addresses returned.
      EXPECT_TRUE(std::equal(given.begin(), given.end(), locals.begin(), locals.end()));
      return row.opened;
    };
    probes.discover = [&](std::uint16_t port) {
      discovered = true;
      EXPECT_EQ(port, 7707);
      return SocketAddress::parse("203.0.113.5:7707");
    };
    auto probed = probe_reachability(7707, row.map, row.stun, false, probes);
    EXPECT_EQ(opened, row.expect_open);
    EXPECT_EQ(discovered, row.expect_discover);
    EXPECT_EQ(probed.mapping, row.expect_mapping);
    // The address follows the report rules: for an unnamed mapping it stays empty even though STUN
    // answered, because that case ignores STUN.
    EXPECT_EQ(probed.report.address, row.expect_address);
  }
}

}  // namespace
}  // namespace tavrik_session::share

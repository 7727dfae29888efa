// What `tavrik connect` works out before it dials: forwarded ports, the expected machine, the
// saved entry, the relays and the address tried first.

#include <gtest/gtest.h>

#include "connect/setup.hpp"

namespace tavrik::connect {
namespace {

using tavrik_session::history::Entry;
using tavrik_session::history::Way;
using tavrik_session::secrets::Saved;
using tavrik_session::secrets::Secrets;

DeviceId id_of(std::uint8_t fill) {
  DeviceId id;
  id.bytes.fill(fill);
  return id;
}

TEST(ConnectTunnel, SpecsTable) {
  struct Row {
    std::string spec;
    std::optional<TunnelSpec> parsed;
  };
  const Row rows[] = {
      {"13389:127.0.0.1:3389", TunnelSpec{"127.0.0.1", 13389, 3389}},
      {"8080:80", TunnelSpec{"127.0.0.1", 8080, 80}},
      {"8080: 80", TunnelSpec{"127.0.0.1", 8080, 80}},  // pieces are trimmed
      {"0:22", TunnelSpec{"127.0.0.1", 0, 22}},         // the system picks the local port
      {"+2222: printer.lan :+631", TunnelSpec{"printer.lan", 2222, 631}},
      {"65535:65535", TunnelSpec{"127.0.0.1", 65535, 65535}},
      {"2222:0", std::nullopt},
      {"2222:somehost:", std::nullopt},
      {"2222: :22", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"22", std::nullopt},
      {"65536:22", std::nullopt},
      {"-1:22", std::nullopt},
      {"a:22", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = parse_tunnel(row.spec);
    if (row.parsed) {
      ASSERT_TRUE(parsed.has_value()) << row.spec << ": " << parsed.error();
      EXPECT_EQ(parsed->host, row.parsed->host) << row.spec;
      EXPECT_EQ(parsed->local_port, row.parsed->local_port) << row.spec;
      EXPECT_EQ(parsed->remote_port, row.parsed->remote_port) << row.spec;
    } else {
      EXPECT_FALSE(parsed.has_value()) << row.spec;
    }
  }
}

// The refusal shows the tunnel text as typed, quoted so that what is odd in it can be seen.
TEST(ConnectTunnel, RefusalQuotesTheSpec) {
  EXPECT_EQ(parse_tunnel("2222:0").error(),
            "\"2222:0\" is not a port to forward. Write it as local-port:host:remote-port, such as "
            "13389:127.0.0.1:3389, or local-port:remote-port for the other machine's own loopback.");
  EXPECT_TRUE(parse_tunnel("a\"b\n:1").error().starts_with(R"("a\"b\n:1" is not a port)"));
}

TEST(ConnectExpect, FingerprintOrWhyNot) {
  const DeviceId id = id_of(0xAB);
  ASSERT_TRUE(parse_expect(id.fingerprint()).has_value());
  EXPECT_EQ(*parse_expect(id.fingerprint()), id);
  EXPECT_EQ(parse_expect("123456789012").error(),
            "`123456789012` is a short identifier, and a short identifier cannot prove which machine answered: it "
            "is twelve digits taken from a much longer fingerprint. Pass the full fingerprint, which `tavrik host` "
            "prints on the line below its identifier.");
  EXPECT_EQ(parse_expect("zz").error(),
            "`zz` is neither a fingerprint nor an identifier. A fingerprint is 64 characters of hexadecimal, with "
            "or without spaces.");
}

// The first saved entry with the typed number decides, in fingerprint order; one without a
// password ends the search with no machine.
TEST(ConnectSavedMachine, FirstMatchingEntryDecides) {
  const DeviceId low = id_of(0x11), high = id_of(0x22), other = id_of(0x33);
  Saved with_password;
  with_password.password = "pw";
  Saved sign_in_only;
  sign_in_only.sign_in_name = "me";

  Secrets secrets;
  secrets.entries[other.fingerprint()] = with_password;
  secrets.entries[high.fingerprint()] = with_password;
  EXPECT_EQ(saved_machine(secrets, high.short_id_number()), high);
  EXPECT_EQ(saved_machine(secrets, 42), std::nullopt);

  // Two machines sharing one number (only possible by hand here): the first in order wins.
  Secrets shared;
  DeviceId twin = low;
  twin.bytes[31] = 0x12;  // same first eight bytes, same short identifier, later fingerprint
  ASSERT_EQ(twin.short_id_number(), low.short_id_number());
  shared.entries[low.fingerprint()] = sign_in_only;
  shared.entries[twin.fingerprint()] = with_password;
  EXPECT_EQ(saved_machine(shared, low.short_id_number()), std::nullopt);
  shared.entries[low.fingerprint()] = with_password;
  EXPECT_EQ(saved_machine(shared, low.short_id_number()), low);
}

TEST(ConnectRelays, SavedEnabledThenGivenEachOnce) {
  tavrik_session::settings::Settings settings;
  settings.relays = {{"a.example", true}, {"b.example:9000", false}, {"c.example:7708", true}};
  EXPECT_EQ(relay_list(settings, true, {"a.example:7708", "d.example", "d.example"}),
            (std::vector<std::string>{"a.example:7708", "c.example:7708", "d.example:7708"}));
  EXPECT_EQ(relay_list(settings, false, {"c.example"}), (std::vector<std::string>{"c.example:7708"}));
}

TEST(ConnectLastReached, NewestOutgoingEntryWithThatNumber) {
  const auto entry = [](Way way, std::string identifier, std::string address, std::string path = "L0 direct") {
    Entry e;
    e.way = way;
    e.identifier = std::move(identifier);
    e.address = std::move(address);
    e.path = std::move(path);
    return e;
  };
  const std::uint64_t number = 123456789012;
  const std::vector<Entry> history{
      entry(Way::Out, "1234 5678 9012", "10.0.0.1:7707"),
      entry(Way::Out, "1234 5678 9012", "10.0.0.2:7707", "L5 direct over TCP"),
      entry(Way::In, "1234 5678 9012", "10.0.0.3:7707"),    // incoming: not how we reached it
      entry(Way::Out, "1234 5678 9012", "  "),              // no address
      entry(Way::Out, "0123 4567 8901 2", "10.0.0.4:7707"),  // thirteen digits
      entry(Way::Out, "9999 9999 9999", "10.0.0.5:7707"),
      // Relayed: the address is the relay's, which takes a connection and never answers as the
      // machine would.
      entry(Way::Out, "1234 5678 9012", "10.0.0.6:7708", "L9 relayed through a server, end to end encrypted"),
      entry(Way::Out, "1234 5678 9012", "10.0.0.7:7708", "L8 relayed by another Tavrik node, end to end encrypted"),
      entry(Way::Out, "1234 5678 9012", "10.0.0.8:7708", " relayed through a server"),  // no route number
  };
  EXPECT_EQ(last_reached(history, number), "10.0.0.2:7707");
  EXPECT_EQ(last_reached(history, 7707), std::nullopt);
  EXPECT_EQ(last_reached({}, number), std::nullopt);
  // Reached only through a relay: nothing to try first, the relays alone are asked.
  EXPECT_EQ(last_reached({history.end() - 3, history.end()}, number), std::nullopt);
}

TEST(ConnectWatch, ZeroAndTheUnrepresentableMeanUntilTheEnd) {
  EXPECT_EQ(watch_for(0), std::nullopt);
  EXPECT_EQ(watch_for(10), std::chrono::seconds(10));
  EXPECT_EQ(watch_for(std::uint64_t{1} << 63), std::nullopt);
  EXPECT_EQ(watch_for(UINT64_MAX), std::nullopt);
}

TEST(ConnectWanted, ViewOnlyOutranksTunnels) {
  EXPECT_EQ(wanted(true, true).bits, 0x01u);
  EXPECT_EQ(wanted(false, false).bits, 0x0Fu);
  EXPECT_EQ(wanted(false, true).bits, 0x1Fu);
}

}  // namespace
}  // namespace tavrik::connect

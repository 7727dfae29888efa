// STUN without a network: the request, the transaction id, which answers give which address, and
// the name resolution that must only ever give IPv4.

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "reflexive/answers.hpp"
#include "tavrik-crypto/random.hpp"

namespace tavrik_net::reflexive {
namespace {

using namespace testing;

// A fixed id lets answers be built ahead of time; bytes 1 to 12 read plainly in the hex below.
const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(Request, IsABindingRequestWithNoAttributes) {
  // Type 0x0001, length 0, the magic cookie 0x2112A442, then the 12 id bytes.
  EXPECT_EQ(bytes(binding_request(id)), hex("0001 0000 2112A442 0102030405060708090A0B0C"));
}

// Known answers worked out apart from this code: SHA-256 over the label and the 8 bytes.
TEST(TransactionId, HashesTheLabelWithEightRandomBytesOrAFixedSeed) {
  struct Source {
    const char* name;
    tavrik_crypto::EntropySource source;
    const char* expected;
  };
  // The first source fills the buffer with 1 to 8; the second fails with EIO, and the id must then
  // come from the fixed seed.
  const Source sources[] = {
      {"bytes 1 to 8",
       [](void* buffer, std::size_t length) {
         for (std::size_t i = 0; i < length; ++i) static_cast<std::uint8_t*>(buffer)[i] = static_cast<std::uint8_t>(i + 1);
         return 0;
       },
       "0f5e346843d13633e77e7220"},
      {"a failing source falls back to TVRIKSTU",
       [](void*, std::size_t) {
         errno = EIO;
         return -1;
       },
       "bf976d29bee9da461499ffa7"},
  };
  for (const auto& s : sources) {
    // set_entropy_source returns the source in place, which is put back at once so later ids use
    // it again.
    auto previous = tavrik_crypto::set_entropy_source(s.source);
    auto made = make_transaction_id();
    tavrik_crypto::set_entropy_source(previous);
    EXPECT_EQ(bytes(made), hex(s.expected)) << s.name;
  }
  // Two ids in a row must differ.
  EXPECT_NE(make_transaction_id(), make_transaction_id()) << "fresh for every server";
}

TEST(Answer, GivesTheFirstXorMappedElseTheFirstIpv4Mapped) {
  struct Row {
    const char* name;
    Bytes datagram;
    const char* expected;  // empty: nothing
  };
  // wrong_id flips the last id byte, wrong_cookie the last cookie byte, overlong adds 4 to the
  // length's low byte, and short_header leaves 19 bytes.
  auto wrong_id = id;
  wrong_id[11] ^= 1;
  Bytes wrong_cookie = answer(id, {xor_golden()});
  wrong_cookie[7] ^= 1;
  Bytes trailing = answer(id, {xor_golden()});
  trailing.push_back(0xAB);
  Bytes overlong = answer(id, {xor_golden()});
  overlong[3] += 4;  // the length claims more than arrived
  Bytes short_header = answer(id, {});
  short_header.pop_back();
  // Two bytes counted in the length after the last attribute: too few for another header.
  Bytes ragged = answer(id, {mapped_v4(), hex("0000")});

  const std::vector<Row> rows = {
      {"XOR-MAPPED golden value", answer(id, {xor_golden()}), "192.0.2.1:3478"},
      {"MAPPED first, then XOR-MAPPED", answer(id, {mapped_v4(), xor_golden()}), "192.0.2.1:3478"},
      {"MAPPED only", answer(id, {mapped_v4()}), "198.51.100.1:1000"},
      {"the first of two MAPPED", answer(id, {mapped_v4(), attribute(0x0001, hex("00 01 0050 C0000209"))}),
       "198.51.100.1:1000"},
      {"XOR-MAPPED IPv6 is masked with the cookie and the transaction id",
       answer(id, {attribute(0x0020, hex("00 02 2C84 0113A9FA 01020304 05060708 090A0B09"))}), "[2001:db8::5]:3478"},
      {"an odd-length attribute is padded before the next", answer(id, {attribute(0x8022, hex("7475726E21")), xor_golden()}),
       "192.0.2.1:3478"},
      {"a short XOR-MAPPED is skipped", answer(id, {attribute(0x0020, hex("00 01 2C84")), mapped_v4()}),
       "198.51.100.1:1000"},
      {"a ragged tail after a MAPPED", ragged, "198.51.100.1:1000"},
      {"bytes behind the message", trailing, "192.0.2.1:3478"},
      {"MAPPED of family 2 only", answer(id, {attribute(0x0001, hex("00 02 03E8 20010DB8000000000000000000000005"))}), ""},
      {"XOR-MAPPED of family 3", answer(id, {attribute(0x0020, hex("00 03 2C84 E112A643"))}), ""},
      {"an attribute running past the message loses what came before",
       answer(id, {mapped_v4(), hex("0020 0010 0001 2C84")}), ""},
      {"one byte of the transaction id differs", answer(wrong_id, {xor_golden()}), ""},
      {"a different magic cookie", wrong_cookie, ""},
      {"an error response", answer(id, {xor_golden()}, 0x0111), ""},
      {"no attributes", answer(id, {}), ""},
      {"shorter than a header", short_header, ""},
      {"a length longer than the datagram", overlong, ""},
  };
  for (const auto& row : rows) {
    auto found = parse_binding_answer(row.datagram, id);
    EXPECT_EQ(found ? found->text() : "", row.expected) << row.name;
  }
}

// A server needs host:port with a numeric port up to 65535. An IPv6 literal, a missing port or a
// service name give nothing, and localhost resolves only to 127.0.0.1.
TEST(ResolveServer, GivesOnlyIpv4) {
  struct Row {
    const char* server;
    const char* expected;  // empty: nothing
  };
  const Row rows[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"localhost:19302", "127.0.0.1:19302"},
      {"[::1]:3478", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:stun", ""},
      {"127.0.0.1:70000", ""},
  };
  for (const auto& row : rows) {
    auto found = resolve_server(row.server);
    EXPECT_EQ(found ? found->text() : "", row.expected) << row.server;
  }
}

}  // namespace
}  // namespace tavrik_net::reflexive

// The secure transport against an independent Noise implementation (Debian's python3-dissononce),
// both as initiator and as responder: opening bytes, framed handshake, records both ways and the
// comparison words.

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/identity.hpp"
#include "support/loopback.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-crypto/words.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::testing::identity;
namespace secure = tavrik_net::secure;
using tavrik_crypto::identity::Identity;

// Looks for the exact text "name": " with one space, and returns everything up to the next quote.
// It does not handle escapes. It returns empty when the key is absent. For example, {"hash":
// "ab12"} gives ab12.
std::string json_field(const std::string& json, const std::string& name) {
  auto key = "\"" + name + "\": \"";
  auto at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// Walks the quoted strings after the list's opening bracket, two quote characters at a time, and
// returns the string at position index. For ["aa", "bb"], index 1 skips aa and returns bb. It
// returns empty if the list or that many strings cannot be found.
std::string json_list_item(const std::string& json, const std::string& name, int index) {
  auto at = json.find("\"" + name + "\": [");
  if (at == std::string::npos) return {};
  at = json.find('[', at);
  for (int i = 0;; ++i) {
    auto open = json.find('"', at + 1);
    if (open == std::string::npos) return {};
    auto close = json.find('"', open + 1);
    if (i == index) return json.substr(open + 1, close - open - 1);
    at = close;
  }
}

class Peer {
 public:
  // Starts the independent peer as a child process and reads its standard output. It passes the
  // role, the port, the identity's static secret in hex and the word list as one single-quoted
  // argument with a space after each word.
  Peer(const char* role, int port, const Identity& id) {
    std::string words;
    for (auto w : tavrik_crypto::noise::word_list()) words += std::string(w) + " ";
    auto command = fmt::format("/usr/bin/python3 {} {} {} {} '{}'", NOISE_PEER_SCRIPT, role, port,
                               tavrik_base::to_hex(id.static_secret), words);
    // If popen fails, pipe_ stays null, and line() then returns empty, which makes the caller's
    // checks fail.
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~Peer() {
    if (pipe_) ::pclose(pipe_);
  }
  // Returns one line of at most 4,095 characters with its newline kept, or empty on end of output
  // or error.
  std::string line() {
    char buf[4096];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return {};
    return buf;
  }
  // Waits for the peer to exit and returns its status. The pointer is cleared so that the
  // destructor does not close the pipe a second time.
  int finish() {
    int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_ = nullptr;
};

// Sends two messages, reads back the reversed plaintexts, and checks what the peer reports.
void exchange_and_check(secure::SecureTransport& ours, const Identity& self, const Identity& peer_identity, Peer& peer) {
  EXPECT_EQ(ours.peer_id(), peer_identity.device_id);
  // The words and the hash are read before split moves the halves out of the transport.
  std::string words = ours.short_authentication_string();
  auto hash_hex = tavrik_base::to_hex(ours.handshake_hash());

  auto halves = std::move(*ours.split());
  const std::string first = "hello from tavrik";
  std::string second(1000, '\0');
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(halves.writer->send(tavrik_base::as_bytes(first)));
  ASSERT_TRUE(halves.writer->send(tavrik_base::as_bytes(second)));

  std::string back;
  std::uint8_t buf[4096];
  // The peer sends back each message reversed. The loop collects until all 1,017 bytes have come
  // back, however they are chunked.
  while (back.size() < first.size() + second.size()) {
    auto n = halves.reader->recv(buf, 10s);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    back.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(back, std::string(first.rbegin(), first.rend()) + std::string(second.rbegin(), second.rend()));
  // A recv of 0 after the echoes means the peer closed its side.
  auto end = halves.reader->recv(buf, 10s);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
  halves.writer->close();

  // The peer writes one JSON report line and exits. An exit status of 0 shows that it saw no
  // error.
  std::string report = peer.line();
  EXPECT_EQ(peer.finish(), 0) << report;
  EXPECT_EQ(json_field(report, "hash"), hash_hex);
  EXPECT_EQ(json_field(report, "words"), words);
  // The peer must have authenticated our own static public key, and it must report each plaintext
  // we sent, in order, as hex.
  EXPECT_EQ(json_field(report, "peer_static"), tavrik_base::to_hex(self.public_key));
  EXPECT_EQ(json_list_item(report, "received", 0), tavrik_base::to_hex(tavrik_base::as_bytes(first)));
  EXPECT_EQ(json_list_item(report, "received", 1), tavrik_base::to_hex(tavrik_base::as_bytes(second)));
}

TEST(NoiseInterop, OurInitiatorAgainstAnIndependentResponder) {
  auto self = identity(0x31), other = identity(0x32);
  // With port 0, the peer picks a port and prints it as "PORT <number>", which is read from the
  // first line.
  Peer peer("responder", 0, *other);
  std::string port_line = peer.line();
  ASSERT_TRUE(port_line.starts_with("PORT ")) << port_line;
  auto port = std::stoi(port_line.substr(5));

  auto transport = tavrik_net::tcp::connect(fmt::format("127.0.0.1:{}", port), 5s);
  ASSERT_TRUE(transport) << transport.error().text();
  auto ours = secure::SecureTransport::establish(std::move(*transport),
                                                 {10s, self, secure::role_connecting, other->device_id});
  ASSERT_TRUE(ours) << ours.error().text();
  exchange_and_check(*ours, *self, *other, peer);
}

TEST(NoiseInterop, OurResponderAgainstAnIndependentInitiator) {
  auto self = identity(0x41), other = identity(0x42);
  tavrik_net::testing::Listener listener;
  // The peer is told the listener's port and dials it as initiator, while this thread accepts and
  // plays the host role.
  Peer peer("initiator", listener.address().port(), *other);
  auto ours = secure::SecureTransport::establish(listener.accept(), {10s, self, secure::role_host, std::nullopt});
  ASSERT_TRUE(ours) << ours.error().text();
  exchange_and_check(*ours, *self, *other, peer);
}

}  // namespace

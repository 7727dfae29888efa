// Establishing the secure transport over loopback TCP: both roles, refusals of foreign peers,
// the handshake time-out and the expected-machine check.

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/identity.hpp"
#include "support/loopback.hpp"
#include "support/wrapped_writer.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::testing::identity;
using tavrik_crypto::identity::DeviceId;
using tavrik_crypto::identity::Identity;
using tavrik_net::NetError;
namespace secure = tavrik_net::secure;
namespace testing_ = tavrik_net::testing;
using Established = std::expected<secure::SecureTransport, NetError>;

// Fills SecureOptions in its field order: time-out, identity, role, then the machine the caller
// expects. By default the time-out is five seconds and no machine is expected.
secure::SecureOptions options(std::shared_ptr<const Identity> id, std::uint8_t role,
                              std::optional<DeviceId> expected = std::nullopt,
                              tavrik_net::transport::Duration timeout = 5s) {
  return {timeout, std::move(id), role, expected};
}

// Each field stays empty until its side's establish returns. The host's field is written from
// another thread.
struct Both {
  std::optional<Established> viewer, host;
};

// Runs the host on a thread of its own and the viewer on this one.
Both establish_pair(std::unique_ptr<tavrik_net::transport::Transport> viewer_side,
                    std::unique_ptr<tavrik_net::transport::Transport> host_side,
                    const secure::SecureOptions& viewer, const secure::SecureOptions& host) {
  Both both;
  // Establish blocks until the other side answers, so running both sides on one thread would
  // stall. The lambda captures both by reference, which is why the join must come before both is
  // returned.
  std::thread host_thread([&] { both.host = secure::SecureTransport::establish(std::move(host_side), host); });
  both.viewer = secure::SecureTransport::establish(std::move(viewer_side), viewer);
  host_thread.join();
  return both;
}

// Gives the error text only for a failed result. It is empty when the side has not run or has
// succeeded, so it can be streamed into an assertion message unconditionally.
std::string text_of(const std::optional<Established>& e) { return e && !*e ? (*e).error().text() : ""; }

// Writes raw bytes on a plain socket.
void write_all(const tavrik_net::tcp::Socket& s, std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising SIGPIPE
  // and ending the test process.
  ASSERT_EQ(::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(SecureTransport, BothSidesAgreeAndCarryBytesBothWays) {
  auto viewer_id = identity(1), host_id = identity(2);
  auto [a, b] = testing_::transport_pair();
  // The viewer names the host's device id as the machine it expects, so the check that the right
  // machine answered passes.
  auto both = establish_pair(std::move(a), std::move(b), options(viewer_id, secure::role_connecting, host_id->device_id),
                             options(host_id, secure::role_host));
  ASSERT_TRUE(*both.viewer) << text_of(both.viewer);
  ASSERT_TRUE(*both.host) << text_of(both.host);
  auto& viewer = **both.viewer;
  auto& host = **both.host;

  EXPECT_EQ(viewer.peer_id(), host_id->device_id);
  EXPECT_EQ(host.peer_id(), viewer_id->device_id);
  EXPECT_EQ(viewer.peer_static(), host_id->public_key);
  // Equal handshake hashes and comparison words show that both sides derived the same session.
  EXPECT_EQ(viewer.handshake_hash(), host.handshake_hash());
  EXPECT_EQ(viewer.short_authentication_string(), host.short_authentication_string());
  EXPECT_EQ(viewer.name(), "noise/tcp");
  auto facts = viewer.facts();
  EXPECT_TRUE(facts.encrypted);
  EXPECT_TRUE(facts.reliable_ordered);
  EXPECT_EQ(facts.word, 262144u);
  // The pair runs over loopback, which is reported as the local network.
  EXPECT_EQ(facts.route, tavrik_net::transport::Route::LocalNetwork);

  // split moves the reader and writer halves out. It succeeds only once, and a second call fails
  // with the text checked below.
  auto v = std::move(*viewer.split());
  auto h = std::move(*host.split());
  auto again = viewer.split();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cannot split an encrypted transport: it has already been split");

  // 200,000 bytes is many times the 65,536-byte read buffer. The pattern repeats every 251 bytes,
  // which is not a power of two, so a chunk that is lost, repeated or out of order changes the
  // content.
  std::vector<std::uint8_t> big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  // The send runs on its own thread, so a send that waits for the receiver to drain cannot stall
  // the read loop below.
  std::thread sender([&] { ASSERT_TRUE(v.writer->send(big)); });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[65536];
  // A single recv may return less than was sent. The loop collects until every byte has arrived
  // and fails on an error or on 0.
  while (got.size() < big.size()) {
    auto n = h.reader->recv(buf, 5s);
    ASSERT_TRUE(n && *n > 0);
    got.insert(got.end(), buf, buf + *n);
  }
  sender.join();
  EXPECT_EQ(got, big);

  ASSERT_TRUE(h.writer->send(tavrik_base::as_bytes("back")));
  // After close, the viewer first gets the pending "back" and then a recv of 0, the sign of an
  // orderly end.
  h.writer->close();
  auto n = v.reader->recv(buf, 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "back");
  n = v.reader->recv(buf, 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(SecureTransport, TwoSessionsShowDifferentWords) {
  auto viewer_id = identity(1), host_id = identity(2);
  std::string words[2];
  for (auto& w : words) {
    auto [a, b] = testing_::transport_pair();
    auto both = establish_pair(std::move(a), std::move(b), options(viewer_id, secure::role_connecting),
                               options(host_id, secure::role_host));
    ASSERT_TRUE(*both.viewer && *both.host);
    // Only the viewer's words are kept. Each run uses the same two identities, so any difference
    // must come from per-session keys.
    w = (*both.viewer)->short_authentication_string();
  }
  EXPECT_NE(words[0], words[1]);  // fresh ephemeral keys every time
}

TEST(SecureTransport, ForeignOpeningBytesAreRefusedByName) {
  struct Row {
    std::string sent;
    std::string text;
  };
  // The strings with embedded NUL bytes are built with an explicit length, because building from a
  // plain char pointer would stop at the first NUL. Each row pairs an opening with the text the
  // host must give for it.
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "something sent an HTTP request to this port. It is not Tavrik."},
      {"POST /api HTTP/1.1\r\n", "something sent an HTTP request to this port. It is not Tavrik."},
      {"HEAD / HTTP/1.0\r\n", "something sent an HTTP request to this port. It is not Tavrik."},
      {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       "something started a TLS handshake on this port. It is not Tavrik."},
      {std::string("TVRIKSEC\x02", 9),
       "the other machine is running a different version of Tavrik's encryption (it asked for version 2, this "
       "build speaks version 1). Both machines need the same release."},
      {std::string("TVRIKSEC\xff", 9),
       "the other machine is running a different version of Tavrik's encryption (it asked for version 255, this "
       "build speaks version 1). Both machines need the same release."},
      {std::string("TVRIK1\0\0\0", 9),
       "the other machine is running a release of Tavrik from before sessions were encrypted, and this one will "
       "not carry a desktop in the clear. Update it."},
      {"SSH-2.0-x\r\n", "whatever answered on that address is not Tavrik"},
      {std::string("TVRI\0\0\0\0\0", 9), "whatever answered on that address is not Tavrik"},
  };
  auto host_id = identity(2);
  for (const auto& row : rows) {
    // A fresh listener and connection for each row. The bytes are written before the host calls
    // establish, so they are waiting in the socket when it reads.
    testing_::Listener listener;
    auto raw = testing_::dial(listener);
    write_all(raw, tavrik_base::as_bytes(row.sent));
    auto result = secure::SecureTransport::establish(listener.accept(), options(host_id, secure::role_host));
    ASSERT_FALSE(result) << row.text;
    // Each refusal is a Message error, whose text is the one the user sees.
    EXPECT_TRUE(result.error().is<NetError::Message>());
    EXPECT_EQ(result.error().text(), row.text);
  }
}

TEST(SecureTransport, AForgedHandshakeMessageIsNotAuthenticated) {
  const std::string text =
      "the secure handshake failed: the peer could not be authenticated. Either it is not Tavrik, or something "
      "between the two machines altered the connection";
  // What a fake host answers the viewer's first message with: garbage of the right size, an
  // empty message, and one too short for its tokens.
  const std::vector<std::vector<std::uint8_t>> answers = {
      std::vector<std::uint8_t>(96, 0x42), {}, std::vector<std::uint8_t>(40, 0x42)};
  for (const auto& answer : answers) {
    testing_::Listener listener;
    // Scripts a fake host: the opening bytes, a 16-bit big-endian length, then the answer itself
    // as the framed handshake message.
    std::vector<std::uint8_t> script(secure::opening_bytes.begin(), secure::opening_bytes.end());
    tavrik_base::put_be16(script, static_cast<std::uint16_t>(answer.size()));
    script.insert(script.end(), answer.begin(), answer.end());
    std::optional<Established> viewer;
    // The viewer dials and runs establish on its own thread, while this thread accepts the raw
    // socket and plays the fake host.
    std::thread dialler([&] {
      viewer = secure::SecureTransport::establish(std::move(*tavrik_net::tcp::connect(listener.text(), 5s)),
                                                  options(identity(1), secure::role_connecting));
    });
    auto raw = listener.accept_socket();
    write_all(raw, script);
    dialler.join();
    // Streaming the answer size labels which of the three answers failed.
    EXPECT_EQ(text_of(viewer), text) << answer.size();
  }
}

TEST(SecureTransport, SilenceAndClosingDuringTheHandshake) {
  auto host_id = identity(2);
  {
    testing_::Listener listener;
    // raw stays open to the end of the block, so the host sees silence rather than a closed
    // connection.
    auto raw = testing_::dial(listener);  // connects and says nothing
    auto start = std::chrono::steady_clock::now();
    auto result = secure::SecureTransport::establish(
        listener.accept(), options(host_id, secure::role_host, std::nullopt, 300ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<NetError::TimedOut>()) << result.error().text();
    // The handshake must fail no sooner than its 300 ms time-out and well before the five-second
    // default.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  {
    testing_::Listener listener;
    auto raw = testing_::dial(listener);
    write_all(raw, secure::opening_bytes);
    ::shutdown(raw.get(), SHUT_WR);
    auto result = secure::SecureTransport::establish(listener.accept(), options(host_id, secure::role_host));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "link closed: the other machine closed the connection during the secure handshake");
  }
}

TEST(SecureTransport, AViewerRefusesAMachineItDidNotAskFor) {
  auto viewer_id = identity(1), host_a = identity(2), host_b = identity(3);
  auto [a, b] = testing_::transport_pair();
  auto both = establish_pair(std::move(a), std::move(b), options(viewer_id, secure::role_connecting, host_a->device_id),
                             options(host_b, secure::role_host));
  ASSERT_FALSE(*both.viewer);
  EXPECT_EQ(text_of(both.viewer),
            fmt::format("this is not the machine you asked for. You asked for {}, and the machine that answered is "
                        "{}. Either the address now belongs to a different computer, or something is impersonating "
                        "it.",
                        host_a->device_id.short_id(), host_b->device_id.short_id()));
  // The host completed its side: the check comes after the third message.
  EXPECT_TRUE(*both.host) << text_of(both.host);

  // Another key with the same twelve digits: they show nothing wrong, so the fingerprints are shown.
  auto twin = host_b->device_id;
  // Flipping one bit of the last byte gives a different device id. The next assertion confirms
  // that its twelve-digit short id stays the same.
  twin.bytes[31] ^= 0x01;
  ASSERT_EQ(twin.short_id(), host_b->device_id.short_id());
  auto [c, d] = testing_::transport_pair();
  auto twins = establish_pair(std::move(c), std::move(d), options(viewer_id, secure::role_connecting, twin),
                              options(host_b, secure::role_host));
  ASSERT_FALSE(*twins.viewer);
  // When the short ids match, the message names fingerprints instead, since the same twelve digits
  // would show nothing wrong.
  EXPECT_EQ(text_of(twins.viewer),
            fmt::format("this is not the machine you asked for. You asked for fingerprint {}, and the machine that "
                        "answered is {}, with the same twelve digits but fingerprint {}. Either the address now "
                        "belongs to a different computer, or something is impersonating it.",
                        twin.fingerprint(), host_b->device_id.short_id(), host_b->device_id.fingerprint()));
}

// Holds back one send and delivers it glued to the next, as a network may coalesce them.
class GluingWriter final : public tavrik_net::transport::TransportWriter {
 public:
  // hold is the zero-based index of the send to keep back. count_ counts every call, including
  // calls that come through send_parts.
  GluingWriter(std::unique_ptr<tavrik_net::transport::TransportWriter> inner, int hold)
      : inner_(std::move(inner)), hold_(hold) {}
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    // The held send writes nothing, but it reports success, as a send buffered by the network
    // would.
    if (count_++ == hold_) {
      held_.assign(bytes.begin(), bytes.end());
      return {};
    }
    if (held_.empty()) return inner_->send(bytes);
    // The held bytes and this call's bytes go out in one inner send. The buffer is then cleared,
    // so later sends pass straight through.
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    auto r = inner_->send(held_);
    held_.clear();
    return r;
  }
  // Flattens the parts into one buffer so that the whole call counts as one send and can be held
  // or glued like any other.
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<std::uint8_t> all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return send(all);
  }
  void close() override { inner_->close(); }
  std::expected<void, NetError> set_stall_limit(tavrik_net::transport::Duration d) override {
    return inner_->set_stall_limit(d);
  }

 private:
  std::unique_ptr<tavrik_net::transport::TransportWriter> inner_;
  int hold_;
  int count_ = 0;
  std::vector<std::uint8_t> held_;
};

TEST(SecureTransport, RecordsRightBehindTheLastHandshakeMessageAreNotLost) {
  auto viewer_id = identity(1), host_id = identity(2);
  auto [a, b] = testing_::transport_pair();
  // The viewer's sends: opening bytes, message 1, message 3 (held), then the first record.
  auto glued = std::make_unique<tavrik_net::testing::WrappedWriterTransport<GluingWriter, int>>(std::move(a), "glue", 2);
  std::optional<Established> host;
  std::thread host_thread(
      [&, b = std::move(b)]() mutable { host = secure::SecureTransport::establish(std::move(b), options(host_id, 1)); });
  // The viewer's establish finishes even though message 3 is still held, because the held send
  // reported success.
  auto viewer = secure::SecureTransport::establish(std::move(glued), options(viewer_id, secure::role_connecting));
  ASSERT_TRUE(viewer) << viewer.error().text();
  EXPECT_EQ(viewer->name(), "noise");
  auto v = std::move(*viewer->split());
  // This send releases message 3 together with the record. The host cannot finish before then,
  // which is why the join comes after it.
  ASSERT_TRUE(v.writer->send(tavrik_base::as_bytes("first words")));
  host_thread.join();
  ASSERT_TRUE(*host) << text_of(host);
  auto h = std::move(*(*host)->split());
  std::uint8_t buf[64];
  // The record arrived in the same chunk as message 3. The host's handshake must keep the bytes
  // past that message and hand them to the reader, or this recv would find nothing.
  auto n = h.reader->recv(buf, 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "first words");
}

}  // namespace

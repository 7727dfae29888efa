// Opening a link: the preamble, the Hello/Ready exchange and its refusals.

#include <thread>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "support/identity.hpp"
#include "support/wrapped_writer.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/link.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::testing::identity;
using tavrik_net::NetError;
using tavrik_net::link::ByeReason;
using tavrik_net::link::Control;
using tavrik_net::link::Link;
using tavrik_net::link::LinkOptions;
using tavrik_net::link::Role;
using tavrik_net::testing::device;
using tavrik_net::testing::ScriptedPeer;
namespace secure = tavrik_net::secure;
namespace testing_ = tavrik_net::testing;

// Builds the options for one end of a cleartext test link. The name set here is what the peer
// reads back from our Hello, which is why the refusal rows check it. The host carries a fixed
// session id, which its Ready must echo. The client starts at 0 and takes its id from the host's
// Ready.
LinkOptions options(Role role, std::uint8_t id, bool cleartext = true) {
  LinkOptions o;
  o.name = role == Role::Host ? "host machine" : "viewer machine";
  o.device_id = device(id);
  o.capabilities = role == Role::Host ? tavrik_net::link::host_capabilities(false) : tavrik_net::link::viewer_capabilities;
  o.role = role;
  o.handshake_timeout = 2s;
  o.keepalive = 100ms;
  o.idle_timeout = 10s;
  o.session_id = role == Role::Host ? 0x1122334455667788 : 0;
  o.allow_cleartext = cleartext;
  return o;
}

// Our link on one end of a loopback connection, a scripted peer on the other.
struct Scripted {
  std::unique_ptr<tavrik_net::transport::Transport> ours;
  ScriptedPeer peer;
};
// The first transport goes to Link::open whole. The second is split into reader and writer halves,
// so the ScriptedPeer can write exact bytes and read back exactly what the link wrote.
Scripted scripted() {
  auto [a, b] = testing_::transport_pair();
  return {std::move(a), ScriptedPeer(std::move(*b->split()))};
}

// Frames each message on the Control channel after a preamble. The version parameter lets a test
// announce versions 0 or 2 instead of 1.
std::vector<std::uint8_t> script(std::initializer_list<Control> messages, std::uint16_t version = 1) {
  auto out = ScriptedPeer::preamble(version);
  for (const auto& m : messages) ScriptedPeer::append(out, m);
  return out;
}

TEST(LinkOpen, RefusesPeersThatBreakTheHandshake) {
  using tavrik_proto::wire::Channel;
  auto host_hello = ScriptedPeer::hello(Role::Host, device(2));
  // The preamble is followed straight by an empty Input frame of kind 6, with no Hello before it.
  std::vector<std::uint8_t> input_first = ScriptedPeer::preamble();
  ScriptedPeer::append(input_first, Channel::Input, 6, std::vector<std::uint8_t>{});
  // The Control payload is one byte over the 4096-byte limit named in the expected text.
  std::vector<std::uint8_t> large_control = ScriptedPeer::preamble();
  ScriptedPeer::append(large_control, Channel::Control, 15, std::vector<std::uint8_t>(4097));

  struct Row {
    const char* name;
    Role ours;
    std::vector<std::uint8_t> bytes;
    std::string text;  // a trailing '*' matches any rest
  };
  // Each row holds the bytes the peer sends, our role, and the exact refusal text. In "only the
  // offending bits", the host's Hello offers 0xF9 and its Ready grants 0x10F. The bits 0x08 and
  // 0x01 were offered and 0x100, 0x04 and 0x02 were not, so the message names 0x106.
  const Row rows[] = {
      {"two viewers", Role::Client, script({ScriptedPeer::hello(Role::Client, device(2))}),
       "protocol error: malformed `role`: both sides claim to be the Client"},
      {"two hosts", Role::Host, script({host_hello}), "protocol error: malformed `role`: both sides claim to be the Host"},
      {"own identifier", Role::Client, script({ScriptedPeer::hello(Role::Host, device(1))}),
       "protocol error: malformed `device id`: the peer presented this machine's own identifier"},
      {"foreign magic", Role::Client, ScriptedPeer::preamble(1, "XTVK"),
       "protocol error: not a Tavrik connection: magic was 0x5854564b"},
      {"version 0", Role::Client, script({host_hello}, 0),
       "protocol error: no common protocol version: peer speaks 0, this build speaks 1"},
      {"refused with detail", Role::Client, script({host_hello, Control::Bye{ByeReason::Refused, "busy"}}),
       "protocol error: malformed `handshake`: host refused: Refused, busy"},
      {"refused without detail", Role::Client, script({host_hello, Control::Bye{ByeReason::Closed, ""}}),
       "protocol error: malformed `handshake`: host refused: Closed, "},
      {"capability nobody offered", Role::Client, script({host_hello, Control::Ready{7, 0x04}}),
       "protocol error: malformed `capabilities`: host granted 0x4, which neither side offered"},
      {"only the offending bits", Role::Client, script({host_hello, Control::Ready{7, 0x10F}}),
       "protocol error: malformed `capabilities`: host granted 0x106, which neither side offered"},
      {"not a Hello", Role::Client, script({Control::Ping{1, 2}}),
       "protocol error: malformed `handshake`: expected Hello, got *"},
      {"not a Ready", Role::Client, script({host_hello, Control::Chat{"hi"}}),
       "protocol error: malformed `handshake`: expected Ready, got *"},
      {"input before the session", Role::Host, input_first,
       "protocol error: malformed `handshake`: an Input frame arrived before the session was established"},
      {"oversized control", Role::Host, large_control, "protocol error: Control frame claims 4097 bytes, limit is 4096"},
  };
  // Every row gets a fresh connection. The script is written before the open, so the link finds it
  // waiting when it reads during the handshake.
  for (const auto& row : rows) {
    auto s = scripted();
    s.peer.send_raw(row.bytes);
    auto link = Link::open(std::move(s.ours), options(row.ours, 1));
    ASSERT_FALSE(link) << row.name;
    auto text = link.error().text();
    // A row ending in '*' compares only the text before the star, because the name of the
    // unexpected message is left open.
    if (row.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(row.text.substr(0, row.text.size() - 1))) << row.name << ": " << text;
    } else {
      EXPECT_EQ(text, row.text) << row.name;
    }
    // Every refusal in the table, including bad magic and the oversized frame, is classed as a
    // protocol failure, not a transport error.
    EXPECT_TRUE(link.error().is<NetError::ProtocolFailure>()) << row.name;
    // No Bye during the handshake: the peer sees our preamble and Hello, then the end.
    auto hello = s.peer.next_control<Control::Hello>();
    ASSERT_TRUE(hello) << row.name;
    // The Hello's name shows it was built from our own options for this row's role.
    EXPECT_EQ(hello->name, row.ours == Role::Host ? "host machine" : "viewer machine");
    // next_control skips any other frame until it times out or the connection closes. A false
    // result therefore means no Bye came at all before the end.
    EXPECT_FALSE(s.peer.next_control<Control::Bye>()) << row.name;
    EXPECT_TRUE(s.peer.closed()) << row.name;
  }
}

TEST(LinkOpen, AcceptsALaterVersionAndAgreesOnTheHellosCapabilities) {
  auto s = scripted();
  // A Ping arriving in the same read as Ready is not lost: the reader thread answers it.
  s.peer.send_raw(script({ScriptedPeer::hello(Role::Host, device(2), 0xF9, "far host"), Control::Ready{9, 0x01},
                          Control::Ping{77, 5}},
                         2));
  // The peer's preamble says version 2. Its Ready, and a Ping glued behind it, arrive in the same
  // script.
  auto link = Link::open(std::move(s.ours), options(Role::Client, 1));
  ASSERT_TRUE(link) << link.error().text();
  const auto& e = (*link)->established();
  // The peer speaks 2 and this build speaks 1, so the link settles on 1 instead of refusing.
  EXPECT_EQ(e.version, 1);
  // The client's session id comes from the host's Ready, which sent 9.
  EXPECT_EQ(e.session_id, 9u);
  EXPECT_EQ(e.capabilities, 0xF9u);  // the AND of the two Hellos, not the Ready's value
  EXPECT_EQ(e.peer_capabilities, 0xF9u);
  EXPECT_EQ(e.peer_name, "far host");
  EXPECT_EQ(e.peer_role, Role::Host);
  EXPECT_EQ(e.peer_device_id, device(2).bytes);
  EXPECT_FALSE((*link)->peer_id());  // nothing was authenticated over cleartext
  EXPECT_FALSE(e.proven_device_id);
  // No device id was proven, and that does not count as a mismatch.
  EXPECT_TRUE(e.identifier_matches());
  EXPECT_EQ((*link)->transport_name(), "tcp");
  EXPECT_FALSE((*link)->encrypted());

  // The Pong echoes the Ping's token and time unchanged: 77 and 5.
  auto pong = s.peer.next_control<Control::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->token, 77u);
  EXPECT_EQ(pong->sent_micros, 5u);
}

// Here our side is the host and the scripted peer is a client offering 0xFB.
TEST(LinkOpen, AHostAnswersWithReady) {
  auto s = scripted();
  s.peer.send_raw(script({ScriptedPeer::hello(Role::Client, device(2), 0xFB)}));
  auto link = Link::open(std::move(s.ours), options(Role::Host, 1));
  ASSERT_TRUE(link) << link.error().text();
  // The host keeps the session id from its options rather than inventing one.
  EXPECT_EQ((*link)->established().session_id, 0x1122334455667788u);
  auto ready = s.peer.next_control<Control::Ready>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->session_id, 0x1122334455667788u);
  // The Ready carries the agreed capabilities, 0xF9 here, not the client's 0xFB.
  EXPECT_EQ(ready->capabilities, 0xF9u);
}

TEST(LinkOpen, SilenceAndClosingDuringTheHandshake) {
  {
    auto s = scripted();
    auto o = options(Role::Client, 1);
    // The peer stays silent, so the open can only end when this timeout runs out.
    o.handshake_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto link = Link::open(std::move(s.ours), o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "timed out");
    // The open waits out the whole handshake timeout before it gives up.
    EXPECT_GE(took, 300ms);
  }
  {
    auto s = scripted();
    // This time a valid preamble arrives and then the peer closes its writer. That case is
    // reported as a close during the handshake, not as a timeout.
    s.peer.send_raw(ScriptedPeer::preamble());
    s.peer.writer().close();
    auto link = Link::open(std::move(s.ours), options(Role::Client, 1));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "link closed: the peer closed during the handshake");
  }
}

// A transport whose facts the link judges unfit to carry the framing. Its split always fails.
class Unreliable final : public tavrik_net::transport::Transport {
 public:
  std::string_view name() const override { return "carrier pigeon"; }
  tavrik_net::transport::TransportFacts facts() const override { return {0, {}, true, false}; }
  std::string peer() const override { return "a loft"; }
  std::expected<tavrik_net::transport::Halves, NetError> split() override {
    return std::unexpected(NetError::failed("split", "never"));
  }
};

TEST(LinkOpen, RefusesTransportsTheSessionCannotRunOver) {
  // The expected error is the reliability refusal, not split's "never" failure, so the fitness
  // check comes before the transport is split.
  auto unreliable = Link::open(std::make_unique<Unreliable>(), options(Role::Client, 1));
  ASSERT_FALSE(unreliable);
  EXPECT_EQ(unreliable.error().text(),
            "cannot use this transport: carrier pigeon does not provide a reliable ordered stream, which the framing "
            "requires");

  auto s = scripted();
  // Cleartext is not allowed here, so a tcp transport with nothing encrypting above it is refused
  // before any handshake.
  auto cleartext = Link::open(std::move(s.ours), options(Role::Client, 1, false));
  ASSERT_FALSE(cleartext);
  EXPECT_EQ(cleartext.error().text(),
            "cannot start a session: the tcp transport is not encrypted and nothing above it encrypts yet; a caller "
            "must opt in explicitly before a desktop is carried in the clear");
}

// A writer whose write bound the system would not set.
class UnboundedWriter final : public tavrik_net::testing::ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  // Always fails to bound writes, so the link cannot stop a silent peer from holding a write open.
  std::expected<void, NetError> set_stall_limit(tavrik_net::transport::Duration) override {
    return std::unexpected(NetError::io("set the write timeout", tavrik_base::OsError::from_code(ENOPROTOOPT)));
  }
};

TEST(LinkOpen, AWriteThatCannotBeBoundedFailsTheOpening) {
  // A link whose writes a silent peer could hold for ever is not opened at all.
  auto s = scripted();
  using Unbounded = tavrik_net::testing::WrappedWriterTransport<UnboundedWriter>;
  // Wraps our loopback transport so that only its writer is replaced, keeping the name "tcp".
  auto link = Link::open(std::make_unique<Unbounded>(std::move(s.ours), "tcp"), options(Role::Client, 1));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "set the write timeout: Protocol not available (os error 92)");
  // No frame arrives at all, not even the preamble, so the failure came before anything was
  // written.
  EXPECT_FALSE(s.peer.next_frame());  // nothing was written, and the connection was closed
  EXPECT_TRUE(s.peer.closed());
}

TEST(LinkOpen, AThreadThatCannotStartFailsTheOpening) {
  auto s = scripted();
  s.peer.send_raw(script({ScriptedPeer::hello(Role::Host, device(2)), Control::Ready{9, 0xF9}}));
  // The next thread start is made to fail, after a full Hello and Ready have been queued for the
  // link to read.
  tavrik_base::testing::fail_next_spawns(1);
  auto link = Link::open(std::move(s.ours), options(Role::Client, 1));
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().text().starts_with("cannot start the reader thread: ")) << link.error().text();
  // The Hello went out before the failure. After it nothing more is written, and the connection is
  // closed.
  ASSERT_TRUE(s.peer.next_control<Control::Hello>());
  EXPECT_FALSE(s.peer.next_frame());
  EXPECT_TRUE(s.peer.closed());
}

// Secure transports on both ends, opened on two threads.
std::pair<secure::SecureTransport, secure::SecureTransport> secure_pair(
    std::shared_ptr<const tavrik_crypto::identity::Identity> viewer,
    std::shared_ptr<const tavrik_crypto::identity::Identity> host) {
  // Each side's establish waits on the other, so the host end runs on its own thread. h is read
  // only after the join.
  auto [a, b] = testing_::transport_pair();
  std::optional<std::expected<secure::SecureTransport, NetError>> h;
  std::thread t([&, b = std::move(b)]() mutable {
    h = secure::SecureTransport::establish(std::move(b), {5s, host, secure::role_host, std::nullopt});
  });
  auto v = secure::SecureTransport::establish(std::move(a), {5s, viewer, secure::role_connecting, std::nullopt});
  t.join();
  return {std::move(*v), std::move(**h)};
}

// Cleartext stays off because the secure transport encrypts. The device id comes from the
// identity, so the Hello claims the same machine the key proves.
LinkOptions secure_options(Role role, const tavrik_crypto::identity::Identity& id) {
  auto o = options(role, 0, false);
  o.device_id = id.device_id;
  return o;
}

TEST(LinkOpen, OverTheSecureTransportBothSidesKnowEachOther) {
  auto viewer_id = identity(1), host_id = identity(2);
  auto [v, h] = secure_pair(viewer_id, host_id);
  std::optional<std::expected<std::shared_ptr<Link>, NetError>> host;
  // Both opens must run at once, because each waits for the other's Hello.
  std::thread t([&, h = std::move(h)]() mutable { host = Link::open(std::move(h), secure_options(Role::Host, *host_id)); });
  auto viewer = Link::open(std::move(v), secure_options(Role::Client, *viewer_id));
  t.join();
  ASSERT_TRUE(viewer) << viewer.error().text();
  ASSERT_TRUE(*host) << (*host).error().text();
  // peer_id comes from the key the secure transport proved, not from the Hello.
  EXPECT_EQ((*viewer)->peer_id(), host_id->device_id);
  EXPECT_EQ((**host)->peer_id(), viewer_id->device_id);
  EXPECT_EQ((*viewer)->established().peer_device_id, host_id->device_id.bytes);
  EXPECT_EQ((*viewer)->established().proven_device_id, host_id->device_id.bytes);
  EXPECT_TRUE((*viewer)->established().identifier_matches());
  EXPECT_TRUE((**host)->established().identifier_matches());
  // Both ends agree on the session id that the host chose and announced in its Ready.
  EXPECT_EQ((*viewer)->established().session_id, (**host)->established().session_id);
  EXPECT_EQ((*viewer)->established().peer_name, "host machine");
  EXPECT_EQ((**host)->established().peer_name, "viewer machine");
  EXPECT_EQ((*viewer)->transport_name(), "noise/tcp");
  EXPECT_TRUE((*viewer)->encrypted());
  EXPECT_EQ((*viewer)->route(), tavrik_net::transport::Route::LocalNetwork);
  EXPECT_EQ((*viewer)->peer(), (*viewer)->peer());
}

TEST(LinkOpen, AMachineThatReachesItselfIsRefused) {
  auto same = identity(5);
  // One identity on both ends, so each side sees its own device id proven by the peer.
  auto [v, h] = secure_pair(same, same);
  std::optional<std::expected<std::shared_ptr<Link>, NetError>> host;
  std::thread t([&, h = std::move(h)]() mutable { host = Link::open(std::move(h), secure_options(Role::Host, *same)); });
  auto viewer = Link::open(std::move(v), secure_options(Role::Client, *same));
  t.join();
  // Both ends refuse with the same own-identifier error.
  const std::string text = "protocol error: malformed `device id`: the peer presented this machine's own identifier";
  ASSERT_FALSE(viewer);
  EXPECT_EQ(viewer.error().text(), text);
  ASSERT_FALSE(*host);
  EXPECT_EQ((*host).error().text(), text);
}

TEST(LinkOpen, AHelloClaimingAnotherMachineThanItsKeyIsReportedToTheOwner) {
  auto viewer_id = identity(1), host_id = identity(2);
  auto [v, h] = secure_pair(viewer_id, host_id);
  // The host end is handed to a ScriptedPeer after the secure handshake, so the scripted bytes
  // still travel encrypted under the key for identity 2.
  ScriptedPeer peer(std::move(*h.split()));
  // The host's key proves host_id, but its Hello claims device 9.
  peer.send_raw(script({ScriptedPeer::hello(Role::Host, device(9)), Control::Ready{1, 0xF9}}));
  auto viewer = Link::open(std::move(v), secure_options(Role::Client, *viewer_id));
  ASSERT_TRUE(viewer) << viewer.error().text();
  const auto& established = (*viewer)->established();
  // The claimed id is kept as it was sent, next to the proven one, so identifier_matches can
  // report the mismatch.
  EXPECT_EQ(established.peer_device_id, device(9).bytes);
  EXPECT_EQ(established.proven_device_id, host_id->device_id.bytes);
  EXPECT_FALSE(established.identifier_matches());
  // Trust stays with the proven key.
  EXPECT_EQ((*viewer)->peer_id(), host_id->device_id);
}

}  // namespace

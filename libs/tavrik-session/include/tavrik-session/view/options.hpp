#pragma once
// What one viewer session is given: where the other machine is, what to ask it for, where files
// and recordings go, and the waits and dialers that tests replace.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-net/error.hpp"
#include "tavrik-net/relay.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/transport.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"

namespace tavrik_session::view {

using Duration = std::chrono::nanoseconds;
using tavrik_proto::access::Permissions;
using TransportBox = std::unique_ptr<tavrik_net::transport::Transport>;

using tunnel::TunnelSpec;

// How a connection to the other machine is made; tests put their own in place.
using DirectDialer = std::function<std::expected<TransportBox, tavrik_net::NetError>(std::string_view address,
                                                                                     Duration timeout)>;
using RelayDialer = std::function<std::expected<TransportBox, tavrik_net::NetError>(
    std::string_view relay, const tavrik_net::relay::RoutingKey& key, Duration timeout)>;

// The session's fixed waits (the defaults are the real values) and its two dialers.
struct ViewTuning {
  Duration direct_grace = std::chrono::milliseconds(700);  // a relayed connection waits this long for the direct one
  Duration relay_answer = tavrik_net::relay::default_answer_wait;  // each relay's answer, as long as it may take
  Duration handshake_floor = std::chrono::seconds(10);     // the least the secure handshake is given
  Duration challenge_wait = std::chrono::seconds(30);      // from the link's opening to the host's challenge
  Duration answer_wait = std::chrono::seconds(60);         // for the result of a password or known-key request
  Duration prompt_margin = std::chrono::seconds(10);       // added to the host's prompt seconds
  Duration turn = std::chrono::milliseconds(200);          // one wait while dialling, signing in or asking
  Duration session_turn = std::chrono::milliseconds(50);   // one pass of the session loop
  Duration link_handshake = std::chrono::seconds(10);      // the link's Hello/Ready exchange
  Duration keepalive = std::chrono::seconds(10);           // the link's ping after silence
  Duration idle_timeout = std::chrono::seconds(45);        // the link ends after this much silence
  // At the end: how long to wait for the release of held input to be written, and then for room
  // for the goodbye in the link's queue.
  Duration farewell = std::chrono::milliseconds(250);
  DirectDialer direct;  // empty: tavrik_net::tcp::connect
  RelayDialer relay;    // empty: tavrik_net::relay::request
  // Whose clipboard is shared with the other machine; empty: the default backend's.
  std::shared_ptr<const tavrik_pal::PlatformBackend> clipboard_backend;
};

struct ViewOptions {
  // The other machine's twelve-digit identifier, when it is to be sought through relays. The
  // machine that answers must have it, whichever way it was reached.
  std::optional<std::uint64_t> target;
  std::string address;              // the direct address as typed; may be empty
  // The address is where the machine was last reached, not one the user typed: what answers there
  // now may be another machine, or something that is not Tavrik. A connection there is taken only
  // once its secure handshake has finished, and one that fails leaves the relays to answer.
  bool address_remembered = false;
  std::vector<std::string> relays;  // host:port, in the order they are asked
  std::filesystem::path downloads;  // where files the other machine offers land
  std::vector<TunnelSpec> tunnels;  // forwarded as soon as the session is in
  std::optional<std::string> password;
  // When no password is given: the one saved for the machine the secure handshake proved, if any.
  // A machine reached by its address is known only once its key is proven, and from then on it
  // is treated as a machine reached by its digits, whose saved password is known from the start.
  std::function<std::optional<std::string>(const tavrik_crypto::identity::DeviceId&)> saved_password;
  std::optional<std::filesystem::path> record;   // the received picture is recorded here
  std::optional<std::filesystem::path> history;  // this session's line is appended here at its end
  Duration connect_timeout = std::chrono::seconds(10);  // each TCP connect; the handshake's floor too
  Duration prompt_wait = std::chrono::seconds(120);     // the least wait for the person at the other machine
  Duration password_wait = std::chrono::seconds(180);   // for the owner to type a password once asked
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity;
  Permissions want{Permissions::VIEW | Permissions::INPUT | Permissions::CLIPBOARD | Permissions::FILES};
  // The only machine that may answer: any other key is refused inside the secure handshake.
  std::optional<tavrik_crypto::identity::DeviceId> expect;
  bool accept_files = true;
  bool share_clipboard = true;
  ViewTuning tuning;
};

}  // namespace tavrik_session::view

#pragma once
// What the host command hands the share server.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-session/policy/policy.hpp"
#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session::share {

using Duration = std::chrono::nanoseconds;

// The engine's fixed waits, and the two questions it puts to the system. The defaults are the
// real values; tests shorten the waits and stand in for the system.
struct ShareTuning {
  Duration turn = std::chrono::milliseconds(200);          // one wait for a peer, one sign-in turn
  Duration session_turn = std::chrono::milliseconds(100);  // one turn of a let-in session
  Duration capture_retry = std::chrono::seconds(2);        // capture is tried again this long after a loss
  Duration input_turn = std::chrono::milliseconds(50);     // the input thread's longest wait for the link
  Duration prompt_minimum = std::chrono::seconds(15);      // the shortest wait for an answer mid-session
  Duration keepalive = std::chrono::seconds(10);           // the link's ping after silence
  Duration idle_timeout = std::chrono::seconds(45);        // the link ends after this much peer silence
  Duration wake_timeout = std::chrono::milliseconds(500);  // the drop's connection to its own listener
  Duration accept_poll = std::chrono::milliseconds(250);   // the accept loop looks at its stop flag
  Duration accept_pause = std::chrono::milliseconds(100);  // after an accept error that may pass
  // Each relay's dials and answers, its keep-alive Ping and one poll of its control channel.
  tavrik_net::relay::HostTimings relay;
  Duration relay_retry_step = std::chrono::milliseconds(250);  // twenty of them between registrations
  // Connections not let in yet (secure handshake and sign-in) are served side by side, at most
  // this many at once, and at most `sign_ins_per_source` from one source (an IPv4 address, an
  // IPv6 /64, a relay for the peers it brings). With every place taken, a newcomer takes the
  // place of one from the source that holds the most, when that leaves it no fewer than the
  // newcomer's source; one from a direct source at its own bound is closed as it arrives, and one
  // through a relay at its bound takes the place of the relayed one that got least far.
  // Each holds two descriptors and three threads, and one whose place was taken until it has
  // ended. One source keeps an eighth of the room for itself at most; a person signs in with one
  // or two connections (direct and relayed).
  std::size_t sign_ins = 64;
  std::size_t sign_ins_per_source = 8;
  // accept(2) as the accept loop calls it (close-on-exec); a test makes it fail.
  std::function<int(int listener, sockaddr* address, socklen_t* length)> accept;
  // Whether this process holds administrator rights (default: `running_as_administrator`).
  std::function<bool()> administrator;
  // The router, the public servers and this machine's addresses as the reachability thread asks
  // them; a test points them at fakes on loopback.
  ReachabilityProbes reachability;
};

struct ShareOptions {
  std::string bind;                   // the --bind text as typed (the listener is bound already)
  std::vector<std::string> relays;    // relay addresses, in order
  std::filesystem::path downloads;    // where files received from the viewer go
  std::optional<std::string> display; // the --display id as typed
  std::optional<std::filesystem::path> record;   // every let-in session re-creates this recording
  std::optional<std::filesystem::path> history;  // absent: history is off
  // Both counted from the moment the connection arrived.
  Duration handshake = std::chrono::seconds(10);  // the secure handshake, then the Hello/Ready exchange
  Duration sign_in = std::chrono::seconds(180);   // to being let in
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity;
  policy::Policy policy;
  std::shared_ptr<const tavrik_pal::PlatformBackend> backend;  // none: the default backend
  std::uint32_t fps = 60;
  std::uint32_t sessions = 0;  // stop after this many let-in sessions; 0: no limit
  bool map_port = false;       // ask the router to open the port (the host command sets it)
  bool find_address = false;   // ask public servers for the outside address (likewise)
  bool trace_input = false;
  bool share_clipboard = true;
  ShareTuning tuning;
};

}  // namespace tavrik_session::share

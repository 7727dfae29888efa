#pragma once
// What the share server tells its console, what the console asks of the session in progress, and
// the question put to the person at this computer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-session/console_queue.hpp"
#include "tavrik-session/policy/consent.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/share/counters.hpp"
#include "tavrik-session/transfer/events.hpp"
#include "tavrik-session/tunnel/events.hpp"

namespace tavrik_session::share {

using tavrik_proto::access::Permissions;

// Who ends the session in progress from this side, which decides what its viewer is told.
enum class SessionEnder : std::uint8_t {
  person,  // the person at this computer: "the person at that computer disconnected you"
  system,  // this computer stopping the host: "that computer stopped sharing its screen"
};

struct ShareCommand : tavrik_base::Alternatives<ShareCommand> {
  // A chat line for the viewer.
  struct Say {
    std::string text;
  };
  // Offer a local file to the viewer.
  struct SendFile {
    std::filesystem::path path;
  };
  struct CancelTransfer {
    std::uint64_t id = 0;
  };

  using Value = std::variant<Say, SendFile, CancelTransfer>;
  static_assert(std::variant_size_v<Value> == 3);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ShareCommand> && std::is_constructible_v<Value, Kind &&>)
  ShareCommand(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

// A question for the person at this computer; the console answers through `consent`.
struct PendingAccess {
  policy::PeerSummary peer;
  std::string note;  // at sign-in the note of the viewer's request, during a session its reason
  std::chrono::steady_clock::time_point deadline;  // the answer must come before it
  policy::Consent consent;
  Permissions asked;    // what the peer asks for, within the ceiling
  Permissions offered;  // what a plain "yes" grants
  bool mid_session = false;
};

struct ShareEvent : tavrik_base::Alternatives<ShareEvent> {
  // The server begins to wait for the next peer (once per idle period).
  struct Waiting {};
  // A connection arrived.
  struct Connecting {
    std::string address;
  };
  struct AccessRequest {
    PendingAccess request;
  };
  // How this machine can be reached from other networks.
  struct Reachability {
    std::string text;
    std::optional<std::string> address;
    bool warn = false;  // nothing makes this machine reachable from outside without the user's help
  };
  struct RelaySignedIn {
    std::string relay;
  };
  struct RelayFailed {
    std::string relay;
    std::string error;
  };
  struct Connected {
    policy::PeerSummary peer;
    std::uint64_t session_id = 0;
    Permissions granted;
  };
  // The newest grant; `superseded` earlier ones came while it waited.
  struct PermissionsChanged {
    Permissions granted;
    std::uint64_t superseded = 0;
  };
  // The newest notice; `superseded` earlier ones came while it waited.
  struct PeerRecording {
    std::string by;
    bool on = false;
    std::uint64_t superseded = 0;
  };
  struct Chat {
    std::string from;
    std::string text;
  };
  struct Transfer {
    transfer::TransferEvent event;
  };
  struct Tunnel {
    tunnel::TunnelEvent event;
  };
  // A connection that did not become a session; no peer when it failed before the peer was known.
  struct Refused {
    std::string address;
    std::string reason;
    std::optional<policy::PeerSummary> peer;
  };
  // A let-in session ended; the counters as they stood at its end.
  struct Ended {
    std::optional<std::string> reason;
    CounterValues counters;
  };
  struct Note {
    std::string text;
  };
  struct InputUnavailable {
    std::string error;
  };
  // One informational console line. One that a peer can bring about as often as it likes (what
  // its clipboard texts, its link or its connections cause) names the kind of line it is counted
  // as when a flood of them waits for the console (console_queue.hpp); the others always wait.
  struct Info {
    std::string text;
    std::optional<Unshown> shed_as{};
  };
  // The server cannot go on; the host command ends with this text as its error.
  struct Failed {
    std::string text;
  };
  // The server has ended: always its last event.
  struct Stopped {};
  // One input message as it was injected, for --trace-input.
  struct InputTraced {
    std::string text;
  };
  // Lines of a flood that were counted rather than queued, in the place they would have had.
  using NotShown = tavrik_session::NotShown;

  using Value = std::variant<Waiting, Connecting, AccessRequest, Reachability, RelaySignedIn, RelayFailed, Connected,
                             PermissionsChanged, PeerRecording, Chat, Transfer, Tunnel, Refused, Ended, Note,
                             InputUnavailable, Info, Failed, Stopped, InputTraced, NotShown>;
  static_assert(std::variant_size_v<Value> == 21);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ShareEvent> && std::is_constructible_v<Value, Kind &&>)
  ShareEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

}  // namespace tavrik_session::share

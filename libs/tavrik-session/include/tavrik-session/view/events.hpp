#pragma once
// What crosses between a viewer session and its owner: the owner's commands, and the session's
// events in the order the owner sees them happen.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/cursor.hpp"
#include "tavrik-proto/control.hpp"
#include "tavrik-proto/payload_tail.hpp"
#include "tavrik-session/console_queue.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/transfer/events.hpp"
#include "tavrik-session/tunnel/events.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik_session::view {

struct ViewCommand : tavrik_base::Alternatives<ViewCommand> {
  struct Say {
    std::string text;
  };
  // A folder on the other machine; empty asks for its drives. `request` as for Fetch: the Listing
  // that answers it carries it, and is never shed, since the owner waits for it.
  struct Browse {
    std::string folder;
    std::uint64_t request = 0;
  };
  // A file on the other machine. `request`, when not 0, is a number of the owner's choosing that
  // every Transfer event of this file carries, so that the owner can tell how it ended.
  struct Fetch {
    std::string path;
    std::uint64_t request = 0;
  };
  // Offer a local file; `folder` on the other machine, empty when none is named. `request` as for
  // Fetch.
  struct SendFile {
    std::filesystem::path path;
    std::string folder;
    std::uint64_t request = 0;
  };
  struct CancelTransfer {
    std::uint64_t id = 0;
  };
  struct Forward {
    TunnelSpec spec;
  };

  using Value = std::variant<Say, Browse, Fetch, SendFile, CancelTransfer, Forward>;
  static_assert(std::variant_size_v<Value> == 6);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ViewCommand> && std::is_constructible_v<Value, Kind &&>)
  ViewCommand(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

// One picture as it arrived, undecoded.
struct ReceivedFrame {
  // One codec frame, left where it arrived, behind the picture's metadata.
  tavrik_proto::wire::PayloadTail data;
  std::uint64_t sequence = 0;
  std::uint32_t capture_age_micros = 0;
  bool self_contained = false;
};

struct SessionInfo {
  std::uint64_t session_id = 0;  // the host's, from its Ready
  policy::PeerSummary peer;
  Permissions granted;
  std::uint16_t protocol_version = 0;
  bool input_usable = false;  // both the agreed capabilities and the grant hold input
  bool encrypted = true;
};

struct ViewEvent : tavrik_base::Alternatives<ViewEvent> {
  // The options were accepted; dialling starts.
  struct Dialing {};
  // `superseded`: earlier notices that came while this one waited, not shown.
  struct PeerRecording {
    std::string by;
    bool on = false;
    std::uint64_t superseded = 0;
  };
  // This end's recording: the file's path when it starts; when `stopped`, why it stopped (the
  // file and the system's error).
  struct OwnRecording {
    std::string text;
    bool stopped = false;
  };
  struct TryingRelay {
    std::string relay;
  };
  // The other machine proved its key and its Hello names that key.
  struct Secured {
    policy::PeerSummary peer;
  };
  // Answer with ViewerClient::submit_password.
  struct PasswordWanted {
    std::string text;
    bool retry = false;
    std::uint32_t retry_after = 0;
  };
  // The person at the other machine is being asked, for this many seconds.
  struct AwaitingConsent {
    std::uint16_t seconds = 0;
  };
  // Sign-in ended without a grant; the session is over.
  struct NotAuthorised {
    std::string text;
  };
  // The newest access decision; `superseded` earlier ones came while it waited.
  struct PermissionsChanged {
    Permissions granted;
    std::uint64_t superseded = 0;
  };
  // Signed in: commands are taken from now on.
  struct Connected {
    SessionInfo info;
  };
  struct Displays {
    std::vector<tavrik_proto::control::DisplayInfo> displays;
  };
  struct FrameArrived {
    ReceivedFrame frame;
  };
  // The newest pointer update, standing for `count` of them.
  struct CursorArrived {
    tavrik_pal::capture::CursorState cursor;
    std::uint64_t count = 1;
  };
  struct Chat {
    std::string from;
    std::string text;
  };
  // `request`: the number the owner gave the Fetch or SendFile this transfer answers; 0 for others.
  struct Transfer {
    transfer::TransferEvent event;
    std::uint64_t request = 0;
  };
  // `not_forwarded`: a port the owner asked to forward could not be; the notice says why.
  struct Tunnel {
    tunnel::TunnelEvent event;
    bool not_forwarded = false;
  };
  // A notice from the other machine with its code, or with code 0 one of this side's.
  struct Notice {
    std::string text;
    std::uint16_t code = 0;
  };
  // The link ended; the reason when one was given.
  struct Ended {
    std::optional<std::string> reason;
    // Whether either side ended the session (the other machine said goodbye), rather than the
    // connection being lost under it.
    bool ended_by_peer() const;
  };
  // The session could not be started or set up; or recording could not start (the session goes
  // on); or, last of all, the history line could not be written.
  struct Failed {
    std::string text;
  };
  // Lines of a flood that were counted rather than queued, in the place they would have had.
  using NotShown = tavrik_session::NotShown;
  // The other machine let this one in (Connected follows). `password_for_this_run`: with the
  // password it makes for each run of its own, the only one it offered, which no later run takes.
  struct SignedIn {
    tavrik_proto::access::AuthMethod method = tavrik_proto::access::AuthMethod::Password;
    bool password_for_this_run = false;
  };

  using Value = std::variant<Dialing, PeerRecording, OwnRecording, TryingRelay, Secured, PasswordWanted,
                             AwaitingConsent, NotAuthorised, PermissionsChanged, Connected, Displays, FrameArrived,
                             CursorArrived, Chat, Transfer, Tunnel, Notice, Ended, Failed, NotShown, SignedIn>;
  static_assert(std::variant_size_v<Value> == 21);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ViewEvent> && std::is_constructible_v<Value, Kind &&>)
  ViewEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

}  // namespace tavrik_session::view

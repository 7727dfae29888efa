#pragma once
// Who gets a place at the host's door when it is full. Connections not let in yet are bounded in
// total and per source; filled first come, first served, a stranger with a handful of addresses
// would hold every place and keep everybody else out for as long as the deadlines let him. So a
// newcomer that finds the door full takes the place of one held by the source that holds the
// most, the one that got least far first and, among those, the one that has waited longest
// there. A source holding one place keeps it while any source holds more: a person typing a
// password from their own address is not dropped for a crowd from elsewhere.
//
// A newcomer from a direct source at its own bound is closed: that address crowds out only
// itself, and closing it at the door costs nothing. The peers a relay brings all come from the
// relay's one address, which stands for many people: there a newcomer takes the place of the one
// of them that got least far, so a few strangers through the relay cannot fill its share for good.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrik_session::share {

// How far a connection has got, in the order it gets there.
enum class Stage : std::uint8_t {
  Connecting = 0,  // the secure handshake has not finished
  Secured = 1,     // the handshake has, the link's Hello exchange not yet
  Identified = 2,  // the peer's key is known: it is signing in
};

// One place as the door sees it.
struct Held {
  std::string_view source;
  Stage stage = Stage::Connecting;
  std::chrono::steady_clock::time_point since{};  // when it reached its stage
  bool kept = false;                              // handed to a session: never given up
};

struct DoorBounds {
  std::size_t total = 0;
  std::size_t per_source = 0;
};

// Where the newcomer comes from.
struct Newcomer {
  std::string_view source;
  bool shared = false;  // the source stands for many people (a relay): at its bound it makes room among its own
};

struct DoorChoice {
  enum class Verdict {
    Room,    // there is room: the newcomer takes a free place
    Take,    // the newcomer takes `place` from the one that holds it
    Closed,  // no place may be taken: the newcomer is closed
  };
  Verdict verdict = Verdict::Room;
  std::size_t place = 0;            // with Take: the index into the places held
  bool source_at_bound = false;     // the newcomer's own source holds its bound already
};

// What a newcomer is given, the door holding `held`.
DoorChoice choose_place(std::span<const Held> held, Newcomer newcomer, DoorBounds bounds);

}  // namespace tavrik_session::share

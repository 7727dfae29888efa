#pragma once
// What the host's console says about being reached from other networks: the reachability report,
// and each relay signing this machine in or failing to, with a line once none carries it.

#include <map>
#include <string>
#include <vector>

#include "tavrik-session/share/events.hpp"

namespace tavrik::host {

using tavrik_session::share::ShareEvent;

// The FROM ANOTHER NETWORK block, its text wrapped to the console's width.
std::vector<std::string> reachability_lines(const ShareEvent::Reachability& event);

// Keeps what is known of each relay, so that it can say when it becomes known that no relay
// carries this machine: every relay has failed since it last signed in. Until a relay's first
// word nothing is known of it.
class RelayLines {
 public:
  // The relays this host signs in to, as the share server was given them.
  explicit RelayLines(const std::vector<std::string>& relays = {});

  std::vector<std::string> signed_in(const ShareEvent::RelaySignedIn& event);
  std::vector<std::string> failed(const ShareEvent::RelayFailed& event);

 private:
  enum class Known { nothing, carries, failed };
  std::map<std::string, Known> relays_;
  bool said_none_ = false;  // the line that none carries this machine is out, and still true
};

}  // namespace tavrik::host

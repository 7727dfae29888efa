/*
 * Turns the share server's reachability and relay events into lines for the host's console.
 * reachability_lines builds a block that opens and closes with a blank line. Between them it puts
 * the title, the event text wrapped under a two-space indent, an optional connect command and an
 * optional warning. RelayLines holds a map from each relay to what its last event said. signed_in
 * and failed update that map and return their lines. failed adds the "no relay carries this
 * machine" notice once, and prints it again only after a sign-in has cleared it.
 */
#include "network_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "format.hpp"
#include "tavrik-net/relay_client.hpp"

namespace tavrik::host {
namespace {

// Lines of the console's reports stay within this many columns, indent included.
constexpr std::size_t kReachWidth = 88;

// `text` in lines of at most `width` characters after `indent`, broken at spaces; a word longer
// than a line stands on a line of its own.
std::vector<std::string> wrapped_at_spaces(std::string_view text, std::string_view indent, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    // When there is no further space, find gives npos and min clamps it to the end. at then passes
    // the end, which stops the loop.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    // Leading, trailing or doubled spaces give empty words, which are skipped so no line has
    // double spaces.
    if (word.empty()) continue;
    // Length is counted in characters, not bytes, plus one for the joining space. Example at width
    // 10: "hello" + " world" is 11, so "hello" goes out first. The check needs a non-empty line,
    // so an overlong word still lands alone.
    if (!line.empty() && format::char_count(line) + 1 + format::char_count(word) > width) {
      lines.push_back(std::string(indent) + line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty text still gives one line holding only the indent.
  if (!line.empty() || lines.empty()) lines.push_back(std::string(indent) + line);
  return lines;
}

}  // namespace

std::vector<std::string> reachability_lines(const ShareEvent::Reachability& event) {
  std::vector<std::string> lines{"", "FROM ANOTHER NETWORK"};
  // The two columns of indent come off the width, so wrapped lines stay within kReachWidth.
  for (auto& line : wrapped_at_spaces(event.text, "  ", kReachWidth - 2)) lines.push_back(std::move(line));
  if (event.address) lines.push_back("  Connect with:  tavrik connect " + *event.address);
  if (event.warn) {
    lines.emplace_back("  Machines on this same network can already reach it;");
    lines.emplace_back("  the above is only about elsewhere.");
  }
  lines.emplace_back();
  return lines;
}

RelayLines::RelayLines(const std::vector<std::string>& relays) {
  // Duplicate names collapse to one entry. Starting at nothing rather than failed keeps the notice
  // back until every listed relay has failed.
  for (const auto& relay : relays) relays_.emplace(relay, Known::nothing);
}

std::vector<std::string> RelayLines::signed_in(const ShareEvent::RelaySignedIn& event) {
  // operator[] also adds a relay the constructor was not given. Clearing said_none_ lets the
  // notice print again if all relays fail later.
  relays_[event.relay] = Known::carries;
  said_none_ = false;
  return {"  signed in to the relay at " + event.relay,
          "  somebody elsewhere can now reach this machine by its twelve digits"};
}

std::vector<std::string> RelayLines::failed(const ShareEvent::RelayFailed& event) {
  relays_[event.relay] = Known::failed;
  std::vector<std::string> lines;
  // An exact match on the taken-over text gets a two-line explanation instead of the raw error.
  if (event.error == tavrik_net::relay::taken_over_text) {
    lines.push_back(fmt::format("  the relay at {} gave this machine's registration to another connection that",
                                event.relay));
    lines.emplace_back("  signed in with its twelve digits; signing in there again");
  } else {
    lines.push_back(fmt::format("  the relay at {} could not be used: {}", event.relay, format::printable(event.error)));
  }
  // Example with relays a and b: a fails, b is still nothing, so no notice; then b fails and the
  // notice prints; a later failure prints nothing more.
  const bool none = std::ranges::all_of(relays_, [](const auto& relay) { return relay.second == Known::failed; });
  if (none && !said_none_) {
    lines.emplace_back("  No relay carries this machine now, so it can only be reached from a network that can");
    lines.emplace_back("  dial it. It keeps signing in, and says so here when a relay takes it.");
    said_none_ = true;
  }
  return lines;
}

}  // namespace tavrik::host

// What the host's console says about being reached from other networks: the reachability block,
// and what is known of the relays, including when none carries this machine.

#include <gtest/gtest.h>

#include "host/network_lines.hpp"
#include "tavrik-net/relay_client.hpp"

namespace tavrik::host {
namespace {

using Lines = std::vector<std::string>;
using E = ShareEvent;

// Checks the text the host console prints about being reached from other networks and about relay
// sign-ins and failures. The shared line sets here are expected output: a failure line is glued to
// the "no relay carries" notice whenever the last carrying relay is lost. Each script feeds its
// events, one at a time, to a single RelayLines built from that script's relay list, so what a
// step expects depends on every step before it.
const Lines kNoRelayCarriesLines{
    "  No relay carries this machine now, so it can only be reached from a network that can",
    "  dial it. It keeps signing in, and says so here when a relay takes it."};
const Lines kSignedInA{"  signed in to the relay at a:7708",
                       "  somebody elsewhere can now reach this machine by its twelve digits"};

// Builds the one line a relay failure prints on its own; ("a:7708", "refused") gives "  the relay
// at a:7708 could not be used: refused".
Lines relay_failed_line(const std::string& relay, const std::string& error) {
  return {"  the relay at " + relay + " could not be used: " + error};
}
// Takes the first list by value so it can append to that copy and return it; used to expect a
// failure line followed by the none-carries notice.
Lines lines_joined(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HostReachabilityLines, LongReportsAreWrappedAndTheWarningReadsAsOneSentence) {
  const std::string report =
      "This machine cannot work out how it looks from outside, and its router would not open a port. Somebody on "
      "another network can still reach it through a relay, which needs nothing changed on the router.";
  const Lines expected{
      "",
      "FROM ANOTHER NETWORK",
      "  This machine cannot work out how it looks from outside, and its router would not open",
      "  a port. Somebody on another network can still reach it through a relay, which needs",
      "  nothing changed on the router.",
      "  Machines on this same network can already reach it;",
      "  the above is only about elsewhere.",
      "",
  };
  EXPECT_EQ(reachability_lines(E::Reachability{report, std::nullopt, true}), expected);
  // Every expected line, its two-space indent included, must fit in 88 characters, so this guards
  // the wrapping itself and not only the equality above.
  for (const auto& line : expected) EXPECT_LE(line.size(), 88u) << line;
}

// Each relay's news in turn; nothing is said of all of them until every one has spoken, and "none
// carries it" is said once per spell, when the last that carried it fails.
TEST(HostRelayLines, NoRelayCarriesItIsSaidWhenItBecomesKnown) {
  struct Step {
    E::Value event;
    Lines lines;
  };
  struct Script {
    const char* name;
    std::vector<std::string> relays;
    std::vector<Step> steps;
  };
  // In the second script the first failure prints no notice because b:7708 has not reported yet;
  // the notice comes once both have failed. In the third, b failing while a:7708 carries the
  // machine is a plain failure; a failing then ends the spell and prints the notice, and b failing
  // again prints no second one.
  const Script scripts[] = {
      {"one relay, refused from the start, then signed in, then gone",
       {"a:7708"},
       {{E::RelayFailed{"a:7708", "refused"},
         lines_joined(relay_failed_line("a:7708", "refused"), kNoRelayCarriesLines)},
        {E::RelaySignedIn{"a:7708"}, kSignedInA},
        {E::RelayFailed{"a:7708", "link closed: the relay closed the connection"},
         lines_joined(relay_failed_line("a:7708", "link closed: the relay closed the connection"),
                      kNoRelayCarriesLines)}}},
      {"two relays: the first failing says nothing of the second, not yet heard from",
       {"a:7708", "b:7708"},
       {{E::RelayFailed{"a:7708", "refused"}, relay_failed_line("a:7708", "refused")},
        {E::RelayFailed{"b:7708", "timed out"}, lines_joined(relay_failed_line("b:7708", "timed out"), kNoRelayCarriesLines)}}},
      {"two relays: while one carries it, the other failing is only a failure",
       {"a:7708", "b:7708"},
       {{E::RelaySignedIn{"a:7708"}, kSignedInA},
        {E::RelayFailed{"b:7708", "refused"}, relay_failed_line("b:7708", "refused")},
        {E::RelayFailed{"a:7708", "refused"}, lines_joined(relay_failed_line("a:7708", "refused"), kNoRelayCarriesLines)},
        {E::RelayFailed{"b:7708", "again"}, relay_failed_line("b:7708", "again")}}},
      {"taken over: said as such, and the machine is not carried until it signs in again",
       {"a:7708"},
       {{E::RelaySignedIn{"a:7708"}, kSignedInA},
        {E::RelayFailed{"a:7708", std::string(tavrik_net::relay::taken_over_text)},
         lines_joined({"  the relay at a:7708 gave this machine's registration to another connection that",
                 "  signed in with its twelve digits; signing in there again"},
                kNoRelayCarriesLines)},
        {E::RelaySignedIn{"a:7708"}, kSignedInA}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    // A fresh RelayLines for each script, because it remembers which relays have reported and
    // whether one carries the machine.
    RelayLines relays(script.relays);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& event = script.steps[i].event;
      // Each event is either a sign-in or a failure; any other alternative reaching std::get would
      // throw bad_variant_access and fail the test.
      if (const auto* in = std::get_if<E::RelaySignedIn>(&event)) {
        EXPECT_EQ(relays.signed_in(*in), script.steps[i].lines);
      } else {
        EXPECT_EQ(relays.failed(std::get<E::RelayFailed>(event)), script.steps[i].lines);
      }
    }
  }
}

}  // namespace
}  // namespace tavrik::host

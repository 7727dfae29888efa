// A viewer asking a relay for a machine waits for the relay's answer as long as the relay may
// take to reach the host, and says what did not answer when it gives up.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "support/scripted_viewer.hpp"
#include "tavrik-session/view/client.hpp"

namespace {

using namespace std::chrono_literals;
namespace relay = tavrik_net::relay;
using relay::testing::FakeRelay;
using tavrik_session::view::ViewerClient;
using tavrik_session::view::ViewEvent;
using tavrik_session::view::ViewOptions;

// The text of the session's Failed event; nothing when it did not fail within `wait`.
std::optional<std::string> failure_of(ViewerClient& client, std::chrono::seconds wait = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (auto event = client.events().recv_until(deadline)) {
    if (const auto* failed = event->as<ViewEvent::Failed>()) return failed->text;
  }
  return std::nullopt;
}

// The relay waits up to 20 s for the host to dial back before it answers, far longer than a
// connect may take: the viewer waits for that answer, and one that never comes is put in words
// that name the relay, once, with one full stop at the end of the whole sentence.
TEST(ViewerThroughARelay, WaitsForTheAnswerAsLongAsTheRelayMayTake) {
  struct Row {
    const char* what;
    std::optional<relay::RelayStatus> answer;  // nothing: the relay never answers
    std::string ends;                          // how the viewer's failure ends
  };
  const Row rows[] = {
      {"the host did not dial back", relay::RelayStatus::NotHere,
       "that machine is not signed in to this relay. It has to be running, with the same relay configured, before "
       "it can be reached this way."},
      {"the relay said nothing", std::nullopt, ": the relay took the request but gave no answer within 1.5 s."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeRelay fake;
    ViewOptions options;
    options.identity = tavrik_session::testing::test_identity(0x51);
    options.target = 123'456'789'012u;
    options.relays = {fake.address()};
    options.connect_timeout = 200ms;
    options.tuning.relay_answer = 1500ms;
    ViewerClient client = ViewerClient::connect(std::move(options));

    auto end = fake.accept();
    ASSERT_TRUE(end.read_message());
    const auto asked = std::chrono::steady_clock::now();
    if (row.answer) {
      // Well past the connect time-out, as a relay waiting for the host's dial-back would be.
      EXPECT_FALSE(end.readable(600ms)) << "the viewer gave up before the relay answered";
      end.answer(*row.answer);
    }
    auto failed = failure_of(client);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->ends_with(row.ends)) << *failed;
    EXPECT_FALSE(failed->ends_with("..")) << *failed;
    if (!row.answer) {
      EXPECT_GE(std::chrono::steady_clock::now() - asked, 1400ms);
    }
  }
}

}  // namespace

#pragma once
// A viewer that wants more than it was granted asks during the session. The input loop answers
// at once when no person needs to be asked; otherwise it puts the question to the console and
// leaves the waiting to a detached thread "tavrik-share-consent", so that input keeps flowing.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/policy/consent.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/policy/policy.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

// What the input loop keeps to answer requests for its session.
struct SessionAccess {
  std::shared_ptr<tavrik_net::link::Link> link;
  SessionGrant grant;
  policy::Policy policy;
  policy::PeerSummary peer;
  tavrik_base::Sender<ShareEvent> events;
  std::chrono::nanoseconds prompt_minimum{std::chrono::seconds(15)};  // the shortest wait for an answer
  std::function<bool()> administrator;  // whether this process holds administrator rights
  // Set while a question of this session waits for its answer. One at a time: a viewer that
  // keeps asking cannot pile up prompts at the console nor threads here.
  std::shared_ptr<std::atomic<bool>> asking = std::make_shared<std::atomic<bool>>(false);
};

// The detail of the answer a request gets while another one waits.
inline constexpr std::string_view already_asking = "another request is already waiting for an answer at that computer";

// Answers the request at once (nothing new asked for, one already waiting, nobody to ask), or
// puts it to the console and starts the consent thread.
void answer_access_request(const tavrik_net::link::Control::AccessRequest& request, SessionAccess& access);

// What one consent thread owns.
struct ConsentArgs {
  tavrik_base::Sender<ShareEvent> events;
  std::chrono::steady_clock::time_point deadline;
  policy::Consent consent;
  SessionGrant grant;
  std::shared_ptr<tavrik_net::link::Link> link;
  std::shared_ptr<std::atomic<bool>> asking;
  std::function<bool()> administrator;
  // How often the wait looks whether its session is still there.
  std::chrono::nanoseconds check_every{std::chrono::milliseconds(200)};
};

// The body of "tavrik-share-consent": waits for the answer until the deadline, widens the
// session's grant with it, and tells the viewer and the console. When the viewer leaves or the
// session ends first, the question is withdrawn (the console takes it off the screen) and
// nobody is told anything.
void consent_thread(ConsentArgs args);

}  // namespace tavrik_session::share

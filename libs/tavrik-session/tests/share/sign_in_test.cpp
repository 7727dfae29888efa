// A peer signing in to the host: every answer of the sign-in, the rules that hold until the
// grant, and the checks on who the peer is. A scripted viewer drives a real server on loopback.

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/share/administrator.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_proto::access::AuthOutcome;
using tavrik_session::policy::PolicyConfig;
using tavrik_session::settings::KnownPeer;
using tavrik_session::settings::KnownPeers;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::AuthMethod;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::test_identity;
using tavrik_session::testing::TestHost;
using tavrik_session::testing::ViewerOptions;

using namespace tavrik_session::testing::bits;

// Device identifier that the tests expect the default viewer from host.connect() to present;
// requests, refusals and the known-peer book are all checked against it.
const auto viewer_id = test_identity(0x51)->device_id;

// Builds the text viewer->ended() reports when the host closes the link, e.g. bye("Refused",
// "busy") gives "the peer ended the session: Refused, busy".
std::string bye(std::string_view reason, std::string_view detail) {
  return fmt::format("the peer ended the session: {}, {}", reason, detail);
}

// Takes the config by value, so a shared base such as pw stays untouched while each row changes
// only its own copy.
PolicyConfig with(PolicyConfig c, const std::function<void(PolicyConfig&)>& change) {
  change(c);
  return c;
}

// A book holding only the default viewer, remembered with the given permissions, so that a
// KnownKey request from it is recognised and limited to those bits.
KnownPeers viewer_known_for(std::uint32_t permissions) {
  KnownPeers book;
  book.remember(KnownPeer{viewer_id, true, Permissions{permissions}, "scripted", ""});
  return book;
}

// One request the viewer makes and the single AuthResult it must get back for it; the remaining
// fields are the expected outcome, grant, retry delay and detail.
struct Step {
  std::optional<AuthMethod> method;   // nothing: the host answers before any request
  // Permission bits the request asks for; the host cuts them to the policy ceiling before anything
  // is granted or asked.
  std::uint32_t want = 0;
  std::string password;               // for a password request
  std::optional<std::uint32_t> answer;  // for a prompt: what the person answers; nothing: silence
  AuthOutcome outcome = AuthOutcome::Granted;
  std::uint32_t granted = 0;
  std::uint32_t retry_after = 0;
  std::string detail;
  bool nobody_can_answer = false;  // for a prompt: the console has nothing to read an answer from
};

// The retry argument becomes retry_after; it is nonzero only for the step that locks the device
// out.
Step password(std::string pw, std::uint32_t want, AuthOutcome outcome, std::uint32_t granted, std::string detail = {},
              std::uint32_t retry = 0) {
  return Step{AuthMethod::Password, want, std::move(pw), std::nullopt, outcome, granted, retry, std::move(detail)};
}
Step known_key(std::uint32_t want, AuthOutcome outcome, std::uint32_t granted, std::string detail = {}) {
  return Step{AuthMethod::KnownKey, want, {}, std::nullopt, outcome, granted, 0, std::move(detail)};
}
Step prompt(std::uint32_t want, std::optional<std::uint32_t> answer, AuthOutcome outcome, std::uint32_t granted,
            std::string detail = {}) {
  return Step{AuthMethod::Prompt, want, {}, answer, outcome, granted, 0, std::move(detail)};
}

// A prompt with no answer that expects NoAnswer and a consent reporting nobody_can_answer(),
// unlike the timeout row whose detail says nobody answered.
Step nobody_to_answer(std::uint32_t want) {
  return Step{AuthMethod::Prompt, want, {}, std::nullopt, AuthOutcome::NoAnswer, 0, 0,
              "nobody at that computer could answer", true};
}

// One attempt left takes the singular, e.g. wrong(1); wrong(4) gives "that password was not
// accepted; 4 attempts left", and wrong(0) is what the fifth failure hears.
std::string wrong(int left) {
  return left == 1 ? std::string("that password was not accepted; 1 attempt left")
                   : fmt::format("that password was not accepted; {} attempts left", left);
}

TEST(SignIn, EveryAnswerOfTheSignIn) {
  const PolicyConfig pw = password_policy("right");
  // The lock-out detail carries the same 10 seconds that the sixth step expects in retry_after.
  const std::string locked = "too many failed attempts; try again in 10 seconds";
  struct Row {
    const char* name;
    PolicyConfig policy;
    std::vector<Step> steps;
    // Also the reason the Refused event must carry, which may be longer than the last step's
    // detail, as in the last row.
    std::string refused;  // empty: let in with the last step's grant
  };
  const Row rows[] = {
      {"a right password grants what was asked within the ceiling, beyond the suggested set",
       with(pw, [](auto& c) { c.ceiling = Permissions{VIEW | INPUT | CLIPBOARD | FILES}; }),
       {password("right", ALL, AuthOutcome::Granted, VIEW | INPUT | CLIPBOARD | FILES)},
       ""},
      {"five wrong passwords leave the sign-in open, the sixth locks the device out", pw,
       {password("wrong", VIEW, AuthOutcome::PasswordWrong, 0, wrong(4)),
        password("wrong", VIEW, AuthOutcome::PasswordWrong, 0, wrong(3)),
        password("wrong", VIEW, AuthOutcome::PasswordWrong, 0, wrong(2)),
        password("wrong", VIEW, AuthOutcome::PasswordWrong, 0, wrong(1)),
        password("wrong", VIEW, AuthOutcome::PasswordWrong, 0, wrong(0)),
        password("wrong", VIEW, AuthOutcome::TooManyAttempts, 0, locked, 10)},
       locked},
      {"a known key granting only view, asked for view and input",
       with({}, [](auto& c) {
         c.ceiling = Permissions{ALL};
         c.known_peers = viewer_known_for(VIEW);
       }),
       {known_key(VIEW | INPUT, AuthOutcome::Granted, VIEW)},
       ""},
      {"a known key asked only for what it does not grant",
       with({}, [](auto& c) {
         c.ceiling = Permissions{ALL};
         c.known_peers = viewer_known_for(VIEW);
       }),
       {known_key(INPUT, AuthOutcome::Denied, 0, "this computer knows that key, but not for anything you asked to do")},
       "this computer knows that key, but not for anything you asked to do"},
      {"an unknown key, then a password on the same link", pw,
       {known_key(VIEW, AuthOutcome::MethodNotOffered, 0, "this computer does not know that key"),
        password("right", VIEW, AuthOutcome::Granted, VIEW)},
       ""},
      {"the person at the host says yes to part of it", pw,
       {prompt(VIEW | INPUT | CLIPBOARD, VIEW, AuthOutcome::Granted, VIEW)},
       ""},
      {"the person at the host says no", pw,
       {prompt(VIEW, 0, AuthOutcome::Denied, 0, "the person at that computer declined")},
       "the person at that computer declined"},
      {"nobody answers in time", with(pw, [](auto& c) { c.prompt_seconds = 1; }),
       {prompt(VIEW, std::nullopt, AuthOutcome::NoAnswer, 0, "nobody answered at that computer")},
       "nobody answered at that computer"},
      // Not a refusal: nobody was there to give one.
      {"the console has nothing to read an answer from", pw, {nobody_to_answer(VIEW)},
       "nobody at that computer could answer"},
      {"an answer beyond the ceiling is cut to it", with(pw, [](auto& c) { c.ceiling = Permissions{VIEW | INPUT}; }),
       {prompt(ALL, ALL, AuthOutcome::Granted, VIEW | INPUT)},
       ""},
      {"asking is switched off, a password is not", with(pw, [](auto& c) { c.ask = false; }),
       {prompt(VIEW, std::nullopt, AuthOutcome::MethodNotOffered, 0,
               "nobody is being asked at this computer; a password is needed"),
        password("right", VIEW, AuthOutcome::Granted, VIEW)},
       ""},
      {"no password to check, but somebody to ask", with(pw, [](auto& c) { c.one_time.reset(); }),
       {password("right", VIEW, AuthOutcome::MethodNotOffered, 0, "this computer is not accepting a password"),
        prompt(VIEW, VIEW, AuthOutcome::Granted, VIEW)},
       ""},
      {"nothing switched on", {},
       {Step{std::nullopt, 0, {}, std::nullopt, AuthOutcome::MethodNotOffered, 0, 0,
             "this computer is not accepting connections"}},
       "this computer is not accepting connections; nothing is switched on that would let anybody in"},
  };

  // Each row gets a fresh host, so failed-attempt counts, the lock-out and the refused counter
  // begin at zero.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host(row.policy);
    auto viewer = host.connect();
    ASSERT_TRUE(viewer) << viewer.error();
    for (const auto& step : row.steps) {
      if (step.method) {
        // A proof is built only for a password step whose challenge arrived; challenge() is not
        // called for other methods because of the short-circuit, and they send an empty proof.
        auto proof = step.method == AuthMethod::Password && viewer->challenge() ? viewer->proof(step.password)
                                                                                : tavrik_crypto::password::Proof{};
        ASSERT_TRUE(viewer->send_request(*step.method, Permissions{step.want}, proof, "let me in"));
        // With asking switched off, no AccessRequest is raised, so waiting for one here would
        // block.
        if (step.method == AuthMethod::Prompt && step.outcome != AuthOutcome::MethodNotOffered) {
          auto asked = host.next<ShareEvent::AccessRequest>();
          ASSERT_TRUE(asked);
          const auto& pending = asked->request;
          // What the person is shown is the request cut to the ceiling; e.g. ceiling VIEW|INPUT
          // with want ALL shows VIEW|INPUT.
          const Permissions wanted = Permissions{step.want} & row.policy.ceiling;
          EXPECT_EQ(pending.asked, wanted);
          // The offered set is the suggested set within what was asked, so it can be smaller than
          // the request.
          EXPECT_EQ(pending.offered, row.policy.suggested & wanted);
          EXPECT_EQ(pending.note, "let me in");
          EXPECT_EQ(pending.peer.device_id, viewer_id);
          EXPECT_FALSE(pending.mid_session);
          EXPECT_EQ(pending.consent.limit(), row.policy.ceiling);
          // With no answer the consent is left open, and the host's prompt timeout (one second in
          // that row) produces NoAnswer.
          if (step.answer) pending.consent.answer(Permissions{*step.answer});
          if (step.nobody_can_answer) {
            EXPECT_TRUE(pending.consent.nobody_can_answer());
          }
        }
      }
      // Every step, including one that sends no request, expects exactly one AuthResult, read in
      // order.
      auto result = viewer->next_control<Control::AuthResult>();
      ASSERT_TRUE(result);
      EXPECT_EQ(result->outcome, step.outcome);
      EXPECT_EQ(result->granted, Permissions{step.granted});
      EXPECT_EQ(result->retry_after, step.retry_after);
      EXPECT_EQ(result->detail, step.detail);
    }
    // A grant must raise Connected carrying the last step's granted bits and the peer's details as
    // the host saw them.
    if (row.refused.empty()) {
      auto connected = host.next<ShareEvent::Connected>();
      ASSERT_TRUE(connected);
      EXPECT_EQ(connected->granted, Permissions{row.steps.back().granted});
      EXPECT_EQ(connected->peer.short_id, viewer_id.short_id());
      EXPECT_EQ(connected->peer.name, "scripted viewer");
      EXPECT_EQ(connected->peer.words, viewer->words());
      // Description the host gives a direct loopback connection.
      EXPECT_EQ(connected->peer.path, "L0 direct on the local network");
      // The event's session id must match the one the viewer's link established, so both ends
      // refer to the same session.
      EXPECT_EQ(connected->session_id, viewer->link().established().session_id);
      // The handle's live grant must already equal the event's by the time the event is read.
      EXPECT_EQ(host.handle().granted(), connected->granted);
    } else {
      // A refusal must name the viewer as its peer and end the link with the same reason.
      auto refused = host.next<ShareEvent::Refused>();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->reason, row.refused);
      ASSERT_TRUE(refused->peer);
      EXPECT_EQ(refused->peer->device_id, viewer_id);
      EXPECT_EQ(viewer->ended(), bye("Refused", row.refused));
      ASSERT_TRUE(host.next<ShareEvent::Waiting>());  // the server has counted it by then
      EXPECT_EQ(host.handle().counters().refused.load(), 1u);
    }
  }
}

TEST(SignIn, ALockOutOutlivesTheConnectionAndHoldsEveryMethod) {
  // A known-key book is set up as well, so that the second connection below tries a method other
  // than a password.
  TestHost host(with(password_policy("right"), [](auto& c) { c.known_peers = viewer_known_for(VIEW); }));
  {
    auto viewer = host.connect();
    ASSERT_TRUE(viewer) << viewer.error();
    // Six wrong passwords: the sixth locks the device out and the host ends the link.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(viewer->sign_in_with_password("wrong", Permissions{VIEW}));
    ASSERT_TRUE(viewer->ended());
  }
  auto again = host.connect();
  ASSERT_TRUE(again) << again.error();
  // A new connection with a different method is still refused: the lock-out belongs to the device,
  // not to the link or the method.
  auto result = again->request(AuthMethod::KnownKey, Permissions{VIEW});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::TooManyAttempts);
  // The delay counts down from 10 seconds, so by now it lies anywhere from 1 to 10 and the detail
  // must quote the same value.
  EXPECT_GE(result->retry_after, 1u);
  EXPECT_LE(result->retry_after, 10u);
  EXPECT_EQ(result->detail, fmt::format("too many failed attempts; try again in {} seconds", result->retry_after));
}

TEST(SignIn, WithNobodyReadingTheEventsThereIsNobodyToAsk) {
  TestHost host(password_policy("right"));
  // The host's first event is read while the events are still being consumed.
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->challenge());
  { auto gone = std::move(host.handle().events()); }  // the console stops reading
  // With no reader of events, a prompt is answered Denied at once instead of waiting for the
  // prompt timeout.
  auto result = viewer->request(AuthMethod::Prompt, Permissions{VIEW});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::Denied);
  EXPECT_EQ(result->detail, "there is nobody at that computer to ask");
  EXPECT_EQ(viewer->ended(), bye("Refused", "there is nobody at that computer to ask"));
}

TEST(SignIn, OnlyHarmlessTrafficIsToleratedBeforeTheGrant) {
  namespace session = tavrik_proto::session;
  struct Row {
    const char* name;
    // A builder rather than a frame, so each row sends a frame made fresh for its own host.
    std::function<tavrik_proto::scheduler::Outgoing()> frame;
    bool refused;
  };
  const Row rows[] = {
      {"clipboard text is dropped", [] { return *session::frame_clipboard("copied early"); }, false},
      {"input ends the link", [] { return *session::frame_input(tavrik_pal::input::InputMessage{}); }, true},
      {"a picture ends the link", [] { return session::frame_video(tavrik_proto::video::FrameMeta{}, {1, 2, 3}); },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host(password_policy("right"));
    auto viewer = host.connect();
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(viewer->challenge());
    // Sent after the challenge but before any sign-in request, while the connection is still
    // unauthorised.
    ASSERT_TRUE(viewer->link().send(row.frame()));
    if (row.refused) {
      // Input and video end the link as a protocol error, and the host's reason names the viewer
      // by short id.
      EXPECT_EQ(viewer->ended(), bye("ProtocolError", "that is not allowed before you are authorised"));
      auto refused = host.next<ShareEvent::Refused>();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->reason, viewer_id.short_id() + " sent session traffic before it was authorised");
      EXPECT_TRUE(refused->peer);
    } else {
      // A dropped clipboard frame leaves the sign-in usable: the right password is still granted.
      auto result = viewer->sign_in_with_password("right", Permissions{VIEW});
      ASSERT_TRUE(result);
      EXPECT_EQ(result->outcome, AuthOutcome::Granted);
      EXPECT_TRUE(host.next<ShareEvent::Connected>());
    }
  }
}

TEST(SignIn, AHelloThatNamesAnotherMachineThanItsKeyIsToldWhyAndRefused) {
  TestHost host(password_policy("right"));
  ViewerOptions lying;
  // The hello claims another identity's device id while the key stays the default viewer's.
  lying.claimed_id = test_identity(0x77)->device_id;
  auto viewer = host.connect(lying);
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(viewer->ended(), bye("ProtocolError", "the identifier you sent is not the one your key produces"));
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  // The peer's identity is rejected, so the refusal names only its loopback address and carries no
  // peer.
  EXPECT_TRUE(refused->address.starts_with("127.0.0.1:")) << refused->address;
  EXPECT_EQ(refused->reason,
            refused->address + " presented an identifier that does not match its key, so it was refused");
  EXPECT_FALSE(refused->peer);
}

TEST(SignIn, AdministratorGrantedToAHostThatIsNotOneIsWarnedAboutInOrder) {
  // The administrator probe is made to report false, so granting ALL triggers the warning.
  TestHost host(password_policy("right"), [](auto& o) { o.tuning.administrator = [] { return false; }; });
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  auto result = viewer->sign_in_with_password("right", Permissions{ALL});
  ASSERT_TRUE(result);
  // The grant is not reduced; the viewer is warned instead.
  EXPECT_EQ(result->granted, Permissions{ALL});
  // The warning follows the AuthResult on the link as an Error control, and after Connected the
  // host's next event is a Note with the same text.
  auto notice = viewer->next_control<Control::Error>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, 4);
  EXPECT_EQ(notice->detail, tavrik_session::share::administrator_warning());

  ASSERT_TRUE(host.next<ShareEvent::Connected>());
  auto next = host.next_event();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->is<ShareEvent::Note>());
  EXPECT_EQ(next->as<ShareEvent::Note>()->text, tavrik_session::share::administrator_warning());
}

TEST(SignIn, APeerThatNeverSignsInIsRefusedAtTheDeadline) {
  // Sign-in deadline shortened to 300 ms; the viewer reads its challenge and then sends nothing.
  TestHost host(password_policy("right"), [](auto& o) { o.sign_in = 300ms; });
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->challenge());
  const std::string reason = viewer_id.short_id() + " did not complete authorisation in time";
  EXPECT_EQ(viewer->ended(), bye("Refused", reason));
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, reason);
}

// The viewer leaves while the person at the host is being asked: the question is withdrawn at
// once, so the console takes it off the screen instead of waiting out its 30 seconds.
TEST(SignIn, AQuestionIsWithdrawnWhenItsViewerLeaves) {
  TestHost host(password_policy("right"));
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->challenge());
  ASSERT_TRUE(viewer->send_request(AuthMethod::Prompt, Permissions{VIEW}));
  auto asked = host.next<ShareEvent::AccessRequest>();
  ASSERT_TRUE(asked);
  // The viewer closes its own link while the question is still open.
  viewer->link().shutdown(tavrik_net::link::ByeReason::Closed, "never mind");
  // The wait ends with no answer well before its 10-second bound, because the withdrawn consent
  // wakes it.
  EXPECT_EQ(asked->request.consent.wait_until(std::chrono::steady_clock::now() + 10s), std::nullopt);
  EXPECT_FALSE(asked->request.consent.open());
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  // The refusal quotes the viewer's own bye reason and detail.
  EXPECT_EQ(refused->reason, "the peer ended the session: Closed, never mind");
}

}  // namespace

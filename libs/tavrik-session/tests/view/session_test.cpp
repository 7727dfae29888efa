// The signed-in session against a host played by hand: pictures decoded into the null picture,
// what the host says turned into events, the owner's commands, and every way a session ends.

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/permission_bits.hpp"
#include "harness.hpp"
#include "scripted_host.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-pal/null_backend.hpp"
#include "tavrik-session/history.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_pal::input::InputMessage;

using namespace tavrik_session::testing::bits;

// Builds the exact goodbye text tests compare against; for example, bye("Closed", "bye") gives
// "the peer ended the session: Closed, bye".
std::string bye(std::string_view reason, std::string_view detail) {
  return fmt::format("the peer ended the session: {}, {}", reason, detail);
}

// A viewer let in by a scripted host with `granted`.
struct Joined {
  // The whole join happens here: options aimed at the host's listener, the optional adjust hook,
  // connect, accept, a known-key sign-in and the wait for Connected. Failures are only EXPECTed,
  // so a test may get a half-joined object and must check connected itself.
  explicit Joined(std::uint32_t granted = VIEW | INPUT, HostScript script = {},
                  const std::function<void(ViewOptions&)>& adjust = {})
      : host(std::move(script)) {
    auto options = viewer_options(host.address());
    // History goes into a fresh temporary folder, so each test reads back only the lines its own
    // session wrote.
    options.history = data.path() / "history.txt";
    // Runs after the defaults, so a test can override anything, including the history path set
    // just above.
    if (adjust) adjust(options);
    // client and watcher are optionals so they can be built after host and the options exist.
    // watcher holds a reference to *client and is declared after it, so it is destroyed first.
    client.emplace(ViewerClient::connect(std::move(options)));
    watcher.emplace(*client);
    // Polls the listener for up to ten seconds for the connection that connect started.
    EXPECT_TRUE(host.accept());
    EXPECT_TRUE(host.let_in(Permissions{granted}));
    connected = watcher->next<ViewEvent::Connected>();
    EXPECT_TRUE(connected);
    // Drops the events seen on the way to Connected, so tests that inspect skipped see only their
    // own.
    watcher->skipped.clear();
  }

  // Declared first so the folder is destroyed last, after the client that writes history into it.
  TempFolder data;
  ScriptedHost host;
  std::optional<ViewerClient> client;
  std::optional<Watcher> watcher;
  std::optional<ViewEvent::Connected> connected;
};

// The host's picture: the null display captured and encoded as a host does, with the pointer
// updates that come between the pictures.
class NullPicture {
 public:
  // Selects the first display the null backend reports and starts capture; any failure in that
  // chain fails the test through one EXPECT.
  NullPicture() {
    auto targets = capturer_.enumerate();
    EXPECT_TRUE(targets && capturer_.select(targets->front().id) && capturer_.configure({}) && capturer_.start());
  }

  // Sends the next picture (and any pointer update before it); gives its pixels.
  std::vector<std::uint8_t> send(tavrik_net::link::Link& link) {
    // Cursor events can come before a picture. Each is forwarded at once, so the viewer gets it
    // ahead of the picture that follows.
    for (;;) {
      // A zero wait: with nothing ready, send returns an empty vector, which the tests treat as
      // failure.
      auto event = capturer_.next_frame(0s);
      if (!event) return {};
      if (auto* cursor = event->as<tavrik_pal::capture::CaptureEvent::Cursor>()) {
        (void)link.send(tavrik_proto::session::frame_cursor(cursor->state));
      }
      auto* picture = event->as<tavrik_pal::capture::CaptureEvent::Frame>();
      // Cursor events, and any other non-picture event, loop back for the next one.
      if (!picture) continue;
      auto encoded = encoder_.encode(picture->frame);
      if (!encoded) return {};
      // Read before the encoded bytes are moved into the message below.
      const bool key = encoded->key_frame();
      (void)link.send(tavrik_proto::session::frame_video(
          {encoded->sequence, 0, tavrik_proto::video::Codec::Tsc1, key}, std::move(encoded->bytes)));
      // Returns the captured pixels so a test can compare them with what the viewer decodes.
      return std::move(picture->frame.storage.cpu()->bytes);
    }
  }

 private:
  tavrik_pal::backend::null::NullCapturer capturer_;
  tavrik_codec::encode::ScreenEncoder encoder_{6, 1};
};

TEST(Picture, FramesDecodeIntoTheNullPicture) {
  Joined joined(VIEW);
  NullPicture picture;
  tavrik_codec::decode::ScreenDecoder decoder;
  std::vector<std::uint8_t> expected;
  int cursors = 0;
  // One picture at a time, as a paced host sends them: the host's link may drop pictures that
  // pile up, and this test is about the viewer.
  for (int frames = 0; frames < 30; ++frames) {
    // Each round sends exactly one picture and waits for it before sending the next.
    expected = picture.send(joined.host.link());
    ASSERT_FALSE(expected.empty());
    auto event = joined.watcher->next_event();
    // Cursor events may arrive ahead of the picture; they are counted and passed over, and the
    // next event must be the picture itself.
    for (; event && event->is<ViewEvent::CursorArrived>(); event = joined.watcher->next_event()) ++cursors;
    ASSERT_TRUE(event && event->is<ViewEvent::FrameArrived>()) << "picture " << frames;
    const auto& arrived = event->as<ViewEvent::FrameArrived>()->frame;
    ASSERT_TRUE(decoder.decode(arrived.data)) << "picture " << frames;
    // Only the first picture is self-contained. Each later one builds on those before it, which is
    // why every one is decoded in order.
    EXPECT_EQ(arrived.self_contained, frames == 0);
  }
  // At least one cursor update must have come through across the 30 pictures.
  EXPECT_GT(cursors, 0);
  ASSERT_TRUE(decoder.complete());
  // The decoder learns the size from the stream itself; the null display captures 1920 by 1080.
  EXPECT_EQ(decoder.width(), 1920u);
  EXPECT_EQ(decoder.height(), 1080u);
  // expected holds only the last picture's pixels, so this checks that the chain of 30 decoded
  // pictures reproduced it exactly.
  EXPECT_TRUE(decoder.surface() == expected) << "the decoded surface is not the last picture sent";
}

TEST(Session, TurnsWhatTheHostSaysIntoEvents) {
  Joined joined(VIEW | INPUT);
  ASSERT_TRUE(joined.connected);
  // The session id that ScriptedHost::serve puts in its link options, seen by the viewer through
  // the link.
  EXPECT_EQ(joined.connected->info.session_id, 0x5e55'1017u);
  // Input is usable because INPUT was granted and the default script allows input.
  EXPECT_TRUE(joined.connected->info.input_usable);
  EXPECT_EQ(joined.connected->info.peer.name, "scripted host");
  auto& link = joined.host.link();
  (void)link.send_control(Control::Displays{{{"d0", "Display", {0, 0, 1920, 1080}, 1.0f, true}}});
  (void)link.send_control(Control::Chat{"hello viewer"});
  (void)link.send_control(Control::Error{7, "the capture stuttered"});
  (void)link.send_control(Control::Recording{true, "host person"});
  (void)link.send_control(Control::AccessDecision{Permissions{VIEW | INPUT}, ""});  // the same grant again
  (void)link.send_control(Control::AccessDecision{Permissions{VIEW | CLIPBOARD}, "you may share the clipboard"});
  (void)link.send_control(Control::Ping{1, 2});  // taken by the link, never an event
  (void)link.send_control(Control::Chat{"last"});

  // The host queued its messages in this order, so each next finds its kind in turn; the final
  // check on skipped confirms nothing came between them.
  auto& w = *joined.watcher;
  auto displays = w.next<ViewEvent::Displays>();
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->displays.at(0).id, "d0");
  auto chat = w.next<ViewEvent::Chat>();
  ASSERT_TRUE(chat);
  // The chat message carries only text; the sender shown is the host's name from its Hello.
  EXPECT_EQ(chat->from, "scripted host");
  EXPECT_EQ(chat->text, "hello viewer");
  auto notice = w.next<ViewEvent::Notice>();
  ASSERT_TRUE(notice);
  // An Error control becomes a Notice carrying the same code and text.
  EXPECT_EQ(notice->text, "the capture stuttered");
  EXPECT_EQ(notice->code, 7);
  auto recording = w.next<ViewEvent::PeerRecording>();
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->by, "host person");
  EXPECT_TRUE(recording->on);
  // A decision that repeats the grant is still reported; one without a detail brings no notice.
  EXPECT_EQ(w.kinds_until<ViewEvent::PermissionsChanged>(),
            std::vector<std::size_t>{kind_of<ViewEvent::PermissionsChanged>()});
  // The second decision changes the grant; its detail then arrives as a separate Notice with code
  // 0.
  EXPECT_EQ(w.kinds_until<ViewEvent::PermissionsChanged>(),
            std::vector<std::size_t>{kind_of<ViewEvent::PermissionsChanged>()});
  auto detail = w.next<ViewEvent::Notice>();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->text, "you may share the clipboard");
  EXPECT_EQ(detail->code, 0);
  auto last = w.next<ViewEvent::Chat>();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "last");
  // Ping produced no event; had it done so, it would sit in skipped on the way to the last chat.
  EXPECT_TRUE(w.skipped.empty());
  // The client's grant follows the latest decision, VIEW | CLIPBOARD, not the join's VIEW | INPUT.
  EXPECT_EQ(joined.client->granted().bits, VIEW | CLIPBOARD);

  // say sends a chat over the session; next_control on the host skips any other control messages
  // to find it.
  ASSERT_TRUE(joined.client->say("hello host"));
  auto said = joined.host.next_control<Control::Chat>();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->text, "hello host");
}

// What the host receives once the viewer decided to end, up to the goodbye: the messages in
// order (input as "input", a release as "release") and the goodbye's reason.
struct Heard {
  // One entry per input message, in order; other messages the host receives are not recorded.
  std::vector<std::string> messages;
  std::string end;
};

Heard hear_until_the_end(ScriptedHost& host) {
  Heard heard;
  // next returns nothing once the link ends or ten seconds pass, so the loop stops at the goodbye.
  while (auto message = host.next()) {
    if (const auto* input = message->as<Incoming::Input>()) {
      heard.messages.push_back(input->message.is<InputMessage::ReleaseAll>() ? "release" : "input");
    }
  }
  // end() is empty only if next timed out before the link ended; "(no end)" makes that visible in
  // the comparison.
  heard.end = host.end().value_or("(no end)");
  return heard;
}

TEST(Ending, DisconnectReleasesHeldInputBeforeTheGoodbye) {
  Joined joined(VIEW | INPUT);
  tavrik_pal::input::KeyStroke shift;
  // A held Shift key, so the disconnect has something to release.
  shift.usb = 0xE1;
  ASSERT_TRUE(joined.client->send_input(tavrik_pal::input::InputEvent::Key{shift}));
  joined.client->disconnect();
  const auto heard = hear_until_the_end(joined.host);
  // The owner's disconnect releases, and so does the session's own end: when the session thread
  // gets there before the goodbye is queued, the host hears a second release, which changes
  // nothing there.
  auto heard_once = heard.messages;
  // A trace: [input, release, release] becomes [input, release]. Any other shape is left for the
  // comparison to reject.
  if (heard_once.size() == 3 && heard_once.back() == "release") heard_once.pop_back();
  EXPECT_EQ(heard_once, (std::vector<std::string>{"input", "release"})) << fmt::format("{}", heard.messages);
  EXPECT_EQ(heard.end, bye("Closed", "the client ended the session"));
  // Ended by this side: the owner hears no Ended, and the command slot is empty again.
  EXPECT_TRUE(joined.watcher->closes());
  EXPECT_FALSE(std::ranges::any_of(joined.watcher->skipped, [](auto& e) { return e.template is<ViewEvent::Ended>(); }));
  // Once the session has ended, commands fail with this text instead of being sent.
  EXPECT_EQ(joined.client->say("late").error(), "there is no session");

  // Exactly one line was written for the session, with the host's short identifier, its Hello name
  // and the direct path.
  const auto lines = tavrik_session::history::read(joined.data.path() / "history.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].identifier, test_identity(0x48)->device_id.short_id());
  EXPECT_EQ(lines[0].machine, "scripted host");
  EXPECT_EQ(lines[0].path, "L0 direct on the local network");
}

TEST(Ending, AnOwnerThatStopsListeningEndsTheSessionAtTheNextPicture) {
  Joined joined(VIEW | INPUT);
  // Replaces the client's receiver with a default one, so nothing reads the viewer's events any
  // more.
  joined.client->events() = tavrik_base::Receiver<ViewEvent>{};
  // Gives the session an event it can no longer deliver. The session then releases input and says
  // goodbye.
  NullPicture().send(joined.host.link());
  const auto heard = hear_until_the_end(joined.host);
  // No input was sent, yet a release still comes before the goodbye.
  EXPECT_EQ(heard.messages, std::vector<std::string>{"release"});
  EXPECT_EQ(heard.end, bye("Closed", "the client ended the session"));
}

TEST(Ending, TheHostsReasonReachesTheOwnerAndTheHistoryKeepsTheLastGrant) {
  Joined joined(VIEW | INPUT);
  (void)joined.host.link().send_control(Control::AccessDecision{Permissions{VIEW}, ""});
  // Waiting for the change makes sure the narrower grant is in effect before the host ends the
  // link.
  ASSERT_TRUE(joined.watcher->next<ViewEvent::PermissionsChanged>());
  joined.host.link().shutdown(tavrik_net::link::ByeReason::Closed, "the host is done");
  auto ended = joined.watcher->next<ViewEvent::Ended>();
  ASSERT_TRUE(ended);
  // The host's reason and detail reach the owner in the same form the host hears when the viewer
  // says goodbye.
  EXPECT_EQ(ended->reason, bye("Closed", "the host is done"));
  EXPECT_TRUE(joined.watcher->closes());
  const auto lines = tavrik_session::history::read(joined.data.path() / "history.txt");
  ASSERT_EQ(lines.size(), 1u);
  // The history records VIEW from the later decision, not the VIEW | INPUT granted at the join.
  EXPECT_EQ(lines[0].permissions.bits, VIEW);
}

TEST(Ending, AHistoryThatCannotBeWrittenIsTheLastEvent) {
  // Creating a new file under /proc/self fails on Linux, so writing the history is bound to fail.
  Joined joined(VIEW, {}, [](ViewOptions& o) { o.history = std::filesystem::path("/proc/self/history.txt"); });
  joined.host.link().shutdown(tavrik_net::link::ByeReason::Closed, "bye");
  ASSERT_TRUE(joined.watcher->next<ViewEvent::Ended>());
  // Failed comes after Ended, because the history is written only once the session has ended.
  auto failed = joined.watcher->next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text.starts_with("the history was not written: ")) << failed->text;
  EXPECT_TRUE(joined.watcher->closes());
}

// Who answered: the key decides, not the Hello, and not the address.
TEST(Identity, AHelloNamingAnotherMachineIsRefused) {
  HostScript liar;
  // Announces another identity's identifier while the handshake still uses the default identity's
  // key.
  liar.claimed_id = test_identity(0x77)->device_id;
  ScriptedHost host(liar);
  ViewerClient client = ViewerClient::connect(viewer_options(host.address()));
  Watcher watcher(client);
  ASSERT_TRUE(host.accept());
  auto failed = watcher.next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  // The message names the dialled address, because the peer's identity was not accepted.
  EXPECT_EQ(failed->text, fmt::format("{} sent an identifier that does not match its key. Something is wrong at the "
                                      "other end, or something is impersonating it.",
                                      host.address()));
  // The refusal comes before any Secured event, so the liar was never presented as the secured
  // peer.
  EXPECT_FALSE(std::ranges::any_of(watcher.skipped, [](auto& e) { return e.template is<ViewEvent::Secured>(); }));
  // The viewer tells the host why before closing, and the host records a ProtocolError goodbye.
  EXPECT_EQ(host.ended(), bye("ProtocolError", "the identifier you sent is not the one your key produces"));
}

TEST(Identity, AMachineWithOtherDigitsThanTheTargetIsRefused) {
  ScriptedHost host;
  auto options = viewer_options(host.address());
  // The host keeps the default identity, whose digits differ from this target.
  options.target = 123'456'789'012u;
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  ASSERT_TRUE(host.accept());
  auto failed = watcher.next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  // The target's digits are shown in groups of four: 123456789012 becomes 1234 5678 9012.
  EXPECT_EQ(failed->text,
            fmt::format("the machine that answered is {}, not 1234 5678 9012, so it was not trusted with this "
                        "session. Another machine may be using those digits at the relay.",
                        test_identity(0x48)->device_id.short_id()));
  EXPECT_EQ(host.ended(), bye("Refused", "you are not the machine this viewer asked for"));
}

// The host's offer decides the order the viewer tries: each request here is refused as not
// offered, so the viewer goes through its whole list.
TEST(SignIn, TriesTheOfferedMethodsInOrder) {
  using tavrik_proto::access::AuthMethod;
  using tavrik_proto::access::AuthOutcome;
  struct Case {
    std::uint32_t offered;
    // A preset password. When there is none, the viewer asks the owner through PasswordWanted.
    std::optional<std::string> password;
    std::vector<AuthMethod> tried;
    bool asks;
  };
  // offered is sent as the challenge's method bits; tried is the order of requests the viewer must
  // make for that offer.
  const Case cases[] = {
      {0x0B, std::nullopt, {AuthMethod::Password, AuthMethod::Prompt}, true},
      {0x03, std::nullopt, {AuthMethod::Prompt, AuthMethod::Password}, true},
      {0x05, "secret", {AuthMethod::KnownKey, AuthMethod::Password}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    ScriptedHost host;
    auto options = viewer_options(host.address());
    options.password = c.password;
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    ASSERT_TRUE(host.accept());
    host.challenge(c.offered);
    std::vector<AuthMethod> tried;
    // Each round refuses with MethodNotOffered and a numbered detail, so the viewer moves on to
    // its next method.
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      // With no preset password, the viewer asks the owner first, and the password request reaches
      // the host only after submit_password.
      if (c.tried[i] == AuthMethod::Password && !c.password) {
        ASSERT_TRUE(watcher.next<ViewEvent::PasswordWanted>());
        client.submit_password("typed");
      }
      auto request = host.request();
      ASSERT_TRUE(request);
      tried.push_back(request->method);
      (void)host.link().send_control(
          Control::AuthResult{AuthOutcome::MethodNotOffered, {}, 0, fmt::format("not {}", i)});
    }
    EXPECT_EQ(tried, c.tried);
    // After its last method, the viewer gives up with the host's last detail.
    auto refused = watcher.next<ViewEvent::NotAuthorised>();
    ASSERT_TRUE(refused);
    // With two methods tried, the refusal carries "not 1".
    EXPECT_EQ(refused->text, fmt::format("not {}", c.tried.size() - 1));
  }
}

TEST(SignIn, AHostThatAsksForNothingIsGivenUpOn) {
  ScriptedHost host;
  auto options = viewer_options(host.address());
  // The viewer gives up after 300ms without a challenge, which keeps the test short.
  options.tuning.challenge_wait = 300ms;
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  ASSERT_TRUE(host.accept());
  auto refused = watcher.next<ViewEvent::NotAuthorised>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            "that computer did not ask for anything, and did not let us in either. It may be running an older "
            "release of Tavrik.");
  // The viewer's goodbye to the host is Closed with the detail "not authorised".
  EXPECT_EQ(host.ended(), bye("Closed", "not authorised"));
}

}  // namespace

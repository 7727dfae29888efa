// The input thread of a let-in session, from the viewer's side of the link to the injector and
// the clipboard of the desk the host works on: what arrives, in what order, what is refused and
// counted, what each side is told, and what is let go of at the end.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/share/describe_input.hpp"

namespace {

namespace input = tavrik_pal::input;
namespace files = tavrik_proto::files;
using namespace std::chrono_literals;
using input::InputEvent;
using input::InputMessage;
using tavrik_proto::session::Incoming;
using tavrik_session::share::CounterValues;
using tavrik_session::share::ShareCommand;
using tavrik_session::share::ShareEvent;
using tavrik_session::share::ShareOptions;
using tavrik_session::testing::Control;
using tavrik_session::testing::PalError;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using TransferEvent = tavrik_session::transfer::TransferEvent;

using namespace tavrik_session::testing::bits;

InputMessage key(char32_t text, std::uint16_t usb, input::KeyState state = input::KeyState::Down) {
  input::KeyStroke stroke;
  stroke.text = text;
  stroke.usb = usb;
  stroke.state = state;
  return InputMessage::Event{InputEvent::Key{stroke}};
}
InputMessage move_to(float x, float y) {
  return InputMessage::Event{InputEvent::PointerMove{input::PointerPosition::Normalized{x, y}}};
}

class InputSession : public ::testing::Test {
 protected:
  void open_host(std::function<void(ShareOptions&)> adjust = {}) { host.emplace(password_policy("right"), adjust); }
  void let_in(std::uint32_t want) {
    if (!host) open_host();
    auto v = tavrik_session::testing::let_in(*host, "right", Permissions{want});
    ASSERT_TRUE(v) << v.error();
    viewer.emplace(std::move(*v));
  }
  // The viewer leaves; the session's final counters.
  CounterValues leave() {
    viewer.reset();
    auto ended = host->next<ShareEvent::Ended>();
    EXPECT_TRUE(ended);
    return ended ? ended->counters : CounterValues{};
  }
  template <class Kind>
  std::vector<Kind> events_of(const std::vector<ShareEvent>& events) {
    std::vector<Kind> found;
    for (const auto& e : events) {
      if (const auto* k = e.as<Kind>()) found.push_back(*k);
    }
    return found;
  }

  std::optional<TestHost> host;
  std::optional<ScriptedViewer> viewer;
};

// The notices the viewer receives before the console's next chat line, which is sent now: every
// notice the host queued before this is ahead of it.
std::vector<Control::Error> notices_until_console_line(TestHost& host, ScriptedViewer& viewer) {
  std::vector<Control::Error> seen;
  EXPECT_TRUE(host.handle().command(ShareCommand::Say{"—"}));
  for (;;) {
    auto control = viewer.next_message<Incoming::Control>();
    if (!control) {
      ADD_FAILURE() << "the console's line never came";
      return seen;
    }
    if (const auto* chat = control->message.as<Control::Chat>(); chat && chat->text == "—") return seen;
    if (const auto* notice = control->message.as<Control::Error>()) seen.push_back(*notice);
  }
}

// Returns once the host has handled what the viewer queued so far, which is all written once the
// viewer's writer count reaches `queued`: a chat line sent after that follows it on the wire, and
// the console gets its copy only after the host handled everything before it.
void handled_by_host(TestHost& host, ScriptedViewer& viewer, std::uint64_t queued) {
  ASSERT_TRUE(viewer.wait_written(queued));
  ASSERT_TRUE(viewer.link().send_control(Control::Chat{"mark"}));
  ASSERT_TRUE(host.next<ShareEvent::Chat>());
}

TEST_F(InputSession, KeysPointerAndTextReachTheInjectorInOrderAndAreTraced) {
  open_host([](ShareOptions& o) { o.trace_input = true; });
  let_in(VIEW_INPUT);
  const std::vector<InputMessage> sent = {
      key(U'a', 0x04),
      key(U'a', 0x04, input::KeyState::Up),
      move_to(0.5f, 0.25f),
      InputMessage::Event{InputEvent::PointerButton{input::PointerButton::Left, input::KeyState::Down, {}}},
      InputMessage::Event{InputEvent::Scroll{1.0f, -0.5f, true}},
      InputMessage::Event{InputEvent::Text{"añ€"}},
      InputMessage::ReleaseAll{},
  };
  for (const auto& m : sent) ASSERT_TRUE(viewer->send_input(m));
  ASSERT_TRUE(host->desk().wait_injected(sent.size()));
  EXPECT_EQ(host->desk().injected(), sent);

  for (const auto& m : sent) {
    auto line = host->next<ShareEvent::InputTraced>();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, tavrik_session::share::describe_input(m));
  }

  const auto counters = leave();
  EXPECT_EQ(counters.input_injected, sent.size());
  EXPECT_EQ(counters.input_refused, 0u);
  EXPECT_EQ(counters.input_not_permitted, 0u);
  // Whatever the viewer still held is let go of when the session ends.
  const auto log = host->desk().injected();
  ASSERT_EQ(log.size(), sent.size() + 1);
  EXPECT_TRUE(log.back().is<InputMessage::ReleaseAll>());
}

// Typed text (what `connect --type` sends) is input like any other: without the permission it is
// counted as not permitted, which the host's summary tells.
TEST_F(InputSession, InputWithoutPermissionIsCountedReleasedAndNoticedOnce) {
  let_in(VIEW);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(viewer->send_input(move_to(0.1f * i, 0.5f)));
  ASSERT_TRUE(viewer->send_input(InputMessage::Event{InputEvent::Text{"hello"}}));
  ASSERT_TRUE(host->desk().wait_injected(10));  // one release for each
  const auto notices = notices_until_console_line(*host, *viewer);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            (Control::Error{5, "you do not have permission to use the keyboard and mouse on this computer"}));
  // Nothing was performed; only releases, one for each refused event.
  EXPECT_EQ(host->desk().releases(), 10u);
  EXPECT_EQ(host->desk().injected().size(), 10u);

  const auto counters = leave();
  EXPECT_EQ(counters.input_not_permitted, 10u);
  EXPECT_EQ(counters.input_injected, 0u);
}

// A viewer that may only watch lets go of everything as it hangs up: that is done, and is neither
// counted nor answered as refused input.
TEST_F(InputSession, ReleasingEverythingIsNeverRefusedInput) {
  let_in(VIEW);
  ASSERT_TRUE(viewer->send_input(InputMessage::ReleaseAll{}));
  ASSERT_TRUE(host->desk().wait_injected(1));
  EXPECT_EQ(host->desk().releases(), 1u);
  EXPECT_TRUE(notices_until_console_line(*host, *viewer).empty());
  const auto counters = leave();
  EXPECT_EQ(counters.input_not_permitted, 0u);
  EXPECT_EQ(counters.input_injected, 0u);
}

TEST_F(InputSession, AnEventTheInjectorRefusesIsReportedToThePeerAndCounted) {
  open_host();
  host->desk().refuse_when([](const InputEvent& e) -> std::optional<PalError> {
    const auto* k = e.as<InputEvent::Key>();
    if (k && k->stroke.usb == 0x39) return PalError::PermissionDenied{"input", "caps lock is not ours to press"};
    return std::nullopt;
  });
  let_in(VIEW_INPUT);
  for (const auto& m : {key(U'a', 0x04), key(U'\0', 0x39), key(U'b', 0x05)}) ASSERT_TRUE(viewer->send_input(m));
  ASSERT_TRUE(host->desk().wait_injected(2));
  const auto notices = notices_until_console_line(*host, *viewer);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            (Control::Error{3, "input refused: permission `input` denied: caps lock is not ours to press"}));
  EXPECT_EQ(host->desk().injected(), (std::vector<InputMessage>{key(U'a', 0x04), key(U'b', 0x05)}));

  const auto counters = leave();
  EXPECT_EQ(counters.input_injected, 2u);
  EXPECT_EQ(counters.input_refused, 1u);
}

TEST_F(InputSession, AnInjectorThatCannotOpenIsReportedOnlyWhenInputWasGranted) {
  struct Case {
    std::uint32_t grant;
    std::size_t unavailable;     // InputUnavailable events
    std::uint64_t not_permitted;  // of the three events sent
  };
  for (const Case c : {Case{VIEW_INPUT, 1, 0}, Case{VIEW, 0, 3}}) {
    SCOPED_TRACE(c.grant);
    host.reset();
    open_host();
    host->desk().fail_injector_open(PalError::Unsupported{"input", "there is no seat"});
    let_in(c.grant);
    const auto before = viewer->written();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer->send_input(move_to(0.5f, 0.5f)));
    handled_by_host(*host, *viewer, before + 3);
    const auto counters = leave();
    const auto unavailable = events_of<ShareEvent::InputUnavailable>(host->skipped);
    ASSERT_EQ(unavailable.size(), c.unavailable);
    if (!unavailable.empty()) {
      EXPECT_EQ(unavailable[0].error, "unsupported operation `input`: there is no seat");
    }
    EXPECT_EQ(counters.input_injected + counters.input_refused, 0u);
    EXPECT_EQ(counters.input_not_permitted, c.not_permitted);
    EXPECT_TRUE(host->desk().injected().empty());
  }
}

TEST_F(InputSession, ChatRecordingNoticesAndTheLinksEndReachTheConsole) {
  let_in(VIEW);
  ASSERT_TRUE(viewer->link().send_control(Control::Chat{"hello from the viewer"}));
  ASSERT_TRUE(viewer->link().send_control(Control::Recording{true, "viewer box"}));
  auto chat = host->next<ShareEvent::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->from, "scripted viewer");
  EXPECT_EQ(chat->text, "hello from the viewer");
  auto recording = host->next<ShareEvent::PeerRecording>();
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->by, "viewer box");
  EXPECT_TRUE(recording->on);

  ASSERT_TRUE(host->handle().command(ShareCommand::Say{"hello from the host"}));
  auto said = viewer->next_control<Control::Chat>();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->text, "hello from the host");

  (void)leave();
  const auto infos = events_of<ShareEvent::Info>(host->skipped);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().text, "link closed: the peer ended the session: Closed, session ended");
}

// The viewer's last chat line, the last bytes of a file and its goodbye can arrive while this
// thread is still busy with earlier input, and the session be ended meanwhile from the picture
// side: the line is still shown and the file kept, and no input is injected after the end.
TEST_F(InputSession, WhatArrivedJustBeforeTheGoodbyeIsKeptEvenWhenTheSessionEndsFirst) {
  let_in(VIEW_INPUT | FILES);
  const std::string body = "last words";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  ASSERT_TRUE(viewer->link().send(
      files::frame_file(files::FileMessage::Offer{7, "last.txt", "", bytes.size(), 0}).value()));
  auto accepted = viewer->next_message<Incoming::Files>();
  ASSERT_TRUE(accepted && accepted->message.is<files::FileMessage::Accept>());
  std::binary_semaphore held(0);
  std::binary_semaphore go_on(0);
  std::atomic<bool> first{true};
  host->desk().refuse_when([&](const InputEvent&) -> std::optional<PalError> {
    if (first.exchange(false)) {  // the first key holds the input thread here
      held.release();
      go_on.acquire();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(viewer->send_input(key(U'a', 0x04)));
  ASSERT_TRUE(held.try_acquire_for(30s));
  const auto written = viewer->written();
  tavrik_crypto::Running digest;
  digest.update(bytes);
  ASSERT_TRUE(viewer->link().send(files::frame_file(files::FileMessage::Chunk{7, 0, bytes}).value()));
  ASSERT_TRUE(viewer->link().send(files::frame_file(files::FileMessage::Done{7, digest.finish()}).value()));
  ASSERT_TRUE(viewer->link().send_control(Control::Chat{"see you"}));
  ASSERT_TRUE(viewer->send_input(key(U'b', 0x05)));
  // All of it on the wire before the goodbye, which would otherwise pass the file's frames.
  ASSERT_TRUE(viewer->wait_written(written + 4));
  viewer.reset();
  // The session is over once the console's commands find nobody; only then is the input thread
  // let go.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (host->handle().command(ShareCommand::Say{"still there?"}) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  go_on.release();
  auto chat = host->next<ShareEvent::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "see you");
  ASSERT_TRUE(host->next<ShareEvent::Ended>());
  ASSERT_TRUE(std::ranges::any_of(events_of<ShareEvent::Transfer>(host->skipped),
                                  [](const auto& e) { return e.event.template is<TransferEvent::Finished>(); }))
      << "the file was not kept";
  std::ifstream kept(host->data() / "downloads" / "last.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), body);
  const auto log = host->desk().injected();
  for (const auto& m : log) {
    const auto* event = m.as<InputMessage::Event>();
    const auto* pressed = event ? event->event.as<InputEvent::Key>() : nullptr;
    EXPECT_FALSE(pressed && pressed->stroke.text == U'b') << "a key that came after the end was injected";
  }
}

TEST_F(InputSession, ClipboardTextGoesBothWaysAndIsNeverSentBack) {
  open_host();
  host->desk().copy("copied on the host");
  let_in(VIEW_CLIPBOARD);
  auto first = viewer->next_message<Incoming::Clipboard>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "copied on the host");

  ASSERT_TRUE(viewer->send_clipboard("copied on the viewer"));
  ASSERT_TRUE(host->desk().wait_set(1));
  EXPECT_EQ(host->desk().set_texts(), std::vector<std::string>{"copied on the viewer"});
  // The next text the viewer gets is the next one copied on the host, not its own coming back.
  host->desk().copy("copied on the viewer");  // seen locally as if copied again
  host->desk().copy("copied again on the host");
  auto second = viewer->next_message<Incoming::Clipboard>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "copied again on the host");
}

TEST_F(InputSession, ATextTooLongToShareIsReportedOnceAndTheSessionGoesOn) {
  open_host();
  host->desk().copy(std::string(1'048'577, 'x'));
  let_in(VIEW_CLIPBOARD);
  auto note = host->next<ShareEvent::Info>();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, "the clipboard text is too large to share (1,048,577 bytes; the limit is 1,048,576)");
  host->desk().copy("small enough");
  auto sent = viewer->next_message<Incoming::Clipboard>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, "small enough");
  EXPECT_TRUE(host->handle().counters().live.load());
}

TEST_F(InputSession, WithoutTheClipboardPermissionNothingIsReadOrSet) {
  open_host();
  host->desk().copy("private");
  let_in(VIEW);
  const auto before = viewer->written();
  ASSERT_TRUE(viewer->send_clipboard("from the viewer"));
  handled_by_host(*host, *viewer, before + 1);
  EXPECT_TRUE(host->desk().set_texts().empty());
  EXPECT_EQ(host->desk().reads(), 0u);
}

}  // namespace

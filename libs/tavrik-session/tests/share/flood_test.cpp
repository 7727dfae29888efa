// A viewer that floods the host with small messages while its console is slow: what waits for the
// console stays within its bound, and every message is still counted.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/files.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::input::InputEvent;
using tavrik_pal::input::InputMessage;
using tavrik_proto::files::FileMessage;
using tavrik_proto::session::Incoming;
using tavrik_session::console_limits;
using tavrik_session::console_notices_waiting;
using tavrik_session::Unshown;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;

using namespace tavrik_session::testing::bits;

// Asks the host for a folder listing, which its input thread answers only after it has told the
// console of everything the viewer sent before: once the answer is in, every message before it is
// among the console's events, or counted there.
void host_has_taken_everything(ScriptedViewer& viewer) {
  ASSERT_TRUE(viewer.link().send(tavrik_proto::files::frame_file(FileMessage::ListRequest{77, "/"}).value()));
  for (;;) {
    auto files = viewer.next_message<Incoming::Files>();
    ASSERT_TRUE(files) << "the host did not answer";
    if (files->message.is<FileMessage::Listing>()) return;
  }
}

// Sends `count` control messages as fast as the viewer's link writes them, but never more at once
// than its queue of control frames takes (it would refuse the rest).
void send_all(ScriptedViewer& viewer, std::uint64_t count, const std::function<Control(std::uint64_t)>& message) {
  constexpr std::uint64_t at_once = 32;
  const std::uint64_t before = viewer.written();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % at_once == 0) {
      ASSERT_TRUE(viewer.wait_written(before + i));
    }
    ASSERT_TRUE(viewer.link().send_control(message(i)));
  }
  ASSERT_TRUE(viewer.wait_written(before + count));
}

// Chat lines wait up to the bound, and the rest are one event that says how many there were;
// traced input, with a bound of its own, the same way; recording notices wait a few at a time,
// the last of them standing for the rest.
TEST(HostFlood, WhatWaitsForTheConsoleIsBoundedAndCountsEverything) {
  TestHost host(password_policy("right"), [](tavrik_session::share::ShareOptions& o) { o.trace_input = true; });
  auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW | INPUT});
  ASSERT_TRUE(viewer) << viewer.error();
  // What the console was told of the session so far.
  while (host.next_event(0s)) {
  }

  constexpr std::uint64_t lines = 3000, notices = 2000, moves = 1500;
  ASSERT_NO_FATAL_FAILURE(
      send_all(*viewer, lines, [](std::uint64_t i) { return Control::Chat{fmt::format("line {}", i)}; }));
  ASSERT_NO_FATAL_FAILURE(send_all(*viewer, notices, [](std::uint64_t i) {
    return Control::Recording{i % 2 == 0, fmt::format("recorder {}", i)};
  }));
  // Input is offered without waiting, as a viewer does, a few at a time so that the link takes all.
  const std::uint64_t before = viewer->written();
  for (std::uint64_t i = 0; i < moves; ++i) {
    if (i % 16 == 0) {
      ASSERT_TRUE(viewer->wait_written(before + i));
    }
    const InputEvent move{InputEvent::PointerMove{tavrik_pal::input::PointerPosition::Absolute{1, 2}}};
    ASSERT_TRUE(viewer->send_input(InputMessage{InputMessage::Event{move}}));
  }
  ASSERT_NO_FATAL_FAILURE(host_has_taken_everything(*viewer));
  ASSERT_EQ(viewer->link().stats().dropped.load(), 0u);
  ASSERT_EQ(host.desk().injected().size(), moves);

  // Nothing was read meanwhile: the lines of each kind up to the bound, a few notices, the counts,
  // and on a loaded machine perhaps a line or two of the host's own (how it can be reached, the
  // picture's pace while the viewer reads nothing).
  EXPECT_LE(host.handle().events().size(), 2 * console_limits.lines + console_notices_waiting + 2 + 4);
  std::uint64_t chat_shown = 0, chat_not_shown = 0, traced_shown = 0, traced_not_shown = 0;
  std::uint64_t notice_events = 0, notices_told = 0;
  std::string last_recorder;
  while (auto event = host.next_event(0s)) {
    if (const auto* chat = event->as<ShareEvent::Chat>()) {
      EXPECT_EQ(chat->text, fmt::format("line {}", chat_shown));  // the first ones, in order
      ++chat_shown;
    } else if (event->is<ShareEvent::InputTraced>()) {
      ++traced_shown;
    } else if (const auto* marker = event->as<ShareEvent::NotShown>()) {
      (marker->what == Unshown::chat ? chat_not_shown : traced_not_shown) += marker->count;
      EXPECT_TRUE(marker->what == Unshown::chat || marker->what == Unshown::input_trace);
    } else if (const auto* recording = event->as<ShareEvent::PeerRecording>()) {
      ++notice_events;
      notices_told += 1 + recording->superseded;
      last_recorder = recording->by;
    }
  }
  EXPECT_EQ(chat_shown, console_limits.lines);
  EXPECT_EQ(chat_shown + chat_not_shown, lines);
  EXPECT_EQ(notice_events, console_notices_waiting);
  EXPECT_EQ(notices_told, notices);
  EXPECT_EQ(last_recorder, fmt::format("recorder {}", notices - 1));  // the newest, which the last one became
  // Traced input has room of its own: a flood of chat does not hide it.
  EXPECT_EQ(traced_shown, console_limits.lines);
  EXPECT_EQ(traced_shown + traced_not_shown, moves);

  // Once the console has read them, lines are shown one by one again.
  ASSERT_TRUE(viewer->link().send_control(Control::Chat{"after the flood"}));
  auto after = host.next<ShareEvent::Chat>();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "after the flood");
}

// Sends a clipboard text for each of `count`, never more at once than the viewer's queue of
// clipboard frames takes (it refuses the rest), and returns once the host has handled them all.
void copy_all(ScriptedViewer& viewer, int count, const std::function<std::string(int)>& text) {
  const std::uint64_t before = viewer.written();
  for (int i = 0; i < count; ++i) {
    if (i % 4 == 0) {
      ASSERT_TRUE(viewer.wait_written(before + static_cast<std::uint64_t>(i)));
    }
    ASSERT_TRUE(viewer.send_clipboard(text(i)));
  }
  ASSERT_TRUE(viewer.wait_written(before + static_cast<std::uint64_t>(count)));
  ASSERT_NO_FATAL_FAILURE(host_has_taken_everything(viewer));
}

// The refusals to set the clipboard the console was told of so far, shown or counted unshown.
struct ClipboardRefusals {
  std::uint64_t shown = 0;
  std::uint64_t not_shown = 0;
};
ClipboardRefusals clipboard_refusals(TestHost& host) {
  ClipboardRefusals told;
  while (auto event = host.next_event(0s)) {
    if (const auto* info = event->as<ShareEvent::Info>(); info && info->text.starts_with("the clipboard could not")) {
      ++told.shown;
    } else if (const auto* marker = event->as<ShareEvent::NotShown>()) {
      EXPECT_EQ(marker->what, Unshown::notices);
      told.not_shown += marker->count;
    }
  }
  return told;
}

const tavrik_pal::PalError clipboard_held{tavrik_pal::PalError::Unsupported{"clipboard", "another program holds it"}};

// A clipboard here that keeps refusing what the viewer copies is told of once, not once a text;
// once it took a text, the next refusal is told again.
TEST(HostFlood, AClipboardThatKeepsRefusingIsToldOfOnce) {
  TestHost host(password_policy("right"));
  auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW | CLIPBOARD});
  ASSERT_TRUE(viewer) << viewer.error();
  while (host.next_event(0s)) {
  }
  const auto numbered = [](std::string prefix) {
    return [prefix = std::move(prefix)](int i) { return fmt::format("{} {}", prefix, i); };
  };
  host.desk().fail_writes(clipboard_held);
  ASSERT_NO_FATAL_FAILURE(copy_all(*viewer, 200, numbered("refused")));
  EXPECT_EQ(clipboard_refusals(host).shown, 1u);
  host.desk().fail_writes(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(copy_all(*viewer, 1, numbered("taken")));
  host.desk().fail_writes(clipboard_held);
  ASSERT_NO_FATAL_FAILURE(copy_all(*viewer, 3, numbered("refused again")));
  EXPECT_EQ(clipboard_refusals(host).shown, 1u);
}

// A viewer sends a text this clipboard takes and one it refuses in turn, two thousand times. When
// the text taken is the same each time (set once, never tried again), the refusals are one run,
// told once. When each text taken is new, each refusal begins a run of its own and is told, but
// what waits for the console stays within the bound of its lines, the rest counted.
TEST(HostFlood, ClipboardTextsTakenAndRefusedInTurnNeverQueueWithoutBound) {
  constexpr int kPairs = 2000;
  struct Case {
    bool new_text_taken;
    std::uint64_t shown, not_shown;
  };
  for (const Case c : {Case{false, 1, 0}, Case{true, console_limits.lines, kPairs - console_limits.lines}}) {
    SCOPED_TRACE(c.new_text_taken);
    TestHost host(password_policy("right"));
    host.desk().refuse_texts_when([](const std::string& text) -> std::optional<tavrik_pal::PalError> {
      if (text == "refused") return clipboard_held;
      return std::nullopt;
    });
    auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW | CLIPBOARD});
    ASSERT_TRUE(viewer) << viewer.error();
    while (host.next_event(0s)) {
    }
    ASSERT_NO_FATAL_FAILURE(copy_all(*viewer, 2 * kPairs, [&](int i) -> std::string {
      if (i % 2 == 1) return "refused";
      return c.new_text_taken ? fmt::format("taken {}", i / 2) : "taken";
    }));
    EXPECT_EQ(host.desk().set_texts().size(), c.new_text_taken ? std::size_t{kPairs} : 1u);
    // Besides the refusals, only the answer to the listing that showed everything was handled.
    EXPECT_LE(host.handle().events().size(), c.shown + 3);
    const auto told = clipboard_refusals(host);
    EXPECT_EQ(told.shown, c.shown);
    EXPECT_EQ(told.not_shown, c.not_shown);
  }
}

// Strangers that connect and are turned away again and again, each once the host has closed the
// last: the lines of their connections and the waits between them are bounded like any other
// line, the rest counted.
TEST(HostFlood, StrangersWhoComeAndGoAgainAndAgainNeverQueueWithoutBound) {
  TestHost host(password_policy("right"));
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  constexpr std::uint64_t kStrangers = 600;  // their lines are more than the bound
  for (std::uint64_t i = 0; i < kStrangers; ++i) {
    auto socket = tavrik_session::testing::connect_from("127.0.0.2", host.address());
    ASSERT_TRUE(socket) << socket.error();
    // Not a viewer's opening: the host closes the connection at once. It closes first, so that
    // no port of this side waits out its time after the close (a run of these would use them up).
    constexpr std::string_view request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(socket->get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    for (;;) {  // the host's own opening, then its close
      pollfd p{socket->get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1);
      char bytes[256];
      if (::recv(socket->get(), bytes, sizeof bytes, 0) <= 0) break;
    }
  }
  // The last one is counted a moment after its connection closed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host.handle().counters().refused.load() < kStrangers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(host.handle().counters().refused.load(), kStrangers);
  // Besides them, only what the host found out about how it can be reached.
  EXPECT_LE(host.handle().events().size(), console_limits.lines + 2);
  // The lines that waited are the bound's worth, then the marker that counts the rest. The last
  // stranger's refusal and the host's wait after it are told a moment after it is counted, so
  // they may come once the marker has been taken, as lines again.
  std::uint64_t lines = 0, lines_before_marker = 0, markers = 0, not_shown = 0;
  while (auto event = host.next_event(0s)) {
    if (event->is<ShareEvent::Reachability>()) continue;
    if (const auto* marker = event->as<ShareEvent::NotShown>()) {
      EXPECT_EQ(marker->what, Unshown::connections);
      if (markers++ == 0) lines_before_marker = lines;
      not_shown += marker->count;
    } else {
      EXPECT_TRUE(event->is<ShareEvent::Connecting>() || event->is<ShareEvent::Refused>() ||
                  event->is<ShareEvent::Waiting>());
      ++lines;
    }
  }
  EXPECT_EQ(markers, 1u);
  EXPECT_EQ(lines_before_marker, console_limits.lines);
  // Each came and was refused, and most found the host idle again as they left.
  EXPECT_GE(lines + not_shown, 2 * kStrangers);
}

}  // namespace

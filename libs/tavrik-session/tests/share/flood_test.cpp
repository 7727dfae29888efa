// A viewer that floods the host with small messages while its console is slow: what waits for the
// console stays within its bound, and every message is still counted.

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

  // Nothing was read meanwhile: the lines of each kind up to the bound, a few notices, the counts.
  EXPECT_LE(host.handle().events().size(), 2 * console_limits.lines + console_notices_waiting + 2);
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

// A clipboard here that keeps refusing what the viewer copies is told of once, not once a text;
// once it took a text, the next refusal is told again.
TEST(HostFlood, AClipboardThatKeepsRefusingIsToldOfOnce) {
  TestHost host(password_policy("right"));
  auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW | CLIPBOARD});
  ASSERT_TRUE(viewer) << viewer.error();
  while (host.next_event(0s)) {
  }
  // Never more at once than the viewer's queue of clipboard frames takes (it refuses the rest).
  const auto copy_all = [&](int count, const std::string& prefix) {
    const std::uint64_t before = viewer->written();
    for (int i = 0; i < count; ++i) {
      if (i % 4 == 0) {
        ASSERT_TRUE(viewer->wait_written(before + static_cast<std::uint64_t>(i)));
      }
      ASSERT_TRUE(viewer->send_clipboard(fmt::format("{} {}", prefix, i)));
    }
    ASSERT_TRUE(viewer->wait_written(before + static_cast<std::uint64_t>(count)));
    ASSERT_NO_FATAL_FAILURE(host_has_taken_everything(*viewer));
  };
  const auto told = [&] {
    int problems = 0;
    while (auto event = host.next_event(0s)) {
      if (const auto* info = event->as<ShareEvent::Info>(); info && info->text.starts_with("the clipboard could not")) {
        ++problems;
      }
    }
    return problems;
  };
  host.desk().fail_writes(tavrik_pal::PalError::Unsupported{"clipboard", "another program holds it"});
  ASSERT_NO_FATAL_FAILURE(copy_all(200, "refused"));
  EXPECT_EQ(told(), 1);
  host.desk().fail_writes(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(copy_all(1, "taken"));
  host.desk().fail_writes(tavrik_pal::PalError::Unsupported{"clipboard", "another program holds it"});
  ASSERT_NO_FATAL_FAILURE(copy_all(3, "refused again"));
  EXPECT_EQ(told(), 1);
}

}  // namespace

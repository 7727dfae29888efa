// A host that floods the viewer with small messages while the owner is slow: what waits for the
// owner stays within its bound, and every message is still counted.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "scripted_host.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/wire.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_proto::files::FileMessage;
using tavrik_session::console_limits;
using tavrik_session::Unshown;

// Asks the viewer for a folder listing, which the session thread answers (it lets nobody browse)
// only after it has passed on everything the host sent before: once the answer is in, every
// message before it is among the owner's events, or counted there.
void viewer_has_taken_everything(ScriptedHost& host) {
  ASSERT_TRUE(host.link().send(tavrik_proto::files::frame_file(FileMessage::ListRequest{77, "/"}).value()));
  for (;;) {
    auto message = host.next();
    ASSERT_TRUE(message) << "the viewer did not answer";
    if (const auto* files = message->as<tavrik_proto::session::Incoming::Files>()) {
      if (files->message.is<FileMessage::Listing>()) return;
    }
  }
}

// Waits until the host's link has written `frames` (its writer offers nothing to wait on).
bool host_wrote(ScriptedHost& host, std::uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host.link().stats().frames_out.load() < frames) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Pointer updates wait as one, which counts them all; chat lines wait up to the bound, and the
// rest are one event that says how many there were, after the lines it followed.
TEST(SessionFlood, WhatWaitsForTheOwnerIsBoundedAndCountsEverything) {
  ScriptedHost host;
  auto client = ViewerClient::connect(viewer_options(host.address()));
  Watcher watcher(client);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.let_in(Permissions{0x01}));
  ASSERT_TRUE(watcher.next<ViewEvent::Connected>());
  watcher.skipped.clear();
  auto& link = host.link();

  // As fast as the host's link writes them, but never more at once than its queues take: it sheds
  // the oldest pointer updates past 4, and refuses control frames past 64. (What it has written
  // may include a reply to the viewer's first ping, so one more than asked for may be waiting.)
  const auto send_all = [&](std::uint64_t count, std::uint64_t at_once, auto make_frame) {
    const std::uint64_t before = link.stats().frames_out.load();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i % at_once == 0) {
        ASSERT_TRUE(host_wrote(host, before + i));
      }
      ASSERT_TRUE(link.send(make_frame(i)));
    }
    ASSERT_TRUE(host_wrote(host, before + count));
  };
  constexpr std::uint64_t pointers = 400, lines = 3000;
  ASSERT_NO_FATAL_FAILURE(send_all(pointers, 2, [](std::uint64_t i) {
    tavrik_pal::capture::CursorState cursor;
    cursor.position = {static_cast<std::int32_t>(i), 7};
    return tavrik_proto::session::frame_cursor(cursor);
  }));
  ASSERT_NO_FATAL_FAILURE(send_all(lines, 32, [](std::uint64_t i) {
    const Control chat = Control::Chat{fmt::format("line {}", i)};
    return tavrik_net::link::Outgoing(tavrik_proto::wire::Channel::Control, chat.kind(), 0, chat.encode());
  }));
  ASSERT_NO_FATAL_FAILURE(viewer_has_taken_everything(host));
  ASSERT_EQ(link.stats().dropped.load(), 0u);

  // Nothing was read while the host sent: the pointer, the lines up to the bound, and the count.
  EXPECT_LE(client.events().size(), console_limits.lines + 2);
  std::uint64_t pointer_updates = 0, pointer_events = 0, shown = 0, not_shown = 0;
  bool counted = false;
  while (auto event = watcher.next_event(0s)) {
    if (const auto* cursor = event->as<ViewEvent::CursorArrived>()) {
      ++pointer_events;
      pointer_updates += cursor->count;
      EXPECT_EQ(cursor->cursor.position.x, static_cast<std::int32_t>(pointers - 1));  // the newest
    } else if (const auto* chat = event->as<ViewEvent::Chat>()) {
      EXPECT_EQ(chat->text, fmt::format("line {}", shown));  // the first ones, in order
      EXPECT_FALSE(counted);
      ++shown;
    } else if (const auto* marker = event->as<ViewEvent::NotShown>()) {
      EXPECT_EQ(marker->what, Unshown::chat);
      not_shown += marker->count;
      counted = true;
    }
  }
  EXPECT_EQ(pointer_events, 1u);
  EXPECT_EQ(pointer_updates, pointers);
  EXPECT_EQ(shown, console_limits.lines);
  EXPECT_EQ(shown + not_shown, lines);

  // Once the owner has read them, lines are shown one by one again.
  ASSERT_TRUE(link.send_control(Control::Chat{"after the flood"}));
  auto after = watcher.next<ViewEvent::Chat>();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "after the flood");
}

}  // namespace

// A host that floods the viewer with small messages while the owner is slow: what waits for the
// owner stays within its bound, and every message is still counted. A host that floods it with
// messages that ask for an answer and never reads one cannot hold the end of the session, nor
// can one that stops reading before it confirms a file.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "scripted_host.hpp"
#include "support/stoppable_reads.hpp"
// How the end is bounded is private to the library.
#include "../../src/view/farewell.hpp"
#include "support/test_desk.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/tunnel.hpp"
#include "tavrik-proto/wire.hpp"
#include "tavrik-session/transfer/transfers.hpp"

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

// ---- a host that stops reading ----

namespace transport = tavrik_net::transport;

// A direct dial whose socket has a small send buffer, so that what the viewer writes to a host
// that does not read fills it soon, as a large one fills later.
std::expected<tavrik_session::view::TransportBox, tavrik_net::NetError> dial_with_small_send_buffer(
    std::string_view address, tavrik_session::view::Duration timeout) {
  auto addresses = tavrik_net::tcp::resolve(address);
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return std::unexpected(tavrik_net::NetError::message("nothing to dial"));
  auto socket = tavrik_net::tcp::connect_socket(addresses->front(), timeout);
  if (!socket) return std::unexpected(socket.error());
  const int buffer = 16 << 10;
  ::setsockopt(socket->get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  auto adopted = tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), transport::Route::LocalNetwork);
  if (!adopted) return std::unexpected(adopted.error());
  return tavrik_session::view::TransportBox(std::move(*adopted));
}

// A path that fills soon: a listener with a small window in front of the host, and options for a
// viewer that dials it with a small send buffer and takes no files.
struct CrampedPath {
  tavrik_net::tcp::Socket listener;
  tavrik_session::view::ViewOptions options;
};
CrampedPath cramped_path() {
  auto [listener, address] = listen_on_loopback();
  const int window = 16 << 10;
  EXPECT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  auto options = viewer_options(address.text());
  options.accept_files = false;
  options.tuning.direct = dial_with_small_send_buffer;
  return {std::move(listener), std::move(options)};
}

// Takes the viewer's connection on `listener` and plays the host on it, its reads stopped once
// the flag it gives is set; the viewer's end of the connection beside it.
struct StoppableHost {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  tavrik_base::SocketAddress viewer_end;
};
std::optional<StoppableHost> serve_stoppable(ScriptedHost& host, const tavrik_net::tcp::Socket& listener) {
  pollfd ready{listener.get(), POLLIN, 0};
  if (::poll(&ready, 1, 10'000) != 1) return std::nullopt;
  tavrik_net::tcp::Socket socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) return std::nullopt;
  auto viewer_end = tavrik_base::SocketAddress::peer_of(socket.get());
  auto adopted = tavrik_net::tcp::TcpTransport::adopt(std::move(socket), transport::Route::LocalNetwork);
  if (!viewer_end || !adopted) return std::nullopt;
  StoppableHost served{.viewer_end = *viewer_end};
  if (!host.serve(std::make_unique<StoppableReads>(std::move(*adopted), served.stopped))) return std::nullopt;
  return served;
}

// One kind of message a host can send over and over; `number` tells them apart.
struct FloodMode {
  const char* name;
  std::function<tavrik_net::link::Outgoing(std::uint32_t number)> frame;
};

// The host signs the viewer in, stops reading, and floods it: the viewer's answers (refusals,
// pongs, cancels) pile up in front of the host until the viewer can write nothing more, its
// session loop waiting to send. Ending the session then still takes a moment, not the link's idle
// limit: what cannot be written by then is dropped, and the connection shut down.
TEST(SessionFlood, AHostThatNeverReadsCannotHoldTheSessionsEnd) {
  namespace proto = tavrik_proto;
  const FloodMode modes[] = {
      {"open requests, each refused",
       [](std::uint32_t n) {
         const auto id = static_cast<std::uint16_t>(1 + n % 65529);
         return *proto::tunnel::frame_tunnel(id, proto::tunnel::TunnelMessage::Open{"127.0.0.1", 22});
       }},
      {"pings, each answered",
       [](std::uint32_t n) {
         const Control ping = Control::Ping{n, n};
         return tavrik_net::link::Outgoing(proto::wire::Channel::Control, ping.kind(), 0, ping.encode());
       }},
      {"file offers, each cancelled",
       [](std::uint32_t n) {
         return *proto::files::frame_file(FileMessage::Offer{1 + 2ull * n, "offered.txt", "", 10, 0});
       }},
      {"clipboard texts",
       [](std::uint32_t n) { return *proto::session::frame_clipboard(fmt::format("copied {}", n)); }},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    ScriptedHost host;
    // The viewer's answers fill the path soon.
    auto path = cramped_path();
    path.options.tuning.clipboard_backend = desk_backend(std::make_shared<TestDesk>());
    auto client = ViewerClient::connect(std::move(path.options));
    Watcher watcher(client);

    auto served = serve_stoppable(host, path.listener);
    ASSERT_TRUE(served);
    ASSERT_TRUE(host.let_in(Permissions{0x01 | 0x04 | 0x08}));
    ASSERT_TRUE(watcher.next<ViewEvent::Connected>());
    served->stopped->store(true);

    // The flood goes on until the end; the host's own queue refuses what it cannot take yet.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      for (std::uint32_t n = 0; flooding.load();) {
        auto offered = host.link().try_send(mode.frame(n));
        if (!offered) return;
        if (*offered == tavrik_net::link::Offer::Queued) {
          ++n;
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
    // The viewer's answers fill what lies between it and the host, and it can write no more: for
    // a while nothing more is queued, so that a viewer merely slow to answer is not taken for one
    // that cannot write.
    long queued = tcp_queues(served->viewer_end.port()).unsent;
    for (auto still_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - still_since < 1500ms;) {
      std::this_thread::sleep_for(50ms);
      if (const long now = tcp_queues(served->viewer_end.port()).unsent; now != queued) {
        queued = now;
        still_since = std::chrono::steady_clock::now();
      }
    }

    const auto begun = std::chrono::steady_clock::now();
    client.disconnect();
    const auto took = std::chrono::steady_clock::now() - begun;
    flooding.store(false);
    flood.join();
    // Far below the link's idle limit of 45 s, which the end waited for before.
    EXPECT_LT(took, 15s) << "held " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms with " << queued << " bytes queued towards the host";
  }
}

// The owner ends the session with a file's bytes and Done all handed to the link, and the host
// neither confirms them nor reads any more. Waiting for the confirmations, releasing held input,
// the goodbye and the link's writing of what is left share one farewell, counted from the owner's
// asking: the end takes about one farewell, not one for the wait and another for the link.
TEST(Ending, AHostThatNeitherConfirmsNorReadsHoldsTheEndForOneFarewell) {
  using tavrik_session::view::ViewCommand;
  TempFolder files;
  { std::ofstream(files.path() / "big.bin", std::ios::binary) << std::string(1 << 20, 'x'); }
  ScriptedHost host;
  auto path = cramped_path();
  auto client = ViewerClient::connect(std::move(path.options));
  Watcher watcher(client);

  auto served = serve_stoppable(host, path.listener);
  ASSERT_TRUE(served);
  ASSERT_TRUE(host.let_in(Permissions{0x01 | 0x08}));
  ASSERT_TRUE(watcher.next<ViewEvent::Connected>());

  ASSERT_TRUE(client.command(ViewCommand::SendFile{files.path() / "big.bin", "", 1}));
  std::optional<FileMessage> offer;
  while (auto message = host.next()) {
    if (auto* file = message->as<tavrik_proto::session::Incoming::Files>()) {
      offer = std::move(file->message);
      break;
    }
  }
  ASSERT_TRUE(offer && offer->is<FileMessage::Offer>());
  // The host stops reading and takes the file. A file of 1 MB fits in what may go unconfirmed:
  // the viewer queues its chunks and Done as it handles the Accept, before it refuses the offer
  // that comes after it on the same channel, and its writer is soon stuck in front of the host.
  served->stopped->store(true);
  ASSERT_TRUE(host.link().send(tavrik_proto::files::frame_file(FileMessage::Accept{offer->id()}).value()));
  ASSERT_TRUE(
      host.link().send(tavrik_proto::files::frame_file(FileMessage::Offer{1, "refused.txt", "", 5, 0}).value()));
  for (;;) {
    auto told = watcher.next<ViewEvent::Transfer>();
    ASSERT_TRUE(told);
    if (told->request == 0 && told->event.is<tavrik_session::transfer::TransferEvent::Failed>()) break;
  }

  const auto farewell = tavrik_net::link::LinkOptions{}.farewell;
  const auto begun = std::chrono::steady_clock::now();
  client.disconnect();
  const auto took = std::chrono::steady_clock::now() - begun;
  // One farewell and the threads' own pace, clearly below the two that the wait and the link's
  // end took one after the other.
  EXPECT_LT(took, 2 * farewell - 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms";
  std::vector<std::string> ends;
  while (auto transfer = watcher.next<ViewEvent::Transfer>(0s)) {
    const auto* failed = transfer->event.as<tavrik_session::transfer::TransferEvent::Failed>();
    if (failed && transfer->request == 1) ends.push_back(failed->error);
  }
  EXPECT_EQ(ends, std::vector<std::string>{std::string(tavrik_session::transfer::unconfirmed_at_end)});
}

// How long the end waits for a file's confirmations: a third of the farewell whatever comes, and
// up to its last sixth while they come at a pace that brings the last of them in within it, so
// that a file confirmed a moment after the watch is still sent while a host far behind leaves the
// rest of the farewell to the goodbye.
TEST(Ending, TheWaitForConfirmationsGoesOnOnlyWhileTheyWillBeInInTime) {
  using tavrik_session::view::EndBound;
  const auto asked = std::chrono::steady_clock::now();
  const EndBound end = tavrik_session::view::end_bound(asked, 1500ms);
  const auto began = asked + 10ms;
  struct Row {
    const char* what;
    std::chrono::milliseconds at;  // since asked
    std::uint64_t owed_then, owed_now, step;
    bool waits;
  };
  const Row rows[] = {
      {"within the first third, with nothing confirmed", 400ms, 1000, 1000, 100, true},
      {"after it, with nothing confirmed", 600ms, 1000, 1000, 100, false},
      {"on course to be in within the farewell", 600ms, 1000, 400, 0, true},
      {"too slow to be in by then", 600ms, 1000, 700, 0, false},
      {"the same, counting the confirmation on its way", 600ms, 6000, 4000, 1000, true},
      {"the same, without it", 600ms, 6000, 4000, 0, false},
      {"more owed than when it began (another file's last bytes went out)", 600ms, 1000, 1200, 100, false},
      {"only the host's naming of the file left", 1200ms, 1000, 0, 100, true},
      {"in the last sixth, whatever comes", 1300ms, 1000, 0, 100, false},
  };
  for (const auto& row : rows) {
    const EndBound::Pace pace{began, row.owed_then, row.owed_now, row.step};
    EXPECT_EQ(end.waits_for_confirmations(asked + row.at, pace), row.waits) << row.what;
  }
  EXPECT_EQ(end.until, asked + 1500ms);
}

}  // namespace

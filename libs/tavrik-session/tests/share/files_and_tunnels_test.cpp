// What the input thread does with file transfers and forwarded ports: the console's offers, the
// viewer's answers, a grant that changes under a transfer, tunnels within the grant, and what
// is closed when the session ends.

#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/tunnel.hpp"

namespace {

using namespace std::chrono_literals;
namespace files = tavrik_proto::files;
namespace tunnel = tavrik_proto::tunnel;
using tavrik_proto::session::Incoming;
using tavrik_session::share::PendingAccess;
using tavrik_session::share::ShareCommand;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using TransferEvent = tavrik_session::transfer::TransferEvent;

using namespace tavrik_session::testing::bits;

// The next Files message the viewer gets.
std::optional<files::FileMessage> next_file_message(ScriptedViewer& viewer) {
  auto frame = viewer.next_message<Incoming::Files>();
  if (!frame) return std::nullopt;
  return frame->message;
}

// The next transfer event of this kind on the console.
template <class Kind>
std::optional<Kind> next_transfer(TestHost& host) {
  for (;;) {
    auto event = host.next<ShareEvent::Transfer>();
    if (!event) return std::nullopt;
    if (const auto* kind = event->event.as<Kind>()) return *kind;
  }
}

TEST(HostSessionFiles, TheHostsOwnOfferOutlivesAGrantThatLeavesFilesAlone) {
  TestHost host(password_policy("right"));
  const auto path = host.data() / "notes.txt";
  std::ofstream(path) << "twelve bytes";
  auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW});
  ASSERT_TRUE(viewer) << viewer.error();

  ASSERT_TRUE(host.handle().command(ShareCommand::SendFile{path}));
  auto offer = next_file_message(*viewer);
  ASSERT_TRUE(offer);
  const auto* offered = offer->as<files::FileMessage::Offer>();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->name, "notes.txt");
  EXPECT_EQ(offered->size, 12u);

  // The viewer is granted the clipboard while the offer waits: the host's transfer goes on.
  ASSERT_TRUE(viewer->link().send_control(Control::AccessRequest{Permissions{Permissions::CLIPBOARD}, "paste"}));
  auto pending = host.next<ShareEvent::AccessRequest>();
  ASSERT_TRUE(pending);
  pending->request.consent.answer(Permissions{Permissions::CLIPBOARD});
  ASSERT_TRUE(viewer->next_control<Control::AccessDecision>());

  ASSERT_TRUE(viewer->link().send(files::frame_file(files::FileMessage::Accept{offered->id}).value()));
  auto chunk = next_file_message(*viewer);
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->is<files::FileMessage::Chunk>());
  EXPECT_EQ(chunk->as<files::FileMessage::Chunk>()->data.size(), 12u);
  auto done = next_file_message(*viewer);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is<files::FileMessage::Done>());
  // Sent once the viewer confirms it.
  ASSERT_TRUE(viewer->link().send(files::frame_file(files::FileMessage::Ready{offered->id, 12}).value()));
  auto finished = next_transfer<TransferEvent::Finished>(host);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->id, offered->id);
  EXPECT_TRUE(finished->outgoing);
}

TEST(HostSessionFiles, AnOfferThatCannotStartAndATransferTheSessionOutlivesAreReported) {
  TestHost host(password_policy("right"));
  const auto path = host.data() / "report.txt";
  std::ofstream(path) << "unfinished";
  {
    auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{VIEW});
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(host.handle().command(ShareCommand::SendFile{host.data() / "missing.txt"}));
    auto failed = next_transfer<TransferEvent::Failed>(host);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, 0u);
    EXPECT_EQ(failed->name, (host.data() / "missing.txt").string());

    ASSERT_TRUE(host.handle().command(ShareCommand::SendFile{path}));
    ASSERT_TRUE(next_file_message(*viewer));
  }  // the viewer leaves before it answers the offer
  auto ended = next_transfer<TransferEvent::Failed>(host);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->name, "report.txt");
  EXPECT_EQ(ended->error, "the session ended");
  EXPECT_TRUE(host.next<ShareEvent::Ended>());
}

// A TCP listener on 127.0.0.1 standing in for a program on the host's side.
struct Target {
  std::pair<tavrik_net::tcp::Socket, tavrik_net::tcp::SocketAddress> listener =
      tavrik_session::testing::listen_on_loopback();
  std::uint16_t port() const { return listener.second.port(); }
};

TEST(HostSessionTunnels, AnOpenRequestIsServedOnlyWithinTheGrantAndClosedWithTheSession) {
  struct Case {
    std::uint32_t grant;
    bool opened;
  };
  for (const Case c : {Case{VIEW, false}, Case{VIEW | Permissions::TUNNELS, true}}) {
    SCOPED_TRACE(c.grant);
    Target target;
    TestHost host(password_policy("right"));
    auto viewer = tavrik_session::testing::let_in(host, "right", Permissions{c.grant});
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(viewer->link().send(tunnel::frame_tunnel(7, tunnel::TunnelMessage::Open{"127.0.0.1", target.port()}).value()));
    auto frame = viewer->next_message<Incoming::Tunnel>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->id, 7);
    auto answer = tunnel::decode_tunnel(frame->id, frame->kind, frame->payload);
    ASSERT_TRUE(answer);
    if (!c.opened) {
      EXPECT_EQ(*answer, tunnel::TunnelMessage(tunnel::TunnelMessage::Failed{
                             "you do not have permission to open connections through this computer"}));
      continue;
    }
    ASSERT_TRUE(answer->is<tunnel::TunnelMessage::Opened>());

    // The host's end of the connection waits in the listener; it closes when the session ends.
    pollfd waiting{target.listener.first.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    tavrik_net::tcp::Socket far_end(::accept4(target.listener.first.get(), nullptr, nullptr, SOCK_CLOEXEC));
    { auto leaving = std::move(*viewer); }  // the viewer leaves
    ASSERT_TRUE(host.next<ShareEvent::Ended>());
    pollfd closing{far_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&closing, 1, 10'000), 1);
    char byte;
    EXPECT_EQ(::recv(far_end.get(), &byte, 1, 0), 0);
  }
}

}  // namespace

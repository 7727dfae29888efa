// The host session's file transfers when the grant changes under them. Grants only grow during a
// session, so losing the files permission cannot happen through a viewer; the part that acts on
// it is driven here directly, over a real link on loopback.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "host_files.hpp"
#include "support/loopback.hpp"
#include "support/test_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace files = tavrik_proto::files;
namespace link = tavrik_net::link;
using files::FileMessage;
using tavrik_proto::session::Incoming;
using tavrik_session::share::HostFiles;
using tavrik_session::share::Permissions;
using tavrik_session::share::ShareEvent;
using TransferEvent = tavrik_session::transfer::TransferEvent;

using namespace tavrik_session::testing::bits;

link::LinkOptions options(link::Role role) {
  link::LinkOptions o;
  o.role = role;
  o.allow_cleartext = true;
  o.device_id = tavrik_session::testing::test_identity(role == link::Role::Host ? 0x48 : 0x51)->device_id;
  o.capabilities = role == link::Role::Host ? link::host_capabilities(true) : link::viewer_capabilities;
  return o;
}

// A host's HostFiles over one end of a link; the test plays the viewer on the other.
struct Files {
  tavrik_session::testing::TempFolder folder;
  std::shared_ptr<link::Link> host, viewer;
  tavrik_base::Receiver<ShareEvent> console;
  std::optional<HostFiles> files;

  Files() {
    auto [connecting, accepting] = tavrik_net::testing::transport_pair();
    std::thread viewer_side([&, t = std::move(connecting)]() mutable {
      auto opened = link::Link::open(std::move(t), options(link::Role::Client));
      if (opened) viewer = *opened;
    });
    auto opened = link::Link::open(std::move(accepting), options(link::Role::Host));
    viewer_side.join();
    if (!opened) ADD_FAILURE() << opened.error().text();
    if (!opened || !viewer) std::abort();  // nothing below can run without both ends
    host = *opened;
    auto [tx, rx] = tavrik_base::unbounded_channel<ShareEvent>();
    console = std::move(rx);
    files.emplace(host, std::move(tx), folder.path() / "downloads");
  }

  // The viewer sends a Files message and the host handles it.
  void from_viewer(FileMessage message) {
    ASSERT_TRUE(viewer->send(files::frame_file(message).value()));
    for (;;) {
      auto event = host->next_event(10s);
      ASSERT_TRUE(event && event->is<link::LinkEvent::Received>());
      if (auto* m = event->as<link::LinkEvent::Received>()->message.as<Incoming::Files>()) {
        return files->handle(std::move(m->message), false);
      }
    }
  }
  std::optional<FileMessage> to_viewer() {
    for (;;) {
      auto event = viewer->next_event(10s);
      if (!event || !event->is<link::LinkEvent::Received>()) return std::nullopt;
      if (auto* m = event->as<link::LinkEvent::Received>()->message.as<Incoming::Files>()) return m->message;
    }
  }
  // Forgets what the console was told so far.
  void console_heard() {
    while (console.try_recv()) {
    }
  }
  std::optional<TransferEvent> reported() {
    auto event = console.recv_for(10s);
    if (!event || !event->is<ShareEvent::Transfer>()) return std::nullopt;
    return event->as<ShareEvent::Transfer>()->event;
  }
};

TEST(HostFiles, LosingTheFilesPermissionEndsEveryTransferAndTellsTheViewerOfEach) {
  Files f;
  std::ofstream(f.folder.path() / "outgoing.txt") << "from the host";
  f.files->on_grant(Permissions{}, Permissions{VIEW_FILES});

  // The viewer sends a file and gets part of it through; the host offers one of its own.
  f.from_viewer(FileMessage::Offer{0, "incoming.bin", "", 10, 0});
  ASSERT_EQ(f.to_viewer(), FileMessage(FileMessage::Accept{0}));
  ASSERT_EQ(f.reported(), TransferEvent(TransferEvent::Started{false, 0, 10, "incoming.bin"}));
  f.from_viewer(FileMessage::Chunk{0, 0, {'h', 'e', 'l', 'l', 'o'}});
  ASSERT_TRUE(f.to_viewer());  // its confirmation
  f.files->offer(f.folder.path() / "outgoing.txt");
  auto offer = f.to_viewer();
  ASSERT_TRUE(offer && offer->is<FileMessage::Offer>());
  const auto outgoing = offer->id();
  f.console_heard();

  f.files->on_grant(Permissions{VIEW_FILES}, Permissions{VIEW});
  EXPECT_EQ(f.to_viewer(), FileMessage(FileMessage::Cancel{outgoing, ""}));
  EXPECT_EQ(f.to_viewer(), FileMessage(FileMessage::Cancel{0, ""}));
  EXPECT_EQ(f.reported(), TransferEvent(TransferEvent::Failed{outgoing, "outgoing.txt", "cancelled"}));
  EXPECT_EQ(f.reported(), TransferEvent(TransferEvent::Failed{0, "incoming.bin", "cancelled"}));
  EXPECT_FALSE(std::filesystem::exists(f.folder.path() / "downloads" / "incoming.bin"));
}

TEST(HostFiles, AGrantChangeThatLeavesFilesAloneEndsNothing) {
  Files f;
  std::ofstream(f.folder.path() / "outgoing.txt") << "from the host";
  f.files->on_grant(Permissions{}, Permissions{VIEW});
  f.files->offer(f.folder.path() / "outgoing.txt");
  auto offer = f.to_viewer();
  ASSERT_TRUE(offer && offer->is<FileMessage::Offer>());
  f.console_heard();
  f.files->on_grant(Permissions{VIEW}, Permissions{VIEW | Permissions::CLIPBOARD});
  // Still under way: only the end of the session ends it.
  f.files->end();
  EXPECT_EQ(f.reported(), TransferEvent(TransferEvent::Failed{offer->id(), "outgoing.txt", "the session ended"}));
}

}  // namespace

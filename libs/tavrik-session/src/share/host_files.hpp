#pragma once
// The file transfers of a host session, as its input loop drives them: offers from the console,
// the viewer's Files messages, the steady pumping of chunks, and the grant's files permission.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/share/events.hpp"

namespace tavrik_session::share {

class HostFiles {
 public:
  HostFiles(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events,
            std::filesystem::path downloads);

  // The grant changed from `before` to `now`.
  void on_grant(Permissions before, Permissions now);
  // The console offers a local file to the viewer.
  void offer(const std::filesystem::path& path);
  // The console cancels one transfer.
  void cancel(std::uint64_t id);
  // Moves whatever transfers are under way.
  void pump();
  // A Files message from the viewer.
  void handle(tavrik_proto::files::FileMessage message);
  // The session is over: every transfer ends, and the console is told.
  void end();

 private:
  std::shared_ptr<tavrik_net::link::Link> link_;
  tavrik_base::Sender<ShareEvent> events_;
  std::filesystem::path downloads_;
};

}  // namespace tavrik_session::share

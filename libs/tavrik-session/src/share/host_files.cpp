#include "host_files.hpp"

namespace tavrik_session::share {

HostFiles::HostFiles(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events,
                     std::filesystem::path downloads)
    : link_(std::move(link)), events_(std::move(events)), downloads_(std::move(downloads)) {}

void HostFiles::on_grant(Permissions, Permissions) {}

void HostFiles::offer(const std::filesystem::path& path) {
  (void)events_.send(ShareEvent::Transfer{
      transfer::TransferEvent::Failed{0, path.string(), "files cannot be sent from this computer yet"}});
}

void HostFiles::cancel(std::uint64_t) {}
void HostFiles::pump() {}
void HostFiles::handle(tavrik_proto::files::FileMessage) {}
void HostFiles::end() {}

}  // namespace tavrik_session::share

/*
 * Drives the host's side of file transfers. Each operation asks the shared `transfers_` state for
 * the steps to take, and passes them to `carry_out`, which performs them on the link. Every
 * transfer event it reports reaches the console wrapped as `ShareEvent::Transfer`. `end` bypasses
 * the link and only reports the endings to the console.
 */
#include "host_files.hpp"

#include <vector>

#include "tavrik-session/transfer/paths.hpp"
#include "transfer/carry_out.hpp"

namespace tavrik_session::share {

void carry_out(tavrik_net::link::Link& link, const tavrik_base::Sender<ShareEvent>& events,
               transfer::Actions actions) {
  // The callback borrows `events` by reference and discards each send's result, so a closed
  // console channel never stops the steps.
  transfer::carry_out(link, std::move(actions), [&](transfer::TransferEvent event) {
    (void)events.send(ShareEvent::Transfer{std::move(event)});
  });
}

HostFiles::HostFiles(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events,
                     std::filesystem::path downloads)
    : link_(std::move(link)), events_(std::move(events)), transfers_(transfer::Transfers::host(std::move(downloads))) {}

void HostFiles::on_grant(Permissions before, Permissions now) {
  // The transfers learn every permission change, including ones that grant files.
  transfers_.set_files_allowed(now.has(Permissions::FILES));
  // Cancelling happens only when files was held before and is gone now: before FILES and now
  // without it cancels all, while any other pair returns here.
  if (!before.has(Permissions::FILES) || now.has(Permissions::FILES)) return;
  // Ids from both directions are gathered first and cancelled afterwards, so no cancel runs while
  // `outgoing()` or `incoming()` is being walked.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, sending] : transfers_.outgoing()) ids.push_back(id);
  for (const auto& [id, receiving] : transfers_.incoming()) ids.push_back(id);
  for (const auto id : ids) carry_out(transfers_.cancel(id));
}

void HostFiles::offer(const std::filesystem::path& path) {
  auto actions = transfers_.offer(path, "");
  // When the offer is refused, nothing reaches the link; the console gets a `Failed` event with id
  // 0 and the tidied path instead.
  if (!actions) {
    (void)events_.send(
        ShareEvent::Transfer{transfer::TransferEvent::Failed{0, transfer::tidy(path), std::move(actions.error())}});
    return;
  }
  carry_out(std::move(*actions));
}

void HostFiles::cancel(std::uint64_t id) { carry_out(transfers_.cancel(id)); }

void HostFiles::pump() {
  // When nothing is busy, the pump is skipped altogether.
  if (transfers_.busy()) carry_out(transfers_.pump());
}

void HostFiles::handle(tavrik_proto::files::FileMessage message, bool session_over) {
  using M = tavrik_proto::files::FileMessage;
  const bool under_way = message.is<M::Chunk>() || message.is<M::Ready>() || message.is<M::Done>() || message.is<M::Cancel>();
  if (session_over && !under_way) return;
  carry_out(transfers_.handle(std::move(message)));
}

void HostFiles::end() {
  // These endings go to the console only; nothing is queued on the link.
  for (auto& event : transfers_.end_everything()) (void)events_.send(ShareEvent::Transfer{std::move(event)});
}

}  // namespace tavrik_session::share

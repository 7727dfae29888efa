// The receiving half: taking an offer under a safe, unused name, writing the chunks in order and
// keeping the file only when its length and digest match at Done.

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-session/transfer/paths.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "state/files.hpp"
#include "transfer/file_io.hpp"
#include "transfer/texts.hpp"

namespace tavrik_session::transfer {

using Message = FileMessage;

namespace {

constexpr std::uint64_t last_numbered = 9999;

struct Created {
  fs::path path;
  tavrik_base::Fd fd;
};

// The first of `name`, "name (2)" … "name (9999)" that nothing occupies in `folder`, created there
// new; then one with the current time as the number. A file created by someone else between two
// tries is never opened: creation itself is the check, and it fails on anything that exists,
// a dangling symbolic link included.
std::expected<Created, std::string> create_unused(const fs::path& folder, const std::string& name) {
  auto attempt = [&](const std::string& candidate) -> std::expected<std::optional<Created>, std::string> {
    fs::path path = folder / candidate;
    auto fd = io::create_new(path);
    if (fd) return Created{std::move(path), std::move(*fd)};
    if (fd.error().code == EEXIST) return std::nullopt;
    return std::unexpected(fmt::format("{} could not be created: {}", tidy(path), fd.error().text()));
  };
  for (std::uint64_t n = 1; n <= last_numbered; ++n) {
    auto made = attempt(n == 1 ? name : numbered_name(name, n));
    if (!made) return std::unexpected(made.error());
    if (*made) return std::move(**made);
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path path = folder / numbered_name(name, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  auto fd = io::create_new(path);
  if (!fd) return std::unexpected(fmt::format("{} could not be created: {}", tidy(path), fd.error().text()));
  return Created{std::move(path), std::move(*fd)};
}

}  // namespace

void Transfers::on_offer(Message::Offer m, Actions& out) {
  auto refuse = [&](std::string detail) { out.emplace_back(TransferAction::Send{Message::Cancel{m.id, std::move(detail)}}); };
  fetches_.erase(m.id);
  fs::path target = downloads_;
  if (viewer_side_) {
    if (!accept_files_) return refuse("this machine is set not to accept files");
  } else {
    if (!files_allowed_) return refuse("you do not have permission to put files on this computer");
    if (auto into = tavrik_base::trim(m.into); !into.empty() && io::is_folder(fs::path(into))) target = fs::path(into);
  }

  // A second offer under an id still arriving replaces it; what had arrived is unchecked and goes.
  if (auto it = incoming_.find(m.id); it != incoming_.end()) {
    std::string earlier = it->second.name;
    abandon(m.id);
    out.emplace_back(TransferAction::Report{TransferEvent::Failed{m.id, std::move(earlier), std::string(texts::offered_again)}});
  }
  if (incoming_.size() >= max_transfers) return refuse(std::string(texts::too_many));

  if (auto made = io::create_folders(target); !made) {
    return refuse(fmt::format("{} could not be created: {}", tidy(target), made.error().text()));
  }
  auto created = create_unused(target, clean_name(m.name));
  if (!created) return refuse(std::move(created.error()));

  std::string name = tidy(created->path.filename());
  incoming_.emplace(m.id, Receiving{name, std::move(created->path), m.size, 0, {}, std::move(created->fd)});
  out.emplace_back(TransferAction::Send{Message::Accept{m.id}});
  out.emplace_back(TransferAction::Report{TransferEvent::Started{false, m.id, m.size, std::move(name)}});
  if (m.size == 0) out.emplace_back(TransferAction::Send{Message::Ready{m.id, 0}});
}

void Transfers::fail_incoming(std::uint64_t id, std::string text, Actions& out) {
  std::string name = incoming_.at(id).name;
  abandon(id);
  out.emplace_back(TransferAction::Send{Message::Cancel{id, text}});
  out.emplace_back(TransferAction::Report{TransferEvent::Failed{id, std::move(name), std::move(text)}});
}

void Transfers::on_chunk(Message::Chunk m, Actions& out) {
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) return;
  Receiving& r = it->second;
  if (m.offset != r.received) {
    return fail_incoming(m.id, fmt::format("the file arrived out of order: expected byte {} and got byte {}", r.received, m.offset), out);
  }
  const std::uint64_t end = m.data.size() > UINT64_MAX - m.offset ? UINT64_MAX : m.offset + m.data.size();
  if (end > r.size) return fail_incoming(m.id, "more bytes arrived than the file was said to have", out);
  if (auto written = state::write_all(r.file.get(), tavrik_base::as_text(m.data)); !written) {
    return fail_incoming(m.id, fmt::format("could not be written: {}", written.error().text()), out);
  }
  r.digest.update(m.data);
  r.received = end;
  out.emplace_back(TransferAction::Send{Message::Ready{m.id, r.received}});
  out.emplace_back(TransferAction::Report{TransferEvent::Progress{m.id, r.received, r.size}});
}

void Transfers::on_done(const Message::Done& m, Actions& out) {
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) return;
  Receiving r = std::move(it->second);
  incoming_.erase(it);
  r.file.reset();
  auto fail = [&](std::string text) {
    (void)::unlink(r.path.c_str());
    out.emplace_back(TransferAction::Report{TransferEvent::Failed{m.id, std::move(r.name), std::move(text)}});
  };
  if (r.received != r.size) return fail(fmt::format("the file ended early: {} of {} bytes", r.received, r.size));
  if (r.digest.finish() != m.digest) return fail("what arrived is not what was sent, so it was deleted");
  out.emplace_back(TransferAction::Report{TransferEvent::Finished{false, m.id, std::move(r.name), tidy(r.path)}});
}

}  // namespace tavrik_session::transfer

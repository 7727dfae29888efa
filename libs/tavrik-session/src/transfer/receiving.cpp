// The receiving half: taking an offer under a safe, unused name, writing the chunks in order into
// a file that has no name yet, and naming it only when its length and digest match at Done.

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

// The n-th name to try: the name itself first, then "name (2)" … "name (9999)", then one with the
// current time as the number.
std::string candidate(const std::string& name, std::uint64_t n) {
  if (n == 1) return name;
  if (n <= last_numbered) return numbered_name(name, n);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return numbered_name(name, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

// Why the folder a sender named cannot take its file. A file put anywhere else would be one the
// sender believes is where it asked, so the offer is refused instead.
std::optional<std::string> unusable_folder(std::string_view into) {
  auto folder = io::folder_at(fs::path(into));
  if (folder && *folder) return std::nullopt;
  if (folder) return fmt::format("{} is not a folder on this computer", into);
  if (folder.error().code == ENOENT || folder.error().code == ENOTDIR) {
    return fmt::format("there is no folder {} on this computer", into);
  }
  return fmt::format("{} could not be looked at on this computer: {}", into, folder.error().text());
}

// Why `folder`, which takes names up to `limit`, cannot take a file called `name`.
std::optional<std::string> name_too_long(const fs::path& folder, const std::optional<io::NameLimit>& limit,
                                         std::string_view name) {
  if (!limit || io::name_length(name, *limit) <= limit->most) return std::nullopt;
  return fmt::format("its name is too long for {}, which takes names of at most {} {}", tidy(folder), limit->most,
                     limit->utf16 ? "characters" : "bytes");
}

}  // namespace

void Transfers::on_offer(Message::Offer m, Actions& out) {
  // The file asked for with `fetch` that this offer brings, if it is one.
  const bool fetched = fetches_.erase(m.id) != 0;
  // `here`: the reason lies in this machine's folder, not in what the sender asked.
  auto refuse = [&](std::string detail, bool here = false) {
    out.emplace_back(TransferAction::Send{Message::Cancel{m.id, detail}});
    // The person at the viewer is told of a file that was offered and not taken, which would
    // otherwise pass in silence. The person at the host hears of the refusals its own downloads
    // folder causes (a name it cannot hold, a folder it cannot make), not of what the viewer asked
    // for and may not have, which the viewer is told.
    if (!viewer_side_ && !here) return;
    if (!fetched) detail = "refused: " + detail;
    out.emplace_back(TransferAction::Report{TransferEvent::Failed{m.id, clean_name(m.name), std::move(detail)}});
  };
  fs::path target = downloads_;
  if (viewer_side_) {
    if (!accept_files_) return refuse("this machine is set not to accept files");
  } else {
    if (!files_allowed_) return refuse("you do not have permission to put files on this computer");
    if (auto into = tavrik_base::trim(m.into); !into.empty()) {
      if (auto unusable = unusable_folder(into)) return refuse(std::move(*unusable));
      target = fs::path(into);
    }
  }

  // A second offer under an id still arriving replaces it; what had arrived is unchecked and goes.
  if (auto it = incoming_.find(m.id); it != incoming_.end()) {
    std::string earlier = it->second.name;
    abandon(m.id);
    out.emplace_back(TransferAction::Report{TransferEvent::Failed{m.id, std::move(earlier), std::string(texts::offered_again)}});
  }
  if (incoming_.size() >= max_transfers) return refuse(std::string(texts::too_many));

  if (auto made = io::create_folders(target); !made) {
    return refuse(fmt::format("{} could not be created: {}", tidy(target), made.error().text()), true);
  }
  const std::string cleaned = clean_name(m.name);
  auto path = choose_path(target, cleaned);
  if (!path) return refuse(std::move(path.error()), true);
  auto created = io::create_unnamed(target);
  if (!created) return refuse(fmt::format("{} could not be created: {}", tidy(*path), created.error().text()), true);

  std::string name = tidy(path->filename());
  incoming_.emplace(m.id, Receiving{name, std::move(*path), cleaned, m.size, 0, {}, std::move(created->fd),
                                    std::move(created->temporary)});
  out.emplace_back(TransferAction::Send{Message::Accept{m.id}});
  out.emplace_back(TransferAction::Report{TransferEvent::Started{false, m.id, m.size, std::move(name)}});
  // An empty file, like the last bytes of any other, is confirmed only once it is kept (at Done).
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
  // The confirmation that completes the file waits for its Done: the sender calls a file sent once
  // every byte is confirmed, and it is not kept until its digest matched and it has its name.
  if (r.received < r.size) out.emplace_back(TransferAction::Send{Message::Ready{m.id, r.received}});
  out.emplace_back(TransferAction::Report{TransferEvent::Progress{m.id, r.received, r.size}});
}

void Transfers::on_done(const Message::Done& m, Actions& out) {
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) return;
  Receiving r = std::move(it->second);
  incoming_.erase(it);
  // The sender learns either way: the file kept is confirmed whole, one not kept is cancelled with
  // why, so that neither side calls a file sent that this side does not have.
  auto fail = [&](std::string text) {
    r.file.reset();  // a file with no name goes with its last descriptor
    if (!r.temporary.empty()) (void)::unlink(r.temporary.c_str());
    out.emplace_back(TransferAction::Send{Message::Cancel{m.id, text}});
    // Made before it is queued: built in place, GCC 12 warns that another alternative of the event
    // may be used uninitialised.
    TransferEvent failed = TransferEvent::Failed{m.id, std::move(r.name), std::move(text)};
    out.emplace_back(TransferAction::Report{std::move(failed)});
  };
  if (r.received != r.size) return fail(fmt::format("the file ended early: {} of {} bytes", r.received, r.size));
  if (r.digest.finish() != m.digest) return fail("what arrived is not what was sent, so it was deleted");
  auto saved = name_received(r);
  if (!saved) return fail(std::move(saved.error()));
  out.emplace_back(TransferAction::Send{Message::Ready{m.id, r.size}});
  out.emplace_back(TransferAction::Report{TransferEvent::Finished{false, m.id, tidy(saved->filename()), tidy(*saved)}});
}

bool Transfers::promised(const fs::path& path) const {
  for (const auto& [id, receiving] : incoming_) {
    if (receiving.path == path) return true;
  }
  return false;
}

std::expected<fs::path, std::string> Transfers::choose_path(const fs::path& folder, const std::string& name) const {
  // A name another transfer into the same folder is to have counts as taken, so that two files
  // of one name arriving at once are told apart from the start. The one chosen is made there and
  // removed at once: a folder that refuses the name (characters its file system cannot hold, say)
  // refuses it now, before any byte moves, rather than when the file is named after the last.
  const auto limit = io::name_limit(folder);
  for (std::uint64_t n = 1;; ++n) {
    fs::path path = folder / candidate(name, n);
    if (n <= last_numbered && (io::taken(path) || promised(path))) continue;
    if (auto too_long = name_too_long(folder, limit, path.filename().native())) {
      return std::unexpected(std::move(*too_long));
    }
    auto tried = io::try_name(path);
    if (tried || (n > last_numbered && tried.error().code == EEXIST)) return path;
    if (tried.error().code != EEXIST) {
      return std::unexpected(fmt::format("{} could not be created: {}", tidy(path), tried.error().text()));
    }
  }
}

std::expected<fs::path, std::string> Transfers::name_received(Receiving& r) const {
  // The name chosen at the offer, unless something took it meanwhile: then the first one that is
  // free now and not another arriving file's, and that the folder takes. Naming is the check, and
  // it never replaces what is there, a dangling link included.
  const fs::path folder = r.path.parent_path();
  std::optional<io::NameLimit> limit;  // looked up once a number is added
  fs::path path = r.path;
  for (std::uint64_t n = 0;;) {
    auto named = io::give_name(r.file.get(), r.temporary, path);
    if (named) return path;
    if (named.error().code != EEXIST || n > last_numbered) {
      return std::unexpected(fmt::format("{} could not be created: {}", tidy(path), named.error().text()));
    }
    if (n == 0) limit = io::name_limit(folder);
    do {
      path = folder / candidate(r.base_name, ++n);
    } while (n <= last_numbered && promised(path));
    if (auto too_long = name_too_long(folder, limit, path.filename().native())) {
      return std::unexpected(std::move(*too_long));
    }
  }
}

}  // namespace tavrik_session::transfer

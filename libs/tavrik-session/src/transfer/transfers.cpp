// The state shared by both directions, the sending half, cancelling and the end of a session.

#include "tavrik-session/transfer/transfers.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "tavrik-session/transfer/paths.hpp"
#include "transfer/file_io.hpp"
#include "transfer/texts.hpp"

namespace tavrik_session::transfer {

using Message = FileMessage;

// The ids this side hands out start at `first_id` and come from take_id(); `viewer_side_` and
// `accept_files_` are kept exactly as given.
Transfers::Transfers(fs::path downloads, std::uint64_t first_id, bool viewer_side, bool accept_files)
    : downloads_(std::move(downloads)), next_id_(first_id), viewer_side_(viewer_side), accept_files_(accept_files) {}

// The host numbers its own transfers from 1 and always accepts files; on_get does not refuse it
// for being the viewer.
Transfers Transfers::host(fs::path downloads) { return Transfers(std::move(downloads), 1, false, true); }

// The viewer numbers its transfers from 0, and on_get answers every Get it receives with
// texts::cannot_browse.
Transfers Transfers::viewer(fs::path downloads, bool accept_files) {
  return Transfers(std::move(downloads), 0, true, accept_files);
}

Transfers::~Transfers() {
  // Files still arriving have no name, or only their hidden one.
  for (const auto& [id, receiving] : incoming_) {
    // An empty `temporary` means the file never had a name, so closing it when `incoming_` is
    // destroyed deletes it; only a named temporary needs unlinking.
    if (!receiving.temporary.empty()) (void)::unlink(receiving.temporary.c_str());
  }
}

namespace {

// Why a file cannot be sent. An owner's offer of a folder gets advice; a fetch refusal does not.
std::string refusal(std::string_view shown, const io::SourceError& e, bool advise) {
  using Step = io::SourceError::Step;
  // Each failing step gets its own wording after the shown path; NotRegular leaves the switch and
  // takes the shared text, giving for example "data.bin is not a regular file".
  switch (e.step) {
    case Step::Open: return fmt::format("{} could not be opened: {}", shown, e.error.text());
    case Step::Metadata: return fmt::format("{} could not be read: {}", shown, e.error.text());
    case Step::Folder:
      return advise ? fmt::format("{} is a folder. Folders are not transferred whole yet; send the files in it.", shown)
                    : fmt::format("{} is a folder", shown);
    case Step::NotRegular: break;
  }
  return fmt::format("{} {}", shown, texts::not_regular);
}

}  // namespace

// Refused before the file is touched when `max_transfers` sends are already under way. On success
// the actions are the Offer to the peer, then a Started report; no chunk moves until the peer's
// Accept.
std::expected<Actions, std::string> Transfers::offer(const fs::path& path, std::string_view into) {
  if (outgoing_.size() >= max_transfers) return std::unexpected(std::string(texts::too_many));
  auto source = io::open_source(path);
  if (!source) return std::unexpected(refusal(tidy(path), source.error(), true));
  Actions out;
  start_sending(take_id(), offered_name(path), std::string(into), std::move(*source), out);
  return out;
}

// Any transfer already under this id is dropped first, since a repeated Get reuses its id, which
// frees its share of the window. The last field captures chunks_out_, so every chunk queued before
// this Offer has a lower serial, which on_accept relies on. `name` is copied into the record and
// only then moved into the report, so these two lines must stay in this order.
void Transfers::start_sending(std::uint64_t id, std::string name, std::string into, io::Source source, Actions& out) {
  drop_outgoing(id);
  outgoing_.emplace(id, Sending{name, source.size, 0, 0, {}, std::move(source.fd), false, chunks_out_});
  out.emplace_back(TransferAction::Send{Message::Offer{id, name, std::move(into), source.size, source.modified}});
  out.emplace_back(TransferAction::Report{TransferEvent::Started{true, id, source.size, std::move(name)}});
}

// A listing keeps no state here: the Listing that answers it is reported as it arrives, carrying
// the id.
Actions Transfers::browse(std::string folder) {
  Actions out;
  out.emplace_back(TransferAction::Send{Message::ListRequest{take_id(), std::move(folder)}});
  return out;
}

// The path is kept under the id so that a Cancel refusing the fetch can be reported with what was
// asked for.
Actions Transfers::fetch(std::string path) {
  const std::uint64_t id = take_id();
  fetches_.emplace(id, path);
  Actions out;
  out.emplace_back(TransferAction::Send{Message::Get{id, std::move(path)}});
  return out;
}

// The ids are copied first because send_chunks can erase from `outgoing_` (a failed read, or a
// transfer that finishes), which would break iteration over the map itself.
Actions Transfers::pump() {
  Actions out;
  std::vector<std::uint64_t> ids;
  ids.reserve(outgoing_.size());
  for (const auto& [id, sending] : outgoing_) ids.push_back(id);
  for (auto id : ids) send_chunks(id, out);
  return out;
}

// Sends chunks until the transfer is unaccepted, done, out of window or failed. The entry is
// looked up again each round because finish_confirmed and drop_outgoing erase entries. An empty
// file goes straight to Done with an end of 0.
void Transfers::send_chunks(std::uint64_t id, Actions& out) {
  for (;;) {
    auto it = outgoing_.find(id);
    if (it == outgoing_.end() || !it->second.accepted) return;
    Sending& s = it->second;
    if (s.done) return;
    if (s.sent >= s.size) {
      // Done goes out behind the last chunk at once; the file is sent only once the receiver has
      // confirmed all of it, which it does for the last bytes once it has checked and named it.
      s.done = true;
      in_flight_.push_back({.id = id, .end = s.size, .serial = chunks_out_++, .done = true});
      out.emplace_back(TransferAction::Send{Message::Done{id, s.digest.finish()}});
      finish_confirmed(out);
      return;
    }
    // The window is checked before each chunk, with a different limit while files are also
    // arriving. Because the test is strict, a chunk still goes when unconfirmed bytes equal the
    // limit, so the total can pass it by up to one chunk.
    if (unconfirmed_bytes_ > (incoming_.empty() ? window_bytes : window_bytes_receiving)) return;

    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(s.size - s.sent, chunk_size));
    std::vector<std::uint8_t> data(length);
    auto got = io::read_full(s.file.get(), data);
    // A short read means the file shrank after it was measured. The name is moved out before
    // drop_outgoing erases the record `s` refers to, and the same detail goes to the peer and to
    // the owner.
    if (!got || *got < length) {
      std::string detail = got ? std::string(texts::changed) : fmt::format("could not be read: {}", got.error().text());
      std::string name = std::move(s.name);
      drop_outgoing(id);
      out.emplace_back(TransferAction::Send{Message::Cancel{id, detail}});
      out.emplace_back(TransferAction::Report{TransferEvent::Failed{id, std::move(name), std::move(detail)}});
      return;
    }
    s.digest.update(data);
    // The offset is taken before `sent` advances. The in-flight entry records the chunk's end so
    // on_ready can match an acknowledged total to it, and its bytes count against the window until
    // they are confirmed.
    const std::uint64_t offset = s.sent;
    s.sent += length;
    in_flight_.push_back({.id = id, .end = s.sent, .serial = chunks_out_++, .bytes = length});
    unconfirmed_bytes_ += length;
    out.emplace_back(TransferAction::SendChunk{id, offset, std::move(data)});
  }
}

Actions Transfers::handle(FileMessage message) {
  Actions out;
  // `accepted_last_` is cleared on every message and set again only by an Accept. This tells
  // on_ready whether an Accept for the same id was the message just before it.
  const std::optional<std::uint64_t> accepted_last = std::exchange(accepted_last_, std::nullopt);
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Message::ListRequest>) {
          on_list_request(m, out);
        } else if constexpr (std::is_same_v<M, Message::Listing>) {
          out.emplace_back(TransferAction::Report{TransferEvent::Listing{std::move(m.path), std::move(m.entries),
                                                                         m.truncated, std::move(m.error), m.id}});
        } else if constexpr (std::is_same_v<M, Message::Get>) {
          on_get(m, out);
        } else if constexpr (std::is_same_v<M, Message::Offer>) {
          on_offer(std::move(m), out);
        } else if constexpr (std::is_same_v<M, Message::Accept>) {
          on_accept(m, out);
          accepted_last_ = m.id;
        } else if constexpr (std::is_same_v<M, Message::Chunk>) {
          on_chunk(std::move(m), out);
        } else if constexpr (std::is_same_v<M, Message::Ready>) {
          on_ready(m, accepted_last == m.id, out);
        } else if constexpr (std::is_same_v<M, Message::Done>) {
          on_done(m, out);
        } else {
          // Any variant alternative not handled above fails to compile here instead of being
          // silently ignored.
          static_assert(std::is_same_v<M, Message::Cancel>);
          on_cancel(std::move(m), out);
        }
      },
      std::move(message.value));
  return out;
}

void Transfers::on_accept(const Message::Accept& m, Actions& out) {
  if (auto it = outgoing_.find(m.id); it != outgoing_.end()) {
    it->second.accepted = true;
    // The receiver read our Offer, so it has read every chunk queued before it.
    std::size_t before = 0;
    while (before < in_flight_.size() && in_flight_[before].serial < it->second.offered_after) ++before;
    // Example: with in-flight serials 3, 4 and 7 and an `offered_after` of 5, the first two
    // entries are confirmed.
    confirm_through(before);
    finish_confirmed(out);
  }
  // Pumped even for an unknown id, because confirmations may have opened the window for other
  // transfers.
  auto more = pump();
  std::move(more.begin(), more.end(), std::back_inserter(out));
}

void Transfers::on_ready(const Message::Ready& m, bool right_after_accept, Actions& out) {
  if (m.upto == 0 && right_after_accept) {
    // An empty file's, sent with its Accept: the receiver may not have read what is queued since.
    for (auto& f : in_flight_) {
      // Only this empty file's Done marker is vouched for. It leaves the line once everything
      // ahead of it is confirmed, since confirm_through(0) pops only vouched entries at the front.
      if (f.id == m.id && f.done && f.end == 0 && !f.dropped) f.vouched = true;
    }
    confirm_through(0);
  } else {
    // The last chunk of this transfer that the total covers (an empty file's Done, for a total of
    // none sent once it was kept); it and everything before it arrived.
    for (std::size_t i = in_flight_.size(); i-- > 0;) {
      if (in_flight_[i].id == m.id && in_flight_[i].end <= m.upto) {
        confirm_through(i + 1);
        break;
      }
    }
  }
  if (auto it = outgoing_.find(m.id); it != outgoing_.end()) {
    Sending& s = it->second;
    // Clamped to what was sent, so a larger total never reports more progress than that.
    s.acked = std::min(m.upto, s.sent);
    out.emplace_back(TransferAction::Report{TransferEvent::Progress{m.id, s.acked, s.size}});
  }
  finish_confirmed(out);
  auto more = pump();
  std::move(more.begin(), more.end(), std::back_inserter(out));
}

// Callers pass at most in_flight_.size(). Dropped entries carry 0 bytes, so popping them leaves
// the counter unchanged.
void Transfers::confirm_through(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    unconfirmed_bytes_ -= in_flight_.front().bytes;
    in_flight_.pop_front();
  }
  while (!in_flight_.empty() && in_flight_.front().vouched) in_flight_.pop_front();
}

// Finished is reported only for a transfer whose Done went out and whose own live entries are all
// confirmed; dropped entries left under a reused id do not hold it back.
void Transfers::finish_confirmed(Actions& out) {
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    const std::uint64_t id = it->first;
    // Its Done is confirmed once nothing of it is in flight.
    if (!it->second.done ||
        std::ranges::any_of(in_flight_, [&](const InFlight& f) { return f.id == id && !f.dropped; })) {
      ++it;
      continue;
    }
    out.emplace_back(TransferAction::Report{TransferEvent::Finished{true, id, std::move(it->second.name), {}}});
    it = outgoing_.erase(it);
  }
}

// Sums the bytes in line up to the last live Done marker. Example: a 100-byte chunk, a Done, then
// a 50-byte chunk give 100; with no live Done the result is 0.
std::uint64_t Transfers::owed() const {
  std::uint64_t before = 0, owed = 0;
  for (const auto& f : in_flight_) {
    before += f.bytes;
    if (f.done && !f.dropped) owed = before;
  }
  return owed;
}

// True while any sent transfer is still waiting for the receiver to confirm its Done.
bool Transfers::confirming() const {
  return std::ranges::any_of(outgoing_, [](const auto& entry) { return entry.second.done; });
}

void Transfers::drop_outgoing(std::uint64_t id) {
  outgoing_.erase(id);
  // Chunks of a cancelled transfer may never be confirmed; they must not hold the window shut. The
  // receiver may not have read them yet, though, so they stay in line for a Done vouched for
  // behind them, until a confirmation of something later shows it has.
  for (auto& f : in_flight_) {
    if (f.id != id) continue;
    // Subtracting the bytes reopens the window now; zeroing them keeps confirm_through from
    // subtracting them a second time.
    unconfirmed_bytes_ -= std::exchange(f.bytes, 0);
    f.dropped = true;
    f.vouched = false;
  }
}

// Looks for the id among sends, receipts and fetches, in that order. A Cancel matching none of
// them, such as one that crosses a transfer that already finished, reports nothing. An empty
// detail becomes texts::peer_cancelled.
void Transfers::on_cancel(Message::Cancel m, Actions& out) {
  std::string name;
  bool existed = false;
  if (auto it = outgoing_.find(m.id); it != outgoing_.end()) {
    name = it->second.name;
    existed = true;
  } else if (auto in = incoming_.find(m.id); in != incoming_.end()) {
    name = in->second.name;
  } else if (auto asked = fetches_.find(m.id); asked != fetches_.end()) {
    // A refused fetch: the only word the owner gets of why.
    name = std::move(asked->second);
    fetches_.erase(asked);
    existed = true;
  }
  drop_outgoing(m.id);
  // For a receipt the id is found here: abandon deletes what had arrived and reports that the
  // transfer existed.
  existed = abandon(m.id) || existed;
  if (!existed) return;
  std::string error = m.detail.empty() ? std::string(texts::peer_cancelled) : std::move(m.detail);
  out.emplace_back(TransferAction::Report{TransferEvent::Failed{m.id, std::move(name), std::move(error)}});
}

// Refusals are checked in this order: this side is the viewer, files are not allowed, too many
// sends (a repeated id does not count, since start_sending replaces it), then the file itself,
// without folder advice. Each refusal is a Cancel carrying the reason.
void Transfers::on_get(const Message::Get& m, Actions& out) {
  auto refuse = [&](std::string detail) { out.emplace_back(TransferAction::Send{Message::Cancel{m.id, std::move(detail)}}); };
  if (viewer_side_) return refuse(std::string(texts::cannot_browse));
  if (!files_allowed_) return refuse(std::string(texts::no_permission_to_use));
  if (outgoing_.size() >= max_transfers && !outgoing_.contains(m.id)) return refuse(std::string(texts::too_many));
  auto source = io::open_source(m.path);
  if (!source) return refuse(refusal(m.path, source.error(), false));
  start_sending(m.id, offered_name(m.path), {}, std::move(*source), out);
}

// A local cancel. A send whose Done already went out cannot be cancelled and yields nothing;
// neither do an unknown id or a pending fetch. The Cancel goes out with no detail, which the peer
// reports as texts::peer_cancelled.
Actions Transfers::cancel(std::uint64_t id) {
  std::string name;
  if (auto it = outgoing_.find(id); it != outgoing_.end()) {
    if (it->second.done) return {};
    name = it->second.name;
  } else if (auto in = incoming_.find(id); in != incoming_.end()) {
    name = in->second.name;
  }
  const bool was_sending = outgoing_.contains(id);
  drop_outgoing(id);
  const bool was_receiving = abandon(id);
  if (!was_sending && !was_receiving) return {};
  Actions out;
  out.emplace_back(TransferAction::Send{Message::Cancel{id, {}}});
  out.emplace_back(TransferAction::Report{TransferEvent::Failed{id, std::move(name), "cancelled"}});
  return out;
}

// Every send, fetch and receipt becomes a Failed event, and all window accounting is reset.
// Receipts are taken one at a time from the front because abandon erases each one; the name is
// moved out before that happens.
std::vector<TransferEvent> Transfers::end_everything() {
  std::vector<TransferEvent> events;
  for (auto& [id, sending] : outgoing_) {
    std::string why(sending.done ? unconfirmed_at_end : "the session ended");
    events.emplace_back(TransferEvent::Failed{id, std::move(sending.name), std::move(why)});
  }
  outgoing_.clear();
  for (auto& [id, path] : fetches_) events.emplace_back(TransferEvent::Failed{id, std::move(path), "the session ended"});
  fetches_.clear();
  in_flight_.clear();
  unconfirmed_bytes_ = 0;
  while (!incoming_.empty()) {
    const std::uint64_t id = incoming_.begin()->first;
    std::string name = std::move(incoming_.begin()->second.name);
    abandon(id);
    events.emplace_back(TransferEvent::Failed{id, std::move(name), "the session ended before the file was complete"});
  }
  return events;
}

bool Transfers::abandon(std::uint64_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return false;
  // The path is moved out before the erase destroys the record, and unlinked only after the file
  // has been closed; an empty path is the unnamed case.
  const fs::path temporary = std::move(it->second.temporary);
  incoming_.erase(it);  // closing a file that has no name is all it takes to delete it
  if (!temporary.empty()) (void)::unlink(temporary.c_str());
  return true;
}

}  // namespace tavrik_session::transfer

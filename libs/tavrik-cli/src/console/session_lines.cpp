/*
 * Builds the console lines for file transfer and port forwarding events and for counts of messages
 * that were left out. Names, paths and error texts from an event go through printable before they
 * are placed in a line. The builders return lines without printing; print_transfer and
 * print_tunnel write them one console::line call at a time, so another thread's output can fall
 * between the lines of one event.
 */
#include "session_lines.hpp"

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-cli/console.hpp"

namespace tavrik::connect {
namespace {

using format::printable;
using tavrik_session::transfer::TransferEvent;
using tavrik_session::tunnel::TunnelEvent;

std::vector<std::string> listing_lines(const TransferEvent::Listing& listing) {
  // A failed listing is a single line naming the folder and the error, with no entries and no
  // blank line after it.
  if (!listing.error.empty()) return {fmt::format("  {}: {}", printable(listing.folder), printable(listing.error))};
  // An empty folder stands for the other machine's drives.
  std::vector<std::string> lines{listing.folder.empty() ? std::string("THIS COMPUTER") : printable(listing.folder)};
  for (const auto& entry : listing.entries) {
    // Both kinds fill a 12-character column, folders with "<folder>" on the left and files with
    // their size pushed right, so the names line up.
    const std::string first = entry.is_dir ? format::pad_right("<folder>", 12) : format::pad_left(human_size(entry.size), 12);
    lines.push_back(fmt::format("  {} {}", first, printable(entry.name)));
  }
  if (listing.truncated) lines.emplace_back("  ... and more, not all of it was listed");
  // The empty line sets the listing apart from the output that follows.
  lines.emplace_back();
  return lines;
}

// 12480 as "12,480".
std::string grouped_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // From the right end, a comma goes in every three digits while more than three remain before it:
  // 1234567 becomes 1234,567 then 1,234,567.
  for (std::size_t at = digits.size(); at > 3;) {
    at -= 3;
    digits.insert(at, 1, ',');
  }
  return digits;
}

}  // namespace

std::string not_shown_line(const tavrik_session::NotShown& not_shown, std::string_view peer) {
  using tavrik_session::Unshown;
  const std::uint64_t n = not_shown.count;
  const auto one = tavrik_base::agreeing;
  std::string what;
  // Only chat and notices name the peer; a value outside these cases leaves what empty.
  switch (not_shown.what) {
    case Unshown::chat: what = fmt::format("{} from {}", one(n, "chat line", "chat lines"), peer); break;
    case Unshown::notices: what = fmt::format("{} from {}", one(n, "notice", "notices"), peer); break;
    case Unshown::files: what = one(n, "file transfer message", "file transfer messages"); break;
    case Unshown::forwarding: what = one(n, "port forwarding message", "port forwarding messages"); break;
    case Unshown::input_trace: what = one(n, "traced input event", "traced input events"); break;
    case Unshown::connections: what = one(n, "message about connections", "messages about connections"); break;
    case Unshown::permissions: what = one(n, "earlier permission change", "earlier permission changes"); break;
    case Unshown::recording: what = one(n, "earlier recording notice", "earlier recording notices"); break;
  }
  return fmt::format("  ... {} {} {} not shown", grouped_digits(n), what, one(n, "was", "were"));
}

std::vector<std::string> with_superseded(std::uint64_t superseded, tavrik_session::Unshown what, std::string line,
                                         std::string_view peer) {
  // When messages were superseded, their count comes as a summary line before the line itself.
  if (superseded == 0) return {std::move(line)};
  return {not_shown_line({what, superseded}, peer), std::move(line)};
}

std::vector<std::string> transfer_lines(const TransferEvent& event) {
  struct Lines {
    std::vector<std::string> operator()(const TransferEvent::Listing& e) const { return listing_lines(e); }
    std::vector<std::string> operator()(const TransferEvent::Started& e) const {
      return {fmt::format("  {} {} ({})", e.outgoing ? "sending" : "receiving", printable(e.name), human_size(e.size))};
    }
    // Progress gives no lines, so print_transfer writes nothing for it.
    std::vector<std::string> operator()(const TransferEvent::Progress&) const { return {}; }
    std::vector<std::string> operator()(const TransferEvent::Finished& e) const {
      if (e.outgoing) return {fmt::format("  sent {}", printable(e.name))};
      return {fmt::format("  received {} -> {}", printable(e.name), printable(e.saved))};
    }
    std::vector<std::string> operator()(const TransferEvent::Failed& e) const {
      // A refusal to send a file of ours already names it ("{path} could not be opened: …").
      if (!e.name.empty() && e.error.starts_with(e.name)) return {"  " + printable(e.error)};
      return {fmt::format("  {}: {}", printable(e.name), printable(e.error))};
    }
  };
  return std::visit(Lines{}, event.value);
}

std::vector<std::string> tunnel_lines(const TunnelEvent& event) {
  struct Lines {
    std::string operator()(const TunnelEvent::Listening& e) const {
      return fmt::format("  forwarding {} -> {} on the other machine", printable(e.local), printable(e.target));
    }
    std::string operator()(const TunnelEvent::ProgramConnected& e) const {
      return fmt::format("  a program connected through to {}", printable(e.target));
    }
    std::string operator()(const TunnelEvent::ConnectionEnded& e) const {
      return fmt::format("  that connection ended ({} out, {} back)", human_size(e.bytes_out), human_size(e.bytes_back));
    }
    std::string operator()(const TunnelEvent::TunnelNotice& e) const { return "  " + printable(e.text); }
  };
  // Each tunnel alternative yields exactly one string, wrapped here into a one-line vector.
  return {std::visit(Lines{}, event.value)};
}

void print_transfer(const TransferEvent& event) {
  for (const auto& line : transfer_lines(event)) console::line(line);
}

void print_tunnel(const TunnelEvent& event) {
  for (const auto& line : tunnel_lines(event)) console::line(line);
}

}  // namespace tavrik::connect

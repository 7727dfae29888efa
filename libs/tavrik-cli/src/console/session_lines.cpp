#include "session_lines.hpp"

#include <fmt/format.h>

#include "tavrik-cli/console.hpp"

namespace tavrik::connect {
namespace {

using format::printable;
using tavrik_session::transfer::TransferEvent;
using tavrik_session::tunnel::TunnelEvent;

std::vector<std::string> listing_lines(const TransferEvent::Listing& listing) {
  if (!listing.error.empty()) return {fmt::format("  {}: {}", printable(listing.folder), printable(listing.error))};
  // An empty folder stands for the other machine's drives.
  std::vector<std::string> lines{listing.folder.empty() ? std::string("THIS COMPUTER") : printable(listing.folder)};
  for (const auto& entry : listing.entries) {
    const std::string first = entry.is_dir ? format::pad_right("<folder>", 12) : format::pad_left(human_size(entry.size), 12);
    lines.push_back(fmt::format("  {} {}", first, printable(entry.name)));
  }
  if (listing.truncated) lines.emplace_back("  ... and more, not all of it was listed");
  lines.emplace_back();
  return lines;
}

}  // namespace

std::vector<std::string> transfer_lines(const TransferEvent& event) {
  struct Lines {
    std::vector<std::string> operator()(const TransferEvent::Listing& e) const { return listing_lines(e); }
    std::vector<std::string> operator()(const TransferEvent::Started& e) const {
      return {fmt::format("  {} {} ({})", e.outgoing ? "sending" : "receiving", printable(e.name), human_size(e.size))};
    }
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
  return {std::visit(Lines{}, event.value)};
}

void print_transfer(const TransferEvent& event) {
  for (const auto& line : transfer_lines(event)) console::line(line);
}

void print_tunnel(const TunnelEvent& event) {
  for (const auto& line : tunnel_lines(event)) console::line(line);
}

}  // namespace tavrik::connect

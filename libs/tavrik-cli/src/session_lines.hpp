#pragma once
// What both consoles (`tavrik host` and `tavrik connect`) print for file transfers and forwarded
// ports, and the size format they share. Names, paths and texts in these events may come from the
// other machine, so every one of them is printed through format::printable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format.hpp"
#include "tavrik-session/console_queue.hpp"
#include "tavrik-session/transfer/events.hpp"
#include "tavrik-session/tunnel/events.hpp"

namespace tavrik::connect {

// "1023 B", "1.0 KB", … "1048576.0 TB" (steps of 1024).
using format::human_size;

// The lines of one event, without line feeds; none for a transfer's progress.
std::vector<std::string> transfer_lines(const tavrik_session::transfer::TransferEvent& event);
std::vector<std::string> tunnel_lines(const tavrik_session::tunnel::TunnelEvent& event);

// What a flood left unshown, where it would have been: "  ... 12,480 chat lines from the viewer
// were not shown". `peer` names the other machine ("the host", "the viewer").
std::string not_shown_line(const tavrik_session::NotShown& not_shown, std::string_view peer);
// The line of the newest state (a grant, a recording notice), after the line that says how many
// earlier ones of its kind (`what`) a flood left unshown, when any were.
std::vector<std::string> with_superseded(std::uint64_t superseded, tavrik_session::Unshown what, std::string line,
                                         std::string_view peer);

// The same lines on standard output.
void print_transfer(const tavrik_session::transfer::TransferEvent& event);
void print_tunnel(const tavrik_session::tunnel::TunnelEvent& event);

}  // namespace tavrik::connect

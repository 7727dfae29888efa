// The transfer, tunnel and flood lines both consoles print.

#include <gtest/gtest.h>

#include "session_lines.hpp"

namespace tavrik::connect {
namespace {

using tavrik_session::transfer::TransferEvent;
using tavrik_session::tunnel::TunnelEvent;
using Lines = std::vector<std::string>;

// Each row pairs one event with the exact lines transfer_lines returns. A listing with an empty
// path is headed THIS COMPUTER and ends with an empty line. Sizes climb by 1024 with one decimal:
// 1023 stays "1023 B", 1536 becomes "1.5 KB" and 5 << 30 becomes "5.0 GB".
TEST(SessionLines, Transfers) {
  // The second field marks a folder, shown as <folder> in place of a size. The third is the size
  // in bytes, right-aligned before the name.
  const std::vector<tavrik_proto::files::DirEntry> entries{
      {"Documents", true, 0, 0}, {"notes.txt", false, 1023, 0}, {"big.iso", false, 5ull << 30, 0}};
  // A listing marked incomplete gets an extra "and more" line. A listing with an error collapses
  // to the single error line, even when entries were passed. Progress prints nothing. A finished
  // download names where it was saved after "->".
  const std::pair<TransferEvent, Lines> rows[] = {
      {TransferEvent::Listing{"", entries, false, ""},
       {"THIS COMPUTER", "  <folder>     Documents", "        1023 B notes.txt", "        5.0 GB big.iso", ""}},
      {TransferEvent::Listing{"/home/me", {}, true, ""}, {"/home/me", "  ... and more, not all of it was listed", ""}},
      {TransferEvent::Listing{"/nope", entries, false, "no such folder"}, {"  /nope: no such folder"}},
      // A backslash is written twice, in quotes, so that no text can pass for another.
      {TransferEvent::Listing{"C:\\Users", {}, false, ""}, {"\"C:\\\\Users\"", ""}},
      {TransferEvent::Started{true, 2, 1536, "report.pdf"}, {"  sending report.pdf (1.5 KB)"}},
      {TransferEvent::Started{false, 3, 10, "a.txt"}, {"  receiving a.txt (10 B)"}},
      {TransferEvent::Progress{3, 5, 10}, {}},
      {TransferEvent::Finished{true, 2, "report.pdf", ""}, {"  sent report.pdf"}},
      {TransferEvent::Finished{false, 3, "a.txt", "/home/me/Tavrik/a.txt"},
       {"  received a.txt -> /home/me/Tavrik/a.txt"}},
      {TransferEvent::Failed{3, "a.txt", "cancelled"}, {"  a.txt: cancelled"}},
      // A file of ours that could not be sent is named once, by the refusal itself.
      {TransferEvent::Failed{0, "/p/a.txt", "/p/a.txt could not be opened: No such file or directory (os error 2)"},
       {"  /p/a.txt could not be opened: No such file or directory (os error 2)"}},
      {TransferEvent::Failed{0, "/p", "/p is a folder. Folders are not transferred whole yet; send the files in it."},
       {"  /p is a folder. Folders are not transferred whole yet; send the files in it."}},
      // What the other machine named reaches the terminal escaped.
      {TransferEvent::Started{false, 5, 1, "x\x1b[2Jy"}, {"  receiving \"x\\u{1b}[2Jy\" (1 B)"}},
      {TransferEvent::Listing{"", {{"evil\nname", false, 1, 0}}, false, ""},
       {"THIS COMPUTER", "           1 B \"evil\\nname\"", ""}},
  };
  // The rows carry no labels, so the variant index is streamed on failure to tell which kind of
  // event produced the wrong lines.
  for (const auto& [event, lines] : rows) EXPECT_EQ(transfer_lines(event), lines) << event.value.index();
}

// The tunnel lines use the same size wording: 1024 bytes out already reads "1.0 KB", while 7 bytes
// back stays "7 B".
TEST(SessionLines, Tunnels) {
  const std::pair<TunnelEvent, Lines> rows[] = {
      {TunnelEvent::Listening{"127.0.0.1:13389", "127.0.0.1:3389"},
       {"  forwarding 127.0.0.1:13389 -> 127.0.0.1:3389 on the other machine"}},
      {TunnelEvent::ProgramConnected{1, "db:5432"}, {"  a program connected through to db:5432"}},
      {TunnelEvent::ConnectionEnded{1, 1024, 7}, {"  that connection ended (1.0 KB out, 7 B back)"}},
      {TunnelEvent::TunnelNotice{"nothing is listening at db:5432"}, {"  nothing is listening at db:5432"}},
  };
  for (const auto& [event, lines] : rows) EXPECT_EQ(tunnel_lines(event), lines) << event.value.index();
}

// What a flood left unshown, by kind, with the count grouped by thousands and the words agreeing.
TEST(SessionLines, NotShown) {
  using tavrik_session::Unshown;
  // Counts are grouped by commas, and 1 takes the singular noun with "was" while 999 takes the
  // plural with "were". The last row is the largest 64-bit count, 18446744073709551615, so
  // grouping holds up to the top of the range.
  const std::pair<tavrik_session::NotShown, std::string> rows[] = {
      {{Unshown::chat, 1}, "  ... 1 chat line from the host was not shown"},
      {{Unshown::chat, 999}, "  ... 999 chat lines from the host were not shown"},
      {{Unshown::notices, 1000}, "  ... 1,000 notices from the host were not shown"},
      {{Unshown::files, 12480}, "  ... 12,480 file transfer messages were not shown"},
      {{Unshown::forwarding, 1234567}, "  ... 1,234,567 port forwarding messages were not shown"},
      {{Unshown::input_trace, 2}, "  ... 2 traced input events were not shown"},
      {{Unshown::connections, 3}, "  ... 3 messages about connections were not shown"},
      {{Unshown::permissions, 1}, "  ... 1 earlier permission change was not shown"},
      {{Unshown::recording, 18446744073709551615ull},
       "  ... 18,446,744,073,709,551,615 earlier recording notices were not shown"},
  };
  // The name passed here appears only in the chat and notices lines; the other kinds leave it out.
  for (const auto& [not_shown, line] : rows) EXPECT_EQ(not_shown_line(not_shown, "the host"), line);
}

}  // namespace
}  // namespace tavrik::connect

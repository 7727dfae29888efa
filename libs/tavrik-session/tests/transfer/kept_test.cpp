// A sender and a receiver passing their messages by hand: the sender calls a file sent only once
// the receiver has kept it under its name. The receiver confirms a file's last bytes (an empty
// file's only confirmation) after it checked the Done and named the file, and cancels back what it
// could not keep, so a session that ends before the Done is read, or a folder that refuses the
// file when it is named, never leaves a file called sent that the other side does not have.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace {

using namespace tavrik_session::testing;
using tavrik_session::transfer::unconfirmed_at_end;
using Lines = std::vector<std::string>;

// The messages among `actions`, with its reports added to `reports`.
std::vector<FileMessage> split(Actions actions, Lines& reports) {
  for (const auto& a : actions) {
    if (const auto* r = a.as<TransferAction::Report>()) reports.push_back(describe(r->event));
  }
  return sent(std::move(actions));
}

// A viewer sending to its host. Messages go back and forth until neither end has anything more
// to say; `at_done` runs as the host is about to read a Done and says whether it reads it (false:
// its session ended first).
struct Ends {
  TempDir dir;
  Transfers sender = Transfers::viewer(dir / "viewer-in", true);
  Transfers receiver = permitted_host(dir / "in");
  Lines sent_reports, received_reports;

  void run(Actions first, const std::function<bool()>& at_done) {
    std::vector<FileMessage> to_receiver = split(std::move(first), sent_reports), to_sender;
    while (!to_receiver.empty() || !to_sender.empty()) {
      for (auto& m : std::exchange(to_receiver, {})) {
        if (m.is<FileMessage::Done>() && !at_done()) continue;
        for (auto& answer : split(receiver.handle(std::move(m)), received_reports)) to_sender.push_back(std::move(answer));
      }
      for (auto& m : std::exchange(to_sender, {})) {
        for (auto& more : split(sender.handle(std::move(m)), sent_reports)) to_receiver.push_back(std::move(more));
      }
    }
  }
  // The session ends: what either end still holds fails.
  void end() {
    for (const auto& e : sender.end_everything()) sent_reports.push_back(describe(e));
    for (const auto& e : receiver.end_everything()) received_reports.push_back(describe(e));
  }
};

Lines ends_of(const Lines& reports) {
  Lines out;
  for (const auto& line : reports) {
    if (line.starts_with("Finished") || line.starts_with("Failed")) out.push_back(line);
  }
  return out;
}

TEST(TransferKept, AFileIsCalledSentOnlyOnceTheReceiverKeptIt) {
  enum class AtDone { read, session_ended, folder_gone };
  struct Row {
    const char* what;
    std::size_t size;
    AtDone at_done;
  };
  const Row rows[] = {
      {"kept", 200'000, AtDone::read},
      {"kept, empty", 0, AtDone::read},
      {"the receiver's session ends before it reads the Done", 200'000, AtDone::session_ended},
      {"the same, empty", 0, AtDone::session_ended},
      {"the folder is gone when the file is named", 200'000, AtDone::folder_gone},
      {"the same, empty", 0, AtDone::folder_gone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Ends ends;
    const std::string bytes = pattern(row.size);
    spit(ends.dir / "f.bin", bytes);
    auto offered = ends.sender.offer(ends.dir / "f.bin", "");
    ASSERT_TRUE(offered);
    ends.run(std::move(*offered), [&] {
      if (row.at_done == AtDone::folder_gone) fs::rename(ends.dir / "in", ends.dir / "moved");
      return row.at_done != AtDone::session_ended;
    });
    // Until the session ends, a file not yet kept still waits for its confirmation.
    EXPECT_EQ(ends.sender.confirming(), row.at_done == AtDone::session_ended);
    ends.end();

    const fs::path kept = ends.dir / "in" / "f.bin";
    const std::string refused =
        fmt::format("{} could not be created: No such file or directory (os error 2)", kept.native());
    switch (row.at_done) {
      case AtDone::read:
        EXPECT_EQ(ends_of(ends.sent_reports), Lines{"Finished out 0 'f.bin'"});
        EXPECT_EQ(ends_of(ends.received_reports), Lines{"Finished in 0 'f.bin' at " + kept.native()});
        EXPECT_EQ(slurp(kept), bytes);
        break;
      case AtDone::session_ended:
        EXPECT_EQ(ends_of(ends.sent_reports), Lines{"Failed 0 'f.bin': " + std::string(unconfirmed_at_end)});
        EXPECT_EQ(ends_of(ends.received_reports),
                  Lines{"Failed 0 'f.bin': the session ended before the file was complete"});
        EXPECT_TRUE(names_in(ends.dir / "in").empty());
        break;
      case AtDone::folder_gone:
        EXPECT_EQ(ends_of(ends.sent_reports), Lines{"Failed 0 'f.bin': " + refused});
        EXPECT_EQ(ends_of(ends.received_reports), Lines{"Failed 0 'f.bin': " + refused});
        EXPECT_TRUE(names_in(ends.dir / "moved").empty());
        break;
    }
  }
}

// A receiver that confirms every chunk as it writes it, the empty file's at once, and says nothing
// at Done (as peers built before this rule do) still has its files called sent, on the
// confirmation of the last bytes.
TEST(TransferKept, APeerThatConfirmsAsItWritesStillHasItsFilesCalledSent) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    spit(dir / "f.bin", pattern(size));
    auto sender = Transfers::host(dir / "in");
    ASSERT_TRUE(sender.offer(dir / "f.bin", ""));
    Lines reports;
    std::vector<FileMessage> answers = {FileMessage::Accept{1}};
    if (size == 0) answers.push_back(FileMessage::Ready{1, 0});
    std::uint64_t confirmed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(ends_of(reports).empty()) << "called sent before its last bytes were confirmed";
      for (auto& m : split(sender.handle(answers[i]), reports)) {
        if (const auto* c = m.as<FileMessage::Chunk>()) answers.push_back(FileMessage::Ready{1, confirmed += c->data.size()});
      }
    }
    EXPECT_EQ(ends_of(reports), Lines{"Finished out 1 'f.bin'"});
    EXPECT_FALSE(sender.busy());
  }
}

}  // namespace

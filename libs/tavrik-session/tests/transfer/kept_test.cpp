// A sender and a receiver passing their messages by hand: the sender calls a file sent only once
// the receiver has kept it under its name. The receiver confirms a file's last bytes (an empty
// file's only confirmation) after it checked the Done and named the file, and cancels back what it
// could not keep, so a session that ends before the Done is read, or a folder that refuses the
// file when it is named, never leaves a file called sent that the other side does not have.

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace {

using namespace tavrik_session::testing;
using tavrik_session::transfer::TransferEvent;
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

// A receiver built as the protocol was first written, as every build of ours was before an empty
// file's confirmation waited for its Done: it answers an offer with Accept and, for an empty file,
// at once with its one confirmation, before it has read anything the sender queued since; it
// confirms every chunk as it writes it and says nothing at Done. It may refuse one transfer at its
// first chunk, as a full disk would.
struct EarlyConfirmingReceiver {
  std::optional<std::uint64_t> refuse_at_first_chunk;
  std::map<std::uint64_t, std::string> arrived;
  std::set<std::uint64_t> kept, refused;

  std::vector<FileMessage> handle(FileMessage message) {
    std::vector<FileMessage> answers;
    if (const auto* offer = message.as<FileMessage::Offer>()) {
      arrived[offer->id];
      answers.push_back(FileMessage::Accept{offer->id});
      if (offer->size == 0) answers.push_back(FileMessage::Ready{offer->id, 0});
    } else if (const auto* chunk = message.as<FileMessage::Chunk>()) {
      if (refused.contains(chunk->id)) return answers;
      if (refuse_at_first_chunk == chunk->id) {
        refused.insert(chunk->id);
        answers.push_back(FileMessage::Cancel{chunk->id, "could not be written: No space left on device (os error 28)"});
        return answers;
      }
      auto& bytes = arrived[chunk->id];
      bytes.append(chunk->data.begin(), chunk->data.end());
      answers.push_back(FileMessage::Ready{chunk->id, bytes.size()});
    } else if (const auto* done = message.as<FileMessage::Done>()) {
      if (!refused.contains(done->id)) kept.insert(done->id);
    }
    return answers;
  }
};

// A big file and an empty one offered together, the receiver reading one message at a time while
// the sender takes each answer as it comes, so that much is queued and unread. Whatever the
// receiver confirms early, a file is called sent only once every chunk queued ahead of its Done
// has been read, those of a transfer that was refused or cancelled too, and the bytes the receiver
// has not confirmed never pass the window. An empty file that nothing read after it shows to have
// been kept is told, at the end, as unconfirmed.
TEST(TransferKept, AnEarlyConfirmationOfAnEmptyFileVouchesForNothingQueuedBeforeIt) {
  enum class Peer { early, ours };
  struct Row {
    const char* what;
    Peer peer;
    bool empty_accepted_first;
    bool big_refused;  // by the receiver at the big file's first chunk
    Lines ends;        // of both files, the session ended once nothing is left to say
  };
  const std::string refused = "Failed 0 'big.bin': could not be written: No space left on device (os error 28)";
  const Row rows[] = {
      // The big file's window is full when the empty one is accepted: the empty one's Done goes
      // out ahead of the rest of the big one.
      {"early, in order", Peer::early, false, false, {"Finished out 2 'empty.txt'", "Finished out 0 'big.bin'"}},
      {"early, the empty one accepted first", Peer::early, true, false,
       {"Finished out 2 'empty.txt'", "Finished out 0 'big.bin'"}},
      // The receiver keeps the empty file once it has passed the refused chunks, but says nothing
      // that shows it has.
      {"early, the big one refused", Peer::early, false, true,
       {refused, "Failed 2 'empty.txt': " + std::string(unconfirmed_at_end)}},
      {"early, the empty one accepted first and the big one refused", Peer::early, true, true,
       {"Finished out 2 'empty.txt'", refused}},
      {"ours", Peer::ours, false, false, {"Finished out 2 'empty.txt'", "Finished out 0 'big.bin'"}},
      // Its confirmation of the empty file comes once it has kept it, behind the Cancel.
      {"ours, the big one cancelled there", Peer::ours, false, true,
       {"Failed 0 'big.bin': the other machine cancelled it", "Finished out 2 'empty.txt'"}},
  };
  constexpr std::uint64_t most_unconfirmed = tavrik_session::transfer::window_bytes + tavrik_session::transfer::chunk_size;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string big = pattern(3'000'000);
    spit(dir / "big.bin", big);
    spit(dir / "empty.txt", "");
    auto sender = Transfers::viewer(dir / "viewer-in", true);
    EarlyConfirmingReceiver early;
    if (row.big_refused) early.refuse_at_first_chunk = 0;
    Transfers ours = permitted_host(dir / "in");
    auto receive = [&](FileMessage m) {
      if (row.peer == Peer::early) return early.handle(std::move(m));
      const bool first_chunk = row.big_refused && m.is<FileMessage::Chunk>() && m.as<FileMessage::Chunk>()->offset == 0;
      auto answers = sent(ours.handle(std::move(m)));
      // Its person cancels the big one as its first chunk is written.
      if (first_chunk) std::ranges::move(sent(ours.cancel(0)), std::back_inserter(answers));
      return answers;
    };

    // What the sender queued, in order; the receiver has read the first `read` of it.
    std::vector<FileMessage> queued;
    std::size_t read = 0;
    std::map<std::uint64_t, std::uint64_t> handed_out, confirmed;  // chunk bytes, by id
    std::set<std::uint64_t> cancelled;
    Lines reports;
    auto take = [&](Actions actions) {
      for (auto& action : actions) {
        if (const auto* report = action.as<TransferAction::Report>()) {
          const std::string line = describe(report->event);
          reports.push_back(line);
          const auto* finished = report->event.as<TransferEvent::Finished>();
          if (!finished) continue;
          std::size_t done_at = 0;
          while (done_at < queued.size() && !(queued[done_at].is<FileMessage::Done>() &&
                                              queued[done_at].as<FileMessage::Done>()->id == finished->id)) {
            ++done_at;
          }
          for (std::size_t i = read; i < done_at; ++i) {
            if (queued[i].is<FileMessage::Chunk>()) {
              ADD_FAILURE() << line << " while " << describe(queued[i]) << " ahead of its Done is unread";
              break;
            }
          }
        }
        for (auto& m : sent(Actions{std::move(action)})) {
          if (const auto* chunk = m.as<FileMessage::Chunk>()) handed_out[chunk->id] += chunk->data.size();
          queued.push_back(std::move(m));
        }
      }
      std::uint64_t unconfirmed = 0;
      for (const auto& [id, bytes] : handed_out) {
        if (!cancelled.contains(id)) unconfirmed += bytes - confirmed[id];
      }
      EXPECT_LE(unconfirmed, most_unconfirmed) << "past the window after " << read << " messages were read";
    };
    auto answer = [&](std::vector<FileMessage> answers) {
      for (auto& m : answers) {
        if (const auto* ready = m.as<FileMessage::Ready>()) confirmed[ready->id] = std::max(confirmed[ready->id], ready->upto);
        if (const auto* cancel = m.as<FileMessage::Cancel>()) cancelled.insert(cancel->id);
        take(sender.handle(std::move(m)));
      }
    };

    take(*sender.offer(dir / "big.bin", ""));
    take(*sender.offer(dir / "empty.txt", ""));
    // The receiver reads both offers before the sender hears of either; the early one may answer
    // them in the other order.
    std::vector<FileMessage> to_big = receive(std::move(queued[0])), to_empty = receive(std::move(queued[1]));
    read = 2;
    if (row.empty_accepted_first) std::swap(to_big, to_empty);
    to_big.insert(to_big.end(), std::make_move_iterator(to_empty.begin()), std::make_move_iterator(to_empty.end()));
    answer(std::move(to_big));
    EXPECT_EQ(sender.unconfirmed(), handed_out[0]) << "the early confirmation confirmed chunks";
    while (read < queued.size()) answer(receive(std::move(queued[read++])));

    EXPECT_EQ(sender.unconfirmed(), 0u);
    for (const auto& event : sender.end_everything()) reports.push_back(describe(event));
    EXPECT_EQ(ends_of(reports), row.ends);
    if (row.peer == Peer::ours) {
      EXPECT_EQ(names_in(dir / "in"), (row.big_refused ? Lines{"empty.txt"} : Lines{"big.bin", "empty.txt"}));
      if (!row.big_refused) {
        EXPECT_EQ(slurp(dir / "in" / "big.bin"), big);
      }
    } else {
      EXPECT_EQ(early.kept, (row.big_refused ? std::set<std::uint64_t>{2} : std::set<std::uint64_t>{0, 2}));
      if (!row.big_refused) {
        EXPECT_EQ(early.arrived[0], big);
      }
    }
  }
}

}  // namespace

// The sending half: offers, chunks within the session's window, the closing digest, fetch
// requests, cancelling and the end of a session.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace {

using namespace tavrik_session::testing;
using tavrik_session::transfer::TransferEvent;
using Lines = std::vector<std::string>;

constexpr std::uint64_t MiB = 1 << 20;

Lines chunk_lines(std::uint64_t id, std::uint64_t from, std::size_t count, std::uint64_t size = 65536) {
  Lines lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(fmt::format("chunk {} @{} {} bytes", id, from + i * size, size));
  return lines;
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TransferSending, IdsOfTheTwoEndsNeverMeet) {
  TempDir dir;
  spit(dir / "a.txt", "a");
  auto host = Transfers::host(dir / "in");
  auto viewer = Transfers::viewer(dir / "in", true);

  EXPECT_EQ(describe(*host.offer(dir / "a.txt", "")), (Lines{"send Offer 1 'a.txt' into '' 1 bytes", "report Started out 1 1 bytes 'a.txt'"}));
  EXPECT_EQ(describe(*host.offer(dir / "a.txt", "")).front(), "send Offer 3 'a.txt' into '' 1 bytes");
  EXPECT_EQ(describe(viewer.browse("/srv")), Lines{"send ListRequest 0 '/srv'"});
  EXPECT_EQ(describe(viewer.fetch("/srv/x")), Lines{"send Get 2 '/srv/x'"});
  EXPECT_EQ(describe(*viewer.offer(dir / "a.txt", "/tmp")).front(), "send Offer 4 'a.txt' into '/tmp' 1 bytes");
}

TEST(TransferSending, OnlyRegularFilesAreOffered) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  make_fifo(dir / "pipe");
  const std::string d = dir.path().native();
  struct Row {
    fs::path path;
    std::string error;
  };
  const Row rows[] = {
      {dir / "folder", d + "/folder is a folder. Folders are not transferred whole yet; send the files in it."},
      {dir / "missing", d + "/missing could not be opened: No such file or directory (os error 2)"},
      // Opening a FIFO that nobody writes would wait for ever; it is refused at once.
      {dir / "pipe", d + "/pipe is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
  };
  for (const auto& row : rows) {
    auto host = Transfers::host(dir / "in");
    auto offered = host.offer(row.path, "");
    ASSERT_FALSE(offered) << row.path;
    EXPECT_EQ(offered.error(), row.error);
    EXPECT_EQ(host.next_id(), 1u) << row.path;
    EXPECT_TRUE(host.outgoing().empty()) << row.path;
  }
}

// A file is sent once the receiver has confirmed all of it, not when its last chunk and Done are
// handed to the link: those may still be lost with the session, and the receiver may still refuse
// it at Done. An empty file too waits for its one confirmation.
TEST(TransferSending, AcceptedFileGoesOutInChunksThenItsDigestAndIsSentOnceConfirmed) {
  TempDir dir;
  const std::string bytes = pattern(200'000);
  spit(dir / "f.bin", bytes);
  spit(dir / "empty", "");
  struct Row {
    const char* name;
    Lines expected;
    std::vector<std::pair<std::uint64_t, Lines>> confirmations;  // totals the receiver sends, and what each does
  };
  const Row rows[] = {
      {"f.bin",
       concat({chunk_lines(1, 0, 3), {"chunk 1 @196608 3392 bytes", "send Done 1 " + hex_digest(bytes)}}),
       {{196'608, {"report Progress 1 196608/200000"}},
        {200'000, {"report Progress 1 200000/200000", "report Finished out 1 'f.bin'"}}}},
      {"empty", {"send Done 1 " + hex_digest("")}, {{0, {"report Progress 1 0/0", "report Finished out 1 'empty'"}}}},
  };
  for (const auto& row : rows) {
    auto host = Transfers::host(dir / "in");
    ASSERT_TRUE(host.offer(dir / row.name, ""));
    EXPECT_TRUE(host.pump().empty()) << "nothing flows before the receiver accepts";
    auto actions = host.handle(FileMessage::Accept{1});
    EXPECT_EQ(describe(actions), row.expected) << row.name;
    EXPECT_TRUE(host.confirming()) << row.name;
    EXPECT_TRUE(host.pump().empty()) << "the Done goes out once";
    for (const auto& [upto, lines] : row.confirmations) {
      EXPECT_EQ(describe(host.handle(FileMessage::Ready{1, upto})), lines) << row.name;
    }
    EXPECT_FALSE(host.confirming()) << row.name;
    EXPECT_TRUE(host.outgoing().empty()) << row.name;
    // The chunks hold the file's bytes in order.
    std::string joined;
    for (auto& m : sent(std::move(actions))) {
      if (auto* c = m.as<FileMessage::Chunk>()) joined.append(c->data.begin(), c->data.end());
    }
    EXPECT_EQ(joined, slurp(dir / row.name));
  }
}

TEST(TransferSending, OneTransfersWindowRefillsAsTheReceiverConfirms) {
  TempDir dir;
  spit(dir / "big", pattern(10 * MiB));
  auto host = Transfers::host(dir / "in");
  ASSERT_TRUE(host.offer(dir / "big", ""));

  EXPECT_EQ(describe(host.handle(FileMessage::Accept{1})), chunk_lines(1, 0, 32));
  EXPECT_EQ(host.unconfirmed(), 2 * MiB);
  EXPECT_TRUE(host.pump().empty());
  EXPECT_EQ(describe(host.handle(FileMessage::Ready{1, MiB})),
            concat({{"report Progress 1 1048576/10485760"}, chunk_lines(1, 2 * MiB, 16)}));
  // A total above what was sent (3 MiB by now) confirms what was sent, no more.
  EXPECT_EQ(describe(host.handle(FileMessage::Ready{1, 100 * MiB})).front(), "report Progress 1 3145728/10485760");
}

TEST(TransferSending, ConcurrentTransfersShareOneWindow) {
  TempDir dir;
  spit(dir / "three", pattern(3 * MiB));
  auto host = Transfers::host(dir / "in");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.offer(dir / "three", ""));  // ids 1, 3, 5

  // The lowest id fills the whole window; the others wait, however many are accepted.
  EXPECT_EQ(describe(host.handle(FileMessage::Accept{1})), chunk_lines(1, 0, 32));
  EXPECT_TRUE(host.handle(FileMessage::Accept{3}).empty());
  EXPECT_TRUE(host.handle(FileMessage::Accept{5}).empty());
  EXPECT_EQ(host.unconfirmed(), 2 * MiB);

  // Transfer 1's last chunks go out; its last megabyte is still unconfirmed, so it is not sent
  // yet, and 3 gets only the other megabyte of the window.
  auto after_one = host.handle(FileMessage::Ready{1, 2 * MiB});
  EXPECT_EQ(lines_starting(after_one, "chunk 1").size(), 16u);
  EXPECT_EQ(lines_starting(after_one, "send Done").size(), 1u);
  EXPECT_TRUE(lines_starting(after_one, "report Finished").empty());
  EXPECT_EQ(lines_starting(after_one, "chunk 3"), chunk_lines(3, 0, 16));
  EXPECT_EQ(host.unconfirmed(), 2 * MiB);
  EXPECT_EQ(host.owed(), MiB);  // what comes before 1's Done

  // The receiver takes messages in order: confirming 3's chunks confirms 1's before them, even
  // when 1's own confirmations were lost on the way, and 1 is sent.
  auto after_three = host.handle(FileMessage::Ready{3, MiB});
  EXPECT_EQ(lines_starting(after_three, "report Finished"), Lines{"report Finished out 1 'three'"});
  EXPECT_EQ(host.owed(), 2 * MiB);  // 1 is confirmed; all of 3 is out now, its last 2 MiB before its Done
  EXPECT_EQ(lines_starting(after_three, "chunk"), chunk_lines(3, MiB, 32));
  EXPECT_TRUE(lines_starting(after_three, "chunk 5").empty());

  // A cancelled transfer's unconfirmed chunks no longer hold the window shut.
  host.handle(FileMessage::Cancel{3, "no room"});
  EXPECT_EQ(host.unconfirmed(), 0u);
  EXPECT_EQ(lines_starting(host.pump(), "chunk 5").size(), 32u);
}

TEST(TransferSending, TheWindowHalvesWhileThisSideAlsoReceives) {
  TempDir dir;
  spit(dir / "big", pattern(10 * MiB));
  auto host = Transfers::host(dir / "in");
  host.set_files_allowed(true);
  ASSERT_TRUE(host.offer(dir / "big", ""));
  host.handle(FileMessage::Offer{0, "coming", "", 10, 0});
  // Its confirmations of what arrives wait in the same queue as these chunks.
  EXPECT_EQ(describe(host.handle(FileMessage::Accept{1})), chunk_lines(1, 0, 16));
  host.handle(FileMessage::Cancel{0, ""});
  EXPECT_EQ(describe(host.pump()), chunk_lines(1, MiB, 16));
}

TEST(TransferSending, AnAcceptConfirmsWhatWasSentBeforeItsOffer) {
  TempDir dir;
  spit(dir / "one", pattern(MiB));
  spit(dir / "three", pattern(3 * MiB));
  auto host = Transfers::host(dir / "in");
  ASSERT_TRUE(host.offer(dir / "one", ""));
  EXPECT_EQ(lines_starting(host.handle(FileMessage::Accept{1}), "chunk").size(), 16u);
  EXPECT_EQ(host.unconfirmed(), MiB);  // finished, but none of it confirmed yet

  ASSERT_TRUE(host.offer(dir / "three", ""));
  auto accepted = host.handle(FileMessage::Accept{3});
  EXPECT_EQ(lines_starting(accepted, "report Finished"), Lines{"report Finished out 1 'one'"});
  EXPECT_EQ(lines_starting(accepted, "chunk"), chunk_lines(3, 0, 32));
}

TEST(TransferSending, AFileThatShrinksWhileSentIsCancelled) {
  TempDir dir;
  spit(dir / "f", pattern(200'000));
  auto host = Transfers::host(dir / "in");
  ASSERT_TRUE(host.offer(dir / "f", ""));
  ASSERT_EQ(::truncate((dir / "f").c_str(), 100'000), 0);
  EXPECT_EQ(describe(host.handle(FileMessage::Accept{1})),
            (Lines{"chunk 1 @0 65536 bytes", "send Cancel 1: the file changed while it was being sent",
                   "report Failed 1 'f': the file changed while it was being sent"}));
  EXPECT_TRUE(host.outgoing().empty());
  EXPECT_EQ(host.unconfirmed(), 0u);
}

TEST(TransferSending, CancellingFromEitherSide) {
  TempDir dir;
  spit(dir / "a.txt", pattern(100));
  struct Row {
    const char* name;
    bool ours;  // this side cancels, else the peer's Cancel arrives
    std::uint64_t id;
    std::string detail;
    Lines expected;
  };
  const Row rows[] = {
      {"peer, no detail", false, 1, "", {"report Failed 1 'a.txt': the other machine cancelled it"}},
      {"peer, detail", false, 1, "disk full", {"report Failed 1 'a.txt': disk full"}},
      {"peer, unknown id", false, 7, "", {}},
      {"ours", true, 1, "", {"send Cancel 1: ", "report Failed 1 'a.txt': cancelled"}},
      {"ours, unknown id", true, 7, "", {}},
  };
  for (const auto& row : rows) {
    auto host = Transfers::host(dir / "in");
    ASSERT_TRUE(host.offer(dir / "a.txt", ""));
    auto actions = row.ours ? host.cancel(row.id) : host.handle(FileMessage::Cancel{row.id, row.detail});
    EXPECT_EQ(describe(actions), row.expected) << row.name;
    EXPECT_EQ(host.outgoing().size(), row.id == 1 ? 0u : 1u) << row.name;
  }
}

TEST(TransferSending, FetchRequestsAreAnsweredOnlyByAHostThatAllowsFiles) {
  TempDir dir;
  spit(dir / "x.txt", "hello");
  fs::create_directory(dir / "folder");
  make_fifo(dir / "pipe");
  const std::string d = dir.path().native();
  struct Row {
    std::string path;
    bool allowed;
    std::string answer;  // what the host sends back
  };
  const Row rows[] = {
      {d + "/x.txt", false, "send Cancel 0: you do not have permission to use the files on this computer"},
      {d + "/missing", true, "send Cancel 0: " + d + "/missing could not be opened: No such file or directory (os error 2)"},
      {d + "/folder", true, "send Cancel 0: " + d + "/folder is a folder"},
      {d + "/pipe", true, "send Cancel 0: " + d + "/pipe is not a regular file"},
      {"/dev/zero", true, "send Cancel 0: /dev/zero is not a regular file"},
      {d + "/x.txt", true, "send Offer 0 'x.txt' into '' 5 bytes"},
  };
  for (const auto& row : rows) {
    auto host = Transfers::host(dir / "host-in");
    host.set_files_allowed(row.allowed);
    auto viewer = Transfers::viewer(dir / "viewer-in", true);
    auto answer = deliver(host, viewer.fetch(row.path));
    ASSERT_FALSE(answer.empty()) << row.path;
    EXPECT_EQ(describe(answer).front(), row.answer);
    // A refusal reaches the viewer's owner, named by what it asked for.
    auto reports = lines_starting(deliver(viewer, std::move(answer)), "report");
    if (row.answer.starts_with("send Cancel")) {
      EXPECT_EQ(reports, Lines{"report Failed 0 '" + row.path + "': " + row.answer.substr(std::string("send Cancel 0: ").size())});
    } else {
      EXPECT_EQ(reports, Lines{"report Started in 0 5 bytes 'x.txt'"});
    }
  }
  // A viewer never lets the host read its files, even one that exists.
  auto viewer = Transfers::viewer(dir / "in", true);
  EXPECT_EQ(describe(viewer.handle(FileMessage::Get{1, d + "/x.txt"})),
            Lines{"send Cancel 1: the machine you connected to cannot browse or read files on this one"});
}

// Every transfer still under way fails with the session, a file whose bytes and Done are all out
// but not yet confirmed among them: nothing says the other side has it. Cancelling that one is no
// longer possible: its Done is on its way, and the receiver keeps what it confirms.
TEST(TransferSending, TheEndOfASessionEndsEveryTransfer) {
  TempDir dir;
  spit(dir / "a", pattern(10));
  auto host = Transfers::host(dir / "host-in");
  host.set_files_allowed(true);
  ASSERT_TRUE(host.offer(dir / "a", ""));
  ASSERT_TRUE(host.offer(dir / "a", ""));
  EXPECT_EQ(lines_starting(host.handle(FileMessage::Accept{3}), "send Done").size(), 1u);
  EXPECT_TRUE(host.cancel(3).empty());
  host.handle(FileMessage::Offer{0, "b", "", 10, 0});
  host.handle(FileMessage::Chunk{0, 0, {1, 2, 3, 4, 5}});
  EXPECT_FALSE(fs::exists(dir / "host-in" / "b"));  // a file arriving has no name yet

  EXPECT_EQ(describe(host.end_everything()),
            (Lines{"Failed 1 'a': the session ended",
                   "Failed 3 'a': the session ended before the other machine confirmed that it had kept the file",
                   "Failed 0 'b': the session ended before the file was complete"}));
  EXPECT_FALSE(fs::exists(dir / "host-in" / "b"));
  EXPECT_FALSE(host.busy());
  EXPECT_TRUE(host.end_everything().empty());
}

TEST(TransferSending, ASessionHoldsAtMostSoManyTransfersEachWay) {
  TempDir dir;
  spit(dir / "a", "a");
  auto host = Transfers::host(dir / "in");
  host.set_files_allowed(true);
  const std::string too_many = "too many files are being transferred at once; try again when one has finished";
  for (std::size_t i = 0; i < tavrik_session::transfer::max_transfers; ++i) {
    ASSERT_TRUE(host.offer(dir / "a", ""));
    ASSERT_EQ(describe(host.handle(FileMessage::Offer{2 * i, "b", "", 1, 0})).front(), fmt::format("send Accept {}", 2 * i));
  }
  auto refused = host.offer(dir / "a", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_many);
  EXPECT_EQ(describe(host.handle(FileMessage::Offer{1000, "b", "", 1, 0})), Lines{"send Cancel 1000: " + too_many});
  EXPECT_EQ(describe(host.handle(FileMessage::Get{1002, (dir / "a").native()})), Lines{"send Cancel 1002: " + too_many});
  // One finishing makes room again.
  host.cancel(1);
  EXPECT_TRUE(host.offer(dir / "a", ""));
}

}  // namespace

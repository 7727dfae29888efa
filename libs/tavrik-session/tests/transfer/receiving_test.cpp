// The receiving half: who may send, where a file lands and under which name, chunks in order,
// and the check at Done that decides whether the file stays.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"
// The switches between the roads a received file takes, and the measure of a name, are private to
// the library.
#include "../../src/transfer/file_io.hpp"

namespace {

using namespace tavrik_session::testing;
using Lines = std::vector<std::string>;

// Who takes an offered file; a viewer that refuses one tells its owner too. The host tells its
// owner only of refusals its own folder causes (below), not of what the viewer may not do.
TEST(TransferReceiving, WhoMayPutFilesHere) {
  TempDir dir;
  struct Row {
    const char* name;
    Transfers end;
    Lines refused;  // empty: taken
  };
  Row rows[] = {
      {"viewer that takes files", Transfers::viewer(dir / "in", true), {}},
      {"viewer set not to", Transfers::viewer(dir / "in", false),
       {"send Cancel 1: this machine is set not to accept files",
        "report Failed 1 'a.txt': refused: this machine is set not to accept files"}},
      {"host, files granted", permitted_host(dir / "in"), {}},
      {"host, files not granted", Transfers::host(dir / "in"),
       {"send Cancel 1: you do not have permission to put files on this computer"}},
  };
  for (auto& row : rows) {
    const Lines actions = describe(row.end.handle(FileMessage::Offer{1, "a.txt", "", 3, 0}));
    if (row.refused.empty()) {
      EXPECT_EQ(actions.front(), "send Accept 1") << row.name;
    } else {
      EXPECT_EQ(actions, row.refused) << row.name;
    }
    EXPECT_EQ(row.end.incoming().size(), row.refused.empty() ? 1u : 0u) << row.name;
  }
}

TEST(TransferReceiving, AWholeFileIsKeptWhenItsDigestMatches) {
  TempDir dir;
  auto viewer = Transfers::viewer(dir / "deep" / "in", true);
  const std::string bytes = pattern(1000);
  const std::string saved = (dir / "deep" / "in" / "report.pdf").native();
  EXPECT_EQ(describe(receive_whole(viewer, 1, "report.pdf", bytes)),
            (Lines{"send Accept 1", "report Started in 1 1000 bytes 'report.pdf'", "report Progress 1 1000/1000",
                   "send Ready 1 1000", "report Finished in 1 'report.pdf' at " + saved}));
  EXPECT_EQ(slurp(saved), bytes);
  EXPECT_FALSE(viewer.busy());

  // The confirmation that completes a file goes out only once it is kept under its name, the one
  // of an empty file too: the sender calls it sent on that confirmation.
  EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{3, "empty", "", 0, 0})),
            (Lines{"send Accept 3", "report Started in 3 0 bytes 'empty'"}));
  EXPECT_EQ(describe(viewer.handle(FileMessage::Done{3, digest_of("")})),
            (Lines{"send Ready 3 0", "report Finished in 3 'empty' at " + (dir / "deep" / "in" / "empty").native()}));
  viewer.handle(FileMessage::Offer{5, "two.bin", "", 2 * tavrik_session::transfer::chunk_size, 0});
  const std::vector<std::uint8_t> half(tavrik_session::transfer::chunk_size, 1);
  EXPECT_EQ(lines_starting(viewer.handle(FileMessage::Chunk{5, 0, half}), "send"), Lines{"send Ready 5 65536"});
  EXPECT_TRUE(lines_starting(viewer.handle(FileMessage::Chunk{5, 65536, half}), "send").empty());
  EXPECT_FALSE(fs::exists(dir / "deep" / "in" / "two.bin"));
  EXPECT_EQ(lines_starting(viewer.handle(FileMessage::Done{5, digest_of(std::string(2 * 65536, '\1'))}), "send"),
            Lines{"send Ready 5 131072"});
  EXPECT_TRUE(fs::exists(dir / "deep" / "in" / "empty"));
}

TEST(TransferReceiving, WhatGoesWrongDeletesThePartialFile) {
  TempDir dir;
  const std::vector<std::uint8_t> ten(10, 7);
  struct Row {
    const char* name;
    std::vector<FileMessage> after_offer;  // of a 20-byte file under id 1
    Lines expected;                         // from the last message
  };
  const Row rows[] = {
      {"out of order", {FileMessage::Chunk{1, 65536, ten}},
       {"send Cancel 1: the file arrived out of order: expected byte 0 and got byte 65536",
        "report Failed 1 'f': the file arrived out of order: expected byte 0 and got byte 65536"}},
      {"too long", {FileMessage::Chunk{1, 0, ten}, FileMessage::Chunk{1, 10, std::vector<std::uint8_t>(11, 7)}},
       {"send Cancel 1: more bytes arrived than the file was said to have",
        "report Failed 1 'f': more bytes arrived than the file was said to have"}},
      // What goes wrong at Done is cancelled back too: the sender, waiting for its confirmation,
      // learns that the file was not kept and why.
      {"ended early", {FileMessage::Chunk{1, 0, ten}, FileMessage::Done{1, digest_of("")}},
       {"send Cancel 1: the file ended early: 10 of 20 bytes", "report Failed 1 'f': the file ended early: 10 of 20 bytes"}},
      {"wrong digest", {FileMessage::Chunk{1, 0, ten}, FileMessage::Chunk{1, 10, ten}, FileMessage::Done{1, digest_of("x")}},
       {"send Cancel 1: what arrived is not what was sent, so it was deleted",
        "report Failed 1 'f': what arrived is not what was sent, so it was deleted"}},
      {"peer cancels", {FileMessage::Chunk{1, 0, ten}, FileMessage::Cancel{1, ""}},
       {"report Failed 1 'f': the other machine cancelled it"}},
  };
  for (const auto& row : rows) {
    auto viewer = Transfers::viewer(dir / "in", true);
    viewer.handle(FileMessage::Offer{1, "f", "", 20, 0});
    Actions last;
    for (const auto& m : row.after_offer) last = viewer.handle(m);
    EXPECT_EQ(describe(last), row.expected) << row.name;
    EXPECT_TRUE(names_in(dir / "in").empty()) << row.name;
    EXPECT_FALSE(viewer.busy()) << row.name;
    // Whatever still comes for it is dropped.
    EXPECT_TRUE(viewer.handle(FileMessage::Chunk{1, 0, ten}).empty()) << row.name;
    EXPECT_TRUE(viewer.handle(FileMessage::Done{1, digest_of("")}).empty()) << row.name;
  }
}

TEST(TransferReceiving, TakenNamesGetTheNextNumber) {
  struct Row {
    std::vector<std::string> present;
    std::string offered;
    std::string saved;
  };
  const Row rows[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{"README"}, "README", "README (2)"},
      {{".profile"}, ".profile", "profile"},  // the leading dot is trimmed: no clash
      {{"a.txt", "a (2).txt"}, "../a.txt", "a (3).txt"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    fs::create_directory(dir / "in");
    for (const auto& name : row.present) spit(dir / "in" / name, "old");
    auto viewer = Transfers::viewer(dir / "in", true);
    auto lines = describe(receive_whole(viewer, 1, row.offered, "new"));
    EXPECT_EQ(lines.back(), "report Finished in 1 '" + row.saved + "' at " + (dir / "in" / row.saved).native()) << row.offered;
    for (const auto& name : row.present) EXPECT_EQ(slurp(dir / "in" / name), "old") << name;
  }
}

TEST(TransferReceiving, NeverWritesThroughALinkOrOverAFile) {
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "elsewhere");
  // A dangling link counts as taken: following it would create a file wherever it points.
  fs::create_symlink(dir / "elsewhere" / "target.txt", dir / "in" / "a.txt");
  fs::create_symlink(dir / "elsewhere", dir / "in" / "b.txt");
  auto viewer = Transfers::viewer(dir / "in", true);
  EXPECT_EQ(describe(receive_whole(viewer, 1, "a.txt", "one")).back(),
            "report Finished in 1 'a (2).txt' at " + (dir / "in" / "a (2).txt").native());
  EXPECT_EQ(describe(receive_whole(viewer, 3, "b.txt", "two")).back(),
            "report Finished in 3 'b (2).txt' at " + (dir / "in" / "b (2).txt").native());
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
  EXPECT_TRUE(fs::is_symlink(dir / "in" / "a.txt"));
}

// The host puts a file into the folder the viewer names when that is a folder here; a name that
// is not one is refused with why, rather than the file landing somewhere the viewer did not ask.
TEST(TransferReceiving, TheHostPutsFilesIntoTheFolderTheViewerNames) {
  TempDir dir;
  fs::create_directory(dir / "chosen");
  spit(dir / "a file", "x");
  const std::string missing = (dir / "missing").native(), a_file = (dir / "a file").native();
  struct Row {
    std::string into;
    fs::path folder;      // where it lands
    std::string refusal;  // or why it is refused
  };
  const Row rows[] = {
      {"", dir / "in", ""},
      {"  " + (dir / "chosen").native() + "  ", dir / "chosen", ""},
      {missing, {}, "there is no folder " + missing + " on this computer"},
      {missing + "/deeper", {}, "there is no folder " + missing + "/deeper on this computer"},
      {a_file, {}, a_file + " is not a folder on this computer"},
      {a_file + "/inside", {}, "there is no folder " + a_file + "/inside on this computer"},
  };
  for (const auto& row : rows) {
    auto host = permitted_host(dir / "in");
    const auto actions = describe(host.handle(FileMessage::Offer{0, "f.txt", row.into, 1, 0}));
    if (row.refusal.empty()) {
      ASSERT_EQ(host.incoming().size(), 1u) << row.into;
      EXPECT_EQ(host.incoming().at(0).path, row.folder / "f.txt") << row.into;
      host.end_everything();
    } else {
      EXPECT_EQ(actions, Lines{"send Cancel 0: " + row.refusal}) << row.into;
      EXPECT_TRUE(host.incoming().empty()) << row.into;
      EXPECT_TRUE(names_in(dir / "in").empty()) << row.into;  // nothing went where the viewer did not ask
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A viewer ignores the folder the host names.
  auto viewer = Transfers::viewer(dir / "in", true);
  viewer.handle(FileMessage::Offer{1, "f.txt", (dir / "chosen").native(), 1, 0});
  EXPECT_EQ(viewer.incoming().at(1).path, dir / "in" / "f.txt");
}

TEST(TransferReceiving, ADownloadsFolderThatCannotBeMadeRefusesTheOffer) {
  TempDir dir;
  spit(dir / "file", "x");
  auto viewer = Transfers::viewer(dir / "file" / "in", true);
  const std::string why = (dir / "file" / "in").native() + " could not be created: Not a directory (os error 20)";
  EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{1, "a", "", 1, 0})),
            (Lines{"send Cancel 1: " + why, "report Failed 1 'a': refused: " + why}));
  // A file fetched is refused in the same words, without "refused": it answers the owner's request.
  const auto get = viewer.fetch("/a");
  const auto id = get.front().as<TransferAction::Send>()->message.id();
  EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{id, "a", "", 1, 0})),
            (Lines{fmt::format("send Cancel {}: {}", id, why), fmt::format("report Failed {} 'a': {}", id, why)}));
}

TEST(TransferReceiving, AReplacedOrAbandonedTransferLeavesNothingBehind) {
  TempDir dir;
  auto viewer = Transfers::viewer(dir / "in", true);
  viewer.handle(FileMessage::Offer{1, "first.txt", "", 10, 0});
  viewer.handle(FileMessage::Chunk{1, 0, {1, 2, 3}});
  // The same id offered again: the unchecked start of the first is deleted and reported.
  EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{1, "second.txt", "", 10, 0})),
            (Lines{"report Failed 1 'first.txt': the other machine offered it again, so what had arrived of it was deleted",
                   "send Accept 1", "report Started in 1 10 bytes 'second.txt'"}));

  EXPECT_TRUE(viewer.abandon(1));
  EXPECT_TRUE(names_in(dir / "in").empty());
  EXPECT_FALSE(viewer.abandon(1));
  EXPECT_FALSE(viewer.abandon(99));

  // Own cancel of an incoming transfer, and a value dropped mid-transfer, delete the same way.
  viewer.handle(FileMessage::Offer{3, "c.txt", "", 10, 0});
  EXPECT_EQ(describe(viewer.cancel(3)), (Lines{"send Cancel 3: ", "report Failed 3 'c.txt': cancelled"}));
  {
    auto dropped = Transfers::viewer(dir / "in", true);
    dropped.handle(FileMessage::Offer{5, "d.txt", "", 10, 0});
    auto moved = std::move(dropped);
    EXPECT_EQ(moved.incoming().size(), 1u);
  }
  EXPECT_TRUE(names_in(dir / "in").empty());
}

// The roads a file being received can take: no name at all, or a hidden name on file systems that
// cannot make a file without one, which gets the file's own name by a hard link, or where those
// are refused (FAT, exFAT, many network shares) by a rename that refuses to replace, or where that
// too is refused by a rename over an empty file made for it.
struct Road {
  const char* name;
  bool nameless;
  tavrik_session::transfer::io::Naming first;
};

class EachRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    tavrik_session::transfer::io::allow_nameless_files(GetParam().nameless);
    tavrik_session::transfer::io::start_naming_at(GetParam().first);
  }
  void TearDown() override {
    tavrik_session::transfer::io::allow_nameless_files(true);
    tavrik_session::transfer::io::start_naming_at(tavrik_session::transfer::io::Naming::Link);
  }
};

// A receiver killed half way, as a crash or a kill -9 does it, leaves nothing under the file's
// name; on the hidden road the next offer into the folder removes what it left.
TEST_P(EachRoad, AReceiverKilledHalfWayLeavesNothingUnderTheName) {
  TempDir dir;
  fs::create_directory(dir / "in");
  const std::string bytes = pattern(20);
  for (const auto& name : left_by_killed_receiver(dir / "in", bytes)) {
    EXPECT_TRUE(name.starts_with(".tavrik-receiving.")) << name;
  }

  // The whole file sent again takes its own name, not "big (2).bin", and nothing else is left.
  auto viewer = Transfers::viewer(dir / "in", true);
  EXPECT_EQ(describe(receive_whole(viewer, 1, "big.bin", bytes)).back(),
            "report Finished in 1 'big.bin' at " + (dir / "in" / "big.bin").native());
  EXPECT_EQ(names_in(dir / "in"), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(slurp(dir / "in" / "big.bin"), bytes);
}

// A receiver still at work keeps its file: a second one into the same folder sweeps only what the
// dead left. Two files of one name arriving at once are told apart from the start, and a name
// taken while a file arrived is left alone.
TEST_P(EachRoad, FilesArrivingAtOnceKeepTheirOwnNames) {
  TempDir dir;
  fs::create_directory(dir / "in");
  auto first = Transfers::viewer(dir / "in", true);
  auto second = Transfers::viewer(dir / "in", true);
  EXPECT_EQ(lines_starting(first.handle(FileMessage::Offer{1, "a.txt", "", 3, 0}), "report"),
            Lines{"report Started in 1 3 bytes 'a.txt'"});
  first.handle(FileMessage::Chunk{1, 0, {'o', 'n', 'e'}});
  EXPECT_EQ(lines_starting(first.handle(FileMessage::Offer{3, "a.txt", "", 3, 0}), "report"),
            Lines{"report Started in 3 3 bytes 'a (2).txt'"});
  first.handle(FileMessage::Chunk{3, 0, {'t', 'w', 'o'}});
  EXPECT_EQ(describe(receive_whole(second, 1, "b.txt", "bee")).back(),
            "report Finished in 1 'b.txt' at " + (dir / "in" / "b.txt").native());
  spit(dir / "in" / "a.txt", "somebody else's");

  EXPECT_EQ(lines_starting(first.handle(FileMessage::Done{1, digest_of("one")}), "report"),
            Lines{"report Finished in 1 'a (3).txt' at " + (dir / "in" / "a (3).txt").native()});
  EXPECT_EQ(lines_starting(first.handle(FileMessage::Done{3, digest_of("two")}), "report"),
            Lines{"report Finished in 3 'a (2).txt' at " + (dir / "in" / "a (2).txt").native()});
  EXPECT_EQ(names_in(dir / "in"), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a.txt", "b.txt"}));
  EXPECT_EQ(slurp(dir / "in" / "a.txt"), "somebody else's");
  EXPECT_EQ(slurp(dir / "in" / "a (3).txt"), "one");
  EXPECT_EQ(slurp(dir / "in" / "a (2).txt"), "two");
}

// What appears under a file's name while it arrives is never replaced, a file or a link (dangling,
// or to a folder) alike: the file takes the next number, and nothing is written where a link points.
TEST_P(EachRoad, NamingReplacesNothingThatAppearedMeanwhile) {
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "elsewhere");
  auto viewer = Transfers::viewer(dir / "in", true);
  const std::string names[] = {"a.txt", "b.txt", "c.txt"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    viewer.handle(FileMessage::Offer{i, names[i], "", 3, 0});
    viewer.handle(FileMessage::Chunk{i, 0, {'n', 'e', 'w'}});
  }
  spit(dir / "in" / "a.txt", "somebody else's");
  fs::create_symlink(dir / "elsewhere" / "target.txt", dir / "in" / "b.txt");
  fs::create_symlink(dir / "elsewhere", dir / "in" / "c.txt");
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string saved = names[i].substr(0, 1) + " (2).txt";
    EXPECT_EQ(lines_starting(viewer.handle(FileMessage::Done{i, digest_of("new")}), "report"),
              Lines{fmt::format("report Finished in {} '{}' at {}", i, saved, (dir / "in" / saved).native())});
    EXPECT_EQ(slurp(dir / "in" / saved), "new");
  }
  EXPECT_EQ(slurp(dir / "in" / "a.txt"), "somebody else's");
  EXPECT_TRUE(fs::is_symlink(dir / "in" / "b.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "in" / "c.txt"));
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
  EXPECT_EQ(names_in(dir / "in").size(), 6u);  // nothing hidden is left
}

using tavrik_session::transfer::io::Naming;
INSTANTIATE_TEST_SUITE_P(Roads, EachRoad,
                         ::testing::Values(Road{"Nameless", true, Naming::Link},
                                           Road{"HiddenLinked", false, Naming::Link},
                                           Road{"HiddenRenamed", false, Naming::RenameNoReplace},
                                           Road{"HiddenOverPlaceholder", false, Naming::OverPlaceholder}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name longer than the folder takes is refused at the offer, before any byte moves, rather than
// after the last one when the file is named. A reserved device name keeps its whole length behind
// "received-", so it can reach any limit.
TEST(TransferReceiving, ANameTooLongForTheFolderIsRefusedAtTheOffer) {
  TempDir dir;
  fs::create_directory(dir / "in");
  const long most = ::pathconf((dir / "in").c_str(), _PC_NAME_MAX);
  ASSERT_GT(most, 20);
  const std::string prefix = "received-NUL.";
  const std::string too_long = "NUL." + std::string(static_cast<std::size_t>(most) - prefix.size() + 1, 'a');
  const std::string why =
      fmt::format("its name is too long for {}, which takes names of at most {} bytes", (dir / "in").native(), most);
  auto viewer = Transfers::viewer(dir / "in", true);
  EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{1, too_long, "", 3, 0})),
            (Lines{"send Cancel 1: " + why, "report Failed 1 'received-" + too_long + "': refused: " + why}));
  auto host = permitted_host(dir / "in");
  EXPECT_EQ(describe(host.handle(FileMessage::Offer{1, too_long, "", 3, 0})),
            (Lines{"send Cancel 1: " + why, "report Failed 1 'received-" + too_long + "': refused: " + why}));
  EXPECT_FALSE(viewer.busy());
  EXPECT_FALSE(host.busy());
  EXPECT_TRUE(names_in(dir / "in").empty());

  // One byte shorter is exactly the limit, and is kept under that name.
  const std::string longest = too_long.substr(0, too_long.size() - 1);
  const std::string saved = "received-" + longest;
  EXPECT_EQ(describe(receive_whole(viewer, 3, longest, "new")).back(),
            fmt::format("report Finished in 3 '{}' at {}", saved, (dir / "in" / saved).native()));

  // A number added at Done, when the name was taken meanwhile, is held to the same limit: the
  // file is not kept, and the sender is told why.
  fs::remove(dir / "in" / saved);
  viewer.handle(FileMessage::Offer{5, longest, "", 3, 0});
  viewer.handle(FileMessage::Chunk{5, 0, {'t', 'w', 'o'}});
  spit(dir / "in" / saved, "somebody else's");
  EXPECT_EQ(describe(viewer.handle(FileMessage::Done{5, digest_of("two")})),
            (Lines{"send Cancel 5: " + why, fmt::format("report Failed 5 '{}': {}", saved, why)}));
  EXPECT_EQ(names_in(dir / "in"), Lines{saved});
  EXPECT_EQ(slurp(dir / "in" / saved), "somebody else's");
}

// Where names are kept in UTF-16 (FAT, exFAT, NTFS), a name is as long as its UTF-16 units, which
// a name of accented letters has half as many of as bytes.
TEST(TransferReceiving, NamesAreMeasuredInTheFolderUnits) {
  using tavrik_session::transfer::io::NameLimit;
  using tavrik_session::transfer::io::name_length;
  struct Row {
    std::string name;
    std::size_t bytes;
    std::size_t units;
  };
  const Row rows[] = {
      {"report.pdf", 10, 10},
      {"r\xc3\xa9sum\xc3\xa9.pdf", 12, 10},    // é is two bytes, one unit
      {"\xe6\x97\xa5\xe6\x9c\xac", 6, 2},       // each CJK character three bytes, one unit
      {"\xf0\x9f\x93\x84.txt", 8, 6},            // outside the basic plane: four bytes, two units
  };
  for (const auto& row : rows) {
    EXPECT_EQ(name_length(row.name, NameLimit{255, false}), row.bytes) << row.name;
    EXPECT_EQ(name_length(row.name, NameLimit{255, true}), row.units) << row.name;
  }
}

}  // namespace

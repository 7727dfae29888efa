// Receiving into a real FAT file system, as on a USB stick or an SD card: an image made by
// mkfs.fat and mounted through FUSE by fusefat, which needs no privilege beyond /dev/fuse. FAT
// has no hard links and no files without a name, this FUSE takes no flags on a rename, and names
// are case-blind there: every way of naming a received file but the last one is refused.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fat_image.hpp"
#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "tavrik-session/view/downloads.hpp"

namespace {

using namespace tavrik_session::testing;
using Lines = std::vector<std::string>;

// A FAT image mounted for the test's length; `in()` is a folder on it that does not exist yet.
class FatFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = FatImage::unavailable()) GTEST_SKIP() << *why;
    auto mounted = FatImage::mount(dir_ / "fat.img", dir_ / "fat");
    ASSERT_TRUE(mounted) << mounted.error();
    fat_.emplace(std::move(*mounted));
  }
  void TearDown() override {
    if (fat_) {
      EXPECT_EQ(fat_->unmount(), std::nullopt);
    }
  }

  fs::path in() const { return fat_->path() / "in"; }

  TempDir dir_;
  std::optional<FatImage> fat_;
};

// A file sent to the host and one a viewer fetched both land whole under their own names, with
// nothing else left beside them; the viewer's look at its downloads folder before a fetch takes
// the FAT folder too, and leaves nothing.
TEST_F(FatFolder, ReceivedFilesAreKeptWholeOnEitherEnd) {
  const std::string sent = pattern(3 * tavrik_session::transfer::chunk_size + 1000, 1), fetched = pattern(70'000, 2);
  auto host = permitted_host(in() / "host");
  EXPECT_EQ(describe(receive_whole(host, 0, "f.bin", sent)).back(),
            "report Finished in 0 'f.bin' at " + (in() / "host" / "f.bin").native());

  EXPECT_EQ(tavrik_session::view::downloads_problem(in() / "viewer"), std::nullopt);
  auto viewer = Transfers::viewer(in() / "viewer", true);
  const auto get = viewer.fetch("/there/g.bin");
  const auto id = get.front().as<TransferAction::Send>()->message.id();
  EXPECT_EQ(describe(receive_whole(viewer, id, "g.bin", fetched)).back(),
            fmt::format("report Finished in {} 'g.bin' at {}", id, (in() / "viewer" / "g.bin").native()));

  EXPECT_EQ(names_in(in() / "host"), Lines{"f.bin"});
  EXPECT_EQ(names_in(in() / "viewer"), Lines{"g.bin"});
  EXPECT_EQ(hex_digest(slurp(in() / "host" / "f.bin")), hex_digest(sent));
  EXPECT_EQ(hex_digest(slurp(in() / "viewer" / "g.bin")), hex_digest(fetched));
}

// Names taken before the offer (in any case, as FAT does not tell cases apart) or while the file
// arrived get the next number, and what holds them stays as it was.
TEST_F(FatFolder, TakenNamesAreNeverReplaced) {
  fs::create_directory(in());
  spit(in() / "REPORT.PDF", "old");
  auto viewer = Transfers::viewer(in(), true);
  EXPECT_EQ(describe(receive_whole(viewer, 1, "report.pdf", "new")).back(),
            "report Finished in 1 'report (2).pdf' at " + (in() / "report (2).pdf").native());

  viewer.handle(FileMessage::Offer{3, "a.txt", "", 3, 0});
  viewer.handle(FileMessage::Chunk{3, 0, {'t', 'w', 'o'}});
  spit(in() / "a.txt", "somebody else's");
  EXPECT_EQ(lines_starting(viewer.handle(FileMessage::Done{3, digest_of("two")}), "report"),
            Lines{"report Finished in 3 'a (2).txt' at " + (in() / "a (2).txt").native()});

  EXPECT_EQ(names_in(in()), (Lines{"REPORT.PDF", "a (2).txt", "a.txt", "report (2).pdf"}));
  EXPECT_EQ(slurp(in() / "REPORT.PDF"), "old");
  EXPECT_EQ(slurp(in() / "report (2).pdf"), "new");
  EXPECT_EQ(slurp(in() / "a.txt"), "somebody else's");
  EXPECT_EQ(slurp(in() / "a (2).txt"), "two");
}

// A receiver killed half way leaves nothing under the file's name, and the next offer into the
// folder removes the hidden file it was writing.
TEST_F(FatFolder, AReceiverKilledHalfWayLeavesNothingUnderTheName) {
  fs::create_directory(in());
  const std::string bytes = pattern(20);
  const auto left = left_by_killed_receiver(in(), bytes);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".tavrik-receiving.")) << left.front();

  auto viewer = Transfers::viewer(in(), true);
  EXPECT_EQ(describe(receive_whole(viewer, 1, "big.bin", bytes)).back(),
            "report Finished in 1 'big.bin' at " + (in() / "big.bin").native());
  EXPECT_EQ(names_in(in()), Lines{"big.bin"});
  EXPECT_EQ(slurp(in() / "big.bin"), bytes);
}

// A name FAT cannot hold is refused at the offer, before any byte moves.
TEST_F(FatFolder, ANameTooLongIsRefusedAtTheOffer) {
  const std::string offered = "NUL." + std::string(250, 'a');  // saved as "received-NUL.aaa…", 263 long
  auto host = permitted_host(in());
  const std::string why =
      fmt::format("its name is too long for {}, which takes names of at most 255 bytes", in().native());
  EXPECT_EQ(describe(host.handle(FileMessage::Offer{1, offered, "", 3, 0})),
            (Lines{"send Cancel 1: " + why, fmt::format("report Failed 1 'received-{}': refused: {}", offered, why)}));
  EXPECT_FALSE(host.busy());
  EXPECT_TRUE(names_in(in()).empty());
}

// A name this FAT folder refuses only when a file is made under it (here, letters outside ASCII) is
// refused at the offer with the system's word, before any byte moves, on either end and for a
// file fetched too, rather than after the last byte when the file is named. The person at either
// end is told: the folder is theirs.
TEST_F(FatFolder, ANameTheFolderRefusesIsRefusedAtTheOffer) {
  for (const std::string name : {"caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", "r\xc3\xa9sum\xc3\xa9.txt"}) {
    SCOPED_TRACE(name);
    const std::string why = fmt::format("{} could not be created: Operation not permitted (os error 1)",
                                        (in() / name).native());
    auto host = permitted_host(in());
    EXPECT_EQ(describe(host.handle(FileMessage::Offer{0, name, "", 3, 0})),
              (Lines{"send Cancel 0: " + why, fmt::format("report Failed 0 '{}': refused: {}", name, why)}));
    auto viewer = Transfers::viewer(in(), true);
    EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{1, name, "", 3, 0})),
              (Lines{"send Cancel 1: " + why, fmt::format("report Failed 1 '{}': refused: {}", name, why)}));
    const auto get = viewer.fetch("/there/" + name);
    const auto id = get.front().as<TransferAction::Send>()->message.id();
    EXPECT_EQ(describe(viewer.handle(FileMessage::Offer{id, name, "", 3, 0})),
              (Lines{fmt::format("send Cancel {}: {}", id, why), fmt::format("report Failed {} '{}': {}", id, name, why)}));
    EXPECT_FALSE(host.busy());
    EXPECT_FALSE(viewer.busy());
    EXPECT_TRUE(names_in(in()).empty());
  }
  // A name it takes is still kept, after all that was tried there.
  auto host = permitted_host(in());
  EXPECT_EQ(describe(receive_whole(host, 0, "plain.txt", "new")).back(),
            "report Finished in 0 'plain.txt' at " + (in() / "plain.txt").native());
  EXPECT_EQ(names_in(in()), Lines{"plain.txt"});
}

}  // namespace

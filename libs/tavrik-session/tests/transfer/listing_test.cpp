// Folder listings a viewer asks of the host: refusals, starting points, order, bounds.

#include <gtest/gtest.h>

#include "support/fixture.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace {

using namespace tavrik_session::testing;
using tavrik_session::transfer::DirEntry;
using Lines = std::vector<std::string>;

// The Listing the host answers `path` with.
FileMessage::Listing list(std::string path, bool allowed = true) {
  auto host = Transfers::host("unused");
  // With `allowed` false the host stands for one whose person gave no file permission.
  host.set_files_allowed(allowed);
  // Exactly one message is expected, and at(0) throws when none came, so the test fails instead of
  // reading past the end.
  auto answer = sent(host.handle(FileMessage::ListRequest{4, std::move(path)}));
  EXPECT_EQ(answer.size(), 1u);
  return *answer.at(0).as<FileMessage::Listing>();
}

std::vector<std::string> names(const FileMessage::Listing& listing) {
  std::vector<std::string> out;
  // A trailing "/" marks folders, so one string list checks both kind and order.
  for (const auto& e : listing.entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(TransferListing, RefusalsComeBackAsAListingWithAnError) {
  auto viewer = Transfers::viewer("unused", true);
  // A viewer answers a browse request with an empty Listing carrying the error, rather than with
  // silence.
  EXPECT_EQ(describe(viewer.handle(FileMessage::ListRequest{1, "/"})),
            Lines{"send Listing 1 '/' 0 entries error: the machine you connected to cannot browse or read files on this one"});
  EXPECT_EQ(list("/", false).error, "you do not have permission to use the files on this computer");
  auto missing = list("/no/such/folder");
  EXPECT_EQ(missing.error, "could not be opened: No such file or directory (os error 2)");
  EXPECT_EQ(missing.path, "/no/such/folder");
  TempDir dir;
  // A FIFO exists but is not a folder, which gives ENOTDIR rather than a missing-path error.
  make_fifo(dir / "pipe");
  EXPECT_EQ(list((dir / "pipe").native()).error, "could not be opened: Not a directory (os error 20)");
}

TEST(TransferListing, AnEmptyPathListsTheStartingPoints) {
  struct Row {
    std::optional<std::string> home;
    std::vector<std::string> places;
  };
  // A home of "/" would repeat the root, so it is listed once; with HOME unset only the root is
  // offered.
  const Row rows[] = {{"/home/someone", {"/", "/home/someone"}}, {"/", {"/"}}, {std::nullopt, {"/"}}};
  for (const auto& row : rows) {
    // USERPROFILE is cleared so HOME alone decides the starting points in each row.
    EnvVar profile("USERPROFILE", std::nullopt);
    EnvVar home("HOME", row.home);
    // A path of only spaces counts as empty.
    auto listing = list("   ");
    EXPECT_EQ(listing.path, "");
    EXPECT_EQ(listing.error, "");
    std::vector<std::string> places;
    for (const auto& e : listing.entries) {
      EXPECT_TRUE(e.is_dir);
      // Starting points carry neither size nor time; both are unsigned, so a zero sum checks them
      // together.
      EXPECT_EQ(e.size + e.modified, 0u);
      places.push_back(e.name);
    }
    EXPECT_EQ(places, row.places);
  }
}

TEST(TransferListing, FoldersFirstThenNamesInLowerCase) {
  TempDir dir;
  // "éa" before "Éb" shows that the lower-casing reaches letters outside ASCII.
  for (const char* file : {"b.txt", "A", "a.txt", "éa", "Éb"}) spit(dir / file, "12345");
  fs::create_directory(dir / "Zeta");
  fs::create_directory(dir / "alpha");
  // A link to a folder is listed as what it is, not as the folder.
  fs::create_directory_symlink(dir / "alpha", dir / "link");
  // Through a link and "..": the listing names the folder itself.
  fs::create_directory_symlink(dir.path(), dir / "alpha" / "back");

  // Read lexically, alpha/back/.. would be alpha, with no folder of dir's name inside it; it
  // reaches dir only if the link is followed before "..", so the canonical path expected proves
  // the host resolves the path that way.
  auto listing = list((dir / "alpha" / "back" / "..").native() + "/" + dir.path().filename().native());
  EXPECT_EQ(listing.path, fs::canonical(dir.path()).native());
  EXPECT_EQ(names(listing), (std::vector<std::string>{"alpha/", "Zeta/", "A", "a.txt", "b.txt", "link", "éa", "Éb"}));
  EXPECT_FALSE(listing.truncated);
  for (const auto& e : listing.entries) {
    if (e.name == "A") {
      EXPECT_EQ(e.size, 5u);
    }
    if (!e.is_dir) {
      EXPECT_GT(e.modified, 1'600'000'000u);
    }
  }
}

TEST(TransferListing, AListingHoldsAtMost4096Entries) {
  struct Row {
    std::size_t files;
    std::size_t listed;
    bool truncated;
  };
  // 4096 files fit exactly with no truncated flag; 5000 are cut to 4096 with the flag set.
  for (const Row row : {Row{4096, 4096, false}, Row{5000, 4096, true}}) {
    TempDir dir;
    for (std::size_t i = 0; i < row.files; ++i) spit(dir / fmt::format("f{:05}", i), "");
    auto listing = list(dir.path().native());
    EXPECT_EQ(listing.entries.size(), row.listed);
    EXPECT_EQ(listing.truncated, row.truncated);
  }
}

TEST(TransferListing, AListingFromTheHostIsReported) {
  auto viewer = Transfers::viewer("unused", true);
  // The viewer reports a Listing it receives instead of answering it, and the report shows the
  // truncated flag.
  FileMessage::Listing listing{0, "/srv", true, "", {DirEntry{"a", false, 1, 2}}};
  EXPECT_EQ(describe(viewer.handle(listing)), Lines{"report Listing '/srv' 1 entries truncated"});
}

}  // namespace

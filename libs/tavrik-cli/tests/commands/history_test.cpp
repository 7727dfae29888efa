// `tavrik history`: the table newest first in file order, the count line and --all, the empty
// history, the `history no` notices, and --clear.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "machine.hpp"
#include "private_mounts.hpp"
#include "tavrik-session/history.hpp"

namespace tavrik::testing {
namespace {

namespace history = tavrik_session::history;

history::Entry entry(std::uint64_t started, history::Way way, std::string identifier, std::string machine,
                     std::uint64_t lasted, std::uint32_t permissions) {
  history::Entry e;
  e.started = started;
  e.way = way;
  e.identifier = std::move(identifier);
  e.machine = std::move(machine);
  e.address = "192.0.2.7:7707";
  e.path = "L5 direct over TCP";
  e.lasted = lasted;
  e.permissions = {permissions};
  return e;
}

void write_history(const Machine& m, const std::vector<history::Entry>& entries) {
  std::string text(history::header);
  for (const auto& e : entries) text += history::to_line(e) + "\n";
  write_file(m.data() / "history.txt", text);
}

const std::string kTitle = "What has happened on this machine\n\n";
const std::string kHeader =
    "  WHEN                 WAY  IDENTIFIER       MACHINE                LASTED    THEY COULD\n";
const std::string kLegend =
    "  in  = somebody connected to this machine\n"
    "  out = this machine connected to somebody\n\n"
    "  file           data/history.txt\n"
    "  forget it all  tavrik history --clear\n";

// Rows come in the reverse of file order, whatever their times say; the cells are laid out in
// characters, not bytes.
TEST(History, ShowsTheFileNewestFirst) {
  Machine m;
  write_history(m, {
                       entry(1796878440, history::Way::In, "1234 5678 9012", "box", 725, 0x0f),
                       entry(0, history::Way::Out, "0000 0000 0001", "", 3725, 0),
                       entry(1700000000, history::Way::Out, "9999 8888 7777", "Salle de réunion nº 2 — est", 59, 0x3f),
                   });
  Result ran = m.run({"history", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, kTitle + kHeader +
                         "  2023-11-14 22:13     out  9999 8888 7777   Salle de réunion nº 2… 59s       "
                         "view input clipboard files tunnels administrator\n"
                         "  1970-01-01 00:00     out  0000 0000 0001   -                      1h 2m     none\n"
                         "  2026-12-10 04:54     in   1234 5678 9012   box                    12m 5s    "
                         "view input clipboard files\n"
                         "\n  3 sessions.\n" +
                         kLegend + "\n");
}

// Names are announced by the other machine: an escape sequence in one never reaches the terminal
// and a line feed never breaks the table; both are shown escaped, quoted, and cut to the column.
TEST(History, NamesAnotherMachineChoseAreShownEscaped) {
  Machine m;
  write_history(m, {
                       entry(0, history::Way::In, "1234 5678 9012", "desk\x1b]0;owned\x07", 5, 1),
                       entry(60, history::Way::Out, "1234 5678 9013", "two\nlines", 5, 1),
                   });
  Result ran = m.run({"history", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, kTitle + kHeader +
                         "  1970-01-01 00:01     out  1234 5678 9013   \"two\\nlines\"           5s        view\n"
                         "  1970-01-01 00:00     in   1234 5678 9012   \"desk\\u{1b}]0;owned\\u\u2026 5s        view\n"
                         "\n  2 sessions.\n" +
                         kLegend + "\n");
}

TEST(History, TwentyNewestUnlessAll) {
  struct Row {
    std::size_t entries;
    bool all;
    std::size_t rows;
    std::string count;
  };
  const Row table[] = {
      {1, false, 1, "  1 session."},
      {20, false, 20, "  20 sessions."},
      {21, false, 20, "  20 of 21 sessions. Add --all for the rest."},
      {21, true, 21, "  21 sessions."},
  };
  for (const auto& row : table) {
    Machine m;
    std::vector<history::Entry> entries;
    for (std::size_t i = 0; i < row.entries; ++i) {
      entries.push_back(entry(1700000000 + i * 60, history::Way::In, fmt::format("0000 0000 {:04}", i), "m", 1, 1));
    }
    write_history(m, entries);
    std::vector<std::string> args{"history", "--data-dir", "data"};
    if (row.all) args.push_back("--all");
    Result ran = m.run(args);
    EXPECT_EQ(ran.status, 0);

    std::string expected = kTitle + kHeader;
    for (std::size_t shown = 0; shown < row.rows; ++shown) {
      std::size_t i = row.entries - 1 - shown;
      expected += fmt::format("  2023-11-14 {:02}:{:02}     in   0000 0000 {:04}   m                      1s        view\n",
                              22 + (13 + i) / 60, (13 + i) % 60, i);
    }
    expected += "\n" + row.count + "\n" + kLegend + "\n";
    EXPECT_EQ(ran.out, expected) << row.entries << (row.all ? " --all" : "");
  }
}

TEST(History, EmptyHistory) {
  Machine m;
  Result ran = m.run({"history", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, kTitle +
                         "  Nothing yet. Sessions are recorded here as they end.\n\n"
                         "  file           data/history.txt\n\n");
  // Listing loads the folder, which makes it and its identity.
  EXPECT_TRUE(is_there(m.data() / "identity.key"));
}

TEST(History, WhenSessionsAreNotRecorded) {
  Machine m;
  write_file(m.data() / "settings.txt", "history no\n");
  Result ran = m.run({"history", "--data-dir", "data"});
  EXPECT_EQ(ran.out, kTitle +
                         "  Nothing, and nothing will be: `history no` is set in the\n"
                         "  settings, so Tavrik is not recording sessions.\n\n"
                         "  file           data/history.txt\n\n");

  write_history(m, {entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)});
  ran = m.run({"history", "--data-dir", "data"});
  EXPECT_TRUE(ran.out.ends_with(kLegend + "  note           `history no` is set, so nothing new is being added.\n\n"))
      << ran.out;
}

// What cannot be read is said, and is no empty history: a history file that is there but not
// readable, a data folder that is not a folder, and a folder whose identity cannot be loaded.
TEST(History, WhatCannotBeReadIsNoEmptyHistory) {
  struct Row {
    std::string name;
    std::function<void(const Machine&)> prepare;
    std::string err;
  };
  const Row rows[] = {
      {"corrupt identity key",
       [](const Machine& m) {
         write_file(m.data() / "identity.key", "seed nothex\n");
         write_history(m, {entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)});
       },
       "error: this machine's identity key: the seed is not hex\n"},
      {"data folder that is a file", [](const Machine& m) { write_file(m.data(), "not a folder"); },
       "error: data/history.txt could not be read: Not a directory (os error 20)\n"},
      {"history that is not text", [](const Machine& m) { write_file(m.data() / "history.txt", "caf\xe9\n"); },
       "error: data/history.txt could not be read: it is not UTF-8 text\n"},
      {"history over 4 MiB",
       [](const Machine& m) { write_file(m.data() / "history.txt", std::string(4 * 1024 * 1024 + 1, '#')); },
       "error: data/history.txt could not be read: it is larger than 4 MiB, which no history file is\n"},
  };
  for (const auto& row : rows) {
    Machine m;
    row.prepare(m);
    Result ran = m.run({"history", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 1) << row.name;
    EXPECT_EQ(ran.out, "") << row.name;
    EXPECT_EQ(ran.err, row.err) << row.name;
  }
}

const std::string kCleared =
    "The history is gone.\n\n"
    "  data/history.txt was removed.\n"
    "  Nothing else was touched: this machine's identity, its\n"
    "  settings and its address book are separate files.\n\n";

const std::string kNothingToClear =
    "There is no history to clear.\n\n"
    "  data/history.txt is not there, so nothing was removed.\n\n";

// The second clear finds nothing and says so; neither leaves the lock file appenders took turns on.
TEST(History, ClearTwice) {
  Machine m;
  ASSERT_TRUE(history::append(m.data() / "history.txt", entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)));
  ASSERT_TRUE(is_there(m.data() / ".history.txt.lock"));
  write_file(m.data() / "settings.txt", "port 8000\n");
  for (const std::string& expected : {kCleared, kNothingToClear}) {
    Result ran = m.run({"history", "--clear", "--all", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, expected);
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(is_there(m.data() / ".history.txt.lock"));
  }
  EXPECT_FALSE(is_there(m.data() / "history.txt"));
  EXPECT_TRUE(is_there(m.data() / "settings.txt"));
  // Clearing loads nothing: no identity was made.
  EXPECT_FALSE(is_there(m.data() / "identity.key"));
}

// The copies set aside as unreadable go too, each named; what dead writers left goes silently.
TEST(History, ClearTakesTheCopiesSetAside) {
  Machine m;
  write_history(m, {entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)});
  write_file(m.data() / "history.txt.unreadable-1700000000", "\xff");
  write_file(m.data() / ".history.txt.Zq81xA", "half a file");
  Result ran = m.run({"history", "--clear", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "The history is gone.\n\n"
            "  data/history.txt was removed.\n"
            "  data/history.txt.unreadable-1700000000 was removed.\n"
            "  Nothing else was touched: this machine's identity, its\n"
            "  settings and its address book are separate files.\n\n");
  EXPECT_FALSE(is_there(m.data() / "history.txt.unreadable-1700000000"));
  EXPECT_FALSE(is_there(m.data() / ".history.txt.Zq81xA"));
}

// A history.txt linked from elsewhere is where the sessions are written, so clearing erases the
// file the link ends at and says so; the link stays. A second clear finds nothing there.
TEST(History, ClearThroughALinkErasesWhatItLinksTo) {
  Machine m;
  write_file(m.root() / "elsewhere/h.txt", "");
  std::filesystem::create_directories(m.data());
  std::filesystem::create_symlink("../elsewhere/h.txt", m.data() / "history.txt");
  ASSERT_TRUE(history::append(m.data() / "history.txt", entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)));
  ASSERT_EQ(history::read(m.root() / "elsewhere/h.txt").size(), 1u);

  const std::string rows[] = {
      "The history is gone.\n\n"
      "  data/../elsewhere/h.txt was removed.\n"
      "  data/history.txt, the link to it, is kept.\n"
      "  Nothing else was touched: this machine's identity, its\n"
      "  settings and its address book are separate files.\n\n",
      "There is no history to clear.\n\n"
      "  data/../elsewhere/h.txt is not there, so nothing was removed.\n\n",
  };
  for (const std::string& expected : rows) {
    Result ran = m.run({"history", "--clear", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, expected);
    EXPECT_FALSE(is_there(m.root() / "elsewhere/h.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(m.data() / "history.txt"));
  }
  EXPECT_NE(m.run({"history", "--data-dir", "data"}).out.find("  Nothing yet."), std::string::npos);
}

// Links that end at no file, a loop of two outside the data folder or a link to itself, hold no
// history: clearing through them says the system's reason and removes nothing, no link of them
// inside the data folder or out, and leaves no lock file among them.
TEST(History, ClearThroughLinksThatEndNowhereRemovesNothing) {
  for (const auto& row : links_that_end_nowhere("history.txt")) {
    Machine m;
    row.make(m);
    const auto data = tree_of(m.data()), elsewhere = tree_of(m.root() / "elsewhere");

    Result ran = m.run({"history", "--clear", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 1) << row.name;
    EXPECT_EQ(ran.out, "") << row.name;
    EXPECT_EQ(ran.err,
              "error: data/history.txt could not be removed: Too many levels of symbolic links (os error 40)\n")
        << row.name;
    EXPECT_EQ(tree_of(m.data()), data) << row.name;
    EXPECT_EQ(tree_of(m.root() / "elsewhere"), elsewhere) << row.name;
  }
}

TEST(History, ClearMakesNoFolder) {
  Machine m;
  Result ran = m.run({"history", "--clear", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, kNothingToClear);
  EXPECT_FALSE(is_there(m.data()));
}

// A read-only data folder: with no history there is nothing to remove, which is no failure; a
// history that is there and cannot go is one.
TEST(History, ClearInAReadOnlyFolder) {
  struct Row {
    std::string name;
    bool with_history;
    int status;
    std::string out, err;
  };
  const Row rows[] = {
      {"no history", false, 0, kNothingToClear, ""},
      {"a history", true, 1, "", "error: data/history.txt could not be removed: Read-only file system (os error 30)\n"},
  };
  for (const auto& row : rows) {
    Machine m;
    auto folder = OwnFileSystem::mount(m.data());
    if (!folder) GTEST_SKIP() << "no file system of this test's own: " << folder.error();
    if (row.with_history) write_history(m, {entry(0, history::Way::In, "1234 5678 9012", "box", 5, 1)});
    ASSERT_EQ(folder->make_read_only(), std::nullopt);
    Result ran = m.run({"history", "--clear", "--data-dir", "data"});
    EXPECT_EQ(ran.status, row.status) << row.name;
    EXPECT_EQ(ran.out, row.out) << row.name;
    EXPECT_EQ(ran.err, row.err) << row.name;
    EXPECT_EQ(is_there(m.data() / "history.txt"), row.with_history) << row.name;
  }
}

TEST(History, ClearThatCannotRemove) {
  Machine m;
  write_file(m.data() / "history.txt" / "inside", "");
  Result ran = m.run({"history", "--clear", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "error: data/history.txt could not be removed: Is a directory (os error 21)\n");
  EXPECT_FALSE(is_there(m.data() / ".history.txt.lock"));
}

}  // namespace
}  // namespace tavrik::testing

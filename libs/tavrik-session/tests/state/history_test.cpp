/*
 * Tests the history file. append writes a fixed header and one tab-separated line per Entry into a
 * private file, creating its folder if needed, and keeps the last 500 entries. It takes a lock
 * file beside the history, so processes appending at once lose no line, and it moves an unreadable
 * file aside instead of overwriting it. read and parse skip lines that break a rule, read_shown
 * reports why a file could not be read, and clear removes the file, its set-aside copies and
 * temporaries left by dead appenders. Tests that fork hold their children at a pipe so they start
 * together.
 */
#include "tavrik-session/history.hpp"

#include <gtest/gtest.h>

#include "state_test_util.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::history {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::split_lines;
using testing::TempDir;

// Every field except started, and optionally machine, is fixed, so tests tell entries apart and
// check their order by started.
Entry entry(std::uint64_t started, std::string machine = "desk") {
  return Entry{started,          Way::Out, "1234 5678 9012", std::move(machine), "192.0.2.7:7707",
               "L5 direct over TCP", 42, {0x0F}, Ending::Ended, ""};
}

// A valid line of ten fields whose last field is empty. The tests below change one field at a
// time.
const std::string good_line = "1700000000\tin\t1234 5678 9012\tdesk\t192.0.2.7:7707\tL0 path\t5\tview\tended\t";

TEST(History, AppendToAMissingFileWritesTheHeaderAndOneLine) {
  TempDir dir;
  fs::path path = dir / "data/history.txt";
  // The data folder does not exist yet, and append creates it.
  ASSERT_TRUE(append(path, entry(1700000000)));
  EXPECT_EQ(slurp(path),
            std::string(header) +
                "1700000000\tout\t1234 5678 9012\tdesk\t192.0.2.7:7707\tL5 direct over TCP\t42\tview input clipboard files\tended\t\n");
  EXPECT_EQ(std::string(header),
            "# Tavrik connection history. One session per line, oldest first.\n"
            "# Written only when `history yes` is set. Delete this file, or run\n"
            "# `tavrik history --clear`, and it is gone. It holds no session\n"
            "# content and no passwords.\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(read(path), std::vector<Entry>{entry(1700000000)});
  // The lock file stays after the append and is the only other name in the folder.
  EXPECT_EQ(names_in(dir / "data"), (std::vector<std::string>{".history.txt.lock", "history.txt"}));
}

TEST(History, KeepsTheLast500) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  std::string text;
  // Writes 500 entries, started 1 to 500, with no header.
  for (std::uint64_t i = 1; i <= 500; ++i) text += to_line(entry(i)) + "\n";
  spit(path, text);
  // The 501st append drops the oldest entry, so started now runs from 2 to 501.
  ASSERT_TRUE(append(path, entry(501)));
  auto entries = read(path);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().started, 2u);
  EXPECT_EQ(entries.back().started, 501u);
}

TEST(History, FreeTextSurvivesOnOneLine) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  // Tabs, line feeds, returns and backslashes in free text are escaped, so the entry stays on one
  // line with exactly nine separating tabs. Leading and trailing spaces survive the round trip.
  Entry e = entry(7, "tab\there\nline feed\rreturn \\ backslash ");
  e.extra = " lead\\t";
  ASSERT_TRUE(append(path, e));
  auto lines = split_lines(slurp(path));
  // The four header lines plus the entry.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::count(lines[4].begin(), lines[4].end(), '\t'), 9);
  EXPECT_EQ(read(path), std::vector<Entry>{e});
}

TEST(History, Escaping) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b", "a\\\\b"}, {"\t\n\r", "\\t\\n\\r"}, {"plain é", "plain é"}, {"", ""},
  };
  for (const auto& [raw, escaped] : cases) {
    EXPECT_EQ(escape(raw), escaped) << raw;
    EXPECT_EQ(unescape(escaped), raw) << raw;
  }
  // unescape also accepts text that escape never writes. An unknown escape keeps the character
  // after the backslash, and a lone trailing backslash is dropped. For example, three backslashes
  // give one: the first pair decodes to one backslash and the last falls away.
  const std::pair<const char*, const char*> lenient[] = {
      {"\\x", "x"}, {"end\\", "end"}, {"\\\xC3\xA9", "\xC3\xA9"}, {"\\\\\\", "\\"}, {"\\", ""},
  };
  for (const auto& [text, raw] : lenient) EXPECT_EQ(unescape(text), raw) << text;
}

TEST(History, LinesThatBreakARuleAreSkipped) {
  // Splits good_line at its tabs, replaces the field at index with value, and joins the fields
  // again.
  auto with = [](int index, std::string value) {
    std::vector<std::string> f;
    std::string line = good_line;
    for (std::size_t start = 0;;) {
      std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    f[static_cast<std::size_t>(index)] = std::move(value);
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
    return out;
  };
  // Lines that parse must skip, one per rule: the way and ending words must be exact and lower
  // case, and the permission list must name known words and not be empty. started must be a plain
  // number that fits in 64 bits, and 18446744073709551616 is 2^64, one past the largest. Field 6
  // must be a number, and eight fields are too few.
  const std::string skipped[] = {
      with(1, "IN"),      with(8, "Ended"),  with(7, ""),      with(7, "view sing"), with(0, "-1"),
      with(0, "1e9"),     with(6, "x"),      with(0, "18446744073709551616"),
      good_line.substr(0, good_line.rfind("\tended")),  // eight fields
  };
  for (const auto& line : skipped) EXPECT_TRUE(parse(line + "\n").empty()) << line;

  // Lines parse must accept: started may carry a leading + or surrounding spaces, control is taken
  // as view and input, fields after the tenth are dropped, and the tenth field may be missing.
  const std::pair<std::string, std::string> accepted[] = {
      {with(0, "+123"), "started 123"},
      {with(0, " 9 "), "started 9"},
      {with(7, "control"), "view input"},
      {with(9, "extra\tmore\tignored"), "extra"},
      {good_line.substr(0, good_line.size() - 1), "no tenth field"},
  };
  for (const auto& [line, why] : accepted) EXPECT_EQ(parse(line).size(), 1u) << why << ": " << line;
  EXPECT_EQ(parse(with(0, "+123"))[0].started, 123u);
  EXPECT_EQ(parse(with(7, "control"))[0].permissions.bits, 0x03u);
  EXPECT_EQ(parse(with(9, "extra\tmore"))[0].extra, "extra");
}

// append rewrites the whole file. Hand-written comments and lines that do not parse are dropped,
// the header is put back, and kept lines are written in normal form: +123 becomes 123, and control
// becomes view input.
TEST(History, RewritingNormalisesAndDropsWhatWasSkipped) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  std::string control = good_line;
  control.replace(control.find("\tview\t"), 6, "\tcontrol\t");
  spit(path, "# a note added by hand\n+123" + control.substr(control.find('\t')) + "\nnot an entry\n");
  ASSERT_TRUE(append(path, entry(9)));
  auto lines = split_lines(slurp(path));
  // Four header lines, the kept line and the new one.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "123\tin\t1234 5678 9012\tdesk\t192.0.2.7:7707\tL0 path\t5\tview input\tended\t");
  EXPECT_EQ(lines[5], to_line(entry(9)));
}

TEST(History, ReadingLimits) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  std::string line = good_line + "\n";
  // Built to be exactly max_file_bytes long: the good line, then a # comment whose x's fill the
  // rest, less the # and its newline.
  std::string exact = line + "#" + std::string(max_file_bytes - line.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), max_file_bytes);
  spit(path, exact);
  EXPECT_EQ(read(path).size(), 1u);
  // One byte over the limit and nothing is read, not even the good line.
  spit(path, exact + "\n");
  EXPECT_TRUE(read(path).empty());
  // A single line that is not UTF-8 makes the whole file read as empty.
  spit(path, line + "\xFF\n");
  EXPECT_TRUE(read(path).empty());
  EXPECT_TRUE(read(dir / "missing").empty());
  EXPECT_TRUE(read(dir.path()).empty());
}

TEST(History, AnUnreadableFileIsMovedAsideNotReplaced) {
  // Covers both kinds of unreadable file: text that is not UTF-8, and a file one byte over the
  // size limit.
  for (std::string old : {good_line + "\n\xFF hand edit\n", std::string(max_file_bytes + 1, '#')}) {
    TempDir dir;
    fs::path path = dir / "history.txt";
    spit(path, old);
    ASSERT_TRUE(append(path, entry(5)));
    EXPECT_EQ(read(path), std::vector<Entry>{entry(5)});
    auto names = names_in(dir.path());
    // The lock file, the new file, and the old content under a name that starts with
    // history.txt.unreadable-.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], ".history.txt.lock");
    EXPECT_EQ(names[1], "history.txt");
    EXPECT_EQ(names[2].rfind("history.txt.unreadable-", 0), 0u) << names[2];
    EXPECT_EQ(slurp(dir / names[2]), old);
  }
}

TEST(History, FailuresNameThePath) {
  TempDir dir;
  fs::create_directory(dir / "history.txt");
  auto r = append(dir / "history.txt", entry(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), display_path(dir / "history.txt") + " could not be written: Is a directory (os error 21)");
  spit(dir / "file", "");
  auto r2 = append(dir / "file/sub/history.txt", entry(1));
  ASSERT_FALSE(r2);
  // When a folder on the path cannot be created, the error names that folder, not the file.
  EXPECT_EQ(r2.error().text(), display_path(dir / "file/sub") + " could not be created: Not a directory (os error 20)");
}

TEST(History, TwoProcessesAppendingAtOnceLoseNoLine) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  constexpr int per_process = 200;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  auto appender = [&](Way way) {
    return testing::fork_child([&, way] {
      // Each child closes its copy of the write end and blocks on read until the parent closes its
      // own. That read then returns end of stream in both children at once.
      char c;
      ::close(gate[1]);
      (void)::read(gate[0], &c, 1);  // wait until both are ready
      for (int i = 0; i < per_process; ++i) {
        Entry e = entry(static_cast<std::uint64_t>(i));
        e.way = way;
        if (!append(path, e)) return false;
      }
      return true;
    });
  };
  pid_t in = appender(Way::In), out = appender(Way::Out);
  ::close(gate[0]);
  ::close(gate[1]);
  EXPECT_EQ(testing::wait_child(in), 0);
  EXPECT_EQ(testing::wait_child(out), 0);

  auto entries = read(path);
  // Every one of the 400 appends is there.
  ASSERT_EQ(entries.size(), 2u * per_process);
  // Each process's lines are all there, in its own order.
  for (Way way : {Way::In, Way::Out}) {
    // Each process's entries appear in the order it wrote them, started 0 to 199, even though the
    // two processes' lines interleave.
    std::uint64_t next = 0;
    for (const auto& e : entries) {
      if (e.way == way) {
        EXPECT_EQ(e.started, next++);
      }
    }
    EXPECT_EQ(next, static_cast<std::uint64_t>(per_process));
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".history.txt.lock", "history.txt"}));
}

// Six appenders start together on a file that cannot be read: the first moves it aside, and every
// one of them must still find the file the others wrote, so no line goes missing.
TEST(History, AppendersOnAnUnreadableFileLoseNoLine) {
  constexpr int appenders = 6;
  for (int trial = 0; trial < 6; ++trial) {
    TempDir dir;
    fs::path path = dir / "history.txt";
    spit(path, "\xFF not text\n");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < appenders; ++i) {
      children.push_back(testing::fork_child([&, i] {
        char c;
        ::close(gate[1]);
        (void)::read(gate[0], &c, 1);
        // Each child writes the entry whose started equals its index, so the sorted result must be
        // 0 to 5.
        return append(path, entry(static_cast<std::uint64_t>(i))).has_value();
      }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);

    std::vector<std::uint64_t> started;
    for (const auto& e : read(path)) started.push_back(e.started);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5})) << "trial " << trial;
    std::size_t copies = 0;
    // There is exactly one set-aside copy, because only the first appender finds the file
    // unreadable.
    for (const auto& name : names_in(dir.path())) copies += name.starts_with("history.txt.unreadable-");
    EXPECT_EQ(copies, 1u) << "trial " << trial;
  }
}

// Clearing takes the file, the copies moved aside as unreadable, what dead appenders left and the
// appenders' lock file, and nothing else, and says what was there; in a folder that is not there
// it makes nothing.
TEST(History, ClearTakesTheCopiesAndWhatDeadAppendersLeft) {
  TempDir dir;
  fs::path path = dir / "history.txt";
  ASSERT_TRUE(append(path, entry(1)));
  ASSERT_TRUE(fs::exists(dir / ".history.txt.lock"));
  // Two set-aside copies of the history and one leftover temporary, which clear must all remove.
  const std::vector<std::string> gone = {"history.txt.unreadable-1700000000", "history.txt.unreadable-1700000000-2",
                                         ".history.txt.Zq81xA"};
  // Names close to the ones above but belonging to other files or using another suffix, which
  // clear must keep.
  const std::vector<std::string> kept = {"history.txt.bak", "secrets.dat.unreadable-1700000000", "settings.txt"};
  for (const auto& name : gone) spit(dir / name, "old");
  for (const auto& name : kept) spit(dir / name, "kept");

  auto cleared = clear(path);
  ASSERT_TRUE(cleared);
  // The result says the file was there and lists the set-aside copies. The temporary and the lock
  // file are removed without being listed.
  EXPECT_EQ(*cleared, (Cleared{true, {dir / gone[0], dir / gone[1]}}));
  EXPECT_EQ(names_in(dir.path()), kept);

  auto again = clear(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->anything());
  EXPECT_EQ(names_in(dir.path()), kept);
  // Clearing inside a missing folder succeeds without creating the folder.
  ASSERT_TRUE(clear(dir / "missing/history.txt"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Copies set aside with no file beside them are still something cleared.
  spit(dir / gone[0], "old");
  // The file is gone but the copy alone still counts, so the first field is false and the copy is
  // listed.
  EXPECT_EQ(clear(path), (Cleared{false, {dir / gone[0]}}));
}

// A history.txt that is a link is written through, so clearing erases the file it ends at (where
// every line is) and keeps the link, through which the next append writes again.
TEST(History, ClearThroughALinkErasesTheFileItEndsAt) {
  TempDir dir;
  fs::create_directory(dir / "data");
  fs::create_directory(dir / "elsewhere");
  const fs::path path = dir / "data/history.txt", linked = dir / "elsewhere/h.txt";
  fs::create_symlink("../elsewhere/h.txt", path);
  ASSERT_TRUE(append(path, entry(1)));
  ASSERT_EQ(read(linked), std::vector<Entry>{entry(1)});
  // The target is the link's text joined to the link's folder, not a normalised path.
  EXPECT_EQ(write_target(path), dir / "data/../elsewhere/h.txt");

  // Clearing removes the file the link points to and keeps the link, and no lock file is left in
  // elsewhere.
  EXPECT_EQ(clear(path), (Cleared{true, {}}));
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
  EXPECT_EQ(clear(path), (Cleared{false, {}}));

  ASSERT_TRUE(append(path, entry(2)));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read(linked), std::vector<Entry>{entry(2)});
}

// Showing the history tells a file that is missing (an empty history) from one that is there and
// cannot be read.
TEST(History, ReadForShowingSaysWhatCouldNotBeRead) {
  TempDir dir;
  spit(dir / "file", "not a folder");
  spit(dir / "latin1.txt", "caf\xe9\n");
  spit(dir / "big.txt", std::string(max_file_bytes + 1, '#'));
  fs::create_directory(dir / "folder.txt");
  const struct {
    fs::path path;
    std::string error;  // empty: an empty history
  } rows[] = {
      {dir / "missing.txt", ""},
      {dir / "missing/history.txt", ""},
      {dir / "file/history.txt", "could not be read: Not a directory (os error 20)"},
      {dir / "latin1.txt", "could not be read: it is not UTF-8 text"},
      {dir / "big.txt", "could not be read: it is larger than 4 MiB, which no history file is"},
      {dir / "folder.txt", "could not be read: Is a directory (os error 21)"},
  };
  for (const auto& row : rows) {
    auto read = read_shown(row.path);
    // read never reports an error, so every row reads as an empty history. Only read_shown tells a
    // missing file from an unreadable one.
    EXPECT_TRUE(history::read(row.path).empty()) << row.path;
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.path;
      EXPECT_TRUE(read->empty());
    } else {
      ASSERT_FALSE(read) << row.path;
      EXPECT_EQ(read.error().text(), display_path(row.path) + " " + row.error);
    }
  }
  ASSERT_TRUE(append(dir / "history.txt", entry(5)));
  EXPECT_EQ(read_shown(dir / "history.txt"), std::vector<Entry>{entry(5)});
}

TEST(History, EndingWords) {
  EXPECT_EQ(Ending::parse("ended"), Ending::Ended);
  EXPECT_EQ(Ending::parse("refused"), Ending::Refused);
  EXPECT_EQ(Ending::parse("failed"), Ending::Failed);
  // Only exact lower-case words without surrounding spaces parse.
  EXPECT_FALSE(Ending::parse("Ended"));
  EXPECT_FALSE(Ending::parse(" ended"));
  EXPECT_GT(Entry::now(), 1600000000u);
}

}  // namespace
}  // namespace tavrik_session::history

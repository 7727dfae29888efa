/*
 * Tests for the settings text format and its file. Settings::parse turns text into a Settings
 * record plus one problem string, which joins per-line messages numbered by file line. The piece
 * parsers are checked on their own: Theme::parse, Relay::dialable, and parse_permissions with its
 * inverse write_permissions. Settings::save writes settings_header followed by one line per key,
 * and parse must read that text back to an equal record. The save tests use TempDir, slurp and
 * spit from state_test_util.hpp to check file modes, how unreadable old files are moved aside, and
 * error texts that name the path.
 */
#include "tavrik-session/settings.hpp"

#include <gtest/gtest.h>

#include "state_test_util.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::settings {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Short names for the permission bits. write_permissions({0x2D}) gives "view clipboard files
// administrator", so the bits are view 0x01, input 0x02, clipboard 0x04, files 0x08, tunnels 0x10
// and administrator 0x20, and 0x3F is all six.
constexpr std::uint32_t VIEW = Permissions::VIEW, INPUT = Permissions::INPUT, CLIPBOARD = Permissions::CLIPBOARD,
                        FILES = Permissions::FILES, TUNNELS = Permissions::TUNNELS, ADMIN = Permissions::ADMINISTRATOR;

// The relays that parse supplies when no line names them, each switched on, in this order.
const std::vector<Relay> builtins{{"relay1.tavrik.net:7708", true}, {"relay2.tavrik.net:7708", true}};

TEST(Settings, EmptyTextGivesTheDefaults) {
  auto [s, problem] = Settings::parse("");
  EXPECT_FALSE(problem);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.port, 7707);
  EXPECT_TRUE(s.ask_permission);
  EXPECT_FALSE(s.unattended);
  EXPECT_TRUE(s.one_time_password && s.discoverable && s.ask_router && s.ask_public_address && s.history);
  EXPECT_EQ(s.theme, Theme::System);
  EXPECT_TRUE(s.accept_files && s.share_clipboard);
  EXPECT_EQ(s.downloads, "");
  EXPECT_EQ(s.prompt_seconds, 30);
  EXPECT_EQ(s.max_attempts, 5u);
  // The ceiling 0x3F allows everything, while the grant 0x0F leaves out tunnels and administrator.
  EXPECT_EQ(s.maximum_permissions.bits, 0x3Fu);
  EXPECT_EQ(s.default_permissions.bits, 0x0Fu);
  EXPECT_FALSE(s.password_verifier);
  EXPECT_EQ(s.relays, builtins);
  // Blank lines and comment lines change nothing, so they read the same as empty text.
  EXPECT_EQ(s, Settings::parse("\n# only a comment\n\n").settings);
}

TEST(Settings, Booleans) {
  const std::pair<const char*, bool> good[] = {
      {"off", false}, {"OFF", false}, {"0", false}, {"false", false}, {"False", false}, {"no", false},
      {"on", true},   {"On", true},   {"1", true},  {"true", true},   {"TRUE", true},   {"yes", true},
  };
  for (const auto& [word, value] : good) {
    // Start from the opposite of the default of each key, so that the value must come from the line.
    auto [s, problem] = Settings::parse(std::string("unattended ") + word + "\nhistory " + word + "\n");
    EXPECT_FALSE(problem) << word;
    EXPECT_EQ(s.unattended, value) << word;
    EXPECT_EQ(s.history, value) << word;
  }
  // Four refused values: an unknown word, a missing value, extra words after a good one, and a
  // value that is only spaces.
  for (const char* bad : {"history maybe", "history", "history yes please", "history  "}) {
    auto [s, problem] = Settings::parse(std::string("history yes\n") + bad);
    EXPECT_FALSE(s.history) << bad;  // a bad word turns the switch off, whatever came before
    EXPECT_EQ(problem, "line 2: expected yes or no") << bad;
  }
}

TEST(Settings, ProblemsAreNumberedByFileLineAndKeepTheOldValue) {
  auto [s, problem] = Settings::parse(
      "# comment\n"
      "\n"
      "colour blue\n"
      "port 8000\n"
      "\n"
      "# another\n"
      "port 70000\n"
      "Port 1\n");
  EXPECT_EQ(problem,
            "line 3: `colour` is not a setting this build knows; line 7: `port` is not a number; "
            "line 8: `Port` is not a setting this build knows");
  EXPECT_EQ(s.port, 8000);
}

TEST(Settings, EveryRefusalHasItsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"port -1", "`port` is not a number"},
      {"port 1 2", "`port` is not a number"},
      {"prompt-seconds 65536", "`prompt-seconds` is not a number"},
      {"max-attempts 4294967296", "`max-attempts` is not a number"},
      {"theme purple", "`theme` is one of system, dark or light"},
      {"maximum-permissions view, sing", "`maximum-permissions` lists something unrecognised"},
      {"default-permissions", "`default-permissions` lists something unrecognised"},
      {"password-verifier 00 1 2 3 ff", "`password-verifier` is not readable; the password is ignored"},
      {"relay", "`relay` needs an address"},
  };
  for (const auto& [line, message] : cases) {
    auto [s, problem] = Settings::parse(line);
    EXPECT_EQ(problem, std::string("line 1: ") + message) << line;
    EXPECT_EQ(s, Settings::parse("").settings) << line;
  }
}

// Limits and spacing: a leading plus sign is taken, 65535 and 4294967295 are the highest values
// accepted, a tab works as a separator, and spaces inside a value are kept while those around the
// theme word are dropped.
TEST(Settings, ValuesThatAreAccepted) {
  auto [s, problem] = Settings::parse(
      "name  Ana's desk  \n"
      "port +0\n"
      "prompt-seconds 65535\n"
      "max-attempts 4294967295\n"
      "theme  Night \n"
      "downloads /home/ana/In box\n"
      "name\tDesk\n");
  EXPECT_FALSE(problem);
  EXPECT_EQ(s.name, "Desk");  // the later line wins
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.prompt_seconds, 65535);
  EXPECT_EQ(s.max_attempts, 4294967295u);
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(s.downloads, "/home/ana/In box");
}

// Matching ignores case and surrounding spaces, and each theme has synonyms. Empty text and near
// misses such as "darker" give nothing.
TEST(Settings, ThemeWords) {
  const std::pair<const char*, std::optional<Theme>> cases[] = {
      {"system", Theme::System}, {"AUTO", Theme::System}, {"dark", Theme::Dark},     {"night", Theme::Dark},
      {" light ", Theme::Light}, {"Day", Theme::Light},   {"normal", Theme::Light},  {"", std::nullopt},
      {"darker", std::nullopt},
  };
  for (const auto& [text, theme] : cases) EXPECT_EQ(Theme::parse(text), theme) << text;
}

// The grant is cut down to the ceiling whichever line comes first. A refused default line leaves
// 0x0F. A ceiling of "none" forces the grant to 0. With the default ceiling, tunnels and admin may
// be granted.
TEST(Settings, TheDefaultGrantNeverExceedsTheCeiling) {
  const std::tuple<const char*, std::uint32_t, std::uint32_t> cases[] = {
      {"maximum-permissions view, input\ndefault-permissions all", VIEW | INPUT, VIEW | INPUT},
      {"default-permissions all\nmaximum-permissions view, input", VIEW | INPUT, VIEW | INPUT},
      {"default-permissions files bogus", 0x3F, 0x0F},
      {"maximum-permissions none", 0, 0},
      {"default-permissions tunnels,admin", 0x3F, TUNNELS | ADMIN},
  };
  for (const auto& [text, ceiling, grant] : cases) {
    auto s = Settings::parse(text).settings;
    EXPECT_EQ(s.maximum_permissions.bits, ceiling) << text;
    EXPECT_EQ(s.default_permissions.bits, grant) << text;
  }
}

// Relay lines are appended in file order, duplicates included, and the built-ins not named by any
// line follow them. Only a lowercase trailing "off" or "on" is read as the switch. Any other
// second word, even "ON", stays part of the address, which is why the last case's
// "relay1.tavrik.net:7708 ON" does not replace the first built-in.
TEST(Settings, RelaysAccumulateAndTheBuiltInsComeBackUnlessListed) {
  struct Case {
    const char* text;
    std::vector<Relay> relays;
  } cases[] = {
      {"relay mine.example:9000 off",
       {{"mine.example:9000", false}, builtins[0], builtins[1]}},
      // Without a port and in capitals, it still names the first built-in relay.
      {"relay RELAY1.TAVRIK.NET off", {{"RELAY1.TAVRIK.NET", false}, builtins[1]}},
      {"relay a b", {{"a b", true}, builtins[0], builtins[1]}},
      {"relay x on\nrelay x on", {{"x", true}, {"x", true}, builtins[0], builtins[1]}},
      {"relay on", {{"on", true}, builtins[0], builtins[1]}},
      {"relay relay2.tavrik.net:7708\nrelay relay1.tavrik.net:7708 ON", {builtins[1], {"relay1.tavrik.net:7708 ON", true}, builtins[0]}},
  };
  for (const auto& c : cases) {
    auto [s, problem] = Settings::parse(c.text);
    EXPECT_FALSE(problem) << c.text;
    EXPECT_EQ(s.relays, c.relays) << c.text;
  }
}

// The address is trimmed and :7708 is added when no port is given. A bare IPv6 address is
// bracketed first, so "fd00::1" becomes "[fd00::1]:7708". Empty text still gets the port.
TEST(Settings, DialableAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"fd00::1", "[fd00::1]:7708"},   {"[fd00::1]:9000", "[fd00::1]:9000"}, {"[fd00::1]", "[fd00::1]:7708"},
      {"box:9000", "box:9000"},        {"box", "box:7708"},                  {"  box  ", "box:7708"},
      {"", ":7708"},                   {"1.2.3.4:80", "1.2.3.4:80"},
  };
  for (const auto& [address, dialable] : cases) EXPECT_EQ(Relay::dialable(address), dialable) << address;
}

// Words may be separated by commas, spaces, tabs or U+2003, and case is ignored. "input" and
// "control" include view, and "none" adds nothing, so it can sit beside other words. An unknown
// word, or no word at all, refuses the whole text.
TEST(Settings, PermissionWords) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"none", 0u},
      {"view", VIEW},
      {"input", VIEW | INPUT},
      {"CONTROL", VIEW | INPUT},
      {"view,clipboard files\ttunnels", VIEW | CLIPBOARD | FILES | TUNNELS},
      {",,view,, ,", VIEW},
      {"admin", ADMIN},
      {"Administrator none", ADMIN},
      {"all", 0x3Fu},
      {"everything", 0x3Fu},
      {"view\xE2\x80\x83input", VIEW | INPUT},  // U+2003 separates words too
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"view sing", std::nullopt},
      {"views", std::nullopt},
  };
  for (const auto& [text, bits] : cases) {
    auto p = parse_permissions(text);
    EXPECT_EQ(p ? std::optional(p->bits) : std::nullopt, bits) << text;
  }
  // Writing follows the fixed bit order. Zero writes "none", and a bit beyond the six known ones
  // writes nothing.
  EXPECT_EQ(write_permissions({0x2D}), "view clipboard files administrator");
  EXPECT_EQ(write_permissions({0}), "none");
  EXPECT_EQ(write_permissions({0x3F}), "view input clipboard files tunnels administrator");
  EXPECT_EQ(write_permissions({0x40}), "");
  // Round-trips all 63 non-empty combinations of the six bits.
  for (std::uint32_t bits = 1; bits < 0x40; ++bits) {
    // Input alone reads back with view, as the word "input" means both.
    std::uint32_t expected = bits & INPUT ? bits | VIEW : bits;
    EXPECT_EQ(parse_permissions(write_permissions({bits}))->bits, expected) << bits;
  }
}

// Every field differs from its default, and the built-in relays are placed out of their usual
// order, so a field or an ordering lost in saving shows up as a mismatch on reading back.
Settings rich_settings() {
  Settings s = Settings::parse("").settings;
  s.name = "Ana's desk";
  s.port = 7000;
  s.ask_permission = false;
  s.unattended = true;
  s.one_time_password = false;
  s.discoverable = false;
  s.ask_router = false;
  s.ask_public_address = false;
  s.history = false;
  s.theme = Theme::Light;
  s.accept_files = false;
  s.share_clipboard = false;
  s.downloads = "/srv/in box";
  s.prompt_seconds = 0;
  s.max_attempts = 4294967295u;
  s.maximum_permissions = {VIEW | INPUT | TUNNELS};
  s.default_permissions = {VIEW | TUNNELS};
  // Built from one text line in the same layout that the file's password-verifier line holds.
  s.password_verifier = tavrik_crypto::password::PasswordVerifier::from_line(
      "000102030405060708090a0b0c0d0e0f 19456 2 1 "
      "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
  s.relays = {{"[fd00::1]:9000", false}, builtins[1], {"mine.example", true}, builtins[0]};
  return s;
}

TEST(SettingsFile, SavedFileReadsBackAsTheSameRecord) {
  TempDir dir;
  fs::path path = dir / "settings.txt";
  Settings s = rich_settings();
  ASSERT_TRUE(s.password_verifier);
  ASSERT_TRUE(Settings::save(s, path));
  std::string text = slurp(path);
  EXPECT_EQ(text.substr(0, settings_header.size()), settings_header);
  // Keys are written in a fixed order. The built-in relays are written explicitly and in the
  // record's order, so reading back does not append them a second time.
  EXPECT_EQ(text.substr(settings_header.size()),
            "name Ana's desk\n"
            "port 7000\n"
            "ask-permission no\n"
            "unattended yes\n"
            "one-time-password no\n"
            "discoverable no\n"
            "ask-router no\n"
            "ask-public-address no\n"
            "history no\n"
            "theme light\n"
            "accept-files no\n"
            "share-clipboard no\n"
            "downloads /srv/in box\n"
            "prompt-seconds 0\n"
            "max-attempts 4294967295\n"
            "maximum-permissions view input tunnels\n"
            "default-permissions view tunnels\n"
            "password-verifier 000102030405060708090a0b0c0d0e0f 19456 2 1 "
            "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f\n"
            "relay [fd00::1]:9000 off\n"
            "relay relay2.tavrik.net:7708 on\n"
            "relay mine.example on\n"
            "relay relay1.tavrik.net:7708 on\n");
  auto back = Settings::parse(text);
  EXPECT_FALSE(back.problem);
  EXPECT_EQ(back.settings, s);
}

// An empty name, a downloads folder of only spaces and a missing verifier each leave out their
// line. The newline count is 27 header lines, 15 keys and the two built-in relays.
TEST(SettingsFile, DefaultsWriteNoNameDownloadsOrVerifier) {
  TempDir dir;
  Settings s = Settings::parse("").settings;
  s.downloads = "   ";
  ASSERT_TRUE(Settings::save(s, dir / "settings.txt"));
  std::string text = slurp(dir / "settings.txt");
  for (const char* absent : {"\nname ", "\ndownloads", "\npassword-verifier"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(Settings::parse(text).settings, Settings::parse("").settings);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27 + 15 + 2);  // header, 15 keys, 2 relays
}

// Save creates the missing "data" folder with mode 0700 and the file with 0600. A file loosened to
// 0644 goes back to 0600 on the next save.
TEST(SettingsFile, TheFileIsPrivateAndAnOpenOneIsTightened) {
  TempDir dir;
  fs::path path = dir / "data/settings.txt";
  ASSERT_TRUE(Settings::save(Settings::parse("").settings, path));
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(Settings::save(Settings::parse("").settings, path));
  EXPECT_EQ(mode_of(path), 0600u);
}

// Two old files that cannot be read: one with a lone byte 0xE9, which is not UTF-8, and one a byte
// over max_file_bytes. Each is renamed byte for byte to a name starting
// "settings.txt.unreadable-", which sorts after the new file.
TEST(SettingsFile, AFileThatCouldNotBeReadIsMovedAsideNotReplaced) {
  for (std::string old : {std::string("name Jos\xE9\nrelay mine.example off\n"), std::string(max_file_bytes + 1, '#')}) {
    TempDir dir;
    fs::path path = dir / "settings.txt";
    spit(path, old);
    ASSERT_TRUE(Settings::save(Settings::parse("").settings, path));
    auto names = testing::names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("settings.txt.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(slurp(dir / names[1]), old);
  }
  // Refused lines are the user's to lose: the file was read, and saving rewrites it whole.
  TempDir dir;
  spit(dir / "settings.txt", "colour blue\n");
  ASSERT_TRUE(Settings::save(Settings::parse("").settings, dir / "settings.txt"));
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"settings.txt"});
}

// Error texts put display_path first, then the step, the system's message and the errno: 20 when a
// parent is a plain file, 21 when the target is a folder. The folder in the way is left in place.
TEST(SettingsFile, FailuresNameThePathAndKeepTheOldFile) {
  TempDir dir;
  spit(dir / "file", "");
  auto no_folder = Settings::save(Settings{}, dir / "file/sub/settings.txt");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), display_path(dir / "file/sub") + " could not be created: Not a directory (os error 20)");

  fs::create_directory(dir / "settings.txt");
  auto is_folder = Settings::save(Settings{}, dir / "settings.txt");
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error().text(), display_path(dir / "settings.txt") + " could not be written: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "settings.txt"));
}

}  // namespace
}  // namespace tavrik_session::settings

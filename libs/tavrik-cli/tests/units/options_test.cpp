/*
 * Unit tests for the command-line parsers of the host, connect, setup and probe commands, and for
 * the shared parse_positive number reader. Each test feeds a word list to a parser and compares
 * either the whole options struct or the exact refusal text, so the wording of every error message
 * is pinned here. The frame-rate test runs the same words through both host::parse_options and
 * parse_probe_options: both accept one range, but each words its refusals differently. Order
 * matters throughout: a later value replaces an earlier one, and parsing stops at the first bad
 * word, except that a frame rate out of range is only refused after every word is read.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "probe.hpp"
#include "setup_args.hpp"

namespace tavrik {
namespace {

using Words = std::vector<std::string>;

// parse_positive takes an option name and the word after it, if any; nullopt means the option was
// the last word. The cases show its grammar: at most one leading '+', then decimal digits only,
// with no spaces, minus sign or hex prefix. The value must fit 32 bits: 4294967295 is accepted,
// and 4294967296 is refused as "not a number" rather than as an overflow. Zero is accepted, so any
// range check belongs to the caller.
TEST(ParsePositive, AcceptsOnePlusAndDigitsUpTo32Bits) {
  // Each pair is the word given (nullopt for none) and either the value expected or the exact
  // refusal text expected.
  const std::pair<std::optional<std::string_view>, std::expected<std::uint32_t, std::string>> cases[] = {
      {std::nullopt, std::unexpected("--fps needs a number")},
      {"30", 30u},
      {"+30", 30u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::unexpected("--fps: `4294967296` is not a number")},
      {"fast", std::unexpected("--fps: `fast` is not a number")},
      {"", std::unexpected("--fps: `` is not a number")},
      {"+", std::unexpected("--fps: `+` is not a number")},
      {"-", std::unexpected("--fps: `-` is not a number")},
      {"-1", std::unexpected("--fps: `-1` is not a number")},
      {"++1", std::unexpected("--fps: `++1` is not a number")},
      {" 1", std::unexpected("--fps: ` 1` is not a number")},
      {"0x10", std::unexpected("--fps: `0x10` is not a number")},
  };
  for (const auto& [value, expected] : cases) {
    auto got = parse_positive("--fps", value);
    if (expected) {
      // value_or("(none)") gives the failure message a printable label for the case with no word.
      ASSERT_TRUE(got) << value.value_or("(none)");
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got) << value.value_or("(none)");
      EXPECT_EQ(got.error().text(), expected.error());
    }
  }
}

// A frame rate is a ceiling the host and the probe both pace to: 0 would pace nothing, and
// neither would a rate no screen reaches. Both commands take the same range and name it, whatever
// is wrong with the word; a later value replaces one out of range, as it replaces any value.
TEST(FpsOptions, HostAndProbeTakeOneRange) {
  // The host appends this range after a colon to each of its fps refusals; the probe uses one
  // fixed message of its own instead.
  const std::string range = "a frame rate is a number from 1 to 1000";
  struct Row {
    Words words;
    // An empty fps marks a refused row; host_refusal then holds the host's exact text, while the
    // probe's text is the same for every refused row.
    std::optional<std::uint32_t> fps;  // none: refused
    std::string host_refusal{};
  };
  // Unlike parse_positive, the host's frame-rate check calls any digit string out of range, even
  // past 32 bits (4294967297). Only a word that is not digits is "not a number". The last three
  // rows show that only the final value is range-checked.
  const Row rows[] = {
      {{"--fps", "1"}, 1},
      {{"--fps", "+60"}, 60},
      {{"--fps", "1000"}, 1000},
      {{"--fps", "0"}, std::nullopt, "--fps: `0` is out of range: " + range},
      {{"--fps", "1001"}, std::nullopt, "--fps: `1001` is out of range: " + range},
      {{"--fps", "+1001"}, std::nullopt, "--fps: `+1001` is out of range: " + range},
      {{"--fps", "4294967295"}, std::nullopt, "--fps: `4294967295` is out of range: " + range},
      {{"--fps", "4294967297"}, std::nullopt, "--fps: `4294967297` is out of range: " + range},
      {{"--fps", "-1"}, std::nullopt, "--fps: `-1` is not a number: " + range},
      {{"--fps", "abc"}, std::nullopt, "--fps: `abc` is not a number: " + range},
      {{"--fps", ""}, std::nullopt, "--fps: `` is not a number: " + range},
      {{"--fps", "0", "--fps", "30"}, 30},
      {{"--fps", "30", "--fps", "0"}, std::nullopt, "--fps: `0` is out of range: " + range},
      {{"--fps", "0", "--fps", "x"}, std::nullopt, "--fps: `x` is not a number: " + range},
  };
  for (const auto& row : rows) {
    // PrintToString turns the word list into readable text that names the failing row.
    const std::string name = ::testing::PrintToString(row.words);
    auto host = host::parse_options(row.words);
    auto probe = parse_probe_options(row.words);
    // Both parsers must agree on whether a row is accepted before the values or texts are
    // compared.
    ASSERT_EQ(host.has_value(), row.fps.has_value()) << name;
    ASSERT_EQ(probe.has_value(), row.fps.has_value()) << name;
    if (row.fps) {
      EXPECT_EQ(host->fps, *row.fps) << name;
      EXPECT_EQ(probe->fps, *row.fps) << name;
      continue;
    }
    EXPECT_EQ(host.error().text(), row.host_refusal) << name;
    // The probe's refusal names neither the word nor whether it was out of range or not a number.
    EXPECT_EQ(probe.error().text(), "fps must be a number from 1 to 1000") << name;
  }
  // Out of range is said once every word is read: a word that is no option comes first.
  EXPECT_EQ(host::parse_options(Words{"--fps", "0", "--nope"}).error().text(), "unknown option `--nope` for `host`");
  // The probe's unknown-option text leaves out the command name that the host's text includes.
  EXPECT_EQ(parse_probe_options(Words{"--fps", "0", "--nope"}).error().text(), "unknown option `--nope`");
}

TEST(HostOptions, DefaultsAndEveryField) {
  // No words must give exactly a default-constructed HostOptions: fps 60, with input accepted and
  // saved relays used.
  auto defaults = host::parse_options(Words{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, host::HostOptions{});
  EXPECT_EQ(defaults->fps, 60u);
  EXPECT_TRUE(defaults->accept_input);
  EXPECT_TRUE(defaults->use_saved_relays);

  // --relay and --send may repeat and gather their values in order, here with one value at each
  // end of the list. Every other value option keeps one value. --no-input and --no-relays clear
  // defaults that are true, and --sessions 0 is accepted.
  auto all = host::parse_options(Words{"--bind", "0.0.0.0:9000", "--relay", "a", "--send", "f1", "--display", "d",
                                       "--password", "pw of 11 ch", "--data-dir", "dd", "--record", "r", "--downloads", "dl",
                                       "--fps", "+30", "--sessions", "0", "--no-input", "--yes", "--no-relays",
                                       "--trace-input", "--chat", "--follow-desktop", "--relay", "b", "--send", "f2"});
  ASSERT_TRUE(all) << all.error().text();
  host::HostOptions expected;
  expected.bind = "0.0.0.0:9000";
  expected.relays = {"a", "b"};
  expected.send = {"f1", "f2"};
  expected.display = "d";
  expected.password = "pw of 11 ch";
  expected.data_dir = "dd";
  expected.record = "r";
  expected.downloads = "dl";
  expected.fps = 30;
  expected.sessions = 0;
  expected.accept_input = false;
  expected.yes = true;
  expected.use_saved_relays = false;
  expected.trace_input = true;
  expected.chat = true;
  expected.follow_desktop = true;
  EXPECT_EQ(*all, expected);
}

TEST(HostOptions, ValuesAreTakenAsTypedAndTheLaterOneWins) {
  // The word after a value option is taken verbatim even when it starts with "--", so "--yes"
  // becomes the bind value and yes stays false.
  auto bind = host::parse_options(Words{"--bind", "--yes"});
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->bind, "--yes");
  EXPECT_FALSE(bind->yes);

  auto twice = host::parse_options(Words{"--record", "x", "--record", "y", "--password", "", "--fps", "1", "--fps", "2"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->record, "y");
  EXPECT_EQ(twice->password, "");  // an empty word is a value like any other
  EXPECT_EQ(twice->fps, 2u);

  // For the same reason, "--insecure" as a value does not raise the refusal that the bare word
  // gets.
  auto insecure_as_value = host::parse_options(Words{"--data-dir", "--insecure"});
  ASSERT_TRUE(insecure_as_value);
  EXPECT_EQ(insecure_as_value->data_dir, "--insecure");
}

// Each list fails at its first bad word. A bare word, the short "-h", the differently cased
// "--Yes" and the "--bind=1" form are all unknown options to the host. "--insecure" before
// "--bogus" reports itself, while the reverse order reports "--bogus". A frame rate that is not a
// number is refused at once, before a later bad word is seen.
TEST(HostOptions, TheFirstBadWordStops) {
  const std::pair<Words, const char*> cases[] = {
      {{"7707"}, "unknown option `7707` for `host`"},
      {{"-h"}, "unknown option `-h` for `host`"},
      {{"--Yes"}, "unknown option `--Yes` for `host`"},
      {{"--bind=1"}, "unknown option `--bind=1` for `host`"},
      {{"--fps"}, "--fps needs a number"},
      {{"--sessions", "x"}, "--sessions: `x` is not a number"},
      {{"--insecure", "--bogus"}, "`--insecure` is gone: every session is encrypted and there is no longer a way to ask for one that is not."},
      {{"--bogus", "--insecure"}, "unknown option `--bogus` for `host`"},
      {{"--fps", "x", "--bogus"}, "--fps: `x` is not a number: a frame rate is a number from 1 to 1000"},
  };
  for (const auto& [words, message] : cases) {
    auto got = host::parse_options(words);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().text(), message);
  }
}

// A port no TCP port can be is refused naming it, rather than read as a host name; 0 asks the
// system for one. A password for this run is as long as a permanent one must be, in characters.
TEST(HostOptions, PortsOutOfRangeAndShortPasswords) {
  const std::string too_short =
      "that is too short to be a password for a machine anybody on the internet can reach. Use a long one.";
  // Builds the host's port refusal. The port is quoted as bare digits, so " +65536 " is named
  // 65536, without its sign or spaces.
  const auto out_of_range = [](std::string_view port) {
    return fmt::format(
        "--bind: port {} is out of range: a port is a number from 1 to 65535, or 0 to let this machine choose one", port);
  };
  // A bare number is read as a port, and so is the part after the last colon of a name or of a
  // bracketed address. With "8000" followed by "box:65536", the later value is the one refused.
  const std::pair<Words, std::string> refused[] = {
      {{"--bind", "70000"}, out_of_range("70000")},
      {{"--bind", " +65536 "}, out_of_range("65536")},
      {{"--bind", "127.0.0.1:99999"}, out_of_range("99999")},
      {{"--bind", "[::1]:123456789012345678901"}, out_of_range("123456789012345678901")},
      {{"--bind", "8000", "--bind", "box:65536"}, out_of_range("65536")},
      {{"--password", "x"}, too_short},
      {{"--password", "seven 7"}, too_short},
  };
  for (const auto& [words, message] : refused) {
    auto got = host::parse_options(words);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().text(), message);
  }
  // Leading zeros and a '+' are allowed, and 0 is allowed here. "fe80::70000" has several colons
  // and no brackets, so no port is read from it. A name after the colon, such as "http", is left
  // alone. An out-of-range value is not refused once a later --bind replaces it. The eight-é
  // password is eight characters but sixteen UTF-8 bytes.
  const Words accepted[] = {
      {"--bind", "0"},           {"--bind", "65535"},         {"--bind", "+8000"},
      {"--bind", "00065535"},    {"--bind", "127.0.0.1:0"},   {"--bind", "[::1]:9000"},
      {"--bind", "fe80::70000"}, {"--bind", "box:http"},      {"--bind", "70000", "--bind", "7000"},
      {"--password", "eight ch"}, {"--password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"--password", ""},  // the verifier's to refuse
  };
  // words.back() labels a failure with the value under test.
  for (const auto& words : accepted) EXPECT_TRUE(host::parse_options(words)) << words.back();
}

TEST(ConnectOptions, AddressRuleAndEveryField) {
  // No words give a default ConnectOptions with a 10-second limit.
  auto none = connect::parse_options(Words{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, connect::ConnectOptions{});
  EXPECT_EQ(none->seconds, 10u);

  // The address is the one word that is not an option, and it may sit anywhere among the options.
  // --list fills ls, --type fills type_text, --tunnel gathers its values in order, and --seconds 0
  // is accepted.
  auto all = connect::parse_options(
      Words{"--relay", "r1", "--send", "s1", "--get", "g1", "--tunnel", "1:2", "--save", "a.bmp", "--type", "hi",
            "--password", "pw", "--expect", "print", "--record", "rec", "--data-dir", "dd", "--say", "yo", "--list",
            "C:\\", "--send-to", "to", "--downloads", "dl", "--seconds", "0", "--view-only", "--save-password",
            "--sign-in", "--no-relays", "--chat", "host:7707", "--tunnel", "3:h:4"});
  ASSERT_TRUE(all) << all.error().text();
  connect::ConnectOptions expected;
  expected.address = "host:7707";
  expected.relays = {"r1"};
  expected.send = {"s1"};
  expected.get = {"g1"};
  expected.tunnels = {"1:2", "3:h:4"};
  expected.save = "a.bmp";
  expected.type_text = "hi";
  expected.password = "pw";
  expected.expect = "print";
  expected.record = "rec";
  expected.data_dir = "dd";
  expected.say = "yo";
  expected.ls = "C:\\";
  expected.send_to = "to";
  expected.downloads = "dl";
  expected.seconds = 0;
  expected.view_only = true;
  expected.save_password = true;
  expected.sign_in = true;
  expected.use_saved_relays = false;
  expected.chat = true;
  EXPECT_EQ(*all, expected);

  // In the last row, "--seconds" is consumed as the value of "--ls", so it does not fail for lack
  // of a number.
  const std::pair<Words, std::string> addresses[] = {
      {{"-x"}, "-x"},        // only "--" words are options
      {{"-"}, "-"},
      {{"", "b"}, "b"},      // an empty address gives way to the next word
      {{"a", "--ls", "--seconds"}, "a"},
  };
  for (const auto& [words, address] : addresses) {
    auto got = connect::parse_options(words);
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(got->address, address);
  }
  // The same rule again: ls holds the word "--seconds", and seconds keeps its default of 10.
  auto ls = connect::parse_options(Words{"m", "--ls", "--seconds"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->ls, "--seconds");
  EXPECT_EQ(ls->seconds, 10u);
}

TEST(ConnectOptions, Refusals) {
  // A second address is refused, and so is the bare "--". --seconds is read into 64 bits, so only
  // a value above 18446744073709551615 overflows. The missing --list value is reported under the
  // name --ls. For connect the port range starts at 1, so "box:0" is refused, unlike --bind 0 for
  // the host. The port is named as typed, leading zeros included, and the empty first word gives
  // way to the address that is checked.
  const std::pair<Words, const char*> cases[] = {
      {{"a", "b"}, "connect takes one address"},
      {{"--x"}, "unknown option `--x` for `connect`"},
      {{"--"}, "unknown option `--` for `connect`"},
      {{"m", "--seconds", "-1"}, "--seconds: `-1` is not a number"},
      {{"m", "--seconds", "18446744073709551616"}, "--seconds: `18446744073709551616` is not a number"},
      {{"m", "--seconds"}, "--seconds needs a number"},
      {{"m", "--insecure"}, "`--insecure` is gone: every session is encrypted and there is no longer a way to ask for one that is not."},
      {{"m", "--list"}, "--ls needs a folder on the other machine, or \"\" for its drives"},
      // A port no TCP port can be is named, not looked up as part of a name.
      {{"127.0.0.1:99999"}, "port 99999 is out of range: a port is a number from 1 to 65535"},
      {{"box:0"}, "port 0 is out of range: a port is a number from 1 to 65535"},
      {{"[::1]:65536"}, "port 65536 is out of range: a port is a number from 1 to 65535"},
      {{"", "box:000070000"}, "port 000070000 is out of range: a port is a number from 1 to 65535"},
  };
  for (const auto& [words, message] : cases) {
    auto got = connect::parse_options(words);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().text(), message);
  }
  // Twelve digits are a machine, not a port; anything but digits after the colon is the resolver's.
  for (const std::string address : {"box:65535", "123456789012", "1234 5678 9012", "fe80::1", "box:http", "[::1]"}) {
    // Each of these must pass through unchanged as the address, with no port check applied.
    auto got = connect::parse_options(Words{address});
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(got->address, address);
  }

  // A leading '+' and the largest 64-bit value are both accepted.
  auto big = connect::parse_options(Words{"m", "--seconds", "+18446744073709551615"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->seconds, UINT64_MAX);
}

TEST(SetupArgs, ActionOptionsAndRefusals) {
  // --data-dir takes the next word even when it starts with '-'. --elevate is a flag, and
  // repeating it is allowed. The expected struct lists the action, the data directory and then the
  // two flags.
  auto parsed = setup::parse(Words{"--elevate", "on", "--data-dir", "-weird", "--all-users", "--elevate"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (setup::SetupArgs{"on", "-weird", true, true}));

  // An empty word is still a valid action and is stored as empty.
  auto empty_action = setup::parse(Words{""});
  ASSERT_TRUE(empty_action);
  EXPECT_EQ(empty_action->action, "");

  // Unlike connect, setup treats a single-dash word as an option. A second action is "unexpected",
  // and in the last row the unknown option is reported before the extra action is reached.
  const std::pair<Words, const char*> refusals[] = {
      {{"--data-dir"}, "--data-dir needs a path"},
      {{"-x"}, "unknown option `-x`"},
      {{"on", "off"}, "unexpected `off`"},
      {{"on", "--nope", "off"}, "unknown option `--nope`"},
  };
  for (const auto& [words, message] : refusals) {
    auto got = setup::parse(words);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(ProbeOptions, ValuesFlagsAndTheLateFpsCheck) {
  // No words give a default ProbeOptions.
  auto defaults = parse_probe_options(Words{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, ProbeOptions{});

  // --seconds accepts a '+', and the later 0 replaces the 2. --no-verify turns off only
  // verification, so the struct's last two values come out as true and false.
  auto set = parse_probe_options(Words{"--seconds", "+2", "--fps", "30", "--display", "d", "--save", "p.bmp",
                                       "--no-verify", "--seconds", "0"});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (ProbeOptions{0, 30, "d", "p.bmp", true, false}));

  // --no-codec turns verification off as well as the codec.
  auto no_codec = parse_probe_options(Words{"--no-codec"});
  ASSERT_TRUE(no_codec);
  EXPECT_FALSE(no_codec->codec);
  EXPECT_FALSE(no_codec->verify);

  // The probe takes no bare words, so "5" is an unknown option, and option names are
  // case-sensitive. Its missing-value texts say "needs a value" for every option, and a bad
  // seconds value gets "seconds must be a number".
  const std::pair<Words, const char*> refusals[] = {
      {{"--fps", "0"}, "fps must be a number from 1 to 1000"},
      {{"--fps", "0", "--fps", "5"}, nullptr},
      {{"--fps", "0", "5"}, "unknown option `5`"},  // every word is read before the zero is refused
      {{"--fps", "x"}, "fps must be a number from 1 to 1000"},
      {{"--seconds", "-1"}, "seconds must be a number"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--save"}, "--save needs a value"},
      {{"5"}, "unknown option `5`"},
      {{"--Seconds", "5"}, "unknown option `--Seconds`"},
  };
  for (const auto& [words, message] : refusals) {
    auto got = parse_probe_options(words);
    // A null message marks a case that must parse; here a later --fps 5 replaces the refused 0.
    if (message == nullptr) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().text(), message);
  }
}

}  // namespace
}  // namespace tavrik

/*
 * Tests for the identity key file and the machine name. parse_key_file is fed table-driven texts
 * and must either give back the 32-byte seed or fail with a message under the "this machine's
 * identity key: " prefix. key_file_text must write a file that parses back to the same seed.
 * machine_name is checked against the environment variables, and also in forked children that each
 * set their own host name in a private UTS namespace.
 */
#include "tavrik-session/identity.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state_test_util.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik_session::identity {
namespace {

using testing::EnvVar;

const std::string seed_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Upper-cases a copy byte by byte. The cast to unsigned char keeps std::toupper defined for bytes
// above 0x7F.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(IdentityFile, WhatReadsAndWhatDoesNot) {
  // The table shows the rules the parser keeps. Hex may be upper case. CRLF endings, a tab after
  // the key and `version +1` are accepted. The first `seed` line that has a value decides, so a
  // short one before a good one fails. Keys are case-sensitive, a `#` line is never a key, and
  // version 2 is refused even when written `002`.
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or the message after "this machine's identity key: "
  } cases[] = {
      {"seed " + seed_hex + "\n", "ok"},
      {"seed " + upper(seed_hex), "ok"},
      {"# comment\r\nversion 1\r\nseed " + seed_hex + "\r\n", "ok"},
      {"version +1\nseed\t " + seed_hex + " \n", "ok"},
      {"seed\nvision 9\nseed " + seed_hex, "ok"},  // a bare word and other keys mean nothing
      {"seed 00\nseed " + seed_hex, "the seed is not 32 bytes long"},
      {"seed " + seed_hex.substr(0, 62), "the seed is not 32 bytes long"},
      {"seed " + seed_hex.substr(0, 63) + "g", "the seed is not hex"},
      {"seed " + seed_hex.substr(0, 63), "the seed is not hex"},
      {"version 2\nseed " + seed_hex, "this key file is version 2 and this build understands version 1"},
      {"version 002\nseed " + seed_hex, "this key file is version 2 and this build understands version 1"},
      {"seed xyz\nversion 1", "the seed is not hex"},
      {"version  one\nseed " + seed_hex, "`version  one` is not a number"},
      {"version -1", "`version -1` is not a number"},
      {"version 4294967296", "`version 4294967296` is not a number"},
      {"", "the file has no `seed` line, so it holds no identity"},
      {"# seed " + seed_hex, "the file has no `seed` line, so it holds no identity"},
      {"Seed " + seed_hex, "the file has no `seed` line, so it holds no identity"},
  };
  // Each text is parsed on its own. A success must give the seed whose hex is seed_hex, and a
  // failure must carry the exact prefixed message. The offending text is printed with any
  // mismatch.
  for (const auto& c : cases) {
    auto seed = parse_key_file(c.text);
    if (c.outcome == "ok") {
      ASSERT_TRUE(seed) << c.text << ": " << seed.error().text();
      EXPECT_EQ(tavrik_base::to_hex(*seed), seed_hex);
    } else {
      ASSERT_FALSE(seed) << c.text;
      EXPECT_EQ(seed.error().text(), "this machine's identity key: " + c.outcome) << c.text;
    }
  }
}

// The written text has 13 lines and ends in a newline. It holds comment lines with the device's
// short id and fingerprint, then `version 1` and the seed line, and parsing it again must give the
// same seed.
TEST(IdentityFile, WrittenTextNamesTheIdentity) {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  Identity id = Identity::from_seed(seed);
  std::string text = key_file_text(id);
  auto lines = testing::split_lines(text);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "# Tavrik identity for this installation.");
  EXPECT_EQ(lines[7], "# with it, so every peer that had verified it will say so.");
  EXPECT_EQ(lines[9], "# Device identifier: " + id.device_id.short_id());
  EXPECT_EQ(lines[10], "# Fingerprint:       " + id.device_id.fingerprint());
  EXPECT_EQ(lines[11], "version 1");
  EXPECT_EQ(lines[12], "seed " + seed_hex);
  EXPECT_EQ(tavrik_base::to_hex(*parse_key_file(text)), seed_hex);
}

TEST(MachineName, ComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computername, hostname, username, user;
    std::string name;
  } cases[] = {
      {"  ", " desk one ", std::nullopt, "ana", "desk one"},
      {"PC-7", "desk", "bob", "ana", "PC-7"},
      {std::nullopt, std::nullopt, std::nullopt, "ana", "ana's machine"},
      {std::nullopt, "\t", " bob ", "ana", " bob 's machine"},
      {std::nullopt, std::nullopt, "", "ana", "'s machine"},
      {"\xFF", std::nullopt, "\xFE", "ana", "ana's machine"},
  };
  // A host name that is blank or not UTF-8 is passed over, and the rest is trimmed, with
  // COMPUTERNAME tried before HOSTNAME. Without a host name the user name gives "<user>'s
  // machine", USERNAME before USER. A user name is used as written, spaces and even empty
  // included, unless it is not UTF-8.
  for (const auto& c : cases) {
    EnvVar a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname), d("USERNAME", c.username), e("USER", c.user);
    EXPECT_EQ(machine_name(), c.name);
  }
}

// With none of those variables set (a service, a container, `sudo -i`), the name the system has;
// with none usable there either, the generic one. Each child names its system in a namespace of
// its own, so this machine's name is left alone.
TEST(MachineName, TheSystemsNameBeforeTheGenericOne) {
  // All four variables stay unset for every child, so machine_name must fall past them to the
  // system's host name.
  EnvVar a("COMPUTERNAME", std::nullopt), b("HOSTNAME", std::nullopt), d("USERNAME", std::nullopt),
      e("USER", std::nullopt);
  // The system host name is trimmed. An empty, blank or non-UTF-8 host name gives the generic
  // name.
  const std::pair<std::string, std::string> cases[] = {
      {"desk-7", "desk-7"},
      {" desk 7 ", "desk 7"},
      {"", "a Tavrik machine"},
      {"  ", "a Tavrik machine"},
      {"caf\xE9", "a Tavrik machine"},
  };
  // A status apart from pass (0) and fail that marks a child unable to make a UTS namespace or set
  // its host name. A plain unshare is tried first, then one that also makes a new user namespace.
  constexpr int kNoNamespace = 77;
  for (const auto& [system_name, expected] : cases) {
    pid_t child = testing::fork_child([&] {
      if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ::_exit(kNoNamespace);
      if (::sethostname(system_name.data(), system_name.size()) != 0) ::_exit(kNoNamespace);
      // The child's result is this comparison, and the parent treats status 0 as a match.
      return machine_name() == expected;
    });
    const int status = testing::wait_child(child);
    // A single child without a namespace skips the whole test rather than failing it.
    if (status == kNoNamespace) GTEST_SKIP() << "this account may not make a UTS namespace";
    EXPECT_EQ(status, 0) << "system name \"" << system_name << "\" should give \"" << expected << "\"";
  }
}

}  // namespace
}  // namespace tavrik_session::identity

// `tavrik password`: the typed line as the password (and nothing else), its refusals, removing
// it, and settings files it must not replace with defaults.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik::testing {
namespace {

using tavrik_crypto::password::PasswordChallenge;
using tavrik_crypto::password::PasswordVerifier;

// Reads settings.txt line by line and returns the text after "key " on the last line that starts
// with it, so a later duplicate wins; no such line, or an empty file, gives nullopt. For example,
// "port 8000\nport 9000" with key "port" gives "9000".
std::optional<std::string> setting(const Machine& m, const std::string& key) {
  std::string text = read_file((m.data() / "settings.txt").string());
  std::optional<std::string> value;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Steps past the line feed, or to the end when there is none, so a last line without a line
    // feed is still read once and the loop ends.
    at = end == std::string::npos ? text.size() : end + 1;
    // Requiring the space after the key keeps "port" from matching a longer key such as "portal".
    if (line.starts_with(key + " ")) value = line.substr(key.size() + 1);
  }
  return value;
}

// Whether the stored verifier accepts exactly `password`.
bool verifier_accepts(const Machine& m, const std::string& password) {
  // Builds a challenge from the stored salt and costs, answers it for `password` and checks the
  // proof against the stored verifier. A missing line, an unparsable verifier or no proof all
  // count as a refusal.
  auto line = setting(m, "password-verifier");
  if (!line) return false;
  auto verifier = PasswordVerifier::from_line(*line);
  if (!verifier) return false;
  // Answering and verifying use one binding, so only the password decides the result.
  const tavrik_crypto::password::Binding binding{7};
  PasswordChallenge challenge{verifier->salt, verifier->m_cost, verifier->t_cost, verifier->p_cost};
  auto proof = challenge.answer(password, binding);
  return proof && verifier->verify(binding, *proof);
}

std::string short_id(const Machine& m) {
  // Loads the identity under the data folder so the expected text names this machine. If loading
  // fails, the placeholder text cannot match the command's output and the test fails.
  auto identity = tavrik_session::identity::load_or_create(m.data() / "identity.key");
  return identity ? (*identity)->device_id.short_id() : "no identity";
}

// The command prints this before it reads any input, so refused rows expect it on the output too.
std::string intro(const std::string& id) {
  return "Setting the permanent password for:\n\n"
         "  machine        " + id + "\n"
         "  settings       data\n\n"
         "Type the password and press enter. It is read from the input rather\n"
         "than taken from the command line, because a password in an argument\n"
         "is visible to every other program on this machine.\n\n";
}

std::string done(const std::string& id) {
  return "Done.\n\n"
         "  unattended     on: this password gets in without anybody here\n"
         "  identifier     " + id + "\n\n"
         "  The password itself is not stored. What is stored is an Argon2id\n"
         "  verifier, which can check a password and cannot become one.\n\n";
}

const std::string kRemoved =
    "The permanent password is gone, and unattended access with it.\n\n"
    "  Connections to this machine now need somebody here to say yes.\n\n";

TEST(Password, WhatIsTypedIsThePassword) {
  struct Row {
    std::string typed;
    std::string err;          // empty: accepted
    std::string password = {};  // what the verifier must accept
  };
  const std::string too_short =
      "error: that is too short to be a password for a machine anybody on the internet can reach. Use a long one.\n";
  // Line endings of "\n" or "\r\n" are stripped and only the first line is taken; spaces and tabs
  // inside are kept. The minimum counts characters, not bytes: seven two-byte characters are
  // refused, eight are accepted. 256 characters are accepted and 257 are refused.
  const Row rows[] = {
      {"", "error: nothing was typed; the password was not changed\n"},
      {"\n", "error: nothing was typed; the password was not changed\n"},
      {"\r\n\r\n", "error: nothing was typed; the password was not changed\n"},
      {"1234567\r\n", too_short},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", too_short},  // seven characters, fourteen bytes
      {"1234567 \n", "", "1234567 "},
      {" pass\tword \r\n", "", " pass\tword "},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", "",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"no line feed at the end", "", "no line feed at the end"},
      {"first line\nsecond line\n", "", "first line"},
      {std::string(256, 'a') + "\n", "", std::string(256, 'a')},
      {std::string(257, 'a') + "\n", "error: the password is too long\n"},
      {"caf\xe9 au lait\n", "error: nothing could be read: stream did not contain valid UTF-8\n"},
  };
  for (const auto& row : rows) {
    // A fresh machine for each row, so no row sees another row's settings or verifier.
    Machine m;
    Result ran = m.run({"password", "--data-dir", "data"}, row.typed);
    const std::string id = short_id(m);
    if (row.err.empty()) {
      EXPECT_EQ(ran.status, 0) << row.typed << ": " << ran.err;
      EXPECT_EQ(ran.out, intro(id) + done(id)) << row.typed;
      EXPECT_EQ(ran.err, "");
      EXPECT_TRUE(verifier_accepts(m, row.password)) << row.typed;
      // A longer string is refused, so the verifier holds exactly the typed line and does not
      // merely accept it as a prefix.
      EXPECT_FALSE(verifier_accepts(m, row.password + "x")) << row.typed;
      EXPECT_EQ(setting(m, "unattended"), "yes");
    } else {
      EXPECT_EQ(ran.status, 1) << row.typed;
      EXPECT_EQ(ran.out, intro(id)) << row.typed;
      EXPECT_EQ(ran.err, row.err) << row.typed;
      // A refusal writes no settings file at all, not even an empty one.
      EXPECT_FALSE(is_there(m.data() / "settings.txt")) << row.typed;
    }
  }
}

TEST(Password, SetThenOffKeepsEverythingElse) {
  Machine m;
  // Unrelated settings are written first; the rewrite must keep the port and the relay line
  // unchanged.
  write_file(m.data() / "settings.txt", "name Front desk\nport 8000\nrelay relay.example:7708 off\n");
  Result set = m.run({"password", "--data-dir", "data"}, "correct horse battery\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(verifier_accepts(m, "correct horse battery"));
  EXPECT_EQ(setting(m, "unattended"), "yes");
  // The verifier lets anybody who reads it guess offline: the file is this account's alone.
  struct stat info {};
  ASSERT_EQ(::stat((m.data() / "settings.txt").c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(setting(m, "port"), "8000");
  EXPECT_NE(read_file((m.data() / "settings.txt").string()).find("relay relay.example:7708 off\n"), std::string::npos);

  // Turning the password off a second time succeeds with the same message, although there is
  // nothing left to remove.
  for (int twice = 0; twice < 2; ++twice) {
    Result off = m.run({"password", "off", "--data-dir", "data"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, kRemoved);
    EXPECT_EQ(off.err, "");
    EXPECT_EQ(setting(m, "password-verifier"), std::nullopt);
    EXPECT_EQ(setting(m, "unattended"), "no");
    EXPECT_EQ(setting(m, "port"), "8000");
  }
}

// Any other word, and the options of the other setup commands, set the password as no word does.
TEST(Password, OtherWordsSetIt) {
  // Each of these word lists still leads to a verifier for the typed line.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"on"}, {"status"}, {"--elevate", "--all-users"}}) {
    Machine m;
    std::vector<std::string> args{"password", "--data-dir", "data"};
    args.insert(args.end(), words.begin(), words.end());
    Result ran = m.run(args, "long enough\n");
    EXPECT_EQ(ran.status, 0) << words.front();
    EXPECT_TRUE(verifier_accepts(m, "long enough")) << words.front();
  }
}

TEST(Password, BadWordsTouchNothing) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"password", "off", "now", "--data-dir", "data"}, "error: unexpected `now`\n"},
      {{"password", "--data-dir", "data", "-x"}, "error: unknown option `-x`\n"},
      {{"password", "--data-dir", "data", "--data-dir"}, "error: --data-dir needs a path\n"},
  };
  // Argument errors are caught before anything is touched: nothing is printed on the output and
  // the data folder is never created.
  for (const auto& [args, err] : rows) {
    Machine m;
    Result ran = m.run(args, "long enough\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(is_there(m.data()));
  }
}

// A settings file that could not be read was never loaded: saving would put the defaults in
// place of the user's settings, so the command refuses and the file stays byte for byte.
TEST(Password, RefusesToReplaceSettingsItCouldNotRead) {
  struct Row {
    std::string name;
    std::string contents;
    std::string reason;
  };
  // The first file holds a byte that is not valid UTF-8. The second is one mebibyte of padding
  // after a valid line.
  const Row rows[] = {
      {"not UTF-8", "name Caf\xe9\nport 8000\nrelay mine.example off\n",
       "data/settings.txt could not be read: it is not UTF-8 text, so the default settings stand in for it until it "
       "is mended or removed"},
      {"too large", "port 8000\n" + std::string(1024 * 1024, '#'), "data/settings.txt is too large to be a settings file"},
  };
  for (const auto& row : rows) {
    // Setting a password and removing it are refused alike, because both would rewrite the file.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"off"}}) {
      Machine m;
      write_file(m.data() / "settings.txt", row.contents);
      std::vector<std::string> args{"password", "--data-dir", "data"};
      args.insert(args.end(), words.begin(), words.end());
      Result ran = m.run(args, "long enough\n");
      EXPECT_EQ(ran.status, 1) << row.name;
      // Unlike a refused password, this refusal comes before the intro, so the output is empty.
      EXPECT_EQ(ran.out, "") << row.name;
      EXPECT_EQ(ran.err, "error: " + row.reason +
                             ". Saving now would replace every setting in it with the defaults, so nothing was changed; "
                             "mend the file or move it away, then try again\n")
          << row.name;
      // The unreadable file must be left byte for byte as it was.
      EXPECT_EQ(read_file((m.data() / "settings.txt").string()), row.contents) << row.name;
    }
  }
}

// Lines the settings reader refused are dropped by the rewrite, so they are named first.
TEST(Password, NamesRefusedSettingsLinesBeforeSaving) {
  Machine m;
  // "history maybe" is refused by the settings reader. The rewrite drops that line, so the command
  // names it first.
  write_file(m.data() / "settings.txt", "port 8000\nhistory maybe\n");
  Result ran = m.run({"password", "off", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "note: line 2: expected yes or no\n" + kRemoved);
  // Lines the reader accepted survive the rewrite.
  EXPECT_EQ(setting(m, "port"), "8000");
}

}  // namespace
}  // namespace tavrik::testing

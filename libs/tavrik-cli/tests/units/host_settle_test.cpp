// What `tavrik host` settles before it starts: where it listens, the permission sets, the
// passwords and policy of the run, the relays and the banner.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "host/settle.hpp"
#include "tavrik-crypto/random.hpp"

namespace tavrik::host {
namespace {

namespace settings = tavrik_session::settings;
namespace password = tavrik_crypto::password;

// Tests the helpers that turn settings and command options into what `tavrik host` runs with: the
// listening address, the one-time password text, permission sets, the prompt timeout, the relay
// list, the session policy and the banner. Most tests are tables of input and expected output,
// each row fed through one call. The HostPolicy fixture holds one Settings object that each test
// edits before calling policy_for, and one test swaps the entropy source to see how a random-byte
// failure is reported. The banner tests build BannerFacts by hand and compare either every line or
// only the lines just before the connect hint.
TEST(HostSettle, ListeningAddressFromBind) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "0.0.0.0:7707"},
      {" \t\n", "0.0.0.0:7707"},
      {"8000", "0.0.0.0:8000"},
      {"+8000", "0.0.0.0:8000"},
      {" 8000 ", "0.0.0.0:8000"},
      {"0", "0.0.0.0:0"},
      {"65535", "0.0.0.0:65535"},
      {"65536", "65536:7707"},  // not a port: taken as a name
      {"++8000", "++8000:7707"},
      {"example", "example:7707"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"\u3000[::1]:9000\n", "[::1]:9000"},  // Unicode white space is trimmed too
  };
  for (const auto& [bind, address] : rows) EXPECT_EQ(listen_text(bind), address) << bind;
}

TEST(HostSettle, OneTimePasswordTakesTheLowFiveBitsOfEachByte) {
  const std::array<std::uint8_t, 8> bytes{0x00, 0x01, 0x07, 0x08, 0x1F, 0x20, 0xE9, 0xFF};
  // Only the low five bits choose a character, so 0x00 and 0x20 both give '0', 0x1F and 0xFF both
  // give 'z', and 0xE9 keeps 0x09, which gives 'a'.
  EXPECT_EQ(one_time_text(bytes), "0289z0az");
}

TEST(HostSettle, PermissionSets) {
  struct Row {
    std::uint32_t maximum;
    std::uint32_t suggested_setting;
    bool accept_input;
    std::uint32_t ceiling, suggested, yes_set;
  };
  // With input refused, a maximum of 0x3F drops to 0x1D (bits 0x02 and 0x20 cleared), while a
  // suggestion of 0x0F loses only 0x02 and becomes 0x0D. The suggestion is cut to the ceiling, so
  // 0x0F under 0x05 gives 0x05, while the yes-set keeps 0x0F.
  const Row rows[] = {
      {0x3F, 0x0F, true, 0x3F, 0x0F, 0x0F},    // the defaults: tunnels and administrator are never suggested
      {0x3F, 0x0F, false, 0x1D, 0x0D, 0x0D},   // --no-input takes input and administrator away
      {0x3F, 0x3F, false, 0x1D, 0x1D, 0x1D},
      {0x05, 0x0F, true, 0x05, 0x05, 0x0F},    // the yes-set is not cut by the ceiling (the limit does that)
      {0x00, 0x0F, true, 0x00, 0x00, 0x0F},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.maximum_permissions = Permissions{row.maximum};
    s.default_permissions = Permissions{row.suggested_setting};
    const Grants grants = grants_for(s, row.accept_input);
    EXPECT_EQ(grants.ceiling.bits, row.ceiling) << row.maximum << " " << row.accept_input;
    EXPECT_EQ(grants.suggested.bits, row.suggested) << row.maximum << " " << row.accept_input;
    EXPECT_EQ(grants.yes_set.bits, row.yes_set) << row.maximum << " " << row.accept_input;
  }
}

TEST(HostSettle, PromptSecondsAreAtLeastFive) {
  // Anything below five is raised to five; larger values, up to 65535, pass through unchanged.
  const std::pair<std::uint16_t, std::uint16_t> rows[] = {{0, 5}, {5, 5}, {6, 6}, {30, 30}, {65535, 65535}};
  for (const auto& [configured, used] : rows) EXPECT_EQ(prompt_seconds_for(configured), used) << configured;
}

TEST(HostSettle, RelaysSavedFirstThenGivenOnesNotYetListed) {
  settings::Settings s;
  // The disabled entry is left out, names without a port get 7708, and a bare IPv6 address is
  // bracketed, so "::1" becomes "[::1]:7708".
  s.relays = {{"saved.example", true}, {"off.example:9", false}, {"saved.example:7708", true}, {"::1", true}};
  HostOptions options;
  options.relays = {"given.example", "saved.example", "given.example:7708", "[::1]:7708", "other:1"};
  // Saved entries come first, and both spellings of saved.example stay. The given "saved.example"
  // and "[::1]:7708" are dropped as already listed, and the two spellings of given.example become
  // one entry.
  EXPECT_EQ(relay_list(s, options),
            (std::vector<std::string>{"saved.example:7708", "saved.example:7708", "[::1]:7708", "given.example:7708",
                                      "other:1"}));
  options.use_saved_relays = false;
  // Without saved relays the given list keeps its own order, still with no repeats once the port
  // is filled in.
  EXPECT_EQ(relay_list(s, options),
            (std::vector<std::string>{"given.example:7708", "saved.example:7708", "[::1]:7708", "other:1"}));
}

// Each test edits settings_ and then calls policy; the second argument to policy_for is left
// empty, and the name passed in becomes the policy's note.
class HostPolicy : public ::testing::Test {
 protected:
  std::expected<tavrik_session::policy::PolicyConfig, CommandError> policy(const HostOptions& options) {
    return policy_for(settings_, {}, options, "the name");
  }
  settings::Settings settings_;
};

// A saved password and a one-time one: one salt, so one challenge answers for either.
TEST_F(HostPolicy, OneTimePasswordSharesTheSavedPasswordsSalt) {
  // The saved verifier's salt is the one the one-time verifier must reuse.
  settings_.password_verifier = password::PasswordVerifier::create("saved one").value();
  auto config = policy({});
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->one_time.has_value());
  EXPECT_EQ(config->permanent, settings_.password_verifier);
  EXPECT_EQ(config->salt, settings_.password_verifier->salt);
  // Rebuilding the one-time verifier from its text and the shared salt must give the same value,
  // which is what lets one challenge answer for both passwords.
  EXPECT_EQ(config->one_time->verifier, password::PasswordVerifier::with_salt(config->one_time->text, config->salt));
  EXPECT_EQ(config->note, "the name");
  EXPECT_TRUE(config->ask);
  EXPECT_FALSE(config->unattended);
}

// --password stands in for the saved password, lets a peer in unattended and needs no one-time password.
TEST_F(HostPolicy, PasswordGivenForTheRun) {
  settings_.password_verifier = password::PasswordVerifier::create("saved one").value();
  HostOptions options;
  options.password = "given one";
  auto config = policy(options);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->one_time.has_value());
  ASSERT_TRUE(config->permanent.has_value());
  EXPECT_NE(config->permanent, settings_.password_verifier);
  // The given password gets a salt of its own: its verifier differs from the saved one, yet
  // rebuilds exactly from its own salt.
  EXPECT_EQ(config->permanent, password::PasswordVerifier::with_salt("given one", config->permanent->salt));
  EXPECT_EQ(config->salt, config->permanent->salt);
  EXPECT_TRUE(config->unattended);

  // An empty --password is refused with an error; it is not treated as if no password had been
  // given.
  options.password = "";
  auto refused = policy(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the password is empty");
}

TEST_F(HostPolicy, NoPasswordAtAllStillDrawsASalt) {
  settings_.one_time_password = false;
  // With neither password set, two calls still give different salts, so a salt is drawn fresh on
  // every call.
  auto first = policy({}), second = policy({});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->one_time || first->permanent);
  EXPECT_NE(first->salt, second->salt);
}

TEST_F(HostPolicy, UnattendedSwitch) {
  struct Row {
    bool yes, saved_password, one_time, unattended_setting;
    bool unattended;
  };
  // Without --yes the unattended setting is used as it is. With --yes and a saved password the run
  // is unattended. With --yes and no saved password it follows the one-time switch, so the last
  // row, with one-time off, stays attended despite its setting.
  const Row rows[] = {
      {false, false, true, true, true},   // without --yes: the setting
      {false, true, true, false, false},
      {true, true, false, false, true},   // --yes with a permanent password
      {true, false, true, false, true},   // --yes without one: as the one-time switch
      {true, false, false, true, false},
  };
  const auto saved = password::PasswordVerifier::create("saved one").value();
  for (const auto& row : rows) {
    settings_.unattended = row.unattended_setting;
    settings_.one_time_password = row.one_time;
    settings_.password_verifier = row.saved_password ? std::optional(saved) : std::nullopt;
    HostOptions options;
    options.yes = row.yes;
    auto config = policy(options);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->unattended, row.unattended) << row.yes << row.saved_password << row.one_time;
    // In every row, ask is the opposite of --yes.
    EXPECT_EQ(config->ask, !row.yes);
  }
}

// An entropy source that always fails, with errno set to EIO, so the policy has to report the
// system's text for that error.
int refuse_entropy(void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST_F(HostPolicy, ARandomSourceThatRefuses) {
  const auto previous = tavrik_crypto::set_entropy_source(&refuse_entropy);
  auto config = policy({});
  // The previous source is put back before any ASSERT can end the test early, so later tests still
  // get real random bytes.
  tavrik_crypto::set_entropy_source(previous);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(), "the operating system would not provide random bytes: Input/output error");
}

TEST_F(HostPolicy, LimitsComeFromTheSettings) {
  settings_.maximum_permissions = Permissions{0x3F};
  settings_.prompt_seconds = 2;
  settings_.max_attempts = 9;
  settings_.one_time_password = false;
  HostOptions options;
  options.accept_input = false;
  auto config = policy(options);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->ceiling.bits, 0x1Du);
  EXPECT_EQ(config->suggested.bits, 0x0Du);
  // A prompt_seconds of 2 is raised to the minimum of 5, and the permission sets match the
  // no-input row of PermissionSets.
  EXPECT_EQ(config->prompt_seconds, 5);
  EXPECT_EQ(config->max_attempts, 9u);
}

// The banner of an asking host with relays and two addresses to give out (the other kind is a
// golden file of the program's own tests).
TEST(HostBanner, AskingHostWithRelaysAndAddresses) {
  // The one-time text abcd2345 is printed as this run's password, and each of the two addresses
  // gets its own Connect line.
  BannerFacts facts{"box", "1234 5678 9012", "aaaa bbbb", "0.0.0.0:7707", {"r1:7708", "r2:1"}, "null:display:0",
                    640, 480, "abcd2345", false, {"10.0.0.2:7707", "[fd00::2]:7707"}, 7707, {}};
  const std::vector<std::string> expected{
      "Tavrik host",
      "  machine        box",
      "  this computer  1234 5678 9012",
      "  fingerprint    aaaa bbbb",
      "  listening on   0.0.0.0:7707",
      "  relays         r1:7708, r2:1",
      "                 signing in; a line below says when a relay carries this machine, and",
      "                 from then on somebody on another network can reach it by its twelve digits",
      "  sharing        null:display:0 at 640x480",
      "  encryption     Noise XX, X25519, ChaCha20-Poly1305, SHA-256",
      "",
      "  password       abcd2345",
      "                 (this run only; it is gone when this command stops)",
      "",
      "  Whoever gives the password above is let in without a question. Somebody at",
      "  this computer is asked about anybody else: answer `yes`, `view` or `no` here",
      "  when that happens.",
      "",
      "  Connect with:  tavrik connect 10.0.0.2:7707",
      "  Connect with:  tavrik connect [fd00::2]:7707",
      "",
  };
  EXPECT_EQ(banner_lines(facts), expected);
}

// An asking host never promises that everybody is asked: a password that lets its viewer straight
// in, and machines the address book may let in, are named.
TEST(HostBanner, AnAskingHostSaysWhoIsLetInWithoutAQuestion) {
  struct Row {
    const char* what;
    std::optional<std::string> one_time;
    Admission admission;
    std::vector<std::string> lines;  // between the empty lines around them
  };
  const Row rows[] = {
      {"no password lets anybody in", std::nullopt, {},
       {"  Somebody at this computer will be asked before anyone is let in; answer",
        "  `yes`, `view` or `no` here when that happens."}},
      {"a --password, or the saved one when unattended", std::nullopt, {.own_password = true},
       {"  Whoever gives the password is let in without a question. Somebody at this",
        "  computer is asked about anybody else: answer `yes`, `view` or `no` here when",
        "  that happens."}},
      {"the one-time password and the saved one", "abcd2345", {.own_password = true},
       {"  Whoever gives the password above, or the saved password, is let in without",
        "  a question. Somebody at this computer is asked about anybody else: answer",
        "  `yes`, `view` or `no` here when that happens."}},
      {"machines in the address book", std::nullopt, {.known_machines = true},
       {"  Somebody at this computer will be asked before anyone is let in; answer",
        "  `yes`, `view` or `no` here when that happens.",
        "  Machines in this computer's address book may be let in by their keys alone."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    BannerFacts facts{"box", "1234 5678 9012", "aaaa bbbb", "0.0.0.0:7707", {}, "null:display:0", 640, 480,
                      row.one_time, false, {}, 7707, row.admission};
    const auto lines = banner_lines(facts);
    // With no addresses, the connect hint falls back to a placeholder host with the port 7707
    // taken from the facts.
    const auto connect = std::find(lines.begin(), lines.end(), "  Connect with:  tavrik connect <this machine>:7707");
    ASSERT_NE(connect, lines.end());
    // There must be room for the expected lines, the blank line before the hint and the blank line
    // before them, so that the slice below stays inside the vector.
    ASSERT_GE(connect - lines.begin(), static_cast<std::ptrdiff_t>(row.lines.size() + 2));
    // The slice ends one line before the hint, which leaves out the blank line just above it.
    EXPECT_EQ(std::vector<std::string>(connect - 1 - static_cast<std::ptrdiff_t>(row.lines.size()), connect - 1),
              row.lines);
  }
}

// What the banner is told of who gets in, from the run's policy.
TEST(HostBanner, AdmissionComesFromThePolicy) {
  tavrik_session::policy::PolicyConfig config;
  EXPECT_FALSE(admission_of(config).own_password);
  config.permanent = tavrik_crypto::password::PasswordVerifier::create("saved password").value();
  // A permanent password alone does not count as letting its holder in; it does so only once
  // unattended is set.
  EXPECT_FALSE(admission_of(config).own_password) << "asked about, unless unattended";
  config.unattended = true;
  EXPECT_TRUE(admission_of(config).own_password);
  // Nothing in a default policy turns on known_machines.
  EXPECT_FALSE(admission_of(config).known_machines);
}

}  // namespace
}  // namespace tavrik::host

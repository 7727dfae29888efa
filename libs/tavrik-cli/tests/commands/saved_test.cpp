// `tavrik saved`: the listing, sign-in details typed on standard input, forgetting by fingerprint
// and by the address book's twelve digits, its refusals, and a store it could not open kept safe.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/secrets.hpp"

namespace tavrik::testing {
namespace {

using tavrik_crypto::identity::DeviceId;
using tavrik_session::secrets::Saved;
using tavrik_session::secrets::Secrets;

DeviceId machine_id(std::uint8_t first, std::uint8_t last = 0) {
  DeviceId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  id.bytes.back() = last;
  return id;
}

// The store in the machine's data folder, opened and saved as the command does for that folder, or
// sealed for another folder when `folder` names one.
class Store {
 public:
  explicit Store(const Machine& m, std::optional<std::string> folder = std::nullopt)
      : m_(m), folder_(folder.value_or(m.data().string())) {
    std::filesystem::create_directories(m.data());
    auto identity = tavrik_session::identity::load_or_create(m.data() / "identity.key");
    if (!identity) throw std::runtime_error("no identity");
    identity_ = *identity;
  }
  Secrets load() const { return Secrets::load(m_.data() / "secrets.dat", *identity_, folder_); }
  void save(const Secrets& store) const {
    if (!Secrets::save(m_.data() / "secrets.dat", store, *identity_, folder_)) throw std::runtime_error("not saved");
  }

 private:
  const Machine& m_;
  std::string folder_;
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity_;
};

void know(const Machine& m, const std::vector<DeviceId>& ids) {
  std::string book;
  for (const auto& id : ids) {
    std::string fingerprint = id.fingerprint();
    std::erase(fingerprint, ' ');
    book += fingerprint + "\tverified\tview\tsomebody\n";
  }
  write_file(m.data() / "peers.txt", book);
}

const std::string kEmpty =
    "Passwords this machine remembers\n\n"
    "  Nothing is saved.\n\n"
    "  Add one by connecting with --save-password, or set a\n"
    "  sign-in password with:  tavrik saved os <machine>\n\n";

std::string os_intro(const std::string& short_id) {
  return "Saving a sign-in password for " + short_id + "\n\n"
         "  This is that machine's own account password \u2014 the one typed\n"
         "  at its sign-in screen. Tavrik never uses it to connect. It\n"
         "  types it for you, when you ask, into a session that is\n"
         "  already showing that screen.\n\n"
         "  Understand what this is before you do it. A Tavrik password\n"
         "  opens one machine's screen sharing. A sign-in password opens\n"
         "  that machine to whoever holds it, for everything, and is very\n"
         "  often the same password used somewhere else.\n\n"
         "  It is encrypted here with a key derived from this machine's\n"
         "  identity. A copy of the file elsewhere is unreadable. Anybody\n"
         "  who can read this whole folder can read it.\n\n"
         "Account name (enter to leave unchanged): Password (enter to leave unchanged): ";
}

std::string os_saved(const std::string& short_id) {
  return "\nSaved.\n\n"
         "  Use it with:   tavrik connect <machine> --sign-in\n"
         "  Forget it:     tavrik saved forget " + short_id + "\n\n";
}

TEST(Saved, EmptyStoreMakesTheFolderAndSaysSo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"saved", "--data-dir", "data"},
                                               {"saved", "list", "1234", "--data-dir", "data"}}) {
    Machine m;
    Result ran = m.run(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, kEmpty);
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(is_there(m.data() / "identity.key"));
  }
}

// A file that is there but gives nothing is not "nothing saved": the listing says it could not be
// opened, why, and where it is.
TEST(Saved, ListSaysWhenTheFileCouldNotBeOpened) {
  struct Row {
    std::string folder_text;
    std::function<void(const Machine&)> prepare;
    std::string reason;
  };
  const Row rows[] = {
      {"data", [](const Machine& m) { write_file(m.data() / "secrets.dat", "not sealed at all"); },
       "it is not a saved-password file"},
      {"./data",
       [](const Machine& m) {
         Secrets saved;
         saved.remember(machine_id(1), Saved{"precious", std::nullopt, std::nullopt});
         Store(m, "/another/folder").save(saved);
       },
       "it was sealed by another identity or for another spelling of the data folder, or it was changed since"},
      {"data", [](const Machine& m) { std::filesystem::create_directories(m.data() / "secrets.dat"); },
       "Is a directory (os error 21)"},
  };
  for (const auto& row : rows) {
    Machine m;
    std::filesystem::create_directories(m.data());
    row.prepare(m);
    Result ran = m.run({"saved", "--data-dir", row.folder_text});
    EXPECT_EQ(ran.status, 0) << row.reason;
    EXPECT_EQ(ran.out, "Passwords this machine remembers\n\n"
                       "  The saved-password file could not be opened: " + row.reason + ".\n"
                       "  file           " + row.folder_text + "/secrets.dat\n\n"
                       "  Nothing in it can be used here. Saving a password keeps that\n"
                       "  file aside rather than writing over it.\n\n");
  }
}

TEST(Saved, ListDescribesEachEntryAndNeverShowsAPassword) {
  Machine m;
  Store store(m);
  Secrets secrets;
  secrets.remember(machine_id(1), Saved{"machine-pw", std::nullopt, std::nullopt});
  secrets.remember(machine_id(2), Saved{"machine-pw", "admin", "os-pw"});
  secrets.remember(machine_id(3), Saved{std::nullopt, "admin", std::nullopt});
  store.save(secrets);

  std::map<std::string, std::string> rows = {{machine_id(1).fingerprint(), "Tavrik password"},
                                             {machine_id(2).fingerprint(), "Tavrik password and sign-in password"},
                                             {machine_id(3).fingerprint(), "sign-in name"}};
  // A fingerprint is 79 characters wide, and what is saved starts two columns after it.
  std::string expected = "Passwords this machine remembers\n\n  MACHINE" + std::string(72, ' ') + "  WHAT IS SAVED\n";
  for (const auto& [fingerprint, what] : rows) expected += "  " + fingerprint + "  " + what + "\n";
  expected +=
      "\n  3 machines.\n"
      "  file           data/secrets.dat\n"
      "  forget one     tavrik saved forget <machine>\n"
      "  forget all     tavrik saved forget-all\n\n"
      "  The passwords themselves are never printed, by this command\n"
      "  or any other. They are encrypted with a key derived from this\n"
      "  machine's identity, so a copy of the file taken elsewhere is\n"
      "  unreadable \u2014 but anybody who can read this whole folder can\n"
      "  read them, because the identity is in it.\n\n";
  Result ran = m.run({"saved", "list", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, expected);
  EXPECT_EQ(ran.out.find("-pw"), std::string::npos);

  secrets.forget_all();
  secrets.remember(machine_id(3), Saved{std::nullopt, "admin", std::nullopt});
  store.save(secrets);
  EXPECT_NE(m.run({"saved", "--data-dir", "data"}).out.find("\n  1 machine.\n"), std::string::npos);
}

// A sign-in is saved for any fingerprint, known or not; an empty answer leaves that part as it was.
TEST(Saved, SignInDetailsFromStandardInput) {
  Machine m;
  Store store(m);
  const DeviceId id = machine_id(9);
  Secrets before;
  before.remember(id, Saved{"machine-pw", std::nullopt, std::nullopt});
  store.save(before);

  struct Step {
    std::string typed;
    Saved after;
  };
  const Step steps[] = {
      {"alice\nhunter2 \r\n", Saved{"machine-pw", "alice", "hunter2 "}},
      {"bob\n\n", Saved{"machine-pw", "bob", "hunter2 "}},
      {"\nnew pass", Saved{"machine-pw", "bob", "new pass"}},
  };
  for (const auto& [typed, after] : steps) {
    Result ran = m.run({"saved", "os", id.fingerprint(), "--data-dir", "data"}, typed);
    EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
    EXPECT_EQ(ran.out, os_intro(id.short_id()) + os_saved(id.short_id())) << typed;
    EXPECT_EQ(store.load().entries, (std::map<std::string, Saved>{{id.fingerprint(), after}})) << typed;
  }
}

TEST(Saved, NothingTypedChangesNothing) {
  for (const std::string& typed : {std::string(), std::string("\n\n"), std::string("\r\n")}) {
    Machine m;
    const DeviceId id = machine_id(9);
    Result ran = m.run({"saved", "os", id.fingerprint(), "--data-dir", "data"}, typed);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, os_intro(id.short_id()));
    EXPECT_EQ(ran.err, "error: nothing was typed; nothing was changed\n");
    EXPECT_FALSE(is_there(m.data() / "secrets.dat"));
  }
}

TEST(Saved, ForgettingByFingerprintAndByTwelveDigits) {
  Machine m;
  Store store(m);
  const DeviceId kept = machine_id(1), gone = machine_id(2);
  Secrets secrets;
  secrets.remember(kept, Saved{"a", std::nullopt, std::nullopt});
  secrets.remember(gone, Saved{"b", std::nullopt, std::nullopt});
  store.save(secrets);
  const std::string digits = gone.short_id();  // "dddd dddd dddd"
  std::string dashed = digits;
  std::replace(dashed.begin(), dashed.end(), ' ', '-');

  // The twelve digits of a machine the store holds find it, with or without the address book.
  Result ran = m.run({"saved", "forget", dashed, "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Forgotten.\n\n  Nothing is saved for " + digits + " any more.\n\n");
  EXPECT_EQ(store.load().entries.size(), 1u);
  EXPECT_TRUE(store.load().entries.contains(kept.fingerprint()));

  ran = m.run({"saved", "forget", gone.fingerprint(), "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "Nothing was saved for " + digits + ".\n\n");

  // The last entry forgotten takes the file with it.
  std::string spaced_out_fingerprint = kept.fingerprint();
  std::erase(spaced_out_fingerprint, ' ');
  ran = m.run({"saved", "forget", spaced_out_fingerprint, "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_FALSE(is_there(m.data() / "secrets.dat"));
}

// Twelve digits are looked up in the address book and in the store itself; exactly one machine
// found is the answer.
TEST(Saved, TwelveDigitsFindOneMachineInTheAddressBookOrTheStore) {
  const DeviceId a = machine_id(5, 1), b = machine_id(5, 2), c = machine_id(9);
  ASSERT_EQ(a.short_id(), b.short_id());
  const std::string never = "error: this machine has never connected to " + a.short_id() +
                            ", so there is nothing to attach a password to. Connect to it once first.\n";
  const std::string two = "error: " + a.short_id() +
                          " is the short identifier of more than one machine here; give its fingerprint instead\n";
  struct Row {
    std::string name;
    std::vector<DeviceId> known, saved;
    std::string err;  // empty: `a` is found
  };
  const Row rows[] = {
      {"in the address book", {a, c}, {}, ""},
      {"in the store", {}, {a, c}, ""},
      {"in both", {a}, {a}, ""},
      {"in neither", {c}, {c}, never},
      {"two machines, one in each", {a}, {b}, two},
      {"two machines in the address book", {a, b}, {}, two},
  };
  for (const auto& row : rows) {
    Machine m;
    Store store(m);
    know(m, row.known);
    Secrets secrets;
    for (const auto& id : row.saved) secrets.remember(id, Saved{"pw", std::nullopt, std::nullopt});
    if (!row.saved.empty()) store.save(secrets);
    Result ran = m.run({"saved", "os", a.short_id(), "--data-dir", "data"}, "alice\n\n");
    EXPECT_EQ(ran.status, row.err.empty() ? 0 : 1) << row.name;
    EXPECT_EQ(ran.err, row.err) << row.name;
    if (row.err.empty()) {
      EXPECT_EQ(store.load().entries.at(a.fingerprint()).sign_in_name, "alice") << row.name;
    }
  }
}

// However the data folder is spelled, it is the same folder and the same store: saved under one
// spelling, listed and changed under the others.
TEST(Saved, EverySpellingOfTheFolderReachesTheSameStore) {
  Machine m;
  const DeviceId id = machine_id(3);
  Result saved = m.run({"saved", "os", id.fingerprint(), "--data-dir", "data"}, "alice\npw\n");
  ASSERT_EQ(saved.status, 0) << saved.err;
  std::filesystem::create_directory_symlink(m.data(), m.root() / "link");
  for (const std::string& folder :
       std::vector<std::string>{"./data", "data/", m.data().string(), m.data().string() + "/", "link"}) {
    Result ran = m.run({"saved", "--data-dir", folder});
    EXPECT_EQ(ran.status, 0) << folder;
    EXPECT_NE(ran.out.find("\n  1 machine.\n"), std::string::npos) << folder << ": " << ran.out;
  }
  Result forgot = m.run({"saved", "forget", id.short_id(), "--data-dir", m.data().string() + "/"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_FALSE(is_there(m.data() / "secrets.dat"));
  for (const auto& entry : std::filesystem::directory_iterator(m.data())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("secrets.dat")) << entry.path() << " was set aside";
  }
}

TEST(Saved, ForgetAll) {
  Machine m;
  Store store(m);
  Secrets secrets;
  secrets.remember(machine_id(1), Saved{"a", std::nullopt, std::nullopt});
  store.save(secrets);
  const std::string report = "All saved passwords are gone.\n\n  data/secrets.dat was removed.\n\n";
  for (int twice = 0; twice < 2; ++twice) {
    Result ran = m.run({"saved", "forget-all", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, report);
    EXPECT_FALSE(is_there(m.data() / "secrets.dat"));
  }
}

// A secrets.dat linked from elsewhere is written through, so forgetting everything erases the
// file the link ends at, where the passwords are, and says so; the link stays, and the next save
// goes there again.
TEST(Saved, ForgetAllThroughALinkErasesWhatItLinksTo) {
  Machine m;
  std::filesystem::create_directories(m.root() / "elsewhere");
  std::filesystem::create_directories(m.data());
  std::filesystem::create_symlink("../elsewhere/s.dat", m.data() / "secrets.dat");
  Store store(m);
  Secrets secrets;
  secrets.remember(machine_id(1), Saved{"a", std::nullopt, std::nullopt});
  store.save(secrets);
  ASSERT_TRUE(is_there(m.root() / "elsewhere/s.dat"));

  Result ran = m.run({"saved", "forget-all", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "All saved passwords are gone.\n\n"
            "  data/../elsewhere/s.dat was removed.\n"
            "  data/secrets.dat, the link to it, is kept.\n\n");
  EXPECT_FALSE(is_there(m.root() / "elsewhere/s.dat"));
  EXPECT_TRUE(std::filesystem::is_symlink(m.data() / "secrets.dat"));
  EXPECT_EQ(m.run({"saved", "--data-dir", "data"}).out, kEmpty);

  const DeviceId id = machine_id(2);
  ASSERT_EQ(m.run({"saved", "os", id.fingerprint(), "--data-dir", "data"}, "alice\n\n").status, 0);
  EXPECT_TRUE(is_there(m.root() / "elsewhere/s.dat"));
  EXPECT_EQ(store.load().entries.size(), 1u);
}

// Links that end at no file, a loop of two outside the data folder or a link to itself, hold no
// passwords: forgetting them all, or saving one, through them says the system's reason and
// touches nothing, no link of them inside the data folder or out.
TEST(Saved, LinksThatEndNowhereAreNeitherRemovedNorReplaced) {
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const struct {
    std::vector<std::string> words;
    std::string input, err;
  } commands[] = {
      {{"forget-all"}, "", "error: data/secrets.dat could not be removed: " + loop + "\n"},
      {{"os", machine_id(1).fingerprint()},
       "alice\n\n",
       "error: data/secrets.dat could not be written: " + loop + "\n"},
  };
  for (const auto& setup : links_that_end_nowhere("secrets.dat")) {
    for (const auto& command : commands) {
      SCOPED_TRACE(setup.name + ", saved " + command.words[0]);
      Machine m;
      Store store(m);
      setup.make(m);
      const auto data = tree_of(m.data()), elsewhere = tree_of(m.root() / "elsewhere");

      std::vector<std::string> args{"saved"};
      args.insert(args.end(), command.words.begin(), command.words.end());
      args.insert(args.end(), {"--data-dir", "data"});
      Result ran = m.run(args, command.input);
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.err, command.err);
      EXPECT_EQ(tree_of(m.data()), data);
      EXPECT_EQ(tree_of(m.root() / "elsewhere"), elsewhere);
    }
  }
}

// `saved os` waits at its prompts while another command saves: what it writes is the store as it
// is then, not as it was read before the prompts, so the other command's entry is kept.
TEST(Saved, ASaveMadeWhileAPromptWaitsIsKept) {
  Machine m;
  Store store(m);
  const DeviceId waiting = machine_id(1), meanwhile = machine_id(2), forgotten = machine_id(3);
  Secrets before;
  before.remember(forgotten, Saved{"old", std::nullopt, std::nullopt});
  store.save(before);

  Child prompt(TAVRIK_PROGRAM, m.launch({"saved", "os", waiting.fingerprint(), "--data-dir", "data"}));
  ASSERT_TRUE(prompt.wait_for("Account name (enter to leave unchanged): ", std::chrono::seconds(30))) << prompt.err();
  // Meanwhile: a password saved for one machine and another forgotten.
  Result other = m.run({"saved", "os", meanwhile.fingerprint(), "--data-dir", "data"}, "bob\nhunter2\n");
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_EQ(m.run({"saved", "forget", forgotten.fingerprint(), "--data-dir", "data"}).status, 0);

  prompt.write("alice\npw\n");
  prompt.close_input();
  Result ran = prompt.wait(std::chrono::seconds(30));
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::map<std::string, Saved> both = {{waiting.fingerprint(), Saved{std::nullopt, "alice", "pw"}},
                                              {meanwhile.fingerprint(), Saved{std::nullopt, "bob", "hunter2"}}};
  EXPECT_EQ(store.load().entries, both);
  // Writers take turns on a lock file that goes once they are done.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m.data())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.key", "secrets.dat"}));
}

TEST(Saved, WordsItRefuses) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"saved", "lsit"}, "error: unknown action `lsit`. Use: list, forget, forget-all, os\n"},
      {{"saved", "forgot", "x"}, "error: unknown action `forgot`. Use: list, forget, forget-all, os\n"},
      {{"saved", "forget"}, "error: which machine? tavrik saved forget <identifier>\n"},
      {{"saved", "os"}, "error: which machine? tavrik saved os <identifier>\n"},
      {{"saved", "os", "my-laptop"}, "error: `my-laptop` is neither twelve digits nor a fingerprint\n"},
      {{"saved", "forget", "1234 5678 9012 3"}, "error: `1234 5678 9012 3` is neither twelve digits nor a fingerprint\n"},
      {{"saved", "forget", "a", "b"}, "error: unexpected `b`\n"},
      {{"saved", "--forget"}, "error: unknown option `--forget`\n"},
  };
  for (const auto& [args, err] : rows) {
    Machine m;
    std::vector<std::string> with_folder = args;
    with_folder.insert(with_folder.begin() + 1, {"--data-dir", "data"});
    Result ran = m.run(with_folder);
    EXPECT_EQ(ran.status, 1) << err;
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out, "");
  }
}

// secrets.dat is bound to its folder, so a store sealed for another folder (copied here, say) does
// not open. Saving here must not destroy those passwords: the old file is kept beside the new one,
// the user is told where, and it still opens for the folder it was sealed for.
TEST(Saved, AStoreThatCannotBeOpenedIsKeptAside) {
  for (const std::string action : {"os", "forget-all"}) {
    Machine m;
    Store under_data(m, "/another/folder");
    Secrets original;
    original.remember(machine_id(1), Saved{"precious", std::nullopt, std::nullopt});
    under_data.save(original);
    const std::string original_bytes = read_file((m.data() / "secrets.dat").string());

    std::vector<std::string> args{"saved", action};
    if (action == "os") args.push_back(machine_id(2).fingerprint());
    args.insert(args.end(), {"--data-dir", "./data"});
    Result ran = m.run(args, "alice\npw\n");
    ASSERT_EQ(ran.status, 0) << action << ": " << ran.err;

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(m.data())) {
      if (entry.path().filename().string().starts_with("secrets.dat.unreadable-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u) << action;
    EXPECT_EQ(read_file(aside[0].string()), original_bytes) << action;
    const std::string told = "\n  kept aside     ./data/" + aside[0].filename().string() +
                             " (the old file, which could not be opened here)\n\n";
    EXPECT_TRUE(ran.out.ends_with(told)) << action << ": " << ran.out;

    std::filesystem::rename(aside[0], m.data() / "secrets.dat");
    EXPECT_EQ(under_data.load(), original) << action;
  }
}

}  // namespace
}  // namespace tavrik::testing

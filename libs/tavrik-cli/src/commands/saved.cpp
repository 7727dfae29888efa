// `tavrik saved`: what this machine remembers for other machines in its encrypted store of
// saved passwords: list it, forget one machine or all, and save a machine's sign-in account.
// Nothing here ever shows a saved password.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/saved_store.hpp"
#include "commands/secret_text.hpp"
#include "commands/setup_common.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "option_table.hpp"
#include "stdin_reader.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/secrets.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::saved {
namespace {

namespace out = console;
using tavrik_crypto::identity::DeviceId;
using tavrik_session::Installation;
using tavrik_session::secrets::Saved;
using tavrik_session::secrets::Secrets;

// Filled by read_options: data_dir from --data-dir, then action and machine from the first and
// second plain words, in that order, through action_then_machine. Any of them may stay empty;
// cmd_saved takes an empty action as "list".
struct SavedArgs {
  std::optional<std::string> data_dir;
  std::optional<std::string> action;
  std::optional<std::string> machine;
};

using namespace tavrik::options;
using R = SavedArgs;

// The only option this command knows. The text is the error given when --data-dir has no path
// after it.
const Option<R> kSavedOptions[] = {
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
};

// Receives each word that is not a listed option: the first becomes the action, the second the
// machine, and a third is refused. Only a word of two or more characters starting with "--" counts
// as an unknown option, so "--" is refused but "-x" or "-" is taken as an ordinary word.
std::optional<CommandError> action_then_machine(R& args, const std::string& word) {
  if (word.size() >= 2 && word.starts_with("--")) return CommandError{fmt::format("unknown option `{}`", word)};
  if (!args.action) {
    args.action = word;
  } else if (!args.machine) {
    args.machine = word;
  } else {
    return CommandError{fmt::format("unexpected `{}`", word)};
  }
  return std::nullopt;
}

// The store as loaded, with what it takes to write it back.
struct Store {
  // A reference, so a Store must not outlive the Installation it was built from; cmd_saved keeps
  // both on its stack for the whole command.
  const Installation& installation;
  // The entries as read when the command started, used to list and to find a machine. Writes go
  // through update, which reads the file afresh, so this copy is never what gets written.
  Secrets secrets;
  // Why a file that is there gave nothing (the store is then empty).
  std::optional<tavrik_session::StateError> unopened;

  std::filesystem::path path() const { return installation.secrets_path(); }
  std::string path_text() const { return tavrik_session::display_path(path()); }

  // Changes the store as it is when this command's turn to write comes, not as it was read at
  // the start: a prompt may have waited meanwhile while another command saved. A file there that
  // this folder and identity could not open is kept aside, never overwritten, and its new name is
  // given back so the user can be told.
  std::expected<std::optional<std::string>, CommandError> update(const std::function<bool(Secrets&)>& change) const {
    // The folder's text goes in as associated data, together with the identity. A failure comes
    // back as a CommandError carrying the text; on success the optional kept-aside name passes
    // through unchanged.
    auto saved = update_keeping_unreadable(path(), *installation.identity, installation.folder_text(), change);
    if (!saved) return std::unexpected(CommandError{saved.error()});
    return *saved;
  }
};

// Also the narrowest the machine column in list can be.
constexpr std::string_view kMachineHeading = "MACHINE";

// Prints only when update moved an unopenable file aside. The name it gets is already a display
// path.
void kept_aside_line(const std::optional<std::string>& aside) {
  if (aside) out::line(format::labelled("kept aside", *aside + " (the old file, which could not be opened here)", format::kBannerColumn));
}

// Only reads and never writes the store, so a file that could not be opened is reported and left
// where it is. There are three outcomes: the file could not be opened, nothing is saved, or a
// table is shown.
Outcome list(const Store& store) {
  out::line("Passwords this machine remembers");
  out::line();
  // Checked before the empty case because a store that failed to open was built from an empty
  // Secrets, so it is empty too.
  if (store.unopened) {
    out::linef("  The saved-password file could not be opened: {}.", store.unopened->os.text());
    out::line(format::labelled("file", store.path_text(), format::kBannerColumn));
    out::line();
    out::line("  Nothing in it can be used here. Saving a password keeps that");
    out::line("  file aside rather than writing over it.");
    out::line();
    return {};
  }
  if (store.secrets.entries.empty()) {
    out::line("  Nothing is saved.");
    out::line();
    out::line("  Add one by connecting with --save-password, or set a");
    out::line("  sign-in password with:  tavrik saved os <machine>");
    out::line();
    return {};
  }
  // The machine column is as wide as its widest cell, so that what is saved stands in a column
  // of its own whatever the store holds.
  std::size_t width = format::char_count(kMachineHeading);
  // Widths are counted in characters by format::char_count, not bytes. With the 7-character
  // heading and any longer fingerprint, the column takes the fingerprint's width.
  for (const auto& [fingerprint, saved] : store.secrets.entries) width = std::max(width, format::char_count(fingerprint));
  out::linef("  {}  WHAT IS SAVED", format::pad_right(kMachineHeading, width));
  for (const auto& [fingerprint, saved] : store.secrets.entries) {
    out::linef("  {}  {}", format::pad_right(fingerprint, width), saved.describe());
  }
  const std::size_t count = store.secrets.entries.size();
  out::line();
  out::linef("  {}.", tavrik_base::count_of(count, "machine", "machines"));
  out::line(format::labelled("file", store.path_text(), format::kBannerColumn));
  out::line("  forget one     tavrik saved forget <machine>");
  out::line("  forget all     tavrik saved forget-all");
  out::line();
  out::line("  The passwords themselves are never printed, by this command");
  out::line("  or any other. They are encrypted with a key derived from this");
  out::line("  machine's identity, so a copy of the file taken elsewhere is");
  out::line("  unreadable \u2014 but anybody who can read this whole folder can");
  out::line("  read them, because the identity is in it.");
  out::line();
  return {};
}

// The machine is resolved against the store as read at the start, but the removal runs on the copy
// update reads afresh. If another command already removed the entry, forget returns false on that
// copy: update writes nothing and "Nothing was saved" is printed.
Outcome forget(Store& store, const std::string& machine) {
  auto id = find(machine, store.installation, store.secrets);
  if (!id) return std::unexpected(id.error());
  const std::string short_id = id->short_id();
  bool was_saved = false;
  // was_saved takes forget's result on the fresh copy, and the same value tells update whether
  // there is anything to write.
  auto saved = store.update([&](Secrets& now) { return was_saved = now.forget(*id); });
  if (!saved) return std::unexpected(saved.error());
  if (!was_saved) {
    out::linef("Nothing was saved for {}.", short_id);
    out::line();
    return {};
  }
  out::line("Forgotten.");
  out::line();
  out::linef("  Nothing is saved for {} any more.", short_id);
  kept_aside_line(*saved);
  out::line();
  return {};
}

// The change always reports something to write, so the store is written back even when it already
// held nothing. The lines printed afterwards come from removed_lines for the store's path, which
// names the file a link ends at when the path is a link.
Outcome forget_all(Store& store) {
  auto saved = store.update([](Secrets& now) {
    now.forget_all();
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  out::line("All saved passwords are gone.");
  out::line();
  for (const auto& line : setup::removed_lines(store.path())) out::line(line);
  kept_aside_line(*saved);
  out::line();
  return {};
}

// The machine is resolved first, so an unknown or ambiguous identifier fails before anything is
// asked. Then the warning is printed and the name and password are asked for in that order. Either
// answer may be empty, but not both.
Outcome save_sign_in(Store& store, const std::string& machine) {
  auto id = find(machine, store.installation, store.secrets);
  if (!id) return std::unexpected(id.error());
  const std::string short_id = id->short_id();

  out::linef("Saving a sign-in password for {}", short_id);
  out::line();
  out::line("  This is that machine's own account password \u2014 the one typed");
  out::line("  at its sign-in screen. Tavrik never uses it to connect. It");
  out::line("  types it for you, when you ask, into a session that is");
  out::line("  already showing that screen.");
  out::line();
  out::line("  Understand what this is before you do it. A Tavrik password");
  out::line("  opens one machine's screen sharing. A sign-in password opens");
  out::line("  that machine to whoever holds it, for everything, and is very");
  out::line("  often the same password used somewhere else.");
  out::line();
  out::line("  It is encrypted here with a key derived from this machine's");
  out::line("  identity. A copy of the file elsewhere is unreadable. Anybody");
  out::line("  who can read this whole folder can read it.");
  out::line();

  // Returns the answer's text already checked as UTF-8 and stripped of its line ends. A read
  // failure ends the command with that text.
  auto name = ask("Account name (enter to leave unchanged): ");
  if (!name) return failure(name.error());
  auto password = read_secret_line(console::ask("Password (enter to leave unchanged): ", true));
  if (!password) return failure(password.error());
  if (name->empty() && password->text.empty()) return failure("nothing was typed; nothing was changed");

  // Only the fields that were typed are set. How an unset field combines with what is already
  // saved for the machine is up to Secrets::remember.
  Saved sign_in;
  if (!name->empty()) sign_in.sign_in_name = *name;
  if (!password->text.empty()) sign_in.sign_in_password = password->text;
  auto saved = store.update([&](Secrets& now) {
    now.remember(*id, sign_in);
    return true;
  });
  // The plaintext copy handed to the store is wiped whether or not the write succeeded, before any
  // error returns. `password` itself is a SecretText and is wiped when it goes out of scope.
  if (sign_in.sign_in_password) wipe(*sign_in.sign_in_password);
  if (!saved) return std::unexpected(saved.error());

  out::line();
  out::line("Saved.");
  out::line();
  out::line("  Use it with:   tavrik connect <machine> --sign-in");
  out::linef("  Forget it:     tavrik saved forget {}", short_id);
  kept_aside_line(*saved);
  out::line();
  return {};
}

}  // namespace

// A full fingerprint is accepted as it stands, without checking that this machine knows it; only a
// twelve-digit short identifier is looked up. Candidates are keyed by fingerprint in a map, so a
// machine found in both the address book and the store counts once. Zero matches or more than one
// both fail.
std::expected<DeviceId, CommandError> find(std::string_view text, const Installation& installation,
                                           const Secrets& store) {
  if (auto id = DeviceId::parse_fingerprint(text)) return *id;
  auto number = DeviceId::parse_short_id(text);
  if (!number) return std::unexpected(CommandError{fmt::format("`{}` is neither twelve digits nor a fingerprint", text)});
  // The machines this one knows: those of the address book, and those something is saved for
  // (connect --save-password remembers a machine there without adding it to the address book).
  std::map<std::string, DeviceId> matches;
  const auto consider = [&](const DeviceId& id) {
    if (id.short_id_number() == *number) matches.emplace(id.fingerprint(), id);
  };
  for (const auto& [key, peer] : installation.peers.entries()) consider(peer.device_id);
  for (const auto& [fingerprint, saved] : store.entries) {
    // Store keys that do not parse as fingerprints are skipped rather than reported.
    if (auto id = DeviceId::parse_fingerprint(fingerprint)) consider(*id);
  }
  if (matches.size() > 1) {
    return std::unexpected(CommandError{fmt::format(
        "{} is the short identifier of more than one machine here; give its fingerprint instead", text)});
  }
  if (matches.empty()) {
    return std::unexpected(CommandError{fmt::format(
        "this machine has never connected to {}, so there is nothing to attach a password to. Connect to it once first.",
        text)});
  }
  // The map holds exactly one entry here.
  return matches.begin()->second;
}

// Goes through read_secret_line, so the answer is checked as UTF-8 and its line ends are stripped.
// The text is moved out of the SecretText, whose destructor then wipes only the moved-from
// remainder.
std::expected<std::string, std::string> ask(std::string_view prompt) {
  auto answer = read_secret_line(console::ask(prompt, false));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->text);
}

// The options are read, the folder is ensured and loaded, and the store is opened, all before the
// action word is dispatched. A failure in any of these ends even a plain list.
Outcome cmd_saved(Words words) {
  SavedArgs args;
  auto read = read_options<R>(words, kSavedOptions, args, action_then_machine);
  if (!read) return std::unexpected(read.error());

  // The folder, its identity and the store are there before the action word is looked at.
  const std::filesystem::path folder = setup::data_folder(args.data_dir);
  if (auto made = tavrik_session::settings::Paths::ensure(folder); !made) return failure(made.error().text());
  auto installation = Installation::load(folder);
  if (!installation) return failure(installation.error().text());
  // A store that cannot be opened is not an error here.
  auto opened = Secrets::open(installation->secrets_path(), *installation->identity, installation->folder_text());
  // The command goes on with an empty Secrets, and the reason is recorded in unopened. That lets
  // list report it and update move the file aside.
  Store store{*installation, opened.value_or(Secrets{}), std::nullopt};
  if (!opened) store.unopened = opened.error();

  // With no action word the command lists. Only forget and os need the machine word; list and
  // forget-all ignore it.
  const std::string action = args.action.value_or("list");
  if (action == "list") return list(store);
  if (action == "forget-all") return forget_all(store);
  if (action == "forget") {
    if (!args.machine) return failure("which machine? tavrik saved forget <identifier>");
    return forget(store, *args.machine);
  }
  if (action == "os") {
    if (!args.machine) return failure("which machine? tavrik saved os <identifier>");
    return save_sign_in(store, *args.machine);
  }
  return failure(fmt::format("unknown action `{}`. Use: list, forget, forget-all, os", action));
}

}  // namespace tavrik::saved

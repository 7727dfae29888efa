// `tavrik password [off]`: set this machine's permanent password, which also lets viewers in with
// nobody at the machine, or remove it. Only an Argon2id verifier of the password is stored.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/secret_text.hpp"
#include "commands/setup_common.hpp"
#include "tavrik-base/utf8.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "options.hpp"
#include "setup_args.hpp"
#include "stdin_reader.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/settings.hpp"

namespace tavrik::setup {
namespace {

namespace out = console;
using tavrik_session::Installation;

// Saving rewrites the whole settings file from what was loaded. When the file could not be read
// at all, what was loaded is the defaults, and saving would put them in place of the user's
// relays, permissions, name and port: refuse instead. When only some lines were refused, say
// which before they are dropped by the rewrite.
Outcome check_settings_can_be_saved(const Installation& installation) {
  if (installation.settings_defaulted) {
    return failure(fmt::format(
        "{}. Saving now would replace every setting in it with the defaults, so nothing was changed; mend the file or "
        "move it away, then try again",
        installation.settings_problem.value_or("the settings file could not be read")));
  }
  if (installation.settings_problem) out::line("note: " + *installation.settings_problem);
  return {};
}

Outcome save(const Installation& installation, const tavrik_session::settings::Settings& settings) {
  if (auto saved = tavrik_session::settings::Settings::save(settings, installation.settings_path()); !saved) {
    return failure(saved.error().text());
  }
  return {};
}

Outcome set_password(Installation& installation) {
  const std::string short_id = installation.identity->device_id.short_id();
  out::line("Setting the permanent password for:");
  out::line();
  out::line(field("machine", short_id));
  out::line(field("settings", installation.folder_text()));
  out::line();
  out::line("Type the password and press enter. It is read from the input rather");
  out::line("than taken from the command line, because a password in an argument");
  out::line("is visible to every other program on this machine.");
  out::line();

  auto typed = read_secret_line(console::ask("", true));
  if (!typed) return failure(typed.error());
  const SecretText& password = *typed;
  if (password.text.empty()) return failure("nothing was typed; the password was not changed");
  if (tavrik_base::utf8_length(password.text) < kShortestPassword) return failure(std::string(kPasswordTooShort));

  auto verifier = tavrik_crypto::password::PasswordVerifier::create(password.text);
  if (!verifier) return failure(verifier.error().text());
  auto settings = installation.settings;
  settings.password_verifier = *verifier;
  settings.unattended = true;
  if (auto saved = save(installation, settings); !saved) return saved;

  out::line("Done.");
  out::line();
  out::line(field("unattended", "on: this password gets in without anybody here"));
  out::line(field("identifier", short_id));
  out::line();
  out::line("  The password itself is not stored. What is stored is an Argon2id");
  out::line("  verifier, which can check a password and cannot become one.");
  out::line();
  return {};
}

Outcome remove_password(const Installation& installation) {
  auto settings = installation.settings;
  settings.password_verifier.reset();
  settings.unattended = false;
  if (auto saved = save(installation, settings); !saved) return saved;

  out::line("The permanent password is gone, and unattended access with it.");
  out::line();
  out::line("  Connections to this machine now need somebody here to say yes.");
  out::line();
  return {};
}

}  // namespace

Outcome cmd_password(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());

  const auto folder = data_folder(args->data_dir);
  if (auto made = tavrik_session::settings::Paths::ensure(folder); !made) return failure(made.error().text());
  auto installation = Installation::load(folder);
  if (!installation) return failure(installation.error().text());
  if (auto can = check_settings_can_be_saved(*installation); !can) return can;

  if (args->action == "off") return remove_password(*installation);
  return set_password(*installation);
}

}  // namespace tavrik::setup

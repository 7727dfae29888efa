/*
 * Reads and writes the settings file. Settings::parse passes each content line to Parser, which
 * chooses what to do by key and records problems with line numbers instead of stopping. After the
 * last line, default permissions are clamped to the maximum and any built-in relay the user did
 * not list is appended. file_text writes the header and every setting in a fixed order. save
 * writes through links, and first sets aside a file that could not be read.
 */
#include "tavrik-session/settings.hpp"

#include <fmt/format.h>

#include "state/files.hpp"
#include "state/lines.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::settings {

// parse skips these lines as comments, so the header survives only because file_text writes it
// afresh on every save.
const std::string_view settings_header =
    "# Tavrik settings.\n"
    "#\n"
    "# One setting per line: a name, a space, and the value. Lines\n"
    "# beginning with # are ignored. Tavrik rewrites this file when a\n"
    "# setting is changed in the window, and comments you add are lost\n"
    "# when it does.\n"
    "#\n"
    "# A relay lets two machines on different networks reach each\n"
    "# other. Write `relay address:port` for each one, and add `off`\n"
    "# after it to keep the address without using it.\n"
    "#\n"
    "# Two are listed below that Tavrik ships with, run by\n"
    "# Quenthollow. They are used only when the two machines cannot\n"
    "# reach each other directly, and they cannot read the session:\n"
    "# what crosses a relay is already encrypted. To stop using them,\n"
    "# put `off` after the address. Deleting the line does not stop\n"
    "# them, because a deleted line says nothing and Tavrik adds them\n"
    "# back; `off` says something and is kept.\n"
    "#\n"
    "# Permissions are any of: view, input, clipboard, files, tunnels,\n"
    "# administrator. `none` means nothing at all, and `all` means\n"
    "# everything this build can enforce.\n"
    "#\n"
    "# `theme` is system, dark or light. `downloads` is where a file\n"
    "# the other machine sends lands; leave it out for your own\n"
    "# Downloads folder.\n"
    "\n";

// Adds the default port only where none is given. Bracketed text with "]:" stays as it is.
// Bracketed text without a port gets one. One colon means host:port and stays. No colon means a
// bare host and gets the port. Two or more colons are taken as a bare IPv6 address and bracketed:
// "::1" becomes "[::1]" plus the default port.
std::string Relay::dialable(std::string_view address) {
  std::string_view t = tavrik_base::trim(address);
  const std::string port = fmt::format(":{}", default_relay_port);
  if (!t.empty() && t.front() == '[') {
    if (t.substr(1).find("]:") != std::string_view::npos) return std::string(t);
    return std::string(t) + port;
  }
  std::size_t colons = 0;
  for (char c : t) colons += c == ':';
  if (colons == 1) return std::string(t);
  if (colons == 0) return std::string(t) + port;
  return fmt::format("[{}]{}", t, port);
}

// Trimmed and lowered to ASCII first, so " Dark" and "NIGHT" both give Dark.
std::optional<Theme> Theme::parse(std::string_view text) {
  std::string w = tavrik_base::ascii_lower(tavrik_base::trim(text));
  if (w == "system" || w == "auto") return Theme::System;
  if (w == "dark" || w == "night") return Theme::Dark;
  if (w == "light" || w == "day" || w == "normal") return Theme::Light;
  return std::nullopt;
}

std::string_view Theme::word() const {
  switch (value) {
    case System: return "system";
    case Dark: return "dark";
    case Light: return "light";
  }
  // Reached only for a value outside the three enumerators.
  return "system";
}

// Text that is not recognised adds a problem and returns false, so that flag ends up off.
bool parse_bool(std::string_view value, std::vector<std::string>& problems, std::size_t line) {
  std::string w = tavrik_base::ascii_lower(value);
  if (w == "1" || w == "yes" || w == "true" || w == "on") return true;
  if (w == "0" || w == "no" || w == "false" || w == "off") return false;
  problems.push_back(fmt::format("line {}: expected yes or no", line));
  return false;
}

namespace {

// s starts from Settings defaults, so a key absent from the file keeps its default.
struct Parser {
  Settings s;
  std::vector<std::string> problems;

  void refuse(std::size_t line, std::string_view message) { problems.push_back(fmt::format("line {}: {}", line, message)); }

  template <class T>
  void number(T& field, std::string_view key, std::string_view value, std::size_t line) {
    // On a failed parse the field keeps its previous value.
    if (auto n = tavrik_base::parse_unsigned<T>(value)) {
      field = *n;
    } else {
      refuse(line, fmt::format("`{}` is not a number", key));
    }
  }

  void permissions(Permissions& field, std::string_view key, std::string_view value, std::size_t line) {
    if (auto p = parse_permissions(value)) {
      field = *p;
    } else {
      refuse(line, fmt::format("`{}` lists something unrecognised", key));
    }
  }

  // A trailing " on" or " off" (lower case only) is cut off as the state, and otherwise the whole
  // value is an enabled address. Example: "relay.example:7000 off" gives address
  // "relay.example:7000", disabled.
  void relay(std::string_view value, std::size_t line) {
    Relay r{std::string(value), true};
    if (auto cut = state::split_at_last_space(value)) {
      if (cut->second == "on" || cut->second == "off") {
        r.address = std::string(tavrik_base::trim(cut->first));
        r.enabled = cut->second == "on";
      }
    }
    // Only an empty value gets here, because parse has already trimmed the value.
    if (r.address.empty()) {
      refuse(line, "`relay` needs an address");
    } else {
      s.relays.push_back(std::move(r));
    }
  }

  // A repeated key overwrites the earlier value, except relay, which appends one entry for each
  // line.
  void line(std::size_t n, std::string_view key, std::string_view value) {
    auto flag = [&](bool& field) { field = parse_bool(value, problems, n); };
    if (key == "name") {
      s.name = value;
    } else if (key == "port") {
      number(s.port, key, value, n);
    } else if (key == "ask-permission") {
      flag(s.ask_permission);
    } else if (key == "unattended") {
      flag(s.unattended);
    } else if (key == "one-time-password") {
      flag(s.one_time_password);
    } else if (key == "discoverable") {
      flag(s.discoverable);
    } else if (key == "ask-router") {
      flag(s.ask_router);
    } else if (key == "ask-public-address") {
      flag(s.ask_public_address);
    } else if (key == "history") {
      flag(s.history);
    } else if (key == "theme") {
      if (auto t = Theme::parse(value)) {
        s.theme = *t;
      } else {
        refuse(n, "`theme` is one of system, dark or light");
      }
    } else if (key == "accept-files") {
      flag(s.accept_files);
    } else if (key == "share-clipboard") {
      flag(s.share_clipboard);
    } else if (key == "downloads") {
      s.downloads = value;
    } else if (key == "prompt-seconds") {
      number(s.prompt_seconds, key, value, n);
    } else if (key == "max-attempts") {
      number(s.max_attempts, key, value, n);
    } else if (key == "maximum-permissions") {
      permissions(s.maximum_permissions, key, value, n);
    } else if (key == "default-permissions") {
      permissions(s.default_permissions, key, value, n);
    } else if (key == "password-verifier") {
      // An unreadable verifier keeps any verifier read from an earlier line.
      if (auto v = tavrik_crypto::password::PasswordVerifier::from_line(value)) {
        s.password_verifier = *v;
      } else {
        refuse(n, "`password-verifier` is not readable; the password is ignored");
      }
    } else if (key == "relay") {
      relay(value, n);
    } else {
      refuse(n, fmt::format("`{}` is not a setting this build knows", key));
    }
  }
};

}  // namespace

ParsedSettings Settings::parse(std::string_view text) {
  Parser p;
  tavrik_base::for_each_line(text, [&](std::size_t n, std::string_view raw) {
    auto content = state::content_of(raw);
    if (!content) return;
    // A line with no white space is a key with an empty value: "history" alone calls
    // parse_bool("") and records a problem.
    std::string_view key = *content, value;
    if (auto cut = state::split_at_first_space(*content)) {
      key = cut->first;
      value = tavrik_base::trim(cut->second);
    }
    p.line(n, key, value);
  });

  // Done after every line, so the order of the two permission lines in the file does not matter.
  p.s.default_permissions = p.s.default_permissions & p.s.maximum_permissions;

  // A built-in relay the user listed in any spelling (for instance with `off`) stays as listed;
  // one the user did not list comes back, enabled, at the end.
  for (std::string_view builtin : builtin_relays) {
    // Both sides are compared in dialable form and ignoring ASCII case, so "relay.x" and "RELAY.X"
    // plus the default port count as one relay.
    std::string wanted = Relay::dialable(builtin);
    bool listed = false;
    for (const Relay& r : p.s.relays) {
      if (tavrik_base::equals_ignore_ascii_case(r.dialable(), wanted)) {
        listed = true;
        break;
      }
    }
    // Unlisted built-ins come back enabled at the end, which is why deleting a relay line does not
    // stop that relay.
    if (!listed) p.s.relays.push_back(Relay{std::string(builtin), true});
  }

  ParsedSettings out{std::move(p.s), std::nullopt};
  // All problems are joined with "; " into the single problem text.
  if (!p.problems.empty()) {
    std::string joined;
    for (const auto& problem : p.problems) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    out.problem = std::move(joined);
  }
  return out;
}

// name and downloads are written only when non-empty. Each relay is written with an explicit on or
// off, so parse reads back its state.
std::string Settings::file_text() const {
  std::string t(settings_header);
  auto put = [&](std::string_view key, std::string_view value) { t += fmt::format("{} {}\n", key, value); };
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  if (!name.empty()) put("name", name);
  put("port", fmt::format("{}", port));
  put("ask-permission", yes_no(ask_permission));
  put("unattended", yes_no(unattended));
  put("one-time-password", yes_no(one_time_password));
  put("discoverable", yes_no(discoverable));
  put("ask-router", yes_no(ask_router));
  put("ask-public-address", yes_no(ask_public_address));
  put("history", yes_no(history));
  put("theme", theme.word());
  put("accept-files", yes_no(accept_files));
  put("share-clipboard", yes_no(share_clipboard));
  if (std::string_view d = tavrik_base::trim(downloads); !d.empty()) put("downloads", d);
  put("prompt-seconds", fmt::format("{}", prompt_seconds));
  put("max-attempts", fmt::format("{}", max_attempts));
  put("maximum-permissions", write_permissions(maximum_permissions));
  put("default-permissions", write_permissions(default_permissions));
  if (password_verifier) put("password-verifier", password_verifier->to_line());
  for (const Relay& r : relays) put("relay", fmt::format("{} {}", r.address, r.enabled ? "on" : "off"));
  return t;
}

std::expected<void, StateError> Settings::save(const Settings& settings, const std::filesystem::path& path) {
  if (auto made = state::ensure_parent(path); !made) return made;
  auto not_written = [&](state::OsError e) {
    return std::unexpected(StateError::not_written(display_path(path), std::move(e)));
  };
  // A file that could not be read (one stray byte that is not UTF-8 is enough) was never loaded,
  // so writing the record would silently replace the user's settings with defaults.
  auto end = state::link_end(path);
  if (!end) return not_written(end.error());
  const std::filesystem::path& target = *end;
  // Only a regular file at the link's end is checked. One that is too large or unreadable is set
  // aside before the new text replaces it.
  if (state::is_regular_file(target)) {
    auto got = state::read_up_to(target, max_file_bytes, true);
    if (got.state == state::Contents::State::TooLarge || got.state == state::Contents::State::Unreadable) {
      if (auto aside = state::set_aside(target); !aside) return not_written(aside.error());
    }
  }
  // The text is written to the link's end, so a link stays in place and points to the new file.
  if (auto w = state::replace_file(target, settings.file_text()); !w) return not_written(w.error());
  return {};
}

}  // namespace tavrik_session::settings

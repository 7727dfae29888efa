#pragma once
// settings.txt: the user's configuration, one `key value` line per setting.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-crypto/password.hpp"
#include "tavrik-session/permission_words.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session::settings {

// One relay: the address as the user wrote it (host and port, a bare host, or an IPv6 address
// with or without brackets). A disabled relay is kept and written back, but not used.
struct Relay {
  std::string address;
  bool enabled = true;

  // The address to connect to, host:port: port 7708 added when none is given, a bare IPv6
  // address put in brackets. Nothing is resolved or checked.
  static std::string dialable(std::string_view address);
  std::string dialable() const { return dialable(address); }

  friend bool operator==(const Relay&, const Relay&) = default;
};

// The relays every installation has unless the user switches them off.
inline constexpr std::array<std::string_view, 2> builtin_relays{"relay1.tavrik.net:7708", "relay2.tavrik.net:7708"};
inline constexpr std::uint16_t default_relay_port = 7708;

struct Theme {
  enum Value : std::uint8_t { System = 0, Dark = 1, Light = 2 };
  Value value = System;

  constexpr Theme() = default;
  constexpr Theme(Value v) : value(v) {}  // NOLINT: Theme::Dark reads as a Theme

  // system|auto, dark|night, light|day|normal, after trimming, in any ASCII letter case.
  static std::optional<Theme> parse(std::string_view text);
  std::string_view word() const;  // "system", "dark", "light"

  friend constexpr bool operator==(Theme, Theme) = default;
};

struct ParsedSettings;

// A larger settings file is not read.
inline constexpr std::uint64_t max_file_bytes = 1024 * 1024;

struct Settings {
  std::string name;
  std::uint16_t port = 7707;
  bool ask_permission = true;
  bool unattended = false;
  bool one_time_password = true;
  bool discoverable = true;
  bool ask_router = true;
  bool ask_public_address = true;
  bool history = true;
  Theme theme;
  bool accept_files = true;
  bool share_clipboard = true;
  std::string downloads;  // empty: the default folder for received files
  std::uint16_t prompt_seconds = 30;
  std::uint32_t max_attempts = 5;
  Permissions maximum_permissions{Permissions::ALL};
  Permissions default_permissions{Permissions::VIEW | Permissions::INPUT | Permissions::CLIPBOARD |
                                  Permissions::FILES};
  std::optional<tavrik_crypto::password::PasswordVerifier> password_verifier;
  std::vector<Relay> relays;  // in file order; the built-in relays are added by parse

  // Never fails: a refused line keeps the field as it was and adds "line {n}: {message}" to the
  // problem. The defaults are parse("").
  static ParsedSettings parse(std::string_view text);

  // The whole file: the fixed header, then one line per setting.
  std::string file_text() const;

  // Rewrites the whole file in one step (a crash leaves the old file or the new one), private to
  // this account (0600) because the verifier is as good as the password for signing in. A file
  // that could not be read (too large, not UTF-8) is moved aside as
  // "settings.txt.unreadable-{unix seconds}" rather than replaced.
  // Errors: "{dir} could not be created: {err}", "{path} could not be written: {err}".
  static std::expected<void, StateError> save(const Settings& settings, const std::filesystem::path& path);

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct ParsedSettings {
  Settings settings;
  std::optional<std::string> problem;  // every refused line's message, joined by "; "
};

// The fixed comment block at the top of a saved settings file, ending with an empty line.
extern const std::string_view settings_header;

// "1", "yes", "true", "on" and "0", "no", "false", "off" in any ASCII letter case; anything else
// adds "expected yes or no" for `line` to `problems` and gives no.
bool parse_bool(std::string_view value, std::vector<std::string>& problems, std::size_t line);

}  // namespace tavrik_session::settings

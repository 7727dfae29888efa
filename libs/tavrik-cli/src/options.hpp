#pragma once
// The options records of `tavrik host` and `tavrik connect`, and their parsers.
//
// The grammar is fixed and small: every option is one exact, case-sensitive word; a value option
// takes the next word as typed, even one that begins with "--"; a single value given twice keeps
// the later one, a repeatable option appends; there are no short forms, no "--opt=value", no
// abbreviations and no "--" end marker; the first bad word stops everything with its message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"

namespace tavrik {

// The number values of `host`: one optional "+", then decimal digits, at most 4294967295.
// `flag` is the option word, used only in messages; `value` is the next word, if any.
// Errors: "{flag} needs a number", "{flag}: `{value}` is not a number".
std::expected<std::uint32_t, CommandError> parse_positive(std::string_view flag,
                                                          std::optional<std::string_view> value);

// The same rule over 64 bits (connect's and probe's `--seconds`).
std::optional<std::uint64_t> parse_count64(std::string_view value);

// The fewest characters (not bytes) a password that lets somebody in from anywhere may have: the
// permanent one `tavrik password` sets, and the one `tavrik host --password` uses for a run.
inline constexpr std::size_t kShortestPassword = 8;
inline constexpr std::string_view kPasswordTooShort =
    "that is too short to be a password for a machine anybody on the internet can reach. Use a long one.";

// The frame rates `host --fps` and `probe --fps` take. Nothing is paced at 0 (the picture would go
// as fast as it can be made), and no screen is redrawn 1000 times a second: beyond that the number
// would only stop the ceiling from holding anything.
inline constexpr std::uint32_t kSlowestFps = 1;
inline constexpr std::uint32_t kFastestFps = 1000;
// What `host --fps` says of a word that is not a frame rate (the formats of `options::Bounds`).
inline constexpr std::string_view kNotAFrameRate = "{0}: `{1}` is not a number: a frame rate is a number from {2} to {3}";
inline constexpr std::string_view kFrameRateOutOfRange =
    "{0}: `{1}` is out of range: a frame rate is a number from {2} to {3}";

inline constexpr std::string_view kInsecureGone =
    "`--insecure` is gone: every session is encrypted and there is no longer a way to ask for one that is not.";

namespace host {

struct HostOptions {
  std::string bind;
  std::vector<std::string> relays;
  std::vector<std::string> send;
  std::optional<std::string> display;
  std::optional<std::string> password;
  std::optional<std::string> data_dir;
  std::optional<std::string> record;
  std::optional<std::string> downloads;
  std::uint32_t fps = 60;
  std::uint32_t sessions = 0;  // no limit
  bool accept_input = true;
  bool yes = false;
  bool use_saved_relays = true;
  bool trace_input = false;
  bool chat = false;
  bool follow_desktop = false;

  friend bool operator==(const HostOptions&, const HostOptions&) = default;
};

std::expected<HostOptions, CommandError> parse_options(std::span<const std::string> words);

}  // namespace host

namespace connect {

struct ConnectOptions {
  std::string address;
  std::vector<std::string> relays;
  std::vector<std::string> send;
  std::vector<std::string> get;
  std::vector<std::string> tunnels;
  std::optional<std::string> save;
  std::optional<std::string> type_text;
  std::optional<std::string> password;
  std::optional<std::string> expect;
  std::optional<std::string> record;
  std::optional<std::string> data_dir;
  std::optional<std::string> say;
  std::optional<std::string> ls;
  std::optional<std::string> send_to;
  std::optional<std::string> downloads;
  std::uint64_t seconds = 10;  // 0: until the session ends
  bool view_only = false;
  bool save_password = false;
  bool sign_in = false;
  bool use_saved_relays = true;
  bool chat = false;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

std::expected<ConnectOptions, CommandError> parse_options(std::span<const std::string> words);

}  // namespace connect
}  // namespace tavrik

/*
 * Turns the words of `tavrik host` and `tavrik connect` into their option records, and supplies
 * the numeric parsers that option handling calls. Each command hands its words to read_options
 * together with a table of flags and a handler for any other word, and then checks what the tables
 * cannot. The checks are a port number no TCP port can be, in `--bind` or in connect's address,
 * and a host password shorter than kShortestPassword. impossible_port is the one port rule both
 * commands share; the two calls differ only in whether a bare number counts as a port and whether
 * 0 is allowed.
 */
#include <fmt/format.h>

#include "option_table.hpp"
#include "options.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik {
namespace {

// The digits standing where an address keeps its port, when they are a number no TCP port can be
// (0 only where `zero_allowed` does not hold): "host:99999", "[::1]:70000", and with `bare_port`
// a number alone. Such a number must not pass for a host name nor reach the resolver, which would
// say nothing about the port. Texts with anything else there are left to the resolver.
std::optional<std::string_view> impossible_port(std::string_view address, bool bare_port, bool zero_allowed) {
  // Trimming first means " host:99999 " is judged the same as "host:99999".
  const std::string_view text = tavrik_base::trim(address);
  std::string_view port;
  // With brackets, the port is whatever follows the first "]:". "[::1]" alone has no port and is
  // passed on.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    port = text.substr(close + 2);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
    port = text.substr(colon + 1);
  } else if (bare_port) {
    port = text;
  } else {
    return std::nullopt;
  }
  // A leading '+' is skipped so that "host:+70000" is caught too; the digits returned for the
  // message leave it out.
  std::string_view digits = port.starts_with('+') ? port.substr(1) : port;
  // An empty port ("host:") or one with any non-digit ("host:http") is not judged here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leading zeros are dropped: "00080" becomes "80". For all zeros find_first_not_of gives npos,
  // which min clamps to the size, leaving "" to mean zero.
  const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  const bool zero = significant.empty();
  // No integer is parsed, so any number of digits is handled without overflow. Strings of equal
  // length made of digits compare as their numbers do, so "65536" > "65535" holds, and six
  // significant digits are too large whatever they are.
  const bool too_large = significant.size() > 5 || (significant.size() == 5 && significant > "65535");
  // The digits come back as typed, leading zeros included: "host:070000" reports "070000".
  if (too_large || (zero && !zero_allowed)) return digits;
  return std::nullopt;
}

}  // namespace

// A flag given without a value gives "{flag} needs a number"; text that parse_unsigned rejects
// gets not_a_number's wording.
std::expected<std::uint32_t, CommandError> parse_positive(std::string_view flag,
                                                          std::optional<std::string_view> value) {
  if (!value) return std::unexpected(CommandError{fmt::format("{} needs a number", flag)});
  auto parsed = tavrik_base::parse_unsigned<std::uint32_t>(*value);
  if (!parsed) return std::unexpected(options::not_a_number(flag, *value, {}));
  return *parsed;
}

std::optional<std::uint64_t> parse_count64(std::string_view value) {
  return tavrik_base::parse_unsigned<std::uint64_t>(value);
}

namespace host {
namespace {

using namespace tavrik::options;
using R = HostOptions;

// Each entry pairs a flag with what it does to HostOptions, and most add the error for a missing
// value. `--fps` also carries its own messages and the range from kSlowestFps to kFastestFps.
// `--insecure` is accepted only to be refused with kInsecureGone.
const Option<R> kHostOptions[] = {
    {"--insecure", Refuse{kInsecureGone}},
    {"--bind", SetText<R>{&R::bind}, "--bind needs an address or port"},
    {"--display", SetOptional<R>{&R::display}, "--display needs an id"},
    {"--relay", Append<R>{&R::relays}, "--relay needs an address"},
    {"--send", Append<R>{&R::send}, "--send needs a file on this machine"},
    {"--password", SetOptional<R>{&R::password}, "--password needs a password"},
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
    {"--record", SetOptional<R>{&R::record}, "--record needs a path"},
    {"--downloads", SetOptional<R>{&R::downloads}, "--downloads needs a folder"},
    {"--fps", SetU32<R>{&R::fps, kNotAFrameRate, Bounds{kSlowestFps, kFastestFps, kFrameRateOutOfRange}},
     "--fps needs a number"},
    {"--sessions", SetU32<R>{&R::sessions}, "--sessions needs a number"},
    {"--no-input", SetFlag<R>{&R::accept_input, false}},
    {"--yes", SetFlag<R>{&R::yes, true}},
    {"--no-relays", SetFlag<R>{&R::use_saved_relays, false}},
    {"--trace-input", SetFlag<R>{&R::trace_input, true}},
    {"--chat", SetFlag<R>{&R::chat, true}},
    {"--follow-desktop", SetFlag<R>{&R::follow_desktop, true}},
};

}  // namespace

std::expected<HostOptions, CommandError> parse_options(std::span<const std::string> words) {
  HostOptions record;
  // Host takes no positional word, so any word that is not in the table is an error naming it.
  auto read = read_options<R>(words, kHostOptions, record, refuse_every_word<R>("unknown option `{}` for `host`"));
  if (!read) return std::unexpected(read.error());
  // With a bare port and zero allowed, "--bind 0" passes and "--bind 70000" fails. An unset bind
  // is empty, which reaches the digit check empty and passes.
  if (auto port = impossible_port(record.bind, true, true)) {
    return std::unexpected(CommandError{fmt::format(
        "--bind: port {} is out of range: a port is a number from 1 to 65535, or 0 to let this machine choose one",
        *port)});
  }
  // A host with this password can be reached from anywhere, so it needs what a permanent one
  // needs. An empty one is the verifier's to refuse, in its own words.
  if (record.password && !record.password->empty() && tavrik_base::utf8_length(*record.password) < kShortestPassword) {
    return std::unexpected(CommandError{std::string(kPasswordTooShort)});
  }
  return record;
}

}  // namespace host

namespace connect {
namespace {

using namespace tavrik::options;
using R = ConnectOptions;

// One message for `--ls` and `--list`, which set the same field.
constexpr std::string_view kLsMissing = "--ls needs a folder on the other machine, or \"\" for its drives";

const Option<R> kConnectOptions[] = {
    {"--insecure", Refuse{kInsecureGone}},
    {"--relay", Append<R>{&R::relays}, "--relay needs an address"},
    {"--send", Append<R>{&R::send}, "--send needs a file on this machine"},
    {"--get", Append<R>{&R::get}, "--get needs a file on the other machine"},
    {"--tunnel", Append<R>{&R::tunnels}, "--tunnel needs local-port:host:remote-port"},
    {"--save", SetOptional<R>{&R::save}, "--save needs a path"},
    {"--type", SetOptional<R>{&R::type_text}, "--type needs some text"},
    {"--password", SetOptional<R>{&R::password}, "--password needs a password"},
    {"--expect", SetOptional<R>{&R::expect}, "--expect needs a fingerprint, as `tavrik host` prints it"},
    {"--record", SetOptional<R>{&R::record}, "--record needs a path"},
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
    {"--say", SetOptional<R>{&R::say}, "--say needs something to say"},
    {"--ls", SetOptional<R>{&R::ls}, kLsMissing},
    {"--list", SetOptional<R>{&R::ls}, kLsMissing},
    {"--send-to", SetOptional<R>{&R::send_to}, "--send-to needs a folder on the other machine"},
    {"--downloads", SetOptional<R>{&R::downloads}, "--downloads needs a folder"},
    {"--seconds", SetU64<R>{&R::seconds}, "--seconds needs a number"},
    {"--view-only", SetFlag<R>{&R::view_only, true}},
    {"--save-password", SetFlag<R>{&R::save_password, true}},
    {"--sign-in", SetFlag<R>{&R::sign_in, true}},
    {"--no-relays", SetFlag<R>{&R::use_saved_relays, false}},
    {"--chat", SetFlag<R>{&R::chat, true}},
};

// Only words of two or more characters that begin with "--" are options; anything else,
// "-x" and "-" included, is the address.
std::optional<CommandError> address_or_unknown(R& record, const std::string& word) {
  if (word.size() >= 2 && word.starts_with("--")) {
    return CommandError{fmt::format("unknown option `{}` for `connect`", word)};
  }
  // The first address stays; a second one is an error even before its port is looked at.
  if (!record.address.empty()) return CommandError{"connect takes one address"};
  // Neither a bare number nor port 0 is accepted here: "host:0" is refused, while "123456789012"
  // is left to the resolver as an address.
  if (auto port = impossible_port(word, false, false)) {
    return CommandError{fmt::format("port {} is out of range: a port is a number from 1 to 65535", *port)};
  }
  record.address = word;
  return std::nullopt;
}

}  // namespace

// No address is required here: words with only options give a record whose address is empty.
std::expected<ConnectOptions, CommandError> parse_options(std::span<const std::string> words) {
  ConnectOptions record;
  auto read = read_options<R>(words, kConnectOptions, record, address_or_unknown);
  if (!read) return std::unexpected(read.error());
  return record;
}

}  // namespace connect
}  // namespace tavrik

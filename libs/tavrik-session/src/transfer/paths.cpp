/*
 * Turns offered names and paths into what a transfer shows and stores. clean_name makes a name
 * from the wire usable as one file name, and offered_name picks the name a local path is offered
 * under. numbered_name builds the alternatives tried when a name is taken, and the home and
 * downloads functions choose where received files go by default.
 */
#include "tavrik-session/transfer/paths.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "transfer/file_io.hpp"

namespace tavrik_session::transfer {

namespace {

constexpr std::size_t max_name_bytes = 200;
constexpr std::string_view unnamed = "received-file";
constexpr std::string_view reserved_prefix = "received-";

// Nothing for a variable that is unset, empty or not valid UTF-8, so the caller falls through to
// its next choice.
std::optional<std::string> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !tavrik_base::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Control characters (C0, DEL, C1) and the characters Windows reserves in file names; clean_name
// turns each into '_'.
bool replaced(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// Names that some systems give to devices whatever the extension: a file called "NUL.txt" there
// is the null device.
bool is_device_name(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" matches; case is ignored, and "com0" or
  // "com10" do not match.
  std::string stem = tavrik_base::ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto p : plain) {
    if (stem == p) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> home_directory() {
  // Where both are set, USERPROFILE wins over HOME.
  if (auto profile = usable_variable("USERPROFILE")) return profile;
  return usable_variable("HOME");
}

fs::path default_downloads() {
  // With no usable home this is relative to the working directory, giving "./Tavrik" or
  // "./Downloads/Tavrik".
  fs::path home = home_directory().value_or(".");
  if (io::is_folder(home / "Downloads")) return home / "Downloads" / "Tavrik";
  return home / "Tavrik";
}

std::string tidy(const fs::path& path) {
  std::string text = tavrik_base::utf8_lossy(path.native());
  constexpr std::string_view extended = "\\\\?\\";
  if (text.starts_with(extended)) text.erase(0, extended.size());
  return text;
}

std::string clean_name(std::string_view offered) {
  // Texts from the wire are UTF-8 already; anything else is repaired first so that every step
  // below works on characters.
  const std::string text = tavrik_base::utf8_lossy(offered);
  std::string_view name = text;
  // Only what follows the last "/", "\" or ":" is kept: "a\b:c.txt" becomes "c.txt".
  if (auto cut = name.find_last_of("/\\:"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // White space and dots trimmed until neither is left at an end: one round of each turns
  // ".\r..\r." into "..", the parent folder.
  for (std::string_view before; before != name;) {
    before = name;
    name = tavrik_base::trim(trim_dots(tavrik_base::trim(name)));
  }

  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    auto c = tavrik_base::decode_utf8_at(name, at);
    const std::size_t length = c ? c->length : 1;
    if (c && replaced(c->value)) {
      out.push_back('_');
    } else {
      out.append(name.substr(at, length));
    }
    at += length;
  }

  if (out.empty()) return std::string(unnamed);
  // Checked before truncation: "NUL.txt" becomes "received-NUL.txt".
  if (is_device_name(out)) return std::string(reserved_prefix) + out;
  if (out.size() > max_name_bytes) out = std::string(tavrik_base::utf8_prefix(out, max_name_bytes));
  return out;
}

std::string offered_name(const fs::path& path) {
  std::string_view text = path.native();
  std::string_view last;
  // Splits on '/' only and keeps the last part that is neither empty nor ".": "/a/b/" and "/a/b/."
  // both give "b".
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  // "/" or a path ending in ".." gives "file".
  if (last.empty() || last == "..") return "file";
  return tavrik_base::utf8_lossy(last);
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  auto dot = name.rfind('.');
  // A leading dot is no extension: ".bashrc" gives ".bashrc (2)"; otherwise the number goes before
  // the last dot, "a.tar.gz" giving "a.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace tavrik_session::transfer

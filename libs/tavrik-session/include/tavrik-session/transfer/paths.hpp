#pragma once
// Paths and names around file transfers: where received files go, how a name that came from the
// other machine is made safe, and how a path is shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik_session::transfer {

namespace fs = std::filesystem;

// The user's home folder: USERPROFILE, else HOME, each only when set, valid UTF-8 and not empty.
std::optional<std::string> home_directory();

// Where received files go when nothing else is configured: home/Downloads/Tavrik when
// home/Downloads is a folder, else home/Tavrik (home "." when there is none). Not created here.
fs::path default_downloads();

// A path as text (bytes that are not UTF-8 become U+FFFD), without a leading "\\?\" prefix.
std::string tidy(const fs::path& path);

// A name offered by the other machine, made into one plain file name: only what follows the last
// '/', '\' or ':'; white space and dots trimmed from the ends; control characters and the
// characters " * / : < > ? \ | replaced with '_'; "received-file" when nothing is left; a
// reserved device name such as "NUL" or "com1.log" prefixed with "received-"; cut to 200 bytes
// at a character boundary. The result is never empty, ".", ".." or a path.
std::string clean_name(std::string_view offered);

// The name a path offers: its last component (bytes that are not UTF-8 become U+FFFD), or
// "file" when it ends in no name ("/", "..", "").
std::string offered_name(const fs::path& path);

// The n-th candidate for a name already taken in a folder (n ≥ 2): "report.pdf" → "report (2).pdf",
// "archive.tar.gz" → "archive.tar (2).gz", "README" → "README (2)", ".profile" → ".profile (2)".
std::string numbered_name(std::string_view name, std::uint64_t n);

}  // namespace tavrik_session::transfer

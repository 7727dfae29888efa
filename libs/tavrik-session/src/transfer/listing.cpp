// Folder listings: what a viewer may browse on the host, and how the entries are ordered.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-session/transfer/paths.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "transfer/file_io.hpp"
#include "transfer/texts.hpp"

namespace tavrik_session::transfer {

using Message = FileMessage;

namespace {

// Unicode's full lower-case mapping (so "Σ" at a word's end becomes "ς", "İ" becomes "i̇").
std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder's absolute path with links and ".." resolved, as text; nothing when it cannot be.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return tidy(fs::path(real.get()));
}

void sort_listing(std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_case(e.name), std::move(e));
  // Folders first; then by lower-cased name, byte by byte, a prefix before what extends it.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace

void Transfers::on_list_request(const Message::ListRequest& m, Actions& out) {
  auto answer = [&](std::string folder, bool truncated, std::string error, std::vector<DirEntry> entries) {
    out.emplace_back(TransferAction::Send{Message::Listing{m.id, std::move(folder), truncated, std::move(error), std::move(entries)}});
  };
  if (viewer_side_) return answer(m.path, false, std::string(texts::cannot_browse), {});
  if (!files_allowed_) return answer(m.path, false, std::string(texts::no_permission_to_use), {});

  if (tavrik_base::trim(m.path).empty()) {
    std::vector<DirEntry> places{{"/", true, 0, 0}};
    if (auto home = home_directory()) {
      if (auto shown = tidy(*home); shown != "/") places.push_back({std::move(shown), true, 0, 0});
    }
    return answer({}, false, {}, std::move(places));
  }

  // O_NONBLOCK: a FIFO named here fails as "not a directory" instead of waiting for a writer.
  int fd = ::open(io::has_nul(m.path) ? "" : m.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
  if (!dir) {
    auto error = tavrik_base::OsError::from_errno();
    if (fd >= 0) ::close(fd);
    return answer(m.path, false, fmt::format("could not be opened: {}", error.text()), {});
  }
  std::string folder = resolved(m.path).value_or(m.path);

  std::vector<DirEntry> entries;
  bool truncated = false;
  while (const dirent* item = ::readdir(dir.get())) {
    std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    if (entries.size() == max_listing) {
      truncated = true;
      break;
    }
    DirEntry entry{tavrik_base::utf8_lossy(raw), false, 0, 0};
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.modified = io::seconds_since_epoch(st.st_mtim);
    }
    entries.push_back(std::move(entry));
  }
  sort_listing(entries);
  answer(std::move(folder), truncated, {}, std::move(entries));
}

}  // namespace tavrik_session::transfer

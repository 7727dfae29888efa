/*
 * Helpers the data-folder commands share: choosing the folder, printing labelled fields, wording a
 * removed file, and warning when starting by itself would still let nobody in. Only
 * unattended_warning loads the installation, and it says nothing when that load fails.
 */
#include "commands/setup_common.hpp"

#include <fmt/format.h>

#include "format.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/installation.hpp"

namespace tavrik::setup {

std::string field(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kBannerColumn);
}

std::filesystem::path data_folder(const std::optional<std::string>& data_dir) {
  // Used as typed, without being made absolute, so a relative path depends on the working
  // directory.
  if (data_dir) return std::filesystem::path(*data_dir);
  return tavrik_session::settings::Paths::standard();
}

std::vector<std::string> removed_lines(const std::filesystem::path& file) {
  using tavrik_session::display_path;
  const std::filesystem::path target = tavrik_session::write_target(file);
  std::vector<std::string> lines{fmt::format("  {} was removed.", display_path(target))};
  // When write_target gives back the same path, the file was not a link and only one line is
  // given.
  if (target != file) lines.push_back(fmt::format("  {}, the link to it, is kept.", display_path(file)));
  return lines;
}

std::optional<std::string> unattended_warning(const std::optional<std::string>& data_dir) {
  auto installation = tavrik_session::Installation::load(data_folder(data_dir));
  if (!installation) return std::nullopt;
  const auto& settings = installation->settings;
  // The password check comes first: with no verifier, the unattended setting is never looked at.
  if (!settings.password_verifier) {
    return "This machine has no permanent password, so a connection to it can only be let in by somebody sitting at "
           "it and saying yes. Starting Tavrik automatically will not make it reachable while nobody is there. Set a "
           "password and turn on unattended access first.";
  }
  if (!settings.unattended) {
    return "Unattended access is off, so every connection waits for somebody at this machine to say yes. Nobody will "
           "be there. Turn on unattended access, or this will start Tavrik and still refuse every connection.";
  }
  return std::nullopt;
}

}  // namespace tavrik::setup

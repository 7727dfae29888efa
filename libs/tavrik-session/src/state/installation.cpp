/*
 * Installation::load builds an Installation from a data folder in a fixed order: it makes sure the
 * folder's paths exist, loads or creates the identity key, then reads settings and known peers.
 * Only a folder or identity failure stops the load. A settings file that is too large, unreadable
 * or badly written still gives settings, with a problem message for the user. A peers file that
 * read_text gives nothing for leaves peers as they were constructed.
 */
#include "tavrik-session/installation.hpp"

#include <fmt/format.h>

#include "state/files.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session {

namespace {

// problem is the text shown to the user; defaulted is true only when a file is there but defaults
// replace all of it.
struct LoadedSettings {
  settings::Settings settings;
  std::optional<std::string> problem;
  bool defaulted = false;
};

LoadedSettings load_settings(const std::filesystem::path& path) {
  auto got = state::read_up_to(path, settings::max_file_bytes, true);
  switch (got.state) {
    // A missing file is not a problem: defaults, no message, and defaulted left false because the
    // aggregate omits it.
    case state::Contents::State::Absent: return {settings::Settings::parse("").settings, std::nullopt};
    case state::Contents::State::TooLarge:
      return {settings::Settings::parse("").settings,
              fmt::format("{} is too large to be a settings file", display_path(path)), true};
    case state::Contents::State::Unreadable:
      // A file that is not UTF-8 gets a longer message that says the defaults stand in until it is
      // mended or removed.
      if (state::is_not_utf8(got.error)) {
        return {settings::Settings::parse("").settings,
                fmt::format("{} could not be read: {}, so the default settings stand in for it until it is mended or "
                            "removed",
                            display_path(path), got.error.text()),
                true};
      }
      return {settings::Settings::parse("").settings,
              fmt::format("{} could not be read: {}", display_path(path), got.error.text()), true};
    case state::Contents::State::Read: break;
  }
  // A file that reads but has bad lines still gives its parsed settings plus the joined problems,
  // with defaulted left false.
  auto parsed = settings::Settings::parse(got.bytes);
  return {std::move(parsed.settings), std::move(parsed.problem)};
}

}  // namespace

std::expected<Installation, StateError> Installation::load(std::filesystem::path folder) {
  if (auto made = settings::Paths::ensure(folder); !made) return std::unexpected(made.error());

  Installation inst;
  inst.folder = std::move(folder);

  // The identity key lives in the folder, so the paths must exist first; a crypto failure is
  // turned into a StateError.
  auto id = identity::load_or_create(inst.key_path());
  if (!id) return std::unexpected(StateError::from_crypto(id.error()));
  inst.identity = std::move(*id);

  auto loaded = load_settings(inst.settings_path());
  inst.settings = std::move(loaded.settings);
  inst.settings_problem = std::move(loaded.problem);
  inst.settings_defaulted = loaded.defaulted;

  if (auto text = state::read_text(inst.peers_path())) inst.peers = settings::KnownPeers::parse(*text);
  return inst;
}

}  // namespace tavrik_session

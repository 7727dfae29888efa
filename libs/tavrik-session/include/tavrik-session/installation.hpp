#pragma once
// The local state of one command: the data folder with its identity, settings and address book,
// loaded once and owned by the command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-session/address_book.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/settings.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session {

struct Installation {
  std::filesystem::path folder;  // exactly as given to load, not made absolute
  settings::Settings settings;
  std::optional<std::string> settings_problem;  // shown as a note; the settings are usable anyway
  // The settings file is there but could not be read at all (too large, unreadable, not UTF-8):
  // `settings_problem` says why and the defaults stood in, so saving would replace the user's file.
  bool settings_defaulted = false;
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity;  // carries key_path
  settings::KnownPeers peers;

  // Creates the folder if needed (private to this account), reads or makes identity.key, reads
  // settings.txt and peers.txt. Only a folder that cannot be created or an identity problem fails
  // the load; a settings problem becomes `settings_problem` and an unreadable address book is empty.
  static std::expected<Installation, StateError> load(std::filesystem::path folder);

  // The files of this folder.
  std::filesystem::path key_path() const { return folder / identity_file_name; }
  std::filesystem::path settings_path() const { return folder / settings_file_name; }
  std::filesystem::path peers_path() const { return folder / peers_file_name; }
  std::filesystem::path history_path() const { return folder / history_file_name; }
  std::filesystem::path secrets_path() const { return folder / secrets_file_name; }
  // The folder as text, exactly as the command holds it: what secrets.dat is opened and saved
  // with, which resolves it to bind the store to this folder however it is spelled.
  std::string folder_text() const { return display_path(folder); }
};

}  // namespace tavrik_session

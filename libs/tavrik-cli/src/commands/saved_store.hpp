#pragma once
// The saved command's pieces that other code and tests reach: finding a machine, asking a
// question, and writing the store without losing a file that could not be opened.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/secrets.hpp"

namespace tavrik::saved {

// A full fingerprint, or twelve digits that match exactly one machine of the address book and
// the store together.
std::expected<tavrik_crypto::identity::DeviceId, CommandError> find(std::string_view text,
                                                                    const tavrik_session::Installation& installation,
                                                                    const tavrik_session::secrets::Secrets& store);

// Prints `prompt`, reads one line and gives it without its line ends; empty at the end of input.
std::expected<std::string, std::string> ask(std::string_view prompt);

// Secrets::save, which moves a secrets.dat it cannot open aside instead of writing over it (the
// passwords in it may have been saved under another spelling of the folder); gives that file's
// new name when it did, so the user can be told where it went. Errors are Secrets::save's texts.
std::expected<std::optional<std::string>, std::string> save_keeping_unreadable(
    const std::filesystem::path& path, const tavrik_session::secrets::Secrets& store,
    const tavrik_crypto::identity::Identity& identity, std::string_view associated_data);

}  // namespace tavrik::saved

#pragma once
// The saved command's pieces that other code and tests reach: finding a machine, asking a
// question, and writing the store without losing a file that could not be opened.

#include <expected>
#include <filesystem>
#include <functional>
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

// Secrets::update: the store read afresh with the writers' lock held, changed by `change` (which
// says whether there is anything to write) and written back, so a change another command saved
// meanwhile is kept. A secrets.dat that cannot be opened is moved aside instead of written over
// (the passwords in it may have been saved under another spelling of the folder); gives that
// file's new name when it was, so the user can be told where it went. Errors are
// Secrets::save's texts.
std::expected<std::optional<std::string>, std::string> update_keeping_unreadable(
    const std::filesystem::path& path, const tavrik_crypto::identity::Identity& identity,
    std::string_view associated_data, const std::function<bool(tavrik_session::secrets::Secrets&)>& change);

}  // namespace tavrik::saved

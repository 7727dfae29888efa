#pragma once
// This machine's identity as the data folder keeps it (identity.key), and the name it announces.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tavrik-crypto/error.hpp"
#include "tavrik-crypto/identity.hpp"

namespace tavrik_session::identity {

using tavrik_crypto::identity::Identity;
using Seed = tavrik_crypto::identity::Key;

// This machine's display name, never empty: COMPUTERNAME, else HOSTNAME (each trimmed, when
// something remains), else "{USERNAME}'s machine", else "{USER}'s machine", else the name the
// system gives (gethostname, trimmed), else "a Tavrik machine". Values that are not UTF-8 count as
// unset.
std::string machine_name();

// The seed an identity file holds. Only `seed` (64 hex digits, either case; a later line wins) and
// `version` (must be 1) mean anything; the first bad line ends reading. Errors are the identity-key
// kind: "the seed is not hex", "the seed is not 32 bytes long", "`version {v}` is not a number",
// "this key file is version {n} and this build understands version 1", "the file has no `seed`
// line, so it holds no identity".
std::expected<Seed, tavrik_crypto::CryptoError> parse_key_file(std::string_view text);

// The 13 lines written for a new identity: comments naming its short identifier and fingerprint,
// "version 1" and the seed in lower-case hex.
std::string key_file_text(const Identity& identity);

// The identity in `key_path`, or, when there is no such file, a new one from 32 random bytes,
// written there (0600) so that neither a crash nor a second first run at the same moment can leave
// a partial file or two identities. The result carries `key_path`. An existing file that cannot be
// read or holds no identity is an error and is left untouched. Errors: the identity-key kind
// ("{path} could not be read: {err}", the parse errors, "{dir} could not be created: {err}",
// "{path} could not be written: {err}") or the random source's.
std::expected<std::shared_ptr<const Identity>, tavrik_crypto::CryptoError> load_or_create(
    const std::filesystem::path& key_path);

}  // namespace tavrik_session::identity

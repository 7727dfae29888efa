#pragma once

namespace tavrik_crypto::detail {

// Runs sodium_init() once per process; every entry point that uses libsodium calls this first,
// so that the fastest X25519 code is selected before the first use.
void ensure_sodium();

}  // namespace tavrik_crypto::detail

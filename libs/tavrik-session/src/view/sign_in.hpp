#pragma once
// Signing in over an open link: wait for the host's challenge, try the methods it offers in a
// fixed order, and ask the owner for a password when one is needed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

using PasswordReceiver = tavrik_base::Receiver<std::optional<std::string>>;

// The sentence for a host that needs a password when none was given.
std::string_view no_password_given();
// The sentence for a password the host did not accept when no other one comes.
std::string_view wrong_password_kept();

// The order methods are tried in: the known key; the password when one is known; the password
// first when the host says its user is away (unattended) and none is known; asking the person
// there; and last the password when none is known.
std::vector<tavrik_proto::access::AuthMethod> methods_to_try(tavrik_proto::access::AuthMethods offered,
                                                             bool password_known);

// Asks the owner for a password: drops any answer given before, sends PasswordWanted and waits up
// to `wait`, looking at the cancel flag every `turn`. Gives the answer (nothing when the owner
// declined or went away), or the error "there is nobody here to type a password", "nobody typed
// a password" or "cancelled".
std::expected<std::optional<std::string>, std::string> ask_for_password(const Outbox& outbox,
                                                                        PasswordReceiver& passwords,
                                                                        const std::atomic<bool>& cancelled,
                                                                        Duration wait, Duration turn, bool retry,
                                                                        std::string text, std::uint32_t retry_after);

struct SignInContext {
  tavrik_net::link::Link& link;
  const tavrik_crypto::password::Binding& binding;
  const ViewOptions& options;
  const Outbox& outbox;
  PasswordReceiver& passwords;
  const std::atomic<bool>& cancelled;
};

// The permissions granted, or why there are none.
std::expected<Permissions, std::string> sign_in(const SignInContext& context);

}  // namespace tavrik_session::view

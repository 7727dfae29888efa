#pragma once
// The body of "tavrik-view": check that there is something to dial, reach the other machine,
// secure the link and sign in, then run the session. Every outcome reaches the owner as events.

#include <memory>

#include "shared.hpp"
#include "sign_in.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

void run(const ViewOptions& options, const Outbox& outbox, PasswordReceiver& passwords, ViewShared& shared);

}  // namespace tavrik_session::view

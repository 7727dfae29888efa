#pragma once
// The signed-in session on "tavrik-view": starts what runs beside it, then carries out the
// owner's commands and turns every message from the host into an event until the session ends,
// and at the end releases held input on the host, closes transfers and tunnels, writes the history
// line and says goodbye.

#include "join.hpp"
#include "shared.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

void run_session(Joined joined, Permissions granted, const ViewOptions& options, const Outbox& outbox,
                 ViewShared& shared);

}  // namespace tavrik_session::view

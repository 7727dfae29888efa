#pragma once
// Administrator rights: a grant can include them, but they mean something only when this program
// itself runs as an administrator.

#include <string>

namespace tavrik_session::share {

// The 229-byte warning given to both the console and the viewer when administrator access is
// granted to a host that does not run as an administrator.
std::string administrator_warning();

// Whether this process runs with an effective user id of 0.
bool running_as_administrator();

}  // namespace tavrik_session::share

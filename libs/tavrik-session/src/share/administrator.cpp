/*
 * Supplies the warning for administrator access that was granted without the rights to act on it,
 * and the check for those rights.
 */
#include "tavrik-session/share/administrator.hpp"

#include <unistd.h>

namespace tavrik_session::share {

std::string administrator_warning() {
  return "Administrator access was granted, but Tavrik on this computer is not running as an administrator, so "
         "windows that do will still ignore the keyboard and mouse. Close Tavrik and start it with \"Run as "
         "administrator\", then reconnect.";
}

// An effective user ID of zero, root, counts as administrator.
bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace tavrik_session::share

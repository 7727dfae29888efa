#pragma once
// The thread that accepts TCP connections on the host's listener and hands them, as transports,
// to the sign-ins (which close at once what is over their bounds).

#include <atomic>
#include <memory>

#include "sign_ins.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-session/share/options.hpp"

namespace tavrik_session::share {

struct AcceptLoop {
  tavrik_net::tcp::Socket listener;  // closed when the loop ends
  TransportSender transports;
  std::shared_ptr<std::atomic<bool>> stop;  // the server's auxiliary stop flag
  ShareTuning tuning;
};

// Runs until the stop flag is seen (a connection accepted then is closed, not handed over), the
// server no longer takes transports, or the listener itself is unusable. An accept that fails for
// a passing reason (out of descriptors or buffers, a connection reset before it was taken, a
// signal) and a connection whose Nagle switch cannot be set cost a short pause or that one
// connection, never the loop: peers could otherwise no longer come in for the rest of the run.
void run_accept_loop(AcceptLoop& loop);

}  // namespace tavrik_session::share

#pragma once
// The first steps with a new connection: the secure handshake, the link, and the check that the
// peer's announced identifier is the one its key proves.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "context.hpp"
#include "sign_in.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_session::share {

// The peer, or why the connection failed before it was known. Both handshakes end by `deadline`;
// `secured` is called between them.
std::expected<Identified, std::string> identify(std::unique_ptr<tavrik_net::transport::Transport> transport,
                                                const std::string& address, const ServeContext& ctx,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::function<void()>& secured = [] {});

}  // namespace tavrik_session::share

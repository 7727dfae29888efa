#pragma once
// Permission bits as the plain numbers tests build requests and grants from; a test file takes
// them with `using namespace tavrik_session::testing::bits;`.

#include <cstdint>

#include "tavrik-proto/access.hpp"

namespace tavrik_session::testing::bits {

using tavrik_proto::access::Permissions;

inline constexpr std::uint32_t VIEW = Permissions::VIEW;
inline constexpr std::uint32_t INPUT = Permissions::INPUT;
inline constexpr std::uint32_t CLIPBOARD = Permissions::CLIPBOARD;
inline constexpr std::uint32_t FILES = Permissions::FILES;
inline constexpr std::uint32_t TUNNELS = Permissions::TUNNELS;
inline constexpr std::uint32_t ADMINISTRATOR = Permissions::ADMINISTRATOR;
inline constexpr std::uint32_t ALL = Permissions::ALL;
inline constexpr std::uint32_t VIEW_INPUT = VIEW | INPUT;
inline constexpr std::uint32_t VIEW_CLIPBOARD = VIEW | CLIPBOARD;
inline constexpr std::uint32_t VIEW_FILES = VIEW | FILES;

}  // namespace tavrik_session::testing::bits

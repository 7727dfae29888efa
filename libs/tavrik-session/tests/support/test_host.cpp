/*
 * Sets up the host side of the session tests: a temporary data folder, a listening socket on
 * loopback, options that keep all traffic on the machine, and a share server spawned over them.
 * TestHost builds the options from the given policy, gives them a backend over its TestDesk, lets
 * the caller adjust them, then binds the listener and spawns the server with a null 1920×1080
 * display. Events come back through the handle's channel, which next_event and next read against
 * deadlines. let_in chains connecting, a password sign-in and the host's Connected event into one
 * step that names the step that failed.
 */
#include "support/test_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "tavrik-base/os_error.hpp"

namespace tavrik_session::testing {
namespace tcp = tavrik_net::tcp;

TempFolder::TempFolder() {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer;
  // when it fails, path_ stays empty.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-host-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, and an empty path means mkdtemp
  // failed, so there is nothing to remove.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::pair<tcp::Socket, tcp::SocketAddress> listen_on_loopback() {
  tcp::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(socket.get(), 16);
  socklen_t length = sizeof a;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return {std::move(socket), *tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length)};
}

std::expected<tcp::Socket, std::string> connect_from(std::string_view source, const tcp::SocketAddress& host) {
  tcp::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(tavrik_base::OsError::from_errno().text());
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // inet_pton returns 1 only for a valid dotted IPv4 address, so "::1" or a host name comes back
  // as this error.
  if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + std::string(source));
  }
  // sin_port is left 0, so only the source address is fixed and the kernel picks the local port;
  // connect runs only after bind succeeds, and errno comes from whichever call failed.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(socket.get(), host.get(), host.length()) != 0) {
    return std::unexpected(tavrik_base::OsError::from_errno().text());
  }
  return socket;
}

share::ShareOptions test_options(policy::PolicyConfig policy, const std::filesystem::path& data) {
  share::ShareOptions o;
  o.bind = "127.0.0.1:0";
  o.downloads = data / "downloads";
  o.history = data / "history.txt";
  o.identity = test_identity(0x48);
  o.policy = policy::Policy(std::move(policy));
  o.map_port = false;
  o.find_address = false;
  // The tests' peers live on this machine; a silent one is found out by the test, not the link.
  o.tuning.idle_timeout = std::chrono::seconds(30);
  return o;
}

policy::PolicyConfig password_policy(std::string_view password) {
  policy::PolicyConfig c;
  c.note = "test host";
  c.one_time = policy::OneTimePassword{std::string(password),
                                       *tavrik_crypto::password::PasswordVerifier::create(password)};
  c.ceiling = Permissions{Permissions::ALL};
  c.suggested = Permissions{Permissions::VIEW | Permissions::INPUT};
  c.ask = true;
  return c;
}

TestHost::TestHost(policy::PolicyConfig policy, const std::function<void(share::ShareOptions&)>& adjust) {
  // data_ is declared before handle_, so the folder exists before the server is given paths inside
  // it.
  auto options = test_options(std::move(policy), data_.path());
  // The backend is set before `adjust` runs, so a test may replace it.
  options.backend = desk_backend(desk_);
  if (adjust) adjust(options);
  auto [listener, address] = listen_on_loopback();
  address_ = address;
  handle_.emplace(share::ShareServer::spawn(std::move(options), std::move(listener), address, share::SharedDisplay{
      "null:display:0", "Null display", {0, 0, 1920, 1080}, 1.0f, true}));
}

std::optional<ShareEvent> TestHost::next_event(Duration timeout) {
  // next() passes `deadline - now`, which turns negative once the deadline is past; clamping it to
  // zero leaves one last poll that does not wait.
  if (timeout < Duration::zero()) timeout = Duration::zero();
  auto event = handle_->events().recv_for(timeout);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::expected<ScriptedViewer, std::string> let_in(TestHost& host, std::string_view password, Permissions want,
                                                  ViewerOptions options) {
  auto viewer = host.connect(std::move(options));
  if (!viewer) return std::unexpected("connecting: " + viewer.error());
  auto result = viewer->sign_in_with_password(password, want);
  if (!result) return std::unexpected(std::string("no answer to the sign-in"));
  if (result->outcome != tavrik_proto::access::AuthOutcome::Granted) {
    return std::unexpected("not let in: " + result->detail);
  }
  // Other events seen while waiting are kept in host.skipped, and the wait is next()'s default 10
  // s.
  if (!host.next<ShareEvent::Connected>()) return std::unexpected(std::string("no Connected event"));
  return viewer;
}

}  // namespace tavrik_session::testing

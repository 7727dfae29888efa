#pragma once
// A viewer in a process of its own, forked before the host starts any thread, so that what a
// benchmark reads of its own process (CPU time, resident memory) is the host's alone. The child
// waits for the host's address, then runs its body, which talks to the benchmark over two pipes.

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tavrik-net/tcp.hpp"

namespace bench_session {

// Whole reads and writes on a pipe; false when it closed or failed first.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class ViewerProcess {
 public:
  // `body(address, in, out)` runs in the child; what it returns is the child's exit status. `in`
  // reads what the benchmark writes to `to()`, and what it writes to `out` comes from `from()`.
  using Body = std::function<int(const tavrik_net::tcp::SocketAddress& address, int in, int out)>;

  explicit ViewerProcess(const Body& body) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::_exit(run(to_child[0], from_child[1], body));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~ViewerProcess() {
    if (to_ >= 0) ::close(to_);  // the child's body sees its input end
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // Tells the child where the host listens; its body starts then.
  void dial(const tavrik_net::tcp::SocketAddress& address) {
    const std::string text = address.text();
    const auto n = static_cast<std::uint32_t>(text.size());
    (void)write_all(to_, &n, sizeof n);
    (void)write_all(to_, text.data(), n);
  }

  int to() const { return to_; }
  int from() const { return from_; }

 private:
  static int run(int in, int out, const Body& body) {
    std::uint32_t n = 0;
    if (!read_all(in, &n, sizeof n)) return 1;
    std::string text(n, '\0');
    if (!read_all(in, text.data(), n)) return 1;
    const auto address = tavrik_net::tcp::SocketAddress::parse(text);
    if (!address) return 1;
    return body(*address, in, out);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace bench_session

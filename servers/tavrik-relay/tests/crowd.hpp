#pragma once
// Two sides of a relay under a crowd, each on one thread of the test's: many connections from
// many loopback addresses that ask for a machine, say nothing (or a word once paired) and ask
// again the moment the relay ends them; and a host that dials back every Wanted message at once
// and watches what its relayed connections carry.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"

namespace relay_test {

struct CrowdWays {
  bool speaks = false;  // sends a byte once paired, as a viewer opening its session would
  bool fresh = false;   // every request from an address never used before, 127.1.0.1 onward
};

class Crowd {
 public:
  // `each` connections from each of `addresses` addresses, 127.0.2.1 onward (with `ways.fresh`,
  // `addresses` × `each` connections at a time, each request from an address of its own).
  Crowd(std::uint16_t port, const std::array<std::uint8_t, 32>& key, int addresses, int each, CrowdWays ways = {})
      : port_(port), request_(message(2, key)), ways_(ways) {
    for (int a = 0; a < addresses; ++a) {
      for (int c = 0; c < each; ++c) members_.push_back(Member{"127.0.2." + std::to_string(a + 1), Fd(), 0});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Waits until the relay has answered the crowd `status` at least `count` times.
  bool wait_answers(int status, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_[status] >= count; });
  }
  std::size_t answers(int status) {
    std::lock_guard lock(mutex_);
    return answers_[status];
  }

 private:
  struct Member {
    std::string from;
    Fd fd;
    std::size_t got = 0;  // bytes of the answer read so far
  };

  void ask(Member& m) {
    if (ways_.fresh) {
      const unsigned n = ++fresh_used_;
      m.from = fmt::format("127.{}.{}.{}", 1 + n / (250 * 250), n / 250 % 250 + 1, n % 250 + 1);
    }
    m.fd = connect_to(port_, m.from.c_str());
    m.got = 0;
    if (m.fd) send_bytes(m.fd.get(), request_);
  }

  void run() {
    for (auto& m : members_) ask(m);
    std::vector<pollfd> polled(members_.size());
    while (!stop_) {
      for (auto& m : members_) {
        if (!m.fd) ask(m);  // the connection was not even made: try again
      }
      for (std::size_t i = 0; i < members_.size(); ++i) polled[i] = {members_[i].fd.get(), POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        if (polled[i].revents == 0) continue;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(m.fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {  // ended by the relay: ask again at once
          ask(m);
          continue;
        }
        if (m.got <= 5 && m.got + static_cast<std::size_t>(n) > 5) {
          const int status = buffer[5 - m.got];
          {
            std::lock_guard lock(mutex_);
            ++answers_[status];
          }
          changed_.notify_all();
          if (status == 0 && ways_.speaks) send_text(m.fd.get(), "x");
        }
        m.got += static_cast<std::size_t>(n);  // and say nothing
      }
    }
  }

  std::uint16_t port_;
  Bytes request_;
  CrowdWays ways_;
  unsigned fresh_used_ = 0;
  std::vector<Member> members_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::size_t> answers_;
  std::thread thread_;
};

// A host signed in to the relay that claims every viewer at once and keeps what its relayed
// connections carry. With `answers` above 0 it sends back each piece it was sent that many
// times over, as a session's pictures outweigh its input.
class DialingHost {
 public:
  DialingHost(std::uint16_t port, const std::array<std::uint8_t, 32>& key, int answers = 0)
      : port_(port), key_(key), answers_(answers), control_(connect_to(port)) {
    send_bytes(control_.get(), message(1, key));
    signed_in_ = read_status(control_.get()) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~DialingHost() {
    stop_ = true;
    thread_.join();
  }
  DialingHost(const DialingHost&) = delete;
  DialingHost& operator=(const DialingHost&) = delete;

  bool signed_in() const { return signed_in_; }
  const Fd& control() const { return control_; }
  // Waits until one relayed connection has carried `text` to this host.
  bool wait_carried(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return carried_.find(text) != std::string::npos; });
  }

 private:
  void dial_back(const std::array<std::uint8_t, 16>& ticket) {
    Fd second = connect_to(port_);
    send_bytes(second.get(), message(3, key_, ticket));
    if (read_status(second.get()) == 0) joined_.push_back(std::move(second));
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> polled{{control_.get(), POLLIN, 0}};
      for (const Fd& j : joined_) polled.push_back({j.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      if (polled[0].revents != 0) {
        auto ticket = read_wanted(control_.get(), key_);
        if (!ticket) return;  // the relay let this host go: the test sees the viewer fail
        dial_back(*ticket);
      }
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          joined_.erase(joined_.begin() + static_cast<std::ptrdiff_t>(i - 1));
          continue;
        }
        for (int a = 0; a < answers_; ++a) send_text(polled[i].fd, {buffer, static_cast<std::size_t>(n)});
        {
          std::lock_guard lock(mutex_);
          carried_.append(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      }
    }
  }

  std::uint16_t port_;
  std::array<std::uint8_t, 32> key_;
  int answers_;
  Fd control_;
  bool signed_in_ = false;
  std::vector<Fd> joined_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string carried_;
  std::thread thread_;
};

}  // namespace relay_test

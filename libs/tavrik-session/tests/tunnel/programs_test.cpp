// Real programs through a forwarded port: what users will run through it.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace tunnel_testing;
using Ended = TunnelEvent::ConnectionEnded;
using Notice = TunnelEvent::TunnelNotice;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow every byte down many times; a smaller file closes the same way.
constexpr std::size_t kFileBytes = 8 << 20;
constexpr int kDownloads = 4;
#else
constexpr std::size_t kFileBytes = 64 << 20;
constexpr int kDownloads = 20;
#endif

struct TempDir {
  TempDir() {
    char name[] = "/tmp/tavrik-tunnel-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Python's server answers HTTP/1.0 and closes the connection right after the body: the end
// arrives on the heels of the last data, which must all be written out first.
TEST(RealPrograms, CurlDownloadsFromPythonsHttpServerThroughAForwardedPort) {
  TempDir dir;
  {
    std::ofstream file(dir.path / "big.bin", std::ios::binary);
    std::uint64_t x = 0x9E3779B97F4A7C15;
    std::vector<std::uint64_t> block(1 << 16);
    for (std::size_t done = 0; done < kFileBytes; done += block.size() * 8) {
      for (auto& v : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = x;
      }
      file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto expected = run("sha256sum " + (dir.path / "big.bin").string()).substr(0, 64);
  ASSERT_EQ(expected.size(), 64u);

  Process server({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                  dir.path.string(), "0"});
  ASSERT_TRUE(server.started());
  auto banner = server.line();  // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
  ASSERT_TRUE(banner);
  auto at = banner->find(" port ");
  ASSERT_NE(at, std::string::npos) << *banner;
  auto http_port = static_cast<std::uint16_t>(std::stoi(banner->substr(at + 6)));

  Session session;
  ASSERT_TRUE(session.ok());
  auto port = session.forward(http_port);
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(run("curl -sS --max-time 120 " + url + " | sha256sum").substr(0, 64), expected) << "download " << i;
    auto ended = session.viewer.next_of<Ended>();
    ASSERT_TRUE(ended);
    EXPECT_GT(ended->bytes_back, kFileBytes) << "download " << i;
  }
}

TEST(RealPrograms, TenThousandSmallWritesReachASlowReader) {
  Session session;
  ASSERT_TRUE(session.ok());
  constexpr std::size_t kWrites = 10'000, kEach = 100;
  auto sent = pattern(kWrites * kEach);

  // Reads a little at a time, behind a small receive buffer.
  std::promise<std::vector<std::uint8_t>> arrived;
  Server reader(
      [&](int fd) {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[512];
        for (;;) {
          ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          got.insert(got.end(), buffer, buffer + n);
          std::this_thread::sleep_for(50us);
        }
        arrived.set_value(std::move(got));
      },
      4096);
  auto port = session.forward(reader.port());

  // Large audio frames keep both links' schedulers busy ahead of the tunnel's small messages.
  std::atomic<bool> quiet{false};
  auto noise = [&](Link& link) {
    return std::thread([&] {
      while (!quiet.load()) {
        if (!link.send(tavrik_proto::scheduler::Outgoing(tavrik_proto::wire::Channel::Audio, 0, 0, pattern(200'000)))) return;
      }
    });
  };
  std::thread viewer_noise = noise(*session.viewer.link), host_noise = noise(*session.host.link);

  {
    Fd program = dial(port);
    for (std::size_t i = 0; i < kWrites; ++i) ASSERT_TRUE(write_all(program.get(), {sent.data() + i * kEach, kEach}));
  }
  auto future = arrived.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(future.get(), sent);
  quiet.store(true);
  viewer_noise.join();
  host_noise.join();

  auto host = session.host.until_ended(1);
  ASSERT_GE(host.size(), 2u);
  EXPECT_EQ(host[host.size() - 2], TunnelEvent(Notice{"127.0.0.1:" + std::to_string(reader.port()) +
                                                      ": the connection was closed at the other end"}));
  EXPECT_EQ(host.back().as<Ended>()->bytes_back, sent.size());
  EXPECT_EQ(session.viewer.next_of<Ended>()->bytes_out, sent.size());
}

}  // namespace

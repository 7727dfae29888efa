// What a peer that floods large messages costs the other side's memory, with the real programs:
//
//   host     `tavrik host --password ... --yes`, and a viewer let in with the password (from
//            127.0.0.2) that asks for a folder of 4,096 long names 16 times, so that the host's
//            answers fill its sending, never reads, and then sends unsolicited listings of about
//            2 MB for the rest of the flood. Then it leaves, and another viewer (from 127.0.0.3)
//            signs in: how long until the host lets it in.
//   viewer   `tavrik connect --password ...` against a host played by hand that lets it in, asks
//            it to list 2,000 folders of long names (the viewer refuses each, repeating the name,
//            so that its answers fill its sending), never reads, and then sends it unsolicited
//            listings of about 2 MB, or control messages of 64 KiB (a chat line with bytes the
//            decoder passes over), for the rest of the flood.
//
// Each reports the program's peak resident memory (VmHWM of /proc/<pid>/status) as the flood goes
// on. Everything runs in a network namespace of the benchmark's own with only loopback up.
//
// Usage: tavrik_flood_memory_bench [--program P] [--seconds N] [--only host|viewer]
//   --program P   the tavrik program to measure, default the one built beside this benchmark
//   --seconds N   how long each flood lasts, default 20
//   --only WHICH  only the host's or the viewer's flood
// A flooded program that passes 6 GiB is stopped there, and its figures end at that point.

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_network.hpp"
#include "scripted_host.hpp"
#include "spawn.hpp"
#include "support/scripted_viewer.hpp"
#include "support/stoppable_reads.hpp"
#include "support/test_host.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrik::testing::Child;
using tavrik::testing::Launch;
using tavrik_net::link::Control;
using tavrik_net::link::Outgoing;
using tavrik_proto::access::AuthMethods;
using tavrik_proto::access::AuthOutcome;
using tavrik_proto::files::FileMessage;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedHost;
using tavrik_session::testing::ScriptedViewer;

constexpr const char* kPassword = "correct horse";
constexpr double kGiveUpMiB = 6 * 1024;

struct Settings {
  std::string program = TAVRIK_PROGRAM;
  int seconds = 20;
  std::string only;
};

// A field of /proc/<pid>/status in MiB (its kB figure), or a negative number once it is gone.
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// An unsolicited folder listing: 4,096 names of 500 bytes, about 2 MB on the wire.
Outgoing big_listing() {
  FileMessage::Listing listing;
  listing.id = 0x7777;
  listing.path = "/nowhere";
  for (int i = 0; i < 4096; ++i) listing.entries.push_back({std::string(500, 'n'), false, 1, 0});
  return std::move(*tavrik_proto::files::frame_file(listing));
}

// A chat line followed by bytes the decoder passes over, up to the Control channel's limit.
Outgoing big_control() {
  auto payload = Control(Control::Chat{std::string(4000, 'x')}).encode();
  payload.resize(tavrik_proto::wire::Channel(tavrik_proto::wire::ChannelKind::Control).limit(), 0);
  return Outgoing(tavrik_proto::wire::Channel::Control, Control(Control::Chat{}).kind(), 0, std::move(payload));
}

Outgoing copy_of(const Outgoing& frame) {
  return Outgoing(frame.channel, frame.kind, frame.flags, frame.body, frame.head);
}

// Sends copies of `frame` on the link until told to stop or the link ends; gives how many went.
// At most a few wait to be written at once, so that the link's own scheduler never drops one (its
// control queue holds 1 MiB).
std::uint64_t flood(tavrik_net::link::Link& link, const Outgoing& frame, const std::atomic<bool>& stop) {
  const std::uint64_t before = link.stats().frames_out.load();
  std::uint64_t sent = 0;
  while (!stop.load()) {
    if (sent > link.stats().frames_out.load() - before + 8) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (!link.send(copy_of(frame))) break;
    ++sent;
  }
  return sent;
}

// Watches `pid` for `seconds` while `pump` keeps its output flowing, printing its peak resident
// memory every 5 s; gives the peak at the end.
double watch(pid_t pid, int seconds, const std::function<void()>& pump) {
  const auto start = Clock::now();
  int next_report = 5;
  double peak = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    pump();
    const double now = status_mib(pid, "VmRSS");
    if (now < 0) {
      std::printf("    the program ended after %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
      return peak;
    }
    peak = std::max(peak, status_mib(pid, "VmHWM"));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= next_report) {
      std::printf("    %3d s  peak %7.0f MiB  now %7.0f MiB\n", next_report, peak, now);
      std::fflush(stdout);
      next_report += 5;
    }
    if (now > kGiveUpMiB) {
      std::printf("    past %.0f MiB after %.1f s: stopped there\n", kGiveUpMiB, elapsed);
      return peak;
    }
  }
  return peak;
}

// The flooded program's peak, and what the flooding side got written to it meanwhile.
void report(double peak_mib, const tavrik_net::link::Link& flooding) {
  std::printf("    peak %.0f MiB; the flooding side wrote %llu frames (%.0f MB)\n", peak_mib,
              static_cast<unsigned long long>(flooding.stats().frames_out.load()),
              static_cast<double>(flooding.stats().bytes_out.load()) / 1e6);
}

// A viewer from `source` signed in with the password and the files permission; it stops reading
// when `deaf` is set.
std::optional<ScriptedViewer> viewer_from(std::string_view source, const tavrik_net::tcp::SocketAddress& host,
                                          std::shared_ptr<std::atomic<bool>> deaf = std::make_shared<std::atomic<bool>>()) {
  auto socket = tavrik_session::testing::connect_from(source, host);
  if (!socket) return std::nullopt;
  auto transport = tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), tavrik_net::transport::Route::LocalNetwork);
  if (!transport) return std::nullopt;
  tavrik_session::testing::ViewerOptions options;
  options.identity = tavrik_session::testing::test_identity(static_cast<std::uint8_t>(source.back()));
  options.idle_timeout = 600s;  // it stops reading, not the host sending
  auto viewer = ScriptedViewer::over(std::make_unique<tavrik_session::testing::StoppableReads>(std::move(*transport), std::move(deaf)), options);
  if (!viewer) return std::nullopt;
  auto result = viewer->sign_in_with_password(kPassword, Permissions{Permissions::VIEW | Permissions::FILES});
  if (!result || result->outcome != AuthOutcome::Granted) return std::nullopt;
  return std::move(*viewer);
}

void host_flood(const Settings& settings) {
  std::printf("\n  tavrik host, flooded by a viewer with ~2 MB listings for %d s (%s)\n", settings.seconds,
              settings.program.c_str());
  tavrik_session::testing::TempFolder home;
  const fs::path names = home.path() / "names";
  fs::create_directories(names);
  for (int i = 0; i < 4096; ++i) std::ofstream(names / fmt::format("{:04}{}", i, std::string(240, 'n')));

  Child host(settings.program, Launch{.args = {"host", "--data-dir", (home.path() / "host").string(), "--no-relays",
                                               "--bind", "127.0.0.1:0", "--password", kPassword, "--yes"},
                                      .env = {{"HOME", home.path().string()}}});
  if (!host.wait_for("waiting for a peer ...\n", 30s)) {
    std::printf("    the host did not start:\n%s%s\n", host.out().c_str(), host.err().c_str());
    return;
  }
  const std::string label = "  listening on   ";
  const auto at = host.out().find(label) + label.size();
  const auto address = tavrik_net::tcp::SocketAddress::parse(host.out().substr(at, host.out().find('\n', at) - at));
  if (!address) return;
  std::printf("    idle: %.0f MiB\n", status_mib(host.pid(), "VmRSS"));

  auto deaf = std::make_shared<std::atomic<bool>>(false);
  auto viewer = viewer_from("127.0.0.2", *address, deaf);
  if (!viewer) {
    std::printf("    the flooding viewer was not let in with the files permission\n");
    return;
  }
  *deaf = true;
  for (std::uint64_t id = 1; id <= 16; ++id) {
    (void)viewer->link().send(std::move(*tavrik_proto::files::frame_file(FileMessage::ListRequest{id, names.string()})));
  }
  std::atomic<bool> stop{false};
  std::thread flooding([&] { (void)flood(viewer->link(), big_listing(), stop); });
  const double peak = watch(host.pid(), settings.seconds, [&] { host.collect_for(250ms); });
  stop = true;
  viewer->link().shutdown(tavrik_net::link::ByeReason::Closed, "done");  // ends a send that waits for room
  flooding.join();
  report(peak, viewer->link());
  viewer.reset();  // the viewer leaves

  // The next viewer, as soon as the flooding one has gone.
  const auto left = Clock::now();
  std::optional<double> served;
  while (!served && Clock::now() - left < 60s && status_mib(host.pid(), "VmRSS") >= 0) {
    if (viewer_from("127.0.0.3", *address)) served = std::chrono::duration<double>(Clock::now() - left).count();
    host.collect_for(100ms);
  }
  if (served) {
    std::printf("    the next viewer was let in %.1f s after the flooding one left\n", *served);
  } else {
    std::printf("    the next viewer was not let in within 60 s\n");
  }
}

void viewer_flood(const Settings& settings, const char* what, const Outgoing& frame) {
  std::printf("\n  tavrik connect, flooded by a host with %s for %d s (%s)\n", what, settings.seconds,
              settings.program.c_str());
  tavrik_session::testing::TempFolder home;
  auto [listener, address] = tavrik_session::testing::listen_on_loopback();
  Child viewer(settings.program,
               Launch{.args = {"connect", address.text(), "--data-dir", (home.path() / "viewer").string(),
                               "--no-relays", "--password", kPassword, "--seconds",
                               std::to_string(settings.seconds + 30)},
                      .env = {{"HOME", home.path().string()}}});
  pollfd ready{listener.get(), POLLIN, 0};
  tavrik_net::tcp::Socket socket(::poll(&ready, 1, 30'000) == 1 ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  auto transport = tavrik_net::tcp::TcpTransport::adopt(std::move(socket), tavrik_net::transport::Route::LocalNetwork);
  auto deaf = std::make_shared<std::atomic<bool>>(false);
  ScriptedHost hostile;
  if (!transport || !hostile.serve(std::make_unique<tavrik_session::testing::StoppableReads>(std::move(*transport), deaf))) {
    std::printf("    the viewer did not connect:\n%s%s\n", viewer.out().c_str(), viewer.err().c_str());
    return;
  }
  hostile.challenge(AuthMethods::PASSWORD);
  if (!hostile.request(30s)) {
    std::printf("    the viewer did not sign in:\n%s%s\n", viewer.out().c_str(), viewer.err().c_str());
    return;
  }
  hostile.grant(Permissions{Permissions::VIEW | Permissions::FILES});
  *deaf = true;
  // Folders to list, with paths the viewer's refusals repeat: the answers fill its sending.
  for (std::uint64_t id = 1; id <= 2000; ++id) {
    const FileMessage::ListRequest request{id, "/" + std::string(4000, 'p')};
    (void)hostile.link().send(std::move(*tavrik_proto::files::frame_file(request)));
  }
  std::atomic<bool> stop{false};
  std::thread flooding([&] { (void)flood(hostile.link(), frame, stop); });
  const double peak = watch(viewer.pid(), settings.seconds, [&] { viewer.collect_for(250ms); });
  stop = true;
  hostile.link().shutdown(tavrik_net::link::ByeReason::Closed, "done");  // ends a send that waits for room
  flooding.join();
  report(peak, hostile.link());
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--program") settings.program = argv[i + 1];
    else if (option == "--seconds") settings.seconds = std::atoi(argv[i + 1]);
    else if (option == "--only") settings.only = argv[i + 1];
  }
  if (auto why = tavrik::testing::enter_private_network()) {
    std::fprintf(stderr, "no network of its own: %s\n", why->c_str());
    return 1;
  }
  if (settings.only.empty() || settings.only == "host") host_flood(settings);
  if (settings.only.empty() || settings.only == "viewer") {
    viewer_flood(settings, "~2 MB listings", big_listing());
    viewer_flood(settings, "64 KiB control messages", big_control());
  }
  return 0;
}

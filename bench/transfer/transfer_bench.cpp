// One file sent over a whole loopback session (secure transport, link, both ends' transfer state
// with hashing and disk) next to scp of the same file to a local sshd in the same run, and the
// parts the time goes to: SHA-256 on one core, writing and reading the file, and the link alone
// carrying the same chunks under the same window.
//
// TAVRIK_TRANSFER_MIB sets the file size (default 256). scp runs against Debian's sshd started
// here on 127.0.0.1 with a configuration, host key and client key of its own in a scratch folder.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/session_pair.hpp"
#include "tavrik-crypto/hash.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t file_bytes() {
  const char* mib = std::getenv("TAVRIK_TRANSFER_MIB");
  return std::uint64_t(mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
}

// The scratch folder and the file every benchmark moves, made once.
struct Scratch {
  fs::path dir;
  fs::path source;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tavrik-transfer-bench-XXXXXX").native();
    dir = ::mkdtemp(pattern.data());
    source = dir / "payload.bin";
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < file_bytes(); done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

void report_rate(benchmark::State& state, double seconds_total) {
  state.counters["MB/s"] = static_cast<double>(file_bytes()) * static_cast<double>(state.iterations()) / seconds_total / 1e6;
}

// CPU seconds of every thread whose name (as the system keeps it, 15 bytes) starts with `prefix`,
// from the scheduler's own count of nanoseconds on a processor.
double cpu_of_threads(std::string_view prefix) {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + task->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm") >> std::ws, name);
    if (!name.starts_with(prefix)) continue;
    std::uint64_t ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total += static_cast<double>(ns) / 1e9;
  }
  ::closedir(tasks);
  return total;
}

// The whole path: viewer offers, host receives into its downloads folder.
void BM_TavrikTransfer(benchmark::State& state) {
  const fs::path in = scratch().dir / "tavrik-in";
  double seconds = 0, loops = 0, readers = 0, writers = 0;
  for (auto _ : state) {
    auto session = open_session({.host_downloads = in, .viewer_downloads = scratch().dir / "unused"});
    if (!session.open()) {
      state.SkipWithError("the loopback session did not open");
      return;
    }
    const double loop0 = cpu_of_threads("tavrik-xfer"), read0 = cpu_of_threads("tavrik-link-rea"),
                 write0 = cpu_of_threads("tavrik-link-wri");
    auto start = Clock::now();
    session.viewer->command([&](Transfers& t) { return *t.offer(scratch().source, ""); });
    auto outcome = session.host->outcome(0, 600s);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    loops += cpu_of_threads("tavrik-xfer") - loop0;
    readers += cpu_of_threads("tavrik-link-rea") - read0;
    writers += cpu_of_threads("tavrik-link-wri") - write0;
    if (!outcome || !outcome->is<TransferEvent::Finished>()) {
      state.SkipWithError("the transfer did not finish");
      return;
    }
    fs::remove(in / "payload.bin");
  }
  report_rate(state, seconds);
  // CPU per MiB on the two ends' transfer threads (hashing, disk, framing) and in the links'
  // threads (sealing and opening records, the sockets).
  const double mib = static_cast<double>(file_bytes() >> 20) * static_cast<double>(state.iterations());
  state.counters["ms/MiB transfers"] = loops * 1e3 / mib;
  state.counters["ms/MiB link readers"] = readers * 1e3 / mib;
  state.counters["ms/MiB link writers"] = writers * 1e3 / mib;
}

// The link alone: the same 64 KiB chunks on the Files channel, under a 2 MiB window, from memory
// to nowhere. No hashing, no files.
void BM_LinkChunksOnly(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto session = open_session({.host_downloads = scratch().dir / "unused", .viewer_downloads = scratch().dir / "unused"});
    session.host->stop();
    session.viewer->stop();
    auto& sender = session.viewer->link();
    auto& receiver = session.host->link();
    std::atomic<std::uint64_t> arrived{0};
    std::thread counting([&] {
      while (arrived.load() < file_bytes()) {
        auto event = receiver.next_event(1s);
        if (!event || event->is<tavrik_net::link::LinkEvent::Ended>()) return;
        auto* files = event->as<tavrik_net::link::LinkEvent::Received>()->message.as<tavrik_net::link::Incoming::Files>();
        if (auto* chunk = files ? files->message.as<tavrik_proto::files::FileMessage::Chunk>() : nullptr) arrived += chunk->data.size();
      }
    });
    auto start = Clock::now();
    const std::vector<std::uint8_t> data(tavrik_session::transfer::chunk_size, 0x5A);
    for (std::uint64_t sent = 0; sent < file_bytes(); sent += data.size()) {
      while (sent - arrived.load() > tavrik_session::transfer::window_bytes) std::this_thread::yield();
      Actions a;
      a.emplace_back(TransferAction::SendChunk{0, sent, data});
      carry_out(sender, std::move(a), {});
    }
    counting.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  report_rate(state, seconds);
}

// SHA-256 on one core, as each end runs it over every byte.
void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> block(tavrik_session::transfer::chunk_size, 0x5A);
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    tavrik_crypto::Running running;
    for (std::uint64_t done = 0; done < file_bytes(); done += block.size()) running.update(block);
    benchmark::DoNotOptimize(running.finish());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  report_rate(state, seconds);
}

// Writing the file in 64 KiB pieces (into the page cache, as a received file is) and reading it
// back the same way, one after the other.
void BM_DiskWriteThenRead(benchmark::State& state) {
  std::vector<std::uint8_t> block(tavrik_session::transfer::chunk_size, 0x5A);
  const fs::path path = scratch().dir / "disk.bin";
  double write_seconds = 0, read_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::uint64_t done = 0; done < file_bytes(); done += block.size()) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    ::close(fd);
    auto middle = Clock::now();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    write_seconds += std::chrono::duration<double>(middle - start).count();
    read_seconds += std::chrono::duration<double>(Clock::now() - middle).count();
  }
  fs::remove(path);
  const double bytes = static_cast<double>(file_bytes()) * static_cast<double>(state.iterations());
  state.counters["write MB/s"] = bytes / write_seconds / 1e6;
  state.counters["read MB/s"] = bytes / read_seconds / 1e6;
}

// --- scp to a local sshd -------------------------------------------------------------------

int run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// sshd on 127.0.0.1 with everything it needs in a folder of its own; stopped with the object.
class LocalSshd {
 public:
  LocalSshd() : dir_(scratch().dir / "sshd"), port_(free_port()) {
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    // sshd refuses to start without its privilege separation folder.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    for (const char* key : {"host_key", "client_key"}) {
      if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).native()}) != 0) return;
    }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    std::ofstream(dir_ / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1\nPort {}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile {}\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "UsePAM no\nStrictModes no\nPermitRootLogin yes\nLogLevel ERROR\n"
        "Subsystem sftp /usr/lib/openssh/sftp-server\n",
        port_, (dir_ / "host_key").native(), (dir_ / "authorized_keys").native(), (dir_ / "sshd.pid").native());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its log (the readiness probes below among it) goes to a file beside its keys.
      int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(25ms);
    ready_ = accepts(port_);
  }
  ~LocalSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // scp of `from` to `to` on this sshd with `cipher`; whether it worked.
  bool copy(const fs::path& from, const fs::path& to, const std::string& cipher) const {
    return run(with_options({"scp", "-q", "-B", "-c", cipher, "-P", std::to_string(port_)},
                            {from.native(), user() + "@127.0.0.1:" + to.native()})) == 0;
  }
  // A session that only signs in and runs `true`: what every scp spends before the first byte.
  bool sign_in(const std::string& cipher) const {
    return run(with_options({"ssh", "-c", cipher, "-p", std::to_string(port_)}, {user() + "@127.0.0.1", "true"})) == 0;
  }

 private:
  static std::string user() {
    const passwd* me = ::getpwuid(::geteuid());
    return me ? me->pw_name : "root";
  }
  std::vector<std::string> with_options(std::vector<std::string> head, std::vector<std::string> tail) const {
    for (std::string option : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"}) {
      head.push_back("-o");
      head.push_back(option);
    }
    head.push_back("-i");
    head.push_back((dir_ / "client_key").native());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  fs::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

void BM_Scp(benchmark::State& state, std::string cipher) {
  static LocalSshd sshd;
  if (!sshd.ready()) {
    state.SkipWithError("sshd did not start (scripts/install-deps installs openssh-server)");
    return;
  }
  const fs::path to = scratch().dir / "scp-copy.bin";
  double seconds = 0, setup = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = sshd.sign_in(cipher);
    auto signed_in = Clock::now();
    ok = ok && sshd.copy(scratch().source, to, cipher);
    seconds += std::chrono::duration<double>(Clock::now() - signed_in).count();
    setup += std::chrono::duration<double>(signed_in - start).count();
    if (!ok || fs::file_size(to) != file_bytes()) {
      state.SkipWithError("scp failed");
      return;
    }
    fs::remove(to);
  }
  report_rate(state, seconds);
  // The Tavrik figure starts with the session open; scp's own sign-in is taken out the same way.
  state.counters["MB/s after sign-in"] =
      static_cast<double>(file_bytes()) * static_cast<double>(state.iterations()) / std::max(seconds - setup, 1e-3) / 1e6;
  state.counters["sign-in ms"] = setup * 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_TavrikTransfer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scp, aes128_gcm, std::string("aes128-gcm@openssh.com"))->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scp, chacha20_poly1305, std::string("chacha20-poly1305@openssh.com"))
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkChunksOnly)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskWriteThenRead)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A small program the process runner's tests start, to see the child's side of a run.
//   report            what the child was given: open descriptors, SIGPIPE, blocked signals, stdin
//   echo              copies standard input to standard output
//   flood N           N bytes to standard error, then N bytes to standard output
//   count-after N     N bytes to standard output, then the byte count of standard input on stderr
//   bytes             output that is not UTF-8
//   exit N            exits with status N
//   kill              ends by SIGKILL

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = ::write(fd, data, size);
    if (wrote <= 0) std::exit(90);
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

void repeat(int fd, char c, std::size_t count) {
  std::string chunk(4096, c);
  while (count > 0) {
    std::size_t n = count < chunk.size() ? count : chunk.size();
    write_all(fd, chunk.data(), n);
    count -= n;
  }
}

std::size_t drain_stdin(bool echo) {
  char buffer[4096];
  std::size_t total = 0;
  for (;;) {
    ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
    if (echo) write_all(1, buffer, static_cast<std::size_t>(got));
  }
}

void report() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(91);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  std::string out = "fds";
  for (int fd : fds) out += " " + std::to_string(fd);

  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  out += pipe_action.sa_handler == SIG_DFL ? "\nsigpipe default" : pipe_action.sa_handler == SIG_IGN ? "\nsigpipe ignored" : "\nsigpipe caught";

  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool any = false;
  for (int s = 1; s < NSIG; ++s) any = any || sigismember(&blocked, s) == 1;
  out += any ? "\nblocked some" : "\nblocked none";

  struct stat in {}, null {};
  bool is_null = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  out += is_null ? "\nstdin devnull\n" : "\nstdin other\n";
  write_all(1, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (mode == "report") {
    report();
  } else if (mode == "echo") {
    drain_stdin(true);
  } else if (mode == "flood") {
    repeat(2, 'e', n);
    repeat(1, 'o', n);
  } else if (mode == "count-after") {
    repeat(1, 'o', n);
    std::string count = std::to_string(drain_stdin(false));
    write_all(2, count.data(), count.size());
  } else if (mode == "bytes") {
    write_all(1, "\xff\xfe ok\n", 6);
    write_all(2, "bad \xc3(\n", 7);
  } else if (mode == "exit") {
    return static_cast<int>(n);
  } else if (mode == "kill") {
    ::raise(SIGKILL);
  } else {
    return 99;
  }
  return 0;
}

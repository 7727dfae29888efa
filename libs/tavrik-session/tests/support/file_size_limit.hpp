#pragma once
// A disk that fills, for the tests of what is written as a session runs: while one of these is
// alive, no file of this process may grow past `bytes`, and a write that would fails with EFBIG
// (SIGXFSZ, which would end the process instead, is ignored meanwhile). It needs no privilege and
// no file system of its own. Test cases run in processes of their own, so nothing else is held
// to the limit.

#include <sys/resource.h>

#include <csignal>

namespace tavrik_session::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    const rlimit lowered{bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*handler_)(int) = SIG_DFL;
};

}  // namespace tavrik_session::testing

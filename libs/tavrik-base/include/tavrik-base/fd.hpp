#pragma once
// The one owning file descriptor every library uses: closed when its owner goes, moved never copied.

#include <utility>

namespace tavrik_base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (a failed close is not reported: the descriptor is gone either way) and
  // takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Opens /dev/null on each of standard input, output and error that is closed. A program started
// with one closed would otherwise give its number to the first file or socket it opens: a
// listening socket would become standard output and take every line printed, or a prompt would
// read a connection. Call it first thing in main, before anything is opened.
void hold_standard_descriptors() noexcept;

}  // namespace tavrik_base

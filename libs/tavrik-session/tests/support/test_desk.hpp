#pragma once
// The desktop a test host works on: a platform backend whose injector and clipboard the test can
// see and steer from its own thread. Every injected event and every release is logged in order
// with the moment it happened; the clipboard can be changed "by another program", and the
// injector and the clipboard can be made to fail. The picture is the null backend's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/input.hpp"

namespace tavrik_session::testing {

using tavrik_pal::PalError;
using tavrik_pal::input::InputEvent;
using tavrik_pal::input::InputMessage;
using DeskClock = std::chrono::steady_clock;

class TestDesk {
 public:
  // What the injector did, in order: each event it performed and each release_all, with when.
  std::vector<InputMessage> injected() const;
  std::vector<DeskClock::time_point> injected_at() const;
  std::size_t releases() const;
  // Waits until `count` entries are logged; false on time-out.
  bool wait_injected(std::size_t count, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;
  // From now on an event `refuse` gives an error for fails with that error.
  void refuse_when(std::function<std::optional<PalError>(const InputEvent&)> refuse);
  // The next injector opened fails with this error.
  void fail_injector_open(PalError error);

  // Another program copies `text` (nothing: empties the clipboard); the next poll reports it,
  // even when the text is the same.
  void copy(std::optional<std::string> text);
  // Every text the session set, in order.
  std::vector<std::string> set_texts() const;
  // Waits until the session has set `count` texts; false on time-out.
  bool wait_set(std::size_t count, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;
  std::size_t reads() const;
  // Reads (or writes) fail with this error until switched off with nothing.
  void fail_reads(std::optional<PalError> error);
  void fail_writes(std::optional<PalError> error);
  // From now on a text `refuse` gives an error for is not set, failing with that error (a
  // clipboard that takes some texts and not others).
  void refuse_texts_when(std::function<std::optional<PalError>(const std::string&)> refuse);

  // For the backend's injector and clipboard.
  std::expected<void, PalError> inject(const InputMessage& message);
  std::optional<PalError> take_open_failure();
  struct Poll {
    std::optional<PalError> error;
    std::optional<std::optional<std::string>> changed;  // the new content when it changed
  };
  Poll poll();
  std::expected<void, PalError> set_text(std::string text);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<InputMessage> injected_;
  std::vector<DeskClock::time_point> injected_at_;
  std::function<std::optional<PalError>(const InputEvent&)> refuse_;
  std::optional<PalError> open_failure_;
  std::optional<std::string> clipboard_;
  bool copied_ = false;  // changed by another program since the last poll
  std::vector<std::string> set_texts_;
  std::size_t reads_ = 0;
  std::optional<PalError> read_failure_;
  std::optional<PalError> write_failure_;
  std::function<std::optional<PalError>(const std::string&)> refuse_text_;
};

// A backend over one desk; every injector and clipboard it opens shares it.
std::shared_ptr<tavrik_pal::PlatformBackend> desk_backend(std::shared_ptr<TestDesk> desk);

}  // namespace tavrik_session::testing

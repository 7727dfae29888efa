#pragma once
// A platform backend opens the capturer, injector and clipboard of one kind of desktop.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "tavrik-pal/capture.hpp"
#include "tavrik-pal/clipboard.hpp"
#include "tavrik-pal/error.hpp"
#include "tavrik-pal/injector.hpp"

namespace tavrik_pal {

// Holds no state of its own and may be used from any thread. The objects it opens belong to the
// caller.
class PlatformBackend {
 public:
  PlatformBackend() = default;
  PlatformBackend(const PlatformBackend&) = delete;
  PlatformBackend& operator=(const PlatformBackend&) = delete;
  virtual ~PlatformBackend() = default;

  virtual std::string_view name() const = 0;
  // Whether the backend can work on this machine.
  virtual bool is_available() const = 0;
  // Higher is better.
  virtual std::int32_t priority() const = 0;
  virtual std::expected<std::unique_ptr<capture::DisplayCapturer>, PalError> open_capturer() const = 0;
  virtual std::expected<std::unique_ptr<input::InputInjector>, PalError> open_injector() const = 0;
  virtual std::expected<std::unique_ptr<clipboard::ClipboardAccess>, PalError> open_clipboard() const = 0;
};

// Every backend compiled into the program, best (highest priority) first; backends of equal
// priority keep the order they are compiled in.
std::vector<std::unique_ptr<PlatformBackend>> compiled_backends();

// The highest-priority available backend. When none is available: Unsupported.
std::expected<std::unique_ptr<PlatformBackend>, PalError> default_backend();

}  // namespace tavrik_pal

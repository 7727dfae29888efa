#pragma once
// The permissions of the session in progress. The cell is reused by every session of a server,
// so each holder of a grant also holds the number of the session it belongs to: an answer that
// arrives after its session ended (a permission prompt answered late) can never widen the grant
// of the session that came next.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tavrik-proto/access.hpp"

namespace tavrik_session::share {

using tavrik_proto::access::Permissions;

// Generation and bits in one atomic word, so that checking the session and widening its grant
// are one step.
class GrantedSet {
 public:
  // The bits of whichever session is current; empty between sessions.
  Permissions current() const { return Permissions{bits_of(cell_.load())}; }
  std::uint32_t generation() const { return generation_of(cell_.load()); }

  // Empties the set and starts a new generation: grants held for earlier sessions go stale.
  void clear();
  // Replaces the bits of the current generation (the grant at sign-in).
  void store(Permissions bits);
  // ORs `bits` in when `generation` is still current, as one atomic step; gives the whole set
  // afterwards, or nothing (and changes nothing) when that session is over.
  std::optional<Permissions> widen(std::uint32_t generation, Permissions bits);
  // The bits of `generation` while it is current, else nothing.
  std::optional<Permissions> bits_for(std::uint32_t generation) const;

 private:
  static std::uint32_t bits_of(std::uint64_t cell) { return static_cast<std::uint32_t>(cell); }
  static std::uint32_t generation_of(std::uint64_t cell) { return static_cast<std::uint32_t>(cell >> 32); }
  static std::uint64_t pack(std::uint32_t generation, std::uint32_t bits) {
    return std::uint64_t{generation} << 32 | bits;
  }

  std::atomic<std::uint64_t> cell_{0};
};

// One session's hold on the shared set: what the session's threads (and any thread answering a
// permission request for it) read and widen.
class SessionGrant {
 public:
  // Holds the set's current generation.
  explicit SessionGrant(std::shared_ptr<GrantedSet> set) : set_(std::move(set)), generation_(set_->generation()) {}

  // The session's bits; empty once the session is over.
  Permissions current() const { return set_->bits_for(generation_).value_or(Permissions{}); }
  // See GrantedSet::widen.
  std::optional<Permissions> widen(Permissions bits) const { return set_->widen(generation_, bits); }
  bool still_current() const { return set_->generation() == generation_; }
  std::uint32_t generation() const { return generation_; }

 private:
  std::shared_ptr<GrantedSet> set_;
  std::uint32_t generation_;
};

}  // namespace tavrik_session::share

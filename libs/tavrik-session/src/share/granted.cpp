/*
 * GrantedSet keeps permission bits and a generation together in one 64-bit atomic cell, so each
 * change and each check sees both at once. clear moves to the next generation with no bits, and
 * store replaces the bits within the current one. widen and bits_for act only while the caller's
 * generation still matches.
 */
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

void GrantedSet::clear() {
  std::uint64_t cell = cell_.load();
  while (!cell_.compare_exchange_weak(cell, pack(generation_of(cell) + 1, 0))) {
  }
}

void GrantedSet::store(Permissions bits) {
  std::uint64_t cell = cell_.load();
  while (!cell_.compare_exchange_weak(cell, pack(generation_of(cell), bits.bits))) {
  }
}

std::optional<Permissions> GrantedSet::widen(std::uint32_t generation, Permissions bits) {
  std::uint64_t cell = cell_.load();
  for (;;) {
    if (generation_of(cell) != generation) return std::nullopt;
    const std::uint64_t wider = cell | bits.bits;
    // A failed exchange reloads cell, so the generation check above runs again on the newest
    // value.
    if (cell_.compare_exchange_weak(cell, wider)) return Permissions{bits_of(wider)};
  }
}

std::optional<Permissions> GrantedSet::bits_for(std::uint32_t generation) const {
  const std::uint64_t cell = cell_.load();
  if (generation_of(cell) != generation) return std::nullopt;
  return Permissions{bits_of(cell)};
}

}  // namespace tavrik_session::share

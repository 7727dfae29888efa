#pragma once
// The bytes of a received payload from some offset on, left in the payload's own buffer: what
// follows a message's leading fields, handed on without moving it down over them. A picture's
// codec bytes travel this way, so the megabytes behind its short metadata are never moved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tavrik_proto::wire {

class PayloadTail {
 public:
  using value_type = std::uint8_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  PayloadTail() = default;
  // All of `bytes`.
  PayloadTail(std::vector<std::uint8_t> bytes) : buffer_(std::move(bytes)) {}
  PayloadTail(std::initializer_list<std::uint8_t> bytes) : buffer_(bytes) {}
  // `bytes` from `offset` on; an offset past the end leaves nothing.
  PayloadTail(std::vector<std::uint8_t> bytes, std::size_t offset)
      : buffer_(std::move(bytes)), offset_(std::min(offset, buffer_.size())) {}

  // A contiguous range, so it passes wherever a std::span<const std::uint8_t> is taken.
  const std::uint8_t* data() const { return buffer_.data() + offset_; }
  std::size_t size() const { return buffer_.size() - offset_; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }

  // Equal when the bytes are, wherever they start in their buffers.
  friend bool operator==(const PayloadTail& a, const PayloadTail& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const PayloadTail& a, const std::vector<std::uint8_t>& b) { return std::ranges::equal(a, b); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
};

}  // namespace tavrik_proto::wire

/*
 * Turns fixed-width unsigned integers into bytes and back by shifting whole bytes, so results
 * depend neither on the host's byte order nor on the pointer's alignment. The store functions
 * write exactly the layouts the load functions read, and each put function grows the vector and
 * then stores into its new tail. Nothing checks bounds: callers pass a pointer with the full width
 * (2, 4 or 8 bytes) readable or writable.
 */
#pragma once
// Fixed-width integers to and from bytes. Big-endian is the wire order of the secure transport,
// the session protocol, the relay protocol and recordings; little-endian is the codec's.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrik_base {

inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to 32 bits before shifting, so the top byte reaches bit 31 in unsigned
// arithmetic; bytes 0x12 0x34 0x56 0x78 read as 0x12345678.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  // The first four bytes form the high half and the next four the low half.
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
}

inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  // At i = 0 the shift is 24, so the most significant byte comes first: 0x01020304 is written as
  // 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appending writers for building messages.
inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  // The resize comes first and out.data() is taken after it, since resizing may reallocate; the
  // two new bytes are the vector's last two.
  out.resize(out.size() + 2);
  store_be16(out.data() + out.size() - 2, v);
}
inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  store_be32(out.data() + out.size() - 4, v);
}
inline void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.resize(out.size() + 8);
  store_be64(out.data() + out.size() - 8, v);
}
inline void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  store_le16(out.data() + out.size() - 2, v);
}
inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  store_le32(out.data() + out.size() - 4, v);
}
inline void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.resize(out.size() + 8);
  store_le64(out.data() + out.size() - 8, v);
}
inline void put_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}
// Only the characters are appended, with no length or terminator, so a reader must learn the
// length some other way.
inline void put_text(std::vector<std::uint8_t>& out, std::string_view s) { put_bytes(out, s.data(), s.size()); }

}  // namespace tavrik_base

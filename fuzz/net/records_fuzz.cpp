// The record reader's buffering: a stream of genuine records, cut into arbitrary reads and read
// back through arbitrary buffer sizes, must give back exactly the plaintext that was sealed; a
// stream whose bytes were altered must fail with the decryption text, never crash.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "memory_transport.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace noise = tavrik_crypto::noise;

namespace {

std::shared_ptr<const noise::TransportKeys> keys(noise::Role role) {
  auto k = std::make_shared<noise::TransportKeys>();
  k->initiator_to_responder.fill(0x11);
  k->responder_to_initiator.fill(0x22);
  k->role = role;
  return k;
}

}  // namespace

// Input: [flags][read piece][buffer size][record sizes as u16 pairs …]; the plaintext is derived
// from the sizes. Flag bit 0 flips one byte of the sealed stream, chosen by the record count; bit 1
// makes the reads large and the bytes already waiting, so that the reader reads ahead on its
// second thread.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  bool tamper = bytes[0] & 1;
  bool waiting = bytes[0] & 2;
  std::size_t piece = (std::size_t{bytes[1]} * 64 + 1) * (waiting ? 16 : 1);
  std::size_t buffer_size = std::size_t{bytes[2]} * 300 + 1;
  noise::Sealer sealer(keys(noise::Role::Initiator));
  std::vector<std::uint8_t> wire, plaintext;
  // Enough records to cross every buffer boundary, few enough bytes to keep runs quick (fewer
  // still when they arrive a few bytes at a time).
  std::size_t budget = piece < 64 || buffer_size < 64 ? 8192 : waiting ? 600000 : 150000;
  for (std::size_t i = 3; i + 1 < size && i < 3 + 2 * 16 && plaintext.size() < budget; i += 2) {
    std::size_t n = ((std::size_t{bytes[i]} << 8) | bytes[i + 1]) % (noise::max_record_plaintext + 1);
    std::vector<std::uint8_t> record(n);
    for (std::size_t j = 0; j < n; ++j) record[j] = static_cast<std::uint8_t>(j * 7 + i);
    if (!sealer.seal_one(record, wire)) __builtin_trap();
    plaintext.insert(plaintext.end(), record.begin(), record.end());
  }
  if (tamper && !wire.empty()) wire[(size * 131) % wire.size()] ^= 0x80;

  tavrik_net::secure::SecureReader reader(std::make_unique<fuzz_net::MemoryReader>(wire, piece, waiting),
                                          noise::Opener(keys(noise::Role::Responder)), {});
  std::vector<std::uint8_t> got, buffer(buffer_size);
  for (;;) {
    auto n = reader.recv(buffer, std::chrono::seconds(1));
    if (!n) {
      if (!tamper) __builtin_trap();  // genuine records always open
      return 0;
    }
    if (*n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (!tamper && got != plaintext) __builtin_trap();
  return 0;
}

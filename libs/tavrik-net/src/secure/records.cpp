// Encrypted records after the handshake: the reading half cuts and opens them, the writing half
// seals a whole message into one buffer and sends it with one inner send.

#include <algorithm>
#include <cstring>

#include "tavrik-base/bytes.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace tavrik_net::secure {
namespace {

namespace noise = tavrik_crypto::noise;

// Encrypted bytes are taken from the inner reader in pieces that grow while reads fill them:
// a busy stream brings several records per call, a quiet one keeps a small buffer.
constexpr std::size_t first_read_piece = 16 * 1024;
constexpr std::size_t largest_read_piece = 1024 * 1024;
// A message is sealed in batches of about this many bytes; the records of a batch go to the inner
// writer in runs of at least `send_run` bytes as soon as each run is sealed, so that one thread
// sends while another seals the rest.
constexpr std::size_t send_batch = 1024 * 1024;
constexpr std::size_t send_run = 128 * 1024;

}  // namespace

SecureReader::SecureReader(std::unique_ptr<transport::TransportReader> inner, noise::Opener opener,
                           std::vector<std::uint8_t> already_received)
    : inner_(std::move(inner)),
      opener_(std::move(opener)),
      encrypted_(std::move(already_received)),
      read_piece_(first_read_piece) {
  end_ = encrypted_.size();
}

std::expected<std::optional<std::size_t>, NetError> SecureReader::open_buffered(std::span<std::uint8_t> out) {
  if (end_ - begin_ < 2) return std::nullopt;
  std::size_t length = tavrik_base::load_be16(encrypted_.data() + begin_);
  if (end_ - begin_ < 2 + length) return std::nullopt;
  auto body = std::span<const std::uint8_t>(encrypted_).subspan(begin_ + 2, length);
  // The opener refuses a record shorter than its tag, the last nonce and any forgery.
  std::expected<std::size_t, tavrik_crypto::CryptoError> opened;
  std::size_t to_caller = 0;
  if (length >= noise::tag_size && length - noise::tag_size <= out.size()) {
    opened = opener_.open_into(body, out);
    if (opened) to_caller = *opened;
  } else {
    decrypted_.clear();
    decrypted_pos_ = 0;
    opened = opener_.open_one(body, decrypted_);
  }
  if (!opened) return std::unexpected(crypto(opened.error()));
  begin_ += 2 + length;
  if (begin_ == end_) begin_ = end_ = 0;  // all taken: the next read starts at the front again
  return to_caller;
}

std::size_t SecureReader::open_many(std::span<std::uint8_t> out) {
  jobs_.clear();
  std::size_t filled = 0;
  for (std::size_t at = begin_; end_ - at >= 2;) {
    std::size_t length = tavrik_base::load_be16(encrypted_.data() + at);
    if (end_ - at < 2 + length || length < noise::tag_size || length - noise::tag_size > out.size() - filled) break;
    jobs_.push_back({encrypted_.data() + at + 2, length, out.data() + filled});
    at += 2 + length;
    filled += length - noise::tag_size;
  }
  if (jobs_.empty()) return 0;
  std::size_t opened = opener_.open_batch(jobs_);
  std::size_t given = 0;
  for (std::size_t i = 0; i < opened; ++i) {
    begin_ += 2 + jobs_[i].length;
    given += jobs_[i].length - noise::tag_size;
  }
  if (begin_ == end_) begin_ = end_ = 0;
  return given;
}

std::expected<std::size_t, NetError> SecureReader::recv(std::span<std::uint8_t> buffer, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first read is given the caller's time-out as it stands, so that a caller who always asks
  // for the same one leaves the socket's time-out alone; later reads of the call, the time left.
  bool first_read = true;
  while (decrypted_pos_ >= decrypted_.size()) {
    // Whole records that fit the caller's buffer are opened at once, straight into it. A record
    // too large for it, or one that did not open, is left for open_buffered.
    if (std::size_t given = open_many(buffer); given > 0) return given;
    auto opened = open_buffered(buffer);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) {
      if (**opened > 0) return **opened;
      continue;  // an empty record (or one that went to the decrypted buffer)
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(NetError::timed_out());
    // Only an incomplete record is waiting here. It moves to the front when a whole piece no
    // longer fits behind it, so the buffer holds one record and one piece and each byte moves at
    // most once. A caller with room for much asks for a piece as large at once.
    read_piece_ = std::max(read_piece_, std::min(buffer.size(), largest_read_piece));
    if (encrypted_.size() < end_ + read_piece_) {
      if (begin_ > 0) {
        std::memmove(encrypted_.data(), encrypted_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      encrypted_.resize(std::max(noise::record_size(noise::max_record_plaintext), end_) + read_piece_);
    }
    auto got = inner_->recv(std::span(encrypted_).subspan(end_, read_piece_), first_read ? timeout : deadline - now);
    first_read = false;
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == read_piece_) read_piece_ = std::min(read_piece_ * 2, largest_read_piece);
    if (*got == 0) {
      if (end_ == begin_) return 0;
      return std::unexpected(NetError::link_closed("the connection ended part-way through an encrypted message"));
    }
    end_ += *got;
  }
  std::size_t n = std::min(buffer.size(), decrypted_.size() - decrypted_pos_);
  std::memcpy(buffer.data(), decrypted_.data() + decrypted_pos_, n);
  decrypted_pos_ += n;
  return n;
}

SecureWriter::SecureWriter(std::unique_ptr<transport::TransportWriter> inner, noise::Sealer sealer)
    : inner_(std::move(inner)), sealer_(std::move(sealer)) {
  out_capacity_ = 8192;
  out_.reset(new std::uint8_t[out_capacity_]);
}

std::expected<void, NetError> SecureWriter::send(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> parts[1] = {bytes};
  return send_parts(parts);
}

std::expected<void, NetError> SecureWriter::send_parts(std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  std::size_t records = total == 0 ? 1 : (total + noise::max_record_plaintext - 1) / noise::max_record_plaintext;
  // Refused before anything is sealed or sent, so that a message never goes out in part.
  if (records > noise::nonce_limit - sealer_.nonce()) {
    return std::unexpected(crypto(tavrik_crypto::CryptoError::nonce_exhausted()));
  }
  std::size_t wire = total + records * (noise::record_header_size + noise::tag_size);
  std::size_t needed = std::min(wire, send_batch + noise::record_size(noise::max_record_plaintext));
  if (needed > out_capacity_) {
    out_capacity_ = std::max(needed, out_capacity_ * 2);
    out_.reset(new std::uint8_t[out_capacity_]);  // deliberately not zero-filled: every byte is written
  }

  // Walk the parts as one stream, one record of at most 65519 bytes at a time. A record that
  // lies inside one part is sealed straight from it; one that spans parts is sealed from its
  // pieces where they lie, so the plaintext is never gathered into one place first.
  std::size_t part = 0, offset = 0, written = 0;
  std::size_t left = total;
  jobs_.clear();
  pieces_.clear();
  // A record adds a piece for each part it touches, so the batch never needs more than this and
  // the pieces' spans the jobs point into stay where they are.
  pieces_.reserve(parts.size() + records);
  do {
    std::size_t take = std::min(left, noise::max_record_plaintext);
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    std::uint8_t* record = out_.get() + written;
    const std::uint8_t* plaintext = record + noise::record_header_size;
    std::span<const std::span<const std::uint8_t>> pieces;
    if (take > 0 && parts[part].size() - offset >= take) {
      plaintext = parts[part].data() + offset;
      offset += take;
    } else {
      const std::size_t first = pieces_.size();
      for (std::size_t filled = 0; filled < take;) {
        if (offset == parts[part].size()) {
          ++part;
          offset = 0;
          continue;
        }
        std::size_t n = std::min(take - filled, parts[part].size() - offset);
        pieces_.push_back(parts[part].subspan(offset, n));
        offset += n;
        filled += n;
      }
      pieces = std::span(pieces_).subspan(first);
    }
    jobs_.push_back({plaintext, take, record, pieces});
    written += noise::record_size(take);
    left -= take;
    // A large message is sealed in batches, which bounds the output buffer.
    if (written >= send_batch && left > 0) {
      if (auto sent = seal_and_send(); !sent) return sent;
      written = 0;
      jobs_.clear();
      pieces_.clear();
    }
  } while (left > 0);
  return seal_and_send();
}

std::expected<void, NetError> SecureWriter::seal_and_send() {
  std::expected<void, NetError> sent;
  auto sealed = sealer_.seal_batch(jobs_, send_run, [this, &sent](std::size_t first, std::size_t end) {
    const std::uint8_t* from = jobs_[first].out;
    const std::uint8_t* to = jobs_[end - 1].out + noise::record_size(jobs_[end - 1].length);
    sent = inner_->send(std::span(from, to));
    return sent.has_value();
  });
  if (!sealed) return std::unexpected(crypto(sealed.error()));
  return sent;
}

}  // namespace tavrik_net::secure

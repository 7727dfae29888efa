// Encrypted records after the handshake: the reading half cuts and opens them, the writing half
// seals a message into one buffer (a large one in batches) and sends it with one inner send each.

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
// A read that brings at least this much finds a busy stream, and the next read is made ahead.
constexpr std::size_t busy_read = 64 * 1024;
// Room before a read ahead's bytes for the unfinished record that comes before them.
constexpr std::size_t ahead_room = noise::record_size(noise::max_record_plaintext);
// A message is sealed in batches of about this many bytes, which bounds the output buffers.
constexpr std::size_t send_batch = 1024 * 1024;

}  // namespace

SecureReader::SecureReader(std::unique_ptr<transport::TransportReader> inner, noise::Opener opener,
                           std::vector<std::uint8_t> already_received)
    : inner_(std::move(inner)),
      opener_(std::move(opener)),
      encrypted_(std::move(already_received)),
      read_piece_(first_read_piece) {
  end_ = encrypted_.size();
}

SecureReader::~SecureReader() {
  if (ahead_pending_) opener_.wait_aside();
}

void SecureReader::read_aside(void* reader) {
  auto& self = *static_cast<SecureReader*>(reader);
  self.ahead_got_ = self.inner_->try_recv(std::span(self.ahead_).subspan(ahead_room, self.ahead_piece_));
}

void SecureReader::read_ahead() {
  if (ahead_pending_) return;
  ahead_piece_ = read_piece_;
  if (ahead_.size() < ahead_room + ahead_piece_) ahead_.resize(ahead_room + ahead_piece_);
  ahead_got_.reset();
  ahead_pending_ = opener_.aside(&SecureReader::read_aside, this);
}

bool SecureReader::take_ahead(std::expected<std::size_t, NetError>& got) {
  if (!ahead_pending_) return false;
  opener_.wait_aside();
  ahead_pending_ = false;
  if (!ahead_got_) return false;
  got = std::move(*ahead_got_);
  if (!got || *got == 0) return true;
  // The unfinished record moves in front of the new bytes, into the room left for it.
  const std::size_t tail = end_ - begin_;
  std::memcpy(ahead_.data() + ahead_room - tail, encrypted_.data() + begin_, tail);
  std::swap(encrypted_, ahead_);
  begin_ = ahead_room - tail;
  end_ = ahead_room + *got;
  return true;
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
  // The second thread, done with its share, reads on while the caller uses what it was given.
  if (busy_ && given > 0) read_ahead();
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
    // What the read ahead brought is already in place; otherwise this thread reads.
    std::expected<std::size_t, NetError> got = 0;
    if (!take_ahead(got)) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(NetError::timed_out());
      // Only an incomplete record is waiting here. It moves to the front when a whole piece no
      // longer fits behind it, so the buffer holds one record and one piece and each byte moves
      // at most once. A caller with room for much asks for a piece as large at once.
      read_piece_ = std::max(read_piece_, std::min(buffer.size(), largest_read_piece));
      if (encrypted_.size() < end_ + read_piece_) {
        if (begin_ > 0) {
          std::memmove(encrypted_.data(), encrypted_.data() + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        }
        encrypted_.resize(std::max(noise::record_size(noise::max_record_plaintext), end_) + read_piece_);
      }
      got = inner_->recv(std::span(encrypted_).subspan(end_, read_piece_), first_read ? timeout : deadline - now);
      first_read = false;
      if (got && *got == read_piece_) read_piece_ = std::min(read_piece_ * 2, largest_read_piece);
      if (got) end_ += *got;
    }
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (end_ == begin_) return 0;
      return std::unexpected(NetError::link_closed("the connection ended part-way through an encrypted message"));
    }
    busy_ = *got >= busy_read;
  }
  std::size_t n = std::min(buffer.size(), decrypted_.size() - decrypted_pos_);
  std::memcpy(buffer.data(), decrypted_.data() + decrypted_pos_, n);
  decrypted_pos_ += n;
  return n;
}

SecureWriter::SecureWriter(std::unique_ptr<transport::TransportWriter> inner, noise::Sealer sealer)
    : inner_(std::move(inner)), sealer_(std::move(sealer)) {}

SecureWriter::~SecureWriter() { (void)settle(); }

void SecureWriter::close() {
  (void)settle();
  inner_->close();
}

std::expected<void, NetError> SecureWriter::set_stall_limit(Duration limit) {
  (void)settle();
  return inner_->set_stall_limit(limit);
}

bool SecureWriter::sends_at_once() const { return !aside_pending_ && !failed_ && inner_->sends_at_once(); }

std::expected<void, NetError> SecureWriter::settle() {
  if (aside_pending_) {
    sealer_.wait_aside();
    aside_pending_ = false;
    if (!aside_sent_ && !failed_) failed_ = aside_sent_.error();
  }
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void SecureWriter::send_aside(void* writer) {
  auto& self = *static_cast<SecureWriter*>(writer);
  self.aside_sent_ = self.inner_->send(self.aside_bytes_);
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
  if (failed_) return std::unexpected(*failed_);
  std::size_t wire = total + records * (noise::record_header_size + noise::tag_size);
  // A batch ends with the record that reaches send_batch, or the one after it when that is the last.
  std::size_t needed = std::min(wire, send_batch + 2 * noise::record_size(noise::max_record_plaintext));
  for (int i = 0; i < 2; ++i) {
    if (needed <= out_capacity_[i]) continue;
    // The buffer being sent is replaced only once its send is over.
    if (i != current_ && aside_pending_) {
      if (auto settled = settle(); !settled) return settled;
    }
    out_capacity_[i] = std::max({needed, out_capacity_[i] * 2, std::size_t{8192}});
    out_[i].reset(new std::uint8_t[out_capacity_[i]]);  // deliberately not zero-filled: every byte is written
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
    std::uint8_t* record = out_[current_].get() + written;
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
    // A large message is sealed in batches, which bounds the output buffer. A last record that
    // would make a batch of its own goes with this one (the buffer has room for it), since a
    // small batch is sent only once the large one before it has gone out.
    if (written >= send_batch && left > noise::max_record_plaintext) {
      if (auto sent = seal_and_send(); !sent) return sent;
      written = 0;
      jobs_.clear();
      pieces_.clear();
    }
  } while (left > 0);
  return seal_and_send();
}

std::expected<void, NetError> SecureWriter::seal_and_send() {
  // Sealed (a large batch on both threads) while the previous batch may still be going out from
  // the other buffer; sent after it.
  auto sealed = sealer_.seal_batch(jobs_);
  if (!sealed) return std::unexpected(crypto(sealed.error()));
  if (auto settled = settle(); !settled) return settled;
  const std::span<const std::uint8_t> batch(jobs_.front().out,
                                            jobs_.back().out + noise::record_size(jobs_.back().length));
  std::size_t plaintext = 0;
  for (const auto& job : jobs_) plaintext += job.length;
  // A large batch is sent by the second thread while the caller goes on; a small one at once.
  if (jobs_.size() >= 2 && plaintext >= noise::shared_batch_bytes) {
    aside_bytes_ = batch;
    if (sealer_.aside(&SecureWriter::send_aside, this)) {
      aside_pending_ = true;
      current_ ^= 1;
      return {};
    }
  }
  return inner_->send(batch);
}

}  // namespace tavrik_net::secure

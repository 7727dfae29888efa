// The record sealer and opener of a finished handshake (the transport halves): one record or a
// batch of them per call, each half on its own cipher context, no allocation beyond the caller's
// buffer. A large batch is shared with the half's second thread, which has a context of its own.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "aead.hpp"
#include "second_core.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::noise {
namespace {

// The one-argument constructors cannot return an error, so a cipher that cannot be made prints the
// reason and ends the process.
detail::Aead cipher_for(const Key& key) {
  auto aead = detail::Aead::create(key);
  if (!aead) {
    std::fprintf(stderr, "tavrik_crypto: no record cipher: %s\n", aead.error().c_str());
    std::abort();
  }
  return std::move(*aead);
}

// Whether a batch is large enough to be shared with the second thread.
template <typename Job>
bool worth_sharing(std::span<const Job> jobs) {
  std::size_t total = 0;
  for (const Job& job : jobs) total += job.length;
  // Two jobs of shared_batch_bytes / 2 each qualify, while a single job never does, however large.
  return total >= shared_batch_bytes && jobs.size() >= 2;
}

// The second thread of a half, started on first need; null once it could not be.
detail::SecondCore* second_core(std::unique_ptr<detail::SecondCore>& second, bool& refused, const Key& key,
                                detail::SecondCore::Task task) {
  if (!second && !refused) {
    // The thread is started at most once per half. If start returns null, refused stays set and
    // later batches run on the calling thread without another try.
    second = detail::SecondCore::start(key, task);
    refused = second == nullptr;
  }
  return second.get();
}

// A task for a half's second thread; false when the half has none.
bool give_aside(detail::SecondCore* second, void (*task)(void*), void* arg) {
  // Tasks go aside only to a thread that is already running; this never starts one.
  if (!second) return false;
  second->aside(task, arg);
  return true;
}

}  // namespace

// Takes the sending key, while the Opener takes the receiving one, so each half has its own
// context.
Sealer::Sealer(std::shared_ptr<const TransportKeys> keys) : Sealer(keys, cipher_for(keys->sending())) {}
Sealer::Sealer(std::shared_ptr<const TransportKeys> keys, detail::Aead aead)
    : keys_(std::move(keys)), aead_(std::move(aead)) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

Opener::Opener(std::shared_ptr<const TransportKeys> keys) : Opener(keys, cipher_for(keys->receiving())) {}
Opener::Opener(std::shared_ptr<const TransportKeys> keys, detail::Aead aead)
    : keys_(std::move(keys)), aead_(std::move(aead)) {}
Opener::Opener(Opener&&) noexcept = default;
Opener& Opener::operator=(Opener&&) noexcept = default;
Opener::~Opener() = default;

std::expected<std::size_t, CryptoError> Sealer::seal_into(std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out) {
  // out must hold record_size(plaintext.size()) bytes; the header comes first, then the ciphertext
  // and tag at record_header_size.
  if (plaintext.size() > max_record_plaintext) detail::misuse("a record carries at most 65519 bytes");
  const std::size_t size = record_size(plaintext.size());
  if (out.size() < size) detail::misuse("the record does not fit the output buffer");
  // The nonce is checked before any write, so an exhausted sealer leaves out untouched.
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  // The length field counts the body, plaintext plus tag, and not the header: 100 bytes of
  // plaintext give 100 + tag_size.
  tavrik_base::store_be16(out.data(), static_cast<std::uint16_t>(plaintext.size() + tag_size));
  aead_.seal(nonce_, {}, plaintext.data(), plaintext.size(), out.data() + record_header_size);
  ++nonce_;
  return size;
}

std::expected<void, CryptoError> Sealer::seal_one(std::span<const std::uint8_t> plaintext,
                                                  std::vector<std::uint8_t>& out) {
  // Checked before out grows, so on this error out keeps its size.
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  const std::size_t at = out.size();
  out.resize(at + record_size(plaintext.size()));
  // Cannot fail: the nonce was checked above.
  (void)seal_into(plaintext, std::span(out).subspan(at));
  return {};
}

std::expected<void, CryptoError> Sealer::seal_one(std::span<const std::span<const std::uint8_t>> pieces,
                                                  std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  // The limit applies to the pieces' total, since together they form one record.
  if (total > max_record_plaintext) detail::misuse("a record carries at most 65519 bytes");
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  // Each piece is encrypted straight from where it lies: no joined copy is made.
  const std::size_t at = out.size();
  out.resize(at + record_size(total));
  tavrik_base::store_be16(out.data() + at, static_cast<std::uint16_t>(total + tag_size));
  aead_.seal(nonce_, {}, pieces, total, out.data() + at + record_header_size);
  ++nonce_;
  return {};
}

std::expected<void, CryptoError> Sealer::seal_batch(std::span<const SealJob> jobs) {
  // The whole batch is refused when fewer nonces remain than there are jobs. nonce_ never passes
  // nonce_limit, so the subtraction cannot wrap.
  if (jobs.size() > nonce_limit - nonce_) return std::unexpected(CryptoError::nonce_exhausted());
  // Every length is checked and every header written before any record is sealed.
  for (const SealJob& job : jobs) {
    if (job.length > max_record_plaintext) detail::misuse("a record carries at most 65519 bytes");
    tavrik_base::store_be16(job.out, static_cast<std::uint16_t>(job.length + tag_size));
  }
  // Small batches, and halves whose thread could not start, stay on the calling thread.
  detail::SecondCore* second = worth_sharing(jobs) ? second_core(second_, second_refused_, keys_->sending(),
                                                                 detail::SecondCore::Task::Seal)
                                                   : nullptr;
  if (!second) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const SealJob& job = jobs[i];
      // A job without pieces seals its contiguous plaintext; a job with pieces seals them in order
      // as one record.
      if (job.pieces.empty()) aead_.seal(nonce_ + i, {}, job.plaintext, job.length, job.out + record_header_size);
      else aead_.seal(nonce_ + i, {}, job.pieces, job.length, job.out + record_header_size);
    }
    nonce_ += jobs.size();
    return {};
  }

  auto& batch = second->batch();
  batch.clear();
  for (std::size_t i = 0; i < jobs.size(); ++i)
    batch.push_back({jobs[i].plaintext, jobs[i].length, jobs[i].out + record_header_size, nonce_ + i, jobs[i].pieces});
  // The nonces are reserved before the work is shared.
  nonce_ += jobs.size();
  second->begin();
  // The calling thread takes entries with its own context until do_one reports none left, and
  // finish then closes the shared run.
  while (second->do_one(aead_)) {
  }
  second->finish();
  return {};
}

// Unlike seal_batch, this does not start the second thread.
bool Sealer::aside(void (*task)(void*), void* arg) { return give_aside(second_.get(), task, arg); }
void Sealer::wait_aside() {
  if (second_) second_->wait_aside();
}

bool Opener::aside(void (*task)(void*), void* arg) { return give_aside(second_.get(), task, arg); }
void Opener::wait_aside() {
  if (second_) second_->wait_aside();
}

std::expected<std::size_t, CryptoError> Opener::open_into(std::span<const std::uint8_t> body,
                                                          std::span<std::uint8_t> out) {
  // These cases fail as decrypt_failed before out or the nonce is touched.
  if (body.size() < tag_size || body.size() > max_message_size || nonce_ == nonce_limit)
    return std::unexpected(CryptoError::decrypt_failed());
  const std::size_t size = body.size() - tag_size;
  if (out.size() < size) detail::misuse("the plaintext does not fit the output buffer");
  // The nonce advances only when the record authenticates, so after a failure the same nonce is
  // expected again.
  if (!aead_.open(nonce_, {}, body.data(), body.size(), out.data()))
    return std::unexpected(CryptoError::decrypt_failed());
  ++nonce_;
  return size;
}

std::expected<std::size_t, CryptoError> Opener::open_one(std::span<const std::uint8_t> body,
                                                         std::vector<std::uint8_t>& out) {
  // Checked before out grows.
  if (body.size() < tag_size || body.size() > max_message_size) return std::unexpected(CryptoError::decrypt_failed());
  const std::size_t at = out.size();
  out.resize(at + body.size() - tag_size);
  auto opened = open_into(body, std::span(out).subspan(at));
  // A failed record leaves out as it was on entry.
  if (!opened) out.resize(at);
  return opened;
}

std::size_t Opener::open_batch(std::span<const OpenJob> jobs) {
  // Records open_into would refuse before trying end the batch where they stand.
  std::size_t usable = std::min<std::uint64_t>(jobs.size(), nonce_limit - nonce_);
  for (std::size_t i = 0; i < usable; ++i) {
    // With three jobs whose second is shorter than tag_size, usable becomes 1 and only the first
    // is tried.
    if (jobs[i].length < tag_size || jobs[i].length > max_message_size) usable = i;
  }
  jobs = jobs.first(usable);
  detail::SecondCore* second = worth_sharing(jobs) ? second_core(second_, second_refused_, keys_->receiving(),
                                                                 detail::SecondCore::Task::Open)
                                                   : nullptr;
  std::size_t opened = 0;
  if (!second) {
    // Stops at the first record that does not authenticate.
    while (opened < jobs.size() &&
           aead_.open(nonce_ + opened, {}, jobs[opened].body, jobs[opened].length, jobs[opened].out))
      ++opened;
  } else {
    auto& batch = second->batch();
    batch.clear();
    // As in seal_batch, each entry carries its own nonce so either thread can open it.
    for (std::size_t i = 0; i < jobs.size(); ++i) batch.push_back({jobs[i].body, jobs[i].length, jobs[i].out, nonce_ + i});
    second->begin();
    while (second->do_one(aead_)) {
    }
    second->finish();
    while (opened < jobs.size() && second->outcome(opened) == detail::SecondCore::Outcome::Done) ++opened;
  }
  // Only the leading opened records use up nonces. Records after the first failure are not
  // counted, even if they were opened, and their nonces stay unused.
  nonce_ += opened;
  return opened;
}

}  // namespace tavrik_crypto::noise

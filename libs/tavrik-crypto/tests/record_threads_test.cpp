// The two halves of a session are used by two threads at once, with no lock between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/noise.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::noise {
namespace {

std::pair<Session, Session> connected() {
  auto keys = [](std::uint8_t b) {
    const auto id = identity::Identity::from_seed(testing::filled<32>(b));
    return KeyPair{id.static_secret, id.public_key};
  };
  Handshake i = Handshake::begin(Role::Initiator, keys(1), {}).value();
  Handshake r = Handshake::begin(Role::Responder, keys(2), {}).value();
  for (int step = 0; step < 3; ++step) {
    Handshake& w = step % 2 == 0 ? i : r;
    Handshake& rd = step % 2 == 0 ? r : i;
    std::vector<std::uint8_t> m;
    EXPECT_TRUE(w.write_message({}, m).has_value());
    EXPECT_TRUE(rd.read_message(m).has_value());
  }
  return {std::move(std::move(i).finish().value().session), std::move(std::move(r).finish().value().session)};
}

TEST(NoiseTransportThreads, EachHalfOnItsOwnThread) {
  auto [a, b] = connected();
  constexpr int records = 2000;
  auto [to_b_tx, to_b_rx] = tavrik_base::bounded_channel<std::vector<std::uint8_t>>(16);
  auto [to_a_tx, to_a_rx] = tavrik_base::bounded_channel<std::vector<std::uint8_t>>(16);

  // Four threads: each side seals on one thread and opens on another, all at the same time.
  auto sealer = [](Sealer& s, const tavrik_base::Sender<std::vector<std::uint8_t>>& tx) {
    for (int n = 0; n < records; ++n) {
      std::vector<std::uint8_t> plain(static_cast<std::size_t>(n % 300), static_cast<std::uint8_t>(n));
      std::vector<std::uint8_t> record;
      ASSERT_TRUE(s.seal_one(plain, record).has_value());
      ASSERT_TRUE(tx.send(std::move(record)));
    }
  };
  auto opener = [](Opener& o, auto& rx, int& opened) {
    for (int n = 0; n < records; ++n) {
      auto record = rx.recv();
      ASSERT_TRUE(record.has_value());
      std::vector<std::uint8_t> plain;
      ASSERT_TRUE(o.open_one(std::span(*record).subspan(2), plain).has_value()) << n;
      ASSERT_EQ(plain, std::vector<std::uint8_t>(static_cast<std::size_t>(n % 300), static_cast<std::uint8_t>(n)));
      ++opened;
    }
  };
  int opened_by_a = 0, opened_by_b = 0;
  std::vector<std::thread> threads;
  threads.push_back(tavrik_base::spawn([&, tx = std::move(to_b_tx)] { sealer(a.sealer, tx); }).value());
  threads.push_back(tavrik_base::spawn([&, tx = std::move(to_a_tx)] { sealer(b.sealer, tx); }).value());
  threads.push_back(tavrik_base::spawn([&] { opener(b.opener, to_b_rx, opened_by_b); }).value());
  threads.push_back(tavrik_base::spawn([&] { opener(a.opener, to_a_rx, opened_by_a); }).value());
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened_by_a, records);
  EXPECT_EQ(opened_by_b, records);
  EXPECT_EQ(a.sealer.nonce(), static_cast<std::uint64_t>(records));
  EXPECT_EQ(a.opener.nonce(), static_cast<std::uint64_t>(records));
}

// Plaintext `n` of a batch: its own bytes, so a record sealed or opened under another record's
// nonce or into another's place shows.
std::vector<std::uint8_t> plaintext_of(std::size_t n, std::size_t size) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(n * 7 + i * 13);
  return p;
}

struct Batch {
  std::vector<std::vector<std::uint8_t>> plaintexts;
  std::vector<std::uint8_t> wire;  // the records one after another
  std::vector<SealJob> jobs;
};

// Record sizes from a small one to many full ones, so both sides of the sharing threshold occur.
Batch seal_batch_of(Sealer& sealer, const std::vector<std::size_t>& sizes, std::size_t run_bytes,
                    const Sealer::SealedRun& sealed = {}) {
  Batch b;
  std::size_t total = 0;
  for (std::size_t size : sizes) total += record_size(size);
  b.wire.resize(total);
  std::size_t at = 0;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    b.plaintexts.push_back(plaintext_of(n, sizes[n]));
    // Every other record is sealed in place, from where its ciphertext goes.
    const std::uint8_t* from = b.plaintexts.back().data();
    if (n % 2 == 1) {
      std::copy(b.plaintexts.back().begin(), b.plaintexts.back().end(), b.wire.begin() + at + record_header_size);
      from = b.wire.data() + at + record_header_size;
    }
    b.jobs.push_back({from, sizes[n], b.wire.data() + at});
    at += record_size(sizes[n]);
  }
  EXPECT_TRUE(sealer.seal_batch(b.jobs, run_bytes, sealed));
  return b;
}

// The peer opens the batch's records one by one, in order, to the plaintexts they were made of.
void expect_opens_one_by_one(Opener& opener, const Batch& batch) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < batch.plaintexts.size(); ++n) {
    std::size_t length = tavrik_base::load_be16(batch.wire.data() + at);
    std::vector<std::uint8_t> opened;
    ASSERT_TRUE(opener.open_one(std::span(batch.wire).subspan(at + 2, length), opened)) << n;
    EXPECT_EQ(opened, batch.plaintexts[n]) << n;
    at += 2 + length;
  }
}

const std::vector<std::vector<std::size_t>> batch_layouts = {
    {1000, 20},                                      // too small to share
    std::vector<std::size_t>(16, max_record_plaintext),  // a 1 MiB message
    {0, 65519, 3, 65519, 65519, 70, 65519, 65519, 9},  // mixed sizes
};

TEST(NoiseBatches, SealedBatchesAreTheRecordsSealedOneByOne) {
  for (const auto& sizes : batch_layouts) {
    auto [a, b] = connected();
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    Batch batch = seal_batch_of(a.sealer, sizes, 128 * 1024, [&](std::size_t first, std::size_t end) {
      runs.emplace_back(first, end);
      return true;
    });
    EXPECT_EQ(a.sealer.nonce(), sizes.size());
    // The runs are handed on in order, cover the batch, and all but the last reach the size asked.
    std::size_t next = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      EXPECT_EQ(runs[r].first, next);
      ASSERT_GT(runs[r].second, runs[r].first);
      std::size_t bytes = 0;
      for (std::size_t i = runs[r].first; i < runs[r].second; ++i) bytes += record_size(sizes[i]);
      if (r + 1 < runs.size()) {
        EXPECT_GE(bytes, 128u * 1024);
      }
      next = runs[r].second;
    }
    EXPECT_EQ(next, sizes.size());
    expect_opens_one_by_one(b.opener, batch);
  }
}

// Told to stop at the first run it hands on, however much of the batch that run covers (the
// second thread may have sealed all of it by then): nothing more is handed on, and every record
// is sealed all the same.
TEST(NoiseBatches, AStoppedHandOverStillSealsTheWholeBatch) {
  auto [a, b] = connected();
  const auto& sizes = batch_layouts[1];
  int calls = 0;
  Batch batch = seal_batch_of(a.sealer, sizes, 1, [&](std::size_t, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.sealer.nonce(), sizes.size());
  expect_opens_one_by_one(b.opener, batch);
}

TEST(NoiseBatches, OpenedBatchesStopAtTheFirstForgery) {
  // No forgery, then one at the front, early, in the middle and last, so that either thread may
  // be the one to meet it.
  const std::vector<std::size_t> sizes = batch_layouts[2];
  for (std::size_t forged : {sizes.size(), std::size_t{0}, std::size_t{1}, std::size_t{4}, sizes.size() - 1}) {
    auto [a, b] = connected();
    Batch batch = seal_batch_of(a.sealer, sizes, 0);
    std::vector<OpenJob> jobs;
    std::size_t at = 0;
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      std::size_t length = tavrik_base::load_be16(batch.wire.data() + at);
      if (n == forged) batch.wire[at + 2 + length / 2] ^= 1;
      // Opened in place, where the record's body lies.
      jobs.push_back({batch.wire.data() + at + 2, length, batch.wire.data() + at + 2});
      at += 2 + length;
    }
    std::size_t opened = b.opener.open_batch(jobs);
    ASSERT_EQ(opened, forged) << forged;
    EXPECT_EQ(b.opener.nonce(), forged);
    for (std::size_t n = 0; n < opened; ++n) {
      EXPECT_TRUE(std::equal(batch.plaintexts[n].begin(), batch.plaintexts[n].end(), jobs[n].out)) << n;
    }
    if (forged < sizes.size()) {
      // Nothing of the forgery is left; opening it again gives the error.
      EXPECT_TRUE(std::all_of(jobs[forged].out, jobs[forged].out + sizes[forged], [](auto c) { return c == 0; }));
      std::vector<std::uint8_t> again;
      EXPECT_FALSE(b.opener.open_one({jobs[forged].body, jobs[forged].length}, again));
    }
  }
}

}  // namespace
}  // namespace tavrik_crypto::noise

// The two halves of a session are used by two threads at once, with no lock between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
Batch seal_batch_of(Sealer& sealer, const std::vector<std::size_t>& sizes) {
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
  EXPECT_TRUE(sealer.seal_batch(b.jobs));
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
    Batch batch = seal_batch_of(a.sealer, sizes);
    EXPECT_EQ(a.sealer.nonce(), sizes.size());
    expect_opens_one_by_one(b.opener, batch);
  }
}

TEST(NoiseBatches, ATaskSetAsideRunsOnTheSecondThreadBetweenBatches) {
  auto [a, b] = connected();
  // No second thread before the first shared batch: nothing is run.
  auto never = [](void*) { ADD_FAILURE() << "ran without a second thread"; };
  EXPECT_FALSE(a.sealer.aside(never, nullptr));
  a.sealer.wait_aside();

  // Tasks set aside between batches run once each. One the caller leaves to the second thread
  // (it waits for the task to show, not for it to be done) runs there; one it needs done at once
  // runs on whichever of the two comes to it first.
  struct Seen {
    std::atomic<int> runs{0};
    std::thread::id on;
  } seen;
  auto task = [](void* arg) {
    auto& s = *static_cast<Seen*>(arg);
    s.on = std::this_thread::get_id();
    s.runs.fetch_add(1, std::memory_order_release);
    s.runs.notify_all();
  };
  for (int round = 0; round < 20; ++round) {
    Batch batch = seal_batch_of(a.sealer, batch_layouts[1]);
    expect_opens_one_by_one(b.opener, batch);
    ASSERT_TRUE(a.sealer.aside(task, &seen));
    if (round % 2 == 0) {
      for (int r; (r = seen.runs.load(std::memory_order_acquire)) == round;) seen.runs.wait(r);
      EXPECT_NE(seen.on, std::this_thread::get_id()) << round;
    }
    a.sealer.wait_aside();
    EXPECT_EQ(seen.runs.load(), round + 1);
  }
}

TEST(NoiseBatches, OpenedBatchesStopAtTheFirstForgery) {
  // No forgery, then one at the front, early, in the middle and last, so that either thread may
  // be the one to meet it.
  const std::vector<std::size_t> sizes = batch_layouts[2];
  for (std::size_t forged : {sizes.size(), std::size_t{0}, std::size_t{1}, std::size_t{4}, sizes.size() - 1}) {
    auto [a, b] = connected();
    Batch batch = seal_batch_of(a.sealer, sizes);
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

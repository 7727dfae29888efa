// The two halves of a session are used by two threads at once, with no lock between them.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tavrik_crypto::noise

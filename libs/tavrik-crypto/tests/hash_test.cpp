/*
 * Checks the one-shot sha256(label, data) and the streaming Running hasher against the digests of
 * "abc" and of empty input. The label and data are hashed as one string with nothing between them.
 * Feeding a stream in pieces of any size, empty pieces included, gives the one-shot digest.
 * finish() reads the state without ending the stream. Copies, assignments and moves carry the
 * state, and a copy forks it.
 */
#include "tavrik-crypto/hash.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace tavrik_crypto {
namespace {

using testing::bytes_of;
using testing::to_hex;

// The two target digests; each test reaches them through a different split of the same bytes.
constexpr const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Four different splits of "abc" between label and data must give one digest, which holds only if
// nothing is put between the two parts.
TEST(Sha256, LabelAndDataAreConcatenatedWithoutSeparator) {
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"), {})), abc_digest);
  EXPECT_EQ(to_hex(sha256(bytes_of(""), bytes_of("abc"))), abc_digest);
  EXPECT_EQ(to_hex(sha256(bytes_of("a"), bytes_of("bc"))), abc_digest);
  EXPECT_EQ(to_hex(sha256("ab", bytes_of("c"))), abc_digest);
  EXPECT_EQ(to_hex(sha256("", {})), empty_digest);
}

TEST(Running, PiecesOfAnySizeGiveTheOneShotDigest) {
  std::vector<std::uint8_t> stream(5000);
  // Since 31 is odd, the byte pattern repeats only every 256 positions, so a piece that is
  // dropped, doubled or misplaced changes the digest.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Digest whole = sha256(std::span<const std::uint8_t>{}, stream);

  EXPECT_EQ(to_hex(Running().finish()), empty_digest);
  // 63, 64 and 65 fall just short of, on, and past SHA-256's 64-byte block. 5000 divides evenly
  // only by 1 and 1000, so for the other sizes the min() cuts a shorter last piece.
  for (std::size_t piece : {1, 63, 64, 65, 1000}) {
    Running running;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      running.update(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      running.update({});
    }
    EXPECT_EQ(running.finish(), whole) << "pieces of " << piece;
  }
}

TEST(Running, FinishLeavesTheStateUsable) {
  Running running;
  running.update(bytes_of("ab"));
  // Finishing twice gives the same digest, and a later update continues from "ab", giving the
  // digest of "abc".
  const Digest partial = running.finish();
  EXPECT_EQ(running.finish(), partial);
  running.update(bytes_of("c"));
  EXPECT_EQ(to_hex(running.finish()), abc_digest);
}

TEST(Running, ACopyForksTheDigestAndAssignmentsCarryTheState) {
  Running original;
  original.update(bytes_of("a"));
  Running fork = original;
  fork.update(bytes_of("bc"));
  EXPECT_EQ(to_hex(fork.finish()), abc_digest);
  EXPECT_EQ(original.finish(), sha256("a", {})) << "the fork left the original alone";

  Running assigned;
  assigned.update(bytes_of("something else"));
  assigned = original;
  assigned.update(bytes_of("bc"));
  EXPECT_EQ(to_hex(assigned.finish()), abc_digest);
  Running moved = std::move(assigned);
  EXPECT_EQ(to_hex(moved.finish()), abc_digest);
  moved = Running();
  EXPECT_EQ(to_hex(moved.finish()), empty_digest);
}

}  // namespace
}  // namespace tavrik_crypto

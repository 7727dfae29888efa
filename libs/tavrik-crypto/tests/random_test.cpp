#include "tavrik-crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrik_crypto {
namespace {

// Records every request and fails the one whose index is `fail_at` with `fail_errno`.
struct Recorder {
  // Lengths of the calls, in call order; each test clears it before it starts.
  static inline std::vector<std::size_t> requests;
  // An index of -1 never matches any call, so every request succeeds.
  static inline int fail_at = -1;
  static inline int fail_errno = 0;

  static int fill(void* buffer, std::size_t length) {
    requests.push_back(length);
    // The index of this call is the vector's size minus one, after the push.
    if (static_cast<int>(requests.size()) - 1 == fail_at) {
      errno = fail_errno;
      return -1;
    }
    // The marker byte lets the test count that every byte of the buffer was written.
    std::memset(buffer, 0x5A, length);
    return 0;
  }
};

class RandomBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::requests.clear();
    Recorder::fail_at = -1;
    // The fixture restores the previous source in TearDown, so tests outside it use the system
    // source.
    previous_ = set_entropy_source(&Recorder::fill);
  }
  void TearDown() override { set_entropy_source(previous_); }
  EntropySource previous_ = nullptr;
};

TEST_F(RandomBytes, FillsInChunksOfAtMost256) {
  // 600 bytes split as 256 + 256 + 88, and a length of 0 makes no request at all.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {}}, {1, {1}}, {256, {256}}, {257, {256, 1}}, {600, {256, 256, 88}},
  };
  for (const auto& [size, chunks] : cases) {
    Recorder::requests.clear();
    std::vector<std::uint8_t> buffer(size);
    ASSERT_TRUE(random_bytes(buffer).has_value()) << size;
    EXPECT_EQ(Recorder::requests, chunks) << size;
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<std::ptrdiff_t>(size));
  }
}

TEST_F(RandomBytes, FirstRefusedChunkEndsWithTheSystemsReason) {
  // The cases show how errno becomes text: a known code gives its system message, an unknown one
  // gives "OS Error: N", and 0 or a negative value gives the fixed "did not return a positive
  // value" text.
  const std::tuple<int, const char*> cases[] = {
      {ENOSYS, "the operating system would not provide random bytes: Function not implemented"},
      {EIO, "the operating system would not provide random bytes: Input/output error"},
      {4242, "the operating system would not provide random bytes: OS Error: 4242"},
      {0, "the operating system would not provide random bytes: errno: did not return a positive value"},
      {-3, "the operating system would not provide random bytes: errno: did not return a positive value"},
  };
  for (const auto& [code, text] : cases) {
    Recorder::requests.clear();
    // Failing the second request of a 600-byte fill leaves exactly two recorded requests of 256
    // bytes.
    Recorder::fail_at = 1;
    Recorder::fail_errno = code;
    std::vector<std::uint8_t> buffer(600);
    auto result = random_bytes(buffer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CryptoError::Kind::NoRandomness);
    EXPECT_EQ(result.error().text(), text);
    EXPECT_EQ(Recorder::requests, (std::vector<std::size_t>{256, 256})) << "no request after the refusal";
  }
}

// No fixture here, so the real source is used; 300 bytes also crosses a chunk boundary.
TEST(RandomBytesFromTheSystem, TwoDrawsDiffer) {
  std::vector<std::uint8_t> a(300), b(300);
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
}

TEST(CryptoErrorText, EveryKind) {
  // Each factory adds its own lead-in to its text, except password, whose text is passed through
  // as it stands.
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::handshake_failed("the handshake is not complete"),
       "the secure handshake failed: the handshake is not complete"},
      {CryptoError::decrypt_failed(),
       "a message from the peer did not decrypt, so the session is not trustworthy and has been closed"},
      {CryptoError::nonce_exhausted(), "this session has encrypted as much as it safely can"},
      {CryptoError::identity_key("it is damaged"), "this machine's identity key: it is damaged"},
      {CryptoError::no_randomness("Bad address"), "the operating system would not provide random bytes: Bad address"},
      {CryptoError::password("the password is empty"), "the password is empty"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    // fmt formatting of an error must give the same text as text().
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

}  // namespace
}  // namespace tavrik_crypto

// Published Noise_XX_25519_ChaChaPoly_SHA256 vectors from three independent implementations,
// reproduced byte for byte: every handshake and transport message and the handshake hash.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json.hpp"
#include "tavrik-crypto/noise.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::noise {
namespace {

using testing::hex;
using testing::hex_array;
using testing::to_hex;

testing::Json load_vectors() {
  std::ifstream file(std::string(TAVRIK_TESTDATA_DIR) + "/noise/xx_25519_chachapoly_sha256.json");
  std::stringstream text;
  text << file.rdbuf();
  auto doc = testing::JsonReader(text.str()).document();
  if (!doc) return {};
  return *doc;
}

// Runs one vector: the sender writes each message, the receiver must read back the payload.
void run_vector(const testing::Json& v) {
  ASSERT_EQ(v["protocol_name"].text, protocol_name);
  const auto init_prologue = hex(v["init_prologue"].text);
  const auto resp_prologue = hex(v["resp_prologue"].text);
  const auto init_static = KeyPair::from_secret(hex_array<32>(v["init_static"].text));
  const auto resp_static = KeyPair::from_secret(hex_array<32>(v["resp_static"].text));
  Handshake initiator = Handshake::begin_for_testing(Role::Initiator, init_static, init_prologue,
                                                     hex_array<32>(v["init_ephemeral"].text));
  Handshake responder = Handshake::begin_for_testing(Role::Responder, resp_static, resp_prologue,
                                                     hex_array<32>(v["resp_ephemeral"].text));

  const auto& messages = v["messages"].items;
  ASSERT_GE(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Handshake& sender = i % 2 == 0 ? initiator : responder;
    Handshake& receiver = i % 2 == 0 ? responder : initiator;
    ASSERT_TRUE(sender.is_my_turn()) << i;
    ASSERT_FALSE(receiver.is_my_turn()) << i;
    const auto payload = hex(messages[i]["payload"].text);
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(sender.write_message(payload, wire).has_value()) << i;
    EXPECT_EQ(to_hex(wire), messages[i]["ciphertext"].text) << "handshake message " << i;
    auto read = receiver.read_message(wire);
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().text();
    EXPECT_EQ(*read, payload) << i;
  }
  ASSERT_TRUE(initiator.is_complete() && responder.is_complete());
  if (v.has("handshake_hash")) {
    EXPECT_EQ(to_hex(initiator.handshake_hash()), v["handshake_hash"].text);
  }
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());

  auto i_done = std::move(initiator).finish();
  auto r_done = std::move(responder).finish();
  ASSERT_TRUE(i_done.has_value() && r_done.has_value());
  EXPECT_EQ(i_done->peer_static, resp_static.public_key);
  EXPECT_EQ(r_done->peer_static, init_static.public_key);

  for (std::size_t i = 3; i < messages.size(); ++i) {
    Session& sender = i % 2 == 0 ? i_done->session : r_done->session;  // even: the initiator
    Session& receiver = i % 2 == 0 ? r_done->session : i_done->session;
    const auto payload = hex(messages[i]["payload"].text);
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(sender.sealer.seal_one(payload, record).has_value());
    ASSERT_EQ(record.size(), record_size(payload.size()));
    EXPECT_EQ(record[0] << 8 | record[1], static_cast<int>(payload.size() + tag_size));
    EXPECT_EQ(to_hex(std::span(record).subspan(2)), messages[i]["ciphertext"].text) << "transport message " << i;
    std::vector<std::uint8_t> opened;
    ASSERT_TRUE(receiver.opener.open_one(std::span(record).subspan(2), opened).has_value()) << i;
    EXPECT_EQ(opened, payload) << i;
  }
}

TEST(NoiseVectors, EveryPublishedXxVector) {
  const auto doc = load_vectors();
  ASSERT_EQ(doc.type, testing::Json::Type::Object) << "the vector file did not load";
  const auto& vectors = doc["vectors"].items;
  ASSERT_EQ(vectors.size(), 3u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    run_vector(vectors[i]);
  }
}

}  // namespace
}  // namespace tavrik_crypto::noise

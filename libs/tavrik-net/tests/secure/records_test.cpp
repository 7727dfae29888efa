// Records after the handshake, against scripted inner halves so that the exact wire bytes and
// the number of inner reads can be seen.

#include <chrono>
#include <functional>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_transport.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::NetError;
using tavrik_net::secure::SecureReader;
using tavrik_net::secure::SecureWriter;
using tavrik_net::testing::RecordingWriter;
using tavrik_net::testing::ScriptedReader;
namespace noise = tavrik_crypto::noise;

std::shared_ptr<const noise::TransportKeys> keys(noise::Role role) {
  auto k = std::make_shared<noise::TransportKeys>();
  k->initiator_to_responder.fill(0x11);
  k->responder_to_initiator.fill(0x22);
  k->role = role;
  return k;
}

// A sealer on the sending side and the reader that opens what it seals.
struct Pair {
  noise::Sealer peer{keys(noise::Role::Initiator)};
  ScriptedReader* inner = nullptr;
  std::unique_ptr<SecureReader> reader;

  explicit Pair(std::vector<std::uint8_t> already_received = {}) {
    auto scripted = std::make_unique<ScriptedReader>();
    inner = scripted.get();
    reader = std::make_unique<SecureReader>(std::move(scripted), noise::Opener(keys(noise::Role::Responder)),
                                            std::move(already_received));
  }
  std::vector<std::uint8_t> record(std::size_t plaintext_size, std::uint8_t fill = 0x5A) {
    std::vector<std::uint8_t> plaintext(plaintext_size, fill), out;
    EXPECT_TRUE(peer.seal_one(plaintext, out));
    return out;
  }
};

struct Writer {
  RecordingWriter* inner = nullptr;
  std::unique_ptr<SecureWriter> writer;
  explicit Writer(noise::Sealer sealer = noise::Sealer(keys(noise::Role::Initiator))) {
    auto recording = std::make_unique<RecordingWriter>();
    inner = recording.get();
    writer = std::make_unique<SecureWriter>(std::move(recording), std::move(sealer));
  }
  // What reached the inner writer once every send is over: a large batch is sent by the
  // sealer's second thread, and closing waits for it.
  const RecordingWriter& sent() {
    writer->close();
    return *inner;
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
  return v;
}

// Opens every record of one inner send, in order.
std::vector<std::uint8_t> open_all(std::span<const std::uint8_t> wire, std::vector<std::size_t>* sizes = nullptr) {
  noise::Opener opener(keys(noise::Role::Responder));
  std::vector<std::uint8_t> plaintext;
  while (!wire.empty()) {
    std::size_t length = tavrik_base::load_be16(wire.data());
    if (sizes) sizes->push_back(length);
    EXPECT_TRUE(opener.open_one(wire.subspan(2, length), plaintext));
    wire = wire.subspan(2 + length);
  }
  return plaintext;
}

// The inner sends joined, each checked to end on a record boundary.
std::vector<std::uint8_t> joined_sends(const RecordingWriter& inner) {
  std::vector<std::uint8_t> wire;
  for (const auto& batch : inner.sends) {
    std::size_t at = 0;
    while (at + 2 <= batch.size()) at += 2 + tavrik_base::load_be16(batch.data() + at);
    EXPECT_EQ(at, batch.size()) << "a send ends on a record boundary";
    wire.insert(wire.end(), batch.begin(), batch.end());
  }
  return wire;
}

TEST(SecureWriter, CutsMessagesIntoRecords) {
  struct Row {
    std::size_t size;
    std::vector<std::size_t> record_lengths;
  };
  const Row rows[] = {
      {0, {16}},
      {1, {17}},
      {65519, {65535}},
      {65520, {65535, 17}},
      {3 * 65519 + 7, {65535, 65535, 65535, 23}},
      // A batch of sixteen full records and a last one that goes with it, full or not.
      {17 * 65519, std::vector<std::size_t>(17, 65535)},
      {16 * 65519 + 9, [] {
         std::vector<std::size_t> v(16, 65535);
         v.push_back(25);
         return v;
       }()},
  };
  for (const auto& row : rows) {
    Writer w;
    auto message = pattern(row.size);
    ASSERT_TRUE(w.writer->send(message));
    // A message too small to share between two cores leaves in one send, at once.
    if (row.size < noise::shared_batch_bytes) {
      EXPECT_EQ(w.inner->sends.size(), 1u) << row.size;
    }
    std::vector<std::size_t> lengths;
    EXPECT_EQ(open_all(joined_sends(w.sent()), &lengths), message);
    EXPECT_EQ(lengths, row.record_lengths) << row.size;
  }
  Writer empty;
  ASSERT_TRUE(empty.writer->send({}));
  EXPECT_EQ(empty.inner->sends[0].size(), 18u);

  // A large message leaves in batches of whole records, each sent while the next is sealed;
  // together they are the message, under consecutive nonces, however the two cores shared the
  // records. A small message after it follows it on the wire.
  Writer large;
  auto message = pattern(3 << 20);
  ASSERT_TRUE(large.writer->send(message));
  ASSERT_TRUE(large.writer->send(pattern(10)));
  auto& sends = large.sent().sends;
  EXPECT_GT(sends.size(), 2u);
  auto tail = pattern(10);
  message.insert(message.end(), tail.begin(), tail.end());
  EXPECT_EQ(open_all(joined_sends(large.sent())), message);
}

TEST(SecureWriter, ASendThatFailsOnTheSecondThreadIsToldByTheNextOne) {
  // The first large message's send fails after the call has returned: the next call, small or
  // large, and every one after it, returns that failure and sends nothing more.
  for (std::size_t next_size : {std::size_t{10}, std::size_t{300'000}}) {
    Writer w;
    w.inner->fail_from = 0;
    (void)w.writer->send(pattern(300'000));
    for (int i = 0; i < 2; ++i) {
      auto sent = w.writer->send(pattern(next_size));
      ASSERT_FALSE(sent) << next_size;
      EXPECT_EQ(sent.error().text(), "link closed: the peer went away");
    }
    EXPECT_TRUE(w.sent().sends.empty());
    EXPECT_EQ(w.inner->attempts, 1u) << "nothing is tried after the failure";
  }
}

TEST(SecureWriter, SaysASendGoesOutAtOnceOnlyWhenNothingCanHoldItUp) {
  Writer w;
  EXPECT_FALSE(w.writer->sends_at_once()) << "the connection underneath cannot tell";
  w.inner->at_once = true;
  EXPECT_TRUE(w.writer->sends_at_once());
  // A large message's last batch is sent on the second thread: a send now would wait for it.
  ASSERT_TRUE(w.writer->send(pattern(300'000)));
  EXPECT_FALSE(w.writer->sends_at_once());
  ASSERT_TRUE(w.writer->send(pattern(10)));
  EXPECT_TRUE(w.writer->sends_at_once());
  // After a send on the second thread failed, the stream sends nothing more.
  w.inner->fail_from = w.inner->attempts;
  (void)w.writer->send(pattern(300'000));
  EXPECT_FALSE(w.writer->send(pattern(10)));
  EXPECT_FALSE(w.writer->sends_at_once());
}

TEST(SecureWriter, PartsSealAsTheirConcatenation) {
  // Part boundaries inside records, on record boundaries, and empty parts; and a tunnel's
  // messages (a small header before each 32 KiB body), more than one batch of them, so that
  // records gathered from several parts are shared between the two cores.
  std::vector<std::vector<std::size_t>> layouts = {
      {8, 14, 200'000}, {65519, 65519}, {8, 0, 65511, 1}, {0, 0}, {3, 65520, 70'000, 2},
  };
  // Pieces that end inside a cipher block, one byte at a time and across block boundaries.
  auto& tiny = layouts.emplace_back(70, 1);
  tiny.insert(tiny.end(), {63, 65, 127, 129, 64, 100'000});
  auto& tunnel = layouts.emplace_back();
  for (int i = 0; i < 40; ++i) tunnel.insert(tunnel.end(), {10, 32768});
  for (const auto& layout : layouts) {
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<std::uint8_t> whole;
    for (std::size_t n : layout) {
      parts.push_back(pattern(n + parts.size()));
      parts.back().resize(n);
      whole.insert(whole.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
    Writer gathered, joined;
    ASSERT_TRUE(gathered.writer->send_parts(spans));
    ASSERT_TRUE(joined.writer->send(whole));
    EXPECT_EQ(joined_sends(gathered.sent()), joined_sends(joined.sent()));
  }
}

TEST(SecureWriter, AnExhaustedNonceSendsNothing) {
  noise::Sealer sealer(keys(noise::Role::Initiator));
  sealer.set_nonce_for_testing(noise::nonce_limit - 1);
  Writer w(std::move(sealer));
  auto sent = w.writer->send(pattern(65520));  // the second record would need the last nonce
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "this session has encrypted as much as it safely can");
  EXPECT_TRUE(w.sent().sends.empty());
}

TEST(SecureReader, HandsOutAStreamWhateverTheRecordBoundaries) {
  Pair p;
  p.inner->add(p.record(1000));
  std::uint8_t buf[100];
  for (int i = 0; i < 10; ++i) {
    auto n = p.reader->recv(buf, 1s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
  }
  EXPECT_EQ(p.inner->calls(), 1);  // the nine later calls are served from what was decrypted

  // An empty record is consumed silently; the next one is what recv returns.
  auto empty = p.record(0);
  auto five = p.record(5);
  empty.insert(empty.end(), five.begin(), five.end());
  p.inner->add(empty);
  auto n = p.reader->recv(buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);

  // A record that arrives a byte at a time.
  for (auto byte : p.record(300)) p.inner->add({byte});
  std::uint8_t large[70'000];
  n = p.reader->recv(large, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300u);
}

TEST(SecureReader, ABusyStreamIsTakenInLargePieces) {
  // 4 MiB of records waiting at once, as on a fast connection; records of every size mixed in so
  // that pieces end inside records.
  Pair p;
  std::vector<std::uint8_t> wire, sent;
  for (std::size_t i = 0; sent.size() < (4u << 20); ++i) {
    std::size_t size = i % 3 == 0 ? noise::max_record_plaintext : 1000 + i * 37;
    auto record = p.record(size, static_cast<std::uint8_t>(i));
    wire.insert(wire.end(), record.begin(), record.end());
    sent.insert(sent.end(), size, static_cast<std::uint8_t>(i));
  }
  p.inner->add(wire);
  p.inner->add_close();
  std::vector<std::uint8_t> got, block(65536);
  for (;;) {
    auto n = p.reader->recv(block, 1s);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, sent);
  // Reads of 16 KiB would take 256 calls; growing pieces of up to 256 KiB take about 20.
  EXPECT_LE(p.inner->calls(), 24);
}

TEST(SecureReader, ABusyStreamIsReadAheadOnTheSecondThreadWithoutLosingAByte) {
  // Records of every size, in reads that end inside records, waiting as on a busy socket: the
  // second thread reads ahead while the caller takes what was opened, and the stream still comes
  // out whole and in order, up to its end, a cut-off record or a failure.
  struct Row {
    const char* name;
    std::size_t chunk;
    std::function<void(ScriptedReader&)> end;
    std::string text;  // empty: a clean end (0)
  };
  const Row rows[] = {
      {"clean end", 150'001, [](ScriptedReader& r) { r.add_close(); }, ""},
      {"small reads", 70'003, [](ScriptedReader& r) { r.add_close(); }, ""},
      {"cut off inside a record", 150'001,
       [](ScriptedReader& r) {
         r.add({0x40, 0x00, 1, 2, 3});
         r.add_close();
       },
       "link closed: the connection ended part-way through an encrypted message"},
      {"a failing socket", 150'001,
       [](ScriptedReader& r) { r.add_failure(NetError::link_closed("reset by the peer")); },
       "link closed: reset by the peer"},
  };
  for (const auto& row : rows) {
    Pair p;
    std::vector<std::uint8_t> wire, sent;
    for (std::size_t i = 0; sent.size() < (3u << 20); ++i) {
      std::size_t size = i % 4 == 0 ? noise::max_record_plaintext : 20'000 + i * 331;
      auto record = p.record(size, static_cast<std::uint8_t>(i));
      wire.insert(wire.end(), record.begin(), record.end());
      sent.insert(sent.end(), size, static_cast<std::uint8_t>(i));
    }
    for (std::size_t at = 0; at < wire.size(); at += row.chunk) {
      p.inner->add({wire.begin() + static_cast<std::ptrdiff_t>(at),
                    wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + row.chunk))});
    }
    row.end(*p.inner);
    p.inner->let_try();
    std::vector<std::uint8_t> got, block(1 << 20);
    std::expected<std::size_t, NetError> n;
    while ((n = p.reader->recv(block, 1s)) && *n > 0)
      got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
    EXPECT_EQ(got, sent) << row.name;
    EXPECT_GT(p.inner->tries(), 0) << row.name << ": the stream was read ahead";
    if (row.text.empty()) {
      ASSERT_TRUE(n) << row.name << ": " << n.error().text();
    } else {
      ASSERT_FALSE(n) << row.name;
      EXPECT_EQ(n.error().text(), row.text) << row.name;
    }
  }
}

TEST(SecureReader, ALargeBufferTakesManyRecordsAtOnceAndStopsBeforeAForgery) {
  // Twenty full records, enough to be opened on two cores, with the fourteenth forged: the
  // thirteen before it arrive whole, in order, then the forgery ends the stream with its error.
  Pair p;
  std::vector<std::uint8_t> sent, wire;
  for (int n = 0; n < 20; ++n) {
    auto plaintext = pattern(noise::max_record_plaintext);
    plaintext[0] = static_cast<std::uint8_t>(n);
    auto at = wire.size();
    ASSERT_TRUE(p.peer.seal_one(plaintext, wire));
    if (n == 13) wire[at + 100] ^= 0x01;
    if (n < 13) sent.insert(sent.end(), plaintext.begin(), plaintext.end());
  }
  p.inner->add(wire);
  std::vector<std::uint8_t> got, block(2 << 20);
  std::expected<std::size_t, NetError> n;
  int reads = 0;
  while ((n = p.reader->recv(block, 1s)) && *n > 0) {
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
    ++reads;
  }
  EXPECT_EQ(got, sent);
  EXPECT_LE(reads, 2) << "records are opened many at a time";
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "a message from the peer did not decrypt, so the session is not trustworthy and has been closed");
}

TEST(SecureReader, BytesFromTheHandshakeBufferComeFirst) {
  noise::Sealer sealer(keys(noise::Role::Initiator));
  std::vector<std::uint8_t> early;
  std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(sealer.seal_one(hello, early));
  auto scripted = std::make_unique<ScriptedReader>();
  auto* inner = scripted.get();
  SecureReader reader(std::move(scripted), noise::Opener(keys(noise::Role::Responder)), early);
  std::uint8_t buf[16];
  auto n = reader.recv(buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "hi");
  EXPECT_EQ(inner->calls(), 0);
}

TEST(SecureReader, EndsAndFailuresGiveTheirTexts) {
  struct Row {
    const char* name;
    std::function<void(Pair&)> script;
    std::string text;  // empty: a clean end (0)
  };
  const std::string decrypt_failed =
      "a message from the peer did not decrypt, so the session is not trustworthy and has been closed";
  const Row rows[] = {
      {"close between records",
       [](Pair& p) {
         p.inner->add(p.record(3));
         p.inner->add_close();
       },
       ""},
      {"close after one length byte",
       [](Pair& p) {
         p.inner->add({0x00});
         p.inner->add_close();
       },
       "link closed: the connection ended part-way through an encrypted message"},
      {"a flipped ciphertext bit",
       [](Pair& p) {
         auto r = p.record(40);
         r[10] ^= 0x01;
         p.inner->add(r);
       },
       decrypt_failed},
      {"a length below the tag",
       [](Pair& p) { p.inner->add({0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}); },
       decrypt_failed},
      {"a record replayed",
       [](Pair& p) {
         auto r = p.record(4);
         p.inner->add(r);
         p.inner->add(r);
       },
       decrypt_failed},
  };
  for (const auto& row : rows) {
    Pair p;
    row.script(p);
    std::uint8_t buf[64];
    std::expected<std::size_t, NetError> got;
    do got = p.reader->recv(buf, 1s);
    while (got && *got > 0);
    if (row.text.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().text(), row.text) << row.name;
    }
  }
}

TEST(SecureReader, NoTimeLeftIsTimedOutNeverASocketError) {
  Pair p;
  std::uint8_t buf[8];
  for (tavrik_net::transport::Duration timeout : {0ns, -5'000'000ns}) {
    auto got = p.reader->recv(buf, timeout);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<NetError::TimedOut>()) << got.error().text();
  }
  EXPECT_EQ(p.inner->calls(), 0);
}

TEST(Incoming, NoTimeLeftIsTimedOutNeverASocketError) {
  ScriptedReader inner;
  inner.add({1, 2, 3});
  tavrik_net::secure::Incoming incoming;
  auto filled = incoming.fill_to(inner, 2, std::chrono::steady_clock::now());
  ASSERT_FALSE(filled);
  EXPECT_TRUE(filled.error().is<NetError::TimedOut>());
  EXPECT_EQ(inner.calls(), 0);
}

}  // namespace

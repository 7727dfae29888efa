// Every message layout on the wire, pinned to bytes written out by hand from the message tables:
// a field out of order, a wrong width or a wrong byte order made the same way in an encoder and
// its decoder passes every round trip, but not this. Each row checks that our encoder writes the
// pinned bytes and that our decoder reads them back as the message.
//
// Notation of the pinned bytes: pairs of hex digits, 'quoted' ASCII text, and spaces and '|'
// between fields, which mean nothing. Session frames start with their 8-byte header: channel
// code (2), kind (1), flags (1), payload length (4).

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-net/relay.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/tunnel.hpp"

namespace {

namespace proto = tavrik_proto;
namespace input = tavrik_pal::input;
namespace relay = tavrik_net::relay;
using Bytes = std::vector<std::uint8_t>;
using proto::control::Control;
using proto::files::FileMessage;
using proto::scheduler::Outgoing;
using proto::session::Incoming;
using proto::tunnel::TunnelMessage;
using proto::wire::Channel;

// Walks the notation: spaces and '|' are skipped, text between quotes is copied byte for byte, and
// anything else is read as two hex digits. For example "0002 'pc'" gives 00 02 70 63.
Bytes pinned(std::string_view notation) {
  Bytes out;
  for (std::size_t i = 0; i < notation.size();) {
    const char c = notation[i];
    if (c == ' ' || c == '|') {
      ++i;
    } else if (c == '\'') {
      const std::size_t end = notation.find('\'', i + 1);
      out.insert(out.end(), notation.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 notation.begin() + static_cast<std::ptrdiff_t>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(notation.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Lowercase hex turns a mismatch into two printed strings that gtest can show side by side.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes the whole frame, header included, exactly as it would go on the wire.
Bytes wire_bytes(const Outgoing& frame) {
  Bytes out;
  frame.write_to(out);
  return out;
}

// What the peer makes of a session frame: cut by a frame reader, then decoded.
std::optional<Incoming> received(const Bytes& bytes) {
  proto::session::FrameReader reader;
  reader.push_bytes(bytes);
  auto frame = reader.next_frame();
  // Fails if the reader reports an error, has no complete frame, or has bytes left over. A pinned
  // length that is too short or too long therefore fails the read-back.
  if (!frame || !*frame || reader.buffered() != 0) return std::nullopt;
  auto decoded = proto::session::decode(std::move(**frame));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

struct Row {
  std::string what;
  // Every row built here holds a single entry, and each entry must equal the pinned bytes.
  std::vector<Bytes> written;  // what each of our encoders for it wrote
  std::string golden;
  std::function<bool(const Bytes&)> reads_back;  // our decoder gives the message from the pinned bytes
};

Row session_row(std::string what, Outgoing frame, std::string golden, Incoming expected) {
  return {std::move(what), {wire_bytes(frame)}, std::move(golden),
          [expected = std::move(expected)](const Bytes& bytes) { return received(bytes) == expected; }};
}

Row control(std::string what, const Control& m, std::string golden) {
  // Control frames use the message's own kind and flags 0, so each golden header reads "0000
  // <kind> 00 <length>".
  return session_row(std::move(what), Outgoing(Channel::Control, m.kind(), 0, m.encode()), std::move(golden),
                     Incoming::Control{m});
}

// Uses the library's file framing, so the header fields come from frame_file rather than from this
// test.
Row files(std::string what, const FileMessage& m, std::string golden) {
  return session_row(std::move(what), std::move(*proto::files::frame_file(m)), std::move(golden), Incoming::Files{m});
}

Row tunnel(std::string what, std::uint16_t id, const TunnelMessage& m, std::string golden) {
  // The tunnel id comes from the channel: id 3 is channel 6+3 = 9, pinned as "0009". The check
  // compares id, kind and flags 0, then decodes the payload and compares it with the message.
  auto reads_back = [id, m](const Bytes& bytes) {
    auto in = received(bytes);
    const auto* t = in ? in->as<Incoming::Tunnel>() : nullptr;
    if (!t || t->id != id || t->kind != m.kind() || t->flags != 0) return false;
    return proto::tunnel::decode_tunnel(t->id, t->kind, t->payload) == m;
  };
  return {std::move(what), {wire_bytes(*proto::tunnel::frame_tunnel(id, m))}, std::move(golden), reads_back};
}

Row input_row(std::string what, const input::InputMessage& m, std::string golden) {
  return session_row(std::move(what), std::move(*proto::session::frame_input(m)), std::move(golden),
                     Incoming::Input{m});
}
// A bare event is wrapped as InputMessage::Event, so it is framed like any other input message.
Row input_row(std::string what, input::InputEvent event, std::string golden) {
  return input_row(std::move(what), input::InputMessage::Event{std::move(event)}, std::move(golden));
}

Row relay_message(std::string what, relay::Kind kind, const relay::RoutingKey& key, const relay::Ticket& ticket,
                  std::string golden) {
  const relay::RelayMessage m{kind, key, ticket};
  const auto encoded = m.encode();
  return {std::move(what),
          {Bytes(encoded.begin(), encoded.end())},
          std::move(golden),
          [m](const Bytes& bytes) {
            // decode takes a fixed-extent span, so the size is checked first and wrong-length
            // bytes fail instead of forming a span of the wrong extent.
            if (bytes.size() != relay::message_size) return false;
            std::span<const std::uint8_t, relay::message_size> whole(bytes.data(), relay::message_size);
            return relay::RelayMessage::decode(whole) == m;
          }};
}

Row relay_answer(std::string what, relay::RelayStatus status, std::string golden) {
  const auto encoded = relay::RelayAnswer{status}.encode();
  return {std::move(what),
          {Bytes(encoded.begin(), encoded.end())},
          std::move(golden),
          [status](const Bytes& bytes) {
            // Same size check as for messages, using the shorter answer length.
            if (bytes.size() != relay::answer_size) return false;
            std::span<const std::uint8_t, relay::answer_size> whole(bytes.data(), relay::answer_size);
            return relay::RelayAnswer::decode(whole) == relay::RelayAnswer{status};
          }};
}

template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
  std::array<std::uint8_t, N> out;
  // Values wrap modulo 256 through the cast; counting_from<16>(0xA0) gives a0 through af.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The hex spelling of counting_from<32>(0x00), so `ids` pins the same bytes as id32 and the relay
// key.
constexpr const char* k00to1f = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::vector<Row> rows() {
  using proto::access::AuthMethod;
  using proto::access::AuthOutcome;
  using proto::control::ByeReason;
  using proto::control::DisplayInfo;
  using proto::control::Role;
  using input::InputEvent;
  using input::PointerPosition;
  const std::string ids = k00to1f;
  const auto id32 = counting_from<32>(0x00);

  std::vector<Row> r;
  // ---- Control, channel 0 ----
  r.push_back(control("Hello", Control::Hello{id32, "pc", Role::Client, 0xFB},
                      "0000 00 00 00000029 | " + ids + " | 0002 'pc' | 01 | 000000fb"));
  r.push_back(control("Ready", Control::Ready{0x0102030405060708, 0xF9},
                      "0000 01 00 0000000c | 0102030405060708 | 000000f9"));
  r.push_back(control("Ping", Control::Ping{1, 2}, "0000 02 00 00000010 | 0000000000000001 | 0000000000000002"));
  r.push_back(control("Pong", Control::Pong{0x1122334455667788, 0x99},
                      "0000 03 00 00000010 | 1122334455667788 | 0000000000000099"));
  // 60 = 0x3c: a 2-byte count, then 31 bytes for "d1" (2+2+2+4, 16 for four ints, a 4-byte float,
  // 1 flag) and 27 for "d2" with its empty name.
  r.push_back(control("Displays",
                      Control::Displays{{DisplayInfo{"d1", "Main", {-1920, 16, 1920, 1080}, 1.5f, true},
                                         DisplayInfo{"d2", "", {0, 0, 800, 600}, 1.0f, false}}},
                      "0000 04 00 0000003c | 0002"
                      " | 0002 'd1' 0004 'Main' fffff880 00000010 00000780 00000438 3fc00000 01"
                      " | 0002 'd2' 0000 00000000 00000000 00000320 00000258 3f800000 00"));
  r.push_back(control("SelectDisplay", Control::SelectDisplay{"d2"}, "0000 05 00 00000004 | 0002 'd2'"));
  r.push_back(control("RequestFullFrame", Control::RequestFullFrame{}, "0000 06 00 00000000"));
  r.push_back(control("Error", Control::Error{0x0102, "no"}, "0000 07 00 00000006 | 0102 | 0002 'no'"));
  r.push_back(control("Bye", Control::Bye{ByeReason::Restarting, "back soon"},
                      "0000 08 00 0000000c | 05 | 0009 'back soon'"));
  r.push_back(control("AuthChallenge",
                      Control::AuthChallenge{{0x0B}, {counting_from<16>(0xA0), 65536, 3, 1}, 30, "hi"},
                      "0000 09 00 00000026 | 0000000b | a0a1a2a3a4a5a6a7a8a9aaabacadaeaf | 00010000 00000003 00000001"
                      " | 001e | 0002 'hi'"));
  r.push_back(control("AuthRequest", Control::AuthRequest{AuthMethod::KnownKey, counting_from<32>(0xB0), {0x03}, ""},
                      "0000 0a 00 00000027 | 02"
                      " | b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf | 00000003 | 0000"));
  r.push_back(control("AuthResult", Control::AuthResult{AuthOutcome::TooManyAttempts, {0x01}, 60, "wait"},
                      "0000 0b 00 0000000f | 04 | 00000001 | 0000003c | 0004 'wait'"));
  r.push_back(control("AccessRequest", Control::AccessRequest{{0x08}, "files"},
                      "0000 0c 00 0000000b | 00000008 | 0005 'files'"));
  r.push_back(control("AccessDecision", Control::AccessDecision{{0x3F}, "ok"},
                      "0000 0d 00 00000008 | 0000003f | 0002 'ok'"));
  r.push_back(control("Recording", Control::Recording{true, "ann"}, "0000 0e 00 00000006 | 01 | 0003 'ann'"));
  // String lengths count bytes, not characters: "héi" is 4 bytes because é is c3 a9 in UTF-8, so
  // the payload is 2 + 4 = 6.
  r.push_back(control("Chat", Control::Chat{"h\xC3\xA9i"}, "0000 0f 00 00000006 | 0004 'h' c3a9 'i'"));

  // ---- Files, channel 5 ----
  r.push_back(files("ListRequest", FileMessage::ListRequest{0x0102030405060708, "/home"},
                    "0005 00 00 0000000f | 0102030405060708 | 0005 '/home'"));
  // 58 = 0x3a: 8 + 2+1 + 1 + 2 + 4 for the listing fields, plus 20 bytes per entry (2+1 name, 1
  // flag, two 8-byte numbers).
  r.push_back(files("Listing",
                    FileMessage::Listing{2, "/", true, "", {{"a", false, 0x10, 0x65000000}, {"d", true, 0, 0}}},
                    "0005 01 00 0000003a | 0000000000000002 | 0001 '/' | 01 | 0000 | 00000002"
                    " | 0001 'a' 00 0000000000000010 0000000065000000"
                    " | 0001 'd' 01 0000000000000000 0000000000000000"));
  r.push_back(files("Get", FileMessage::Get{3, "f.txt"}, "0005 02 00 0000000f | 0000000000000003 | 0005 'f.txt'"));
  // The size 0x100000000 does not fit in 32 bits, so the pinned bytes prove that the field is 8
  // bytes wide.
  r.push_back(files("Offer", FileMessage::Offer{4, "f.txt", "", 0x100000000, 0x65A0B0C0},
                    "0005 03 00 00000021 | 0000000000000004 | 0005 'f.txt' | 0000"
                    " | 0000000100000000 | 0000000065a0b0c0"));
  r.push_back(files("Accept", FileMessage::Accept{5}, "0005 04 00 00000008 | 0000000000000005"));
  const std::string chunk = "0005 05 00 00000013 | 0000000000000006 | 0000000000010000 | 010203";
  r.push_back(files("Chunk", FileMessage::Chunk{6, 0x10000, {1, 2, 3}}, chunk));
  // Two encoders, frame_file and frame_chunk, must produce byte-identical output for the same
  // chunk; both are pinned to `chunk`.
  r.push_back(session_row("Chunk framed without copying", std::move(*proto::files::frame_chunk(6, 0x10000, {1, 2, 3})),
                          chunk, Incoming::Files{FileMessage::Chunk{6, 0x10000, {1, 2, 3}}}));
  r.push_back(files("Ready", FileMessage::Ready{7, 0x1234},
                    "0005 06 00 00000010 | 0000000000000007 | 0000000000001234"));
  r.push_back(files("Done", FileMessage::Done{8, id32}, "0005 07 00 00000028 | 0000000000000008 | " + ids));
  r.push_back(files("Cancel", FileMessage::Cancel{9, "stop"}, "0005 08 00 0000000e | 0000000000000009 | 0004 'stop'"));

  // ---- Tunnel(id), channel 6 + id ----
  r.push_back(tunnel("Open", 3, TunnelMessage::Open{"db", 5432}, "0009 00 00 00000006 | 0002 'db' | 1538"));
  r.push_back(tunnel("Opened", 3, TunnelMessage::Opened{}, "0009 01 00 00000000"));
  r.push_back(tunnel("Failed", 3, TunnelMessage::Failed{"refused"}, "0009 02 00 00000009 | 0007 'refused'"));
  r.push_back(tunnel("Data", 3, TunnelMessage::Data{{1, 2, 3, 4, 5}}, "0009 03 00 00000005 | 0102030405"));
  r.push_back(tunnel("Ack", 3, TunnelMessage::Ack{0x10000}, "0009 04 00 00000008 | 0000000000010000"));
  r.push_back(tunnel("Close", 3, TunnelMessage::Close{""}, "0009 05 00 00000002 | 0000"));
  // 65529 is the largest id whose channel 6 + 65529 = 65535 still fits the 2-byte channel code,
  // pinned as "ffff".
  r.push_back(tunnel("the last tunnel id", 65529, TunnelMessage::Opened{}, "ffff 01 00 00000000"));

  // ---- Input, channel 1 ----
  const input::Modifiers every_modifier{true, true, true, true, true, true, true};
  input::KeyStroke every_field{0x04, 0x61, U'a', input::KeyState::Down, {.shift = true}, true};
  // The three Key rows set different optional fields, and their payload lengths (12, 6, 4) show
  // that absent fields take no bytes.
  r.push_back(input_row("Key with every field", InputEvent::Key{every_field},
                        "0001 00 00 0000000c | 1f 01 | 0004 | 00000061 | 00000061"));
  r.push_back(input_row("Key with a character only", InputEvent::Key{{{}, {}, U'a', input::KeyState::Down, {}, false}},
                        "0001 00 00 00000006 | 0c 00 | 00000061"));
  r.push_back(input_row("Key released with every modifier",
                        InputEvent::Key{{0x28, {}, {}, input::KeyState::Up, every_modifier, false}},
                        "0001 00 00 00000004 | 01 7f | 0028"));
  // Floats are IEEE 754 single precision in big-endian order: 0.5 is 3f000000 and 0.25 is
  // 3e800000.
  r.push_back(input_row("PointerMove, normalised", InputEvent::PointerMove{PointerPosition::Normalized{0.5f, 0.25f}},
                        "0001 01 00 00000009 | 00 3f000000 3e800000"));
  r.push_back(input_row("PointerMove, absolute", InputEvent::PointerMove{PointerPosition::Absolute{-5, 2000}},
                        "0001 01 00 00000009 | 01 fffffffb 000007d0"));
  // Negative integers are two's complement, so -1 is ffffffff.
  r.push_back(input_row("PointerMove, relative", InputEvent::PointerMove{PointerPosition::Relative{3, -1}},
                        "0001 01 00 00000009 | 02 00000003 ffffffff"));
  r.push_back(input_row("PointerButton with a position",
                        InputEvent::PointerButton{input::PointerButton::Right, input::KeyState::Down,
                                                  PointerPosition::Absolute{10, 20}},
                        "0001 02 00 0000000c | 02 01 01 | 01 0000000a 00000014"));
  // Without a position the payload shrinks from 12 to 3 bytes, so the missing position is omitted
  // entirely rather than zero-filled.
  r.push_back(input_row("PointerButton without a position",
                        InputEvent::PointerButton{input::PointerButton::X2, input::KeyState::Up, std::nullopt},
                        "0001 02 00 00000003 | 04 00 00"));
  r.push_back(input_row("Scroll", InputEvent::Scroll{-1.5f, 2.0f, true}, "0001 03 00 00000009 | bfc00000 40000000 01"));
  r.push_back(input_row("Touch",
                        InputEvent::Touch{{7, PointerPosition::Normalized{1.0f, 0.0f}, 0.5f}, input::TouchPhase::End},
                        "0001 04 00 00000012 | 00000007 | 00 3f800000 00000000 | 3f000000 | 02"));
  r.push_back(input_row("Text", InputEvent::Text{"ok"}, "0001 05 00 00000004 | 0002 'ok'"));
  r.push_back(input_row("ReleaseAll", input::InputMessage::ReleaseAll{}, "0001 06 00 00000000"));

  // ---- Video, channel 2, and Clipboard, channel 4 ----
  const proto::video::FrameMeta delta{0x0102030405060708, 1000, proto::video::Codec::Tsc1, false};
  // The header's flags byte comes from frame_video: 02 for this frame and 00 for the
  // self-contained one. The lengths are 8+4+1+1+2 = 16 and 14 with no data.
  r.push_back(session_row("picture building on earlier ones", proto::session::frame_video(delta, {0xAA, 0xBB}),
                          "0002 00 02 00000010 | 0102030405060708 | 000003e8 | 01 | 00 | aabb",
                          Incoming::Video{proto::video::VideoMessage::Frame{delta, {0xAA, 0xBB}}}));
  const proto::video::FrameMeta whole{1, 0, proto::video::Codec::Tsc1, true};
  r.push_back(session_row("self-contained picture", proto::session::frame_video(whole, {}),
                          "0002 00 00 0000000e | 0000000000000001 | 00000000 | 01 | 01",
                          Incoming::Video{proto::video::VideoMessage::Frame{whole, {}}}));
  tavrik_pal::capture::CursorState plain{{-3, 256}, true, std::nullopt, 0x42};
  r.push_back(session_row("cursor without a shape", proto::session::frame_cursor(plain),
                          "0002 01 00 00000012 | fffffffd 00000100 01 0000000000000042 00",
                          Incoming::Video{proto::video::VideoMessage::Cursor{plain}}));
  tavrik_pal::capture::CursorState shaped{
      {5, 6}, false, tavrik_pal::capture::CursorShape{1, 2, {0, 1}, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
      1};
  // 34 = 0x22: the 18 bytes of the shapeless cursor plus four 2-byte shape fields and 8 bytes of
  // shape data.
  r.push_back(session_row("cursor with a shape", proto::session::frame_cursor(shaped),
                          "0002 01 00 00000022 | 00000005 00000006 00 0000000000000001 01"
                          " | 0001 0002 0000 0001 | 1011121314151617",
                          Incoming::Video{proto::video::VideoMessage::Cursor{shaped}}));
  // The clipboard text has a 4-byte length prefix, unlike the 2-byte prefixes used elsewhere.
  r.push_back(session_row("clipboard text", std::move(*proto::session::frame_clipboard("copy")),
                          "0004 00 00 00000008 | 00000004 'copy'", Incoming::Clipboard{"copy"}));

  // ---- Relay: 54-byte messages and 22-byte answers, from the clients and from the relay ----
  const auto key = counting_from<32>(0x00);
  const std::string zero_ticket = "00000000000000000000000000000000";
  // A default ticket `{}` is pinned as zero_ticket, so these rows also fix the ticket's 16-byte
  // width.
  r.push_back(relay_message("relay Register", relay::Kind::Register, key, {},
                            "'TVKR' 01 01 | " + ids + " | " + zero_ticket));
  r.push_back(relay_message("relay Request", relay::Kind::Request, key, {},
                            "'TVKR' 01 02 | " + ids + " | " + zero_ticket));
  r.push_back(relay_message("relay Accept", relay::Kind::Accept, key, counting_from<16>(0x80),
                            "'TVKR' 01 03 | " + ids + " | 808182838485868788898a8b8c8d8e8f"));
  r.push_back(relay_message("relay Wanted", relay::Kind::Wanted, key, counting_from<16>(0x90),
                            "'TVKR' 01 04 | " + ids + " | 909192939495969798999a9b9c9d9e9f"));
  r.push_back(relay_message("relay Ping", relay::Kind::Ping, key, {}, "'TVKR' 01 05 | " + ids + " | " + zero_ticket));
  const std::pair<relay::RelayStatus, const char*> statuses[] = {
      {relay::RelayStatus::GoAhead, "00"}, {relay::RelayStatus::NotHere, "01"}, {relay::RelayStatus::Busy, "02"},
      {relay::RelayStatus::Rejected, "03"}, {relay::RelayStatus::WrongVersion, "04"}};
  // Each status byte appears both in the row's name and at its place in the answer, after the
  // marker and the byte 01, followed by a ticket-width run of zeros.
  for (auto [status, byte] : statuses) {
    r.push_back(relay_answer(std::string("relay answer ") + byte, status,
                             std::string("'TVKR' 01 ") + byte + " | " + zero_ticket));
  }
  return r;
}

TEST(WireLayout, EveryMessageIsWrittenAndReadAsItsPinnedBytes) {
  for (const Row& row : rows()) {
    // The trace labels any failure inside the row with its name, since all rows run in this one
    // test.
    SCOPED_TRACE(row.what);
    const Bytes golden = pinned(row.golden);
    // Comparing hex strings makes a failure print both byte sequences in readable form.
    for (const Bytes& written : row.written) EXPECT_EQ(hex(written), hex(golden));
    EXPECT_TRUE(row.reads_back(golden));
  }
}

}  // namespace

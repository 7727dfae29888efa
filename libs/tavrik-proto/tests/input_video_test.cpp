/*
 * Checks the writers for Input, Video picture, cursor and Clipboard frames against golden bytes
 * and against the decoder. through_wire writes a frame, cuts it with a FrameReader and decodes it,
 * so a round trip compares what was sent with what arrives. decode_payload feeds hand-built
 * payloads to the decoder to pin its refusal texts. The tests hold the writers to the reader's
 * rules: a value the reader would refuse is refused by the writer with the same text, clamped into
 * range, or, for cursor shapes, left out while the rest of the state is still sent. Unknown kinds
 * decode as Incoming::Unknown rather than as errors.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tavrik-proto/input.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/video.hpp"

namespace {

using namespace proto_test;
namespace pal = tavrik_pal::input;
namespace cap = tavrik_pal::capture;
using pal::InputEvent;
using pal::InputMessage;
using pal::KeyState;
using pal::PointerPosition;
using tavrik_proto::session::frame_clipboard;
using tavrik_proto::session::frame_cursor;
using tavrik_proto::session::frame_input;
using tavrik_proto::session::frame_video;
using tavrik_proto::session::Incoming;
using tavrik_proto::video::FrameMeta;
using tavrik_proto::video::VideoMessage;
using tavrik_proto::wire::Channel;

// A float the decoder refuses as not finite, used for scroll deltas and positions.
const float kInf = std::numeric_limits<float>::infinity();

// Builds a key event. The USB usage, keysym and character are each optional, and at least one must
// be present for the writer to accept the message.
InputMessage key(std::optional<std::uint16_t> usb, std::optional<std::uint32_t> keysym, std::optional<char32_t> text,
                 KeyState state = KeyState::Down, pal::Modifiers modifiers = {}, bool repeat = false) {
  return InputMessage::Event{InputEvent::Key{{usb, keysym, text, state, modifiers, repeat}}};
}
InputMessage event(InputEvent e) { return InputMessage::Event{std::move(e)}; }

// Frames the message and returns only its payload bytes, so the goldens compare the body without
// the frame header.
std::vector<std::uint8_t> payload_of(const InputMessage& m) {
  auto f = frame_input(m);
  EXPECT_TRUE(f.has_value()) << f.error().text();
  return f->payload();
}

TEST(Input, KeyGoldens) {
  // In these goldens the first byte holds presence and state bits. For example, 0x0C is 0x04 for
  // the character plus 0x08 for pressed, and the character follows as four big-endian bytes. With
  // every field present, repeat set and Shift held, the first byte is 0x1F and the second 0x01.
  // The 16-bit usage 4, the 32-bit keysym and the 32-bit character then follow.
  EXPECT_EQ(payload_of(key({}, {}, U'a')), bytes({0x0C, 0x00, 0, 0, 0, 0x61}));
  pal::Modifiers shift;
  shift.shift = true;
  EXPECT_EQ(payload_of(key(4, 0x61, U'a', KeyState::Down, shift, true)),
            bytes({0x1F, 0x01, 0x00, 0x04, 0, 0, 0, 0x61, 0, 0, 0, 0x61}));
  // Up clears 0x08: the platform's KeyState::Down is 0, the wire's pressed bit is 0x08.
  EXPECT_EQ(payload_of(key(4, {}, {}, KeyState::Up)), bytes({0x01, 0x00, 0x00, 0x04}));
  // Key events go on the Input channel as kind 0 with no frame flags.
  auto f = frame_input(key({}, {}, U'a'));
  EXPECT_EQ(f->channel, Channel::Input);
  EXPECT_EQ(f->kind, 0);
  EXPECT_EQ(f->flags, 0);
}

TEST(Input, EveryKindRoundTrips) {
  // Every modifier is set, and fields sit at their extremes: the largest usage, keysym and code
  // point, INT32_MIN relative motion, the largest and the empty text, and ReleaseAll.
  pal::Modifiers all{true, true, true, true, true, true, true};
  const InputMessage messages[] = {
      key(0xFFFF, 0xFFFFFFFF, U'\U0010FFFF', KeyState::Up, all, true),
      key({}, 0x61, {}),
      event(InputEvent::PointerMove{PointerPosition::Normalized{1.0f, 0.0f}}),
      event(InputEvent::PointerMove{PointerPosition::Absolute{-5, 2000}}),
      event(InputEvent::PointerMove{PointerPosition::Relative{std::numeric_limits<std::int32_t>::min(), 7}}),
      event(InputEvent::PointerButton{pal::PointerButton::X2, KeyState::Down, std::nullopt}),
      event(InputEvent::PointerButton{pal::PointerButton::Left, KeyState::Up, PointerPosition::Normalized{0.25f, 1.0f}}),
      event(InputEvent::Scroll{-3.5f, 120.0f, true}),
      event(InputEvent::Touch{{0xFFFFFFFF, PointerPosition::Absolute{1, 2}, 1.0f}, pal::TouchPhase::Cancel}),
      event(InputEvent::Touch{{1, PointerPosition::Normalized{0.5f, 0.5f}, 0.0f}, pal::TouchPhase::Begin}),
      event(InputEvent::Text{std::string(4096, 't')}),
      event(InputEvent::Text{""}),
      InputMessage::ReleaseAll{},
  };
  for (const InputMessage& m : messages) {
    auto f = frame_input(m);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    // Input frames stay small: at most 18 bytes, or a text of up to 4,098.
    EXPECT_LE(f->length(), 4098u);
    // The 4,098 bound is 4,096 text bytes plus the 16-bit length that precedes them in a kind 5
    // payload.
    auto r = through_wire(*f);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->as<Incoming::Input>()->message, m);
  }
  // ReleaseAll is kind 6 and carries no payload bytes.
  EXPECT_EQ(frame_input(InputMessage::ReleaseAll{})->kind, 6);
  EXPECT_EQ(frame_input(InputMessage::ReleaseAll{})->length(), 0u);
}

TEST(Input, TheWriterNeverSendsWhatTheReaderRefuses) {
  // Refused: nothing would make these acceptable.
  struct Refused {
    InputMessage message;
    const char* error;
  };
  // The writer reports the same text the decoder would give, so a refused message never reaches
  // the wire; 0xD800 is a surrogate, which is not a Unicode scalar value.
  const Refused refused[] = {
      {key({}, {}, {}), "malformed `keystroke`: names no key, keysym or character"},
      {key({}, {}, static_cast<char32_t>(0xD800)), "malformed `key text`: 0xd800 is not a Unicode scalar value"},
      {event(InputEvent::Scroll{std::nanf(""), 0, false}), "malformed `scroll dx`: NaN is not a finite number"},
      {event(InputEvent::Scroll{0, -kInf, false}), "malformed `scroll dy`: -inf is not a finite number"},
      {event(InputEvent::PointerMove{PointerPosition::Normalized{kInf, 0}}),
       "malformed `position x`: inf is not a finite number"},
      {event(InputEvent::Touch{{1, PointerPosition::Absolute{0, 0}, std::nanf("")}, pal::TouchPhase::End}),
       "malformed `touch pressure`: NaN is not a finite number"},
  };
  for (const auto& c : refused) {
    auto f = frame_input(c.message);
    ASSERT_FALSE(f.has_value()) << c.error;
    EXPECT_EQ(f.error().text(), c.error);
  }
  // Clamped: a pointer dragged past the window's edge, a pressure a little above 1.
  struct Clamped {
    InputMessage sent;
    InputMessage arrives;
  };
  // Normalized coordinates are clamped into 0 to 1 and pressure down to 1, because the decoder
  // refuses normalized positions outside the surface and pressure above 1.
  const Clamped clamped[] = {
      {event(InputEvent::PointerMove{PointerPosition::Normalized{1.5f, -0.5f}}),
       event(InputEvent::PointerMove{PointerPosition::Normalized{1.0f, 0.0f}})},
      {event(InputEvent::PointerButton{pal::PointerButton::Right, KeyState::Down, PointerPosition::Normalized{2, 0.5f}}),
       event(InputEvent::PointerButton{pal::PointerButton::Right, KeyState::Down, PointerPosition::Normalized{1, 0.5f}})},
      {event(InputEvent::Touch{{3, PointerPosition::Normalized{-1, 0.5f}, 1.01f}, pal::TouchPhase::Update}),
       event(InputEvent::Touch{{3, PointerPosition::Normalized{0, 0.5f}, 1.0f}, pal::TouchPhase::Update})},
  };
  for (const auto& c : clamped) {
    auto f = frame_input(c.sent);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    auto r = through_wire(*f);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->as<Incoming::Input>()->message, c.arrives);
  }
}

TEST(Input, RefusedFields) {
  // A normalized position as the decoder reads it: kind byte 0, then x and y as big-endian float
  // bits.
  const auto normalized = [](float x, float y) {
    return bytes({0}) + be32(std::bit_cast<std::uint32_t>(x)) + be32(std::bit_cast<std::uint32_t>(y));
  };
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // These payloads are built by hand, so the decoder is tested on its own. A short payload names
  // the field that ran out, with the bytes needed and the bytes left. For example, the kind 2
  // payload {0, 1, 1} leads the decoder on to a position whose kind byte is missing. 0xE8 is 0x08
  // plus ignored high bits, so it still names no key.
  const Case cases[] = {
      {0, bytes({0x08, 0}), "malformed `keystroke`: names no key, keysym or character"},
      {0, bytes({0xE8, 0}), "malformed `keystroke`: names no key, keysym or character"},
      {0, bytes({0x04, 0}) + be32(0x110000), "malformed `key text`: 0x110000 is not a Unicode scalar value"},
      {0, bytes({0x01, 0}),
       "malformed `usb usage`: a complete Input frame of 2 bytes ran out reading `usb usage`: needed 2, had 0"},
      {1, bytes({3}) + be32(0) + be32(0), "malformed `position kind`: 3 is not a pointer position"},
      {1, normalized(1.5f, 0.5f), "malformed `normalised position`: (1.5, 0.5) is outside the surface"},
      {1, normalized(0.5f, -0.25f), "malformed `normalised position`: (0.5, -0.25) is outside the surface"},
      {1, normalized(kInf, 0.5f), "malformed `position x`: inf is not a finite number"},
      {1, bytes({2}) + be32(1),
       "malformed `position dy`: a complete Input frame of 5 bytes ran out reading `position dy`: needed 4, had 0"},
      {2, bytes({5, 1, 0}), "malformed `pointer button`: 5 is not a button"},
      {2, bytes({0, 2, 0}), "malformed `button state`: 2 is not a boolean"},
      {2, bytes({0, 1, 1}),
       "malformed `position kind`: a complete Input frame of 3 bytes ran out reading `position kind`: needed 1, had 0"},
      {3, be32(0x7FC00000) + be32(0) + bytes({0}), "malformed `scroll dx`: NaN is not a finite number"},
      {3, be32(0) + be32(0) + bytes({3}), "malformed `scroll precise`: 3 is not a boolean"},
      {4, be32(1) + bytes({1}) + be32(0) + be32(0) + be32(std::bit_cast<std::uint32_t>(1.01f)) + bytes({0}),
       "malformed `touch pressure`: 1.01 is outside 0 to 1"},
      {4, be32(1) + bytes({1}) + be32(0) + be32(0) + be32(std::bit_cast<std::uint32_t>(1.0f)) + bytes({4}),
       "malformed `touch phase`: 4 is not a touch phase"},
      {5, be16(4097) + std::vector<std::uint8_t>(4097, 'a'), "malformed `text`: 4097 bytes exceeds the 4096-byte limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_payload(Channel::Input, c.kind, c.payload)), c.error);
  }
  // Bits sent as 0 are ignored on receipt, and so are bytes after the last field.
  auto r = decode_payload(Channel::Input, 0, bytes({0x04 | 0xE0, 0x80 | 0x01}) + be32('a') + bytes({1, 2}));
  ASSERT_TRUE(r.has_value());
  pal::Modifiers shift;
  shift.shift = true;
  EXPECT_EQ(r->as<Incoming::Input>()->message, key({}, {}, U'a', KeyState::Up, shift));
  // An Input kind the decoder does not know gives Incoming::Unknown, not an error.
  EXPECT_TRUE(decode_payload(Channel::Input, 7, {})->is<Incoming::Unknown>());
}

TEST(Video, PictureFrames) {
  std::vector<std::uint8_t> picture(1000, 0x5A);
  const std::uint8_t* data = picture.data();
  // The metadata is a 64-bit value, a 32-bit value, a codec byte and the self-contained byte, 14
  // bytes in all, and it is written big-endian into head.
  FrameMeta meta{0x0102030405060708, 0xAABBCCDD, tavrik_proto::video::Codec::Tsc1, false};
  // frame_video keeps the picture as the body, apart from the head, so the codec data is not
  // joined to the metadata before writing.
  auto f = frame_video(meta, std::move(picture));
  // The picture is moved in, never copied; only the metadata is written.
  EXPECT_EQ(f.body.data(), data);
  EXPECT_EQ(f.head, be64(0x0102030405060708) + be32(0xAABBCCDD) + bytes({1, 0}));
  // Frame flag 0x02 is set when the picture is not self-contained and cleared when it is.
  EXPECT_EQ(f.flags, 0x02);
  EXPECT_EQ(f.kind, 0);
  auto r = through_wire(f);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto* got = r->as<Incoming::Video>()->message.as<VideoMessage::Frame>();
  EXPECT_EQ(got->meta, meta);
  EXPECT_EQ(got->data, std::vector<std::uint8_t>(1000, 0x5A));

  meta.self_contained = true;
  EXPECT_EQ(frame_video(meta, {}).flags, 0);

  // The codec bytes are left where they arrived, behind the metadata: nothing is moved down.
  auto payload = be64(1) + be32(2) + bytes({1, 0, 7, 8, 9});
  const std::uint8_t* arrived = payload.data();
  auto kept = decode_payload(Channel::Video, 0, std::move(payload));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  const auto& codec_bytes = kept->as<Incoming::Video>()->message.as<VideoMessage::Frame>()->data;
  EXPECT_EQ(codec_bytes.data(), arrived + FrameMeta::kSize);
  EXPECT_EQ(codec_bytes, bytes({7, 8, 9}));

  // Exactly the metadata: empty codec data. The receiver goes by the metadata byte, not the flag.
  auto empty = decode_payload(Channel::Video, 0, be64(1) + be32(2) + bytes({1, 1}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->as<Incoming::Video>()->message.as<VideoMessage::Frame>()->data.empty());
  EXPECT_TRUE(empty->as<Incoming::Video>()->message.as<VideoMessage::Frame>()->meta.self_contained);

  // Codec byte 2 is refused, and the self-contained byte must be 0 or 1. The 13-byte payload stops
  // one byte short of the 14-byte metadata.
  EXPECT_EQ(error_of(decode_payload(Channel::Video, 0, be64(1) + be32(2) + bytes({2, 1}))),
            "malformed `codec`: 2 is not a codec this build understands");
  EXPECT_EQ(error_of(decode_payload(Channel::Video, 0, be64(1) + be32(2) + bytes({1, 2}))),
            "malformed `self contained`: 2 is not a boolean");
  EXPECT_EQ(error_of(decode_payload(Channel::Video, 0, be64(1) + be32(2) + bytes({1}))),
            "malformed `self contained`: a complete Video frame of 13 bytes ran out reading `self contained`: needed "
            "1, had 0");
  EXPECT_TRUE(decode_payload(Channel::Video, 2, {})->is<Incoming::Unknown>());
}

// Builds a w by h cursor with 4 BGRA bytes per pixel. Each byte is set to its index modulo 256, so
// reordered or truncated pixels fail the comparison.
cap::CursorShape shape(std::uint32_t w, std::uint32_t h, std::uint32_t hx = 0, std::uint32_t hy = 0) {
  cap::CursorShape s;
  s.width = w;
  s.height = h;
  s.hotspot = {hx, hy};
  s.bgra.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < s.bgra.size(); ++i) s.bgra[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(Video, CursorState) {
  cap::CursorState plain{{-10, 20}, true, std::nullopt, 0xFEDCBA9876543210};
  auto f = frame_cursor(plain);
  EXPECT_EQ(f.kind, 1);
  // 18 bytes: 4 each for x and y (-10 is 0xFFFFFFF6), 1 for the boolean, 8 for the shape id, and a
  // 0 byte saying that no shape follows.
  EXPECT_EQ(f.length(), 18u);
  EXPECT_EQ(f.payload(), be32(0xFFFFFFF6) + be32(20) + bytes({1}) + be64(0xFEDCBA9876543210) + bytes({0}));

  // Shapes at the 256-pixel edge in each direction, with the hotspot on the last pixel, survive
  // the round trip.
  for (const auto& s : {shape(16, 16, 15, 15), shape(256, 1), shape(1, 256, 0, 255)}) {
    cap::CursorState with{{1, 2}, false, s, 9};
    auto r = through_wire(frame_cursor(with));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->as<Incoming::Video>()->message.as<VideoMessage::Cursor>()->state, with);
  }

  // A shape that cannot travel is left out; the rest of the state still goes.
  cap::CursorShape longer = shape(2, 2);
  longer.bgra.resize(100);
  cap::CursorShape shorter = shape(2, 2);
  shorter.bgra.resize(15);
  struct Case {
    cap::CursorShape shape;
    bool sent;
  };
  // The shape is dropped for a side above 256, a zero side, a hotspot equal to the width or
  // height, or fewer than width x height x 4 pixel bytes. The 100-byte 2x2 shape is still sent and
  // arrives with exactly 16 bytes.
  const Case cases[] = {
      {shape(257, 16), false}, {shape(16, 300), false}, {shape(0, 16), false},
      {shape(16, 16, 16, 0), false}, {shape(16, 16, 0, 16), false}, {shorter, false},
      {longer, true},
  };
  for (const auto& c : cases) {
    cap::CursorState state{{5, 6}, true, c.shape, 3};
    auto r = through_wire(frame_cursor(state));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const auto& got = r->as<Incoming::Video>()->message.as<VideoMessage::Cursor>()->state;
    EXPECT_EQ(got.position, state.position);
    EXPECT_EQ(got.shape_id, 3u);
    EXPECT_EQ(got.shape.has_value(), c.sent) << c.shape.width << "x" << c.shape.height;
    if (c.sent) {
      EXPECT_EQ(got.shape->bgra.size(), std::size_t{c.shape.width} * c.shape.height * 4);
    }
  }
}

TEST(Video, RefusedCursorShapes) {
  // An 18-byte cursor state whose last byte 1 says a shape follows. The shape is the 16-bit width,
  // height, hotspot x and hotspot y, then the pixels.
  const auto head = be32(0) + be32(0) + bytes({1}) + be64(1) + bytes({1});
  auto shape_bytes = [&](int w, int h, int hx, int hy, std::size_t pixels) {
    return head + be16(w) + be16(h) + be16(hx) + be16(hy) + std::vector<std::uint8_t>(pixels);
  };
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // A 16x16 shape needs 1,024 pixel bytes, so with 1,023 the payload is 18 + 8 + 1,023 = 1,049
  // bytes. The last case ends after the width, so its 20-byte payload runs out at the height.
  const Case cases[] = {
      {shape_bytes(0, 16, 0, 0, 0), "malformed `cursor shape`: 0x16 has no pixels"},
      {shape_bytes(257, 16, 0, 0, 0), "malformed `cursor shape`: 257x16 exceeds the 256 pixel limit"},
      {shape_bytes(16, 16, 16, 0, 1024), "malformed `cursor hotspot`: (16, 0) is outside a 16x16 bitmap"},
      {shape_bytes(16, 16, 0, 0, 1023),
       "malformed `cursor pixels`: a complete Video frame of 1049 bytes ran out reading `cursor pixels`: needed 1024, "
       "had 1023"},
      {shape_bytes(16, 16, 0, 0, 1024), ""},
      {shape_bytes(16, 16, 0, 0, 1100), ""},  // extra pixel bytes are ignored
      {head + be16(4), "malformed `cursor height`: a complete Video frame of 20 bytes ran out reading `cursor height`: "
                       "needed 2, had 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_payload(Channel::Video, 1, c.payload)), c.error);
}

TEST(Clipboard, TextLimitOnBothSides) {
  // 1,048,576 bytes is the largest text accepted; the head holds only its 32-bit length, and the
  // text is carried after it.
  const std::string largest(1'048'576, 'c');
  auto f = frame_clipboard(largest);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->head, be32(1'048'576));
  auto r = through_wire(*f);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->as<Incoming::Clipboard>()->text, largest);

  // One byte more would end the session at the receiver, so it is not sent.
  const std::string larger(1'048'577, 'c');
  EXPECT_EQ(frame_clipboard(larger).error().text(), "malformed `text length`: 1048577 bytes exceeds the 1048576-byte limit");
  // The writer also refuses text that is not UTF-8, with the decoder's wording.
  EXPECT_EQ(frame_clipboard("a\xFF").error().text(),
            "malformed `text`: not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");

  // The decoder checks the declared length against the same limit and gives the same text as the
  // writer.
  EXPECT_EQ(error_of(decode_payload(Channel::Clipboard, 0, be32(1'048'577) + std::vector<std::uint8_t>(larger.begin(), larger.end()))),
            "malformed `text length`: 1048577 bytes exceeds the 1048576-byte limit");
  // A declared 3 bytes that end mid-sequence fail UTF-8. A declared 5 with one byte present runs
  // out. A length of 0 yields an empty text.
  EXPECT_EQ(error_of(decode_payload(Channel::Clipboard, 0, be32(3) + bytes({'a', 0xE2, 0x82}))),
            "malformed `text`: not UTF-8: incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(error_of(decode_payload(Channel::Clipboard, 0, be32(5) + bytes({'a'}))),
            "malformed `text`: a complete Clipboard frame of 5 bytes ran out reading `text`: needed 5, had 1");
  EXPECT_EQ(decode_payload(Channel::Clipboard, 0, be32(0))->as<Incoming::Clipboard>()->text, "");
  // Kind 1 on the Clipboard channel is unknown and decodes to Incoming::Unknown.
  EXPECT_TRUE(decode_payload(Channel::Clipboard, 1, {})->is<Incoming::Unknown>());
}

}  // namespace

/*
 * Tests the session wire layer: channel codes, size limits and names; the 8-byte frame header;
 * error texts; the field checks a Reader makes; and write_text, whose output must always pass
 * those checks. Each test compares against literal bytes or literal texts, so any change to the
 * byte layout or to a message's wording shows up here. The helper below builds byte vectors from
 * int literals, so values such as 0xFF can be written without casts.
 */
#include "tavrik-proto/wire.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace tavrik_proto::wire;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A tunnel's code is its id plus 6, capped at 0xFFFF. So Tunnel(3) is 9, and every id from 65529
// up shares code 0xFFFF.
TEST(Channel, CodesLimitsAndTexts) {
  struct Case {
    Channel channel;
    std::uint16_t code;
    std::uint64_t limit;
    const char* text;
  };
  const Case cases[] = {
      {Channel::Control, 0, 65'536, "Control"},     {Channel::Input, 1, 16'384, "Input"},
      {Channel::Video, 2, 67'108'864, "Video"},     {Channel::Audio, 3, 262'144, "Audio"},
      {Channel::Clipboard, 4, 33'554'432, "Clipboard"}, {Channel::Files, 5, 8'388'608, "Files"},
      {Channel::Tunnel(0), 6, 1'048'576, "Tunnel(0)"}, {Channel::Tunnel(3), 9, 1'048'576, "Tunnel(3)"},
      {Channel::Tunnel(65529), 0xFFFF, 1'048'576, "Tunnel(65529)"},
      // The wire cannot tell these apart from 65529; they stay distinct in memory.
      {Channel::Tunnel(65535), 0xFFFF, 1'048'576, "Tunnel(65535)"},
  };
  // The streamed text doubles as the failure label, so a failing row names its channel.
  for (const auto& c : cases) {
    EXPECT_EQ(c.channel.code(), c.code) << c.text;
    EXPECT_EQ(c.channel.limit(), c.limit) << c.text;
    EXPECT_EQ(c.channel.text(), c.text);
  }
  // Decoding a capped code gives the lowest id that maps to it, Tunnel(65529), never the larger
  // ids that were encoded.
  EXPECT_EQ(Channel::from_code(9), Channel::Tunnel(3));
  EXPECT_EQ(Channel::from_code(0xFFFF), Channel::Tunnel(65529));
  EXPECT_EQ(Channel::from_code(5), Channel::Files);
  // fits_wire is false exactly for the ids whose code would collide at the cap.
  EXPECT_TRUE(Channel::Tunnel(65529).fits_wire());
  EXPECT_FALSE(Channel::Tunnel(65530).fits_wire());
  EXPECT_TRUE(Channel::Video.fits_wire());
}

// The layout is the channel code as two big-endian bytes, then the kind byte, then the flags byte,
// then the payload length as four big-endian bytes.
TEST(FrameHeader, WritesAndParsesEightBytes) {
  std::vector<std::uint8_t> out;
  FrameHeader{Channel::Tunnel(65535), 3, 0, 5}.write(out);
  EXPECT_EQ(out, bytes({0xFF, 0xFF, 3, 0, 0, 0, 0, 5}));
  out.clear();
  // kFlagNotSelfContained shows up as byte 3 equal to 2, and the length 0x01020304 comes out as 1,
  // 2, 3, 4.
  FrameHeader h{Channel::Video, 0, kFlagNotSelfContained, 0x01020304};
  h.write(out);
  EXPECT_EQ(out, bytes({0, 2, 0, 2, 1, 2, 3, 4}));
  // parse reads from a raw pointer, so the caller must ensure eight bytes are there.
  EXPECT_EQ(FrameHeader::parse(out.data()), h);
}

TEST(ProtoError, Texts) {
  struct Case {
    ProtoError error;
    const char* text;
  };
  const Case cases[] = {
      {ProtoError::truncated("token", 8, 4), "truncated reading `token`: needed 8 bytes, 4 available"},
      {ProtoError::bad_magic(0x47455420), "not a Tavrik connection: magic was 0x47455420"},
      {ProtoError::bad_magic(0x1), "not a Tavrik connection: magic was 0x00000001"},
      {ProtoError::version_mismatch(0, 1), "no common protocol version: peer speaks 0, this build speaks 1"},
      {ProtoError::frame_too_large(Channel::Input, 16385, 16384), "Input frame claims 16385 bytes, limit is 16384"},
      {ProtoError::malformed("role", "2 is not a role"), "malformed `role`: 2 is not a role"},
      {ProtoError::unknown_kind(Channel::Tunnel(2), 6), "unknown message kind 6 on Tunnel(2)"},
  };
  // The magic is printed as eight zero-padded hex digits, as the 0x1 case shows.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Each read: the bytes it gets, and the error text it gives (empty when the read succeeds).
TEST(Reader, FieldChecks) {
  // f32_bytes writes the float's bit pattern big-endian, the byte order the Reader expects.
  const float inf = std::numeric_limits<float>::infinity();
  auto f32_bytes = [](float f) {
    auto u = std::bit_cast<std::uint32_t>(f);
    return bytes({int(u >> 24), int((u >> 16) & 0xFF), int((u >> 8) & 0xFF), int(u & 0xFF)});
  };
  auto f32_error = [](std::vector<std::uint8_t> b) {
    Reader r(b);
    auto v = r.f32("scroll dx");
    return v ? std::string() : v.error().text();
  };
  // Only finite values pass. Infinities and NaN each get their own wording in the error.
  EXPECT_EQ(f32_error(f32_bytes(1.5f)), "");
  EXPECT_EQ(f32_error(f32_bytes(inf)), "malformed `scroll dx`: inf is not a finite number");
  EXPECT_EQ(f32_error(f32_bytes(-inf)), "malformed `scroll dx`: -inf is not a finite number");
  EXPECT_EQ(f32_error(f32_bytes(std::nanf(""))), "malformed `scroll dx`: NaN is not a finite number");
  EXPECT_EQ(f32_error(bytes({1, 2})), "truncated reading `scroll dx`: needed 4 bytes, 2 available");

  // A boolean byte must be exactly 0 or 1; any other value is an error, not true.
  auto bool_error = [](int b) {
    auto in = bytes({b});
    Reader r(in);
    auto v = r.boolean("on");
    return v ? std::string(*v ? "true" : "false") : v.error().text();
  };
  EXPECT_EQ(bool_error(0), "false");
  EXPECT_EQ(bool_error(1), "true");
  EXPECT_EQ(bool_error(2), "malformed `on`: 2 is not a boolean");
  EXPECT_EQ(bool_error(255), "malformed `on`: 255 is not a boolean");

  // character() reports under the fixed field name `key text`. It rejects surrogates D800 to DFFF
  // and anything above 10FFFF.
  auto char_error = [](std::uint32_t c) {
    auto in = bytes({int(c >> 24), int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF)});
    Reader r(in);
    auto v = r.character();
    return v ? std::string() : v.error().text();
  };
  EXPECT_EQ(char_error(0x61), "");
  EXPECT_EQ(char_error(0x10FFFF), "");
  EXPECT_EQ(char_error(0xD800), "malformed `key text`: 0xd800 is not a Unicode scalar value");
  EXPECT_EQ(char_error(0xDFFF), "malformed `key text`: 0xdfff is not a Unicode scalar value");
  EXPECT_EQ(char_error(0x110000), "malformed `key text`: 0x110000 is not a Unicode scalar value");

  // FF FF FF FE read as a signed big-endian 32-bit value gives -2. The read uses up all four
  // bytes, so the next u8 reports 0 available.
  auto in = bytes({0xFF, 0xFF, 0xFF, 0xFE});
  Reader r(in);
  EXPECT_EQ(*r.i32("display x"), -2);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.u8("kind").error().text(), "truncated reading `kind`: needed 1 bytes, 0 available");
}

TEST(Reader, Strings) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t limit;
    const char* result;  // the text, or the error
  };
  // Each string is a 2-byte big-endian byte count followed by that many bytes. In the first case
  // the trailing 'x' stays unread.
  const Case cases[] = {
      {bytes({0, 2, 'h', 'i', 'x'}), 128, "hi"},
      {bytes({0, 0}), 128, ""},
      {bytes({0}), 128, "truncated reading `name`: needed 2 bytes, 1 available"},
      {bytes({0, 129}), 128, "malformed `name`: 129 bytes exceeds the 128-byte limit"},
      {bytes({0, 3, 'a'}), 128, "truncated reading `name`: needed 3 bytes, 1 available"},
      // The UTF-8 decoder's own description of the first bad sequence.
      {bytes({0, 1, 0xC0}), 128, "malformed `name`: not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({0, 3, 0xE2, 0x82, 0x41}), 128,
       "malformed `name`: not UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      {bytes({0, 4, 0xF0, 0x90, 0x80, 0x41}), 128,
       "malformed `name`: not UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
      {bytes({0, 3, 'a', 0xE2, 0x82}), 128, "malformed `name`: not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {bytes({0, 3, 0xED, 0xA0, 0x80}), 128,
       "malformed `name`: not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // In the {0, 129} case only two bytes exist, yet the error is the limit, not truncation. So the
  // count is checked against the limit before the bytes are looked for.
  for (const auto& c : cases) {
    Reader r(c.in);
    auto s = r.string("name", c.limit);
    EXPECT_EQ(s ? *s : s.error().text(), c.result);
  }
}

// The lambda checks that the 2-byte prefix matches the body length, then returns only the body.
TEST(WriteText, CutsAtACharacterBoundaryAndRepairsBadBytes) {
  auto written = [](std::string_view text, std::size_t limit) {
    std::vector<std::uint8_t> out;
    write_text(out, text, limit);
    EXPECT_GE(out.size(), 2u);
    std::size_t count = (std::size_t{out[0]} << 8) | out[1];
    EXPECT_EQ(count + 2, out.size());
    return std::string(out.begin() + 2, out.end());
  };
  EXPECT_EQ(written(std::string(200, 'a'), 128), std::string(128, 'a'));
  EXPECT_EQ(written("short", 128), "short");
  // "é" is two bytes: 127 ASCII bytes then "é" would end at byte 129, so the cut steps back.
  std::string accented = std::string(127, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(written(accented, 128), std::string(127, 'a'));
  // A four-byte character straddling the limit.
  std::string emoji = std::string(126, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(written(emoji, 128), std::string(126, 'a'));
  // A character that cannot fit whole is left out entirely, even when nothing else fits.
  EXPECT_EQ(written("\xF0\x9F\x98\x80", 3), "");
  // Bytes that are not UTF-8 are replaced so that the reader accepts what was written.
  EXPECT_EQ(written("a\xFF" "b", 128), "a\xEF\xBF\xBD" "b");

  // Whatever is written reads back.
  std::vector<std::uint8_t> out;
  // The two 0xFF bytes become two 3-byte replacement characters, 131 bytes in all. The cut at 128
  // keeps the first, ending exactly at 128. If the cut were measured before replacement, the
  // result would exceed the reader's limit.
  write_text(out, std::string(125, 'x') + "\xFF\xFF", 128);
  Reader r(out);
  EXPECT_TRUE(r.string("name", 128).has_value());
}

}  // namespace

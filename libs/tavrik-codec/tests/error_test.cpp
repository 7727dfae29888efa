/*
 * Checks that each CodecError alternative has its sentence and its index, and that wire::Reader
 * reads little-endian fields and reports a short read with the field's name.
 */
#include <gtest/gtest.h>

#include "tavrik-codec/error.hpp"
#include "tavrik-codec/reader.hpp"

namespace {

using tavrik_codec::CodecError;

TEST(CodecError, EveryKindHasItsText) {
  const std::pair<CodecError, const char*> cases[] = {
      {CodecError::NotAFrame{}, "not a Tavrik screen codec frame"},
      {CodecError::Truncated{"tile x", 2, 1}, "truncated reading tile x: need 2 bytes, have 1"},
      {CodecError::Malformed{"tile shift", "9 is outside 3 to 8"}, "malformed field `tile shift`: 9 is outside 3 to 8"},
      {CodecError::OutOfBounds{64, 0, 100, 70}, "tile at (64,0) lies outside a 100x70 surface"},
      {CodecError::Decompress{"bad stream"}, "decompression failed: bad stream"},
      {CodecError::UnsupportedFormat{"only BGRA8 and RGBA8 are supported"},
       "pixel format only BGRA8 and RGBA8 are supported is not supported by this codec"},
  };
  // kind() is the alternative's index, so the cases are listed in order from 0 to 5.
  std::size_t kind = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), kind++);
    EXPECT_EQ(error.text(), text);
    // Formatting through fmt gives exactly text().
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(Reader, ReadsLittleEndianAndNamesTheFieldThatRanOut) {
  // The bytes read as u8 0x01, u16 0x1234 and u32 0x12345678, leaving one byte, 0xAA.
  const std::uint8_t bytes[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  tavrik_codec::wire::Reader reader(bytes);
  EXPECT_EQ(reader.u8("a"), 0x01);
  EXPECT_EQ(reader.u16("b"), 0x1234);
  EXPECT_EQ(reader.u32("c"), 0x12345678u);
  auto short_read = reader.u16("d");
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), CodecError(CodecError::Truncated{"d", 2, 1}));
  // The reads before it consumed 1 + 2 + 4 = 7 bytes. The failed read consumed none.
  EXPECT_EQ(reader.position(), 7u);  // unchanged by the failed read
  auto too_many = reader.bytes(5, "tile payload");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "truncated reading tile payload: need 5 bytes, have 1");
  // The refused 5-byte read left its byte in place, so this one still gets 0xAA.
  auto last = reader.bytes(1, "e");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0], 0xAA);
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(reader.u32("f").error().text(), "truncated reading f: need 4 bytes, have 0");
}

}  // namespace

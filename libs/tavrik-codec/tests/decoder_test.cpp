/*
 * Tests the screen decoder against hand-built frames. Each malformed frame must be refused with
 * the exact message of its first failing check. Each tile method must paint the expected pixels,
 * both through decode_tile and inside a whole frame. Frame-level rules are checked too: key
 * frames, size changes, ignored fields, a tile failing mid-frame, damage that outgrows the tile
 * count and decompression bombs. Payloads are made with libdeflate or zlib.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>

#include <libdeflate.h>

#include "codec_test_support.hpp"
#include "tavrik-codec/decoder.hpp"

namespace {

using codec_test::FrameBuilder;
using tavrik_codec::CodecError;
using tavrik_codec::decode::decode_tile;
using tavrik_codec::decode::ScreenDecoder;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;

using Bytes = std::vector<std::uint8_t>;

Bytes deflate(const Bytes& data) {
  // libdeflate at level 1 writes raw DEFLATE, the form that tile payloads use.
  auto* c = libdeflate_alloc_compressor(1);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// count byte, colours, then indices as given.
Bytes palette(std::uint8_t count_byte, std::size_t colours, const Bytes& indices) {
  // The count byte is written as given rather than taken from `colours`, so tests can make
  // palettes whose header and contents disagree.
  Bytes p{count_byte};
  for (std::size_t i = 0; i < colours; ++i) {
    // Colour i is grey i × 10 with full alpha, kept in a byte, so colour 255 is 2550 mod 256 =
    // 246.
    const std::uint8_t c = static_cast<std::uint8_t>(i * 10);
    p.insert(p.end(), {c, c, c, 0xFF});
  }
  // Indices are appended as given; packing nibbles for method 1 is up to the caller.
  p.insert(p.end(), indices.begin(), indices.end());
  return p;
}

// This is BGRA byte order: blue 0, green 0, red 0xFF, alpha 0xFF.
const Bytes kRed = {0, 0, 0xFF, 0xFF};

TEST(ScreenDecoder, RefusesBrokenFramesWithTheFirstFailingCheck) {
  struct Case {
    const char* what;
    Bytes frame;
    const char* text;
  };
  Bytes fifteen = FrameBuilder(10, 10).done();
  // The head is 16 bytes; one byte less leaves only 1 of the reserved field's 2 bytes.
  fifteen.pop_back();
  Bytes two_tiles_in_21 = FrameBuilder(10, 10, 1, 6, 2).done();
  // These are 16 head bytes plus 21 zeros. Two tile records need at least 2 × 11 = 22 bytes, one
  // more than there is.
  two_tiles_in_21.resize(37);
  Bytes payload_cut = FrameBuilder(10, 10).tile(0, 0, 1, 1, 0, kRed).done();
  // The solid payload is 4 bytes, and the cut leaves 3.
  payload_cut.pop_back();
  // The surface limit applies to the pixel count, not to each side: 65535 × 507 = 33,226,245
  // pixels exceeds 7680 × 4320 = 33,177,600, while 65535 × 506 = 33,160,710 is accepted in a later
  // test. A tile 5 wide at x 6 ends at 11, past a width of 10. In the nibble case, the high nibble
  // of 0x20 is the third pixel's index, which is 2.
  const Case cases[] = {
      {"3 bytes", {'1', 'C', 'S'}, "truncated reading magic: need 4 bytes, have 3"},
      {"another magic", {'1', 'C', 'S', 'U', 0, 0}, "not a Tavrik screen codec frame"},
      {"15 bytes", fifteen, "truncated reading reserved: need 2 bytes, have 1"},
      {"6 bytes", Bytes{'1', 'C', 'S', 'T', 1, 0}, "truncated reading height: need 2 bytes, have 0"},
      {"no pixels", FrameBuilder(0, 10).done(), "malformed field `surface`: 0x10 has no pixels"},
      {"too large", FrameBuilder(7681, 4320).done(), "malformed field `surface`: 7681x4320 exceeds the supported maximum"},
      {"one test on the product", FrameBuilder(65535, 507).done(),
       "malformed field `surface`: 65535x507 exceeds the supported maximum"},
      {"shift 2", FrameBuilder(10, 10, 1, 2).done(), "malformed field `tile shift`: 2 is outside 3 to 8"},
      {"shift 9", FrameBuilder(10, 10, 1, 9).done(), "malformed field `tile shift`: 9 is outside 3 to 8"},
      {"count beyond the bytes", two_tiles_in_21, "malformed field `tile count`: 2 tiles cannot fit in 21 bytes"},
      {"method 4", FrameBuilder(10, 10).tile(0, 0, 1, 1, 4, kRed).done(),
       "malformed field `tile method`: unknown encoding"},
      {"one pixel too wide", FrameBuilder(10, 10).tile(6, 0, 5, 1, 0, kRed).done(),
       "tile at (6,0) lies outside a 10x10 surface"},
      {"one pixel too tall", FrameBuilder(10, 10).tile(0, 9, 1, 2, 0, kRed).done(),
       "tile at (0,9) lies outside a 10x10 surface"},
      {"payload runs out", payload_cut,
       "truncated reading tile payload: need 4 bytes, have 3"},
      {"solid of 3 bytes", FrameBuilder(10, 10).tile(0, 0, 2, 2, 0, Bytes{1, 2, 3}).done(),
       "malformed field `solid tile`: expected 4 bytes, got 3"},
      {"raw too short", FrameBuilder(10, 10).tile(0, 0, 2, 2, 3, deflate(Bytes(4, 1))).done(),
       "malformed field `raw tile`: decompressed to 4 bytes, expected 16"},
      {"raw too long", FrameBuilder(10, 10).tile(0, 0, 2, 2, 3, deflate(Bytes(17, 1))).done(),
       "malformed field `raw tile`: decompressed to more than 16 bytes, expected 16"},
      {"raw in a zlib wrapper", FrameBuilder(10, 10).tile(0, 0, 2, 2, 3, codec_test::zlib_deflate(Bytes(16, 1), false)).done(),
       "decompression failed: the compressed data is not a valid raw DEFLATE stream"},
      {"empty palette", FrameBuilder(10, 10).tile(0, 0, 2, 2, 1, deflate({})).done(),
       "truncated reading palette size: need 1 bytes, have 0"},
      {"16-colour palette of 17", FrameBuilder(10, 10).tile(0, 0, 2, 2, 1, deflate(palette(17, 17, {0, 0}))).done(),
       "malformed field `palette size`: 17 entries is not valid for this method"},
      {"16-colour palette of 0", FrameBuilder(10, 10).tile(0, 0, 2, 2, 1, deflate(palette(0, 0, {0, 0}))).done(),
       "malformed field `palette size`: 0 entries is not valid for this method"},
      {"colours run out", FrameBuilder(10, 10).tile(0, 0, 2, 2, 2, deflate(palette(3, 2, {}))).done(),
       "truncated reading palette: need 12 bytes, have 8"},
      {"256 colours (count 0) run out", FrameBuilder(10, 10).tile(0, 0, 2, 2, 2, deflate(palette(0, 3, {}))).done(),
       "truncated reading palette: need 1024 bytes, have 12"},
      {"indices run out", FrameBuilder(10, 10).tile(0, 0, 2, 2, 2, deflate(palette(3, 3, {0, 1, 2}))).done(),
       "truncated reading palette indices: need 4 bytes, have 3"},
      {"3 pixels need 2 index bytes", FrameBuilder(10, 10).tile(0, 0, 3, 1, 1, deflate(palette(2, 2, {0x01}))).done(),
       "truncated reading palette indices: need 2 bytes, have 1"},
      {"index beyond the palette", FrameBuilder(10, 10).tile(0, 0, 2, 2, 2, deflate(palette(3, 3, {0, 1, 2, 5}))).done(),
       "malformed field `palette index`: index 5 in a 3-entry palette"},
      {"nibble beyond the palette", FrameBuilder(10, 10).tile(0, 0, 2, 2, 1, deflate(palette(2, 2, {0x01, 0x20}))).done(),
       "malformed field `palette index`: index 2 in a 2-entry palette"},
  };
  // A fresh decoder is used for each case, so each error comes from that frame alone.
  for (const Case& c : cases) {
    ScreenDecoder decoder;
    auto decoded = decoder.decode(c.frame);
    ASSERT_FALSE(decoded) << c.what;
    // The texts must match exactly, which pins down which check fails first.
    EXPECT_EQ(decoded.error().text(), c.text) << c.what;
  }
}

TEST(ScreenDecoder, PaintsWhatTheTilesSay) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::uint8_t method;
    Bytes payload;
    Bytes expected;  // the tile's pixels
  };
  auto grey = [](std::uint8_t v) { return Bytes{v, v, v, 0xFF}; };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes many_indices(4, 0);
  // The last pixel uses colour 255, which palette() makes grey 246.
  many_indices[3] = 255;
  Bytes colours_256 = palette(0, 256, many_indices);
  // Nibbles are read high first. 0x10 gives indices 1 then 0, and 0x1F gives 1 for the third
  // pixel, with the low nibble F left over and not checked. In the last case only the first index
  // byte is used, so the 9s beyond a 1-colour palette are never checked.
  const Case cases[] = {
      {"solid", 2, 1, 0, kRed, concat({kRed, kRed})},
      {"raw", 2, 1, 3, deflate(concat({grey(1), grey(2)})), concat({grey(1), grey(2)})},
      {"16 colours, 3 pixels, low nibble unused", 3, 1, 1, deflate(palette(2, 2, {0x10, 0x1F})),
       concat({grey(10), grey(0), grey(10)})},
      {"3 colours of 256", 2, 1, 2, deflate(palette(3, 3, {2, 1})), concat({grey(20), grey(10)})},
      {"count byte 0 means 256 colours", 2, 2, 2, deflate(colours_256),
       concat({grey(0), grey(0), grey(0), grey(static_cast<std::uint8_t>(2550))})},
      {"bytes after the indices are ignored", 1, 1, 2, deflate(palette(1, 1, {0, 9, 9, 9})), grey(0)},
  };
  for (const Case& c : cases) {
    // Each case is decoded twice. The first time it is decoded alone by decode_tile. The second
    // time it sits inside a frame that is not a key frame (flags 0), at (7,8) in a 10x10 surface,
    // where even a 3-wide tile ends exactly at the edge.
    auto pixels = decode_tile(c.method, c.payload, c.w, c.h);
    ASSERT_TRUE(pixels) << c.what << ": " << pixels.error().text();
    EXPECT_EQ(*pixels, c.expected) << c.what;

    ScreenDecoder decoder;
    auto decoded = decoder.decode(FrameBuilder(10, 10, 0).tile(7, 8, c.w, c.h, c.method, c.payload).done());
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(decoded->pixels, std::uint64_t{c.w} * c.h);
    EXPECT_EQ(decoded->tiles, 1u);
    const auto& s = decoder.surface();
    // Only the tile's first row is compared, starting at pixel 8 × 10 + 7 of the surface.
    EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.begin() + c.w * 4, s.begin() + (8 * 10 + 7) * 4)) << c.what;
    // A first frame that is not a key frame leaves the decoder incomplete.
    EXPECT_FALSE(decoder.complete());
  }
}

TEST(ScreenDecoder, KeyFramesSizesAndIgnoredFields) {
  ScreenDecoder decoder;
  EXPECT_EQ(decoder.width(), 0u);
  EXPECT_FALSE(decoder.complete());

  // A key frame without tiles: complete, damaged whole, nothing painted.
  auto empty_key = decoder.decode(FrameBuilder(4, 3).done());
  ASSERT_TRUE(empty_key);
  // The 16 bytes are the head alone.
  EXPECT_EQ(empty_key->bytes, 16u);
  EXPECT_TRUE(decoder.complete());
  EXPECT_EQ(decoder.damage(), DamageSet::whole_frame());
  // The surface is 4 × 3 pixels of 4 bytes each, all zero.
  EXPECT_EQ(decoder.surface(), Bytes(48, 0));

  // Same size, not a key frame: what was painted stays; reserved, other flags and trailing bytes ignored.
  decoder.damage() = {};
  // Flags 0xFE clear the key-frame bit (the default flags are 1) and set every other bit. The tile
  // at (3,2) is the last pixel of the 4x3 surface.
  Bytes frame = FrameBuilder(4, 3, 0xFE).tile(3, 2, 1, 1, 0, kRed).done();
  // Byte 14 is the reserved field's low byte.
  frame[14] = 0xAB;
  frame.push_back(0x99);
  ASSERT_TRUE(decoder.decode(frame));
  EXPECT_TRUE(decoder.complete());
  EXPECT_EQ(decoder.damage().rects, std::vector<Rect>{(Rect{3, 2, 1, 1})});
  EXPECT_TRUE(std::equal(kRed.begin(), kRed.end(), decoder.surface().end() - 4));

  // Another size: cleared, not complete, damaged whole; the edge tile fits exactly.
  ASSERT_TRUE(decoder.decode(FrameBuilder(5, 3, 0).tile(4, 0, 1, 3, 0, kRed).done()));
  EXPECT_FALSE(decoder.complete());
  EXPECT_EQ(decoder.damage(), DamageSet::whole_frame());
  EXPECT_EQ(decoder.surface().size(), 60u);
  // kRed has two 0xFF bytes per pixel and the tile covers 3 pixels; the rest of the cleared
  // surface is zero.
  EXPECT_EQ(std::count(decoder.surface().begin(), decoder.surface().end(), 0xFF), 6);

  // The largest pictures: 7680x4320 and 65535x506 are taken.
  ASSERT_TRUE(ScreenDecoder().decode(FrameBuilder(7680, 4320).done()));
  ASSERT_TRUE(ScreenDecoder().decode(FrameBuilder(65535, 506).done()));
}

TEST(ScreenDecoder, AFailingTileLeavesTheTilesBeforeItAndPaintsNothingItself) {
  ScreenDecoder decoder;
  const Bytes blue = {0xFF, 0, 0, 0xFF};
  // A blue key frame comes first, so any pixel the failing tile painted would show.
  ASSERT_TRUE(decoder.decode(FrameBuilder(8, 8).tile(0, 0, 8, 8, 0, blue).done()));
  decoder.damage() = {};
  // The palette's only bad index is at its last pixel.
  Bytes indices(16, 0);
  // Every other index is 0 and valid, so a tile painted pixel by pixel would leave grey 0 behind
  // before failing. The bottom-right pixel staying blue shows that the tile paints nothing.
  indices[15] = 7;
  auto failed = decoder.decode(FrameBuilder(8, 8, 0)
                                   .tile(0, 0, 4, 4, 0, kRed)
                                   .tile(4, 4, 4, 4, 2, deflate(palette(2, 2, indices)))
                                   .done());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "malformed field `palette index`: index 7 in a 2-entry palette");
  EXPECT_TRUE(std::equal(kRed.begin(), kRed.end(), decoder.surface().begin()));
  EXPECT_TRUE(std::equal(blue.begin(), blue.end(), decoder.surface().end() - 4));
  // Damage holds only the tile that was painted.
  EXPECT_EQ(decoder.damage().rects, std::vector<Rect>{(Rect{0, 0, 4, 4})});
}

TEST(ScreenDecoder, DamageNeverGrowsPastTheTileCount) {
  ScreenDecoder decoder;
  ASSERT_TRUE(decoder.decode(FrameBuilder(128, 64).done()));  // 2 tiles of 64
  decoder.damage() = {};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(decoder.decode(FrameBuilder(128, 64, 0).tile(0, 0, 1, 1, 0, kRed).done()));
  // The same rectangle sent twice is kept twice, not merged.
  EXPECT_EQ(decoder.damage().rects.size(), 2u);
  ASSERT_TRUE(decoder.decode(FrameBuilder(128, 64, 0).tile(0, 0, 1, 1, 0, kRed).done()));
  // A third rectangle would exceed the frame's 2 tiles, so the damage becomes the whole frame.
  EXPECT_EQ(decoder.damage(), DamageSet::whole_frame());
}

// A raw DEFLATE stream of `size` zero bytes made by zlib in steps, so that neither the test nor the
// stream-maker holds the inflated bytes.
Bytes zeros_bomb(std::size_t size) {
  z_stream z{};
  // This uses level 9, raw DEFLATE (window bits −15) and memory level 9.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const Bytes chunk(1 << 20, 0);
  Bytes out;
  std::uint8_t buffer[1 << 16];
  // The same 1 MiB chunk of zeros is fed size / 1 MiB times, rounded up, and the last feed
  // finishes the stream.
  for (std::size_t fed = 0; fed < size; fed += chunk.size()) {
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    const int flush = fed + chunk.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      // The inner loop drains output until deflate leaves room in the buffer, which means it has
      // taken all the input it was given.
      deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's peak resident size, in KiB on Linux. Because it is a peak, it also
  // catches memory that was allocated and then freed.
  return usage.ru_maxrss;
}

TEST(ScreenDecoder, ADecompressionBombCostsNoMoreThanTheTile) {
  const Bytes bomb = zeros_bomb(std::size_t{256} << 20);  // 256 MiB of zeros in a few hundred KiB
  const long before = peak_kib();
  ScreenDecoder decoder;
  auto raw = decoder.decode(FrameBuilder(64, 64).tile(0, 0, 64, 64, 3, bomb).done());
  ASSERT_FALSE(raw);
  // A 64 × 64 tile of 4-byte pixels is 16384 bytes. The raw tile is refused once the stream yields
  // more than that.
  EXPECT_EQ(raw.error().text(), "malformed field `raw tile`: decompressed to more than 16384 bytes, expected 16384");
  // As a 256-colour palette the zeros are a valid tile: count 0 (256 colours, all black) and indices 0;
  // what follows is more than a palette can use and is ignored.
  auto palette_bomb = decoder.decode(FrameBuilder(64, 64).tile(0, 0, 64, 64, 2, bomb).done());
  ASSERT_TRUE(palette_bomb);
  // All 256 colours are four zero bytes, so the whole surface, alpha included, is zero.
  EXPECT_EQ(decoder.surface(), Bytes(64 * 64 * 4, 0));
  // Peak memory must grow by less than 32 MiB, far below the 256 MiB that the stream inflates to.
  EXPECT_LT(peak_kib() - before, 32 * 1024) << "the decoder must not hold the inflated bytes";
}

TEST(ScreenDecoder, StreamsWithMoreThanAPaletteCanUseKeepTheirPalette) {
  // A stored block longer than the palette room right after a valid palette: libdeflate stops at
  // that block, after everything the palette needs was written.
  const Bytes valid = palette(2, 2, {0x10});  // 2 pixels
  z_stream z{};
  // Stored blocks carry the bytes unchanged, each block at most 65535 bytes.
  deflateInit2(&z, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);  // level 0: stored blocks
  Bytes data = valid;
  // The valid palette is 1 + 2 × 4 + 1 = 10 bytes; the rest, up to 200,000 bytes, is filler of
  // 0x55.
  data.resize(200'000, 0x55);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  auto pixels = decode_tile(1, out, 2, 1);
  ASSERT_TRUE(pixels) << pixels.error().text();
  // Index byte 0x10 gives colour 1 (grey 10) and then colour 0 (black).
  EXPECT_EQ(*pixels, (Bytes{10, 10, 10, 0xFF, 0, 0, 0, 0xFF}));
}

}  // namespace

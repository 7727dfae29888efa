#include "tavrik-codec/encoder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <tavrik-base/bytes.hpp>
#include <tavrik-base/thread.hpp>

#include "tile_coder.hpp"
#include "tile_pool.hpp"

namespace tavrik_codec::encode {

using tavrik_pal::frame::PixelFormat;

namespace {

// Below this many tiles a frame is coded on the calling thread alone: waking the helpers would
// cost more than they save (the null display's moving square touches at most eight).
constexpr std::size_t kTilesWorthSharing = 16;

}  // namespace

std::size_t suggested_threads() {
  return std::min<std::size_t>(tavrik_base::usable_cores(), 4);
}

ScreenEncoder::ScreenEncoder(std::uint8_t shift, std::uint8_t level, std::size_t threads)
    : shift_(std::clamp<std::uint8_t>(shift, 3, 8)), level_(std::min<std::uint8_t>(level, 10)) {
  if (threads > 1) {
    pool_ = std::make_unique<detail::TilePool>(threads - 1);
    if (pool_->helpers() == 0) pool_.reset();
  }
  const std::size_t coders = pool_ ? pool_->helpers() + 1 : 1;
  for (std::size_t i = 0; i < coders; ++i) coders_.push_back(std::make_unique<detail::TileCoder>(shift_));
}

ScreenEncoder::~ScreenEncoder() = default;
ScreenEncoder::ScreenEncoder(ScreenEncoder&&) noexcept = default;
ScreenEncoder& ScreenEncoder::operator=(ScreenEncoder&&) noexcept = default;

void ScreenEncoder::reset() {
  retained_size_ = 0;
  width_ = 0;
  height_ = 0;
}

void ScreenEncoder::set_level(std::uint8_t level) { level_ = std::min<std::uint8_t>(level, 10); }

std::size_t ScreenEncoder::threads() const { return coders_.size(); }

std::expected<EncodedFrame, CodecError> ScreenEncoder::encode(const tavrik_pal::frame::Frame& frame) {
  const auto started = std::chrono::steady_clock::now();
  // Whatever fails, the next frame starts again from a key frame: the receiver's picture and ours
  // must never part.
  auto refuse = [this](CodecError error) -> std::expected<EncodedFrame, CodecError> {
    reset();
    return std::unexpected(std::move(error));
  };

  if (frame.format != PixelFormat::Bgra8 && frame.format != PixelFormat::Rgba8) {
    return refuse(CodecError::UnsupportedFormat{"only BGRA8 and RGBA8 are supported"});
  }
  const auto* cpu = frame.storage.cpu();
  if (!cpu) return refuse(CodecError::UnsupportedFormat{"GPU frames must be downloaded before this codec can read them"});

  const std::uint32_t width = frame.area.width, height = frame.area.height;
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return refuse(CodecError::Malformed{"surface", fmt::format("{}x{} is outside the supported range", width, height)});
  }
  if (std::uint64_t{width} * height > kMaxPixels) {
    // No viewer would paint it: refuse here rather than send frames that are refused there.
    return refuse(CodecError::Malformed{"surface", fmt::format("{}x{} exceeds the supported maximum", width, height)});
  }

  const bool key = retained_size_ == 0 || width != width_ || height != height_;
  const std::vector<Tile> tiles =
      tiles_for(key ? tavrik_pal::frame::DamageSet::whole_frame() : frame.damage, width, height, shift_);

  // Every row the tiles read must lie inside the frame's bytes; checked before anything changes.
  const std::vector<std::uint8_t>& bytes = cpu->bytes;
  const std::uint64_t stride = cpu->stride;
  for (const Tile& t : tiles) {
    const auto row_end = [&](std::uint32_t r) {
      return static_cast<unsigned __int128>(t.y + r) * stride + (std::uint64_t{t.x} + t.width) * 4;
    };
    if (row_end(t.height - 1) <= bytes.size()) continue;
    std::uint32_t r = 0;
    while (row_end(r) <= bytes.size()) ++r;
    const unsigned __int128 end = row_end(r);
    const std::uint64_t shown = end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(end);
    return refuse(CodecError::Malformed{
        "surface", fmt::format("tile at ({},{}) needs byte {} of a {}-byte surface", t.x, t.y, shown, bytes.size())});
  }

  if (key) {
    // Every tile of a key frame is copied in, so the picture needs no clearing.
    const std::size_t size = std::size_t{width} * height * 4;
    if (retained_capacity_ < size) {
      retained_.reset();  // give the old picture back before taking the new one
      retained_.reset(new std::uint8_t[size]);
      retained_capacity_ = size;
    }
    retained_size_ = size;
    width_ = width;
    height_ = height;
  }

  const detail::TileSource source{bytes.data(), stride, retained_.get(), std::size_t{width} * 4, key, level_};
  code_tiles(tiles, source);

  // The frame: its head, then every record in tile order, wherever it was coded.
  detail::TileCounts counts;
  std::size_t length = kFrameHead;
  for (const auto& coder : coders_) counts += coder->counts();
  for (std::size_t i = 0; i < tiles.size(); ++i) length += placed_[i].length;
  EncodedFrame result;
  result.sequence = frame.sequence;
  result.bytes.resize(length);
  std::uint8_t* head = result.bytes.data();
  std::memcpy(head, kMagic.data(), 4);
  tavrik_base::store_le16(head + 4, static_cast<std::uint16_t>(width));
  tavrik_base::store_le16(head + 6, static_cast<std::uint16_t>(height));
  head[8] = key ? kKeyFrameFlag : 0;
  head[9] = shift_;
  tavrik_base::store_le32(head + 10, static_cast<std::uint32_t>(counts.tiles));
  tavrik_base::store_le16(head + 14, 0);
  // Records were coded into buffers kept between calls (deflate writes straight into them, which a
  // caller-owned vector cannot offer without zero-filling); the caller gets its own copy.
  std::uint8_t* at = head + kFrameHead;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const detail::Placed& p = placed_[i];
    if (p.length == 0) continue;
    std::memcpy(at, coders_[p.coder]->output() + p.offset, p.length);
    at += p.length;
  }
  result.tiles = counts.tiles;
  result.solid = counts.solid;
  result.palette16 = counts.palette16;
  result.palette256 = counts.palette256;
  result.raw = counts.raw;
  result.skipped = counts.skipped;
  result.raw_bytes = counts.raw_bytes;
  result.wire_bytes = length;

  const auto took = std::chrono::steady_clock::now() - started;
  result.encode_micros =
      took.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count())
                       : 0;

  totals_.tiles += result.tiles;
  totals_.solid += result.solid;
  totals_.palette16 += result.palette16;
  totals_.palette256 += result.palette256;
  totals_.raw += result.raw;
  totals_.skipped += result.skipped;
  totals_.raw_bytes += result.raw_bytes;
  totals_.wire_bytes += result.wire_bytes;
  totals_.encode_micros += result.encode_micros;
  return result;
}

void ScreenEncoder::code_tiles(const std::vector<Tile>& tiles, const detail::TileSource& source) {
  placed_.resize(tiles.size());
  for (const auto& coder : coders_) coder->begin();
  if (!pool_ || tiles.size() < kTilesWorthSharing) {
    detail::TileCoder& coder = *coders_[0];
    for (std::size_t i = 0; i < tiles.size(); ++i) placed_[i] = coder.code(tiles[i], source);
    return;
  }
  // Compressors are made here, so that a failure to make one is this thread's.
  for (const auto& coder : coders_) {
    coder->prepare(source.level);
    coder->prepare(1);
  }
  // Each thread takes the next tile; slow raw tiles and quick solid ones even out that way.
  std::atomic<std::size_t> next{0};
  pool_->run([&](std::size_t lane) {
    detail::TileCoder& coder = *coders_[lane];
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < tiles.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      detail::Placed placed = coder.code(tiles[i], source);
      placed.coder = lane;
      placed_[i] = placed;
    }
  });
}

}  // namespace tavrik_codec::encode

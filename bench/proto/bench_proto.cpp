// How fast received bytes become messages, and what the send scheduler costs per frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/scheduler.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace tavrik_proto;
namespace pal = tavrik_pal::input;

constexpr std::size_t kBlock = 65'536;  // what the link reads from the transport at a time

// A received stream of `count` copies of one frame.
std::vector<std::uint8_t> stream_of(const scheduler::Outgoing& frame, std::size_t count) {
  std::vector<std::uint8_t> one;
  frame.write_to(one);
  std::vector<std::uint8_t> out;
  out.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Feeds the stream in transport-sized blocks, cutting (and optionally decoding) every frame.
template <bool Decode>
std::size_t consume(const std::vector<std::uint8_t>& stream) {
  session::FrameReader reader;
  std::size_t frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += kBlock) {
    reader.push_bytes(std::span(stream).subspan(at, std::min(kBlock, stream.size() - at)));
    while (true) {
      auto next = reader.next_frame();
      if (!next || !*next) break;
      if constexpr (Decode) {
        auto in = session::decode(std::move(**next));
        benchmark::DoNotOptimize(in);
      } else {
        benchmark::DoNotOptimize(**next);
      }
      ++frames;
    }
  }
  return frames;
}

// A button press at a position: 20 bytes on the wire (8-byte header, 12-byte payload), the size of
// the Input channel's everyday traffic.
template <bool Decode>
void BM_InputFrames(benchmark::State& state) {
  auto move = *session::frame_input(pal::InputMessage::Event{
      pal::InputEvent::PointerButton{pal::PointerButton::Left, pal::KeyState::Down, pal::PointerPosition::Absolute{640, 360}}});
  const std::size_t count = 100'000;
  auto stream = stream_of(move, count);
  for (auto _ : state) benchmark::DoNotOptimize(consume<Decode>(stream));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frame_bytes"] = static_cast<double>(move.cost());
}
BENCHMARK(BM_InputFrames<false>)->Name("FrameReader/input_20_byte_frames/cut");
BENCHMARK(BM_InputFrames<true>)->Name("FrameReader/input_20_byte_frames/cut_and_decode");

template <bool Decode>
void BM_VideoFrames(benchmark::State& state) {
  auto picture = session::frame_video({1, 100, video::Codec::Tsc1, true}, std::vector<std::uint8_t>(1 << 20, 0x42));
  const std::size_t count = 32;
  auto stream = stream_of(picture, count);
  for (auto _ : state) benchmark::DoNotOptimize(consume<Decode>(stream));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_VideoFrames<false>)->Name("FrameReader/video_1MiB_frames/cut");
BENCHMARK(BM_VideoFrames<true>)->Name("FrameReader/video_1MiB_frames/cut_and_decode");

scheduler::Outgoing tunnel_frame(std::uint16_t id, std::size_t bytes) {
  return scheduler::Outgoing(wire::Channel::Tunnel(id), 3, 0, std::vector<std::uint8_t>(bytes));
}

// A long session: `tunnels` tunnel queues have been used, 4 of them carry data now, beside
// video and file chunks. One push and one pop per iteration.
void BM_SchedulerPopIdleTunnels(benchmark::State& state) {
  const auto tunnels = static_cast<std::uint16_t>(state.range(0));
  scheduler::Scheduler s;
  for (std::uint16_t id = 0; id < tunnels; ++id) s.push_frame(tunnel_frame(id, 16));
  while (s.pop()) {
  }
  std::vector<std::uint16_t> active;
  for (std::uint16_t i = 0; i < 4 && i < tunnels; ++i) active.push_back(static_cast<std::uint16_t>(tunnels - 1 - i * (tunnels / 4)));
  // Keep every queue in use stocked, so each pop has a real choice to make.
  for (auto id : active) for (int i = 0; i < 8; ++i) s.push_frame(tunnel_frame(id, 1400));
  for (int i = 0; i < 3; ++i) s.push_frame(session::frame_video({1, 0, video::Codec::Tsc1, true}, std::vector<std::uint8_t>(30'000)));
  std::size_t turn = 0;
  for (auto _ : state) {
    auto frame = s.pop();
    benchmark::DoNotOptimize(frame);
    if (frame->channel.kind == wire::ChannelKind::Video) {
      s.push_frame(session::frame_video({1, 0, video::Codec::Tsc1, true}, std::move(frame->body)));
    } else {
      s.push_frame(tunnel_frame(active[turn++ % active.size()], 1400));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerPopIdleTunnels)->Arg(1)->Arg(100)->Arg(10'000);

// Every one of `tunnels` queues holds data: the round robin itself has that many queues to serve.
void BM_SchedulerPopBusyTunnels(benchmark::State& state) {
  const auto tunnels = static_cast<std::uint16_t>(state.range(0));
  scheduler::Scheduler s;
  for (std::uint16_t id = 0; id < tunnels; ++id) s.push_frame(tunnel_frame(id, 1400));
  for (auto _ : state) {
    auto frame = s.pop();
    benchmark::DoNotOptimize(frame);
    s.push_frame(std::move(*frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerPopBusyTunnels)->Arg(1)->Arg(100)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();

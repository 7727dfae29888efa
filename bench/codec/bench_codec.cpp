// The screen codec on real screen content: key frames at levels 1 and 9 and decoding for each
// screenshot, key frames at level 1 on a pool of threads (as many as this process may run on, at
// most 4: run under `taskset -c 0-1` for two cores), delta frames along a scrolling page, and on
// the same pixels whole-frame libdeflate (levels 1 and 6, compress and inflate), PNG at libpng's
// default level, QOI and a plain copy. A summary at the end compares the sums the codec is aimed at.
//
// Then the host's side of a picture stream from the synthetic display at 60 frames a second: the
// capture pipeline and a pooled encoder for three seconds, with delivered pictures handed back to
// the capturer for reuse and without; "cores" is the processor time the whole process used per
// second of wall-clock time.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-pal/null_backend.hpp"
#include "tavrik-pal/pipeline.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Frame;

// Pixels of one screenshot, four bytes a pixel in blue, green, red, alpha order, with rows packed
// and no padding, as load fills them.
struct Picture {
  std::uint32_t width = 0, height = 0;
  Bytes bgra;
};

// Reads a PNG from the test-data screens directory into BGRA. Any failure prints libpng's message
// and ends the process with status 1, so every benchmark can count on its picture having loaded.
Picture load(const std::string& file) {
  const std::string path = std::string(TAVRIK_TESTDATA_DIR) + "/screens/" + file;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::fprintf(stderr, "%s could not be read: %s\n", path.c_str(), image.message);
    std::exit(1);
  }
  // The format has to be set before PNG_IMAGE_SIZE, which sizes the buffer from it: 4 bytes a
  // pixel, so a 1920 by 1080 screen takes 8,294,400 bytes.
  image.format = PNG_FORMAT_BGRA;
  Picture p{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 lets libpng use the packed stride of width times 4, which matches the buffer
  // sized above.
  if (!png_image_finish_read(&image, nullptr, p.bgra.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s could not be decoded: %s\n", path.c_str(), image.message);
    std::exit(1);
  }
  return p;
}

// Wraps a picture as a captured frame whose damage covers the whole frame, so the encoder is
// handed every pixel. The sequence argument lets a series of frames count upward.
Frame frame_of(const Picture& p, std::uint64_t sequence = 1) {
  Frame f;
  // The width is widened to 64 bits before it is multiplied; a 1920-pixel row gives a stride of
  // 7680 bytes.
  f.storage = tavrik_pal::frame::FrameStorage::Cpu{p.bgra, std::uint64_t{p.width} * 4};
  f.damage = DamageSet::whole_frame();
  f.area = {0, 0, p.width, p.height};
  f.sequence = sequence;
  return f;
}

// ---- the codec ----

double process_cpu_seconds() {
  // User plus system time of every thread in the process, at microsecond resolution. A pooled
  // encoder's workers are counted along with the thread that runs the loop.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times one whole-frame encode per iteration; bytes keeps the size from the last iteration.
void key_frame(benchmark::State& state, const Picture* p, int level, std::size_t threads) {
  const Frame f = frame_of(*p);
  tavrik_codec::encode::ScreenEncoder encoder(6, static_cast<std::uint8_t>(level), threads);
  std::size_t bytes = 0;
  // This is read before the loop and again after it. kAvgIterations divides the difference by the
  // iteration count, giving processor milliseconds per encode over all threads: 120 ms over 40
  // iterations shows as 3.
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    // Every iteration starts from a reset encoder, so each timed encode is the first frame that
    // encoder sees and not a repeat of the frame before.
    encoder.reset();
    auto encoded = encoder.encode(f);
    bytes = encoded->bytes.size();
    benchmark::DoNotOptimize(encoded->bytes.data());
  }
  // Processor time of every thread, where the CPU column counts only this one.
  state.counters["cpu_ms_all_threads"] =
      benchmark::Counter((process_cpu_seconds() - cpu_before) * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(bytes);
  // A fixed 510 is counted per iteration. kIsIterationInvariantRate multiplies it by the iteration
  // count and divides by the elapsed time, which comes to 510 divided by the time of one encode.
  state.counters["tiles/s"] = benchmark::Counter(510, benchmark::Counter::kIsIterationInvariantRate);
  // The thread count the encoder itself reports, to be read against the threads argument passed
  // in.
  state.counters["threads"] = static_cast<double>(encoder.threads());
}

// Encodes the picture once, outside the timing, then decodes that same stream in every iteration;
// bytes is the size of that stream.
void decode(benchmark::State& state, const Picture* p) {
  tavrik_codec::encode::ScreenEncoder encoder;
  const Bytes frame = encoder.encode(frame_of(*p))->bytes;
  tavrik_codec::decode::ScreenDecoder decoder;
  for (auto _ : state) {
    auto stats = decoder.decode(frame);
    benchmark::DoNotOptimize(stats);
  }
  state.counters["bytes"] = static_cast<double>(frame.size());
}

// The windows of the tall page: rows [40k, 40k + 1080).
std::vector<Picture> scroll_windows(const Picture& tall) {
  // Cuts the tall page into 1080-row windows whose tops step by 40 rows. A 1200-row page gives
  // tops 0, 40, 80 and 120, which makes four windows. main takes the first window, so the tall
  // screenshot must be at least 1080 rows.
  std::vector<Picture> windows;
  const std::size_t row = std::size_t{tall.width} * 4;
  for (std::uint32_t top = 0; top + 1080 <= tall.height; top += 40) {
    // row is a size_t, so top times row is computed in size_t and does not wrap on tall pages.
    Picture w{tall.width, 1080, Bytes(tall.bgra.begin() + top * row, tall.bgra.begin() + (top + 1080) * row)};
    windows.push_back(std::move(w));
  }
  return windows;
}

// One delta frame per iteration: the next window against the one before (whole-frame damage, as a
// capturer reports a scroll).
void scroll_delta(benchmark::State& state, const std::vector<Picture>* windows, int level) {
  // Sequences start at 1 and follow the window order, so consecutive frames differ by one 40-row
  // scroll.
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < windows->size(); ++i) frames.push_back(frame_of((*windows)[i], i + 1));
  // The first window is encoded before the loop, untimed, which leaves the encoder holding a
  // previous frame, so the first timed encode is already a delta.
  tavrik_codec::encode::ScreenEncoder encoder(6, static_cast<std::uint8_t>(level));
  (void)encoder.encode(frames[0]);
  std::size_t next = 1, total = 0, count = 0;
  for (auto _ : state) {
    auto encoded = encoder.encode(frames[next]);
    // total and count give the mean delta size over every timed frame, including the larger frame
    // at the wrap.
    total += encoded->bytes.size();
    ++count;
    next = next + 1 == frames.size() ? 1 : next + 1;  // 80 → 1 is one more (large) scroll
  }
  state.counters["bytes"] = static_cast<double>(total) / static_cast<double>(count);
}

// Encodes the whole scroll once, in order. The loop then decodes the streams from index 1 on,
// after an untimed decode of the key frame at index 0.
void scroll_decode(benchmark::State& state, const std::vector<Picture>* windows) {
  tavrik_codec::encode::ScreenEncoder encoder;
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < windows->size(); ++i) frames.push_back(encoder.encode(frame_of((*windows)[i], i + 1))->bytes);
  // This extra stream is window 1 coded right after the last window, as the encoder bench codes
  // its wrap. The loop below cycles over the indices from 1 up to this one.
  frames.push_back(encoder.encode(frame_of((*windows)[1], 99))->bytes);  // wraps as the encoder bench does
  tavrik_codec::decode::ScreenDecoder decoder;
  (void)decoder.decode(frames[0]);
  std::size_t next = 1;
  for (auto _ : state) {
    auto stats = decoder.decode(frames[next]);
    benchmark::DoNotOptimize(stats);
    next = next + 1 == frames.size() ? 1 : next + 1;
  }
}

// ---- the host's side at 60 frames a second ----

void host_stream(benchmark::State& state, bool recycle) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  tavrik_pal::capture::CaptureConfig config;
  config.max_fps = 60;
  // cpu, wall and the counts add up across iterations. Each counter is a total divided by the
  // summed wall time, so with one iteration fps is the frames delivered over about three seconds.
  double cpu = 0, wall = 0;
  std::uint64_t frames = 0, encode_micros = 0, captured = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto started = Clock::now();
    {
      // The pipeline and the encoder live in this scope, so stopping and destroying them falls
      // within the wall and processor time measured for the iteration.
      auto pipeline = tavrik_pal::pipeline::CapturePipeline::start(
          std::make_unique<tavrik_pal::backend::null::NullCapturer>(), {"null:display:0"}, config);
      if (!pipeline) {
        // A pipeline that fails to start marks the run as an error with its message and leaves the
        // counters unset.
        state.SkipWithError(pipeline.error().text().c_str());
        return;
      }
      // Level 1 on the suggested thread count, the same pool size that main reports for the
      // key-frame benches.
      tavrik_codec::encode::ScreenEncoder encoder(6, 1, tavrik_codec::encode::suggested_threads());
      while (Clock::now() - started < 3s) {
        // Waits up to 100 ms for an event. Timeouts and any event other than a delivered frame go
        // to the continue below, so the three-second limit is checked again after each wait.
        auto event = pipeline->next_event(100ms);
        auto* delivered = event.as<tavrik_pal::pipeline::PipelineEvent::Frame>();
        if (delivered == nullptr) continue;
        auto encoded = encoder.encode(delivered->frame);
        benchmark::DoNotOptimize(encoded);
        ++frames;
        // With recycle set, the delivered picture goes back to the pipeline after encoding.
        // Otherwise it stays in the event, which ends with this pass of the loop.
        if (recycle) pipeline->recycle(std::move(delivered->frame));
      }
      encode_micros += encoder.totals().encode_micros;
      // Read before the pipeline goes out of scope; the summary shows these captures beside the
      // delivered frames.
      captured += pipeline->stats().captured.load();
    }
    wall += std::chrono::duration<double>(Clock::now() - started).count();
    cpu += process_cpu_seconds() - cpu_before;
  }
  state.counters["cores"] = cpu / wall;
  state.counters["fps"] = static_cast<double>(frames) / wall;
  state.counters["captured/s"] = static_cast<double>(captured) / wall;
  // A run with no delivered frames reports 0 instead of dividing by zero.
  state.counters["encode_us"] = frames ? static_cast<double>(encode_micros) / static_cast<double>(frames) : 0;
}

// ---- the same pixels through other means ----

void whole_deflate(benchmark::State& state, const Picture* p, int level) {
  // The bound is the worst case for this input size, so the single output buffer always fits. size
  // keeps the compressed length from the last iteration.
  auto* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, p->bgra.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = libdeflate_deflate_compress(c, p->bgra.data(), p->bgra.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  state.counters["bytes"] = static_cast<double>(size);
}

void whole_inflate(benchmark::State& state, const Picture* p, int level) {
  // The stream is compressed once at the given level and trimmed to its real length; only
  // decompression into a buffer of the original size is timed.
  auto* c = libdeflate_alloc_compressor(level);
  Bytes packed(libdeflate_deflate_compress_bound(c, p->bgra.size()));
  packed.resize(libdeflate_deflate_compress(c, p->bgra.data(), p->bgra.size(), packed.data(), packed.size()));
  libdeflate_free_compressor(c);
  auto* d = libdeflate_alloc_decompressor();
  Bytes out(p->bgra.size());
  for (auto _ : state) {
    auto result = libdeflate_deflate_decompress(d, packed.data(), packed.size(), out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(result);
  }
  libdeflate_free_decompressor(d);
}

void png_encode(benchmark::State& state, const Picture* p) {
  std::size_t size = 0;
  for (auto _ : state) {
    // Each iteration sets up a fresh png_image, asks libpng for the encoded size, allocates that
    // much and writes into it, so the query, the allocation and the write are all timed.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p->width;
    image.height = p->height;
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t bytes = 0;
    png_image_write_get_memory_size(image, bytes, 0, p->bgra.data(), 0, nullptr);
    Bytes out(bytes);
    // bytes goes in as the buffer's size and comes out as the length written, which size keeps.
    png_image_write_to_memory(&image, out.data(), &bytes, 0, p->bgra.data(), 0, nullptr);
    size = bytes;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void png_decode(benchmark::State& state, const Picture* p) {
  // The PNG is made once before the loop, the same way png_encode makes it, and trimmed to the
  // length actually written.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p->width;
  image.height = p->height;
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t bytes = 0;
  png_image_write_get_memory_size(image, bytes, 0, p->bgra.data(), 0, nullptr);
  Bytes packed(bytes);
  png_image_write_to_memory(&image, packed.data(), &bytes, 0, p->bgra.data(), 0, nullptr);
  packed.resize(bytes);
  Bytes out(p->bgra.size());
  for (auto _ : state) {
    // A fresh png_image in each iteration reads the stored PNG from memory back into BGRA, into
    // the one output buffer.
    png_image in{};
    in.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&in, packed.data(), packed.size());
    in.format = PNG_FORMAT_BGRA;
    png_image_finish_read(&in, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}

// QOI reads the bytes as RGBA; blue and red trade places, which changes neither its speed nor size.
void qoi_encode_bench(benchmark::State& state, const Picture* p) {
  // Four channels and the sRGB tag. qoi_encode returns a malloc'd buffer and writes its length to
  // size; the buffer is freed in every iteration, so each allocation is part of the timing.
  const qoi_desc desc{p->width, p->height, 4, QOI_SRGB};
  int size = 0;
  for (auto _ : state) {
    void* out = qoi_encode(p->bgra.data(), &desc, &size);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.counters["bytes"] = size;
}

void qoi_decode_bench(benchmark::State& state, const Picture* p) {
  const qoi_desc desc{p->width, p->height, 4, QOI_SRGB};
  int size = 0;
  // Encoded once. Each iteration decodes it, asking for four channels, and frees the result; the
  // packed stream is freed after the loop.
  void* packed = qoi_encode(p->bgra.data(), &desc, &size);
  for (auto _ : state) {
    qoi_desc got{};
    void* out = qoi_decode(packed, size, &got, 4);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  std::free(packed);
}

void plain_copy(benchmark::State& state, const Picture* p) {
  // The baseline that every other figure is read against: one memcpy of the picture per iteration,
  // with ClobberMemory so the copy counts as used.
  Bytes out(p->bgra.size());
  for (auto _ : state) {
    std::memcpy(out.data(), p->bgra.data(), p->bgra.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(p->bgra.size());
}

// Keeps each run's time per iteration so that the summary can add them up.
std::string fmt_number(double v) {
  // Two decimals below 10 and one from 10 up: 3.456 prints as 3.46 and 16.66 as 16.7.
  char text[32];
  std::snprintf(text, sizeof text, v < 10 ? "%.2f" : "%.1f", v);
  return text;
}

// "1 thread" for one, and the plural for any other count, 0 included.
std::string fmt_threads(std::size_t n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

class SummingReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps figures from iteration runs only, skipping the aggregates that repetitions add, then
  // prints the runs as the plain console reporter would.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string& name = run.run_name.function_name;  // without "/real_time" and the like
      // A later run under the same name replaces the earlier figures.
      micros[name] = run.GetAdjustedRealTime() * 1e-3;          // the benches report in ns
      auto bytes = run.counters.find("bytes");
      if (bytes != run.counters.end()) sizes[name] = bytes->second.value;
      // Every counter is kept under the run's name, which is how the summary finds
      // cpu_ms_all_threads and the host figures.
      for (const auto& [counter, value] : run.counters) counters[name][counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by registration name, such as "codec-key-L1/term-man"; sizes holds only the runs that
  // report a bytes counter.
  std::map<std::string, double> micros, sizes;
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace

int main(int argc, char** argv) {
  const char* screens[] = {"web-std-all.png", "web-book-ownership.png", "web-cargo-index.png", "term-man.png"};
  // Static and filled before any address is taken, so the pointers registered below stay valid
  // while the benchmarks run, and no later push_back moves them.
  static std::vector<Picture> pictures;
  for (const char* s : screens) pictures.push_back(load(s));
  static const std::vector<Picture> windows = scroll_windows(load("tall-book-strings.png"));

  const std::size_t pool = tavrik_codec::encode::suggested_threads();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Drops the four characters of ".png", so "term-man.png" becomes "term-man", the suffix every
    // registration and the summary use.
    const std::string name = std::string(screens[i]).substr(0, std::string(screens[i]).size() - 4);
    const Picture* p = &pictures[i];
    benchmark::RegisterBenchmark(("codec-key-L1/" + name).c_str(), key_frame, p, 1, 1);
    // Real time for the pool, since Google Benchmark's CPU column counts only the calling thread
    // and would leave out the workers.
    benchmark::RegisterBenchmark(("codec-key-L1-pool/" + name).c_str(), key_frame, p, 1, pool)->UseRealTime();
    benchmark::RegisterBenchmark(("codec-key-L9/" + name).c_str(), key_frame, p, 9, 1);
    benchmark::RegisterBenchmark(("codec-decode/" + name).c_str(), decode, p);
    benchmark::RegisterBenchmark(("libdeflate-L1/" + name).c_str(), whole_deflate, p, 1);
    benchmark::RegisterBenchmark(("libdeflate-L1-inflate/" + name).c_str(), whole_inflate, p, 1);
    benchmark::RegisterBenchmark(("libdeflate-L6/" + name).c_str(), whole_deflate, p, 6);
    benchmark::RegisterBenchmark(("libdeflate-L6-inflate/" + name).c_str(), whole_inflate, p, 6);
    benchmark::RegisterBenchmark(("png/" + name).c_str(), png_encode, p);
    benchmark::RegisterBenchmark(("png-decode/" + name).c_str(), png_decode, p);
    benchmark::RegisterBenchmark(("qoi/" + name).c_str(), qoi_encode_bench, p);
    benchmark::RegisterBenchmark(("qoi-decode/" + name).c_str(), qoi_decode_bench, p);
    benchmark::RegisterBenchmark(("copy/" + name).c_str(), plain_copy, p);
  }
  const Picture* first_window = &windows[0];
  benchmark::RegisterBenchmark("codec-key-L1/scroll", key_frame, first_window, 1, 1);
  benchmark::RegisterBenchmark("codec-key-L1-pool/scroll", key_frame, first_window, 1, pool)->UseRealTime();
  benchmark::RegisterBenchmark("codec-key-L9/scroll", key_frame, first_window, 9, 1);
  benchmark::RegisterBenchmark("codec-delta-L1/scroll", scroll_delta, &windows, 1);
  benchmark::RegisterBenchmark("codec-delta-L9/scroll", scroll_delta, &windows, 9);
  benchmark::RegisterBenchmark("codec-decode-delta/scroll", scroll_decode, &windows);
  benchmark::RegisterBenchmark("libdeflate-L1/scroll", whole_deflate, first_window, 1);
  benchmark::RegisterBenchmark("libdeflate-L1-inflate/scroll", whole_inflate, first_window, 1);
  benchmark::RegisterBenchmark("libdeflate-L6/scroll", whole_deflate, first_window, 6);
  benchmark::RegisterBenchmark("libdeflate-L6-inflate/scroll", whole_inflate, first_window, 6);
  benchmark::RegisterBenchmark("png/scroll", png_encode, first_window);
  benchmark::RegisterBenchmark("png-decode/scroll", png_decode, first_window);
  benchmark::RegisterBenchmark("qoi/scroll", qoi_encode_bench, first_window);
  benchmark::RegisterBenchmark("qoi-decode/scroll", qoi_decode_bench, first_window);
  benchmark::RegisterBenchmark("copy/scroll", plain_copy, first_window);
  // One iteration each, of about three seconds, timed by the wall clock.
  benchmark::RegisterBenchmark("host-60fps/reused-pictures", host_stream, true)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("host-60fps/fresh-pictures", host_stream, false)->Iterations(1)->UseRealTime();

  // Called after registration so that command-line filters such as --benchmark_filter apply to
  // every bench above; runs that are filtered out show as "-" in the summary.
  benchmark::Initialize(&argc, argv);
  SummingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One line per picture with the figures side by side (milliseconds and KiB).
  auto ms = [&](const std::string& k) {
    // Keys that are missing, from filtered or skipped runs, print as "-" and the table still
    // prints.
    auto it = reporter.micros.find(k);
    return it == reporter.micros.end() ? std::string("-") : fmt_number(it->second / 1000.0);
  };
  auto kib = [&](const std::string& k) {
    auto it = reporter.sizes.find(k);
    return it == reporter.sizes.end() ? std::string("-") : fmt_number(it->second / 1024.0);
  };
  std::vector<std::string> names;
  for (const char* s : screens) names.push_back(std::string(s).substr(0, std::string(s).size() - 4));
  // The scroll row reads the first window's figures, the delta runs and the delta-decode run.
  names.push_back("scroll");
  std::printf("\n%-20s %15s %15s %15s %7s | %15s %7s | %15s %7s | %15s %7s | %15s %7s | %6s\n", "milliseconds / KiB",
              "key-L1", "key-L9", "delta-L1", "decode", "deflate-L1", "inflate", "deflate-L6", "inflate", "png",
              "decode", "qoi", "decode", "copy");
  for (const std::string& n : names) {
    auto pair = [&](const std::string& k) { return ms(k + "/" + n) + " " + kib(k + "/" + n); };
    // The scroll row's decode column is delta decoding; each screenshot's column is key-frame
    // decoding.
    const std::string decode_key = n == "scroll" ? "codec-decode-delta/scroll" : "codec-decode/" + n;
    std::printf("%-20s %15s %15s %15s %7s | %15s %7s | %15s %7s | %15s %7s | %15s %7s | %6s\n", n.c_str(),
                pair("codec-key-L1").c_str(), pair("codec-key-L9").c_str(), pair("codec-delta-L1").c_str(),
                ms(decode_key).c_str(), pair("libdeflate-L1").c_str(), ms("libdeflate-L1-inflate/" + n).c_str(),
                pair("libdeflate-L6").c_str(), ms("libdeflate-L6-inflate/" + n).c_str(), pair("png").c_str(),
                ms("png-decode/" + n).c_str(), pair("qoi").c_str(), ms("qoi-decode/" + n).c_str(),
                ms("copy/" + n).c_str());
  }

  // The aims: key frames at level 1 no slower in sum than whole-frame level 1; decoding within 2×
  // of inflating that stream.
  auto sum = [&](const std::map<std::string, double>& m, const std::string& prefix) {
    // Adds up the four screenshots only, leaving out the final "scroll" name. A screenshot missing
    // from the map makes the sum -1, which ratio then declines to print.
    double total = 0;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      auto it = m.find(prefix + "/" + names[i]);
      if (it == m.end()) return -1.0;
      total += it->second;
    }
    return total;
  };
  auto ratio = [&](const char* what, double a, double b, const char* unit) {
    // Printed only when both sums exist and the second is above zero: 40000 us against 50000 us
    // prints 0.80.
    if (a >= 0 && b > 0) std::printf("  %-34s %10.0f %s vs %10.0f %s: %.2f\n", what, a, unit, b, unit, a / b);
  };
  std::printf("\nsummed over the four screens:\n");
  ratio("key L1 encode vs libdeflate L1", sum(reporter.micros, "codec-key-L1"), sum(reporter.micros, "libdeflate-L1"),
        "us");
  ratio("key L1 size vs libdeflate L1", sum(reporter.sizes, "codec-key-L1"), sum(reporter.sizes, "libdeflate-L1"),
        "B ");
  ratio("decode vs libdeflate L1 inflate", sum(reporter.micros, "codec-decode"),
        sum(reporter.micros, "libdeflate-L1-inflate"), "us");

  // A key frame (and a scroll, which is coded like one) against the 16.7 ms of a 60 fps stream.
  std::printf("\nkey frames at level 1, milliseconds of wall-clock time and (in brackets) of processor time\n"
              "over all threads; a frame of a 60 fps stream has 16.7:\n");
  // Beside each, the processor time of all its threads: on a busy machine the wall-clock time
  // grows with everything else that runs, the processor time much less.
  auto cpu_of = [&](const std::string& k) {
    // operator[] adds an empty map for names that never ran, and those names then show as "-".
    auto& c = reporter.counters[k];
    auto it = c.find("cpu_ms_all_threads");
    return it == c.end() ? std::string("-") : fmt_number(it->second);
  };
  std::printf("  %-20s %18s %18s %14s\n", "", "1 thread (cpu)", (fmt_threads(pool) + " (cpu)").c_str(),
              "libdeflate L1");
  for (const std::string& n : names) {
    std::printf("  %-20s %8s (%7s) %8s (%7s) %14s\n", n.c_str(), ms("codec-key-L1/" + n).c_str(),
                cpu_of("codec-key-L1/" + n).c_str(), ms("codec-key-L1-pool/" + n).c_str(),
                cpu_of("codec-key-L1-pool/" + n).c_str(), ms("libdeflate-L1/" + n).c_str());
  }
  std::printf("\nthe host's side at 60 fps of the synthetic display (capture pipeline, encoder on %s):\n",
              fmt_threads(pool).c_str());
  // A variant that was filtered out has no counters and is left out of these lines.
  for (const char* variant : {"reused-pictures", "fresh-pictures"}) {
    auto it = reporter.counters.find(std::string("host-60fps/") + variant);
    if (it == reporter.counters.end()) continue;
    auto& c = it->second;
    std::printf("  %-16s %5.3f cores, %5.1f frames delivered a second, %7.1f pictures captured a second, "
                "%6.0f us encoding a frame\n",
                variant, c["cores"], c["fps"], c["captured/s"], c["encode_us"]);
  }
  // Shutdown releases the library's state once the summary has printed.
  benchmark::Shutdown();
  return 0;
}

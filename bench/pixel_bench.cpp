// Throughput of every pixel conversion on a 1920 x 1080 frame of random
// pixels: source megabytes per second and megapixels per second.
// Usage: pixel_bench [seconds per conversion, default 0.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "pixel/rgbtorgb.h"

namespace {

// kCount is 2073600 pixels; every table entry converts one whole frame of that size.
constexpr uint32_t kWidth = 1920, kHeight = 1080, kCount = kWidth * kHeight;

// One table row. The run pointer takes only source and destination, so the differing trailing
// arguments of the conversions are fixed inside each lambda.
struct Bench {
  const char* name;
  // Used only to turn pixels into megabytes; it is a double because I420 averages 1.5 bytes per
  // pixel.
  double srcBytesPerPixel;
  // A plain function pointer, to which a lambda converts only if it captures nothing; entries can
  // therefore use the constants above but no local variables.
  void (*run)(const unsigned char* s, unsigned char* d);
};

// The size argument is the pixel count, except for the two conversions from YUY2, which get 2 *
// kCount = 4147200, the byte size of such a frame. A new entry must fit buffers of four bytes per
// pixel on both sides.
const Bench kBenches[] = {
    {"Convert15To24Frame", 2, [](auto s, auto d) { Convert15To24Frame(s, d, kCount, false); }},
    {"Convert16To24Frame", 2, [](auto s, auto d) { Convert16To24Frame(s, d, kCount, true); }},
    {"Convert15To32Frame", 2, [](auto s, auto d) { Convert15To32Frame(s, d, kCount, false); }},
    {"Convert16To32Frame", 2, [](auto s, auto d) { Convert16To32Frame(s, d, kCount, true); }},
    {"Convert32To24Frame", 4, [](auto s, auto d) { Convert32To24Frame(s, d, kCount); }},
    {"Convert24To16Frame", 3, [](auto s, auto d) { Convert24To16Frame(s, d, kCount, kWidth); }},
    {"Convert32To16Frame", 4, [](auto s, auto d) { Convert32To16Frame(s, d, kCount, kWidth); }},
    {"Convert24To15Frame", 3, [](auto s, auto d) { Convert24To15Frame(s, d, kCount, kWidth); }},
    {"Convert32To15Frame", 4, [](auto s, auto d) { Convert32To15Frame(s, d, kCount, kWidth); }},
    {"Convert24To8Frame", 3,
     [](auto s, auto d) { Convert24To8Frame(s, d, kCount, kWidth, false); }},
    {"Convert_I420To24Frame", 1.5,
     [](auto s, auto d) { Convert_I420To24Frame(s, d, kCount, kWidth, false); }},
    {"Convert_I420To32Frame", 1.5,
     [](auto s, auto d) { Convert_I420To32Frame(s, d, kCount, kWidth, false); }},
    {"Convert_YUY2To24Frame", 2,
     [](auto s, auto d) { Convert_YUY2To24Frame(s, d, 2 * kCount, kWidth, true); }},
    {"Convert_YUY2To32Frame", 2,
     [](auto s, auto d) { Convert_YUY2To32Frame(s, d, 2 * kCount, kWidth, true); }},
    {"Convert24To_YUY2Frame", 3,
     [](auto s, auto d) { Convert24To_YUY2Frame(s, d, kCount, kWidth); }},
    {"Convert32To_YUY2Frame", 4,
     [](auto s, auto d) { Convert32To_YUY2Frame(s, d, kCount, kWidth); }},
    {"Convert15To_YUY2Frame", 2,
     [](auto s, auto d) { Convert15To_YUY2Frame(s, d, kCount, kWidth); }},
    {"Convert16To_YUY2Frame", 2,
     [](auto s, auto d) { Convert16To_YUY2Frame(s, d, kCount, kWidth); }},
    {"Convert24To_I420Frame", 3,
     [](auto s, auto d) { Convert24To_I420Frame(s, d, kCount, kWidth); }},
    {"Convert32To_I420Frame", 4,
     [](auto s, auto d) { Convert32To_I420Frame(s, d, kCount, kWidth); }},
    {"Convert15To_I420Frame", 2,
     [](auto s, auto d) { Convert15To_I420Frame(s, d, kCount, kWidth); }},
    {"Convert16To_I420Frame", 2,
     [](auto s, auto d) { Convert16To_I420Frame(s, d, kCount, kWidth); }},
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  // Four bytes per pixel is the widest layout in the table, so one pair of buffers serves every
  // conversion.
  std::vector<unsigned char> src(size_t(kCount) * 4), dst(size_t(kCount) * 4);
  // The fixed seed gives the same pixels on every run, which keeps results comparable.
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<unsigned char>(rng());
  std::printf("%-24s %10s %10s %10s\n", "conversion", "MB/s", "Mpixel/s", "frames/s");
  using Clock = std::chrono::steady_clock;
  unsigned sink = 0;
  for (const auto& b : kBenches) {
    // This pass is not timed, so costs that only a first call pays stay out of the result.
    b.run(src.data(), dst.data());  // warm up
    long frames = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The test comes last, so at least one pass is timed even when the argument is 0 or not a
    // number.
    do {
      b.run(src.data(), dst.data());
      ++frames;
      // Covers whole passes, so overshooting the limit does not distort the rate: passes of 0.2 s
      // with a limit of 0.5 s stop after 3 frames and 0.6 s, giving 5 frames/s.
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    sink += dst[frames % dst.size()];
    // This is pixels per second, not a total. At 1000 frames/s it is 2073.6 million, which an I420
    // source turns into 3110.4 MB/s.
    const double pixels = double(kCount) * frames / elapsed;
    std::printf("%-24s %10.0f %10.1f %10.1f\n", b.name, pixels * b.srcBytesPerPixel / 1e6,
                pixels / 1e6, frames / elapsed);
  }
  // Each row adds at most 255 to the sum, so it cannot reach this value and the exit status is 0.
  return sink == 0xFFFFFFFFu;  // keeps the results observable
}

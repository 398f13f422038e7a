// Frame blending throughput: one InterpolateFrames call (conversion and
// accumulation) and one output frame, per input layout and frame size.
// The bench programs do not link the front end, so the blending source is
// compiled in here together with the settings it reads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "frontend/interpolate.cpp"  // NOLINT(bugprone-suspicious-include): its own functions

uint32_t WIDTH, HEIGHT, IN_BPP, OUT_BPP;
bool SwapRedBlue = true;

int main() {
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {{12, 32}, {17, 32}, {16, 16}, {15, 32}, {24, 24}, {32, 32}, {32, 24}};
  const struct { uint32_t w, h; } sizes[] = {{640, 480}, {1920, 1080}};
  std::mt19937 rng(1);
  for (auto s : sizes) {
    WIDTH = s.w;
    HEIGHT = s.h;
    for (const Case& k : cases) {
      IN_BPP = k.in;
      OUT_BPP = k.out;
      const size_t bytes = size_t(s.w) * s.h * 4;
      auto* data = static_cast<unsigned char*>(std::malloc(bytes));
      for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(rng());
      FrameToInterpolate frame(data);
      const int reps = s.w > 1000 ? 60 : 300;
      ClearFrameBuffer();
      InterpolateFrames(frame, 1398101);  // warm-up: sizes the buffers
      auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < reps; ++r) InterpolateFrames(frame, 1398101);
      auto t1 = std::chrono::steady_clock::now();
      unsigned sink = 0;
      for (int r = 0; r < reps; ++r) {
        unsigned char* out = ProduceBlendedFrame();
        sink += out[r % 7];
        std::free(out);
      }
      auto t2 = std::chrono::steady_clock::now();
      const double add_ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / reps;
      const double out_ms = std::chrono::duration<double, std::milli>(t2 - t1).count() / reps;
      std::printf(
          "%4ux%-4u %2u -> %2u: add %7.3f ms/frame (%6.0f Mpixel/s), output %7.3f ms/frame [%u]\n",
          s.w, s.h, k.in, k.out, add_ms, s.w * double(s.h) / add_ms / 1000, out_ms, sink & 1);
    }
  }
  return 0;
}

// Throughput of the external-encoder writer feeding a command that discards
// both streams at once (cat), so that the writer's own cost is measured:
// frames per second, megabytes per second and the factor over real time.
// Usage: normal_avi_bench [frames, default 3000] [width height bpp, default 256 224 16]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/normal_avi/normal_avi.h"

int main(int argc, char** argv) {
  const unsigned frames = argc > 1 ? std::atoi(argv[1]) : 3000;
  const uint32_t w = argc > 4 ? std::atoi(argv[2]) : 256;
  const uint32_t h = argc > 4 ? std::atoi(argv[3]) : 224;
  const uint32_t bpp = argc > 4 ? std::atoi(argv[4]) : 16;
  if (!frames || !w || !h || !ImageFormatTag(bpp)) {
    std::fprintf(stderr, "usage: %s [frames] [width height bpp]\n", argv[0]);
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir_name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-navi-bench-XXXXXX";
  char* dir = dir_name.data();
  if (!mkdtemp(dir)) return 1;
  const std::string script = std::string(dir) + "/sink.sh";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs("cat \"$2\" > /dev/null & cat > /dev/null; wait\n", f);
    std::fclose(f);
  }
  AUDIO_FN = std::string(dir) + "/s.log";
  VIDEO_CMD = "sh " + script + " KIVVSETTINGS";
  INPUT_BPP = bpp;
  USE_IMGFMT = ImageFormatTag(bpp);

  const uint32_t frame_bytes = w * h * ((bpp == 15 || bpp == 17) ? 16 : bpp) / 8;
  const uint32_t samples = 735, block = samples * 4;  // 44100 Hz stereo at 60 fps
  unsigned char* pattern = static_cast<unsigned char*>(std::malloc(frame_bytes));
  for (uint32_t i = 0; i < frame_bytes; ++i) pattern[i] = static_cast<unsigned char>(i * 7);

  using Clock = std::chrono::steady_clock;
  double copy_seconds = 0;
  const auto start = Clock::now();
  {
    NormalAVI avi;
    for (unsigned i = 0; i < frames; ++i) {
      // The host fills a fresh buffer for every frame; that part is timed
      // separately so that it can be told apart from the writer's cost.
      const auto c0 = Clock::now();
      auto* frame = static_cast<unsigned char*>(std::malloc(frame_bytes));
      std::memcpy(frame, pattern, frame_bytes);
      auto* audio = static_cast<unsigned char*>(std::calloc(block, 1));
      copy_seconds += std::chrono::duration<double>(Clock::now() - c0).count();
      avi.VideoPtr(w, h, 60u << 24, frame);
      avi.AudioPtr(44100, 16, 2, audio, samples);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::free(pattern);
  unlink(script.c_str());
  unlink(AUDIO_FN.c_str());
  rmdir(dir);
  const double mb = (double(frame_bytes) + block) * frames / 1e6;
  std::printf(
      "%ux%u bpp %u, %u frames: %.0f frames/s, %.0f MB/s, %.1fx real time at 60 fps"
      " (host buffer fill %.0f%% of the time)\n",
      w, h, bpp, frames, frames / secs, mb / secs, frames / secs / 60, 100 * copy_seconds / secs);
  return 0;
}

// Paletted routes: frames per second and peak memory of the route work done
// for each frame (counting, automatic palette or quantizing and dithering),
// on a many-colour clip (ffmpeg's mandelbrot source when ffmpeg is present, a
// synthetic plasma otherwise) and on few-colour clips. Each case runs in its
// own child process so that its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/quant/palette_routes.h"

namespace {

// The ffmpeg command and the heading in main spell 640x480 out again, so a new size has to be
// changed there too. Otherwise the raw file would be cut into frames at the wrong places.
constexpr uint32_t W = 640, H = 480, FRAMES = 100;

// Returns whole 24-bit frames back to back, blue byte first when they come from ffmpeg. A failed
// command, an unreadable file or less than one frame leaves the clip empty, which selects the
// plasma.
std::vector<unsigned char> ManyColourClip(bool* from_ffmpeg) {
  const size_t fs = size_t(W) * H * 3;
  std::vector<unsigned char> clip;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-quant-bench-mandelbrot.raw";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i mandelbrot=size=640x480:rate=25 -frames:v " +
      std::to_string(FRAMES) + " -pix_fmt bgr24 -f rawvideo " + path + " 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      clip.resize(fs * FRAMES);
      // The integer division drops a partial last frame: with fs = 921600, a read of 2000000 bytes
      // keeps 2 frames, 1843200 bytes.
      clip.resize(std::fread(clip.data(), 1, clip.size(), f) / fs * fs);
      std::fclose(f);
    }
    std::remove(path.c_str());
  }
  *from_ffmpeg = !clip.empty();
  if (clip.empty()) {
    clip.resize(fs * FRAMES);
    for (uint32_t f = 0; f < FRAMES; ++f)
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
          unsigned char* p = &clip[f * fs + (size_t(y) * W + x) * 3];
          // The sine keeps each value within 1 to 255, so the cast cannot wrap. Adding f * 3 moves
          // the pattern 3 pixels left per frame.
          p[0] = (unsigned char)(128 + 127 * std::sin((x + f * 3) / 23.0));
          p[1] = (unsigned char)(128 + 127 * std::sin((y + f) / 17.0));
          p[2] = (unsigned char)(128 + 127 * std::sin((x + y) / 31.0 + f / 9.0));
        }
  }
  return clip;
}

// Moving tiles of 48 colours (changing slowly), like a game screen.
std::vector<unsigned char> FewColourClip(uint32_t bpp) {
  const uint32_t bytes = bpp / 8;
  std::vector<unsigned char> clip(size_t(W) * H * bytes * FRAMES);
  unsigned char* p = clip.data();
  for (uint32_t f = 0; f < FRAMES; ++f)
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x, p += bytes) {
        // For x = 40, y = 20, f = 12 this is 64 / 16 + 1 * 5 + 1 = 10. The sum reaches 206 in the
        // last frame, hence the modulo.
        const uint32_t c = ((x + f * 2) / 16 + (y / 16) * 5 + f / 10) % 48;
        // The shift leaves 24 bits, so the fourth byte of a 32-bit pixel is 0. Colour 1 gives
        // 0x9E3779, stored low byte first as 79 37 9E; 16-bit pixels keep the first two bytes.
        const uint32_t v = (c * 0x9E3779B1u) >> 8;
        for (uint32_t k = 0; k < bytes; ++k) p[k] = (unsigned char)(v >> (8 * k));
      }
  return clip;
}

// One frame through the paletted part of the route table, quantizing as `flags` say.
void RouteOne(PaletteState& pal, const unsigned char* data, uint32_t bpp,
              std::vector<unsigned char>& conv_buf, unsigned char* palette, zmbv_format_t& format,
              const QuantizeFlags& flags) {
  bool keyframe = false;
  const Route r{data, W, H, bpp, pal, conv_buf, palette, format, keyframe};
  if (PaletteFitsWithoutChanges(pal, data, W * H, bpp)) {
    PaletteWithoutChanges(r);
  } else {
    RouteFrame f = PaletteTooManyColours(r);
    // The quantizer takes the previous step's picture, passed as 24-bit whatever bpp the clip has.
    PaletteQuantize({f.data, W, H, 24, pal, conv_buf, palette, format, keyframe}, flags);
  }
}

// A case with many set needs bpp 24, the one layout ManyColourClip produces.
struct Case {
  const char* name;
  uint32_t bpp;
  bool advanced;
  bool custom;
  bool many;
};

// Must run in a process of its own: it redirects standard error for good, and the peak resident
// size never falls again.
void RunCase(const Case& c) {
  bool from_ffmpeg = false;
  const auto clip = c.many ? ManyColourClip(&from_ffmpeg) : FewColourClip(c.bpp);
  if (c.many && !from_ffmpeg)
    std::printf("(ffmpeg not found: synthetic plasma instead of mandelbrot)\n");
  struct rusage before {};
  // Read after the clip is built, so the clip's memory is already in this figure and a higher peak
  // later comes from the routing.
  getrusage(RUSAGE_SELF, &before);
  QuantizeFlags flags;
  flags.advanced_dithering = c.advanced;
  flags.custom_palette = c.custom;
  PaletteFirstCall();
  PaletteState pal;
  unsigned char palette[1024] = {};
  std::vector<unsigned char> conv_buf;
  zmbv_format_t format = c.bpp == 16 ? zmbv_fmt_16bpp : zmbv_fmt_24bpp;
  const size_t fs = size_t(W) * H * (c.bpp / 8);
  // Taken from the clip, since ffmpeg may have delivered fewer than FRAMES.
  const uint32_t frames = uint32_t(clip.size() / fs);
  // The palette lines go to standard error; keep them out of the timing output.
  std::fflush(stderr);
  if (!std::freopen("/dev/null", "w", stderr)) return;
  // The first frame is timed alone because it meets a fresh PaletteState; later frames reuse what
  // pal holds by then.
  auto t0 = std::chrono::steady_clock::now();
  RouteOne(pal, clip.data(), c.bpp, conv_buf, palette, format, flags);
  auto t1 = std::chrono::steady_clock::now();
  for (uint32_t f = 1; f < frames; ++f)
    RouteOne(pal, clip.data() + f * fs, c.bpp, conv_buf, palette, format, flags);
  auto t2 = std::chrono::steady_clock::now();
  const double first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double rest_s = std::chrono::duration<double>(t2 - t1).count();
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  std::printf(
      "%-34s first frame %7.2f ms, then %7.1f frames/s; %zu cached colours;\n%-34s peak resident "
      "%ld KiB "
      "(%ld KiB before routing, clip %zu KiB)\n",
      c.name, first_ms, (frames - 1) / rest_s, pal.cand_cache.size(), "", after.ru_maxrss,
      before.ru_maxrss, clip.size() / 1024);
  // The child leaves through _exit, which does not flush stdio, so buffered results would be lost
  // without this.
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf(
      "640x480, %u frames; many colours: ffmpeg mandelbrot; few: 48 colours in moving tiles\n",
      FRAMES);
  const Case cases[] = {
      {"many colours, positional (default)", 24, true, false, true},
      {"many colours, fast (-q 1)", 24, false, false, true},
      {"many colours, predefined (-q 2)", 24, true, true, true},
      {"48 colours 16-bit, automatic", 16, true, false, false},
      {"48 colours 24-bit, automatic", 24, true, false, false},
      {"48 colours 32-bit, automatic", 32, true, false, false},
  };
  for (const Case& c : cases) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      RunCase(c);
      _exit(0);
    }
    int status = 0;
    // Waiting here runs the cases one after another, so they do not compete for the processor
    // while being timed.
    waitpid(pid, &status, 0);
  }
  return 0;
}

// ZMBV compression throughput per pixel format, and the share of the time
// spent inside zlib's deflate (measured by wrapping deflate for this program).
//
// Usage: codec_bench [frames] [width] [height] [dump-dir]   (default 120 640 480)
// With a dump folder the input of every format is also written there as raw
// video (8bpp.raw, 15bpp.raw, ...) for timing other encoders on the same frames.
// The scene imitates game footage: a tiled background that scrolls for a
// while and then stands still, sprites that move, a status bar that changes.
// Set BENCH_VERBOSE=1 to keep the codec's per-frame lines on standard error.
#include <dlfcn.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/zmbv.h"

namespace {

using Clock = std::chrono::steady_clock;
double g_deflate_seconds = 0;

using DeflateFn = int (*)(z_streamp, int);
DeflateFn RealDeflate() {
  static DeflateFn fn = reinterpret_cast<DeflateFn>(dlsym(RTLD_NEXT, "deflate"));
  return fn;
}

// Colour of palette index i in each true-colour layout.
uint32_t Colour(int i, int p, bool is15) {
  const int r = (i * 37) & 255, g = (i * 91 + 40) & 255, b = (i * 53 + 100) & 255;
  switch (p) {
    case 2:
      return is15 ? uint32_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3))
                  : uint32_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    default: return uint32_t(b | (g << 8) | (r << 16));
  }
}

// Palette-index picture of frame t.
void Scene(std::vector<uint8_t>* idx, int w, int h, int t) {
  const int scroll = t < 60 ? 2 * t : 120;  // scrolls, then stands still
  for (int y = 0; y < h; ++y) {
    uint8_t* row = idx->data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const int wx = x + scroll, tile = ((wx / 16) * 7 + (y / 16) * 13) % 11;
      row[x] = uint8_t(16 + tile * 8 + (((wx & 15) ^ (y & 15)) < 3 ? 1 : 0) + ((wx + y) & 1));
    }
  }
  for (int s = 0; s < 6; ++s) {  // sprites
    const int sx = (s * 97 + t * (3 + s)) % (w - 32), sy = (s * 61 + t * (1 + s % 3)) % (h - 48);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 24; ++x)
        if (((x - 12) * (x - 12) + (y - 16) * (y - 16)) < 140)
          (*idx)[size_t(sy + y) * w + sx + x] = uint8_t(200 + s * 4 + (y / 8));
  }
  for (int y = h - 16; y < h; ++y)  // status bar with a counter
    for (int x = 0; x < w; ++x)
      (*idx)[size_t(y) * w + x] = uint8_t(((x / 8) == (t % 80)) ? 250 : 5);
}

}  // namespace

// Wraps zlib's deflate to time it; the codec's calls bind to this definition.
extern "C" int deflate(z_streamp strm, int flush) {
  const auto t0 = Clock::now();
  const int r = RealDeflate()(strm, flush);
  g_deflate_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
  const int w = argc > 2 ? std::atoi(argv[2]) : 640;
  const int h = argc > 3 ? std::atoi(argv[3]) : 480;
  const char* dump_dir = argc > 4 ? argv[4] : nullptr;
  if (frames < 1 || w < 32 || h < 48 || !RealDeflate()) {
    std::fprintf(stderr, "usage: codec_bench [frames >= 1] [width >= 32] [height >= 48]\n");
    return 1;
  }
  if (!std::getenv("BENCH_VERBOSE")) {
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
  }
  const struct {
    zmbv_format_t fmt;
    int p;
    const char* name;
  } formats[] = {{zmbv_fmt_8bpp, 1, "8-bit"},
                 {zmbv_fmt_15bpp, 2, "15-bit"},
                 {zmbv_fmt_16bpp, 2, "16-bit"},
                 {zmbv_fmt_24bpp, 3, "24-bit"},
                 {zmbv_fmt_32bpp, 4, "32-bit"}};
  std::printf("ZMBV compression, %d frames of %dx%d (bw_base = bh_base = 8)\n", frames, w, h);
  std::printf("%-7s %9s %9s %10s %10s %9s %8s\n", "format", "frames/s", "MB/s in", "bytes out",
              "ratio", "deflate", "other");
  std::vector<uint8_t> idx(size_t(w) * h), pic;
  std::vector<uint8_t> pal(1024);
  for (int i = 0; i < 256; ++i) {
    const uint32_t c = Colour(i, 4, false);
    pal[4 * i] = uint8_t(c >> 16);
    pal[4 * i + 1] = uint8_t(c >> 8);
    pal[4 * i + 2] = uint8_t(c);
  }
  for (const auto& f : formats) {
    ZMBV_Codec codec;
    if (!codec.SetupCompress(w, h)) return 1;
    std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(w, h, f.fmt)));
    pic.resize(size_t(w) * h * f.p);
    double total = 0;
    g_deflate_seconds = 0;
    uint64_t bytes_out = 0;
    FILE* dump = nullptr;
    if (dump_dir) {
      const std::string path = std::string(dump_dir) + "/" +
                               std::to_string(f.p == 1                  ? 8
                                              : f.fmt == zmbv_fmt_15bpp ? 15
                                                                        : 8 * f.p) +
                               "bpp.raw";
      dump = std::fopen(path.c_str(), "wb");
      if (!dump) {
        std::perror(path.c_str());
        return 1;
      }
    }
    for (int t = 0; t < frames; ++t) {
      Scene(&idx, w, h, t);
      for (size_t i = 0; i < idx.size(); ++i) {
        const uint32_t c = f.p == 1 ? idx[i] : Colour(idx[i], f.p, f.fmt == zmbv_fmt_15bpp);
        std::memcpy(&pic[i * f.p], &c, size_t(f.p));
      }
      if (dump && std::fwrite(pic.data(), 1, pic.size(), dump) != pic.size()) return 1;
      const auto t0 = Clock::now();
      if (!codec.PrepareCompressFrame(t % 300 == 0, f.fmt, pal.data(), out.data(), int(out.size()),
                                      8, 8))
        return 1;
      for (int y = 0; y < h; ++y) {
        const unsigned char* row = &pic[size_t(y) * w * f.p];
        codec.CompressLines(1, &row);
      }
      bytes_out += uint64_t(codec.FinishCompressFrame());
      total += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (dump && std::fclose(dump) != 0) return 1;
    const double in_mb = double(w) * h * f.p * frames / 1e6;
    std::printf("%-7s %9.1f %9.1f %10llu %9.1fx %8.1f%% %7.1f%%\n", f.name, frames / total,
                in_mb / total, static_cast<unsigned long long>(bytes_out),
                in_mb * 1e6 / double(bytes_out), 100 * g_deflate_seconds / total,
                100 * (total - g_deflate_seconds) / total);
  }
  return 0;
}

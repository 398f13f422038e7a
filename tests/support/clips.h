// Synthetic raw clips and helpers to run tarnwick on them and decode the
// result with ffmpeg, for end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace twtest {

// A moving picture: a diagonal gradient scrolling by `f` pixels per frame with
// a square bouncing over it, in the raw layout of `bpp` (15, 16, 24, 32).
// For 15 the top bit of each word is 0; for 32 the fourth byte varies too.
inline std::vector<unsigned char> MovingFrame(uint32_t bpp, uint32_t w, uint32_t h, uint32_t f) {
  const uint32_t bytes = bpp == 15 ? 2 : (bpp + 7) / 8;
  std::vector<unsigned char> out(size_t(w) * h * bytes);
  const uint32_t sq = 1 + w / 5, sx = (f * 3) % (w + 1), sy = (f * 2) % (h + 1);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      bool in_square = x >= sx && x < sx + sq && y >= sy && y < sy + sq;
      uint32_t r = ((x + f) * 7) & 255, g = ((y * 5) + f) & 255, b = ((x ^ y) * 3) & 255;
      if (in_square) r = 255 - r, g = 40, b = 200;
      unsigned char* p = out.data() + (size_t(y) * w + x) * bytes;
      if (bpp == 15) {
        uint16_t v = uint16_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
      } else if (bpp == 16) {
        uint16_t v = uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
      } else {
        p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
        if (bytes == 4) p[3] = uint8_t(x + y + f);
      }
    }
  }
  return out;
}

inline std::vector<unsigned char> MovingClip(uint32_t bpp, uint32_t w, uint32_t h,
                                             uint32_t frames) {
  std::vector<unsigned char> clip;
  for (uint32_t f = 0; f < frames; ++f) {
    auto fr = MovingFrame(bpp, w, h, f);
    clip.insert(clip.end(), fr.begin(), fr.end());
  }
  return clip;
}

inline std::string TarnwickBin() { return BuildDir() + "/tarnwick"; }

// Decodes the video of `mkv` with ffmpeg to raw `pix_fmt`, one output frame per stored frame.
inline bool DecodeVideo(const std::string& mkv, const std::string& pix_fmt, std::string* out) {
  std::string raw = mkv + "." + pix_fmt + ".raw";
  int st = Run("ffmpeg -v error -y -i '" + mkv +
               "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " '" + raw +
               "' 2>&1");
  return st == 0 && ReadFile(raw, out);
}

// The pts of every packet of stream `which` ("v" or "a"), in seconds, as ffprobe prints them.
inline std::vector<std::string> PacketTimes(const std::string& mkv, const char* which) {
  std::string out;
  Run(std::string("ffprobe -v error -select_streams ") + which +
          " -show_entries packet=pts_time -of csv=p=0 '" + mkv + "'",
      &out);
  std::vector<std::string> times;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) times.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return times;
}

}  // namespace twtest

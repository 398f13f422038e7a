// FrameRouter: the per-frame choice of storage format and key frame. Each raw frame takes one
// route (through the automatic palette, quantized to a fixed palette, true colour, or direct in
// its own layout) and comes out as the pixels, format and palette the codec is given.
#pragma once

#include <tarnwick/zmbv.h>

#include <cstdint>
#include <vector>

#include "capture/quant/palette_state.h"
#include "capture/quant/quantizer.h"

// One frame as a route left it for the codec.
struct RoutedFrame {
  const unsigned char* pixels;  // height rows of width * bytes_per_pixel bytes
  unsigned bytes_per_pixel;
  zmbv_format_t format;          // the format the frame is stored in
  const unsigned char* palette;  // 256 x 4 bytes, handed to the codec with every frame
  bool keyframe;                 // requested by the schedule or by a change of format
  const char* route;             // "palette", "quantized", "truecolour" or "direct"
};

class FrameRouter {
 public:
  // Start of an encoding: an empty palette, the automatic palette mode.
  void Begin(bool verbose);
  // The first frame's layout sets the starting format.
  void BeginVideo(uint32_t bpp);
  // The format frames are stored in now.
  zmbv_format_t format() const { return format_; }
  // Routes one raw frame of `bpp`. `frames_counted` (frames written or on their way) sets the
  // key frame schedule: every 300th frame, and frames 60 and 71; a quantized frame is
  // quantized in bands on `run` (empty: on this thread). The result points into this router
  // (or at `data`) until the next call.
  RoutedFrame Route(const unsigned char* data, uint32_t width, uint32_t height, uint32_t bpp,
                    uint64_t frames_counted, const QuantizeRunner& run);

 private:
  zmbv_format_t format_ = zmbv_fmt_none;
  std::vector<unsigned char> conv_buf_;
  unsigned char previous_palette_[256 * 4] = {};
  PaletteState pal_;  // automatic palette and quantizer state
  bool verbose_ = true;
};

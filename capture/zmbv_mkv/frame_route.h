// FrameRouter: the per-frame choice of storage format and key frame. Each raw frame takes one
// route (through the automatic palette, quantized to a fixed palette, true colour, or direct in
// its own layout) and comes out as the pixels, format and palette the codec is given.
#pragma once

#include <tarnwick/zmbv.h>

#include <cstdint>
#include <vector>

#include "capture/quant/palette_state.h"
#include "capture/quant/quantizer.h"
#include "capture/zmbv_mkv/encoder_settings.h"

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
  // Start of an encoding: an empty palette, the automatic palette mode; `keyint` is the most
  // frames from one key frame to the next (0: the fixed schedule); frames of many colours are
  // stored as `policy` says.
  void Begin(bool verbose, uint32_t keyint, const QuantPolicy& policy);
  // The first frame's layout sets the starting format.
  void BeginVideo(uint32_t bpp);
  // The format frames are stored in now.
  zmbv_format_t format() const { return format_; }
  // Routes one raw frame of `bpp`. `frames_counted` (frames written or on their way) sets the
  // key frame schedule (KeyFrameDue); a quantized frame is
  // quantized in bands on `run` (empty: on this thread). The result points into this router
  // (or at `data`) until the next call.
  RoutedFrame Route(const unsigned char* data, uint32_t width, uint32_t height, uint32_t bpp,
                    uint64_t frames_counted, const QuantizeRunner& run);
  // Frame `w` is stored as a key frame, whatever made it one: a key interval counts from it.
  void NoteKeyFrame(uint64_t w) { last_key_frame_ = w; }

 private:
  // Whether frame w is asked to be a key frame: the fixed schedule (0, 60, 71 and every 300th),
  // or with a key interval N once N frames have passed since the last key frame, whatever made
  // that one a key frame.
  bool KeyFrameDue(uint64_t w) const;

  QuantPolicy policy_;
  uint32_t keyint_ = 0;          // most frames between key frames; 0: the fixed schedule
  uint64_t last_key_frame_ = 0;  // index of the latest frame the codec made a key frame
  zmbv_format_t format_ = zmbv_fmt_none;
  std::vector<unsigned char> conv_buf_;
  unsigned char previous_palette_[256 * 4] = {};
  PaletteState pal_;  // automatic palette and quantizer state
  bool verbose_ = true;
};

// The paletted storage routes of the encoder's CompressZMBV: counting a frame's
// distinct pixel values, storing a frame of at most 256 values through the
// automatic palette, leaving the automatic palette at a frame with too many
// colours, and quantizing a frame to the fixed palette with dithering.
#pragma once

#include <tarnwick/zmbv.h>

#include <cstdint>
#include <vector>

#include "capture/quant/palette_state.h"
#include "capture/quant/quantizer.h"

// Frame handed to the codec by a route: its bytes and bytes per pixel.
struct RouteFrame {
  const unsigned char* data;
  unsigned bytes_per_pixel;
};

// The quantization flags of an encoding.
struct QuantizeFlags {
  bool custom_palette = false;     // the predefined palette instead of the regular 5x7x7 one
  bool advanced_dithering = true;  // positional dithering with gamma correction
};

// One frame on its way through a route, and the stream state the route reads and changes.
struct Route {
  const unsigned char* data;  // width x height pixels of bpp
  uint32_t width;
  uint32_t height;
  uint32_t bpp;
  PaletteState& pal;
  std::vector<unsigned char>& conv_buf;  // receives the frame's palette slots
  unsigned char* previous_palette;       // the stream's palette, 256 x 4 bytes
  zmbv_format_t& format;                 // the stream's storage format; a route may change it
  bool& make_keyframe;                   // set when a route changes the format
};

// First-call step: fills the threshold matrix once per process.
void PaletteFirstCall();

// Counts distinct pixel values of an n-pixel frame of bpp 16/24/32, stopping at 257; true when
// <= 256. Any other bpp gives false. The values counted stay in pal.frame_index.
bool PaletteFitsWithoutChanges(PaletteState& pal, const unsigned char* data, uint32_t n,
                               uint32_t bpp);

// Number of distinct pixel values (keys as color_slots holds them) of an n-pixel frame of bpp
// 16/24/32, counting stops at 257; 0 for any other bpp. The values stay in pal.frame_index.
uint32_t CountFrameColours(PaletteState& pal, const unsigned char* data, uint32_t n, uint32_t bpp);
// Plain version of CountFrameColours (one ordered-set insertion per pixel), for comparison.
uint32_t CountFrameColoursReference(const unsigned char* data, uint32_t n, uint32_t bpp);

// "Without changes": fills conv_buf with slots, updates previous_palette, pal, format,
// make_keyframe. The frame (bpp 16/24/32) must have at most 256 distinct values; pixels beyond
// the 256th value get slot 0. colours_counted: the last colour count (PaletteFitsWithoutChanges)
// was of this very frame and found it fits, so its values are taken from pal.frame_index instead
// of a new pass over the pixels.
RouteFrame PaletteWithoutChanges(const Route& r, bool colours_counted = false);

// "Too many colours": converts to 24-bit (into pal.converted), leaves the automatic palette if in
// use; returns the 24-bit frame (bytes_per_pixel 3). bpp is 16, 24 or 32. `true_colour`: the
// frame goes on as true colour, so with pal.widen_16bit every 16-bit pixel is widened as players
// show it (the quantizer's input keeps the plain shifts of the frame conversion's last pixels).
RouteFrame PaletteTooManyColours(const Route& r, bool true_colour = false);

// "Quantize": a 24- or 32-bit frame (32 converted first; 16 as well) to 8-bit slots in conv_buf
// with dithering as `flags` say; with `run`, bands of rows are quantized through it (the
// slots are the same either way).
RouteFrame PaletteQuantize(const Route& r, const QuantizeFlags& flags,
                           const QuantizeRunner& run = {});

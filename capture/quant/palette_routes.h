// The paletted storage routes of ZMBV_MKV::CompressZMBV: counting a frame's
// distinct pixel values, storing a frame of at most 256 values through the
// automatic palette, leaving the automatic palette at a frame with too many
// colours, and quantizing a frame to the fixed palette with dithering.
#pragma once

#include <cstdint>
#include <vector>

#include <tarnwick/zmbv.h>

#include "capture/quant/palette_state.h"

// Frame handed to the codec by a route: its bytes and bytes per pixel.
struct RouteFrame {
  const unsigned char* data;
  unsigned bytes_per_pixel;
};

// First-call step: fills the threshold matrix once per process.
void PaletteFirstCall();

// Counts distinct pixel values of an n-pixel frame of bpp 16/24/32, stopping at 257; true when <= 256.
// Any other bpp gives false.
bool PaletteFitsWithoutChanges(const unsigned char* data, uint32_t n, uint32_t bpp);

// Number of distinct pixel values (keys as color_slots holds them) of an n-pixel
// frame of bpp 16/24/32, counting stops at 257; 0 for any other bpp.
uint32_t CountFrameColours(const unsigned char* data, uint32_t n, uint32_t bpp);
// Plain version of CountFrameColours (one ordered-set insertion per pixel), for comparison.
uint32_t CountFrameColoursReference(const unsigned char* data, uint32_t n, uint32_t bpp);

// "Without changes": fills conv_buf with slots, updates previous_palette, pal, format, make_keyframe.
// The frame (bpp 16/24/32) must have at most 256 distinct values; pixels beyond the 256th value get slot 0.
// colours_counted: the last colour count (PaletteFitsWithoutChanges) was of this very frame and found it
// fits, so its values are taken from that count instead of a new pass over the pixels.
RouteFrame PaletteWithoutChanges(PaletteState& pal, const unsigned char* data, uint32_t width,
                                 uint32_t height, uint32_t bpp, std::vector<unsigned char>& conv_buf,
                                 unsigned char* previous_palette, zmbv_format_t& format,
                                 bool& make_keyframe, bool colours_counted = false);

// "Too many colours": converts to 24-bit (static frame buffer), leaves the automatic palette if in use,
// sets INPUT_BPP = 24; returns the 24-bit frame (bytes_per_pixel 3). bpp is 16, 24 or 32.
RouteFrame PaletteTooManyColours(PaletteState& pal, const unsigned char* data, uint32_t width,
                                 uint32_t height, uint32_t bpp, zmbv_format_t& format);

// "Quantize": a 24- or 32-bit frame (32 converted first; 16 as well) to 8-bit slots in conv_buf with dithering.
RouteFrame PaletteQuantize(PaletteState& pal, const unsigned char* data, uint32_t width,
                           uint32_t height, uint32_t bpp, std::vector<unsigned char>& conv_buf,
                           unsigned char* previous_palette, zmbv_format_t& format,
                           bool& make_keyframe);

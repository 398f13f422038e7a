// Quantization palettes and dithering: the regular 5x7x7 palette with a grey
// ramp, the predefined 236-colour palette, fast regular (ordered) dithering and
// positional dithering with gamma correction through the colour k-d tree.
#pragma once

#include <cstdint>
#include <functional>

#include "capture/quant/palette_state.h"

// 32 x 32 threshold matrix [row][column] holding 0..1023 once each; filled by
// FillThresholdMatrix().
extern unsigned q32x32[32][32];
// Fills q32x32 (bit-interleaved ordered-dither matrix).
void FillThresholdMatrix();

// Number of colours of the predefined palette.
inline constexpr unsigned kConstPalSize = 236;
// The predefined palette, 0xRRGGBB, in slot order.
extern const uint32_t constpal[kConstPalSize];

// Writes the quantization palette (regular, or the predefined one when `custom`)
// into previous_palette (256 x 4 bytes), rebuilds color_tree, linear_palette and
// palette_luma and prints the palette lines; returns the number of palette colours.
unsigned InstallQuantizationPalette(PaletteState& pal, unsigned char* previous_palette,
                                    bool custom);

// Slot of the regular palette for pixel (R, G, B) with threshold d (0..1023),
// by fast regular dithering.
// Greys always take the ramp (or black/white), also those next to the cube's
// exact greys 85, 127 and 170: snapping them to slots 65, 220 and 130 would
// turn the even ordered dither of near greys (mid grey 128 alternating 116 and
// 139) into a flat colour whose brightness jumps at the snapping bounds.
inline unsigned FastDitherSlot(unsigned R, unsigned G, unsigned B, unsigned d) {
  const int rg = int(R) - int(G), gb = int(G) - int(B), br = int(B) - int(R);
  if (rg >= -7 && rg <= 7 && gb >= -7 && gb <= 7 && br >= -7 && br <= 7) {
    const uint32_t L = 299 * R + 587 * G + 114 * B;
    const uint32_t g = (11264u * L + 255001u * d) / 261120000u;
    return g == 0 ? 0 : g >= 11 ? 195 : 244 + g;
  }
  const uint32_t e = 255 * d;
  const uint32_t r7 = (6144 * R + e) / 261120;
  const uint32_t red = r7 == 3 ? 4 : (3072 * R + e) / 261120;
  return 49 * red + 7 * ((6144 * G + e) / 261120) + (6144 * B + e) / 261120;
}

// The 16 candidate slots of colour (R, G, B) against the installed palette,
// sorted by palette_luma (stable); computed without the cache.
PaletteState::ncand ComputeCandidates(const PaletteState& pal, unsigned R, unsigned G, unsigned B);
// ComputeCandidates with every nearest colour found by the tree search alone (for comparison).
PaletteState::ncand ComputeCandidatesReference(const PaletteState& pal, unsigned R, unsigned G,
                                               unsigned B);

// Slot for pixel (R, G, B) with threshold d by positional dithering: one
// cand_cache lookup, computing and caching the candidates of a new colour.
unsigned PositionalDitherSlot(PaletteState& pal, unsigned R, unsigned G, unsigned B, unsigned d);

// Runs fn(0) .. fn(n - 1), possibly on several threads at once, and returns when all are done.
using QuantizeRunner = std::function<void(int n, const std::function<void(int)>& fn)>;

// Quantizes a 24-bit frame (bytes B, G, R) of width x height pixels into one
// slot per pixel in `out` (width x height bytes): positional dithering when
// `positional`, else fast regular dithering. With `run`, bands of rows are
// quantized through it (on the encoder's workers); the slots are the same as
// without, and pal.cand_cache ends up holding the same colours.
void QuantizeFrame(PaletteState& pal, const unsigned char* bgr, uint32_t width, uint32_t height,
                   bool positional, unsigned char* out, const QuantizeRunner& run = {});

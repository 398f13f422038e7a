// Frame-wide pixel conversions between the packed RGB depths (15, 16, 24, 32
// bits) and between RGB and the YUV layouts I420 (planar 4:2:0) and YUY2
// (packed 4:2:2). Plain functions over caller-owned buffers: they allocate
// nothing and report nothing.
//
// Layouts (multi-byte words little-endian):
//   15-bit: word, low field bits 0-4, middle 5-9, high 10-14 (bit 15 ignored).
//   16-bit: word, low field bits 0-4, middle 5-10, high 11-15.
//   24-bit: bytes 0, 1, 2.  32-bit: bytes 0, 1, 2 and a fourth byte.
//   I420: luma plane of `count` bytes, then a plane of count / 4 bytes read as
//         V (weighted by the V factors), then a plane of count / 4 bytes read
//         as U; width / 2 chroma samples per row, one per 2x2 block.
//   YUY2: 4 bytes per pixel pair: Y left, U, Y right, V.
// Byte 1 always holds the middle field. With swapRedBlue clear the low field
// goes to byte 0 and the high field to byte 2; set, the other way round.
//
// A frame is one run of pixels; pixel i sits at column i % width, row
// i / width. `width` 0 means a frame without columns: the functions taking a
// width then write nothing. Every function reads and writes only the bytes of
// the layouts' frame sizes for the given count, whatever the geometry; how
// each handles widths and heights outside the limits of its fast path is
// given at its declaration.
#pragma once

#include <cstdint>

// The 4x4 ordered-dither offsets used by the reductions to 16, 15 and 8 bits.
template <int Max>
struct OrderedDither_4x4;

// Bayer matrix minus 7.5, times 15, rounded half up, row by row.
template <>
struct OrderedDither_4x4<255> {
  static constexpr int32_t ints[16] = {-112, 8,   -82, 38,  68,  -52, 98,  -22,
                                       -67,  53,  -97, 23,  113, -7,  83,  -37};
};

// ---- RGB depth conversions ------------------------------------------------
// Expansions: the first count - count % 8 pixels get bit repetition
// (5 bits v -> v << 3 | v >> 2, 6 bits v -> v << 2 | v >> 4) and, in the
// 32-bit forms, byte 3 = 0; the last count % 8 pixels get plain shifts
// (v << 3, v << 2) and keep the destination's byte 3 as it was.

// 15-bit src (2 * count bytes) -> 24-bit dst (3 * count bytes).
void Convert15To24Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue);
// 16-bit src (2 * count bytes) -> 24-bit dst (3 * count bytes).
void Convert16To24Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue);
// 15-bit src (2 * count bytes) -> 32-bit dst (4 * count bytes).
void Convert15To32Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue);
// 16-bit src (2 * count bytes) -> 32-bit dst (4 * count bytes).
void Convert16To32Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue);
// 32-bit src (4 * count bytes) -> 24-bit dst (3 * count bytes): bytes 0, 1, 2 of each pixel.
void Convert32To24Frame(const void* src, void* dst, uint32_t count);
// Writes 3 bytes at dst: (v >> 8) & 0xF8, (v >> 3) & 0xFC, (v & 0x1F) << 3.
void Unbuild16(void* dst, uint16_t v);

// Dithered reductions, byte 0 -> low field; pixel i is dithered by
// ints[(row % 4) * 4 + column % 4]; a trailing partial row is dithered like a
// full one. q(v, m) = (v * m + d) / 255, truncating.
// 24-bit src (3 * count bytes) -> 16-bit dst (2 * count bytes).
void Convert24To16Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> 16-bit dst (2 * count bytes).
void Convert32To16Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 24-bit src (3 * count bytes) -> 15-bit dst (2 * count bytes), bit 15 clear.
void Convert24To15Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> 15-bit dst (2 * count bytes), bit 15 clear.
void Convert32To15Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 24-bit src (3 * count bytes) -> 8-bit dst (count bytes): t << 5 | m << 2 | l with
// t = q(byte 0, 7), m = q(byte 1, 7), l = q(byte 2, 3) (bytes 0 and 2 exchange
// roles when swapRedBlue is set).
void Convert24To8Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                       bool swapRedBlue);

// ---- YUV conversions ------------------------------------------------------
// I420 decoders: src holds count + 2 * (count / 4) bytes, dst 3 or 4 bytes per
// pixel for all `count` pixels. The fast path needs width % 8 == 0 and an even
// height; otherwise the remaining pixels are converted one by one with the same
// arithmetic, a pixel without its own chroma sample (last column of an odd
// width, last row of an odd height, a trailing partial row) takes the nearest
// one (sample column and row clamped to width / 2 x height / 2), and with no
// chroma sample at all (width or height below 2) chroma is neutral (128).
// swapRedBlue has no effect; the 32-bit form writes byte 3 = the scaled luma.

// I420 src -> 24-bit dst (3 * count bytes).
void Convert_I420To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);
// I420 src -> 32-bit dst (4 * count bytes).
void Convert_I420To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);

// YUY2 decoders: `count` is the source size in bytes; every complete pair of
// the run is converted (dst count / 2 pixels); a trailing lone pixel (Y, U)
// is converted with V neutral (128), a trailing odd byte is ignored. The
// 32-bit form leaves byte 3 of every destination pixel as it was.
// YUY2 src (count bytes) -> 24-bit dst (3 * (count / 2) bytes).
void Convert_YUY2To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);
// YUY2 src (count bytes) -> 32-bit dst (4 * (count / 2) bytes).
void Convert_YUY2To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);

// YUY2 encoders: `count` pixels -> 2 * count bytes; pixels pair up along the
// run (2k, 2k + 1); a trailing lone pixel writes its luma and the first chroma
// value of itself paired with itself.
// 24-bit src (3 * count bytes) -> YUY2.
void Convert24To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> YUY2.
void Convert32To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 15-bit src (2 * count bytes) -> YUY2.
void Convert15To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 16-bit src (2 * count bytes) -> YUY2.
void Convert16To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);

// I420 encoders: `count` pixels -> count + 2 * (count / 4) bytes. Every pixel
// gets its luma; a chroma sample is written for each complete 2x2 block
// (width / 2 per row, height / 2 rows); with an odd width or height the
// chroma bytes past those samples are left as they were.
// 24-bit src (3 * count bytes) -> I420.
void Convert24To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> I420.
void Convert32To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 15-bit src (2 * count bytes) -> I420.
void Convert15To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 16-bit src (2 * count bytes) -> I420.
void Convert16To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);

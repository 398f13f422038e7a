// Frame-wide pixel conversions between the packed RGB depths (15, 16, 24, 32
// bits) and between RGB and the YUV layouts I420 (planar 4:2:0) and YUY2
// (packed 4:2:2). Plain functions over caller-owned buffers: they allocate
// nothing and report nothing.
//
// Layouts (multi-byte words little-endian):
//   15-bit: word, low field bits 0-4, middle 5-9, high 10-14 (bit 15 ignored).
//   16-bit: word, low field bits 0-4, middle 5-10, high 11-15.
//   24-bit: bytes 0, 1, 2.  32-bit: bytes 0, 1, 2 and a fourth byte.
//   I420 and YUY2: see the YUV conversions below.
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
  static constexpr int32_t ints[16] = {-112, 8,  -82, 38, 68,  -52, 98, -22,
                                       -67,  53, -97, 23, 113, -7,  83, -37};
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
// Writes 3 bytes at dst: the high, middle and low fields of v widened by repeating their top
// bits, as players show a 5:6:5 pixel (0xFFFF -> FF FF FF, 0x0000 -> 00 00 00).
void Unbuild16Expanded(void* dst, uint16_t v);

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
// BT.601 limited range, as players read untagged yuv420p and yuyv422:
//   R = 1.164 (Y - 16) + 1.596 (V - 128)
//   G = 1.164 (Y - 16) - 0.392 (U - 128) - 0.813 (V - 128)
//   B = 1.164 (Y - 16) + 2.017 (U - 128)
// in fixed point (decoding in 1/8192, encoding in 1/32768, the encoders
// rounding to nearest). RGB pixels are bytes blue, green, red (and a fourth).
//
// Sizes for `count` pixels of `width` per row (a trailing partial row counts
// as a row): I420 is a luma plane of count bytes, then a U plane and a V plane
// of I420ChromaWidth x I420ChromaRows samples each, one sample per 2x2 block
// of pixels, pixel (x, y) taking sample (ChromaIndex(x, width), ChromaIndex(y,
// rows)), which is (x / 2, y / 2) for even sizes. YUY2 is 4 bytes per
// pixel pair (Y left, U, Y right, V); an even width is one run of pairs along
// the frame, an odd width has rows of YUY2ChromaWidth pairs whose last pair's
// second pixel is padding, pixel x taking the chroma of pair ChromaIndex(x,
// width) (the layouts and readings of ffmpeg's yuv420p and yuyv422).

// Chroma samples per row of I420: width / 2 rounded up.
inline uint32_t I420ChromaWidth(uint32_t width) { return width / 2 + width % 2; }
// Chroma rows of I420: the rows of count pixels halved, rounded up (0 for width 0).
inline uint32_t I420ChromaRows(uint32_t count, uint32_t width) {
  if (width == 0) return 0;
  const uint32_t rows = count / width + (count % width != 0);
  return rows / 2 + rows % 2;
}
// The chroma sample of a line of n pixels that pixel `pos` takes: pos / 2 for
// an even n; for an odd n the (n + 1) / 2 samples spread over the line as
// ffmpeg's nearest-sample scaling spreads them (the middle one covers a single
// pixel), so that odd sizes decode as ffmpeg decodes them.
inline uint32_t ChromaIndex(uint32_t pos, uint32_t n) {
  if (n % 2 == 0) return pos / 2;
  const uint64_t inc = ((uint64_t(n / 2 + 1) << 16) + n / 2) / n;
  return uint32_t((pos * inc + inc / 2) >> 16);
}
// Pixel pairs per row of YUY2: width / 2 rounded up.
inline uint32_t YUY2ChromaWidth(uint32_t width) { return width / 2 + width % 2; }
// Bytes of an I420 frame of count pixels (count + 2 chroma planes).
uint64_t I420FrameBytes(uint32_t count, uint32_t width);
// Bytes of a YUY2 frame of count pixels: 2 per pixel for an even width; full
// rows of 4 * YUY2ChromaWidth bytes and 2 per pixel of a partial row for an odd one.
uint64_t YUY2FrameBytes(uint32_t count, uint32_t width);

// I420 decoders: src holds I420FrameBytes(count, width) bytes, dst 3 or 4
// bytes per pixel for all `count` pixels. The fast path takes 8 columns of 2
// rows at a time; the other pixels are converted one by one with the same
// arithmetic (each product floored on its own). swapRedBlue has no effect;
// the 32-bit form writes byte 3 = the scaled luma.

// I420 src -> 24-bit dst (3 * count bytes).
void Convert_I420To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);
// I420 src -> 32-bit dst (4 * count bytes).
void Convert_I420To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);

// YUY2 decoders: `count` is the source size in bytes. With swapRedBlue set the
// pixels come out blue, green, red; clear, red and blue are exchanged. An even
// width converts every complete pair of the run (count / 2 pixels), a trailing
// lone pixel (Y, U) with V neutral (128), and ignores a trailing odd byte; an
// odd width converts whole rows of `width` pixels and then the rest as a run.
// The 32-bit form leaves byte 3 of every destination pixel as it was.
// YUY2 src (count bytes) -> 24-bit dst (3 * (count / 2) bytes).
void Convert_YUY2To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);
// YUY2 src (count bytes) -> 32-bit dst (4 * (count / 2) bytes).
void Convert_YUY2To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue);

// YUY2 encoders: `count` pixels -> YUY2FrameBytes(count, width) bytes;
// pixels pair up along the run (even width); a trailing lone pixel writes its
// luma and the U value of itself paired with itself. An odd width goes row by
// row: every pixel's luma in its place, the padding taking the last pixel's,
// and each pair's chroma the mean of the pixels that read it.
// 24-bit src (3 * count bytes) -> YUY2.
void Convert24To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> YUY2.
void Convert32To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 15-bit src (2 * count bytes) -> YUY2.
void Convert15To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 16-bit src (2 * count bytes) -> YUY2.
void Convert16To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width);

// I420 encoders: `count` pixels -> I420FrameBytes(count, width) bytes. Every
// pixel gets its luma and every chroma sample the mean of the pixels that
// read it (its 2x2 block for even sizes); a sample read by one column or row
// counts it twice, and a block cut by a partial last row takes the row above.
// 24-bit src (3 * count bytes) -> I420.
void Convert24To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 32-bit src (4 * count bytes) -> I420.
void Convert32To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 15-bit src (2 * count bytes) -> I420.
void Convert15To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);
// 16-bit src (2 * count bytes) -> I420.
void Convert16To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width);

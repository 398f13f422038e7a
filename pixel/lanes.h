// Eight-pixel steps shared by the RGB depth and YUV conversions: expansion
// of 15/16-bit words into 4-byte pixels, packing of 4-byte pixels to 3 bytes,
// and the red/blue exchange, all on pixel pairs held in c64_MMX values.
#pragma once

#include <cstdint>

#include "pixel/c64_mmx.h"

namespace twpixel {

// Two 32-bit lanes holding the same 32-bit mask.
constexpr uint64_t Pair32(uint64_t m) { return m | m << 32; }

// One field of Bits bits at bit Pos of each 32-bit lane, expanded to a byte by
// repeating its top bits ((v << (8 - Bits)) | (v >> (2 * Bits - 8))) and
// placed in byte Byte of the lane.
template <int Pos, int Bits, int Byte>
TW_PIXEL_INLINE c64_MMX ExpandField(c64_MMX p) {
  const c64_MMX f = p & c64_MMX(Pair32(((1ull << Bits) - 1) << Pos));
  const c64_MMX top = f << (8 * Byte + 8 - Bits - Pos);
  const c64_MMX low =
      (f << (8 * Byte - Pos - (2 * Bits - 8))) & c64_MMX(Pair32(0xFFull << (8 * Byte)));
  return top | low;
}

// Eight 2-byte pixels at src (16 bytes) -> out[k] = pixels 2k and 2k + 1 as
// 32-bit lanes: low field in byte 0, middle in byte 1, high in byte 2, each
// expanded by bit repetition, byte 3 = ByteThree.
template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
TW_PIXEL_INLINE c64_MMX ExpandPair(c64_MMX p) {
  return ExpandField<LoPos, LoBits, 0>(p) | ExpandField<MidPos, MidBits, 1>(p) |
         ExpandField<HiPos, HiBits, 2>(p) | c64_MMX(Pair32(uint64_t(uint8_t(ByteThree)) << 24));
}

// Eight 2-byte pixels at src (16 bytes) -> out[k] = pixels 2k and 2k + 1 as
// 32-bit lanes: low field in byte 0, middle in byte 1, high in byte 2, each
// expanded by bit repetition, byte 3 = ByteThree.
template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
TW_PIXEL_INLINE void Convert_2byte_to_24or32Common(const unsigned char* src, c64_MMX out[4]) {
  const uint64_t w0 = LoadLE64(src), w1 = LoadLE64(src + 8);
  // Each value of four words is spread into two values of two 32-bit lanes.
  constexpr uint64_t kLow = 0xFFFFull, kSecond = 0xFFFF0000ull;
  const c64_MMX p0((w0 & kLow) | ((w0 & kSecond) << 16));
  const c64_MMX p1(((w0 >> 32) & kLow) | ((w0 >> 48) << 32));
  const c64_MMX p2((w1 & kLow) | ((w1 & kSecond) << 16));
  const c64_MMX p3(((w1 >> 32) & kLow) | ((w1 >> 48) << 32));
  out[0] = ExpandPair<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(p0);
  out[1] = ExpandPair<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(p1);
  out[2] = ExpandPair<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(p2);
  out[3] = ExpandPair<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(p3);
}

// The two instances: 15-bit (5:5:5) and 16-bit (5:6:5) words.
TW_PIXEL_INLINE void Expand8From15(const unsigned char* src, c64_MMX out[4]) {
  Convert_2byte_to_24or32Common<10, 5, 5, 5, 0, 5, 0>(src, out);
}
TW_PIXEL_INLINE void Expand8From16(const unsigned char* src, c64_MMX out[4]) {
  Convert_2byte_to_24or32Common<11, 5, 5, 6, 0, 5, 0>(src, out);
}

// Exchanges bytes 0 and 2 of both 32-bit lanes.
TW_PIXEL_INLINE c64_MMX SwapBytes02(c64_MMX p) {
  const uint64_t b0 = Pair32(0xFF), b1 = Pair32(0xFF00FF00ull);
  return c64_MMX(((p.v & b0) << 16) | ((p.v >> 16) & b0) | (p.v & b1));
}

// Eight 4-byte pixels in four pair values -> 24 bytes at dst (bytes 0, 1, 2
// of each pixel, in order).
TW_PIXEL_INLINE void Pack8To24(const c64_MMX in[4], unsigned char* dst) {
  uint64_t t[4];
  for (int k = 0; k < 4; ++k) t[k] = (in[k].v & 0xFFFFFFull) | ((in[k].v >> 8) & 0xFFFFFF000000ull);
  StoreLE64(dst, t[0] | t[1] << 48);
  StoreLE64(dst + 8, t[1] >> 16 | t[2] << 32);
  StoreLE64(dst + 16, t[2] >> 32 | t[3] << 16);
}

}  // namespace twpixel

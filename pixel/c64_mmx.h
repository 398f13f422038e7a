// c64_MMX: a 64-bit value viewed as 8 bytes, four signed 16-bit lanes or two
// 32-bit lanes, with the lane operations the pixel conversions use. Written
// as plain integer code so the results are the same with every compiler and
// on every host; byte i is always bits 8i..8i+7 of the value, lane i of 16
// bits is bits 16i..16i+15.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define TW_PIXEL_INLINE inline __attribute__((always_inline))
#else
#define TW_PIXEL_INLINE inline
#endif

namespace twpixel {

// Reads 8 bytes at p as a little-endian 64-bit value.
TW_PIXEL_INLINE uint64_t LoadLE64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Writes v at p as 8 little-endian bytes.
TW_PIXEL_INLINE void StoreLE64(unsigned char* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}

// Reads 4 bytes at p as a little-endian 32-bit value.
TW_PIXEL_INLINE uint32_t LoadLE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Reads a little-endian 16-bit word at p.
TW_PIXEL_INLINE uint16_t LoadLE16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Writes w at p as 2 little-endian bytes.
TW_PIXEL_INLINE void StoreLE16(unsigned char* p, unsigned w) {
  p[0] = static_cast<unsigned char>(w);
  p[1] = static_cast<unsigned char>(w >> 8);
}

}  // namespace twpixel

struct c64_MMX {
  uint64_t v = 0;

  constexpr c64_MMX() = default;
  // Wraps the raw 64-bit value x.
  constexpr explicit c64_MMX(uint64_t x) : v(x) {}

  // Value whose 16-bit lanes 0..3 are l0..l3.
  static constexpr c64_MMX Lanes16(int16_t l0, int16_t l1, int16_t l2, int16_t l3) {
    return c64_MMX(uint64_t(uint16_t(l0)) | uint64_t(uint16_t(l1)) << 16 |
                   uint64_t(uint16_t(l2)) << 32 | uint64_t(uint16_t(l3)) << 48);
  }
  // Value with the 16-bit value x in all four lanes.
  static constexpr c64_MMX Splat16(int16_t x) { return Lanes16(x, x, x, x); }

  // Signed 16-bit lane i (0..3).
  constexpr int16_t Lane16(unsigned i) const { return int16_t(uint16_t(v >> (16 * i))); }
  // Signed 32-bit lane i (0..1).
  constexpr int32_t Lane32(unsigned i) const { return int32_t(uint32_t(v >> (32 * i))); }
  // Byte i (0..7).
  constexpr uint8_t Byte(unsigned i) const { return uint8_t(v >> (8 * i)); }

  constexpr c64_MMX operator&(c64_MMX o) const { return c64_MMX(v & o.v); }
  constexpr c64_MMX operator|(c64_MMX o) const { return c64_MMX(v | o.v); }
  constexpr c64_MMX operator^(c64_MMX o) const { return c64_MMX(v ^ o.v); }
  constexpr c64_MMX& operator|=(c64_MMX o) {
    v |= o.v;
    return *this;
  }
  constexpr bool operator==(const c64_MMX&) const = default;
  // Whole-value shift: left by n bits, or logically right by -n bits when n < 0
  // (|n| < 64).
  constexpr c64_MMX operator<<(int n) const { return c64_MMX(n >= 0 ? v << n : v >> -n); }

  // Lane-wise 16-bit add, wrapping.
  friend constexpr c64_MMX Add16(c64_MMX a, c64_MMX b) {
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    return c64_MMX(((a.v & ~kHigh) + (b.v & ~kHigh)) ^ ((a.v ^ b.v) & kHigh));
  }
  // Lane-wise 16-bit subtract, wrapping.
  friend constexpr c64_MMX Sub16(c64_MMX a, c64_MMX b) {
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    return c64_MMX(((a.v | kHigh) - (b.v & ~kHigh)) ^ ((a.v ^ ~b.v) & kHigh));
  }
  // Lane-wise 16-bit left shift by n (0..15); bits leaving a lane are lost.
  friend constexpr c64_MMX Shl16(c64_MMX a, int n) {
    return c64_MMX((a.v << n) & (0x0001000100010001ull * ((0xFFFFull << n) & 0xFFFFull)));
  }
  // Lane-wise 16-bit logical right shift by n (0..15).
  friend constexpr c64_MMX Shr16(c64_MMX a, int n) {
    return c64_MMX((a.v >> n) & (0x0001000100010001ull * (0xFFFFull >> n)));
  }
  // Lane-wise signed 16 x 16 multiply keeping the high 16 bits of the 32-bit
  // product: floor(a * b / 65536).
  friend constexpr c64_MMX MulHi16(c64_MMX a, c64_MMX b) {
    return Lanes16(int16_t((int32_t(a.Lane16(0)) * b.Lane16(0)) >> 16),
                   int16_t((int32_t(a.Lane16(1)) * b.Lane16(1)) >> 16),
                   int16_t((int32_t(a.Lane16(2)) * b.Lane16(2)) >> 16),
                   int16_t((int32_t(a.Lane16(3)) * b.Lane16(3)) >> 16));
  }
  // Pair-wise multiply-add: 32-bit lane j = a[2j] * b[2j] + a[2j+1] * b[2j+1],
  // with signed 16-bit lanes (wrapping only for -32768 * -32768 twice).
  friend constexpr c64_MMX MAdd16(c64_MMX a, c64_MMX b) {
    const uint32_t lo =
        uint32_t(int32_t(a.Lane16(0)) * b.Lane16(0)) + uint32_t(int32_t(a.Lane16(1)) * b.Lane16(1));
    const uint32_t hi =
        uint32_t(int32_t(a.Lane16(2)) * b.Lane16(2)) + uint32_t(int32_t(a.Lane16(3)) * b.Lane16(3));
    return c64_MMX(uint64_t(lo) | uint64_t(hi) << 32);
  }
  // Saturating pack: the signed 16-bit lanes of lo become bytes 0..3 and
  // those of hi bytes 4..7, each clamped to 0..255.
  friend constexpr c64_MMX PackUS16(c64_MMX lo, c64_MMX hi) {
    return c64_MMX(PackLanes(lo.v) | PackLanes(hi.v) << 32);
  }
  // Bytes 0..3 interleaved with zero bytes: 16-bit lane i = byte i.
  friend constexpr c64_MMX UnpackLo8(c64_MMX a) {
    uint64_t x = a.v & 0xFFFFFFFFull;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    return c64_MMX(x);
  }
  // Bytes 4..7 interleaved with zero bytes: 16-bit lane i = byte i + 4.
  friend constexpr c64_MMX UnpackHi8(c64_MMX a) { return UnpackLo8(c64_MMX(a.v >> 32)); }
  // Lane i (0..3) of a copied into all four lanes.
  friend constexpr c64_MMX Broadcast16(c64_MMX a, unsigned i) {
    return c64_MMX(((a.v >> (16 * i)) & 0xFFFFull) * 0x0001000100010001ull);
  }

 private:
  // The four signed 16-bit lanes of x clamped to 0..255, as bytes 0..3. A lane
  // is negative when bit 15 is set and above 255 when any of bits 8..14 is.
  static constexpr uint64_t PackLanes(uint64_t x) {
    constexpr uint64_t kOnes = 0x0001000100010001ull;
    const uint64_t neg = (x >> 15) & kOnes;
    const uint64_t over =
        ((((x & 0x7F007F007F007F00ull) + 0x7F007F007F007F00ull) >> 15) & kOnes) & ~neg;
    uint64_t r = ((x & 0x00FF00FF00FF00FFull) | over * 0xFF) & ~(neg * 0xFF);
    r = (r | r >> 8) & 0x0000FFFF0000FFFFull;
    return (r | r >> 16) & 0xFFFFFFFFull;
  }
};

// RGB depth conversions: 15/16-bit expansion to 24/32 bits, 32 -> 24 packing,
// Unbuild16, and the ordered-dither reductions to 16, 15 and 8 bits.
#include "pixel/rgbtorgb.h"

#include <cstddef>

#include "pixel/c64_mmx.h"
#include "pixel/lanes.h"

using twpixel::LoadLE16;
using twpixel::LoadLE64;
using twpixel::StoreLE16;
using twpixel::StoreLE64;

namespace {

using uchar = unsigned char;

// Expands 2-byte pixels to Out (3 or 4) bytes: groups of eight through the
// lane step with bit repetition, the count % 8 tail with plain shifts and the
// destination's byte 3 left alone.
template <int Out, bool Swap, bool Is16>
void Expand(const uchar* s, uchar* d, uint32_t count) {
  for (uint32_t g = count / 8; g != 0; --g) {
    c64_MMX px[4];
    if constexpr (Is16)
      twpixel::Expand8From16(s, px);
    else
      twpixel::Expand8From15(s, px);
    if constexpr (Swap)
      for (int k = 0; k < 4; ++k) px[k] = twpixel::SwapBytes02(px[k]);
    if constexpr (Out == 4) {
      for (int k = 0; k < 4; ++k) StoreLE64(d + 8 * k, px[k].v);
    } else {
      twpixel::Pack8To24(px, d);
    }
    s += 16;
    d += 8 * Out;
  }
  for (uint32_t r = count % 8; r != 0; --r) {
    const unsigned w = LoadLE16(s);
    const unsigned lo = (w & 0x1F) << 3;
    const unsigned mid = Is16 ? ((w >> 5) & 0x3F) << 2 : ((w >> 5) & 0x1F) << 3;
    const unsigned hi = Is16 ? ((w >> 11) & 0x1F) << 3 : ((w >> 10) & 0x1F) << 3;
    d[0] = uchar(Swap ? hi : lo);
    d[1] = uchar(mid);
    d[2] = uchar(Swap ? lo : hi);
    s += 2;
    d += Out;
  }
}

template <int Out, bool Is16>
void ExpandFrame(const void* src, void* dst, uint32_t count, bool swapRedBlue) {
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  if (swapRedBlue)
    Expand<Out, true, Is16>(s, d, count);
  else
    Expand<Out, false, Is16>(s, d, count);
}

// q(v, m) = (v * m + d) / 255 truncated toward zero. The numerator is at least
// -112, so a negative one truncates to 0; for 0..65535 the division by 255 is
// exactly (n * 0x8081) >> 23.
TW_PIXEL_INLINE unsigned Quantize(unsigned v, int m, int32_t dither) {
  int32_t n = int32_t(v) * m + dither;
  n &= ~(n >> 31);
  return (uint32_t(n) * 0x8081u) >> 23;
}

// Reduces Stride-byte pixels to 16-bit (MidMax 63, HiShift 11) or 15-bit
// (MidMax 31, HiShift 10) words with the 4x4 ordered dither.
template <int Stride, int MidMax, int HiShift>
void Reduce(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  for (uint32_t row = 0, left = count; left != 0; ++row) {
    const int32_t* dither = OrderedDither_4x4<255>::ints + (row & 3) * 4;
    const uint32_t n = left < width ? left : width;
    for (uint32_t x = 0; x < n; ++x) {
      const int32_t dd = dither[x & 3];
      StoreLE16(d, Quantize(s[0], 31, dd) | Quantize(s[1], MidMax, dd) << 5 |
                       Quantize(s[2], 31, dd) << HiShift);
      s += Stride;
      d += 2;
    }
    left -= n;
  }
}

template <bool Swap>
void Reduce8(const uchar* s, uchar* d, uint32_t count, uint32_t width) {
  for (uint32_t row = 0, left = count; left != 0; ++row) {
    const int32_t* dither = OrderedDither_4x4<255>::ints + (row & 3) * 4;
    const uint32_t n = left < width ? left : width;
    for (uint32_t x = 0; x < n; ++x) {
      const int32_t dd = dither[x & 3];
      const unsigned t = Quantize(s[Swap ? 2 : 0], 7, dd);
      const unsigned m = Quantize(s[1], 7, dd);
      const unsigned l = Quantize(s[Swap ? 0 : 2], 3, dd);
      *d++ = uchar(t << 5 | m << 2 | l);
      s += 3;
    }
    left -= n;
  }
}

}  // namespace

void Convert15To24Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue) {
  ExpandFrame<3, false>(src, dst, count, swapRedBlue);
}

void Convert16To24Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue) {
  ExpandFrame<3, true>(src, dst, count, swapRedBlue);
}

void Convert15To32Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue) {
  ExpandFrame<4, false>(src, dst, count, swapRedBlue);
}

void Convert16To32Frame(const void* src, void* dst, uint32_t count, bool swapRedBlue) {
  ExpandFrame<4, true>(src, dst, count, swapRedBlue);
}

void Convert32To24Frame(const void* src, void* dst, uint32_t count) {
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  for (uint32_t g = count / 8; g != 0; --g) {
    const c64_MMX px[4] = {c64_MMX(LoadLE64(s)), c64_MMX(LoadLE64(s + 8)),
                           c64_MMX(LoadLE64(s + 16)), c64_MMX(LoadLE64(s + 24))};
    twpixel::Pack8To24(px, d);
    s += 32;
    d += 24;
  }
  for (uint32_t r = count % 8; r != 0; --r) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    s += 4;
    d += 3;
  }
}

void Unbuild16(void* dst, uint16_t v) {
  uchar* d = static_cast<uchar*>(dst);
  d[0] = uchar((v >> 8) & 0xF8);
  d[1] = uchar((v >> 3) & 0xFC);
  d[2] = uchar((v & 0x1F) << 3);
}

void Unbuild16Expanded(void* dst, uint16_t v) {
  uchar* d = static_cast<uchar*>(dst);
  const unsigned hi = v >> 11, mid = (v >> 5) & 0x3F, lo = v & 0x1F;
  d[0] = uchar(hi << 3 | hi >> 2);
  d[1] = uchar(mid << 2 | mid >> 4);
  d[2] = uchar(lo << 3 | lo >> 2);
}

void Convert24To16Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Reduce<3, 63, 11>(src, dst, count, width);
}

void Convert32To16Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Reduce<4, 63, 11>(src, dst, count, width);
}

void Convert24To15Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Reduce<3, 31, 10>(src, dst, count, width);
}

void Convert32To15Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Reduce<4, 31, 10>(src, dst, count, width);
}

// The three values are packed side by side as 3:3:2 bits (t in bits 5-7, m in
// bits 2-4, l in bits 0-1), the layout an 8-bit RGB pixel is expected to have;
// t << 6 | m << 3 | l would drop t's top bit and leave bit 2 unused.
void Convert24To8Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                       bool swapRedBlue) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  if (swapRedBlue)
    Reduce8<true>(s, d, count, width);
  else
    Reduce8<false>(s, d, count, width);
}

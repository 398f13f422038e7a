// YUV conversions: I420 and YUY2 to 24/32-bit RGB, and 24/32/15/16-bit RGB to
// YUY2 and I420, in fixed-point integer arithmetic.
#include <cstddef>
#include <cstring>

#include "pixel/c64_mmx.h"
#include "pixel/lanes.h"
#include "pixel/rgbtorgb.h"

using twpixel::LoadLE32;
using twpixel::LoadLE64;
using twpixel::StoreLE64;

namespace {

using uchar = unsigned char;

// Decoding factors of BT.601 limited range in units of 1/8192, for output
// bytes 0..3 (blue, green, red, fourth): the weights of the U and V
// differences from 128 (the luma scale is 9539, 1.164).
constexpr c64_MMX kUMul = c64_MMX::Lanes16(16525, -3209, 0, 0);  // 2.017, -0.392
constexpr c64_MMX kVMul = c64_MMX::Lanes16(0, -6660, 13075, 0);  // -0.813, 1.596
constexpr int kYuy2U1 = -3209, kYuy2U2 = 16525, kYuy2V0 = 13075, kYuy2V1 = -6660;

// Encoding weights of BT.601 limited range on source bytes 0, 1, 2 (blue,
// green, red) in units of 1/32768: luma, then U, then V.
constexpr c64_MMX kLumaW = c64_MMX::Lanes16(3208, 16519, 8414, 0);
constexpr c64_MMX kChromaW1 = c64_MMX::Lanes16(14392, -9534, -4856, 0);
constexpr c64_MMX kChromaW2 = c64_MMX::Lanes16(-2339, -12051, 14392, 0);

// ---- I420 decoding ----

// The decoder adds luma and chroma with a plain 64-bit add: both are biased
// so every 16-bit lane stays positive and below 2048, and no carry can cross
// a lane. Lane k then holds Y' + c_k + 512, with Y' in -19..278 and c_k in
// -259..257 for any input bytes.
constexpr int kLumaBias = 32, kChromaBias = 480;
constexpr uint64_t kLaneOnes = 0x0001000100010001ull;

// Chroma term of output bytes 0..3 for a = 8 * (U - 128), b = 8 * (V - 128):
// floor(a * umul[k] / 65536) + floor(b * vmul[k] / 65536), each product
// floored on its own, plus the chroma bias. Zero weights fold away.
TW_PIXEL_INLINE c64_MMX ChromaTerm(int a, int b) {
  auto lane = [&](unsigned k) {
    return int16_t(((a * kUMul.Lane16(k)) >> 16) + ((b * kVMul.Lane16(k)) >> 16) + kChromaBias);
  };
  return c64_MMX::Lanes16(lane(0), lane(1), lane(2), lane(3));
}

// Chroma term for the U and V bytes u, v.
TW_PIXEL_INLINE c64_MMX ChromaOf(unsigned u, unsigned v) {
  return ChromaTerm(8 * (int(u) - 128), 8 * (int(v) - 128));
}

// Y' + 32 in all four lanes for every luma byte, with
// Y' = floor(8 * (y - 16) * 9539 / 65536).
struct LumaTable {
  uint64_t v[256];
  constexpr LumaTable() : v() {
    for (int y = 0; y < 256; ++y)
      v[y] = uint64_t((((y * 8 - 128) * 9539) >> 16) + kLumaBias) * kLaneOnes;
  }
};
constexpr LumaTable kLuma;

// Y' + c_k + 512 in every lane k for luma byte y.
TW_PIXEL_INLINE uint64_t LumaPlusChroma(unsigned y, c64_MMX c) { return kLuma.v[y] + c.v; }

// Lanes s = x + 512 -> bytes clamp(x, 0, 255): below 512 (bits 9 and 10
// clear) gives 0, 768 and more (s + 256 reaches bit 10) gives 255, and in
// between the low byte is x.
TW_PIXEL_INLINE uint64_t ClampBiased(uint64_t s) {
  const uint64_t under = ~((s >> 9) | (s >> 10)) & kLaneOnes;
  const uint64_t over = ((s + 0x0100010001000100ull) >> 10) & kLaneOnes;
  uint64_t r = ((s & 0x00FF00FF00FF00FFull) | over * 0xFF) & ~(under * 0xFF);
  r = (r | r >> 8) & 0x0000FFFF0000FFFFull;
  return (r | r >> 16) & 0xFFFFFFFFull;
}

// Two pixels with luma bytes y0, y1 sharing the chroma term c, as 8 bytes.
TW_PIXEL_INLINE c64_MMX TwoPixels(unsigned y0, unsigned y1, c64_MMX c) {
  return c64_MMX(ClampBiased(LumaPlusChroma(y0, c)) | ClampBiased(LumaPlusChroma(y1, c)) << 32);
}

// One pixel by the same arithmetic: luma byte y with chroma term c.
template <int Out>
TW_PIXEL_INLINE void OnePixel(unsigned y, c64_MMX c, uchar* d) {
  const uint64_t px = ClampBiased(LumaPlusChroma(y, c));
  for (int k = 0; k < Out; ++k) d[k] = uchar(px >> (8 * k));
}

// I420 -> Out-byte pixels: 2 lines x 8 pixels at a time, the rest pixel by
// pixel. Chroma planes of cw x ch samples, cw and ch the width and the number
// of rows (a trailing partial row included) halved and rounded up.
template <int Out>
void Convert_I420To24or32Common(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* yp = static_cast<const uchar*>(src);
  const uint32_t height = count / width, cw = I420ChromaWidth(width);
  const uint32_t rows = height + (count % width != 0);
  const uchar* up = yp + count;
  const uchar* vp = up + size_t(cw) * I420ChromaRows(count, width);
  uchar* d = static_cast<uchar*>(dst);
  if (width % 2 || rows % 2) {
    // Odd sizes: the samples do not pair with pixel pairs; pixel by pixel.
    for (size_t i = 0; i < count; ++i) {
      const uint32_t x = uint32_t(i % width), y = uint32_t(i / width);
      const size_t at = size_t(ChromaIndex(y, rows)) * cw + ChromaIndex(x, width);
      OnePixel<Out>(yp[i], ChromaOf(up[at], vp[at]), d + i * Out);
    }
    return;
  }
  const uint32_t fast = width & ~7u;

  for (uint32_t cy = 0; cy < height / 2; ++cy) {
    const uchar* urow = up + size_t(cy) * cw;
    const uchar* vrow = vp + size_t(cy) * cw;
    const uchar* y0 = yp + size_t(2 * cy) * width;
    uchar* d0 = d + size_t(2 * cy) * width * Out;
    for (uint32_t x = 0; x < fast; x += 8) {
      const uchar* us = urow + x / 2;
      const uchar* vs = vrow + x / 2;
      const c64_MMX c[4] = {ChromaOf(us[0], vs[0]), ChromaOf(us[1], vs[1]), ChromaOf(us[2], vs[2]),
                            ChromaOf(us[3], vs[3])};
      for (unsigned r = 0; r < 2; ++r) {
        const uchar* yr = y0 + size_t(r) * width + x;
        uchar* o = d0 + (size_t(r) * width + x) * Out;
        if constexpr (Out == 4) {
          // Stored one by one as they are made: staging them in an array makes
          // some compilers copy it through the stack.
          StoreLE64(o, TwoPixels(yr[0], yr[1], c[0]).v);
          StoreLE64(o + 8, TwoPixels(yr[2], yr[3], c[1]).v);
          StoreLE64(o + 16, TwoPixels(yr[4], yr[5], c[2]).v);
          StoreLE64(o + 24, TwoPixels(yr[6], yr[7], c[3]).v);
        } else {
          const c64_MMX px[4] = {TwoPixels(yr[0], yr[1], c[0]), TwoPixels(yr[2], yr[3], c[1]),
                                 TwoPixels(yr[4], yr[5], c[2]), TwoPixels(yr[6], yr[7], c[3])};
          twpixel::Pack8To24(px, o);
        }
      }
    }
    for (uint32_t x = fast; x < width; ++x) {
      const c64_MMX c = ChromaOf(urow[x / 2], vrow[x / 2]);
      OnePixel<Out>(y0[x], c, d0 + size_t(x) * Out);
      OnePixel<Out>(y0[width + x], c, d0 + (size_t(width) + x) * Out);
    }
  }
  // Last row of an odd height and a trailing partial row.
  for (size_t i = size_t(2) * (height / 2) * width; i < count; ++i) {
    const size_t at = size_t(i / width / 2) * cw + (i % width) / 2;
    OnePixel<Out>(yp[i], ChromaOf(up[at], vp[at]), d + i * Out);
  }
}

// ---- YUY2 decoding ----

// Clamp to 0..255 by table: luma plus one chroma term lies in -278..535 for
// any input bytes. A table keeps compilers from turning the clamps into
// vector code that round-trips through memory.
struct ClampTable {
  static constexpr int kOffset = 384;
  uchar v[1024];
  constexpr ClampTable() : v() {
    for (int i = 0; i < 1024; ++i)
      v[i] = uchar(i < kOffset ? 0 : i - kOffset > 255 ? 255 : i - kOffset);
  }
};
constexpr ClampTable kClamp;
TW_PIXEL_INLINE uchar Sat(int x) { return kClamp.v[x + ClampTable::kOffset]; }

template <int Out, bool Swap>
TW_PIXEL_INLINE void PutRGB(uchar* d, int y, int c0, int c1, int c2) {
  const uchar b0 = Sat(y + c0), b1 = Sat(y + c1), b2 = Sat(y + c2);
  d[0] = Swap ? b2 : b0;
  d[1] = b1;
  d[2] = Swap ? b0 : b2;
}

// The chroma terms of one pair (u, v already less 128).
struct PairChroma {
  int c0, c1, c2;
};
TW_PIXEL_INLINE PairChroma ChromaOfPair(int u, int v) {
  return {(v * kYuy2V0) >> 13, (u * kYuy2U1 + v * kYuy2V1) >> 13, (u * kYuy2U2) >> 13};
}
TW_PIXEL_INLINE int ScaledLuma(int y) { return ((y - 16) * 9539) >> 13; }

// `count` bytes of pairs along a run: every complete pair, then a lone last
// pixel (Y and U, no V) when two bytes are left.
template <int Out, bool Swap>
void DecodeYUY2(const uchar* s, uchar* d, uint32_t count) {
  for (uint32_t p = count / 4; p != 0; --p) {
    const PairChroma c = ChromaOfPair(s[1] - 128, s[3] - 128);
    PutRGB<Out, Swap>(d, ScaledLuma(s[0]), c.c0, c.c1, c.c2);
    PutRGB<Out, Swap>(d + Out, ScaledLuma(s[2]), c.c0, c.c1, c.c2);
    s += 4;
    d += 2 * Out;
  }
  if (count & 2) {
    const PairChroma c = ChromaOfPair(s[1] - 128, 0);
    PutRGB<Out, Swap>(d, ScaledLuma(s[0]), c.c0, c.c1, c.c2);
  }
}

// Rows of an odd width: (width + 1) / 2 pairs each, the last pair's second
// pixel being padding, pixel x taking the chroma of pair ChromaIndex(x, width);
// a trailing partial row as a run.
template <int Out, bool Swap>
void DecodeYUY2Rows(const uchar* s, uchar* d, uint32_t count, uint32_t width) {
  const size_t stride = size_t(YUY2ChromaWidth(width)) * 4;
  for (; count >= stride; count -= uint32_t(stride)) {
    for (uint32_t x = 0; x < width; ++x) {
      const uchar* pair = s + size_t(ChromaIndex(x, width)) * 4;
      const PairChroma c = ChromaOfPair(pair[1] - 128, pair[3] - 128);
      PutRGB<Out, Swap>(d + size_t(x) * Out, ScaledLuma(s[2 * size_t(x)]), c.c0, c.c1, c.c2);
    }
    s += stride;
    d += size_t(width) * Out;
  }
  DecodeYUY2<Out, Swap>(s, d, count);
}

// YUY2 -> Out-byte pixels: an even width is one run of pairs along the whole
// frame, an odd one goes row by row.
template <int Out>
void Convert_YUY2To24or32Common(const void* src, void* dst, uint32_t count, uint32_t width,
                                bool swapRedBlue) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  if (width % 2 == 0) {
    if (swapRedBlue)
      DecodeYUY2<Out, true>(s, d, count);
    else
      DecodeYUY2<Out, false>(s, d, count);
  } else if (swapRedBlue) {
    DecodeYUY2Rows<Out, true>(s, d, count, width);
  } else {
    DecodeYUY2Rows<Out, false>(s, d, count, width);
  }
}

// ---- Encoding ----

// Bytes 0, 1, 2 (and 3 for 4-byte pixels, weighted 0) of the pixel at p in lanes.
template <int Bytes>
TW_PIXEL_INLINE c64_MMX PixelLanes(const uchar* p) {
  if constexpr (Bytes == 4)
    return UnpackLo8(c64_MMX(LoadLE32(p)));
  else
    return c64_MMX(uint64_t(p[0]) | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 32);
}

TW_PIXEL_INLINE int32_t Dot(c64_MMX a, c64_MMX w) {
  const c64_MMX m = MAdd16(a, w);
  return m.Lane32(0) + m.Lane32(1);
}

// round((3208 b0 + 16519 b1 + 8414 b2) / 32768) + 16.
TW_PIXEL_INLINE uchar Luma(c64_MMX px) { return uchar(((Dot(px, kLumaW) + 16384) >> 15) + 16); }

// round(weights . sums / 2^Shift) + 128, low 8 bits.
template <int Shift>
TW_PIXEL_INLINE uchar Chroma(c64_MMX sums, c64_MMX w) {
  return uchar(((Dot(sums, w) + (1 << (Shift - 1))) >> Shift) + 128);
}

// One YUY2 pair from two pixels in lanes.
TW_PIXEL_INLINE void EncodePair(c64_MMX l0, c64_MMX l1, uchar* d) {
  const c64_MMX s = Add16(l0, l1);
  d[0] = Luma(l0);
  d[1] = Chroma<16>(s, kChromaW1);
  d[2] = Luma(l1);
  d[3] = Chroma<16>(s, kChromaW2);
}

// A lone last pixel, paired with itself: its luma and the first chroma value.
TW_PIXEL_INLINE void EncodeLone(c64_MMX l0, uchar* d) {
  d[0] = Luma(l0);
  d[1] = Chroma<16>(Add16(l0, l0), kChromaW1);
}

// n Bytes-byte pixels at s -> YUY2 at d.
template <int Bytes>
TW_PIXEL_INLINE void EncodeYUY2Span(const uchar* s, uchar* d, uint32_t n) {
  for (uint32_t p = n / 2; p != 0; --p) {
    EncodePair(PixelLanes<Bytes>(s), PixelLanes<Bytes>(s + Bytes), d);
    s += 2 * Bytes;
    d += 4;
  }
  if (n & 1) EncodeLone(PixelLanes<Bytes>(s), d);
}

// The first and the last pixel of a line of n that read chroma sample c
// (the same one when a single pixel does).
struct SamplePixels {
  uint32_t first, last;
};
TW_PIXEL_INLINE SamplePixels PixelsOfSample(uint32_t c, uint32_t n) {
  SamplePixels p{UINT32_MAX, 0};
  for (uint32_t x = c ? 2 * c - 1 : 0; x <= 2 * c + 1 && x < n; ++x) {
    if (ChromaIndex(x, n) != c) continue;
    if (p.first == UINT32_MAX) p.first = x;
    p.last = x;
  }
  if (p.first == UINT32_MAX) p.first = p.last = 2 * c < n ? 2 * c : n - 1;
  return p;
}

// A frame of `count` pixels of SrcBytes bytes: an even width is one run of
// pairs (span(s, d, n) encodes n pixels along a run); an odd one goes row by
// row, each pair's chroma from the pixels that read it and the padding pixel
// taking the last pixel's luma, and a trailing partial row as a run.
// fetch(p) gives the lanes of the pixel at p.
template <int SrcBytes, class Span, class Fetch>
void EncodeYUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width, Span span,
                     Fetch fetch) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  if (width % 2 == 0) {
    span(s, d, count);
    return;
  }
  const uint32_t pairs = YUY2ChromaWidth(width);
  for (; count >= width; count -= width) {
    for (uint32_t x = 0; x < width; ++x) d[2 * size_t(x)] = Luma(fetch(s + size_t(x) * SrcBytes));
    d[2 * size_t(width)] = d[2 * size_t(width) - 2];
    for (uint32_t k = 0; k < pairs; ++k) {
      const SamplePixels p = PixelsOfSample(k, width);
      const c64_MMX sum =
          Add16(fetch(s + size_t(p.first) * SrcBytes), fetch(s + size_t(p.last) * SrcBytes));
      d[4 * size_t(k) + 1] = Chroma<16>(sum, kChromaW1);
      d[4 * size_t(k) + 3] = Chroma<16>(sum, kChromaW2);
    }
    s += size_t(width) * SrcBytes;
    d += size_t(pairs) * 4;
  }
  span(s, d, count);
}

template <int Bytes>
TW_PIXEL_INLINE c64_MMX FetchPixel(const uchar* p) {
  return PixelLanes<Bytes>(p);
}

template <int Bytes>
void Convert_4byte_To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  EncodeYUY2Frame<Bytes>(src, dst, count, width, EncodeYUY2Span<Bytes>, FetchPixel<Bytes>);
}

// Up to eight 2-byte pixels at s expanded into four pixel pairs; a short
// group is padded with zero words so nothing past the frame is read.
template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
TW_PIXEL_INLINE void LoadGroup(const uchar* s, uint32_t n, c64_MMX px[4]) {
  if (n >= 8) {
    twpixel::Convert_2byte_to_24or32Common<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits,
                                           ByteThree>(s, px);
    return;
  }
  uchar words[16] = {};
  std::memcpy(words, s, size_t(n) * 2);
  twpixel::Convert_2byte_to_24or32Common<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(
      words, px);
}

// Pixel j (0..7) of an expanded group, in lanes.
TW_PIXEL_INLINE c64_MMX GroupPixel(const c64_MMX px[4], uint32_t j) {
  return (j & 1) ? UnpackHi8(px[j / 2]) : UnpackLo8(px[j / 2]);
}

// The one 2-byte pixel at p, expanded, in lanes.
template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
TW_PIXEL_INLINE c64_MMX Fetch2Byte(const uchar* p) {
  c64_MMX px[4];
  LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(p, 1, px);
  return UnpackLo8(px[0]);
}

template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
void Encode2ByteYUY2Span(const uchar* s, uchar* d, uint32_t count) {
  for (uint32_t left = count; left != 0;) {
    const uint32_t n = left < 8 ? left : 8;
    c64_MMX px[4];
    LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(s, n, px);
    for (uint32_t k = 0; k < n / 2; ++k) EncodePair(UnpackLo8(px[k]), UnpackHi8(px[k]), d + 4 * k);
    if (n & 1) EncodeLone(GroupPixel(px, n - 1), d + 2 * (n - 1));
    s += 2 * n;
    d += 2 * n;
    left -= n;
  }
}

template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
void Convert_2byte_To_YUY2Common(const void* src, void* dst, uint32_t count, uint32_t width) {
  EncodeYUY2Frame<2>(src, dst, count, width,
                     Encode2ByteYUY2Span<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>,
                     Fetch2Byte<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>);
}

// One 2x2 block: four lumas and the two chroma samples of the block.
TW_PIXEL_INLINE void EncodeBlock(c64_MMX l00, c64_MMX l01, c64_MMX l10, c64_MMX l11, uchar* y0,
                                 uchar* y1, uchar* c1, uchar* c2) {
  y0[0] = Luma(l00);
  y0[1] = Luma(l01);
  y1[0] = Luma(l10);
  y1[1] = Luma(l11);
  const c64_MMX s = Add16(Add16(l00, l01), Add16(l10, l11));
  *c1 = Chroma<17>(s, kChromaW1);
  *c2 = Chroma<17>(s, kChromaW2);
}

// The chroma samples of rows from_cy on, each the mean of the pixels that
// read it (a single column or row counted twice); a pixel below a partial
// last row is taken from the sample's first row, or is the frame's last pixel.
// The whole-block loops leave these out: all of them for an odd width or row
// count, else those of a trailing partial row.
template <int SrcBytes, class Fetch>
void EncodeI420Chroma(const uchar* s, uchar* u, uchar* v, uint32_t count, uint32_t width,
                      uint32_t from_cy, Fetch fetch) {
  const uint32_t rows = count / width + (count % width != 0), cw = I420ChromaWidth(width);
  const uint32_t ch = I420ChromaRows(count, width);
  for (uint32_t cy = from_cy; cy < ch; ++cy) {
    const SamplePixels ys = PixelsOfSample(cy, rows);
    for (uint32_t cx = 0; cx < cw; ++cx) {
      const SamplePixels xs = PixelsOfSample(cx, width);
      auto at = [&](uint32_t x, uint32_t y) {
        size_t i = size_t(y) * width + x;
        if (i >= count) i = size_t(ys.first) * width + x;
        if (i >= count) i = count - 1;
        return fetch(s + i * SrcBytes);
      };
      const c64_MMX sum = Add16(Add16(at(xs.first, ys.first), at(xs.last, ys.first)),
                                Add16(at(xs.first, ys.last), at(xs.last, ys.last)));
      u[size_t(cy) * cw + cx] = Chroma<17>(sum, kChromaW1);
      v[size_t(cy) * cw + cx] = Chroma<17>(sum, kChromaW2);
    }
  }
}

// The row of chroma samples the whole-block loops start the general ones at.
inline uint32_t I420GeneralFrom(uint32_t count, uint32_t width) {
  const uint32_t rows = count / width + (count % width != 0);
  return (width % 2 || rows % 2) ? 0 : count / width / 2;
}

template <int Bytes>
void Convert_4byte_To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* yp = static_cast<uchar*>(dst);
  const uint32_t height = count / width, cw = I420ChromaWidth(width), ch = height / 2;
  uchar* c1 = yp + count;
  uchar* c2 = c1 + size_t(cw) * I420ChromaRows(count, width);
  const size_t line = size_t(width) * Bytes;
  for (uint32_t cy = 0; cy < ch; ++cy) {
    const uchar* r0 = s + size_t(2 * cy) * line;
    const uchar* r1 = r0 + line;
    uchar* y0 = yp + size_t(2 * cy) * width;
    uchar* y1 = y0 + width;
    const size_t crow = size_t(cy) * cw;
    for (uint32_t cx = 0; cx < width / 2; ++cx) {
      const size_t o = size_t(2 * cx) * Bytes;
      EncodeBlock(PixelLanes<Bytes>(r0 + o), PixelLanes<Bytes>(r0 + o + Bytes),
                  PixelLanes<Bytes>(r1 + o), PixelLanes<Bytes>(r1 + o + Bytes), y0 + 2 * cx,
                  y1 + 2 * cx, c1 + crow + cx, c2 + crow + cx);
    }
    if (width & 1) {
      y0[width - 1] = Luma(PixelLanes<Bytes>(r0 + line - Bytes));
      y1[width - 1] = Luma(PixelLanes<Bytes>(r1 + line - Bytes));
    }
  }
  for (size_t i = size_t(2) * ch * width; i < count; ++i)
    yp[i] = Luma(PixelLanes<Bytes>(s + i * Bytes));
  EncodeI420Chroma<Bytes>(s, c1, c2, count, width, I420GeneralFrom(count, width),
                          FetchPixel<Bytes>);
}

template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
void Convert_2byte_To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* yp = static_cast<uchar*>(dst);
  const uint32_t height = count / width, cw = I420ChromaWidth(width), ch = height / 2;
  uchar* c1 = yp + count;
  uchar* c2 = c1 + size_t(cw) * I420ChromaRows(count, width);
  for (uint32_t cy = 0; cy < ch; ++cy) {
    const uchar* r0 = s + size_t(2 * cy) * width * 2;
    const uchar* r1 = r0 + size_t(width) * 2;
    uchar* y0 = yp + size_t(2 * cy) * width;
    uchar* y1 = y0 + width;
    const size_t crow = size_t(cy) * cw;
    for (size_t x = 0; x < width; x += 8) {
      const uint32_t n = width - x < 8 ? uint32_t(width - x) : 8;
      c64_MMX p0[4], p1[4];
      LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(r0 + 2 * x, n, p0);
      LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(r1 + 2 * x, n, p1);
      for (uint32_t k = 0; k < n / 2; ++k) {
        const size_t c = crow + x / 2 + k;
        EncodeBlock(UnpackLo8(p0[k]), UnpackHi8(p0[k]), UnpackLo8(p1[k]), UnpackHi8(p1[k]),
                    y0 + x + 2 * k, y1 + x + 2 * k, c1 + c, c2 + c);
      }
      if (n & 1) {
        y0[x + n - 1] = Luma(GroupPixel(p0, n - 1));
        y1[x + n - 1] = Luma(GroupPixel(p1, n - 1));
      }
    }
  }
  // Luma of the last row of an odd height and of a trailing partial row.
  for (size_t i = size_t(2) * ch * width; i < count;) {
    const uint32_t n = count - i < 8 ? uint32_t(count - i) : 8;
    c64_MMX px[4];
    LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(s + 2 * i, n, px);
    for (uint32_t j = 0; j < n; ++j) yp[i + j] = Luma(GroupPixel(px, j));
    i += n;
  }
  EncodeI420Chroma<2>(s, c1, c2, count, width, I420GeneralFrom(count, width),
                      Fetch2Byte<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>);
}

}  // namespace

void Convert_I420To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool /*swapRedBlue: byte order is fixed*/) {
  Convert_I420To24or32Common<3>(src, dst, count, width);
}

void Convert_I420To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool /*swapRedBlue: byte order is fixed*/) {
  Convert_I420To24or32Common<4>(src, dst, count, width);
}

void Convert_YUY2To24Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue) {
  Convert_YUY2To24or32Common<3>(src, dst, count, width, swapRedBlue);
}

void Convert_YUY2To32Frame(const void* src, void* dst, uint32_t count, uint32_t width,
                           bool swapRedBlue) {
  Convert_YUY2To24or32Common<4>(src, dst, count, width, swapRedBlue);
}

void Convert24To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_4byte_To_YUY2Frame<3>(src, dst, count, width);
}

namespace {

// Four 32-bit pixels (two pairs) per step from two 64-bit loads.
void Encode32YUY2Span(const uchar* s, uchar* d, uint32_t count) {
  for (uint32_t q = count / 4; q != 0; --q) {
    const c64_MMX w0(LoadLE64(s)), w1(LoadLE64(s + 8));
    EncodePair(UnpackLo8(w0), UnpackHi8(w0), d);
    EncodePair(UnpackLo8(w1), UnpackHi8(w1), d + 4);
    s += 16;
    d += 8;
  }
  EncodeYUY2Span<4>(s, d, count % 4);
}

}  // namespace

void Convert32To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  EncodeYUY2Frame<4>(src, dst, count, width, Encode32YUY2Span, FetchPixel<4>);
}

void Convert15To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_2byte_To_YUY2Common<10, 5, 5, 5, 0, 5, 0>(src, dst, count, width);
}

void Convert16To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_2byte_To_YUY2Common<11, 5, 5, 6, 0, 5, 0>(src, dst, count, width);
}

void Convert24To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_4byte_To_I420Frame<3>(src, dst, count, width);
}

void Convert32To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_4byte_To_I420Frame<4>(src, dst, count, width);
}

void Convert15To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_2byte_To_I420Frame<10, 5, 5, 5, 0, 5, 0>(src, dst, count, width);
}

void Convert16To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  Convert_2byte_To_I420Frame<11, 5, 5, 6, 0, 5, 0>(src, dst, count, width);
}

uint64_t I420FrameBytes(uint32_t count, uint32_t width) {
  if (width == 0) return count;
  return count + 2 * uint64_t(I420ChromaWidth(width)) * I420ChromaRows(count, width);
}

uint64_t YUY2FrameBytes(uint32_t count, uint32_t width) {
  if (width % 2 == 0) return 2 * uint64_t(count);
  return uint64_t(count / width) * YUY2ChromaWidth(width) * 4 + 2 * uint64_t(count % width);
}

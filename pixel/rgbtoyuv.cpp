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

// Decoding factors in units of 1/8192, for output bytes 0..3: the weights of
// the V and U differences from 128 (the luma scale is 9539).
constexpr c64_MMX kVMul = c64_MMX::Lanes16(14688, -6659, 0, 0);
constexpr c64_MMX kUMul = c64_MMX::Lanes16(0, -3208, 16525, 0);

// Encoding weights on source bytes 0, 1, 2 in units of 1/32768.
constexpr c64_MMX kLumaW = c64_MMX::Lanes16(8414, 16519, 3208, 0);
constexpr c64_MMX kChromaW1 = c64_MMX::Lanes16(14392, -12051, -2339, 0);
constexpr c64_MMX kChromaW2 = c64_MMX::Lanes16(-4856, -9534, 14392, 0);

// ---- I420 decoding ----

// The decoder adds luma and chroma with a plain 64-bit add: both are biased
// so every 16-bit lane stays positive and below 2048, and no carry can cross
// a lane. Lane k then holds Y' + c_k + 512, with Y' in -19..278 and c_k in
// -259..257 for any input bytes.
constexpr int kLumaBias = 32, kChromaBias = 480;
constexpr uint64_t kLaneOnes = 0x0001000100010001ull;

// Chroma term of output bytes 0..3 for a = 8 * (V - 128), b = 8 * (U - 128):
// floor(a * vmul[k] / 65536) + floor(b * umul[k] / 65536), each product
// floored on its own, plus the chroma bias. Zero weights fold away.
TW_PIXEL_INLINE c64_MMX ChromaTerm(int a, int b) {
  auto lane = [&](unsigned k) {
    return int16_t(((a * kVMul.Lane16(k)) >> 16) + ((b * kUMul.Lane16(k)) >> 16) + kChromaBias);
  };
  return c64_MMX::Lanes16(lane(0), lane(1), lane(2), lane(3));
}

// Chroma term for the V and U bytes v, u.
TW_PIXEL_INLINE c64_MMX ChromaOf(unsigned v, unsigned u) {
  return ChromaTerm(8 * (int(v) - 128), 8 * (int(u) - 128));
}

// Y' + 32 in all four lanes for every luma byte, with
// Y' = floor(8 * (y - 16) * 9539 / 65536).
struct LumaTable {
  uint64_t v[256];
  constexpr LumaTable() : v() {
    for (int y = 0; y < 256; ++y) v[y] = uint64_t((((y * 8 - 128) * 9539) >> 16) + kLumaBias) * kLaneOnes;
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

// Chroma term of sample (cx, cy) clamped into the cw x ch sample grid;
// neutral when there is no sample at all.
TW_PIXEL_INLINE c64_MMX ChromaAt(const uchar* v, const uchar* u, uint32_t cw, uint32_t ch,
                                 uint32_t cx, uint32_t cy) {
  if (cw == 0 || ch == 0) return ChromaTerm(0, 0);
  if (cx >= cw) cx = cw - 1;
  if (cy >= ch) cy = ch - 1;
  const size_t at = size_t(cy) * cw + cx;
  return ChromaOf(v[at], u[at]);
}

// One pixel by the same arithmetic: luma byte y with chroma term c.
template <int Out>
TW_PIXEL_INLINE void OnePixel(unsigned y, c64_MMX c, uchar* d) {
  const uint64_t px = ClampBiased(LumaPlusChroma(y, c));
  for (int k = 0; k < Out; ++k) d[k] = uchar(px >> (8 * k));
}

// I420 -> Out-byte pixels: 2 lines x 8 pixels at a time, the rest pixel by
// pixel with the nearest chroma sample.
template <int Out>
void Convert_I420To24or32Common(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* yp = static_cast<const uchar*>(src);
  const uchar* vp = yp + count;
  const uchar* up = vp + count / 4;
  uchar* d = static_cast<uchar*>(dst);
  const uint32_t height = count / width, cw = width / 2, ch = height / 2;
  const uint32_t fast = (2 * cw) & ~7u;

  for (uint32_t cy = 0; cy < ch; ++cy) {
    const uchar* vrow = vp + size_t(cy) * cw;
    const uchar* urow = up + size_t(cy) * cw;
    const uchar* y0 = yp + size_t(2 * cy) * width;
    uchar* d0 = d + size_t(2 * cy) * width * Out;
    for (uint32_t x = 0; x < fast; x += 8) {
      const uchar* vs = vrow + x / 2;
      const uchar* us = urow + x / 2;
      const c64_MMX c[4] = {ChromaOf(vs[0], us[0]), ChromaOf(vs[1], us[1]), ChromaOf(vs[2], us[2]),
                            ChromaOf(vs[3], us[3])};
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
      const c64_MMX c = ChromaAt(vp, up, cw, ch, x / 2, cy);
      OnePixel<Out>(y0[x], c, d0 + size_t(x) * Out);
      OnePixel<Out>(y0[width + x], c, d0 + (size_t(width) + x) * Out);
    }
  }
  // Last row of an odd height and a trailing partial row.
  for (size_t i = size_t(2) * ch * width; i < count; ++i) {
    const uint32_t y = uint32_t(i / width), x = uint32_t(i % width);
    OnePixel<Out>(yp[i], ChromaAt(vp, up, cw, ch, x / 2, y / 2), d + i * Out);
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
    for (int i = 0; i < 1024; ++i) v[i] = uchar(i < kOffset ? 0 : i - kOffset > 255 ? 255 : i - kOffset);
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

template <int Out, bool Swap>
void DecodeYUY2(const uchar* s, uchar* d, uint32_t count) {
  for (uint32_t p = count / 4; p != 0; --p) {
    const int u = s[1] - 128, v = s[3] - 128;
    const int c0 = (v * 14688) >> 13;
    const int c1 = (u * -3208 + v * -6659) >> 13;
    const int c2 = (u * 16525) >> 13;
    PutRGB<Out, Swap>(d, ((s[0] - 16) * 9539) >> 13, c0, c1, c2);
    PutRGB<Out, Swap>(d + Out, ((s[2] - 16) * 9539) >> 13, c0, c1, c2);
    s += 4;
    d += 2 * Out;
  }
  if (count & 2) {  // a lone last pixel: Y and U, no V
    const int u = s[1] - 128;
    PutRGB<Out, Swap>(d, ((s[0] - 16) * 9539) >> 13, 0, (u * -3208) >> 13, (u * 16525) >> 13);
  }
}

// YUY2 -> Out-byte pixels. The pairs are converted in order along the whole
// frame, so the line width only decides whether there is a frame at all.
template <int Out>
void Convert_YUY2To24or32Common(const void* src, void* dst, uint32_t count, uint32_t width,
                                bool swapRedBlue) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  if (swapRedBlue)
    DecodeYUY2<Out, true>(s, d, count);
  else
    DecodeYUY2<Out, false>(s, d, count);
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

// floor((8414 b0 + 16519 b1 + 3208 b2) / 32768) + 16.
TW_PIXEL_INLINE uchar Luma(c64_MMX px) { return uchar((Dot(px, kLumaW) >> 15) + 16); }

// floor(weights . sums / 2^Shift) + 128, low 8 bits.
template <int Shift>
TW_PIXEL_INLINE uchar Chroma(c64_MMX sums, c64_MMX w) {
  return uchar((Dot(sums, w) >> Shift) + 128);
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

template <int Bytes>
void Convert_4byte_To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (width == 0) return;
  EncodeYUY2Span<Bytes>(static_cast<const uchar*>(src), static_cast<uchar*>(dst), count);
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

template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
void Convert_2byte_To_YUY2Common(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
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

template <int Bytes>
void Convert_4byte_To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* yp = static_cast<uchar*>(dst);
  uchar* c1 = yp + count;
  uchar* c2 = c1 + count / 4;
  const uint32_t height = count / width, cw = width / 2, ch = height / 2;
  const size_t line = size_t(width) * Bytes;
  for (uint32_t cy = 0; cy < ch; ++cy) {
    const uchar* r0 = s + size_t(2 * cy) * line;
    const uchar* r1 = r0 + line;
    uchar* y0 = yp + size_t(2 * cy) * width;
    uchar* y1 = y0 + width;
    const size_t crow = size_t(cy) * cw;
    for (uint32_t cx = 0; cx < cw; ++cx) {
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
  for (size_t i = size_t(2) * ch * width; i < count; ++i) yp[i] = Luma(PixelLanes<Bytes>(s + i * Bytes));
}

template <int HiPos, int HiBits, int MidPos, int MidBits, int LoPos, int LoBits, int ByteThree>
void Convert_2byte_To_I420Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* yp = static_cast<uchar*>(dst);
  uchar* c1 = yp + count;
  uchar* c2 = c1 + count / 4;
  const uint32_t height = count / width, cw = width / 2, ch = height / 2;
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
  // Luma only for the last row of an odd height and a trailing partial row.
  for (size_t i = size_t(2) * ch * width; i < count;) {
    const uint32_t n = count - i < 8 ? uint32_t(count - i) : 8;
    c64_MMX px[4];
    LoadGroup<HiPos, HiBits, MidPos, MidBits, LoPos, LoBits, ByteThree>(s + 2 * i, n, px);
    for (uint32_t j = 0; j < n; ++j) yp[i + j] = Luma(GroupPixel(px, j));
    i += n;
  }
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

// Four 32-bit pixels (two pairs) per step from two 64-bit loads.
void Convert32To_YUY2Frame(const void* src, void* dst, uint32_t count, uint32_t width) {
  if (width == 0) return;
  const uchar* s = static_cast<const uchar*>(src);
  uchar* d = static_cast<uchar*>(dst);
  for (uint32_t q = count / 4; q != 0; --q) {
    const c64_MMX w0(LoadLE64(s)), w1(LoadLE64(s + 8));
    EncodePair(UnpackLo8(w0), UnpackHi8(w0), d);
    EncodePair(UnpackLo8(w1), UnpackHi8(w1), d + 4);
    s += 16;
    d += 8;
  }
  EncodeYUY2Span<4>(s, d, count % 4);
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

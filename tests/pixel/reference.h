// Plain per-pixel reference versions of the pixel conversions, written
// straight from the formulas (explicit floor divisions, no lanes, no shifts
// standing in for divisions), to compare the fast conversions against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "pixel/rgbtorgb.h"

namespace ref {

using Bytes = std::vector<uint8_t>;

// floor(a / b) for b > 0.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline uint8_t Sat(int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); }
inline unsigned Word(const Bytes& s, size_t i) { return s[2 * i] | s[2 * i + 1] << 8; }

inline const int kBayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

struct Fields {
  unsigned lo, mid, hi;  // raw field values
};
inline Fields Split(unsigned w, bool is16) {
  if (is16) return {w & 31, (w >> 5) & 63, (w >> 11) & 31};
  return {w & 31, (w >> 5) & 31, (w >> 10) & 31};
}
inline unsigned Rep5(unsigned v) { return v * 8 + v / 4; }
inline unsigned Rep6(unsigned v) { return v * 4 + v / 16; }

// 15/16-bit -> out-byte pixels into dst (whose byte 3 may be kept).
inline void Expand(const Bytes& src, Bytes& dst, uint32_t count, bool is16, int out, bool swap) {
  const uint32_t lanes = count - count % 8;
  for (uint32_t i = 0; i < count; ++i) {
    const Fields f = Split(Word(src, i), is16);
    const bool rep = i < lanes;
    const unsigned lo = rep ? Rep5(f.lo) : f.lo * 8;
    const unsigned mid = is16 ? (rep ? Rep6(f.mid) : f.mid * 4) : (rep ? Rep5(f.mid) : f.mid * 8);
    const unsigned hi = rep ? Rep5(f.hi) : f.hi * 8;
    uint8_t* d = &dst[size_t(i) * out];
    d[0] = uint8_t(swap ? hi : lo);
    d[1] = uint8_t(mid);
    d[2] = uint8_t(swap ? lo : hi);
    if (out == 4 && rep) d[3] = 0;
  }
}

inline int Dither(uint32_t i, uint32_t width) {
  const uint32_t x = i % width, y = i / width;
  return 15 * kBayer[(y % 4) * 4 + x % 4] - 112;
}
inline unsigned Q(unsigned v, int m, int d) { return unsigned((int(v) * m + d) / 255); }

// 24/32-bit -> 16-bit (bits16) or 15-bit words.
inline void Reduce(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int in,
                   bool bits16) {
  if (width == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = &src[size_t(i) * in];
    const int d = Dither(i, width);
    const unsigned w = bits16 ? Q(s[0], 31, d) + Q(s[1], 63, d) * 32 + Q(s[2], 31, d) * 2048
                              : Q(s[0], 31, d) + Q(s[1], 31, d) * 32 + Q(s[2], 31, d) * 1024;
    dst[2 * size_t(i)] = uint8_t(w & 0xFF);
    dst[2 * size_t(i) + 1] = uint8_t(w >> 8);
  }
}

inline void Reduce8(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, bool swap) {
  if (width == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = &src[size_t(i) * 3];
    const int d = Dither(i, width);
    const unsigned t = Q(s[swap ? 2 : 0], 7, d), m = Q(s[1], 7, d), l = Q(s[swap ? 0 : 2], 3, d);
    dst[i] = uint8_t(t * 32 + m * 4 + l);
  }
}

// Chroma layout: cw samples per row, ch rows (partial last pixel row included).
inline uint32_t HalfUp(uint32_t v) { return v / 2 + v % 2; }
inline uint32_t ChromaRows(uint32_t count, uint32_t width) {
  return HalfUp(count / width + (count % width != 0));
}

// BT.601 limited range in 1/8192: bytes blue, green, red.
constexpr int kUMul[3] = {16525, -3209, 0}, kVMul[3] = {0, -6660, 13075};

// I420 (Y, U, V planes) -> out-byte pixels, pixel (x, y) taking the sample
// ChromaIndex gives for its column and row ((x/2, y/2) for even sizes).
inline void I420To(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int out) {
  if (count == 0 || width == 0) return;
  const uint32_t cw = HalfUp(width);
  const size_t plane = size_t(cw) * ChromaRows(count, width);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t x = i % width, y = i / width;
    const uint32_t rows = count / width + (count % width != 0);
    const size_t at = size_t(ChromaIndex(y, rows)) * cw + ChromaIndex(x, width);
    const int u = src[count + at], v = src[count + plane + at];
    const int64_t yp = FloorDiv(8 * (int64_t(src[i]) - 16) * 9539, 65536);
    const int64_t a = 8 * (u - 128), b = 8 * (v - 128);
    uint8_t* d = &dst[size_t(i) * out];
    for (int k = 0; k < 3; ++k)
      d[k] = Sat(yp + FloorDiv(a * kUMul[k], 65536) + FloorDiv(b * kVMul[k], 65536));
    if (out == 4) d[3] = Sat(yp);
  }
}

// One YUY2 pixel: luma byte y of the pair at s (v < 0: no V byte, neutral).
inline void YUY2Pixel(int y, int u, int v, uint8_t* d, bool swap) {
  const int64_t yp = FloorDiv((int64_t(y) - 16) * 9539, 8192);
  const int64_t c0 = FloorDiv(int64_t(v - 128) * 13075, 8192);
  const int64_t c1 = FloorDiv(int64_t(u - 128) * -3209 + int64_t(v - 128) * -6660, 8192);
  const int64_t c2 = FloorDiv(int64_t(u - 128) * 16525, 8192);
  const uint8_t b0 = Sat(yp + c0), b1 = Sat(yp + c1), b2 = Sat(yp + c2);
  d[0] = swap ? b2 : b0;
  d[1] = b1;
  d[2] = swap ? b0 : b2;
}

// `bytes` bytes of pairs as one run into out-byte pixels from pixel `first`:
// every pixel whose two bytes are there; a lone last pixel gets V = 128.
inline void YUY2Run(const uint8_t* s, size_t bytes, uint8_t* d, int out, bool swap) {
  for (size_t pix = 0; 2 * pix + 1 < bytes; ++pix) {
    const size_t base = (pix / 2) * 4;
    YUY2Pixel(s[2 * pix], s[base + 1], base + 3 < bytes ? s[base + 3] : 128, d + pix * out, swap);
  }
}

// YUY2 (count bytes) -> out-byte pixels, blue first when swap is set: one
// run for an even width; rows of HalfUp(width) pairs (the last pair's second
// pixel padding) and then the rest as a run for an odd width.
inline void YUY2To(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int out,
                   bool swap) {
  if (width == 0) return;
  size_t at = 0, pix = 0;
  if (width % 2) {
    const size_t stride = size_t(HalfUp(width)) * 4;
    for (; at + stride <= count; at += stride) {
      for (uint32_t x = 0; x < width; ++x, ++pix) {
        const size_t pair = at + size_t(ChromaIndex(x, width)) * 4;
        YUY2Pixel(src[at + 2 * size_t(x)], src[pair + 1], src[pair + 3], &dst[pix * out], swap);
      }
    }
  }
  YUY2Run(src.data() + at, count - at, dst.data() + pix * out, out, swap);
}

// Bytes 0, 1, 2 of pixel i of an RGB source of `in` bytes per pixel (2 = 16-bit
// when is16, else 15-bit, fields expanded by bit repetition).
struct RGB {
  int b0, b1, b2;
};
inline RGB Pixel(const Bytes& src, size_t i, int in, bool is16) {
  if (in >= 3) return {src[i * in], src[i * in + 1], src[i * in + 2]};
  const Fields f = Split(Word(src, i), is16);
  return {int(Rep5(f.lo)), int(is16 ? Rep6(f.mid) : Rep5(f.mid)), int(Rep5(f.hi))};
}
// BT.601 limited range in 1/32768 on bytes blue, green, red, rounded.
inline int64_t RoundDiv(int64_t a, int shift) {
  return FloorDiv(a + (int64_t(1) << (shift - 1)), int64_t(1) << shift);
}
inline uint8_t Luma(RGB p) {
  return uint8_t(RoundDiv(3208 * p.b0 + 16519 * p.b1 + 8414 * p.b2, 15) + 16);
}
inline uint8_t ChromaU(int s0, int s1, int s2, int shift) {
  return uint8_t((RoundDiv(14392 * s0 - 9534 * s1 - 4856 * s2, shift) + 128) & 0xFF);
}
inline uint8_t ChromaV(int s0, int s1, int s2, int shift) {
  return uint8_t((RoundDiv(-2339 * s0 - 12051 * s1 + 14392 * s2, shift) + 128) & 0xFF);
}

// first and last pixel of a line of n reading chroma sample c.
inline std::pair<uint32_t, uint32_t> Readers(uint32_t c, uint32_t n) {
  std::vector<uint32_t> xs;
  for (uint32_t x = 0; x < n; ++x)
    if (ChromaIndex(x, n) == c) xs.push_back(x);
  if (xs.empty()) xs.push_back(std::min(2 * c, n - 1));
  return {xs.front(), xs.back()};
}

// RGB -> YUY2: pairs along the run for an even width (a lone last pixel
// writes its luma and U value); for an odd width every whole row has each
// luma in place, the padding repeating the last, and each pair's chroma the
// mean of the two (or one, twice) pixels reading it; the rest as a run.
inline void ToYUY2(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int in,
                   bool is16) {
  if (width == 0) return;
  size_t o = 0;
  uint32_t start = 0;
  if (width % 2) {
    const uint32_t pairs = HalfUp(width);
    for (; start + width <= count; start += width, o += size_t(pairs) * 4) {
      for (uint32_t x = 0; x < width; ++x) dst[o + 2 * x] = Luma(Pixel(src, start + x, in, is16));
      dst[o + 2 * width] = dst[o + 2 * width - 2];
      for (uint32_t k = 0; k < pairs; ++k) {
        const auto [f, l] = Readers(k, width);
        const RGB a = Pixel(src, start + f, in, is16), b = Pixel(src, start + l, in, is16);
        dst[o + 4 * k + 1] = ChromaU(a.b0 + b.b0, a.b1 + b.b1, a.b2 + b.b2, 16);
        dst[o + 4 * k + 3] = ChromaV(a.b0 + b.b0, a.b1 + b.b1, a.b2 + b.b2, 16);
      }
    }
  }
  for (uint32_t i = start; i < count; i += 2) {
    const RGB a = Pixel(src, i, in, is16);
    const bool lone = i + 1 >= count;
    const RGB b = lone ? a : Pixel(src, i + 1, in, is16);
    const int s0 = a.b0 + b.b0, s1 = a.b1 + b.b1, s2 = a.b2 + b.b2;
    dst[o++] = Luma(a);
    dst[o++] = ChromaU(s0, s1, s2, 16);
    if (!lone) {
      dst[o++] = Luma(b);
      dst[o++] = ChromaV(s0, s1, s2, 16);
    }
  }
}

// RGB -> I420: every luma; every chroma sample the mean of the pixels reading
// it (first and last column times first and last row), a pixel past a partial
// last row taken from the sample's first row, or the frame's last pixel.
inline void ToI420(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int in,
                   bool is16) {
  if (count == 0 || width == 0) return;
  for (uint32_t i = 0; i < count; ++i) dst[i] = Luma(Pixel(src, i, in, is16));
  const uint32_t rows = count / width + (count % width != 0);
  const uint32_t cw = HalfUp(width), ch = ChromaRows(count, width);
  const size_t plane = size_t(cw) * ch;
  for (uint32_t cy = 0; cy < ch; ++cy) {
    const auto [y0, y1] = Readers(cy, rows);
    for (uint32_t cx = 0; cx < cw; ++cx) {
      const auto [x0, x1] = Readers(cx, width);
      int s0 = 0, s1 = 0, s2 = 0;
      for (uint32_t y : {y0, y1})
        for (uint32_t x : {x0, x1}) {
          size_t i = size_t(y) * width + x;
          if (i >= count) i = size_t(y0) * width + x;
          if (i >= count) i = count - 1;
          const RGB p = Pixel(src, i, in, is16);
          s0 += p.b0, s1 += p.b1, s2 += p.b2;
        }
      const size_t at = size_t(cy) * cw + cx;
      dst[count + at] = ChromaU(s0, s1, s2, 17);
      dst[count + plane + at] = ChromaV(s0, s1, s2, 17);
    }
  }
}

}  // namespace ref

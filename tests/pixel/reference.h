// Plain per-pixel reference versions of the pixel conversions, written
// straight from the formulas (explicit floor divisions, no lanes, no shifts
// standing in for divisions), to compare the fast conversions against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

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

// I420 -> out-byte pixels, chroma clamped to the existing samples.
inline void I420To(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int out) {
  if (count == 0 || width == 0) return;
  static const int vmul[4] = {14688, -6659, 0, 0}, umul[4] = {0, -3208, 16525, 0};
  const uint32_t h = count / width, cw = width / 2, ch = h / 2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t x = i % width, y = i / width;
    int v = 128, u = 128;
    if (cw > 0 && ch > 0) {
      const size_t at = size_t(std::min(y / 2, ch - 1)) * cw + std::min(x / 2, cw - 1);
      v = src[count + at];
      u = src[count + count / 4 + at];
    }
    const int64_t yp = FloorDiv(8 * (int64_t(src[i]) - 16) * 9539, 65536);
    const int64_t a = 8 * (v - 128), b = 8 * (u - 128);
    uint8_t* d = &dst[size_t(i) * out];
    for (int k = 0; k < 3; ++k)
      d[k] = Sat(yp + FloorDiv(a * vmul[k], 65536) + FloorDiv(b * umul[k], 65536));
    if (out == 4) d[3] = Sat(yp);
  }
}

// YUY2 (count bytes) -> out-byte pixels; a lone last pixel gets V = 128.
inline void YUY2To(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int out,
                   bool swap) {
  if (width == 0) return;
  for (uint32_t pix = 0; pix < count / 2; ++pix) {
    const size_t base = size_t(pix / 2) * 4;  // the pixel's pair
    const int y = src[2 * size_t(pix)];
    const int u = src[base + 1];
    const int v = base + 3 < count ? src[base + 3] : 128;
    const int64_t yp = FloorDiv((int64_t(y) - 16) * 9539, 8192);
    const int64_t c0 = FloorDiv(int64_t(v - 128) * 14688, 8192);
    const int64_t c1 = FloorDiv(int64_t(u - 128) * -3208 + int64_t(v - 128) * -6659, 8192);
    const int64_t c2 = FloorDiv(int64_t(u - 128) * 16525, 8192);
    uint8_t* d = &dst[size_t(pix) * out];
    const uint8_t b0 = Sat(yp + c0), b1 = Sat(yp + c1), b2 = Sat(yp + c2);
    d[0] = swap ? b2 : b0;
    d[1] = b1;
    d[2] = swap ? b0 : b2;
  }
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
inline uint8_t Luma(RGB p) { return uint8_t(FloorDiv(8414 * p.b0 + 16519 * p.b1 + 3208 * p.b2, 32768) + 16); }
inline uint8_t Chroma1(int s0, int s1, int s2, int shift) {
  return uint8_t((FloorDiv(14392 * s0 - 12051 * s1 - 2339 * s2, int64_t(1) << shift) + 128) & 0xFF);
}
inline uint8_t Chroma2(int s0, int s1, int s2, int shift) {
  return uint8_t((FloorDiv(-4856 * s0 - 9534 * s1 + 14392 * s2, int64_t(1) << shift) + 128) & 0xFF);
}

// RGB -> YUY2 along the run; a lone last pixel pairs with itself and writes
// its luma and first chroma value.
inline void ToYUY2(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int in, bool is16) {
  if (width == 0) return;
  for (uint32_t i = 0; i < count; i += 2) {
    const RGB a = Pixel(src, i, in, is16);
    const RGB b = i + 1 < count ? Pixel(src, i + 1, in, is16) : a;
    const int s0 = a.b0 + b.b0, s1 = a.b1 + b.b1, s2 = a.b2 + b.b2;
    dst[2 * size_t(i)] = Luma(a);
    dst[2 * size_t(i) + 1] = Chroma1(s0, s1, s2, 16);
    if (i + 1 < count) {
      dst[2 * size_t(i) + 2] = Luma(b);
      dst[2 * size_t(i) + 3] = Chroma2(s0, s1, s2, 16);
    }
  }
}

// RGB -> I420: every luma; chroma for the complete 2x2 blocks only.
inline void ToI420(const Bytes& src, Bytes& dst, uint32_t count, uint32_t width, int in, bool is16) {
  if (count == 0 || width == 0) return;
  for (uint32_t i = 0; i < count; ++i) dst[i] = Luma(Pixel(src, i, in, is16));
  const uint32_t cw = width / 2, ch = count / width / 2;
  for (uint32_t cy = 0; cy < ch; ++cy)
    for (uint32_t cx = 0; cx < cw; ++cx) {
      int s0 = 0, s1 = 0, s2 = 0;
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const RGB p = Pixel(src, size_t(2 * cy + dy) * width + 2 * cx + dx, in, is16);
          s0 += p.b0, s1 += p.b1, s2 += p.b2;
        }
      const size_t at = size_t(cy) * cw + cx;
      dst[count + at] = Chroma1(s0, s1, s2, 17);
      dst[count + count / 4 + at] = Chroma2(s0, s1, s2, 17);
    }
}

}  // namespace ref

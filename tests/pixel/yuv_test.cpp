// YUV conversions: the documented examples, every chroma pair through both
// decoders, and the encoders on random and extreme frames, all against the
// plain reference.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pixel/reference.h"
#include "pixel/rgbtorgb.h"

namespace {

using ref::Bytes;

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

Bytes Pixel(const Bytes& frame, size_t i, int bytes) {
  return Bytes(frame.begin() + i * bytes, frame.begin() + (i + 1) * bytes);
}

// An I420 frame of width x height with constant luma, U and V planes.
Bytes FlatI420(uint32_t width, uint32_t height, uint8_t y, uint8_t u, uint8_t v) {
  const uint32_t n = width * height;
  const size_t plane = (I420FrameBytes(n, width) - n) / 2;
  Bytes f(n, y);
  f.insert(f.end(), plane, u);
  f.insert(f.end(), plane, v);
  return f;
}

TEST(YUY2Decode, PairExamples) {
  struct {
    Bytes pair;
    bool swap;
    Bytes want;  // two 3-byte pixels
  } cases[] = {
      // swapRedBlue set gives blue, green, red; clear, red first
      {{100, 118, 235, 138}, false, {0x70, 0x5C, 0x4C, 0xFF, 0xFA, 0xEA}},
      {{100, 118, 235, 138}, true, {0x4C, 0x5C, 0x70, 0xEA, 0xFA, 0xFF}},
      {{16, 128, 235, 128}, false, {0, 0, 0, 0xFF, 0xFF, 0xFF}},
      {{16, 128, 235, 128}, true, {0, 0, 0, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes d24(6, 0x33);
    Convert_YUY2To24Frame(c.pair.data(), d24.data(), 4, 2, c.swap);
    EXPECT_EQ(d24, c.want) << "swap " << c.swap;
    Bytes d32 = {9, 9, 9, 0xA1, 9, 9, 9, 0xA2};
    Convert_YUY2To32Frame(c.pair.data(), d32.data(), 4, 2, c.swap);
    EXPECT_EQ(
        d32, (Bytes{c.want[0], c.want[1], c.want[2], 0xA1, c.want[3], c.want[4], c.want[5], 0xA2}));
  }
}

// Both decoder paths: width 8 runs the 2 x 8 lanes, widths 2 and 3 the
// pixel-by-pixel code. Bytes blue, green, red: U weighs on blue, V on red.
TEST(I420Decode, FlatFrameExamples) {
  struct {
    uint8_t y, u, v;
    Bytes want32;
  } cases[] = {
      {100, 118, 138, {0x4C, 0x5B, 0x70, 0x61}},  // each product floored on its own
      {235, 118, 138, {0xEA, 0xF9, 0xFF, 0xFF}},
      {16, 118, 138, {0x00, 0x00, 0x0F, 0x00}},
      {16, 128, 128, {0, 0, 0, 0}},
      {235, 128, 128, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases)
    for (uint32_t width : {8u, 2u, 16u, 3u})
      for (bool swap : {false, true}) {
        const Bytes src = FlatI420(width, 2, c.y, c.u, c.v);
        Bytes d32(width * 2 * 4), d24(width * 2 * 3);
        Convert_I420To32Frame(src.data(), d32.data(), width * 2, width, swap);
        Convert_I420To24Frame(src.data(), d24.data(), width * 2, width, swap);
        for (uint32_t i = 0; i < width * 2; ++i) {
          ASSERT_EQ(Pixel(d32, i, 4), c.want32) << int(c.y) << " width " << width << " pixel " << i;
          ASSERT_EQ(Pixel(d24, i, 3), Bytes(c.want32.begin(), c.want32.begin() + 3)) << int(c.y);
        }
      }
}

// Every (first, second) chroma pair once, with random luma, through the lane
// path (width 512) of both decoders; every (U, V) pair through the YUY2 decoders.
TEST(Decode, AllChromaPairsMatchReference) {
  const uint32_t width = 512, count = 512 * 512;
  Bytes src = Random(count, 3);
  src.resize(count + 2 * (count / 4));
  for (uint32_t cy = 0; cy < 256; ++cy)
    for (uint32_t cx = 0; cx < 256; ++cx) {
      src[count + cy * 256 + cx] = uint8_t(cx);
      src[count + count / 4 + cy * 256 + cx] = uint8_t(cy);
    }
  for (int luma = 0; luma < 2; ++luma) {
    if (luma == 1)  // every 2x2 block holds both luma extremes, 0 and 255
      for (uint32_t i = 0; i < count; ++i) src[i] = ((i ^ (i / width)) & 1) ? 255 : 0;
    for (int out : {3, 4}) {
      Bytes got(size_t(count) * out, 0x5A), want = got;
      (out == 3 ? Convert_I420To24Frame : Convert_I420To32Frame)(src.data(), got.data(), count,
                                                                 width, false);
      ref::I420To(src, want, count, width, out);
      ASSERT_EQ(got, want) << "I420 to " << out * 8 << " luma " << luma;
    }
  }
  // Random luma, then the luma extremes 0 and 255 with every chroma pair.
  Bytes yuy2 = Random(65536 * 8, 4);
  for (uint32_t p = 0; p < 65536; ++p) {
    yuy2[4 * p + 1] = yuy2[4 * (p + 65536) + 1] = uint8_t(p);
    yuy2[4 * p + 3] = yuy2[4 * (p + 65536) + 3] = uint8_t(p >> 8);
    yuy2[4 * (p + 65536)] = 0;
    yuy2[4 * (p + 65536) + 2] = 255;
  }
  for (int out : {3, 4})
    for (bool swap : {false, true}) {
      Bytes got(yuy2.size() / 2 * out, 0x5A), want = got;
      (out == 3 ? Convert_YUY2To24Frame : Convert_YUY2To32Frame)(yuy2.data(), got.data(),
                                                                 uint32_t(yuy2.size()), 64, swap);
      ref::YUY2To(yuy2, want, uint32_t(yuy2.size()), 64, out, swap);
      ASSERT_EQ(got, want) << "YUY2 to " << out * 8 << " swap " << swap;
    }
}

TEST(YUY2Encode, PairExamples) {
  struct {
    Bytes px;  // one 24-bit pixel (blue, green, red), used twice
    Bytes want;
  } cases[] = {
      {{0xFF, 0, 0}, {0x29, 0xF0, 0x29, 0x6E}},  // blue: Y 41, U 240, V 110
      {{0, 0, 0xFF}, {0x51, 0x5A, 0x51, 0xF0}},  // red: Y 81, U 90, V 240
      {{0xFF, 0xFF, 0xFF}, {0xEB, 0x80, 0xEB, 0x80}},
      {{0, 0, 0}, {0x10, 0x80, 0x10, 0x80}},
  };
  for (const auto& c : cases) {
    const Bytes s24 = {c.px[0], c.px[1], c.px[2], c.px[0], c.px[1], c.px[2]};
    const Bytes s32 = {c.px[0], c.px[1], c.px[2], 0x77, c.px[0], c.px[1], c.px[2], 0x88};
    Bytes d(4);
    Convert24To_YUY2Frame(s24.data(), d.data(), 2, 2);
    EXPECT_EQ(d, c.want);
    d.assign(4, 0);
    Convert32To_YUY2Frame(s32.data(), d.data(), 2, 2);
    EXPECT_EQ(d, c.want) << "byte 3 is ignored";
  }
  // The same colours from 15- and 16-bit words (bit repetition gives 0xFF).
  const struct {
    unsigned w15, w16;
    Bytes want;
  } words[] = {{0x001F, 0x001F, {0x29, 0xF0, 0x29, 0x6E}},
               {0x7FFF, 0xFFFF, {0xEB, 0x80, 0xEB, 0x80}}};
  for (const auto& c : words) {
    const Bytes s15 = {uint8_t(c.w15), uint8_t(c.w15 >> 8), uint8_t(c.w15), uint8_t(c.w15 >> 8)};
    const Bytes s16 = {uint8_t(c.w16), uint8_t(c.w16 >> 8), uint8_t(c.w16), uint8_t(c.w16 >> 8)};
    Bytes d(4);
    Convert15To_YUY2Frame(s15.data(), d.data(), 2, 2);
    EXPECT_EQ(d, c.want);
    Convert16To_YUY2Frame(s16.data(), d.data(), 2, 2);
    EXPECT_EQ(d, c.want);
  }
}

TEST(I420Encode, FlatBlockExamples) {
  // A 2x2 block of red (bytes 00 00 FF): luma 0x51, U then V,
  // round(14392 * 1020 / 2^17) + 128 = 240 for V.
  const Bytes s24 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF};
  Bytes d(6);
  Convert24To_I420Frame(s24.data(), d.data(), 4, 2);
  EXPECT_EQ(d, (Bytes{0x51, 0x51, 0x51, 0x51, 0x5A, 0xF0}));
  const Bytes white(12, 0xFF);
  Convert24To_I420Frame(white.data(), d.data(), 4, 2);
  EXPECT_EQ(d, (Bytes{0xEB, 0xEB, 0xEB, 0xEB, 0x80, 0x80}));
  // 3 x 1 red, red, blue: two chroma samples; as odd widths are read, the
  // first is pixel 0's alone and the second the mean of pixels 1 and 2.
  const Bytes odd = {0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0};
  Bytes d3(3 + 2 * 2);
  Convert24To_I420Frame(odd.data(), d3.data(), 3, 3);
  EXPECT_EQ(d3, (Bytes{0x51, 0x51, 0x29, 0x5A, 0xA5, 0xF0, 0xAF}));
}

// Random frames and frames of only 0 and 255 (the largest chroma sums), each
// RGB depth to both layouts, against the reference.
TEST(Encode, FramesMatchReference) {
  struct Enc {
    const char* name;
    void (*fn)(const void*, void*, uint32_t, uint32_t);
    int in;
    bool is16;
    bool i420;
  };
  const Enc encs[] = {
      {"24To_YUY2", Convert24To_YUY2Frame, 3, false, false},
      {"32To_YUY2", Convert32To_YUY2Frame, 4, false, false},
      {"15To_YUY2", Convert15To_YUY2Frame, 2, false, false},
      {"16To_YUY2", Convert16To_YUY2Frame, 2, true, false},
      {"24To_I420", Convert24To_I420Frame, 3, false, true},
      {"32To_I420", Convert32To_I420Frame, 4, false, true},
      {"15To_I420", Convert15To_I420Frame, 2, false, true},
      {"16To_I420", Convert16To_I420Frame, 2, true, true},
  };
  const uint32_t width = 64, count = 64 * 48;
  for (int kind = 0; kind < 2; ++kind)
    for (const auto& e : encs) {
      Bytes src = Random(size_t(count) * e.in, 11 + kind);
      if (kind == 1)
        for (auto& b : src) b = (b & 1) ? 0xFF : 0;
      const size_t out = e.i420 ? count + 2 * (count / 4) : 2 * size_t(count);
      Bytes got(out, 0x42), want = got;
      e.fn(src.data(), got.data(), count, width);
      (e.i420 ? ref::ToI420 : ref::ToYUY2)(src, want, count, width, e.in, e.is16);
      ASSERT_EQ(got, want) << e.name << " kind " << kind;
    }
}

}  // namespace

// Input pump arithmetic: scaling, audio splitting and the choice of mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frontend/pump.h"
#include "frontend/settings.h"

namespace {

TEST(FrameBytes, PerLayout) {
  const struct {
    uint32_t bpp, w, h, bytes;
  } cases[] = {{8, 320, 200, 64000},   {12, 320, 200, 96000},  {15, 320, 200, 128000},
               {16, 320, 200, 128000}, {17, 320, 200, 128000}, {24, 320, 200, 192000},
               {32, 320, 200, 256000}, {12, 3, 3, 13},         {32, 32767, 16384, 2147418112u}};
  for (const auto& c : cases) EXPECT_EQ(FrameBytes(c.bpp, c.w, c.h), c.bytes) << c.bpp;
}

// Reference: target pixel (X, Y) takes source (ceil((X+1)*W0/W1)-1, ceil((Y+1)*H0/H1)-1).
std::vector<uint32_t> ReferenceScale(const std::vector<uint32_t>& src, uint32_t w0, uint32_t h0,
                                     uint32_t w1, uint32_t h1) {
  std::vector<uint32_t> out(size_t(w1) * h1);
  for (uint32_t y = 0; y < h1; ++y) {
    uint32_t sy = uint32_t((uint64_t(y + 1) * h0 + h1 - 1) / h1 - 1);
    for (uint32_t x = 0; x < w1; ++x) {
      uint32_t sx = uint32_t((uint64_t(x + 1) * w0 + w1 - 1) / w1 - 1);
      out[size_t(y) * w1 + x] = src[size_t(sy) * w0 + sx];
    }
  }
  return out;
}

TEST(ScaleFrame, MatchesTheNearestPixelMapping) {
  const struct {
    uint32_t w0, h0, w1, h1;
  } sizes[] = {{3, 1, 2, 1}, {2, 1, 3, 1}, {320, 200, 640, 400}, {320, 200, 160, 100},
               {7, 5, 13, 3}, {1, 1, 5, 4}, {9, 9, 1, 1}};
  for (const auto& s : sizes) {
    std::vector<uint32_t> src(size_t(s.w0) * s.h0);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i * 2654435761u);
    std::vector<uint32_t> want = ReferenceScale(src, s.w0, s.h0, s.w1, s.h1);
    for (unsigned bpp : {1u, 2u, 3u, 4u}) {
      // Pack the low bpp bytes of each value.
      std::vector<unsigned char> in(src.size() * bpp), out(want.size() * bpp, 0xEE);
      for (size_t i = 0; i < src.size(); ++i)
        for (unsigned k = 0; k < bpp; ++k) in[i * bpp + k] = uint8_t(src[i] >> (8 * k));
      ScaleFrame(in.data(), s.w0, s.h0, out.data(), s.w1, s.h1, bpp);
      for (size_t i = 0; i < want.size(); ++i) {
        for (unsigned k = 0; k < bpp; ++k) {
          ASSERT_EQ(out[i * bpp + k], uint8_t(want[i] >> (8 * k)))
              << s.w0 << "x" << s.h0 << "->" << s.w1 << "x" << s.h1 << " bpp " << bpp;
        }
      }
    }
  }
}

TEST(ScaleFrame, ThreeToTwoAndTwoToThreeColumns) {
  const unsigned char three[] = {10, 11, 12};
  unsigned char two[2];
  ScaleFrame(three, 3, 1, two, 2, 1, 1);
  EXPECT_EQ(two[0], 11);
  EXPECT_EQ(two[1], 12);
  const unsigned char pair[] = {20, 21};
  unsigned char out[3];
  ScaleFrame(pair, 2, 1, out, 3, 1, 1);
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[1], 21);
  EXPECT_EQ(out[2], 21);
}

TEST(AudioSplit, BlocksCarryTheRemainder) {
  uint32_t rem = 0;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(NextAudioSamples(11025, 25, 1, &rem), 441u);
  rem = 0;
  uint64_t sum = 0;
  for (uint64_t n = 1; n <= 3000; ++n) {
    uint32_t s = NextAudioSamples(11025, 2997, 100, &rem);
    EXPECT_TRUE(s == 367 || s == 368) << n;
    sum += s;
    ASSERT_EQ(sum, n * 1102500 / 2997) << n;
  }
  rem = 0;
  EXPECT_EQ(NextAudioSamples(0, 25, 1, &rem), 0u);
}

TEST(ModeChoice, PassThroughOnlyForWholeMultiplesOfTheSameLayout) {
  const struct {
    uint64_t hi, lo, newhi, newlo;
    uint32_t in, out;
    bool blend;
  } cases[] = {
      {25, 1, 25, 1, 16, 16, false},      {25, 1, 50, 1, 16, 16, false},
      {2997, 100, 30, 1, 16, 16, false},  {50, 1, 25, 1, 16, 16, true},
      {25, 1, 30, 1, 16, 16, true},       {25, 1, 25, 1, 12, 32, true},
      {10, 1, 25, 1, 32, 32, true},       {60, 1, 30, 1, 32, 32, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsBlending(c.hi, c.lo, c.newhi, c.newlo, c.in, c.out), c.blend)
        << c.hi << "/" << c.lo << " -> " << c.newhi << "/" << c.newlo;
  }
}

}  // namespace

// Input pump arithmetic: scaling, audio splitting and the choice of mode.
#include "frontend/pump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/settings.h"

namespace {

// Checks the pump's arithmetic helpers with numbers alone, with no capture or file involved. Frame
// sizes and blend decisions are compared with fixed tables, and scaled frames with a slow
// reference that applies the mapping formula pixel by pixel. The audio tests call NextAudioSamples
// once per video frame and pass the same remainder back in. That remainder must start at zero for
// a new stream and survive between calls, or the running sums drift from the exact share.
TEST(FrameBytes, PerLayout) {
  const struct {
    uint32_t bpp, w, h, bytes;
  } cases[] = {{8, 320, 200, 64000},
               {12, 320, 200, 96000},
               {15, 320, 200, 128000},
               {16, 320, 200, 128000},
               {17, 320, 200, 128000},
               {24, 320, 200, 192000},
               {32, 320, 200, 256000},
               {32, 32767, 16384, 2147418112u},
               // odd I420 and YUY2 sizes carry the chroma of the rounded-up size
               {12, 3, 3, 17},
               {12, 33, 17, 867},
               {12, 1, 1, 3},
               {17, 33, 17, 1156},
               {17, 1, 5, 20},
               {17, 2, 5, 20}};
  // At 12 bpp a 3x3 frame has 9 luma bytes and two 2x2 chroma planes, 17 in all. At 17 bpp a 33
  // pixel row rounds up to 17 pairs of 4 bytes, so 17 rows take 1156.
  for (const auto& c : cases) EXPECT_EQ(FrameBytes(c.bpp, c.w, c.h), c.bytes) << c.bpp;
}

// Reference: target pixel (X, Y) takes source (ceil((X+1)*W0/W1)-1, ceil((Y+1)*H0/H1)-1).
std::vector<uint32_t> ReferenceScale(const std::vector<uint32_t>& src, uint32_t w0, uint32_t h0,
                                     uint32_t w1, uint32_t h1) {
  std::vector<uint32_t> out(size_t(w1) * h1);
  for (uint32_t y = 0; y < h1; ++y) {
    // Adding h1 - 1 before the division rounds up. The product is at least 1, so the quotient is
    // too and taking 1 off cannot wrap. The last row gives h0 - 1, the last source row.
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
  } sizes[] = {{3, 1, 2, 1},  {2, 1, 3, 1}, {320, 200, 640, 400}, {320, 200, 160, 100},
               {7, 5, 13, 3}, {1, 1, 5, 4}, {9, 9, 1, 1}};
  for (const auto& s : sizes) {
    std::vector<uint32_t> src(size_t(s.w0) * s.h0);
    // The odd multiplier keeps all values distinct in 32 bits, so a wrong source pixel shows. The
    // low byte alone repeats after 256 pixels, which makes the one-byte run the weakest.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i * 2654435761u);
    std::vector<uint32_t> want = ReferenceScale(src, s.w0, s.h0, s.w1, s.h1);
    for (unsigned bpp : {1u, 2u, 3u, 4u}) {
      // Pack the low bpp bytes of each value.
      std::vector<unsigned char> in(src.size() * bpp), out(want.size() * bpp, 0xEE);
      for (size_t i = 0; i < src.size(); ++i)
        for (unsigned k = 0; k < bpp; ++k) in[i * bpp + k] = uint8_t(src[i] >> (8 * k));
      // Here bpp counts bytes per pixel, not bits as in FrameBytes.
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
  // Column 0 takes ceil(3/2)-1 = 1 and column 1 takes ceil(6/2)-1 = 2, so the first source pixel
  // is the one dropped.
  ScaleFrame(three, 3, 1, two, 2, 1, 1);
  EXPECT_EQ(two[0], 11);
  EXPECT_EQ(two[1], 12);
  const unsigned char pair[] = {20, 21};
  unsigned char out[3];
  // The columns take ceil(2/3)-1 = 0, ceil(4/3)-1 = 1 and ceil(6/3)-1 = 1, so the last pixel is
  // doubled.
  ScaleFrame(pair, 2, 1, out, 3, 1, 1);
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[1], 21);
  EXPECT_EQ(out[2], 21);
}

TEST(AudioSplit, BlocksCarryTheRemainder) {
  uint64_t rem = 0;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(NextAudioSamples(11025, 25, 1, &rem), 441u);
  rem = 0;
  uint64_t sum = 0;
  for (uint64_t n = 1; n <= 3000; ++n) {
    // The exact share is 1102500/2997, about 367.87. The first call gives 367 and leaves 2601; the
    // second divides 2601 + 1102500 and gives 368.
    uint32_t s = NextAudioSamples(11025, 2997, 100, &rem);
    EXPECT_TRUE(s == 367 || s == 368) << n;
    sum += s;
    ASSERT_EQ(sum, n * 1102500 / 2997) << n;
  }
  rem = 0;
  EXPECT_EQ(NextAudioSamples(0, 25, 1, &rem), 0u);
}

// The block sizes the usual rates have always had (first six blocks and the
// sum of the first 1000), pinned so that files made before and after match.
TEST(AudioSplit, UsualRatesKeepTheirBlocks) {
  const struct {
    uint64_t hi, lo;
    uint32_t rate;
    uint32_t first[6];
    uint64_t sum1000;
  } cases[] = {
      {2997, 100, 44100, {1471, 1471, 1472, 1471, 1472, 1471}, 1471471},
      {2997, 100, 48000, {1601, 1602, 1601, 1602, 1602, 1601}, 1601601},
      {2997, 50, 44100, {735, 736, 736, 735, 736, 736}, 735735},
      {2997, 125, 44100, {1839, 1839, 1840, 1839, 1839, 1840}, 1839339},
      {2997, 125, 48000, {2002, 2002, 2002, 2002, 2002, 2002}, 2002002},
      {35043, 500, 44100, {629, 629, 629, 629, 630, 629}, 629226},
      {35043, 500, 48000, {684, 685, 685, 685, 685, 685}, 684872},
      {65087, 1083, 44100, {733, 734, 734, 734, 733, 734}, 733791},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hi) + "/" + std::to_string(c.lo) + " at " +
                 std::to_string(c.rate));
    uint64_t rem = 0, sum = 0;
    for (int n = 0; n < 1000; ++n) {
      const uint32_t s = NextAudioSamples(c.rate, c.hi, c.lo, &rem);
      // The sum alone would not show in which frame the carried remainder is spent; the first six
      // blocks pin that order.
      if (n < 6) {
        EXPECT_EQ(s, c.first[n]) << n;
      }
      sum += s;
    }
    EXPECT_EQ(sum, c.sum1000);
  }
}

// Rates whose rate * denominator passes 32 bits: the sum after n frames stays
// floor(n * rate * lo / hi), so audio and video stay together.
TEST(AudioSplit, LargeDenominatorsKeepTheShare) {
  const struct {
    uint64_t hi, lo;
    uint32_t rate;
  } cases[] = {{2499999, 100000, 44100},        // 24.99999 fps
               {3333332, 9999997, 44100},       // 0.3333333 fps
               {1000000007, 40000000, 192000},  // 25.000000175 fps
               {4000000000000000001ull, 1000000000000000000ull, 4000000000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hi) + "/" + std::to_string(c.lo));
    uint64_t rem = 0;
    unsigned __int128 sum = 0;
    for (uint64_t n = 1; n <= 200; ++n) {
      sum += NextAudioSamples(c.rate, c.hi, c.lo, &rem);
      // The cast applies to n first, so the whole product is computed in 128 bits. In the last
      // case rate * lo is 4e27, far past 64 bits.
      const unsigned __int128 want = (unsigned __int128)n * c.rate * c.lo / c.hi;
      ASSERT_TRUE(sum == want) << "frame " << n << ": " << uint64_t(sum) << " vs "
                               << uint64_t(want);
    }
  }
}

TEST(ModeChoice, PassThroughOnlyForWholeMultiplesOfTheSameLayout) {
  const struct {
    uint64_t hi, lo, newhi, newlo;
    uint32_t in, out;
    bool blend;
  } cases[] = {
      {25, 1, 25, 1, 16, 16, false},     {25, 1, 50, 1, 16, 16, false},
      {2997, 100, 30, 1, 16, 16, false}, {50, 1, 25, 1, 16, 16, true},
      {25, 1, 30, 1, 16, 16, true},      {25, 1, 25, 1, 12, 32, true},
      {10, 1, 25, 1, 32, 32, true},      {60, 1, 30, 1, 32, 32, true},
  };
  for (const auto& c : cases) {
    // 29.97 to 30 fps counts as the same rate although the ratio is about 1.001, while 25 to 30, a
    // ratio of 1.2, needs blending. Halving the rate blends too, since only whole multiples
    // upwards pass through.
    EXPECT_EQ(NeedsBlending(c.hi, c.lo, c.newhi, c.newlo, c.in, c.out), c.blend)
        << c.hi << "/" << c.lo << " -> " << c.newhi << "/" << c.newlo;
  }
}

}  // namespace

// Frame times of the video track: the fixed-point rate, and the exact fraction
// registered by the producer for rates the fixed point cannot hold.
#include "capture/writer/frame_rate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct ExactRate {
  ExactRate(uint64_t num, uint64_t den) { SetExactFrameRate(num, den); }
  ~ExactRate() { SetExactFrameRate(0, 0); }
};

TEST(FrameRate, RegisteredFractionTimesEveryRate) {
  const struct {
    uint64_t num, den, n, ns, duration, scale;
  } cases[] = {
      {25, 1, 3, 120000000, 40000000, 1000000}, {2997, 100, 2997, 100000000000, 33366700, 1000000},
      {256, 1, 1, 3906250, 3906250, 1000000},   // fixed point 2^32: cut to 0
      {300, 1, 3, 10000000, 3333333, 1000000},  // cut to 44 fps
      {1000, 1, 7, 7000000, 1000000, 1000000},  {10000, 1, 12345, 1234500000, 100000, 100000},
      {30000, 1, 2, 66666, 33333, 10000},       {1, 3, 2, 6000000000, 3000000000, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    ExactRate rate(c.num, c.den);
    const uint32_t fixed = FixedPointRate(c.num, c.den);
    EXPECT_EQ(FrameTimeNs(c.n, fixed), c.ns);
    EXPECT_EQ(FrameTimeNs(0, fixed), 0u);
    EXPECT_EQ(FrameDurationNs(fixed), c.duration);
    EXPECT_EQ(TimescaleNs(), c.scale);
  }
}

TEST(FrameRate, FixedPointRateAloneWhenNothingOrSomethingElseIsRegistered) {
  // A host of the capture library gives only the fixed-point rate; a frame
  // whose rate differs from the registered one is timed by its own.
  for (bool other : {false, true}) {
    ExactRate rate(other ? 300 : 0, other ? 1 : 0);
    EXPECT_EQ(FrameTimeNs(3, FixedPointRate(25, 1)), 120000000u);
    EXPECT_EQ(FrameDurationNs(FixedPointRate(25, 1)), 40000000u);
    // 29.97 in fixed point is 502813163 / 2^24 fps, a hair slower.
    EXPECT_EQ(FrameTimeNs(2997, FixedPointRate(2997, 100)), 100000000103u);
    EXPECT_EQ(FrameTimeNs(5, 0), 0u);
    EXPECT_EQ(FrameDurationNs(0), 0u);
  }
  EXPECT_EQ(TimescaleNs(), 1000000u);
}

TEST(FrameRate, FixedPointCut) {
  EXPECT_EQ(FixedPointRate(25, 1), 419430400u);
  EXPECT_EQ(FixedPointRate(2997, 100), 502813163u);
  EXPECT_EQ(FixedPointRate(256, 1), 0u);
  EXPECT_EQ(FixedPointRate(300, 1), 44u << 24);
  EXPECT_EQ(FixedPointRate(7, 0), 0u);
}

}  // namespace

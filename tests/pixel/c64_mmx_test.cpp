// The lane operations of c64_MMX against plain per-lane arithmetic on random
// values and on the lane extremes, where carries and borrows cross lanes.
#include "pixel/c64_mmx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The tests pair each value with its right neighbour, so the order of the seven fixed patterns
// matters: 0x8000 lanes meet 0x7FFF lanes, for instance. The fixed seed gives the same 4000 random
// values on every run.
std::vector<uint64_t> Samples() {
  std::vector<uint64_t> v = {0,
                             ~0ull,
                             0x8000800080008000ull,
                             0x7FFF7FFF7FFF7FFFull,
                             0x00FF00FF00FF00FFull,
                             0xFF00FF00FF00FF00ull,
                             0x0001FFFF80007FFFull};
  std::mt19937_64 rng(1);
  for (int i = 0; i < 4000; ++i) v.push_back(rng());
  return v;
}

// Lane i counts from the low bits and must be 0 to 3. The cast to uint16_t drops the lanes above
// before the sign is taken, so 0xFFFF reads as -1.
int16_t L(uint64_t x, int i) { return int16_t(uint16_t(x >> (16 * i))); }

TEST(C64MMX, LaneArithmeticMatchesPerLaneMath) {
  const auto s = Samples();
  for (size_t n = 0; n + 1 < s.size(); ++n) {
    const c64_MMX a(s[n]), b(s[n + 1]);
    const c64_MMX add = Add16(a, b), sub = Sub16(a, b), mul = MulHi16(a, b), madd = MAdd16(a, b);
    for (int i = 0; i < 4; ++i) {
      // The sum is formed in int and then cut to 16 bits, so lanes must wrap and not saturate:
      // 0x7FFF + 0x7FFF is 65534, which reads back as -2.
      ASSERT_EQ(add.Lane16(i), int16_t(uint16_t(L(s[n], i) + L(s[n + 1], i)))) << n;
      ASSERT_EQ(sub.Lane16(i), int16_t(uint16_t(L(s[n], i) - L(s[n + 1], i)))) << n;
      const int32_t p = int32_t(L(s[n], i)) * L(s[n + 1], i);
      // floor(p / 65536), computed without shifting a negative number
      const int32_t fl = p >= 0 ? p / 65536 : -((-int64_t(p) + 65535) / 65536);
      // The high half rounds toward minus infinity: p = -1 must give -1, where plain division
      // would give 0.
      ASSERT_EQ(mul.Lane16(i), int16_t(fl)) << n;
    }
    for (int j = 0; j < 2; ++j) {
      // Summed in 64 bits because four lanes of -32768 give 2^31, one more than int32_t holds.
      const int64_t want = int64_t(L(s[n], 2 * j)) * L(s[n + 1], 2 * j) +
                           int64_t(L(s[n], 2 * j + 1)) * L(s[n + 1], 2 * j + 1);
      ASSERT_EQ(madd.Lane32(j), int32_t(uint32_t(uint64_t(want)))) << n;
    }
  }
}

TEST(C64MMX, ShiftsPackUnpackBroadcast) {
  const auto s = Samples();
  for (size_t n = 0; n + 1 < s.size(); ++n) {
    const c64_MMX a(s[n]), b(s[n + 1]);
    for (int k = 0; k < 16; ++k) {
      const c64_MMX l = Shl16(a, k), r = Shr16(a, k);
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(uint16_t(l.Lane16(i)), uint16_t(uint16_t(L(s[n], i)) << k));
        ASSERT_EQ(uint16_t(r.Lane16(i)), uint16_t(uint16_t(L(s[n], i)) >> k));
      }
    }
    // Unlike the lane shifts above, this one moves bits across lanes, and a negative k shifts
    // right.
    for (int k = -63; k < 64; ++k) ASSERT_EQ((a << k).v, k >= 0 ? s[n] << k : s[n] >> -k) << k;
    const c64_MMX p = PackUS16(a, b);
    for (int i = 0; i < 4; ++i) {
      // Lanes are clamped as signed values, so -1 packs to 0 and 256 to 255.
      ASSERT_EQ(p.Byte(i), std::clamp<int>(L(s[n], i), 0, 255));
      ASSERT_EQ(p.Byte(i + 4), std::clamp<int>(L(s[n + 1], i), 0, 255));
    }
    const c64_MMX lo = UnpackLo8(a), hi = UnpackHi8(a);
    for (int i = 0; i < 4; ++i) {
      // Bytes are widened with zeros: 0xFF becomes 255, not -1.
      ASSERT_EQ(lo.Lane16(i), a.Byte(i));
      ASSERT_EQ(hi.Lane16(i), a.Byte(i + 4));
      const c64_MMX bc = Broadcast16(a, i);
      for (int j = 0; j < 4; ++j) ASSERT_EQ(bc.Lane16(j), L(s[n], i));
    }
  }
}

}  // namespace

// Frame times from the fixed-point rate or the registered exact fraction.
#include "capture/writer/frame_rate.h"

namespace {

// Set by the producer before the encoder process is forked; read-only afterwards.
uint64_t exact_num = 0, exact_den = 0;

constexpr uint64_t kNsPerSecond = 1000000000u;

// The registered fraction when fps_fixed stands for it.
bool UsesExact(uint32_t fps_fixed) {
  return exact_den != 0 && exact_num != 0 && FixedPointRate(exact_num, exact_den) == fps_fixed;
}

uint64_t Clamp64(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

}  // namespace

uint32_t FixedPointRate(uint64_t num, uint64_t den) {
  if (den == 0) return 0;
  return uint32_t((num << 24) / den);
}

void SetExactFrameRate(uint64_t num, uint64_t den) {
  exact_num = den != 0 ? num : 0;
  exact_den = den;
}

uint64_t FrameTimeNs(uint64_t n, uint32_t fps_fixed) {
  if (UsesExact(fps_fixed)) {
    // n * 10^9 * den needs up to 158 bits only for absurd frame counts; the
    // 128-bit product holds any run of fewer than 2^34 frames.
    const unsigned __int128 t = (unsigned __int128)n * kNsPerSecond * exact_den;
    return Clamp64(t / exact_num);
  }
  if (fps_fixed == 0) return 0;
  // n frame periods of 10^9 * 2^24 / fps_fixed ns each.
  return uint64_t(static_cast<long double>(n) * (1.6777216e16L / fps_fixed));
}

uint64_t FrameDurationNs(uint32_t fps_fixed) {
  if (UsesExact(fps_fixed)) {
    const unsigned __int128 t = (unsigned __int128)kNsPerSecond * exact_den;
    return Clamp64((t + exact_num / 2) / exact_num);
  }
  if (fps_fixed == 0) return 0;
  return uint64_t(1.6777216e16L / fps_fixed + 0.5L);
}

uint64_t TimescaleNs() {
  uint64_t scale = 1000000;
  if (exact_num == 0) return scale;
  const unsigned __int128 period_ns = (unsigned __int128)kNsPerSecond * exact_den / exact_num;
  while (scale > 1 && period_ns < scale) scale /= 10;
  return scale;
}

// Frame times of the video track. The capture interface carries the rate as
// 32-bit fixed point (frames per second * 2^24), which cannot hold 256 fps or
// more; a producer that knows the rate as a fraction registers it before the
// writer is opened, and frames whose fixed-point rate agrees with it are timed
// from the fraction instead.
#pragma once

#include <cstdint>

// The rate num / den cut to 32-bit fixed point with 24 fraction bits (0 when den is 0).
uint32_t FixedPointRate(uint64_t num, uint64_t den);

// Registers the exact rate num / den frames per second (den 0 clears it).
void SetExactFrameRate(uint64_t num, uint64_t den);

// Start of frame n in nanoseconds at the rate fps_fixed (0 when the rate is 0),
// truncated; from the registered fraction when fps_fixed is its fixed-point cut.
uint64_t FrameTimeNs(uint64_t n, uint32_t fps_fixed);

// Duration of one frame in nanoseconds, rounded (0 when the rate is 0).
uint64_t FrameDurationNs(uint32_t fps_fixed);

// Nanoseconds per stored time unit of the file: 1 ms, or for a registered
// rate above 1000 fps the largest power of ten of ns not above its frame
// period, so that every frame keeps a time of its own.
uint64_t TimescaleNs();

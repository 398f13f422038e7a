// The largest frames the encoder takes.
#pragma once

#include <cstdint>

// True when the encoder takes frames of width x height (the codec's limit):
// the encoder program refuses other geometry before it makes any output.
bool FrameSizeSupported(uint32_t width, uint32_t height);

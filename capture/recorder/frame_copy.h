// The recorder's frame copy: a host frame of any layout and pitch becomes the packed frame the
// encoder process takes (bpp 15, 16, 24 or 32, rows top to bottom, no padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A host layout as the recorder takes it (the values of tw_pixel_format).
enum class HostPixels {
  kRgb555 = 1,
  kRgb565 = 2,
  kBgr24 = 3,
  kRgb24 = 4,
  kBgr0 = 5,
  kI420 = 6,
  kYuy2 = 7,
  kRgb0 = 8,
};

// True for the values above.
bool KnownHostPixels(int format);
// The bpp code the encoder process receives for frames of this layout: 15 and 16 as they
// come, 24 for the 3-byte and the YUV layouts (converted), 32 for the 4-byte ones.
uint32_t SentBpp(HostPixels format);
// Bytes of one row of `width` pixels in the host layout (for I420, of the Y plane).
uint64_t HostRowBytes(HostPixels format, uint32_t width);
// Copies the frame at `data` (top row; rows `pitch` bytes apart, 0 for packed rows of
// HostRowBytes) into `out` as the packed frame of SentBpp, resizing it; `scratch` holds the
// YUV planes on the way. False for a |pitch| below a row, or a negative one for I420.
bool CopyHostFrame(HostPixels format, uint32_t width, uint32_t height, const void* data,
                   ptrdiff_t pitch, std::vector<unsigned char>* out,
                   std::vector<unsigned char>* scratch);

// The recorder's frame copy: rows gathered from any pitch, red and blue put in the order
// the encoder stores, YUV turned into RGB.
#include "capture/recorder/frame_copy.h"

#include <cstring>

#include "pixel/rgbtorgb.h"

bool KnownHostPixels(int format) {
  return format >= int(HostPixels::kRgb555) && format <= int(HostPixels::kRgb0);
}

uint32_t SentBpp(HostPixels format) {
  switch (format) {
    case HostPixels::kRgb555: return 15;
    case HostPixels::kRgb565: return 16;
    case HostPixels::kBgr0:
    case HostPixels::kRgb0: return 32;
    default: return 24;
  }
}

uint64_t HostRowBytes(HostPixels format, uint32_t width) {
  switch (format) {
    case HostPixels::kRgb555:
    case HostPixels::kRgb565: return 2 * uint64_t(width);
    case HostPixels::kBgr24:
    case HostPixels::kRgb24: return 3 * uint64_t(width);
    case HostPixels::kBgr0:
    case HostPixels::kRgb0: return 4 * uint64_t(width);
    case HostPixels::kI420: return width;
    case HostPixels::kYuy2: return 4 * uint64_t(YUY2ChromaWidth(width));
  }
  return 0;
}

namespace {

// Gathers `rows` rows of `row` bytes, `pitch` apart from `src`, packed into `dst`.
void GatherRows(const unsigned char* src, ptrdiff_t pitch, uint64_t row, uint32_t rows,
                unsigned char* dst) {
  if (pitch == ptrdiff_t(row)) {
    std::memcpy(dst, src, row * rows);
    return;
  }
  for (uint32_t y = 0; y < rows; ++y) std::memcpy(dst + y * row, src + ptrdiff_t(y) * pitch, row);
}

// Exchanges bytes 0 and 2 of every pixel of `bytes_per_pixel` bytes, in place.
void SwapRedBlue(unsigned char* p, uint64_t pixels, unsigned bytes_per_pixel) {
  for (uint64_t i = 0; i < pixels; ++i, p += bytes_per_pixel) {
    const unsigned char t = p[0];
    p[0] = p[2];
    p[2] = t;
  }
}

}  // namespace

bool CopyHostFrame(HostPixels format, uint32_t width, uint32_t height, const void* data,
                   ptrdiff_t pitch, std::vector<unsigned char>* out,
                   std::vector<unsigned char>* scratch) {
  const uint64_t row = HostRowBytes(format, width);
  if (pitch == 0) pitch = ptrdiff_t(row);
  if (uint64_t(pitch < 0 ? -pitch : pitch) < row) return false;
  const auto* src = static_cast<const unsigned char*>(data);
  const uint64_t pixels = uint64_t(width) * height;
  const uint32_t bpp = SentBpp(format);
  out->resize(size_t(pixels * ((bpp + 7) / 8)));
  unsigned char* dst = out->data();
  switch (format) {
    case HostPixels::kRgb555:
    case HostPixels::kRgb565:
    case HostPixels::kBgr24:
    case HostPixels::kBgr0: GatherRows(src, pitch, row, height, dst); return true;
    case HostPixels::kRgb24:
    case HostPixels::kRgb0:
      GatherRows(src, pitch, row, height, dst);
      SwapRedBlue(dst, pixels, unsigned(bpp / 8));
      return true;
    case HostPixels::kI420: {
      // The planes one after another; chroma rows half the luma pitch apart (rounded up).
      if (pitch < 0) return false;
      const uint32_t cw = I420ChromaWidth(width), ch = I420ChromaRows(uint32_t(pixels), width);
      const ptrdiff_t cpitch = (pitch + 1) / 2;
      std::vector<unsigned char>& planes = *scratch;
      planes.resize(size_t(I420FrameBytes(uint32_t(pixels), width)));
      GatherRows(src, pitch, width, height, planes.data());
      const unsigned char* u = src + pitch * ptrdiff_t(height);
      GatherRows(u, cpitch, cw, ch, planes.data() + pixels);
      GatherRows(u + cpitch * ptrdiff_t(ch), cpitch, cw, ch,
                 planes.data() + pixels + uint64_t(cw) * ch);
      Convert_I420To24Frame(planes.data(), dst, uint32_t(pixels), width, false);
      return true;
    }
    case HostPixels::kYuy2: {
      std::vector<unsigned char>& packed = *scratch;
      packed.resize(size_t(row * height));
      GatherRows(src, pitch, row, height, packed.data());
      // Rows of an odd width end in a padding pixel, which the conversion skips.
      Convert_YUY2To24Frame(packed.data(), dst, uint32_t(YUY2FrameBytes(uint32_t(pixels), width)),
                            width, true);
      return true;
    }
  }
  return false;
}

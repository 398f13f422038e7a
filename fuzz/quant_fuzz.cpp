// Random geometry and pixels through the paletted routes and the quantizer,
// several frames per input so that the palette modes change; frames live in
// buffers of exactly their size. Frames stored without changes must decode to
// their own colours; quantized frames may only use slots of the palette.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/quant/palette_routes.h"
#include "capture/quant/quantizer.h"
#include "codec/zmbv.h"
#include "pixel/rgbtorgb.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Input: byte 0 = bpp (bits 0-1: 16, 24, 32, 24) and flags (bit 2 predefined
// palette, bit 3 fast dithering, bit 4 quantize without counting, bit 5 16-bit
// palette entries with zero low bits); byte 1 =
// width (mod 48); byte 2 = height (mod 40); byte 3 = frames - 1 (bits 6-7) and
// a colour mask (bits 0-5); then pixel bytes, reused cyclically.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const uint32_t kBpp[4] = {16, 24, 32, 24};
  const uint32_t bpp = kBpp[data[0] & 3];
  const bool custom = data[0] & 4, fast = data[0] & 8, uncounted = data[0] & 16;
  const bool zero_low_bits = data[0] & 32;
  const uint32_t width = data[1] % 48, height = data[2] % 40;
  const unsigned frames = 1 + (data[3] >> 6);
  // Masking the bytes leaves fewer distinct values, so that frames fit the palette.
  static const unsigned char kMask[8] = {0xFF, 0xF0, 0xC0, 0x80, 0x03, 0x01, 0x00, 0xE7};
  const unsigned char mask = kMask[data[3] & 7];
  const uint8_t* px = data + 4;
  const size_t npx = size - 4;

  QuantizeFlags flags;
  flags.custom_palette = custom;
  flags.advanced_dithering = !fast;
  PaletteFirstCall();

  PaletteState pal;
  pal.widen_16bit = !zero_low_bits;
  unsigned char palette[1024] = {};
  std::vector<unsigned char> conv_buf;
  zmbv_format_t format = ZMBV_Codec::BPPFormat(int(bpp));
  const size_t n = size_t(width) * height;
  const size_t bytes = bpp / 8;
  size_t pos = 0;
  for (unsigned f = 0; f < frames; ++f) {
    // The later frames of an input alternate between the mask and full detail.
    const unsigned char m = (f & 1) ? 0xFF : mask;
    std::vector<unsigned char> frame(n * bytes);
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = npx ? (unsigned char)(px[pos++ % npx] & m) : 0;
    bool keyframe = false;
    const Route route{frame.data(), width, height, bpp, pal, conv_buf, palette, format, keyframe};
    if (!uncounted && PaletteFitsWithoutChanges(pal, frame.data(), uint32_t(n), bpp)) {
      RouteFrame r = PaletteWithoutChanges(route);
      Check(r.bytes_per_pixel == 1 && conv_buf.size() == n && format == zmbv_fmt_8bpp);
      for (size_t i = 0; i < n; ++i) {
        const unsigned char* p = &frame[i * bytes];
        unsigned char want[3];
        if (bpp == 16) {
          if (zero_low_bits)
            Unbuild16(want, uint16_t(p[0] | p[1] << 8));
          else
            Unbuild16Expanded(want, uint16_t(p[0] | p[1] << 8));
        } else {
          want[0] = p[2];
          want[1] = p[1];
          want[2] = p[0];
        }
        Check(std::memcmp(palette + 4 * conv_buf[i], want, 3) == 0);
      }
      Check(pal.color_slots.size() <= 256);
    } else {
      const unsigned char* src = frame.data();
      uint32_t b = bpp;
      if (!uncounted || bpp == 16) {
        RouteFrame r = PaletteTooManyColours(route);
        Check(r.bytes_per_pixel == 3);
        src = r.data;
        b = 24;
      }
      Route q = route;
      q.data = src;
      q.bpp = b;
      RouteFrame r = PaletteQuantize(q, flags);
      Check(r.bytes_per_pixel == 1 && conv_buf.size() == n && format == zmbv_fmt_8bpp);
      const unsigned limit = custom ? kConstPalSize : 255;
      for (size_t i = 0; i < n; ++i) Check(conv_buf[i] < limit);
    }
  }
  return 0;
}

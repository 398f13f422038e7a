// CompressZMBV: the per-frame choice of storage format and key frame, and the
// call sequence into the codec.
#include <cstdio>
#include <cstring>

#include "capture/quant/palette_routes.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"
#include "capture/zmbv_mkv/zmbv_settings.h"

ZMBV_MKV::Compressed ZMBV_MKV::CompressZMBV(const unsigned char* data, uint32_t width,
                                            uint32_t height, uint32_t /*fps_fixed*/) {
  PaletteFirstCall();
  const uint64_t w = frames_written;
  bool make_keyframe = (w % 300 == 0) || w == 60 || w == 71;
  const uint32_t n = width * height;
  const uint32_t b = INPUT_BPP;

  const unsigned char* frame = data;
  unsigned bytes_per_pixel = (b + 7) / 8;

  // True colour: 24-bit frames are widened to 4-byte slots, 32-bit frames go unconverted.
  auto true_colour = [&](const unsigned char* src, uint32_t src_bpp) {
    if (src_bpp == 24) {
      // Every byte is written below (the fourth is zero), so no clearing first.
      conv_buf.resize(size_t(n) * 4);
      unsigned char* dst = conv_buf.data();
      for (uint32_t i = 0; i < n; ++i) {
        dst[i * 4 + 0] = src[i * 3 + 0];
        dst[i * 4 + 1] = src[i * 3 + 1];
        dst[i * 4 + 2] = src[i * 3 + 2];
        dst[i * 4 + 3] = 0;
      }
      frame = conv_buf.data();
    } else {
      frame = src;
    }
    if (format != zmbv_fmt_32bpp) {
      std::fprintf(stderr, "ZMBV:Changing to 32bpp format (from format %u)\n", unsigned(format));
      format = zmbv_fmt_32bpp;
      make_keyframe = true;
    }
    bytes_per_pixel = 4;
  };
  auto quantize = [&](const unsigned char* src, uint32_t src_bpp) {
    const RouteFrame r = PaletteQuantize(pal, src, width, height, src_bpp, conv_buf,
                                         previous_palette, format, make_keyframe);
    frame = r.data;
    bytes_per_pixel = r.bytes_per_pixel;
  };
  const bool allowed = ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES;
  if (allowed && (b == 16 || b == 24 || b == 32)) {
    if (PaletteFitsWithoutChanges(data, n, b)) {
      const RouteFrame r = PaletteWithoutChanges(pal, data, width, height, b, conv_buf,
                                                 previous_palette, format, make_keyframe, true);
      frame = r.data;
      bytes_per_pixel = r.bytes_per_pixel;
    } else {
      const RouteFrame f = PaletteTooManyColours(pal, data, width, height, b, format);
      if (ZMBV_NEVER_QUANTIZE) {
        true_colour(f.data, 24);
      } else {
        quantize(f.data, 24);
      }
    }
  } else if (!allowed && (b == 24 || b == 32)) {
    if (ZMBV_NEVER_QUANTIZE) {
      true_colour(data, b);
    } else {
      quantize(data, b);
    }
  }
  // Otherwise direct: the frame goes to the codec unconverted in the current format.

  if (!zmbv.PrepareCompressFrame(make_keyframe ? 1 : 0, format,
                                 previous_palette, vid_buf.data(),
                                 int(vid_buf.size()), 8, 8)) {
    std::fprintf(stderr, "%s failed: %d\n",
                 "!zmbv.PrepareCompressFrame( make_keyframe, format, (char*) previous_palette, "
                 "&vid_buf[0], vid_buf.size(), bw_base, bh_base )",
                 1);
    // No frame is in progress: nothing is stored for this input frame.
    return {make_keyframe, 0};
  }
  const size_t stride = size_t(width) * bytes_per_pixel;
  for (uint32_t y = 0; y < height; ++y) {
    const void* line = frame + y * stride;
    zmbv.CompressLines(1, &line);
  }
  int size = zmbv.FinishCompressFrame();
  return {make_keyframe, size > 0 ? unsigned(size) : 0u};
}

// FrameRouter: the key frame schedule and the choice of route by the storage policy.
#include "capture/zmbv_mkv/frame_route.h"

#include <cstdio>
#include <cstring>

#include "capture/quant/palette_routes.h"
#include "codec/zmbv.h"

void FrameRouter::Begin(bool verbose, uint32_t keyint, const QuantPolicy& policy) {
  policy_ = policy;
  keyint_ = keyint;
  last_key_frame_ = 0;
  std::memset(previous_palette_, 0, sizeof previous_palette_);
  std::memset(pal_.slot_age, 0, sizeof pal_.slot_age);
  pal_.palette_mode = PALETTE_AUTOMATIC;
  verbose_ = verbose;
  pal_.verbose = verbose;
}

void FrameRouter::BeginVideo(uint32_t bpp) { format_ = ZMBV_Codec::BPPFormat(int(bpp)); }

RoutedFrame FrameRouter::Route(const unsigned char* data, uint32_t width, uint32_t height,
                               uint32_t bpp, uint64_t frames_counted, const QuantizeRunner& run) {
  PaletteFirstCall();
  const uint64_t w = frames_counted;
  bool make_keyframe = KeyFrameDue(w);
  const uint32_t n = width * height;
  const uint32_t b = bpp;

  const unsigned char* frame = data;
  unsigned bytes_per_pixel = (b + 7) / 8;
  const char* route_name = "direct";

  // True colour: 24-bit frames are widened to 4-byte slots, 32-bit frames go unconverted.
  auto true_colour = [&](const unsigned char* src, uint32_t src_bpp) {
    if (src_bpp == 24) {
      // Every byte is written below (the fourth is zero), so no clearing first.
      conv_buf_.resize(size_t(n) * 4);
      unsigned char* dst = conv_buf_.data();
      for (uint32_t i = 0; i < n; ++i) {
        dst[i * 4 + 0] = src[i * 3 + 0];
        dst[i * 4 + 1] = src[i * 3 + 1];
        dst[i * 4 + 2] = src[i * 3 + 2];
        dst[i * 4 + 3] = 0;
      }
      frame = conv_buf_.data();
    } else {
      frame = src;
    }
    route_name = "truecolour";
    if (format_ != zmbv_fmt_32bpp) {
      if (verbose_)
        std::fprintf(stderr, "ZMBV:Changing to 32bpp format (from format %u)\n", unsigned(format_));
      format_ = zmbv_fmt_32bpp;
      make_keyframe = true;
    }
    bytes_per_pixel = 4;
  };
  const ::Route route{data,    width,        height, b, pal_, conv_buf_, previous_palette_,
                      format_, make_keyframe};
  const QuantizeFlags flags{policy_.custom_palette, policy_.advanced_dithering};
  auto quantize = [&](const unsigned char* src, uint32_t src_bpp) {
    ::Route q = route;
    q.data = src;
    q.bpp = src_bpp;
    // With workers, bands of the frame are quantized on them, as its search and deflate are.
    const RouteFrame r = PaletteQuantize(q, flags, run);
    route_name = "quantized";
    frame = r.data;
    bytes_per_pixel = r.bytes_per_pixel;
  };
  const bool allowed = policy_.paletted_without_changes;
  if (allowed && (b == 16 || b == 24 || b == 32)) {
    if (PaletteFitsWithoutChanges(pal_, data, n, b)) {
      const RouteFrame r = PaletteWithoutChanges(route, true);
      route_name = "palette";
      frame = r.data;
      bytes_per_pixel = r.bytes_per_pixel;
    } else {
      const RouteFrame f = PaletteTooManyColours(route);
      if (policy_.never_quantize) {
        true_colour(f.data, 24);
      } else {
        quantize(f.data, 24);
      }
    }
  } else if (!allowed && (b == 24 || b == 32)) {
    if (policy_.never_quantize) {
      true_colour(data, b);
    } else {
      quantize(data, b);
    }
  } else {
    // Direct: the frame goes to the codec unconverted, in its own layout. A
    // host that changes the layout mid-stream (16-bit frames, then 15-bit)
    // gets a key frame in the new format instead of its pixels being read in
    // the format of earlier frames.
    const zmbv_format_t own = ZMBV_Codec::BPPFormat(int(b));
    if (own != zmbv_fmt_none && format_ != own) {
      if (verbose_)
        std::fprintf(stderr, "ZMBV:Changing to format %u (from format %u)\n", unsigned(own),
                     unsigned(format_));
      format_ = own;
      make_keyframe = true;
    }
  }
  return {frame, bytes_per_pixel, format_, previous_palette_, make_keyframe, route_name};
}

bool FrameRouter::KeyFrameDue(uint64_t w) const {
  if (keyint_ == 0) return (w % 300 == 0) || w == 60 || w == 71;
  return w == 0 || w - last_key_frame_ >= keyint_;
}

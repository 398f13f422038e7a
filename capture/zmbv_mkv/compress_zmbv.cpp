// CompressZMBV: the per-frame choice of storage format and key frame, and the
// call sequence into the codec.
#include <cstdio>
#include <cstring>

#include "capture/quant/palette_routes.h"
#include "capture/zmbv_mkv/encoder.h"

MkvEncoder::Compressed MkvEncoder::CompressZMBV(const unsigned char* data, uint32_t width,
                                                uint32_t height, uint32_t bpp) {
  PaletteFirstCall();
  const uint64_t w = FramesCounted();
  bool make_keyframe = KeyFrameDue(w);
  const uint32_t n = width * height;
  const uint32_t b = bpp;

  const unsigned char* frame = data;
  unsigned bytes_per_pixel = (b + 7) / 8;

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
    last_route_ = "truecolour";
    if (format_ != zmbv_fmt_32bpp) {
      if (verbose_)
        std::fprintf(stderr, "ZMBV:Changing to 32bpp format (from format %u)\n", unsigned(format_));
      format_ = zmbv_fmt_32bpp;
      make_keyframe = true;
    }
    bytes_per_pixel = 4;
  };
  const Route route{data,    width,        height, b, pal_, conv_buf_, previous_palette_,
                    format_, make_keyframe};
  const QuantizeFlags flags{settings_.quant.custom_palette, settings_.quant.advanced_dithering};
  auto quantize = [&](const unsigned char* src, uint32_t src_bpp) {
    Route q = route;
    q.data = src;
    q.bpp = src_bpp;
    // With workers, bands of the frame are quantized on them, as its search and deflate are.
    QuantizeRunner run;
    if (deflater_)
      run = [this](int n, const std::function<void(int)>& fn) { deflater_->RunParallel(n, fn); };
    const RouteFrame r = PaletteQuantize(q, flags, run);
    last_route_ = "quantized";
    frame = r.data;
    bytes_per_pixel = r.bytes_per_pixel;
  };
  const bool allowed = settings_.quant.paletted_without_changes;
  if (allowed && (b == 16 || b == 24 || b == 32)) {
    if (PaletteFitsWithoutChanges(pal_, data, n, b)) {
      const RouteFrame r = PaletteWithoutChanges(route, true);
      last_route_ = "palette";
      frame = r.data;
      bytes_per_pixel = r.bytes_per_pixel;
    } else {
      const RouteFrame f = PaletteTooManyColours(route);
      if (settings_.quant.never_quantize) {
        true_colour(f.data, 24);
      } else {
        quantize(f.data, 24);
      }
    }
  } else if (!allowed && (b == 24 || b == 32)) {
    if (settings_.quant.never_quantize) {
      true_colour(data, b);
    } else {
      quantize(data, b);
    }
  } else {
    // Direct: the frame goes to the codec unconverted, in its own layout. A
    // host that changes the layout mid-stream (16-bit frames, then 15-bit)
    // gets a key frame in the new format instead of its pixels being read in
    // the format of earlier frames.
    last_route_ = "direct";
    const zmbv_format_t own = ZMBV_Codec::BPPFormat(int(b));
    if (own != zmbv_fmt_none && format_ != own) {
      if (verbose_)
        std::fprintf(stderr, "ZMBV:Changing to format %u (from format %u)\n", unsigned(own),
                     unsigned(format_));
      format_ = own;
      make_keyframe = true;
    }
  }

  if (!zmbv_.PrepareCompressFrame(make_keyframe ? 1 : 0, format_, previous_palette_,
                                  vid_buf_.data(), int(vid_buf_.size()), 8, 8)) {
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
    zmbv_.CompressLines(1, &line);
  }
  Compressed c;
  if (deflater_) {
    c = SubmitFrame(make_keyframe);
  } else {
    const int size = zmbv_.FinishCompressFrame();
    c = {make_keyframe, size > 0 ? unsigned(size) : 0u};
  }
  // Known now, before the frame is deflated: the codec may have made it a key frame itself.
  if (zmbv_.LastReport().key) last_key_frame_ = w;
  return c;
}

bool MkvEncoder::KeyFrameDue(uint64_t w) const {
  if (keyint_ == 0) return (w % 300 == 0) || w == 60 || w == 71;
  return w == 0 || w - last_key_frame_ >= keyint_;
}

// Helpers for the codec tests: synthetic moving pictures, a driver that
// compresses a sequence of pictures, an independent zlib reader of frame
// payloads and a writer of hand-made frames.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/zmbv.h"

namespace zt {

// A picture of w x h pixels of p bytes, rows top to bottom without padding.
struct Picture {
  int w = 0, h = 0, p = 0;
  std::vector<uint8_t> px;
  Picture() = default;
  Picture(int w_, int h_, int p_) : w(w_), h(h_), p(p_), px(size_t(w_) * h_ * p_) {}
  uint8_t* Row(int r) { return px.data() + size_t(r) * w * p; }
  const uint8_t* Row(int r) const { return px.data() + size_t(r) * w * p; }
  uint8_t* At(int c, int r) { return Row(r) + size_t(c) * p; }
};

// Byte k of pixel (c, r); zero outside the picture, as in the frame buffers.
inline uint8_t ByteAt(const Picture& p, int c, int r, int k) {
  if (c < 0 || r < 0 || c >= p.w || r >= p.h) return 0;
  return p.px[(size_t(r) * p.w + c) * p.p + k];
}

// Frame `t` of a moving synthetic scene: a background pattern that scrolls,
// a rectangle that moves diagonally, a small noisy patch and a few dots that
// change per frame. Deterministic for (w, h, p, t, seed).
inline Picture MovingScene(int w, int h, int p, int t, uint32_t seed = 1) {
  Picture pic(w, h, p);
  std::mt19937 rng(seed * 7919u + uint32_t(t));
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      uint8_t* px = pic.At(c, r);
      const int sc = c + 2 * t, sr = r + t;
      for (int k = 0; k < p; ++k)
        px[k] = uint8_t(((sc / 4) * 13 + (sr / 3) * 7 + k * 31 + ((sc ^ sr) & 3)) & 0xFF);
    }
  }
  const int rw = w / 3 + 1, rh = h / 3 + 1;
  const int rx = (5 * t) % (w + 1) - rw / 2, ry = (3 * t) % (h + 1) - rh / 2;
  for (int r = ry; r < ry + rh; ++r)
    for (int c = rx; c < rx + rw; ++c)
      if (c >= 0 && c < w && r >= 0 && r < h)
        for (int k = 0; k < p; ++k) pic.At(c, r)[k] = uint8_t(200 + k + ((c - rx) & 7));
  const int nx = w / 2, ny = h / 2;
  for (int r = ny; r < std::min(h, ny + 9); ++r)
    for (int c = nx; c < std::min(w, nx + 11); ++c)
      for (int k = 0; k < p; ++k) pic.At(c, r)[k] = uint8_t(rng());
  for (int i = 0; i < 5; ++i) {
    const int c = int(rng() % uint32_t(w)), r = int(rng() % uint32_t(h));
    pic.At(c, r)[0] ^= uint8_t(1 + rng() % 255);
  }
  return pic;
}

// A palette of 256 entries (r, g, b, 0) that varies with `t`.
inline std::vector<uint8_t> TestPalette(int t) {
  std::vector<uint8_t> pal(1024);
  for (int i = 0; i < 256; ++i) {
    pal[4 * i] = uint8_t(i * 3 + t * 17);
    pal[4 * i + 1] = uint8_t(255 - i + t);
    pal[4 * i + 2] = uint8_t(i * 7 + (i < t * 8 ? 50 : 0));
    pal[4 * i + 3] = 0;
  }
  return pal;
}

// Compresses one picture with `codec`; returns the frame bytes (empty when
// PrepareCompressFrame refused).
inline std::vector<uint8_t> Compress(ZMBV_Codec& codec, const Picture& pic, zmbv_format_t fmt,
                                     int flags, const uint8_t* pal, int bw_base = 8,
                                     int bh_base = 8) {
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(pic.w, pic.h, fmt)));
  if (!codec.PrepareCompressFrame(flags, fmt, pal, out.data(), int(out.size()), bw_base, bh_base))
    return {};
  for (int r = 0; r < pic.h; ++r) {
    const unsigned char* row = pic.Row(r);
    codec.CompressLines(1, &row);
  }
  const int size = codec.FinishCompressFrame();
  out.resize(size_t(size));
  return out;
}

// The decoded picture of a decoder codec, as a Picture.
inline Picture Decoded(const ZMBV_Codec& codec, int w, int h) {
  Picture pic(w, h, codec.PixelSize());
  for (int r = 0; r < h; ++r) {
    const unsigned char* row = codec.PictureRow(r);
    if (row) std::memcpy(pic.Row(r), row, size_t(w) * pic.p);
  }
  return pic;
}

// Inflates the payloads of a sequence of frames with its own zlib stream,
// restarted at every key frame, as an independent check of what was written.
class PayloadReader {
 public:
  PayloadReader() { inflateInit(&z_); }
  ~PayloadReader() { inflateEnd(&z_); }
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;
  // The uncompressed payload of the next frame; `ok` is false on a zlib error.
  std::vector<uint8_t> Next(const std::vector<uint8_t>& frame, bool* ok = nullptr) {
    const bool key = frame[0] & 1;
    const size_t skip = key ? 7 : 1;
    if (key) inflateReset(&z_);
    std::vector<uint8_t> out(1 << 24);
    z_.next_in = const_cast<Bytef*>(frame.data() + skip);
    z_.avail_in = uInt(frame.size() - skip);
    z_.next_out = out.data();
    z_.avail_out = uInt(out.size());
    z_.total_out = 0;
    const int st = inflate(&z_, Z_SYNC_FLUSH);
    if (ok) *ok = (st == Z_OK || st == Z_BUF_ERROR) && z_.avail_in == 0;
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
};

// Writes hand-made frames: header bytes plus a payload deflated with its own
// stream (reset at key frames), ending each frame on a sync flush.
class FrameWriter {
 public:
  FrameWriter() { deflateInit(&z_, 6); }
  ~FrameWriter() { deflateEnd(&z_); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  std::vector<uint8_t> Key(int fmt, int bw, int bh, const std::vector<uint8_t>& payload) {
    deflateReset(&z_);
    std::vector<uint8_t> f = {1, 0, 1, 1, uint8_t(fmt), uint8_t(bw), uint8_t(bh)};
    Append(&f, payload);
    return f;
  }
  std::vector<uint8_t> Delta(int flags, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {uint8_t(flags)};
    Append(&f, payload);
    return f;
  }

 private:
  void Append(std::vector<uint8_t>* f, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(payload.size() + payload.size() / 100 + 64);
    z_.next_in = const_cast<Bytef*>(payload.data());
    z_.avail_in = uInt(payload.size());
    z_.next_out = out.data();
    z_.avail_out = uInt(out.size());
    z_.total_out = 0;
    deflate(&z_, Z_SYNC_FLUSH);
    f->insert(f->end(), out.begin(), out.begin() + long(z_.total_out));
  }
  z_stream z_{};
};

}  // namespace zt

// The round trip of the ZMBV fuzz targets, at any effort: pictures and flags
// made from the input go through PrepareCompressFrame / CompressLines /
// FinishCompressFrame and back through DecompressFrame. Every frame must decode
// to the picture (and palette) that was compressed, and a second encoder given
// the same input (running its parallel work in another order) must write the
// same bytes. Key frame requests let effort 2 change its block size.
//
// Input layout:
//   byte 0: width - 1 (mod 48), byte 1: height - 1 (mod 48)
//   byte 2: format (mod 5: 8, 15, 16, 24, 32 bits)
//   byte 3, 4: block units bw_base, bh_base - 1 (mod 32)
//   then per frame: flags byte (bit 0 key frame request, bit 1 new palette,
//   bits 2-3 how rows are split), a count byte k, then k edits of 4 bytes
//   (x, y, length, value: a run of bytes set in the picture) and, with a new
//   palette, 8 bytes that seed it. The picture persists from frame to frame
//   and is shifted by (x mod 5 - 2, y mod 5 - 2) when k is odd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "codec/zmbv.h"

namespace zmbv_fuzz {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool More() const { return n > 0; }
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Runs one input through two encoders of the given effort and the decoder;
// traps on any difference.
inline int ZmbvRoundTrip(const uint8_t* data, size_t size, int effort) {
  if (size < 5) return 0;
  Reader in{data, size};
  const int w = 1 + in.Byte() % 48, h = 1 + in.Byte() % 48;
  static const zmbv_format_t kFormats[] = {zmbv_fmt_8bpp, zmbv_fmt_15bpp, zmbv_fmt_16bpp,
                                           zmbv_fmt_24bpp, zmbv_fmt_32bpp};
  static const int kPixel[] = {1, 2, 2, 3, 4};
  const int fi = in.Byte() % 5;
  const zmbv_format_t fmt = kFormats[fi];
  const int p = kPixel[fi];
  const int bw_base = 1 + in.Byte() % 32, bh_base = 1 + in.Byte() % 32;

  ZMBV_Codec enc_a, enc_b, dec;
  Check(enc_a.SetEffort(effort) && enc_b.SetEffort(effort));
  // The second encoder runs its parallel work (effort 1's rows of blocks, effort 2's
  // candidate block sizes) in reverse order: the bytes must not depend on the order.
  enc_b.SetParallelFor([](int n, const std::function<void(int)>& fn) {
    for (int i = n - 1; i >= 0; --i) fn(i);
  });
  Check(enc_a.SetupCompress(w, h) && enc_b.SetupCompress(w, h) && dec.SetupDecompress(w, h));
  const size_t row_bytes = static_cast<size_t>(w) * p;
  std::vector<uint8_t> pic(row_bytes * h, 0), shifted(pic.size());
  std::vector<uint8_t> pal(1024, 0);
  const int out_size = ZMBV_Codec::NeededSize(w, h, fmt);
  std::vector<uint8_t> out_a(out_size), out_b(out_size);

  for (int frame = 0; frame < 12 && in.More(); ++frame) {
    const uint8_t flags = in.Byte();
    const int k = in.Byte() % 16;
    int sx = 0, sy = 0;
    for (int e = 0; e < k; ++e) {
      const int x = in.Byte(), y = in.Byte(), len = in.Byte(), value = in.Byte();
      sx = x % 5 - 2;
      sy = y % 5 - 2;
      const size_t start = (static_cast<size_t>(y % h) * w + x % w) * p;
      for (size_t i = start; i < start + len && i < pic.size(); ++i)
        pic[i] = static_cast<uint8_t>(value + i * (value & 7));
    }
    if (k & 1) {
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const int oc = c - sx, orow = r - sy;
          uint8_t* d = &shifted[(static_cast<size_t>(r) * w + c) * p];
          if (oc < 0 || orow < 0 || oc >= w || orow >= h)
            std::memset(d, 0, p);
          else
            std::memcpy(d, &pic[(static_cast<size_t>(orow) * w + oc) * p], p);
        }
      pic.swap(shifted);
    }
    if (flags & 2) {
      uint8_t seed[8];
      for (uint8_t& s : seed) s = in.Byte();
      for (int i = 0; i < 1024; ++i)
        if (i % 4 != 3) pal[i] = static_cast<uint8_t>(seed[i % 8] + i * seed[(i / 8) % 8]);
    }

    // Rows in one call per row, all at once, or in uneven chunks.
    std::vector<const unsigned char*> rows(h + 3);
    for (int r = 0; r < h + 3; ++r) rows[r] = &pic[static_cast<size_t>(r < h ? r : 0) * row_bytes];
    int sizes[2];
    std::vector<uint8_t>* outs[2] = {&out_a, &out_b};
    ZMBV_Codec* encs[2] = {&enc_a, &enc_b};
    for (int e = 0; e < 2; ++e) {
      Check(encs[e]->PrepareCompressFrame(flags & 1, fmt, pal.data(), outs[e]->data(), out_size,
                                          bw_base, bh_base));
      switch ((flags >> 2) & 3) {
        case 0:
          for (int r = 0; r < h; ++r) encs[e]->CompressLines(1, &rows[r]);
          break;
        case 1: encs[e]->CompressLines(h + 3, rows.data()); break;
        default:
          for (int r = 0; r < h; r += 3) encs[e]->CompressLines(3, &rows[r]);
          break;
      }
      sizes[e] = encs[e]->FinishCompressFrame();
      Check(sizes[e] > 0 && sizes[e] <= out_size);
    }
    Check(sizes[0] == sizes[1] && std::memcmp(out_a.data(), out_b.data(), sizes[0]) == 0);

    Check(dec.DecompressFrame(out_a.data(), sizes[0]));
    for (int r = 0; r < h; ++r)
      Check(std::memcmp(dec.PictureRow(r), &pic[static_cast<size_t>(r) * row_bytes], row_bytes) ==
            0);
    if (fmt == zmbv_fmt_8bpp)
      for (int i = 0; i < 1024; ++i)
        if (i % 4 != 3) Check(dec.Palette()[i] == pal[i]);
  }
  return 0;
}

}  // namespace zmbv_fuzz

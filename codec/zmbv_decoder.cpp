// The ZMBV decompressor: frames inflated and applied to the picture, and the
// picture handed out as bottom-up 24-bit rows.
#include "codec/zmbv_decoder.h"

#include <cstring>

#include "codec/zmbv.h"
#include "codec/zmbv_kernels.h"

template <class T>
void ZmbvDecoder::UnXorFrame(ZmbvFrames& f) {
  constexpr int P = sizeof(T);
  const int pitch_bytes = f.pitch * P;
  const unsigned char* table = f.work_buf + f.work_pos;
  f.work_pos = (f.work_pos + 2 * f.block_count + 3) & ~3;
  for (int bi = 0; bi < f.block_count; ++bi) {
    const CodecBlock& blk = f.blocks[bi];
    const int b0 = table[2 * bi], b1 = table[2 * bi + 1];
    const int x = static_cast<signed char>(b0) >> 1;
    const int y = static_cast<signed char>(b1) >> 1;
    const int row_bytes = blk.width * P;
    uint8_t* dst = f.new_frame + static_cast<size_t>(blk.start) * P;
    const uint8_t* src =
        f.old_frame +
        (static_cast<ptrdiff_t>(blk.start) + x + static_cast<ptrdiff_t>(y) * f.pitch) * P;
    if (b0 & 1) {
      zmbv_kernels::UnXorRows(dst, src, f.work_buf + f.work_pos, pitch_bytes, row_bytes,
                              blk.height);
      f.work_pos += row_bytes * blk.height;
    } else {
      zmbv_kernels::CopyRows(dst, src, pitch_bytes, row_bytes, blk.height);
    }
  }
}

// Refuses (returns false) before changing the picture or the palette when:
// the frame is too short or of an unknown version; a key frame's format or
// block size cannot be set up (block sides must be 1..255); a delta frame comes
// before any key frame; inflate reports corrupt data; or the inflated payload
// is shorter than the frame's own header fields say it must be. A valid frame
// ends on a sync-flush boundary, so inflate's Z_BUF_ERROR there is normal.
bool ZmbvDecoder::DecompressFrame(ZmbvFrames& f, const unsigned char* frame, int size,
                                  bool* new_grid) {
  *new_grid = false;
  if (!inflate_stream_.IsOpen() || !frame || size <= 1) return false;
  const int flags = frame[0];
  const bool key = (flags & 1) != 0;
  const unsigned char* in;
  int in_size;
  if (key) {
    if (size <= 7 || frame[1] != 0 || frame[2] != 1) return false;
    if (frame[5] == 0 || frame[6] == 0) return false;
    if (f.format == zmbv_fmt_none || frame[4] != f.format || frame[5] != f.block_width ||
        frame[6] != f.block_height) {
      // Only 4..8 are formats; any other number is refused by Setup.
      const zmbv_format_t fmt = ZMBV_Codec::FormatPixelSize(frame[4])
                                    ? static_cast<zmbv_format_t>(frame[4])
                                    : zmbv_fmt_none;
      if (!f.Setup(fmt, frame[5], frame[6])) return false;
      *new_grid = true;
    }
    inflate_stream_.Reset();
    in = frame + 7;
    in_size = size - 7;
  } else {
    if (!f.new_frame) return false;
    in = frame + 1;
    in_size = size - 1;
  }

  size_t produced = 0;
  if (!inflate_stream_.Inflate(in, size_t(in_size), f.work_buf, size_t(f.buffer_size), &produced))
    return false;
  f.work_used = static_cast<int32_t>(produced);
  f.work_pos = 0;

  const int64_t row_bytes = int64_t{f.width} * f.pixel_size;
  if (key) {
    const int64_t needed = (f.palette_size ? 768 : 0) + row_bytes * f.height;
    if (f.work_used < needed) return false;
    if (f.palette_size != 0) {
      for (int i = 0; i < 256; ++i) {
        f.palette[4 * i] = f.work_buf[f.work_pos++];
        f.palette[4 * i + 1] = f.work_buf[f.work_pos++];
        f.palette[4 * i + 2] = f.work_buf[f.work_pos++];
      }
    }
    f.old_frame = f.frame_buf_b;
    f.new_frame = f.frame_buf_a;
    for (int r = 0; r < f.height; ++r) {
      std::memcpy(f.PictureRow(r), f.work_buf + f.work_pos, static_cast<size_t>(row_bytes));
      f.work_pos += static_cast<int32_t>(row_bytes);
    }
    return true;
  }

  // Delta frame: check that the payload holds the palette change, the vector
  // table and every block's XOR data before touching anything.
  const bool pal_change = (flags & 2) != 0 && f.palette_size != 0;
  int64_t pos = pal_change ? 768 : 0;
  const int64_t table_pos = pos;
  pos = (pos + 2 * int64_t{f.block_count} + 3) & ~int64_t{3};
  if (f.work_used < pos) return false;
  for (int bi = 0; bi < f.block_count; ++bi)
    if (f.work_buf[table_pos + 2 * bi] & 1)
      pos += int64_t{f.blocks[bi].width} * f.pixel_size * f.blocks[bi].height;
  if (f.work_used < pos) return false;

  std::swap(f.old_frame, f.new_frame);
  if (pal_change) {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k) f.palette[4 * i + k] ^= f.work_buf[f.work_pos++];
  }
  switch (f.pixel_size) {
    case 1: UnXorFrame<char>(f); break;
    case 2: UnXorFrame<short>(f); break;
    case 3: UnXorFrame<threebyte>(f); break;
    default: UnXorFrame<int>(f); break;  // 4-byte unit (long would be 8 bytes here)
  }
  return true;
}

intptr_t ZmbvDecoder::Output_UpsideDown_24(const ZmbvFrames& f, unsigned char* out) {
  // Nothing decoded yet: nothing to write.
  if (!f.new_frame || !out) return reinterpret_cast<intptr_t>(out);
  const int pad = f.width % 4;
  for (int r = f.height - 1; r >= 0; --r) {
    const unsigned char* p = f.PictureRow(r);
    switch (f.format) {
      case zmbv_fmt_8bpp:
        for (int c = 0; c < f.width; ++c, out += 3) {
          const unsigned char* e = f.palette + 4 * p[c];
          out[0] = e[2];
          out[1] = e[1];
          out[2] = e[0];
        }
        break;
      case zmbv_fmt_15bpp:
        for (int c = 0; c < f.width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 31) * 33) >> 2);
          out[2] = static_cast<unsigned char>((((w >> 10) & 31) * 33) >> 2);
        }
        break;
      case zmbv_fmt_16bpp:
        for (int c = 0; c < f.width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 63) * 65) >> 4);
          out[2] = static_cast<unsigned char>(((w >> 11) * 33) >> 2);
        }
        break;
      case zmbv_fmt_24bpp:
        std::memcpy(out, p, static_cast<size_t>(f.width) * 3);
        out += static_cast<size_t>(f.width) * 3;
        break;
      default:
        for (int c = 0; c < f.width; ++c, out += 3) {
          out[0] = p[4 * c];
          out[1] = p[4 * c + 1];
          out[2] = p[4 * c + 2];
        }
        break;
    }
    out += pad;
  }
  return reinterpret_cast<intptr_t>(out);
}

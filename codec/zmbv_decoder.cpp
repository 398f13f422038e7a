// The ZMBV decompressor: frames inflated and applied to the picture, and the
// picture handed out as bottom-up 24-bit rows.
#include <cstring>

#include "codec/zmbv.h"
#include "codec/zmbv_kernels.h"

bool ZMBV_Codec::SetupDecompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  return inflate_stream.Open();
}

template <class T>
void ZMBV_Codec::UnXorFrame() {
  constexpr int P = sizeof(T);
  const int pitch_bytes = pitch * P;
  const unsigned char* table = work_buf + work_pos;
  work_pos = (work_pos + 2 * block_count + 3) & ~3;
  for (int bi = 0; bi < block_count; ++bi) {
    const CodecBlock& blk = blocks[bi];
    const int b0 = table[2 * bi], b1 = table[2 * bi + 1];
    const int x = static_cast<signed char>(b0) >> 1;
    const int y = static_cast<signed char>(b1) >> 1;
    const int row_bytes = blk.width * P;
    uint8_t* dst = new_frame + static_cast<size_t>(blk.start) * P;
    const uint8_t* src =
        old_frame + (static_cast<ptrdiff_t>(blk.start) + x + static_cast<ptrdiff_t>(y) * pitch) * P;
    if (b0 & 1) {
      zmbv_kernels::UnXorRows(dst, src, work_buf + work_pos, pitch_bytes, row_bytes, blk.height);
      work_pos += row_bytes * blk.height;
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
bool ZMBV_Codec::DecompressFrame(const unsigned char* frame, int size) {
  if (!inflate_stream.IsOpen() || !frame || size <= 1) return false;
  const int flags = frame[0];
  const bool key = (flags & 1) != 0;
  const unsigned char* in;
  int in_size;
  if (key) {
    if (size <= 7 || frame[1] != 0 || frame[2] != 1) return false;
    if (frame[5] == 0 || frame[6] == 0) return false;
    if (format == zmbv_fmt_none || frame[4] != format || frame[5] != block_width ||
        frame[6] != block_height) {
      // Only 4..8 are formats; any other number is refused by SetupBuffers.
      const zmbv_format_t fmt =
          FormatPixelSize(frame[4]) ? static_cast<zmbv_format_t>(frame[4]) : zmbv_fmt_none;
      if (!SetupBuffers(fmt, frame[5], frame[6])) return false;
    }
    inflate_stream.Reset();
    in = frame + 7;
    in_size = size - 7;
  } else {
    if (!new_frame) return false;
    in = frame + 1;
    in_size = size - 1;
  }

  size_t produced = 0;
  if (!inflate_stream.Inflate(in, size_t(in_size), work_buf, size_t(buffer_size), &produced))
    return false;
  work_used = static_cast<int32_t>(produced);
  work_pos = 0;

  const int64_t row_bytes = int64_t{width} * pixel_size;
  if (key) {
    const int64_t needed = (palette_size ? 768 : 0) + row_bytes * height;
    if (work_used < needed) return false;
    if (palette_size != 0) {
      for (int i = 0; i < 256; ++i) {
        palette[4 * i] = work_buf[work_pos++];
        palette[4 * i + 1] = work_buf[work_pos++];
        palette[4 * i + 2] = work_buf[work_pos++];
      }
    }
    old_frame = frame_buf_b;
    new_frame = frame_buf_a;
    for (int r = 0; r < height; ++r) {
      std::memcpy(const_cast<unsigned char*>(PictureRow(r)), work_buf + work_pos,
                  static_cast<size_t>(row_bytes));
      work_pos += static_cast<int32_t>(row_bytes);
    }
    return true;
  }

  // Delta frame: check that the payload holds the palette change, the vector
  // table and every block's XOR data before touching anything.
  const bool pal_change = (flags & 2) != 0 && palette_size != 0;
  int64_t pos = pal_change ? 768 : 0;
  const int64_t table_pos = pos;
  pos = (pos + 2 * int64_t{block_count} + 3) & ~int64_t{3};
  if (work_used < pos) return false;
  for (int bi = 0; bi < block_count; ++bi)
    if (work_buf[table_pos + 2 * bi] & 1)
      pos += int64_t{blocks[bi].width} * pixel_size * blocks[bi].height;
  if (work_used < pos) return false;

  std::swap(old_frame, new_frame);
  if (pal_change) {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k) palette[4 * i + k] ^= work_buf[work_pos++];
  }
  switch (pixel_size) {
    case 1: UnXorFrame<char>(); break;
    case 2: UnXorFrame<short>(); break;
    case 3: UnXorFrame<threebyte>(); break;
    default: UnXorFrame<int>(); break;  // 4-byte unit (long would be 8 bytes here)
  }
  return true;
}

intptr_t ZMBV_Codec::Output_UpsideDown_24(unsigned char* out) {
  // Nothing decoded yet: nothing to write.
  if (!new_frame || !out) return reinterpret_cast<intptr_t>(out);
  const int pad = width % 4;
  for (int r = height - 1; r >= 0; --r) {
    const unsigned char* p = PictureRow(r);
    switch (format) {
      case zmbv_fmt_8bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned char* e = palette + 4 * p[c];
          out[0] = e[2];
          out[1] = e[1];
          out[2] = e[0];
        }
        break;
      case zmbv_fmt_15bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 31) * 33) >> 2);
          out[2] = static_cast<unsigned char>((((w >> 10) & 31) * 33) >> 2);
        }
        break;
      case zmbv_fmt_16bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 63) * 65) >> 4);
          out[2] = static_cast<unsigned char>(((w >> 11) * 33) >> 2);
        }
        break;
      case zmbv_fmt_24bpp:
        std::memcpy(out, p, static_cast<size_t>(width) * 3);
        out += static_cast<size_t>(width) * 3;
        break;
      default:
        for (int c = 0; c < width; ++c, out += 3) {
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

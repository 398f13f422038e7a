// ZmbvFrames: the picture side that the ZMBV compressor and decompressor share: the
// frame format, the two frame buffers with their zero margins, the work buffer
// that holds a frame's payload, the block grid over the picture and the palette.
#pragma once

#include <tarnwick/zmbv.h>

#include <cstdint>

// A candidate motion vector in pixels: the block at (c, r) is predicted from (c + x, r + y).
struct CodecVector {
  int32_t x;
  int32_t y;
};

// One block of the grid: pixel offset of its top-left pixel in a frame buffer,
// its own size and its picture position.
struct CodecBlock {
  int32_t start;
  int32_t width;
  int32_t height;
  int32_t x;
  int32_t y;
};

// Tag type of the 24-bit instances of the delta coders.
struct threebyte {
  unsigned char b[3];
};

// The format and buffers of one stream of frames, compressed or decompressed. Every field is
// written only by Reset, Setup and Free, except: the payload cursors (work_used, work_pos) and
// the palette, which the direction using the buffers keeps; and old_frame/new_frame, which it
// swaps (they always point at frame_buf_a and frame_buf_b, one each, or are both null).
struct ZmbvFrames {
  ZmbvFrames() = default;
  // Releases the buffers (Free).
  ~ZmbvFrames();
  ZmbvFrames(const ZmbvFrames&) = delete;
  ZmbvFrames& operator=(const ZmbvFrames&) = delete;

  // Forgets the format (zmbv_fmt_none) and sets the picture size for the next Setup; the
  // buffers stay until then.
  void Reset(int w, int h);
  // (Re)builds the buffers (zero-filled, margins included) and the grid of bw x bh blocks for
  // a format; false, with no buffers and no format, when the format is none of 4..8, a block
  // side lies outside 1..255, the picture size is negative or a buffer does not fit an int.
  bool Setup(zmbv_format_t fmt, int bw, int bh);
  // Releases the block table and the three buffers (the format stays).
  void Free();
  // Row `row` of the current picture (new_frame); null while no buffers are set up or for a
  // row outside the picture.
  const unsigned char* PictureRow(int row) const;
  unsigned char* PictureRow(int row);

  int32_t width = 0;
  int32_t height = 0;
  // Pixels per buffer row: the picture's width and the margins on both sides.
  int32_t pitch = 0;
  zmbv_format_t format = zmbv_fmt_none;
  int32_t pixel_size = 0;
  int32_t block_width = 0;
  int32_t block_height = 0;
  // Bytes of each of the three buffers.
  int32_t buffer_size = 0;
  unsigned char* frame_buf_a = nullptr;
  unsigned char* frame_buf_b = nullptr;
  // The frame's payload before deflating (compressing) or after inflating (decompressing).
  unsigned char* work_buf = nullptr;
  // The picture before (old_frame) and the one being built or decoded (new_frame).
  unsigned char* old_frame = nullptr;
  unsigned char* new_frame = nullptr;
  // The grid, block_count records in grid order.
  CodecBlock* blocks = nullptr;
  int32_t block_count = 0;
  // Bytes of work_buf in use, and the read position in it.
  int32_t work_used = 0;
  int32_t work_pos = 0;
  // 256 x 4 bytes; palette_size is 256 for 8-bit frames, else 0.
  unsigned char palette[256 * 4] = {};
  int32_t palette_size = 0;
};

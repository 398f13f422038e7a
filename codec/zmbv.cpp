// The ZMBV codec object: the frame format's numbers, the frame buffers, the
// block grid and the candidate vectors, which the compressor
// (zmbv_encoder.cpp) and the decompressor (zmbv_decoder.cpp) share.
#include "codec/zmbv.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/deflate_engine.h"
#include "codec/zmbv_layout.h"

using zmbv_layout::BuildGrid;
using zmbv_layout::FrameBufferBytes;
using zmbv_layout::kFrameMargin;
using zmbv_layout::kMaxBlock;

int zmbv_layout::BuildGrid(CodecBlock* grid, int w, int h, int pitch, int bw, int bh) {
  const int cols = (w + bw - 1) / bw;
  const int rows = (h + bh - 1) / bh;
  int i = 0;
  for (int j = 0; j < rows; ++j) {
    for (int c = 0; c < cols; ++c, ++i) {
      CodecBlock& b = grid[i];
      b.x = c * bw;
      b.y = j * bh;
      b.width = std::min(bw, w - b.x);
      b.height = std::min(bh, h - b.y);
      b.start = (kFrameMargin + b.y) * pitch + kFrameMargin + b.x;
    }
  }
  return i;
}

int ZMBV_Codec::FormatPixelSize(int format) {
  switch (format) {
    case zmbv_fmt_8bpp: return 1;
    case zmbv_fmt_15bpp:
    case zmbv_fmt_16bpp: return 2;
    case zmbv_fmt_24bpp: return 3;
    case zmbv_fmt_32bpp: return 4;
    default: return 0;
  }
}

ZMBV_Codec::ZMBV_Codec() = default;

// Destroying a codec releases everything it holds, buffers and streams
// included: a host program that erases a codec expects no leak.
ZMBV_Codec::~ZMBV_Codec() {
  FreeBuffers();
  EndStream();
}

void ZMBV_Codec::EndStream() {
  deflate_stream.reset();
  decoder.Close();
}

zmbv_format_t ZMBV_Codec::BPPFormat(int bpp) {
  switch (bpp) {
    case 1: return zmbv_fmt_1bpp;
    case 2: return zmbv_fmt_2bpp;
    case 4: return zmbv_fmt_4bpp;
    case 8: return zmbv_fmt_8bpp;
    case 15: return zmbv_fmt_15bpp;
    case 16: return zmbv_fmt_16bpp;
    case 24: return zmbv_fmt_24bpp;
    case 32: return zmbv_fmt_32bpp;
    default: return zmbv_fmt_none;
  }
}

int ZMBV_Codec::NeededSize(int width, int height, zmbv_format_t format) {
  const int b = FormatPixelSize(format);
  if (b == 0) return -1;
  // Computed wide so that huge sizes give -1 instead of overflowing.
  const int64_t w = width, h = height;
  const int64_t f = b * w * h + (2 * (w / 8) + 2) * (h / 8 + 1) + 1024;
  const int64_t size = f + f / 1000;
  if (size < 0 || size > INT_MAX) return -1;
  return static_cast<int>(size);
}

bool ZMBV_Codec::SizeSupported(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return false;
  // 32-bit frames need the largest buffers of every format.
  return NeededSize(int(width), int(height), zmbv_fmt_32bpp) > 0 &&
         FrameBufferBytes(width, height, 4) <= INT_MAX;
}

void ZMBV_Codec::ResetStream(int w, int h) {
  EndStream();
  frames.Reset(w, h);
}

ZmbvFrames::~ZmbvFrames() { Free(); }

void ZmbvFrames::Reset(int w, int h) {
  format = zmbv_fmt_none;
  width = w;
  height = h;
  pitch = w + 2 * kFrameMargin;
}

void ZMBV_Codec::FreeBuffers() { frames.Free(); }

void ZmbvFrames::Free() {
  std::free(blocks);
  std::free(frame_buf_a);
  std::free(frame_buf_b);
  std::free(work_buf);
  blocks = nullptr;
  frame_buf_a = frame_buf_b = work_buf = nullptr;
  old_frame = new_frame = nullptr;
  block_count = 0;
  buffer_size = 0;
}

bool ZmbvFrames::Setup(zmbv_format_t fmt, int bw, int bh) {
  Free();
  palette_size = 0;
  const int ps = ZMBV_Codec::FormatPixelSize(fmt);
  // Block sides outside 1..255 cannot be stored in a key frame (and 0 would
  // divide by zero below); negative picture sizes and buffers whose size does
  // not fit an int cannot be allocated.
  const int64_t size64 = FrameBufferBytes(width, height, ps);
  if (ps == 0 || bw < 1 || bw > kMaxBlock || bh < 1 || bh > kMaxBlock || width < 0 || height < 0 ||
      size64 > INT_MAX) {
    format = zmbv_fmt_none;
    return false;
  }
  pixel_size = ps;
  if (fmt == zmbv_fmt_8bpp) palette_size = 256;
  buffer_size = static_cast<int32_t>(size64);
  // calloc zero-fills: the margins must read as zero pixels.
  frame_buf_a = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  frame_buf_b = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  work_buf = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  block_width = bw;
  block_height = bh;
  const int cols = (width + bw - 1) / bw;
  const int rows = (height + bh - 1) / bh;
  block_count = cols * rows;
  blocks = static_cast<CodecBlock*>(
      std::malloc(sizeof(CodecBlock) * static_cast<size_t>(std::max(block_count, 1))));
  if (!frame_buf_a || !frame_buf_b || !work_buf || !blocks) {
    Free();
    format = zmbv_fmt_none;
    return false;
  }
  BuildGrid(blocks, width, height, pitch, bw, bh);
  old_frame = frame_buf_a;
  new_frame = frame_buf_b;
  format = fmt;
  return true;
}

bool ZMBV_Codec::SetupBuffers(zmbv_format_t fmt, int bw, int bh) {
  if (!frames.Setup(fmt, bw, bh)) return false;
  NewGrid();
  return true;
}

void ZMBV_Codec::NewGrid() {
  search.NewGrid(frames, settings.verbose);
  thorough.NewGrid(frames, search.vector_table, settings.effort == kThoroughEffort);
}

const unsigned char* ZmbvFrames::PictureRow(int row) const {
  if (!new_frame || row < 0 || row >= height) return nullptr;
  return new_frame + static_cast<size_t>(pixel_size) *
                         ((kFrameMargin + row) * static_cast<size_t>(pitch) + kFrameMargin);
}

unsigned char* ZmbvFrames::PictureRow(int row) {
  return const_cast<unsigned char*>(std::as_const(*this).PictureRow(row));
}

bool ZMBV_Codec::SetupDecompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  return decoder.Open();
}

bool ZMBV_Codec::DecompressFrame(const unsigned char* frame, int size) {
  bool new_grid = false;
  const bool taken = decoder.DecompressFrame(frames, frame, size, &new_grid);
  // The grid's tables follow every grid, whichever direction set it up.
  if (new_grid) NewGrid();
  return taken;
}

intptr_t ZMBV_Codec::Output_UpsideDown_24(unsigned char* out) {
  return ZmbvDecoder::Output_UpsideDown_24(frames, out);
}

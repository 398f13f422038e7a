// The ZMBV codec object (its frame format's numbers, frame buffers, block grid
// and candidate vectors) and the compressor; the decompressor is in
// zmbv_decoder.cpp.
#include "codec/zmbv.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/deflate_engine.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv_layout.h"

using zmbv_layout::BuildGrid;
using zmbv_layout::FrameBufferBytes;
using zmbv_layout::kFrameMargin;
using zmbv_layout::kMaxBlock;
using zmbv_layout::kMaxVector;
using zmbv_layout::NearestVectorsFirst;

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
  inflate_stream.Close();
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
  format = zmbv_fmt_none;
  width = w;
  height = h;
  pitch = w + 2 * kFrameMargin;
}

void ZMBV_Codec::FreeBuffers() {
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

bool ZMBV_Codec::SetupBuffers(zmbv_format_t fmt, int bw, int bh) {
  FreeBuffers();
  palette_size = 0;
  const int ps = FormatPixelSize(fmt);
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
    FreeBuffers();
    format = zmbv_fmt_none;
    return false;
  }
  BuildGrid(blocks, width, height, pitch, bw, bh);
  old_frame = frame_buf_a;
  new_frame = frame_buf_b;
  format = fmt;
  chosen.assign(static_cast<size_t>(block_count), CodecVector{0, 0});
  flat_used.assign(effort == kThoroughEffort ? static_cast<size_t>(block_count) : 0, 0);
  CreateVectorTable();
  if (effort == kThoroughEffort) CreateWideTable();
  return true;
}

void ZMBV_Codec::CreateVectorTable() {
  vector_table.clear();
  for (int y = -kMaxVector; y < kMaxVector; ++y) {
    for (int x = -kMaxVector; x < kMaxVector; ++x) {
      if (x == 0 && y == 0) continue;
      const bool near = std::abs(x) <= 8 && std::abs(y) <= 8;
      const bool grid16 = x % 16 == 0 && y % 16 == 0;
      if (!(near || grid16 || x == 0 || y == 0)) continue;
      if (x + block_width > 383 || y + block_height > 383) continue;
      vector_table.push_back(CodecVector{x, y});
    }
  }
  // Equal lengths keep their generation order (row by row), so the table,
  // and with it every frame, is the same whatever the library's sort does.
  std::stable_sort(vector_table.begin(), vector_table.end(), NearestVectorsFirst);
  vector_offsets.resize(vector_table.size());
  for (size_t i = 0; i < vector_table.size(); ++i)
    vector_offsets[i] = (vector_table[i].x + vector_table[i].y * pitch) * pixel_size;
  if (verbose)
    std::fprintf(stderr, "ZMBV: %zu motion vectors will be used for testing\n",
                 vector_table.size());
}

const unsigned char* ZMBV_Codec::PictureRow(int row) const {
  if (!new_frame || row < 0 || row >= height) return nullptr;
  return new_frame + static_cast<size_t>(pixel_size) *
                         ((kFrameMargin + row) * static_cast<size_t>(pitch) + kFrameMargin);
}

using zmbv_layout::kFrameMargin;
using zmbv_layout::kMaxBlock;

namespace {

// Effort 2: blocks of about this side stay fixed (a block-size change costs a
// key frame, and large blocks drag unchanged pixels into the XOR data).
constexpr int kThoroughBlock = 8;

}  // namespace

bool ZMBV_Codec::SetEffort(int e) {
  if (e < kFastEffort || e > kThoroughEffort) return false;
  effort = e;
  return true;
}

bool ZMBV_Codec::SetupCompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  trials.clear();
  search_cost = kDiffBytes;
  flat_refs = false;
  trial_tick = 0;
  // The codec deflates its frames on the calling thread; in pieces, others do (FinishPayload).
  deflate_stream = zmbv_deflate::MakeStreamEngine(zmbv_deflate::ChooseEngine(effort, 1));
  if (!deflate_stream) return false;
  block_scale = 12;
  return true;
}

int ZMBV_Codec::NextBlockScale(int copied, int offset, int raw, int s, int bw_base, int bh_base) {
  if (copied + offset > 8 * raw) {
    // Blocks mostly matched: smaller blocks.
    if (raw > 0) {
      if (s > 4) return s / 2;
      if (s >= 2) return s - 1;
    } else {
      if (s > 7) return s / 8;
      if (s >= 4) return 1;
      if (s >= 2) return s - 1;
    }
    return 0;
  }
  if (copied + offset < raw) {
    // Blocks mostly unmatched: larger blocks, the first candidate that fits.
    auto fits = [&](int c) { return bw_base * c <= kMaxBlock && bh_base * c <= kMaxBlock; };
    if (copied == 0 && offset < raw / 16 && s <= 7 && fits(4 * s)) return 4 * s;
    if (s <= 7 && fits(2 * s)) return 2 * s;
    if (fits(s + 2)) return s + 2;
    if (fits(s + 1)) return s + 1;
  }
  return 0;
}

bool ZMBV_Codec::PrepareCompressFrame(int flags, zmbv_format_t fmt, const unsigned char* pal,
                                      unsigned char* out, int out_size, int bw_base, int bh_base) {
  // Not set up for compressing, block units outside 1..255, or an output
  // buffer too small for a frame of this size and format (deflate would
  // silently cut the frame short and carry the rest into the next one):
  // refused before anything changes.
  if (!deflate_stream || !out) return false;
  if (bw_base < 1 || bw_base > kMaxBlock || bh_base < 1 || bh_base > kMaxBlock) return false;
  const int needed = NeededSize(width, height, fmt);
  if (needed >= 0 && out_size < needed) return false;

  const int copied = copied_blocks, offset = offset_blocks, raw = raw_blocks;
  if (effort == kThoroughEffort)
    block_scale = std::max(1, kThoroughBlock / std::max(bw_base, bh_base));
  int s = block_scale;
  bool changed = false;
  while (bw_base * s > kMaxBlock || bh_base * s > kMaxBlock) {
    s /= 2;
    block_scale = s;
    changed = true;
  }
  int bw = bw_base * s, bh = bh_base * s;
  if (effort == kThoroughEffort) TrialBlockSize(flags, fmt, &bw, &bh);
  if (bw != block_width || bh != block_height) changed = true;

  const int new_scale =
      effort == kThoroughEffort ? 0 : NextBlockScale(copied, offset, raw, s, bw_base, bh_base);

  bool key = (flags & 1) != 0;
  if (new_scale != 0) {
    block_scale = new_scale;
    if (!SetupBuffers(fmt, bw_base * new_scale, bh_base * new_scale)) return false;
    key = true;
  } else if (fmt != format || changed || format == zmbv_fmt_none) {
    if (!SetupBuffers(fmt, bw, bh)) return false;
    key = true;
  }

  std::swap(old_frame, new_frame);
  rows_done = 0;
  out_buf = out;
  out_capacity = out_size;
  out[0] = 0;
  out_used = 1;
  work_used = 0;
  work_pos = 0;

  if (key) {
    if (palette_size != 0) {
      if (pal)
        std::memcpy(palette, pal, sizeof palette);
      else
        std::memset(palette, 0, sizeof palette);
    }
    BeginKeyFrame();
    ResetTrials();
    return true;
  }
  if (palette_size != 0 && pal && std::memcmp(pal, palette, sizeof palette) != 0) {
    out[0] |= 2;
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k)
        work_buf[work_used++] = static_cast<unsigned char>(pal[4 * i + k] ^ palette[4 * i + k]);
    std::memcpy(palette, pal, sizeof palette);
  }
  return true;
}

void ZMBV_Codec::CompressLines(int count, const unsigned char* const* lines) {
  if (!new_frame) return;
  const size_t row_bytes = static_cast<size_t>(width) * pixel_size;
  for (int i = 0; i < count && rows_done < height; ++i, ++rows_done) {
    std::memcpy(
        new_frame + static_cast<size_t>(pixel_size) *
                        ((kFrameMargin + rows_done) * static_cast<size_t>(pitch) + kFrameMargin),
        lines[i], row_bytes);
  }
}

void ZMBV_Codec::CompressLines(int count, const void* const* lines) {
  CompressLines(count, reinterpret_cast<const unsigned char* const*>(lines));
}

void ZMBV_Codec::BeginKeyFrame() {
  out_buf[0] = 1;
  out_buf[1] = 0;  // major version
  out_buf[2] = 1;  // minor version
  out_buf[3] = 1;  // zlib
  out_buf[4] = static_cast<unsigned char>(format);
  out_buf[5] = static_cast<unsigned char>(block_width);
  out_buf[6] = static_cast<unsigned char>(block_height);
  out_used = 7;
  work_used = 0;
  if (palette_size != 0) {
    for (int i = 0; i < 256; ++i) {
      work_buf[work_used++] = palette[4 * i];
      work_buf[work_used++] = palette[4 * i + 1];
      work_buf[work_used++] = palette[4 * i + 2];
    }
  }
  RestartDeflate();
}

void ZMBV_Codec::RestartDeflate() { deflate_stream->Restart(); }

void ZMBV_Codec::AppendPicture() {
  const size_t row_bytes = static_cast<size_t>(width) * pixel_size;
  for (int r = 0; r < height; ++r) {
    std::memcpy(work_buf + work_used, PictureRow(r), row_bytes);
    work_used += static_cast<int32_t>(row_bytes);
  }
}

bool ZMBV_Codec::DeflatePayload() {
  size_t produced = 0;
  const bool fit = deflate_stream->Deflate(work_buf, size_t(work_used), out_buf + out_used,
                                           size_t(out_capacity - out_used), &produced);
  deflated = static_cast<int32_t>(produced);
  return fit;
}

bool ZMBV_Codec::BuildPayload() {
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  const bool key = (out_buf[0] & 1) != 0;
  if (key) {
    AppendPicture();
  } else {
    switch (pixel_size) {
      case 1: AddXorFrame<char>(); break;
      case 2: AddXorFrame<short>(); break;
      case 3: AddXorFrame<threebyte>(); break;
      default: AddXorFrame<int>(); break;
    }
  }
  return key;
}

void ZMBV_Codec::RedoAsKeyFrame() {
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  BeginKeyFrame();
  AppendPicture();
}

int ZMBV_Codec::FinishCompressFrame() {
  if (!out_buf || !new_frame) return 0;
  bool key = BuildPayload();
  if (!DeflatePayload() && !key) {
    // A delta frame can outgrow NeededSize when blocks are smaller than 8 x 8
    // pixels (their vector table alone then exceeds its allowance) and the
    // picture does not compress. Cutting it would corrupt this frame and, through
    // the deflate output left pending, every delta frame after it; the picture
    // goes out as a key frame instead, which always fits.
    RedoAsKeyFrame();
    DeflatePayload();
  }
  const int size = out_used + deflated;
  last_report = CurrentReport();
  if (verbose) PrintFrameLine(last_report, size);
  return size;
}

bool ZMBV_Codec::FinishPayload(FramePayload* p, size_t piece_bytes) {
  if (!out_buf || !new_frame || !p) return false;
  const bool key = BuildPayload();
  // Decided on the stored size of the pieces (the frame is not deflated yet), so the decision
  // does not depend on when or where the pieces are deflated. The pieces have buffers of
  // their own: a frame that still deflates larger than that is stored whole.
  const size_t room = size_t(out_capacity - out_used);
  if (!key && zmbv_pieces::PiecesBound(size_t(work_used), piece_bytes) > room) RedoAsKeyFrame();
  p->head = out_buf;
  p->head_size = out_used;
  p->data = work_buf;
  p->size = work_used;
  p->key = (out_buf[0] & 1) != 0;
  p->report = last_report = CurrentReport();
  return true;
}

ZMBV_Codec::FrameReport ZMBV_Codec::CurrentReport() const {
  return FrameReport{pixel_size, block_width,   block_height,  (out_buf[0] & 1) != 0,
                     raw_blocks, copied_blocks, offset_blocks, work_used};
}

void ZMBV_Codec::PrintFrameLine(const FrameReport& r, int size) {
  std::fprintf(stderr,
               "ZMBV frame (%u-byte pixels, %ux%u, %s, %u raw, %u copied, %u offseted): "
               "%u bytes -> %u ;\n",
               unsigned(r.pixel_size), unsigned(r.block_width), unsigned(r.block_height),
               r.key ? "keyframe" : "", unsigned(r.raw), unsigned(r.copied), unsigned(r.offset),
               unsigned(r.payload_bytes), unsigned(size));
}

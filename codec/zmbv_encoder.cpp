// The ZMBV compressor's frame assembly: the stream set up, the block size
// chosen, the rows copied in, the key frame header and palette written, the
// payload built (the block data by the searches of zmbv_search.cpp) and
// deflated, or handed out for deflating in pieces.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/deflate_engine.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv.h"
#include "codec/zmbv_layout.h"

using zmbv_layout::kFrameMargin;
using zmbv_layout::kMaxBlock;

bool ZMBV_Codec::SetEffort(int e) {
  if (e < kFastEffort || e > kThoroughEffort) return false;
  settings.effort = e;
  return true;
}

bool ZMBV_Codec::SetupCompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  thorough.Restart();
  // The codec deflates its frames on the calling thread; in pieces, others do (FinishPayload).
  deflate_pixel_size = 4;
  deflate_coder = zmbv_deflate::Effort1Coder::kSearched;
  coder_trial_due = false;
  deflate_stream = zmbv_deflate::MakeStreamEngine(FrameDeflate(1));
  if (!deflate_stream) return false;
  block_size.Restart(settings);
  // The counts of a stream set up before do not choose this one's first block size.
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  return true;
}

bool ZMBV_Codec::PrepareCompressFrame(int flags, zmbv_format_t fmt, const unsigned char* pal,
                                      unsigned char* out, int out_size, int bw_base, int bh_base) {
  // Not set up for compressing, block units outside 1..255, or an output
  // buffer too small for a frame of this size and format (deflate would
  // silently cut the frame short and carry the rest into the next one):
  // refused before anything changes.
  if (!deflate_stream || !out) return false;
  if (bw_base < 1 || bw_base > kMaxBlock || bh_base < 1 || bh_base > kMaxBlock) return false;
  const int needed = NeededSize(frames.width, frames.height, fmt);
  if (needed >= 0 && out_size < needed) return false;

  const ZmbvBlockSize::Choice size =
      block_size.Next(settings, thorough, frames, copied_blocks, offset_blocks, raw_blocks, flags,
                      fmt, bw_base, bh_base);
  bool key = (flags & 1) != 0;
  if (size.new_grid) {
    if (!SetupBuffers(fmt, size.bw, size.bh)) return false;
    key = true;
  }

  std::swap(frames.old_frame, frames.new_frame);
  rows_done = 0;
  out_buf = out;
  out_capacity = out_size;
  out[0] = 0;
  out_used = 1;
  frames.work_used = 0;
  frames.work_pos = 0;

  if (key) {
    if (frames.palette_size != 0) {
      if (pal)
        std::memcpy(frames.palette, pal, sizeof frames.palette);
      else
        std::memset(frames.palette, 0, sizeof frames.palette);
    }
    BeginKeyFrame();
    thorough.ResetTrials();
    return true;
  }
  if (frames.palette_size != 0 && pal &&
      std::memcmp(pal, frames.palette, sizeof frames.palette) != 0) {
    out[0] |= 2;
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k)
        frames.work_buf[frames.work_used++] =
            static_cast<unsigned char>(pal[4 * i + k] ^ frames.palette[4 * i + k]);
    std::memcpy(frames.palette, pal, sizeof frames.palette);
  }
  return true;
}

void ZMBV_Codec::CompressLines(int count, const unsigned char* const* lines) {
  if (!frames.new_frame) return;
  const size_t row_bytes = static_cast<size_t>(frames.width) * frames.pixel_size;
  for (int i = 0; i < count && rows_done < frames.height; ++i, ++rows_done) {
    std::memcpy(
        frames.new_frame +
            static_cast<size_t>(frames.pixel_size) *
                ((kFrameMargin + rows_done) * static_cast<size_t>(frames.pitch) + kFrameMargin),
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
  out_buf[4] = static_cast<unsigned char>(frames.format);
  out_buf[5] = static_cast<unsigned char>(frames.block_width);
  out_buf[6] = static_cast<unsigned char>(frames.block_height);
  out_used = 7;
  frames.work_used = 0;
  if (frames.palette_size != 0) {
    for (int i = 0; i < 256; ++i) {
      frames.work_buf[frames.work_used++] = frames.palette[4 * i];
      frames.work_buf[frames.work_used++] = frames.palette[4 * i + 1];
      frames.work_buf[frames.work_used++] = frames.palette[4 * i + 2];
    }
  }
  RestartDeflate();
}

zmbv_deflate::DeflateSettings ZMBV_Codec::FrameDeflate(int threads) const {
  return zmbv_deflate::ChooseEngine(settings.effort, threads, settings.full_deflate,
                                    deflate_pixel_size, deflate_coder);
}

void ZMBV_Codec::RestartDeflate() {
  // The engine depends on the pixel size (effort 1's chains): a key interval of another size
  // starts on an engine of its own, as one whose last coder was another than the searched one
  // (the key frame and the frames up to the trial take that). Should that engine not be had,
  // the one in hand goes on; its frames decode all the same.
  const auto made = FrameDeflate(1);
  const int pixel_size = deflate_pixel_size;
  const zmbv_deflate::Effort1Coder coder = deflate_coder;
  deflate_pixel_size = frames.pixel_size;
  deflate_coder = zmbv_deflate::Effort1Coder::kSearched;
  coder_trial_due = settings.effort == 1 && !settings.full_deflate;
  const auto wanted = FrameDeflate(1);
  if (wanted != made) {
    if (auto engine = zmbv_deflate::MakeStreamEngine(wanted)) {
      deflate_stream = std::move(engine);
      return;
    }
    // FrameDeflate keeps saying what the engine in hand does (the pieces follow it).
    deflate_pixel_size = pixel_size;
    deflate_coder = coder;
    coder_trial_due = false;
  }
  deflate_stream->Restart();
}

void ZMBV_Codec::TryCoders() {
  // The picture of a key frame says little of the block data after it (the filtered strategy
  // serves the XOR of blocks better than a picture's short matches), and a frame of few
  // changes says nothing (nor is its deflate worth speeding up): the trial waits for a delta
  // frame of a sixteenth of the picture or more, and takes a faster coder only when it writes
  // clearly fewer bytes there (PickEffort1Coder).
  if (!coder_trial_due) return;
  if ((out_buf[0] & 1) != 0) {
    // The key frame: the first of the stream the trial's frame may refer back to.
    trial_window.Clear();
    trial_window.Append(frames.work_buf, size_t(frames.work_used));
    return;
  }
  const size_t picture = size_t(frames.width) * size_t(frames.height) * size_t(frames.pixel_size);
  if (size_t(frames.work_used) < std::max<size_t>(picture / 16, size_t(16) << 10)) {
    trial_window.Append(frames.work_buf, size_t(frames.work_used));
    return;
  }
  coder_trial_due = false;
  const zmbv_deflate::Effort1Coder coder =
      zmbv_deflate::PickEffort1Coder(trial_window.Data(), trial_window.Size(), frames.work_buf,
                                     size_t(frames.work_used), frames.pixel_size);
  trial_window.Clear();
  if (coder == deflate_coder) return;
  // The one-thread stream goes on with the coder from this frame on; pieces take it from
  // FrameDeflate. Should the stream not switch, it keeps the coder in hand.
  if (deflate_stream->Switch(zmbv_deflate::ChooseEngine(1, 1, false, frames.pixel_size, coder)))
    deflate_coder = coder;
}

void ZMBV_Codec::AppendPicture() {
  const size_t row_bytes = static_cast<size_t>(frames.width) * frames.pixel_size;
  for (int r = 0; r < frames.height; ++r) {
    std::memcpy(frames.work_buf + frames.work_used, frames.PictureRow(r), row_bytes);
    frames.work_used += static_cast<int32_t>(row_bytes);
  }
}

bool ZMBV_Codec::DeflatePayload() {
  size_t produced = 0;
  const bool fit =
      deflate_stream->Deflate(frames.work_buf, size_t(frames.work_used), out_buf + out_used,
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
    const size_t room = size_t(out_capacity - out_used);
    zmbv_layout::DeltaCounts n;
    switch (frames.pixel_size) {
      case 1: n = search.EncodeDelta<1>(frames, thorough, settings, room); break;
      case 2: n = search.EncodeDelta<2>(frames, thorough, settings, room); break;
      case 3: n = search.EncodeDelta<3>(frames, thorough, settings, room); break;
      default: n = search.EncodeDelta<4>(frames, thorough, settings, room); break;
    }
    flat_blocks = static_cast<int32_t>(std::count_if(
        thorough.flat_used.begin(), thorough.flat_used.end(), [](uint64_t c) { return c != 0; }));
    copied_blocks = n.copied;
    offset_blocks = n.offset;
    raw_blocks = n.raw;
  }
  return key;
}

void ZMBV_Codec::RedoAsKeyFrame() {
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  BeginKeyFrame();
  AppendPicture();
}

int ZMBV_Codec::FinishCompressFrame() {
  if (!out_buf || !frames.new_frame) return 0;
  bool key = BuildPayload();
  TryCoders();
  if (!DeflatePayload() && !key) {
    // A delta frame can outgrow NeededSize when blocks are smaller than 8 x 8
    // pixels (their vector table alone then exceeds its allowance) and the
    // picture does not compress. Cutting it would corrupt this frame and, through
    // the deflate output left pending, every delta frame after it; the picture
    // goes out as a key frame instead, which always fits.
    RedoAsKeyFrame();
    TryCoders();
    DeflatePayload();
  }
  const int size = out_used + deflated;
  last_report = CurrentReport();
  if (settings.verbose) PrintFrameLine(last_report, size);
  return size;
}

bool ZMBV_Codec::FinishPayload(FramePayload* p, size_t piece_bytes) {
  if (!out_buf || !frames.new_frame || !p) return false;
  const bool key = BuildPayload();
  // Decided on the stored size of the pieces (the frame is not deflated yet), so the decision
  // does not depend on when or where the pieces are deflated. The pieces have buffers of
  // their own: a frame that still deflates larger than that is stored whole.
  const size_t room = size_t(out_capacity - out_used);
  if (!key && zmbv_pieces::PiecesBound(size_t(frames.work_used), piece_bytes) > room)
    RedoAsKeyFrame();
  TryCoders();
  p->head = out_buf;
  p->head_size = out_used;
  p->data = frames.work_buf;
  p->size = frames.work_used;
  p->key = (out_buf[0] & 1) != 0;
  p->report = last_report = CurrentReport();
  return true;
}

ZMBV_Codec::FrameReport ZMBV_Codec::CurrentReport() const {
  return FrameReport{frames.pixel_size,     frames.block_width, frames.block_height,
                     (out_buf[0] & 1) != 0, raw_blocks,         copied_blocks,
                     offset_blocks,         frames.work_used};
}

void ZMBV_Codec::PrintFrameLine(const FrameReport& r, int size) {
  std::fprintf(stderr,
               "ZMBV frame (%u-byte pixels, %ux%u, %s, %u raw, %u copied, %u offseted): "
               "%u bytes -> %u ;\n",
               unsigned(r.pixel_size), unsigned(r.block_width), unsigned(r.block_height),
               r.key ? "keyframe" : "", unsigned(r.raw), unsigned(r.copied), unsigned(r.offset),
               unsigned(r.payload_bytes), unsigned(size));
}

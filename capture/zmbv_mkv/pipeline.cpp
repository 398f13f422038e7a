// FramePipeline: the codec calls of each frame, and with deflate workers the frames in
// flight and the blocks waiting behind them.
//
// Memory: at most 2 * threads + 2 frames, and no more than kPayloadInFlight bytes of payload
// (but always two frames), wait for their pieces; each holds its payload and 32 KiB of history,
// plus its deflated pieces; the deflater keeps the buffers of up to 8 written frames for the
// next ones (past two, no more than 32 MiB). That is below 96 MiB plus a few frames per thread.
#include "capture/zmbv_mkv/pipeline.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

namespace {

// Payload bytes of the frames in flight beyond which the next frame waits for the oldest.
constexpr size_t kPayloadInFlight = size_t(24) << 20;

}  // namespace

bool FramePipeline::Begin(int threads, bool pieces, size_t piece_bytes, bool verbose) {
  threads_ = threads;
  if (piece_bytes != 0) piece_bytes_ = piece_bytes;
  verbose_ = verbose;
  zmbv_.SetVerbose(verbose);
  return StartWorkers(pieces);
}

void FramePipeline::BeginVideo(uint32_t width, uint32_t height, int effort) {
  // Room for any delta frame stored without compression, whatever the block size: effort 2
  // may choose blocks smaller than 8 x 8, whose vector table outgrows NeededSize's allowance,
  // and a frame that might not fit is made a key frame (decided before deflating when the
  // frame is deflated in pieces), which on changing 32-bit pictures made every frame one.
  const int64_t needed = ZMBV_Codec::NeededSize(int(width), int(height), zmbv_fmt_32bpp);
  vid_buf_.assign(size_t(std::min<int64_t>(needed + 2 * int64_t(width) * height + 1024, INT_MAX)),
                  0);
  width_ = width;
  height_ = height;
  zmbv_.SetEffort(effort);
  // A block-size change waits for the next key frame of the schedule (or of a format change),
  // so that repeated frames stay a table of zero vectors instead of becoming key frames.
  zmbv_.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
  if (deflater_) {
    // The workers' deflate settings are handed to them with each key frame (SubmitFrame).
    // The workers also share the motion search of each frame, row by row.
    zmbv_.SetParallelFor(
        [this](int n, const std::function<void(int)>& fn) { deflater_->RunParallel(n, fn); });
  }
  if (!zmbv_.SetupCompress(int(width), int(height))) {
    std::fprintf(stderr, "%s failed: %d\n", "!zmbv.SetupCompress(w,h)", 1);
  }
}

void FramePipeline::ChangeEffort(int effort) {
  if (effort == zmbv_.Effort() || !zmbv_.SetEffort(effort)) return;
  // The frames in flight keep the deflate settings they were handed with; the workers take the
  // new effort's with the key frame that follows (SubmitFrame).
  // The stream starts again as at the first frame: the engine, tables and first block size of
  // the new effort, and a key frame.
  if (!zmbv_.SetupCompress(int(width_), int(height_)))
    std::fprintf(stderr, "%s failed: %d\n", "!zmbv.SetupCompress(w,h)", 1);
}

QuantizeRunner FramePipeline::Workers() {
  if (!deflater_) return {};
  return [this](int n, const std::function<void(int)>& fn) { deflater_->RunParallel(n, fn); };
}

void FramePipeline::MakeRoom() {
  if (deflater_) DrainPending(false, true);
}

void FramePipeline::Hold(Compressed& c, const FrameNote& note) {
  if (!deflater_) {
    tracks_.HoldVideo(std::vector<unsigned char>(vid_buf_.begin(), vid_buf_.begin() + c.size),
                      note);
    return;
  }
  // Frames held for the header are rare (the first ones of a run): they are waited for.
  std::vector<unsigned char> bytes;
  if (c.failed || (c.pieces && !GatherFrame(c.pieces, c.report, bytes))) {
    FailEncoding();
    return;
  }
  tracks_.HoldVideo(std::move(bytes), note);
}

FramePipeline::Compressed FramePipeline::Compress(const RoutedFrame& f, uint32_t width,
                                                  uint32_t height) {
  if (!zmbv_.PrepareCompressFrame(f.keyframe ? 1 : 0, f.format, f.palette, vid_buf_.data(),
                                  int(vid_buf_.size()), 8, 8)) {
    std::fprintf(stderr, "%s failed: %d\n",
                 "!zmbv.PrepareCompressFrame( make_keyframe, format, (char*) previous_palette, "
                 "&vid_buf[0], vid_buf.size(), bw_base, bh_base )",
                 1);
    // No frame is in progress: nothing is stored for this input frame.
    return {f.keyframe, 0};
  }
  const size_t stride = size_t(width) * f.bytes_per_pixel;
  for (uint32_t y = 0; y < height; ++y) {
    const void* line = f.pixels + y * stride;
    zmbv_.CompressLines(1, &line);
  }
  Compressed c;
  if (deflater_) {
    c = SubmitFrame(f.keyframe);
  } else {
    const int size = zmbv_.FinishCompressFrame();
    c = {f.keyframe, size > 0 ? unsigned(size) : 0u};
  }
  // Known now, before the frame is deflated: the codec may have made it a key frame itself.
  c.codec_key = zmbv_.LastReport().key;
  return c;
}

FramePipeline::~FramePipeline() {
  deflater_.reset();  // the workers are joined before the descriptor they write goes
  if (finished_fd_ >= 0) close(finished_fd_);
}

bool FramePipeline::WriteFinished() {
  if (!deflater_) return false;
  // Emptied before the look, so that a frame finished during it makes the descriptor readable
  // again.
  uint64_t count;
  if (finished_fd_ >= 0 && read(finished_fd_, &count, sizeof count) < 0) {
    // EAGAIN: nothing finished since the last look.
  }
  DrainPending(false);
  return !pending_writes_.empty() && !encode_failed_;
}

bool FramePipeline::StartWorkers(bool pieces) {
  deflater_.reset();
  if (!pieces) return true;
  try {
    deflater_ = std::make_unique<zmbv_pieces::PieceDeflater>(threads_, piece_bytes_);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tarnwick: no memory for %d deflate workers\n", threads_);
    return false;
  }
  // One for the pipeline's life, so that a waiting side may keep it.
  if (finished_fd_ < 0) finished_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (finished_fd_ >= 0) {
    const int fd = finished_fd_;
    deflater_->SetFrameDoneHook([fd] {
      const uint64_t one = 1;
      if (write(fd, &one, sizeof one) < 0) {
        // EAGAIN only when the counter is full: it is readable then anyway.
      }
    });
  }
  if (!deflater_->Start()) {
    std::fprintf(stderr, "tarnwick: cannot start %d deflate workers\n", threads_);
    deflater_.reset();
    return false;
  }
  return true;
}

void FramePipeline::FailEncoding() {
  std::fprintf(stderr,
               "tarnwick: video frame %llu could not be compressed (out of memory); the file "
               "ends before it\n",
               static_cast<unsigned long long>(tracks_.frames_written()));
  encode_failed_ = true;
  tracks_.MarkFailed();
  pending_writes_.clear();
  pending_frames_ = 0;
  pending_payload_ = 0;
}

bool FramePipeline::GatherFrame(const std::shared_ptr<zmbv_pieces::DeflatedFrame>& f,
                                const ZMBV_Codec::FrameReport& report,
                                std::vector<unsigned char>& out) {
  if (!f || !deflater_->Wait(*f)) return false;
  try {
    out.resize(f->Size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  unsigned char* p = out.data();
  p = std::copy(f->Head().begin(), f->Head().end(), p);
  for (const auto& piece : f->Pieces()) p = std::copy(piece.begin(), piece.end(), p);
  if (verbose_) ZMBV_Codec::PrintFrameLine(report, int(out.size()));
  return true;
}

FramePipeline::Compressed FramePipeline::SubmitFrame(bool keyframe) {
  ZMBV_Codec::FramePayload p{};
  Compressed c{keyframe, 0};
  if (!zmbv_.FinishPayload(&p, deflater_->PieceBytes())) return c;
  c.report = p.report;
  // The frame's pieces take the settings the codec chose for it, as the one-thread engine does:
  // its effort and pixel size, from every key frame on (the first, a new format, an effort
  // changed by --effort auto), and at effort 1 the coder of the key interval's trial.
  deflater_->SetSettings(zmbv_.FrameDeflate(deflater_->Threads()));
  c.pieces = deflater_->Submit(p.head, size_t(p.head_size), p.data, size_t(p.size), p.key);
  c.failed = !c.pieces;
  return c;
}

void FramePipeline::EmitVideo(Compressed& c, uint32_t fps_fixed_value, const FrameNote& note) {
  if (!deflater_) {
    tracks_.WriteVideoBlock(vid_buf_.data(), c.size, fps_fixed_value, note);
    return;
  }
  if (c.failed) {
    FailEncoding();
    return;
  }
  PendingWrite w;
  w.video = true;
  w.rate = fps_fixed_value;
  w.report = c.report;
  w.note = note;
  if (c.pieces) pending_payload_ += c.pieces->PayloadSize();
  w.pieces = std::move(c.pieces);
  pending_writes_.push_back(std::move(w));
  ++pending_frames_;
  DrainPending(false);
}

void FramePipeline::EmitAudio(const unsigned char* bytes, size_t length, uint64_t samples,
                              uint32_t rate) {
  if (pending_writes_.empty()) {
    tracks_.WriteAudioBlock(bytes, length, samples, rate);
    return;
  }
  PendingWrite w;
  w.rate = rate;
  w.samples = samples;
  w.bytes.assign(bytes, bytes + length);
  pending_writes_.push_back(std::move(w));
}

void FramePipeline::DrainPending(bool all, bool room) {
  // Kept from call to call: a frame's bytes need no fresh memory.
  std::vector<unsigned char>& bytes = gathered_;
  while (!pending_writes_.empty() && !encode_failed_) {
    PendingWrite& w = pending_writes_.front();
    if (w.video) {
      if (w.pieces) {
        const size_t most = size_t(2) * size_t(threads_) + 2;
        const bool full = pending_frames_ >= most ||
                          (pending_frames_ >= 2 && pending_payload_ >= kPayloadInFlight);
        if (!all && !(room && full) && !deflater_->Done(*w.pieces)) break;
        if (!GatherFrame(w.pieces, w.report, bytes)) {
          FailEncoding();
          return;
        }
        pending_payload_ -= w.pieces->PayloadSize();
      }
      --pending_frames_;
      tracks_.WriteVideoBlock(bytes.data(), w.pieces ? bytes.size() : 0, w.rate, w.note);
      deflater_->Recycle(std::move(w.pieces));
    } else {
      tracks_.WriteAudioBlock(w.bytes.data(), w.bytes.size(), w.samples, w.rate);
    }
    pending_writes_.pop_front();
  }
}

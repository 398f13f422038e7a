// MkvEncoder with deflate workers: the frames are decided and prepared in order on
// the encoder's thread, their payloads deflated in pieces by the workers, and the blocks
// written in the order one thread would have written them.
//
// Memory: at most 2 * threads + 2 frames, and no more than kPayloadInFlight bytes of payload
// (but always two frames), wait for their pieces; each holds its payload and 32 KiB of history,
// plus its deflated pieces. That is below 64 MiB plus a few frames per thread.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/zmbv_settings.h"

int ZMBV_THREADS = -1;

namespace {

// Payload bytes of the frames in flight beyond which the next frame waits for the oldest.
constexpr size_t kPayloadInFlight = size_t(24) << 20;

}  // namespace

int RequestedThreadCount() {
  if (ZMBV_THREADS >= 0) return ZMBV_THREADS;
  int n = 1;
  if (const char* env = std::getenv("TARNWICK_THREADS"); env && *env) {
    if (!ParseThreadCount(env, &n)) {
      // A host's environment should not stop its recording: the default applies.
      std::fprintf(stderr,
                   "tarnwick: TARNWICK_THREADS=%s is not a thread count (0 to %d); one thread "
                   "is used\n",
                   env, kMaxEncoderThreads);
      n = 1;
    }
  }
  return n;
}

int EncoderThreadCount() { return ResolvedThreadCount(RequestedThreadCount()); }

bool EncoderDeflatesInPieces(int requested) { return requested != 1; }

bool MkvEncoder::StartWorkers() {
  deflater_.reset();
  // Any count but 1 deflates in pieces, one worker included: the bytes then depend on the
  // piece size alone, not on how many cores the machine has.
  const int requested = settings_.threads;
  threads_ = ResolvedThreadCount(requested);
  if (!EncoderDeflatesInPieces(requested)) return true;
  try {
    deflater_ = std::make_unique<zmbv_pieces::PieceDeflater>(threads_, piece_bytes_);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tarnwick: no memory for %d deflate workers\n", threads_);
    return false;
  }
  if (!deflater_->Start()) {
    std::fprintf(stderr, "tarnwick: cannot start %d deflate workers\n", threads_);
    deflater_.reset();
    return false;
  }
  return true;
}

void MkvEncoder::FailEncoding() {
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

bool MkvEncoder::GatherFrame(const std::shared_ptr<zmbv_pieces::DeflatedFrame>& f,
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

MkvEncoder::Compressed MkvEncoder::SubmitFrame(bool keyframe) {
  ZMBV_Codec::FramePayload p{};
  Compressed c{keyframe, 0};
  if (!zmbv_.FinishPayload(&p, deflater_->PieceBytes())) return c;
  c.report = p.report;
  c.pieces = deflater_->Submit(p.head, size_t(p.head_size), p.data, size_t(p.size), p.key);
  c.failed = !c.pieces;
  return c;
}

void MkvEncoder::EmitVideo(Compressed& c, uint32_t fps_fixed_value, const FrameNote& note) {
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

void MkvEncoder::EmitAudio(const unsigned char* bytes, size_t length, uint64_t samples,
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

void MkvEncoder::DrainPending(bool all, bool room) {
  std::vector<unsigned char> bytes;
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
    } else {
      tracks_.WriteAudioBlock(w.bytes.data(), w.bytes.size(), w.samples, w.rate);
    }
    pending_writes_.pop_front();
  }
}

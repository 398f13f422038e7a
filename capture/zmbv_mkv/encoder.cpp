// MkvEncoder: the start and end of an encoding, track setup, queues, blocks
// and timestamps in the encoder process.
#include "capture/zmbv_mkv/encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "capture/writer/frame_rate.h"
#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/frame_stats.h"

namespace {

bool AcceptedVideoBpp(uint32_t bpp) {
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

bool MkvEncoder::Begin(const char* path, const char* display_name,
                       const EncoderSettings& settings) {
  settings_ = settings;
  // Before the writer is created: its time unit follows a registered rate.
  if (settings_.fps_den != 0) SetExactFrameRate(settings_.fps_num, settings_.fps_den);
  if (settings_.piece_bytes != 0) piece_bytes_ = settings_.piece_bytes;
  std::memset(previous_palette_, 0, sizeof previous_palette_);
  std::memset(pal_.slot_age, 0, sizeof pal_.slot_age);
  pal_.palette_mode = PALETTE_AUTOMATIC;

  keyint_ = settings_.keyint;
  last_key_frame_ = 0;
  tracks_.set_aspect(settings_.aspect_w, settings_.aspect_h);
  if (!StartWorkers()) return false;  // sets threads_
  gettimeofday(&start_time_, nullptr);
  verbose_ = settings_.log_level == LogLevel::kVerbose;
  zmbv_.SetVerbose(verbose_);
  pal_.verbose = verbose_;
  path_ = path;
  progress_.Start(display_name, settings_.log_level);
  if (!tracks_.Open(path, display_name, settings_.audio_codec, verbose_, this)) return false;
  // Tracks known from the start (a recorder): the audio track exists now or never, so the
  // header goes out with the first frame and no frame is held back.
  if (settings_.tracks_declared)
    tracks_.DeclareAudio(settings_.audio_rate, settings_.audio_bits, settings_.audio_chans);
  return true;
}

bool MkvEncoder::End() {
  // Frames still with the workers are written first, in order.
  DrainPending(true);
  if (!tracks_.Close()) return false;
  // The summary counts the file's own size where it has one (not a pipe).
  struct stat st;
  const bool regular = stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  progress_.Finish(regular ? uint64_t(st.st_size) : 0);
  return true;
}

void MkvEncoder::BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp) {
  tracks_.BeginVideo(width, height, fps_fixed);
  format_ = ZMBV_Codec::BPPFormat(int(bpp));
  // Room for any delta frame stored without compression, whatever the block size: effort 2
  // may choose blocks smaller than 8 x 8, whose vector table outgrows NeededSize's allowance,
  // and a frame that might not fit is made a key frame (decided before deflating when the
  // frame is deflated in pieces), which on changing 32-bit pictures made every frame one.
  const int64_t needed = ZMBV_Codec::NeededSize(int(width), int(height), zmbv_fmt_32bpp);
  vid_buf_.assign(size_t(std::min<int64_t>(needed + 2 * int64_t(width) * height + 1024, INT_MAX)),
                  0);
  zmbv_.SetEffort(settings_.effort);
  if (deflater_) {
    deflater_->SetSettings(zmbv_deflate::ChooseEngine(zmbv_.Effort(), deflater_->Threads()));
    // The workers also share the motion search of each frame, row by row.
    zmbv_.SetParallelFor(
        [this](int n, const std::function<void(int)>& fn) { deflater_->RunParallel(n, fn); });
  }
  if (!zmbv_.SetupCompress(int(width), int(height))) {
    std::fprintf(stderr, "%s failed: %d\n", "!zmbv.SetupCompress(w,h)", 1);
  }
  if (verbose_)
    std::fprintf(stderr, "Begins %u x %u video, bpp %u, zmbv format %u\n", width, height, bpp,
                 unsigned(format_));
  tracks_.WriteHeaderIfReady();
}

void MkvEncoder::OnVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                         const unsigned char* data) {
  if (!AcceptedVideoBpp(bpp)) {
    std::fprintf(stderr, "tarnwick: video frame with bpp %u refused\n", bpp);
    return;
  }
  if (tracks_.has_video() && (width != tracks_.width() || height != tracks_.height())) {
    std::fprintf(stderr, "tarnwick: frame of %u x %u refused: the file's frames are %u x %u\n",
                 width, height, tracks_.width(), tracks_.height());
    return;
  }
  if (width == 0 || height == 0) {
    std::fprintf(stderr, "tarnwick: empty video frame (%u x %u) refused\n", width, height);
    return;
  }
  if (!FrameSizeSupported(width, height)) {
    std::fprintf(stderr, "tarnwick: frame of %u x %u refused: too large to encode\n", width,
                 height);
    return;
  }
  if (encode_failed_) return;
  tracks_.set_video_rate(fps_fixed);
  if (!tracks_.has_video()) BeginVideo(width, height, fps_fixed, bpp);
  // With workers, the frames in flight stay within their bounds.
  if (deflater_) DrainPending(false, true);
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  Compressed c = CompressZMBV(data, width, height, bpp);
  gettimeofday(&after, nullptr);
  const int64_t spent_us =
      (int64_t(after.tv_sec) - before.tv_sec) * 1000000 + (int64_t(after.tv_usec) - before.tv_usec);
  const FrameNote note{last_route_, uint64_t(spent_us > 0 ? spent_us : 0),
                       c.pieces ? c.report : zmbv_.LastReport()};
  if (!tracks_.header_written()) {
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
    return;
  }
  tracks_.FlushVideoQueue(fps_fixed);
  EmitVideo(c, fps_fixed, note);
}

void MkvEncoder::OnAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                         const unsigned char* data) {
  if (encode_failed_) return;
  if (!tracks_.TakeAudio(rate, bits, chans, nsamples, data)) return;
  // Blocks held for the header take the path of this one, behind the frames still with the
  // workers: the order of the file does not depend on how fast they are.
  tracks_.FlushAudioQueue(rate, bits, chans,
                          [&](const unsigned char* held, size_t length, uint64_t samples) {
                            EmitAudio(held, length, samples, rate);
                          });
  const uint64_t bytes = uint64_t(bits / 8) * nsamples * chans;
  if (bytes > 0) EmitAudio(data, bytes, nsamples, rate);
}

void MkvEncoder::OnVideoBlock(uint64_t n, uint64_t timestamp, uint64_t end_ns, size_t length,
                              bool keyframe, const FrameNote& note) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const bool lossy = std::strcmp(note.route, "quantized") == 0;
  progress_.OnVideo(length, keyframe, lossy, end_ns);
  FrameStatsRow row;
  row.index = n;
  row.timestamp_ns = timestamp;
  row.route = note.route;
  row.key = keyframe;
  row.payload_bytes = uint64_t(note.report.payload_bytes > 0 ? note.report.payload_bytes : 0);
  row.compressed_bytes = length;
  row.raw_blocks = uint32_t(note.report.raw);
  row.copied_blocks = uint32_t(note.report.copied);
  row.offset_blocks = uint32_t(note.report.offset);
  row.encode_us = note.encode_us;
  WriteFrameStats(row);
  if (!verbose_) return;
  const long double elapsed =
      (static_cast<long double>(now.tv_sec) * 1e9L + now.tv_usec * 1000.0L) -
      (static_cast<long double>(start_time_.tv_sec) * 1e9L + start_time_.tv_usec * 1000.0L);
  const long double speed = elapsed / static_cast<long double>(timestamp);
  std::fprintf(stderr, "VideoPos %g; Average speed: %g s realtime per 1s of video\n",
               double(timestamp * 1e-9L), double(speed));
}

void MkvEncoder::OnAudioBlock(size_t length, uint64_t timestamp) {
  progress_.OnAudio(length, timestamp);
  if (verbose_) std::fprintf(stderr, "AudioPos %g\n", double(timestamp * 1e-9L));
}

bool FrameSizeSupported(uint32_t width, uint32_t height) {
  return ZMBV_Codec::SizeSupported(width, height);
}

StreamResult EncodeStream(int in_fd, int out_fd, const char* name, const EncoderSettings& settings,
                          FrameRing* ring) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/fd/%d", out_fd);
  // On the heap, as the writer it was part of: the codec and palette state are large.
  auto encoder = std::make_unique<MkvEncoder>();
  StreamResult result;
  result.begun = encoder->Begin(path, name, settings);
  if (result.begun) {
    // A stop signal ends the reading at once; what was read is finished as a file.
    FdByteSource source(in_fd, WaitReadableOrStop);
    RunMessageLoop(*encoder, source, ring, settings.repeats);
    result.complete = encoder->End();
    CloseFrameStats();
    result.has_video = encoder->has_video();
  }
  close(in_fd);
  return result;
}

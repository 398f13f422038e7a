// MkvEncoder: the start and end of an encoding, and each message on its way down.
#include "capture/zmbv_mkv/encoder.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "capture/writer/frame_rate.h"
#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/zmbv_settings.h"

namespace {

double MonotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool AcceptedVideoBpp(uint32_t bpp) {
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

bool MkvEncoder::Begin(const char* path, const char* display_name,
                       const EncoderSettings& settings) {
  settings_ = settings;
  // Before the writer is created: its time unit follows a registered rate.
  if (settings_.fps_den != 0) SetExactFrameRate(settings_.fps_num, settings_.fps_den);
  tracks_.set_aspect(settings_.aspect_w, settings_.aspect_h);
  const int requested = settings_.threads;
  threads_ = ResolvedThreadCount(requested);
  verbose_ = settings_.log_level == LogLevel::kVerbose;
  const size_t piece_bytes = settings_.piece_bytes != 0 ? settings_.piece_bytes : piece_bytes_;
  // Any count but 1 deflates in pieces, one worker included: the bytes then depend on the
  // piece size alone, not on how many cores the machine has.
  if (!pipeline_.Begin(threads_, EncoderDeflatesInPieces(requested), piece_bytes, verbose_))
    return false;
  pipeline_.SetFullDeflate(settings_.full_deflate);
  report_.Start(display_name, settings_.log_level, settings_.effort_auto);
  effort_state_ = EffortState{};
  effort_state_.effort = settings_.effort;
  interval_begun_ = false;
  arrivals_ = ArrivalClock{};
  last_frame_end_ = 0;
  router_.Begin(verbose_, settings_.keyint, settings_.quant);
  path_ = path;
  if (!tracks_.Open(path, display_name, settings_.audio_codec, verbose_, &report_)) return false;
  // Tracks known from the start (a recorder): the audio track exists now or never, so the
  // header goes out with the first frame and no frame is held back.
  if (settings_.tracks_declared)
    tracks_.DeclareAudio(settings_.audio_rate, settings_.audio_bits, settings_.audio_chans);
  return true;
}

bool MkvEncoder::End() {
  // Frames still with the workers are written first, in order.
  pipeline_.Finish();
  if (!tracks_.Close()) return false;
  report_.Finish(path_);
  return true;
}

void MkvEncoder::BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp) {
  tracks_.BeginVideo(width, height, fps_fixed);
  router_.BeginVideo(bpp);
  pipeline_.BeginVideo(width, height, settings_.effort);
  if (verbose_)
    std::fprintf(stderr, "Begins %u x %u video, bpp %u, zmbv format %u\n", width, height, bpp,
                 unsigned(router_.format()));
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
  if (pipeline_.failed()) return;
  tracks_.set_video_rate(fps_fixed);
  if (!tracks_.has_video()) BeginVideo(width, height, fps_fixed, bpp);
  // With workers, the frames in flight stay within their bounds.
  const double arrived = MonotonicSeconds();
  pipeline_.MakeRoom();
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  // A frame's place in the key frame schedule is its place in the file, whenever its block is
  // written: frames held for the header (the audio track is not known yet) count.
  const uint64_t w = pipeline_.FramesCounted() + tracks_.held_frames();
  RoutedFrame routed = router_.Route(data, width, height, bpp, w, pipeline_.Workers());
  if (settings_.effort_auto)
    AutoEffort(&routed, uint64_t(width) * height * ((uint64_t(bpp) + 7) / 8), fps_fixed, arrived);
  FramePipeline::Compressed c = pipeline_.Compress(routed, width, height);
  if (c.codec_key) router_.NoteKeyFrame(w);
  gettimeofday(&after, nullptr);
  const int64_t spent_us =
      (int64_t(after.tv_sec) - before.tv_sec) * 1000000 + (int64_t(after.tv_usec) - before.tv_usec);
  const FrameNote note{routed.route, uint64_t(spent_us > 0 ? spent_us : 0), pipeline_.ReportOf(c),
                       pipeline_.Effort()};
  if (!tracks_.header_written()) {
    pipeline_.Hold(c, note);
  } else {
    tracks_.FlushVideoQueue(fps_fixed);
    pipeline_.EmitVideo(c, fps_fixed, note);
  }
  last_frame_end_ = MonotonicSeconds();
}

void MkvEncoder::AutoEffort(RoutedFrame* frame, uint64_t frame_bytes, uint32_t fps_fixed,
                            double arrived) {
  // Frames waiting: in the ring behind this one (whole frames of this one's size), and behind
  // the deflate workers once they have had room made (finished ones are written by then); or,
  // when more, the frame times by which this frame came late (what waits before the ring).
  const bool known = ring_bytes_ != 0 && frame_bytes != 0;
  const uint64_t waiting = (known ? input_behind_ / frame_bytes : 0) + pipeline_.PendingFrames();
  const uint32_t late = arrivals_.Late(arrived, last_frame_end_ > 0 ? arrived - last_frame_end_ : 0,
                                       double(fps_fixed) / double(1u << 24));
  const uint32_t now = uint32_t(std::min<uint64_t>(std::max<uint64_t>(waiting, late), UINT32_MAX));
  const BacklogMarks marks = MarksFor(frame_bytes, ring_bytes_);
  if (!interval_begun_) {
    // The first frame (a key frame) begins the first interval, at the starting effort.
    interval_.Begin(now, marks.low);
    interval_known_ = known;
    interval_begun_ = true;
    return;
  }
  interval_.Add(now);
  interval_known_ = interval_known_ && known;
  if (!frame->keyframe && interval_known_ &&
      UrgentStepDown(effort_state_, interval_.Backlog().at_start, now, marks))
    frame->keyframe = true;
  if (!frame->keyframe) return;
  // A key frame: the interval before it is judged (unless some of its frames came without the
  // ring's figures, where nothing is known of what waited), and the next begins.
  arrivals_.NewInterval();
  if (interval_known_) {
    effort_state_ = NextEffort(effort_state_, interval_.Backlog(), marks);
    pipeline_.ChangeEffort(effort_state_.effort);
  }
  if (verbose_)
    std::fprintf(stderr,
                 "Effort auto at a key frame: %u frames waited at the last key frame, %u at most, "
                 "%u now (%u in the ring and behind the workers); effort %d from here\n",
                 interval_.Backlog().at_start, interval_.Backlog().peak, now,
                 unsigned(std::min<uint64_t>(waiting, UINT32_MAX)), pipeline_.Effort());
  interval_.Begin(now, marks.low);
  interval_known_ = known;
}

void MkvEncoder::OnAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                         const unsigned char* data) {
  if (pipeline_.failed()) return;
  if (!tracks_.TakeAudio(rate, bits, chans, nsamples, data)) return;
  // Blocks held for the header take the path of this one, behind the frames still with the
  // workers: the order of the file does not depend on how fast they are.
  tracks_.FlushAudioQueue(rate, bits, chans,
                          [&](const unsigned char* held, size_t length, uint64_t samples) {
                            pipeline_.EmitAudio(held, length, samples, rate);
                          });
  const uint64_t bytes = uint64_t(bits / 8) * nsamples * chans;
  if (bytes > 0) pipeline_.EmitAudio(data, bytes, nsamples, rate);
}

bool FrameSizeSupported(uint32_t width, uint32_t height) {
  return ZMBV_Codec::SizeSupported(width, height);
}

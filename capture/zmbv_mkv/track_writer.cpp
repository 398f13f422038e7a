// MkvTrackWriter: track setup, the header, the queues before it, blocks and timestamps.
#include "capture/zmbv_mkv/track_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "capture/writer/frame_rate.h"
#include "capture/zmbv_mkv/encoder_control.h"

namespace {

// A Matroska call that failed is said with its text, except after the output took no more:
// then every later call fails for that one reason, which was said when it happened, and the
// close says what the file holds.
void ReportCall(const mk_Writer* w, const char* text, int result, bool* failed) {
  if (result == 0) return;
  if (!mk_outputFailed(w)) std::fprintf(stderr, "%s failed: %d\n", text, result);
  *failed = true;
}

void PutLE(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void FillBitmapHeader(unsigned char header[40], uint32_t width, uint32_t height) {
  std::memset(header, 0, 40);
  PutLE(header, 40, 4);          // biSize
  PutLE(header + 4, width, 4);   // biWidth
  PutLE(header + 8, height, 4);  // biHeight
  PutLE(header + 12, 1, 2);      // biPlanes
  PutLE(header + 14, 24, 2);     // biBitCount: 24, as ffmpeg's ZMBV encoder states it too
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a four-character code, not a string.
  std::memcpy(header + 16, "ZMBV", 4);  // biCompression; the rest stays 0
}

void DisplaySize(uint32_t width, uint32_t height, uint32_t w, uint32_t h, uint32_t* display_w,
                 uint32_t* display_h) {
  uint64_t dw = width, dh = height;
  if (w != 0 && h != 0) {
    // Players show the display size (a window of that size, or scaled to the screen): one side
    // stays and the other grows, never shrinks, where whole pixels give the ratio exactly; else
    // the smallest multiple of w:h that covers the picture.
    const bool widen = dh * w >= dw * h;
    if (widen && dh * w % h == 0) {
      dw = dh * w / h;
    } else if (!widen && dw * h % w == 0) {
      dh = dw * h / w;
    } else {
      const uint64_t k = std::max((dw + w - 1) / w, (dh + h - 1) / h);
      dw = k * w;
      dh = k * h;
    }
    // Sizes of the codec and ratios of 65535 at most keep this far below 2^32; a larger
    // result would be no size at all.
    if (dw > UINT32_MAX || dh > UINT32_MAX) dw = w, dh = h;
  }
  *display_w = uint32_t(dw);
  *display_h = uint32_t(dh);
}

bool MkvTrackWriter::Open(const char* path, const char* display_name, AudioCodec audio_codec,
                          bool verbose, BlockObserver* observer) {
  std::memset(&video_setup_, 0, sizeof video_setup_);
  video_setup_.trackUID = 0;
  video_setup_.trackType = 1;
  video_setup_.flagEnabled = 1;
  video_setup_.flagDefault = 1;
  // The default duration and the bitmap header's frame size come with the first frame.
  video_setup_.codecID = "V_MS/VFW/FOURCC";
  std::memset(bitmap_header_, 0, sizeof bitmap_header_);
  video_setup_.codecPrivate = bitmap_header_;
  video_setup_.codecPrivateSize = 40;
  video_setup_.codecName = "ZMBV";

  std::memset(&audio_setup_, 0, sizeof audio_setup_);
  audio_setup_.trackType = 2;
  audio_setup_.flagEnabled = 1;
  audio_setup_.flagDefault = 1;
  audio_setup_.codecID = "A_PCM/INT/LIT";
  audio_codec_ = audio_codec;

  audio_pos_ = 0;
  frames_written_ = 0;
  verbose_ = verbose;
  observer_ = observer;
  // The writer may be given a descriptor's name; its messages name the user's file.
  mkw_ = mk_createWriterShown(path, display_name, TimescaleNs(), 1);
  if (!mkw_) {
    std::fprintf(stderr, "tarnwick: cannot create the Matroska file %s\n", display_name);
    return false;
  }
  // Every block goes to the file as it is written: a killed encoder leaves every frame it
  // finished, and memory does not hold a Cluster of up to 10 s.
  mk_setStreamClusters(mkw_, 1);
  if (verbose_)
    std::fprintf(stderr, "pid %d, mkv writer initialized: %p [%s]\n", int(getpid()),
                 static_cast<void*>(mkw_), display_name);
  return true;
}

bool MkvTrackWriter::Close() {
  // Nothing that arrived is left behind: a file that only ever received one
  // kind still gets its header, and frames queued before the header (the
  // other kind's first message came last) are written after it.
  if (!header_written_ && (video_ready_ || audio_ready_)) WriteHeader();
  if (header_written_) {
    FlushVideoQueue(last_fps_fixed_);
    if (!audio_queue_.empty()) {
      FlushAudioQueue(uint32_t(audio_setup_.audio.samplingFrequency), audio_setup_.audio.bitDepth,
                      audio_setup_.audio.channels);
    }
  }
  if (verbose_) std::fprintf(stderr, "Closing MKV file\n");
  mk_CloseReport closed;
  const int r = mk_closeReporting(mkw_, &closed);
  mkw_ = nullptr;
  if (closed.outputFailed) {
    // The write that failed was said when it happened; this says, once, what the file holds.
    const auto kept = static_cast<unsigned long long>(closed.blocksKept);
    if (closed.finishedAtCut) {
      std::fprintf(stderr,
                   "tarnwick: the output took no more; the file is finished after %llu block%s "
                   "(%.3f s), with its index",
                   kept, kept == 1 ? "" : "s", closed.endNs / 1e9);
      if (closed.blocksCut > 0)
        std::fprintf(stderr, "; the last %llu written were cut to make room for it",
                     static_cast<unsigned long long>(closed.blocksCut));
      std::fprintf(stderr, "\n");
    } else {
      std::fprintf(stderr,
                   "tarnwick: the output took no more after %llu block%s; the file could not be "
                   "finished\n",
                   kept, kept == 1 ? "" : "s");
    }
    if (EncoderShared* shared = CurrentEncoderShared()) shared->failure_said.store(1);
    return false;
  }
  if (r != 0) {
    std::fprintf(stderr, "%s failed: %d\n", "mk_close(mkw)", r);
    return false;
  }
  return !write_failed_;
}

void MkvTrackWriter::BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed) {
  video_setup_.video.pixelWidth = width;
  video_setup_.video.pixelHeight = height;
  // The stored pixels stay as they are; players scale them to the display size.
  DisplaySize(width, height, aspect_w_, aspect_h_, &video_setup_.video.displayWidth,
              &video_setup_.video.displayHeight);
  video_setup_.video.aspectRatioType = 2;
  // Players take the frame rate from the default duration: one frame period.
  video_setup_.defaultDuration = FrameDurationNs(fps_fixed);
  FillBitmapHeader(bitmap_header_, width, height);
  video_ready_ = true;
  mkt_v_ = mk_createTrack(mkw_, &video_setup_);
  if (declared_.rate != 0 && !audio_ready_)
    CreateAudioTrack(declared_.rate, declared_.bits, declared_.chans);
}

void MkvTrackWriter::WriteHeaderIfReady() {
  if (audio_ready_ || no_audio_) WriteHeader();
}

void MkvTrackWriter::HoldVideo(std::vector<unsigned char> bytes, const FrameNote& note) {
  video_queue_.push_back({std::move(bytes), note});
}

bool MkvTrackWriter::TakeAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                               const unsigned char* data) {
  const uint64_t bytes = uint64_t(bits / 8) * nsamples * chans;
  if (!audio_ready_) {
    if (rate == 0 || bits / 8 == 0 || chans == 0) {
      // A run without audio sends empty blocks at rate 0 (or in a format that
      // holds no sample at all). They must not create a track that can never
      // be filled; instead the header goes out with the video track alone, so
      // video frames are not held back waiting for audio.
      if (!no_audio_ && !header_written_) {
        no_audio_ = true;
        if (video_ready_) {
          WriteHeader();
          FlushVideoQueue(last_fps_fixed_);
        }
      }
      return false;
    }
    if (header_written_) {
      if (!audio_dropped_note_) {
        std::fprintf(stderr,
                     "tarnwick: audio arrived after the file was started without an "
                     "audio track; it is dropped\n");
        audio_dropped_note_ = true;
      }
      return false;
    }
    CreateAudioTrack(rate, bits, chans);
  }
  if (bytes > 0 && !audio_coder_.Takes(rate, bits, chans)) {
    // The FLAC track codes one format; samples of another would be stored wrong.
    if (!audio_format_note_) {
      std::fprintf(stderr,
                   "tarnwick: audio of %u Hz, %u-bit, %u channels does not fit the FLAC "
                   "track; such blocks are dropped\n",
                   rate, bits, chans);
      audio_format_note_ = true;
    }
    write_failed_ = true;
    return false;
  }
  if (!header_written_) {
    if (bytes > 0) audio_queue_.emplace_back(data, data + bytes);
    return false;
  }
  return true;
}

void MkvTrackWriter::CreateAudioTrack(uint32_t rate, uint32_t bits, uint32_t chans) {
  audio_setup_.audio.samplingFrequency = float(rate);
  audio_setup_.audio.channels = chans;
  audio_setup_.audio.bitDepth = bits;
  audio_coder_.Open(audio_codec_, rate, bits, chans);
  audio_setup_.codecID = audio_coder_.CodecId();
  if (!audio_coder_.CodecPrivate().empty()) {
    audio_setup_.codecPrivate = audio_coder_.CodecPrivate().data();
    audio_setup_.codecPrivateSize = uint32_t(audio_coder_.CodecPrivate().size());
  }
  if (verbose_) std::fprintf(stderr, "Begins %u Hz audio\n", rate);
  audio_ready_ = true;
  mkt_a_ = mk_createTrack(mkw_, &audio_setup_);
  if (video_ready_) WriteHeader();
}

void MkvTrackWriter::DeclareAudio(uint32_t rate, uint32_t bits, uint32_t chans) {
  if (audio_ready_ || no_audio_ || header_written_) return;
  if (rate == 0 || bits / 8 == 0 || chans == 0) {
    no_audio_ = true;
    if (video_ready_) WriteHeader();
    return;
  }
  // Created after the video track, so that the video is the first track as in every other
  // file; audio arriving before the first frame creates it then.
  declared_ = {rate, bits, chans};
  if (video_ready_) CreateAudioTrack(rate, bits, chans);
}

void MkvTrackWriter::WriteHeader() {
  if (header_written_) return;
  header_written_ = true;
  int r = mk_writeHeader(mkw_, "tarnwick");
  ReportCall(mkw_, "mk_writeHeader(mkw, \"tarnwick\")", r, &write_failed_);
}

void MkvTrackWriter::FlushVideoQueue(uint32_t fps_fixed) {
  while (!video_queue_.empty()) {
    HeldFrame& front = video_queue_.front();
    WriteVideoBlock(front.bytes.data(), front.bytes.size(), fps_fixed, front.note);
    video_queue_.pop_front();
  }
}

void MkvTrackWriter::FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans,
                                     const AudioSink& write) {
  const uint64_t frame_bytes = uint64_t(chans) * bits / 8;
  while (!audio_queue_.empty()) {
    auto& block = audio_queue_.front();
    const uint64_t samples = frame_bytes ? block.size() / frame_bytes : 0;
    if (write)
      write(block.data(), block.size(), samples);
    else
      WriteAudioBlock(block.data(), block.size(), samples, rate);
    audio_queue_.pop_front();
  }
}

void MkvTrackWriter::WriteVideoBlock(const unsigned char* bytes, size_t length, uint32_t fps_fixed,
                                     const FrameNote& note) {
  if (length == 0) {
    // The codec could not take this frame (already reported): nothing is
    // stored, but the frame keeps its place in time.
    ++frames_written_;
    return;
  }
  // The codec also begins key frames of its own (a new block size, a frame that would not fit
  // as a delta): the frame's own key bit marks the block, so every key frame is a seek point.
  const bool keyframe = (bytes[0] & 1) != 0;
  const uint64_t n = frames_written_;
  const uint64_t timestamp = FrameTimeNs(n, fps_fixed);
  ReportCall(mkw_, "mk_startFrame(mkw, mkt_v)", mk_startFrame(mkw_, mkt_v_), &write_failed_);
  ReportCall(mkw_, "mk_addFrameData(mkw, mkt_v, d,bytes)",
             mk_addFrameData(mkw_, mkt_v_, bytes, unsigned(length)), &write_failed_);
  ReportCall(mkw_, "mk_setFrameFlags(mkw, mkt_v, time, is_keyframe, 0)",
             mk_setFrameFlags(mkw_, mkt_v_, timestamp, keyframe ? 1 : 0, 0), &write_failed_);
  ReportCall(mkw_, "mk_flushFrame(mkw, mkt_v)", mk_flushFrame(mkw_, mkt_v_), &write_failed_);
  frames_written_ = n + 1;
  if (EncoderShared* shared = CurrentEncoderShared()) shared->frames_written.store(frames_written_);
  if (observer_)
    observer_->OnVideoBlock(n, timestamp, FrameTimeNs(n + 1, fps_fixed), length, keyframe, note);
}

void MkvTrackWriter::WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples,
                                     uint32_t rate) {
  const uint64_t p = audio_pos_;
  audio_pos_ = p + samples;
  const bool coded = audio_coder_.Code(
      bytes, length, samples, p, [&](const unsigned char* block, size_t size, uint64_t first) {
        PutAudioBlock(block, size, first, rate);
      });
  if (!coded) write_failed_ = true;
  // The block's start does not say where its sound ends: the file lasts until its last sample.
  if (rate != 0 && mkt_a_)
    mk_setTrackEnd(mkw_, mkt_a_, uint64_t(static_cast<long double>(audio_pos_) * 1e9L / rate));
}

void MkvTrackWriter::PutAudioBlock(const unsigned char* bytes, size_t length, uint64_t first_sample,
                                   uint32_t rate) {
  // A zero rate gives no usable time; such blocks are timed at 0.
  uint64_t timestamp = 0;
  if (rate != 0) timestamp = uint64_t(static_cast<long double>(first_sample) * (1e9L / rate));
  ReportCall(mkw_, "mk_startFrame(mkw, mkt_a)", mk_startFrame(mkw_, mkt_a_), &write_failed_);
  ReportCall(mkw_, "mk_addFrameData(mkw, mkt_a, d, bytes)",
             mk_addFrameData(mkw_, mkt_a_, bytes, unsigned(length)), &write_failed_);
  ReportCall(mkw_, "mk_setFrameFlags(mkw, mkt_a, time, true, 0)",
             mk_setFrameFlags(mkw_, mkt_a_, timestamp, 1, 0), &write_failed_);
  ReportCall(mkw_, "mk_flushFrame(mkw, mkt_a)", mk_flushFrame(mkw_, mkt_a_), &write_failed_);
  if (observer_) observer_->OnAudioBlock(length, timestamp);
}

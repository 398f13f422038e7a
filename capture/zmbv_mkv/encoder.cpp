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
#include "capture/zmbv_mkv/zmbv_settings.h"

namespace {

void ReportCall(const char* text, int result, bool* failed) {
  if (result == 0) return;
  std::fprintf(stderr, "%s failed: %d\n", text, result);
  *failed = true;
}

bool AcceptedVideoBpp(uint32_t bpp) {
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

void PutLE(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void FillBitmapHeader(unsigned char header[40], uint32_t width, uint32_t height) {
  std::memset(header, 0, 40);
  PutLE(header, 40, 4);                 // biSize
  PutLE(header + 4, width, 4);          // biWidth
  PutLE(header + 8, height, 4);         // biHeight
  PutLE(header + 12, 1, 2);             // biPlanes
  PutLE(header + 14, 24, 2);            // biBitCount: 24, as ffmpeg's ZMBV encoder states it too
  std::memcpy(header + 16, "ZMBV", 4);  // biCompression; the rest stays 0
}

bool MkvEncoder::Begin(const char* path, const char* display_name,
                       const EncoderSettings& settings) {
  settings_ = settings;
  if (settings_.fps_den != 0) SetExactFrameRate(settings_.fps_num, settings_.fps_den);
  std::memset(previous_palette_, 0, sizeof previous_palette_);
  std::memset(pal_.slot_age, 0, sizeof pal_.slot_age);
  pal_.palette_mode = PALETTE_AUTOMATIC;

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
  audio_codec_ = settings_.audio_codec;

  audio_pos_ = 0;
  frames_written_ = 0;
  threads_ = ResolvedThreadCount(settings_.threads);
  if (!StartWorkers()) return false;
  gettimeofday(&start_time_, nullptr);
  verbose_ = settings_.log_level == LogLevel::kVerbose;
  zmbv_.SetVerbose(verbose_);
  pal_.verbose = verbose_;
  frame_notes_.clear();
  path_ = path;
  progress_.Start(display_name, settings_.log_level);
  // The writer may be given a descriptor's name; its messages name the user's file.
  mkw_ = mk_createWriterShown(path, display_name, TimescaleNs(), 1);
  if (!mkw_) {
    std::fprintf(stderr, "tarnwick: cannot create the Matroska file %s\n", display_name);
    return false;
  }
  if (verbose_)
    std::fprintf(stderr, "pid %d, mkv writer initialized: %p [%s]\n", int(getpid()),
                 static_cast<void*>(mkw_), display_name);
  if (settings_.tracks_declared) {
    // The audio track exists from the start (or there is none): the header goes out with
    // the first frame, and frames are never held back.
    if (settings_.audio_rate == 0) {
      no_audio_ = true;
    } else {
      CreateAudioTrack(settings_.audio_rate, settings_.audio_bits, settings_.audio_chans);
    }
  }
  return true;
}

bool MkvEncoder::End() {
  // Frames still with the workers are written first, in order.
  DrainPending(true);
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
  int r = mk_close(mkw_);
  mkw_ = nullptr;
  if (r != 0) {
    std::fprintf(stderr, "%s failed: %d\n", "mk_close(mkw)", r);
    return false;
  }
  if (write_failed_) return false;
  // The summary counts the file's own size where it has one (not a pipe).
  struct stat st;
  const bool regular = stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  progress_.Finish(regular ? uint64_t(st.st_size) : 0);
  return true;
}

void MkvEncoder::BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp) {
  video_setup_.video.pixelWidth = width;
  video_setup_.video.pixelHeight = height;
  video_setup_.video.displayWidth = width;
  video_setup_.video.displayHeight = height;
  video_setup_.video.aspectRatioType = 2;
  // Players take the frame rate from the default duration: one frame period.
  video_setup_.defaultDuration = FrameDurationNs(fps_fixed);
  FillBitmapHeader(bitmap_header_, width, height);
  video_ready_ = true;
  mkt_v_ = mk_createTrack(mkw_, &video_setup_);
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
    deflater_->SetSettings(zmbv_pieces::SettingsForEffort(zmbv_.Effort()));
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
  if (audio_ready_ || no_audio_) WriteHeader();
}

void MkvEncoder::OnVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                         const unsigned char* data) {
  if (!AcceptedVideoBpp(bpp)) {
    std::fprintf(stderr, "tarnwick: video frame with bpp %u refused\n", bpp);
    return;
  }
  if (video_ready_ &&
      (width != video_setup_.video.pixelWidth || height != video_setup_.video.pixelHeight)) {
    std::fprintf(stderr, "tarnwick: frame of %u x %u refused: the file's frames are %u x %u\n",
                 width, height, unsigned(video_setup_.video.pixelWidth),
                 unsigned(video_setup_.video.pixelHeight));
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
  last_fps_fixed_ = fps_fixed;
  if (!video_ready_) BeginVideo(width, height, fps_fixed, bpp);
  // With workers, the frames in flight stay within their bounds.
  if (deflater_) DrainPending(false, true);
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  Compressed c = CompressZMBV(data, width, height, bpp);
  gettimeofday(&after, nullptr);
  const int64_t spent_us =
      (int64_t(after.tv_sec) - before.tv_sec) * 1000000 + (int64_t(after.tv_usec) - before.tv_usec);
  frame_notes_.push_back({last_route_, uint64_t(spent_us > 0 ? spent_us : 0),
                          c.pieces ? c.report : zmbv_.LastReport()});
  if (!header_written_) {
    if (!deflater_) {
      video_queue_.emplace_back(
          c.keyframe, std::vector<unsigned char>(vid_buf_.begin(), vid_buf_.begin() + c.size));
      return;
    }
    // Frames held for the header are rare (the first ones of a run): they are waited for.
    std::vector<unsigned char> bytes;
    if (c.failed || (c.pieces && !GatherFrame(c.pieces, c.report, bytes))) {
      FailEncoding();
      return;
    }
    video_queue_.emplace_back(c.keyframe, std::move(bytes));
    return;
  }
  FlushVideoQueue(fps_fixed);
  EmitVideo(c, fps_fixed);
}

void MkvEncoder::OnAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                         const unsigned char* data) {
  if (encode_failed_) return;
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
      return;
    }
    if (header_written_) {
      if (!audio_dropped_note_) {
        std::fprintf(stderr,
                     "tarnwick: audio arrived after the file was started without an "
                     "audio track; it is dropped\n");
        audio_dropped_note_ = true;
      }
      return;
    }
    CreateAudioTrack(rate, bits, chans);
  }
  if (audio_codec_ == AudioCodec::kFlac && bytes > 0 && !flac_.Matches(rate, bits, chans)) {
    // The FLAC track codes one format; samples of another would be stored wrong.
    if (!audio_format_note_) {
      std::fprintf(stderr,
                   "tarnwick: audio of %u Hz, %u-bit, %u channels does not fit the FLAC "
                   "track; such blocks are dropped\n",
                   rate, bits, chans);
      audio_format_note_ = true;
    }
    write_failed_ = true;
    return;
  }
  if (!header_written_) {
    if (bytes > 0) audio_queue_.emplace_back(data, data + bytes);
    return;
  }
  FlushAudioQueue(rate, bits, chans);
  if (bytes > 0) EmitAudio(data, bytes, nsamples, rate);
}

void MkvEncoder::CreateAudioTrack(uint32_t rate, uint32_t bits, uint32_t chans) {
  audio_setup_.audio.samplingFrequency = float(rate);
  audio_setup_.audio.channels = chans;
  audio_setup_.audio.bitDepth = bits;
  if (audio_codec_ == AudioCodec::kFlac) SetUpFlacTrack(rate, bits, chans);
  if (verbose_) std::fprintf(stderr, "Begins %u Hz audio\n", rate);
  audio_ready_ = true;
  mkt_a_ = mk_createTrack(mkw_, &audio_setup_);
  if (video_ready_) WriteHeader();
}

void MkvEncoder::WriteHeader() {
  if (header_written_) return;
  header_written_ = true;
  int r = mk_writeHeader(mkw_, "tarnwick");
  ReportCall("mk_writeHeader(mkw, \"tarnwick\")", r, &write_failed_);
}

void MkvEncoder::FlushVideoQueue(uint32_t fps_fixed) {
  while (!video_queue_.empty()) {
    auto& front = video_queue_.front();
    WriteVideoBlock(front.first, front.second.data(), front.second.size(), fps_fixed);
    video_queue_.pop_front();
  }
}

void MkvEncoder::FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans) {
  const uint64_t frame_bytes = uint64_t(chans) * bits / 8;
  while (!audio_queue_.empty()) {
    auto& block = audio_queue_.front();
    const uint64_t samples = frame_bytes ? block.size() / frame_bytes : 0;
    WriteAudioBlock(block.data(), block.size(), samples, rate);
    audio_queue_.pop_front();
  }
}

void MkvEncoder::WriteVideoBlock(bool keyframe, const unsigned char* bytes, size_t length,
                                 uint32_t fps_fixed) {
  // Blocks are written in frame order, so the oldest note is this frame's.
  FrameNote note{"direct", 0, {}};
  if (!frame_notes_.empty()) {
    note = frame_notes_.front();
    frame_notes_.pop_front();
  }
  if (length == 0) {
    // The codec could not take this frame (already reported): nothing is
    // stored, but the frame keeps its place in time.
    ++frames_written_;
    return;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  const uint64_t n = frames_written_;
  const uint64_t timestamp = FrameTimeNs(n, fps_fixed);
  ReportCall("mk_startFrame(mkw, mkt_v)", mk_startFrame(mkw_, mkt_v_), &write_failed_);
  ReportCall("mk_addFrameData(mkw, mkt_v, d,bytes)",
             mk_addFrameData(mkw_, mkt_v_, bytes, unsigned(length)), &write_failed_);
  ReportCall("mk_setFrameFlags(mkw, mkt_v, time, is_keyframe, 0)",
             mk_setFrameFlags(mkw_, mkt_v_, timestamp, keyframe ? 1 : 0, 0), &write_failed_);
  ReportCall("mk_flushFrame(mkw, mkt_v)", mk_flushFrame(mkw_, mkt_v_), &write_failed_);
  frames_written_ = n + 1;

  const bool lossy = std::strcmp(note.route, "quantized") == 0;
  progress_.OnVideo(length, keyframe, lossy, FrameTimeNs(n + 1, fps_fixed));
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

void MkvEncoder::WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples,
                                 uint32_t rate) {
  if (audio_codec_ == AudioCodec::kFlac) {
    WriteFlacBlock(bytes, samples, rate);
    return;
  }
  const uint64_t p = audio_pos_;
  PutAudioBlock(bytes, length, p, rate);
  audio_pos_ = p + samples;
}

void MkvEncoder::PutAudioBlock(const unsigned char* bytes, size_t length, uint64_t first_sample,
                               uint32_t rate) {
  // A zero rate gives no usable time; such blocks are timed at 0.
  uint64_t timestamp = 0;
  if (rate != 0) timestamp = uint64_t(static_cast<long double>(first_sample) * (1e9L / rate));
  ReportCall("mk_startFrame(mkw, mkt_a)", mk_startFrame(mkw_, mkt_a_), &write_failed_);
  ReportCall("mk_addFrameData(mkw, mkt_a, d, bytes)",
             mk_addFrameData(mkw_, mkt_a_, bytes, unsigned(length)), &write_failed_);
  ReportCall("mk_setFrameFlags(mkw, mkt_a, time, true, 0)",
             mk_setFrameFlags(mkw_, mkt_a_, timestamp, 1, 0), &write_failed_);
  ReportCall("mk_flushFrame(mkw, mkt_a)", mk_flushFrame(mkw_, mkt_a_), &write_failed_);
  progress_.OnAudio(length, timestamp);
  if (verbose_) std::fprintf(stderr, "AudioPos %g\n", double(timestamp * 1e-9L));
}

void MkvEncoder::SetUpFlacTrack(uint32_t rate, uint32_t bits, uint32_t chans) {
  std::string error;
  if (!flac_.Open(rate, bits, chans, &error)) {
    std::fprintf(stderr, "tarnwick: %s; the audio is stored as PCM\n", error.c_str());
    audio_codec_ = AudioCodec::kPcm;
    return;
  }
  audio_setup_.codecID = "A_FLAC";
  audio_setup_.codecPrivate = flac_.CodecPrivate().data();
  audio_setup_.codecPrivateSize = uint32_t(flac_.CodecPrivate().size());
}

void MkvEncoder::WriteFlacBlock(const unsigned char* bytes, uint64_t samples, uint32_t rate) {
  const uint64_t p = audio_pos_;
  audio_pos_ = p + samples;
  if (samples == 0) return;  // no FLAC frame holds nothing
  std::string error;
  if (!flac_.EncodeBlock(bytes, uint32_t(samples), p, &flac_block_, &error)) {
    std::fprintf(stderr, "tarnwick: %s; %llu audio samples are not stored\n", error.c_str(),
                 static_cast<unsigned long long>(samples));
    write_failed_ = true;
    return;
  }
  // Each frame is a block of its own, timed by its first sample. Readers
  // time the frames of a lace as if all were equally long, which these
  // frames are not.
  const uint8_t* data = flac_block_.bytes.data();
  uint64_t first_sample = p;
  for (size_t i = 0; i < flac_block_.sizes.size(); ++i) {
    PutAudioBlock(data, flac_block_.sizes[i], first_sample, rate);
    data += flac_block_.sizes[i];
    first_sample += flac_block_.samples[i];
  }
}

bool FrameSizeSupported(uint32_t width, uint32_t height) {
  return ZMBV_Codec::SizeSupported(width, height);
}

StreamResult EncodeStream(int in_fd, int out_fd, const char* name,
                          const EncoderSettings& settings) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/fd/%d", out_fd);
  // On the heap, as the writer it was part of: the codec and palette state are large.
  auto encoder = std::make_unique<MkvEncoder>();
  StreamResult result;
  result.begun = encoder->Begin(path, name, settings);
  if (result.begun) {
    FdByteSource source(in_fd);
    RunMessageLoop(*encoder, source);
    result.complete = encoder->End();
    CloseFrameStats();
    result.has_video = encoder->has_video();
  }
  close(in_fd);
  return result;
}

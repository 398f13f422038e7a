// MkvTrackWriter: the Matroska file of one encoding. It creates the tracks from the first
// frame and the first audio block, writes the header once both exist (or the run said it has
// no audio), holds what arrives before that, and writes every frame and audio block as one
// Matroska block timed by its count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "capture/audio/audio_codec.h"
#include "capture/audio/audio_track.h"
#include "codec/zmbv.h"
#include "mkv/matroska.h"

// The display size of width x height pixels shown at aspect w:h (in lowest terms): exactly w:h,
// one side kept and the other grown where whole pixels allow, else the smallest multiple of w:h
// that covers the picture. Without an aspect (0:0), the picture's own size.
void DisplaySize(uint32_t width, uint32_t height, uint32_t w, uint32_t h, uint32_t* display_w,
                 uint32_t* display_h);

// Fills the video track's 40-byte BITMAPINFOHEADER: size 40, the frame size, one plane,
// 24 bits, compression "ZMBV", everything else 0.
void FillBitmapHeader(unsigned char header[40], uint32_t width, uint32_t height);

// What the encoder keeps of a frame until its block is written: how it was stored, the time
// spent on it and the codec's report.
struct FrameNote {
  const char* route = "direct";  // "palette", "quantized", "truecolour" or "direct"
  uint64_t encode_us = 0;
  ZMBV_Codec::FrameReport report{};
  int effort = 1;  // the effort the frame was coded at
};

// Told of every block the writer writes (the progress line, the statistics).
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  // Video frame `index` (from 0) was written: `length` bytes starting at `timestamp_ns`; the
  // video now ends at `end_ns`.
  virtual void OnVideoBlock(uint64_t index, uint64_t timestamp_ns, uint64_t end_ns, size_t length,
                            bool key, const FrameNote& note) = 0;
  // An audio block of `length` bytes starting at `timestamp_ns` was written.
  virtual void OnAudioBlock(size_t length, uint64_t timestamp_ns) = 0;
};

class MkvTrackWriter {
 public:
  // Creates the Matroska writer for `path` (named `display_name` in messages) with the audio
  // track to be coded as `audio_codec`; `observer` is told of every block. False, after a
  // message, when the output cannot be created.
  bool Open(const char* path, const char* display_name, AudioCodec audio_codec, bool verbose,
            BlockObserver* observer);
  // Writes what is still held (the header first, when a track exists) and closes the file.
  // False when the file could not be written completely.
  bool Close();

  // The pictures are shown at w:h (0:0, the default: square pixels); before BeginVideo.
  void set_aspect(uint32_t w, uint32_t h) {
    aspect_w_ = w;
    aspect_h_ = h;
  }
  // Creates the video track for frames of this size and rate, shown at the aspect ratio set.
  void BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed);
  // After BeginVideo: writes the header when the audio track exists or no audio comes.
  void WriteHeaderIfReady();
  // The frame rate of the latest video message: times the frames still held when they are
  // written by an audio message or at the end.
  void set_video_rate(uint32_t fps_fixed) { last_fps_fixed_ = fps_fixed; }

  // Declares the audio track before any block arrives: rate 0 for none, so the header goes out
  // with the video track alone; else the track of this format. Either way no frame waits.
  void DeclareAudio(uint32_t rate, uint32_t bits, uint32_t chans);

  // Holds a compressed frame until the header is written.
  void HoldVideo(std::vector<unsigned char> bytes, const FrameNote& note);
  // Writes the frames held, oldest first.
  void FlushVideoQueue(uint32_t fps_fixed);
  // Writes one frame as a Matroska block timed by frames_written(), a key block (with a cue
  // point) when the frame's key bit is set; an empty frame (the codec could not take it) stores
  // nothing but keeps its place in time.
  void WriteVideoBlock(const unsigned char* bytes, size_t length, uint32_t fps_fixed,
                       const FrameNote& note);

  // Takes one audio message: creates the audio track from the first block, or notes that no
  // audio comes (an empty block at rate 0), holds blocks until the header is written, drops
  // blocks the track cannot store (with a message). True when the block is to be written now,
  // after FlushAudioQueue.
  bool TakeAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                 const unsigned char* data);
  // Hands the audio blocks held, oldest first, to `write` (bytes, length, sample frames), or
  // writes them when it is empty.
  using AudioSink = std::function<void(const unsigned char*, size_t, uint64_t)>;
  void FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans, const AudioSink& write = {});
  // Codes one audio block of `samples` sample frames and writes it, timed by audio_samples().
  void WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples, uint32_t rate);

  // Something could not be stored: the file is not complete.
  void MarkFailed() { write_failed_ = true; }
  // The output took no more bytes (a full disk, a file-size limit, a reader gone).
  bool output_failed() const { return mkw_ && mkw_->writeFailed; }
  bool header_written() const { return header_written_; }
  // True when the video track has been created (a video frame arrived).
  bool has_video() const { return video_ready_; }
  // True when a video or an audio track has been created.
  bool has_tracks() const { return video_ready_ || audio_ready_; }
  uint32_t width() const { return uint32_t(video_setup_.video.pixelWidth); }
  uint32_t height() const { return uint32_t(video_setup_.video.pixelHeight); }
  // Frames given their place in time so far.
  uint64_t frames_written() const { return frames_written_; }
  // Frames held for the header.
  uint64_t held_frames() const { return video_queue_.size(); }
  // Audio sample frames written so far.
  uint64_t audio_samples() const { return audio_pos_; }

 private:
  // Writes the header once, with the tracks that exist.
  void WriteHeader();
  // Creates the audio track for blocks of this format, and writes the header when the video
  // track exists.
  void CreateAudioTrack(uint32_t rate, uint32_t bits, uint32_t chans);
  // Writes one Matroska audio block timed by its first sample.
  void PutAudioBlock(const unsigned char* bytes, size_t length, uint64_t first_sample,
                     uint32_t rate);

  mk_Writer* mkw_ = nullptr;
  mk_Track* mkt_v_ = nullptr;
  mk_TrackSetup video_setup_{};
  bool video_ready_ = false;
  unsigned char bitmap_header_[40] = {};
  mk_Track* mkt_a_ = nullptr;
  mk_TrackSetup audio_setup_{};
  bool audio_ready_ = false;
  struct HeldFrame {
    std::vector<unsigned char> bytes;
    FrameNote note;
  };
  std::deque<HeldFrame> video_queue_;
  std::deque<std::vector<unsigned char>> audio_queue_;
  uint64_t audio_pos_ = 0;
  uint64_t frames_written_ = 0;
  // The audio track declared before the video track existed (rate 0: none declared).
  struct {
    uint32_t rate = 0, bits = 0, chans = 0;
  } declared_;
  // The run announced no audio (an empty block at rate 0), so the header is
  // written with the video track alone.
  bool no_audio_ = false;
  bool header_written_ = false;
  // Any Matroska call failed; the encoder process exits non-zero.
  bool write_failed_ = false;
  uint32_t last_fps_fixed_ = 0;
  uint32_t aspect_w_ = 0, aspect_h_ = 0;  // display aspect ratio; 0:0 for square pixels
  // The note about audio after a header without audio track was printed.
  bool audio_dropped_note_ = false;
  // The note about a block in another format than the FLAC track's was printed.
  bool audio_format_note_ = false;
  // The audio track's codec as asked for, and the coding of its blocks once it is set up.
  AudioCodec audio_codec_ = AudioCodec::kPcm;
  AudioTrackCoder audio_coder_;
  bool verbose_ = true;
  BlockObserver* observer_ = nullptr;
};

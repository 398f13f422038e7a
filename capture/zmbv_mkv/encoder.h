// MkvEncoder: the encoder process's half of the Matroska writer. It takes the
// producer's messages, compresses the frames to ZMBV, and writes the tracks,
// the queued blocks and the timestamps of one Matroska file.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/quant/palette_state.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/progress.h"
#include "capture/zmbv_mkv/track_writer.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv.h"

class MkvEncoder : public MessageHandler, private BlockObserver {
 public:
  // Start of the encoding with `settings` (nothing else is read): tracks, counters, the
  // Matroska writer for `path`. Returns false (after a message) when the output cannot be
  // created.
  bool Begin(const char* path, const char* display_name,
             const EncoderSettings& settings = SettingsFromEnvironment());
  // End of the encoding: writes what is still queued and closes the file.
  // Returns false when the file could not be written completely.
  bool End();

  // One frame message: refused (with a message) when its bpp is not accepted,
  // its size differs from the file's or it is empty; else compressed and written or queued.
  void OnVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
               const unsigned char* data) override;
  // One audio message of nsamples interleaved sample frames: written, queued or dropped.
  void OnAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
               const unsigned char* data) override;

  // Frames given their place in time so far.
  uint64_t frames_written() const { return tracks_.frames_written(); }
  // Audio sample frames written so far.
  uint64_t audio_samples() const { return tracks_.audio_samples(); }
  // True when a video or an audio track has been created.
  bool has_tracks() const { return tracks_.has_tracks(); }
  // False once a frame could not be compressed, the output took no more or a stop was asked.
  bool WantsMore() const override {
    return !encode_failed_ && !tracks_.output_failed() && !StopRequested();
  }
  // Piece size of the deflate workers; takes effect when the encoding begins (tests).
  void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }
  // True when the video track has been created (a video frame arrived).
  bool has_video() const { return tracks_.has_video(); }

 private:
  // Result of compressing one frame: the key frame request and the length of
  // the compressed frame at the start of vid_buf_.
  struct Compressed {
    bool keyframe;
    unsigned size;
    // With deflate workers: the frame being deflated (size is then 0; null when the codec
    // could not take the frame) and what its line on standard error says.
    std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces = nullptr;
    ZMBV_Codec::FrameReport report{};
    // The frame could not be handed to the workers (out of memory): the encoding ends.
    bool failed = false;
  };
  // A block write that waits, in file order, behind frames still being deflated.
  struct PendingWrite {
    bool video = false;
    uint32_t rate = 0;                                   // video: fps_fixed; audio: sample rate
    uint64_t samples = 0;                                // audio: sample frames
    std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces;  // video: the frame being deflated
    ZMBV_Codec::FrameReport report{};
    FrameNote note;                    // video: what the statistics keep of it
    std::vector<unsigned char> bytes;  // audio: the block
  };
  // Whether frame w is asked to be a key frame: the fixed schedule (0, 60, 71 and every 300th),
  // or with a key interval N once N frames have passed since the last key frame, whatever made
  // that one a key frame.
  bool KeyFrameDue(uint64_t w) const;
  // Turns one raw frame of `bpp` into one ZMBV frame in vid_buf_.
  Compressed CompressZMBV(const unsigned char* data, uint32_t width, uint32_t height, uint32_t bpp);
  // Sets up the codec for the first frame.
  void BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp);
  // Starts the deflate workers when more than one thread is asked for; false after a message
  // when they cannot be started.
  bool StartWorkers();
  // Frames counted for the key frame schedule: written, waiting behind the workers and held
  // for the header (the audio track is not known yet): a frame's place in the schedule is its
  // place in the file, whenever its block is written.
  uint64_t FramesCounted() const {
    return tracks_.frames_written() + pending_frames_ + tracks_.held_frames();
  }
  // Hands the frame's payload to the workers instead of deflating it here.
  Compressed SubmitFrame(bool keyframe);
  // Writes a compressed frame now or, behind frames still being deflated, later.
  void EmitVideo(Compressed& c, uint32_t fps_fixed, const FrameNote& note);
  // Writes an audio block now or, behind frames still being deflated, later.
  void EmitAudio(const unsigned char* bytes, size_t length, uint64_t samples, uint32_t rate);
  // Writes pending blocks from the front while their frames are done; with `all` waits for
  // every one, with `room` until the frames in flight are within their bounds.
  void DrainPending(bool all, bool room = false);
  // Waits for a frame's pieces and gathers its bytes into `out`, printing the frame's line;
  // false when the workers failed.
  bool GatherFrame(const std::shared_ptr<zmbv_pieces::DeflatedFrame>& pieces,
                   const ZMBV_Codec::FrameReport& report, std::vector<unsigned char>& out);
  // A frame could not be compressed: says so, drops what waits and ends the encoding.
  void FailEncoding();

  // The progress line and the statistics of each block written.
  void OnVideoBlock(uint64_t index, uint64_t timestamp_ns, uint64_t end_ns, size_t length, bool key,
                    const FrameNote& note) override;
  void OnAudioBlock(size_t length, uint64_t timestamp_ns) override;

  EncoderSettings settings_;
  MkvTrackWriter tracks_;
  ZMBV_Codec zmbv_;
  zmbv_format_t format_ = zmbv_fmt_none;
  std::vector<unsigned char> vid_buf_;
  std::vector<unsigned char> conv_buf_;
  unsigned char previous_palette_[256 * 4] = {};
  PaletteState pal_;  // automatic palette and quantizer state
  struct timeval start_time_ {};

  uint32_t keyint_ = 0;                // most frames between key frames; 0: the fixed schedule
  uint64_t last_key_frame_ = 0;        // index of the latest frame the codec made a key frame
  const char* last_route_ = "direct";  // the route CompressZMBV took for the latest frame
  bool verbose_ = true;                // the per-frame and per-block lines are printed
  std::string path_;                   // what the Matroska writer opened
  EncodeProgress progress_;

  // Deflate workers, or null when the codec deflates on this thread (one thread); their
  // count, resolved when the encoding begins, and piece size.
  std::unique_ptr<zmbv_pieces::PieceDeflater> deflater_;
  int threads_ = 1;
  size_t piece_bytes_ = zmbv_pieces::kDefaultPieceBytes;
  std::deque<PendingWrite> pending_writes_;
  // Video writes among pending_writes_ (they count as written for the frame decisions) and
  // their payload bytes.
  uint64_t pending_frames_ = 0;
  size_t pending_payload_ = 0;
  // A frame could not be compressed by the workers; nothing more is written.
  bool encode_failed_ = false;
};

// What EncodeStream did.
struct StreamResult {
  bool begun = false;      // the Matroska writer was created
  bool complete = false;   // the file was written and closed without a failure
  bool has_video = false;  // a video frame arrived
};

// The encoder process's work: encodes the messages read from `in_fd` into the
// file open at `out_fd` (named `name` in messages; the caller closes `out_fd`) with `settings`;
// video messages may name frames in `ring`, shared with the producer.
StreamResult EncodeStream(int in_fd, int out_fd, const char* name, const EncoderSettings& settings,
                          FrameRing* ring = nullptr);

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
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/flac_audio.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/progress.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv.h"
#include "mkv/matroska.h"

// Fills the video track's 40-byte BITMAPINFOHEADER: size 40, the frame size, one plane,
// 24 bits, compression "ZMBV", everything else 0.
void FillBitmapHeader(unsigned char header[40], uint32_t width, uint32_t height);

class MkvEncoder : public MessageHandler {
 public:
  // Start of the encoding: tracks, counters, the Matroska writer for `path`.
  // Returns false (after a message) when the output cannot be created.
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
  uint64_t frames_written() const { return frames_written_; }
  // Audio sample frames written so far.
  uint64_t audio_samples() const { return audio_pos_; }
  // True when a video or an audio track has been created.
  bool has_tracks() const { return video_ready_ || audio_ready_; }
  // False once a frame could not be compressed: the encoding ends there.
  bool WantsMore() const override { return !encode_failed_; }
  // Piece size of the deflate workers; takes effect when the encoding begins (tests).
  void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }
  // True when the video track has been created (a video frame arrived).
  bool has_video() const { return video_ready_; }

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
    bool keyframe = false;
    uint32_t rate = 0;                                   // video: fps_fixed; audio: sample rate
    uint64_t samples = 0;                                // audio: sample frames
    std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces;  // video: the frame being deflated
    ZMBV_Codec::FrameReport report{};
    std::vector<unsigned char> bytes;  // audio: the block
  };
  // Turns one raw frame of `bpp` into one ZMBV frame in vid_buf_.
  Compressed CompressZMBV(const unsigned char* data, uint32_t width, uint32_t height, uint32_t bpp);
  // Creates the video track and sets up the codec for the first frame.
  void BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp);
  // Starts the deflate workers when more than one thread is asked for; false after a message
  // when they cannot be started.
  bool StartWorkers();
  // Frames counted for the key frame schedule: written, waiting behind the workers, and
  // waiting for the header (a file whose audio track is not known yet): a frame's place in
  // the schedule is its place in the file, whenever its block is written.
  uint64_t FramesCounted() const { return frames_written_ + pending_frames_ + video_queue_.size(); }
  // Hands the frame's payload to the workers instead of deflating it here.
  Compressed SubmitFrame(bool keyframe);
  // Writes a compressed frame now or, behind frames still being deflated, later.
  void EmitVideo(Compressed& c, uint32_t fps_fixed);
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

  // Creates the audio track for blocks of this format (and writes the header when the video
  // track exists).
  void CreateAudioTrack(uint32_t rate, uint32_t bits, uint32_t chans);
  // Writes the header once, with the tracks that exist.
  void WriteHeader();
  // Writes every queued frame or block, oldest first.
  void FlushVideoQueue(uint32_t fps_fixed);
  void FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans);
  // Writes one frame as a Matroska block timed by frames_written_.
  void WriteVideoBlock(bool keyframe, const unsigned char* bytes, size_t length,
                       uint32_t fps_fixed);
  // Writes one audio block timed by audio_pos_; `samples` sample frames.
  void WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples, uint32_t rate);
  // Writes one Matroska audio block timed by its first sample.
  void PutAudioBlock(const unsigned char* bytes, size_t length, uint64_t first_sample,
                     uint32_t rate);
  // Sets the audio track up for FLAC, or back to PCM (with a message) when
  // FLAC cannot store the format.
  void SetUpFlacTrack(uint32_t rate, uint32_t bits, uint32_t chans);
  // Codes one audio block as FLAC and writes its frames, one Matroska block each.
  void WriteFlacBlock(const unsigned char* bytes, uint64_t samples, uint32_t rate);

  EncoderSettings settings_;
  mk_Writer* mkw_ = nullptr;
  mk_Track* mkt_v_ = nullptr;
  mk_TrackSetup video_setup_{};
  bool video_ready_ = false;
  unsigned char bitmap_header_[40] = {};
  mk_Track* mkt_a_ = nullptr;
  mk_TrackSetup audio_setup_{};
  bool audio_ready_ = false;
  ZMBV_Codec zmbv_;
  zmbv_format_t format_ = zmbv_fmt_none;
  std::vector<unsigned char> vid_buf_;
  std::vector<unsigned char> conv_buf_;
  std::deque<std::pair<bool, std::vector<unsigned char>>> video_queue_;
  std::deque<std::vector<unsigned char>> audio_queue_;
  unsigned char previous_palette_[256 * 4] = {};
  PaletteState pal_;  // automatic palette and quantizer state
  uint64_t audio_pos_ = 0;
  uint64_t frames_written_ = 0;
  struct timeval start_time_ {};
  // The run announced no audio (an empty block at rate 0), so the header is
  // written with the video track alone.
  bool no_audio_ = false;
  bool header_written_ = false;
  // Any Matroska call failed; the encoder process exits non-zero.
  bool write_failed_ = false;
  // The frame rate of the latest video message (times queued frames that are
  // flushed by an audio message).
  uint32_t last_fps_fixed_ = 0;
  // The note about audio after a header without audio track was printed.
  bool audio_dropped_note_ = false;
  // The audio track's codec, chosen when the encoding begins; with FLAC
  // every audio block is coded into flac_block_ before it is written.
  AudioCodec audio_codec_ = AudioCodec::kPcm;
  FlacAudio flac_;
  FlacAudio::Frames flac_block_;
  // The note about a block in another format than the FLAC track's was printed.
  bool audio_format_note_ = false;

  // What the statistics and the progress line keep of each frame until its block is written,
  // oldest first: how it was stored, the time spent on it here and the codec's report.
  struct FrameNote {
    const char* route;
    uint64_t encode_us;
    ZMBV_Codec::FrameReport report;
  };
  std::deque<FrameNote> frame_notes_;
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
// file open at `out_fd` (named `name` in messages; the caller closes `out_fd`).
StreamResult EncodeStream(int in_fd, int out_fd, const char* name, const EncoderSettings& settings);

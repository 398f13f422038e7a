// MkvEncoder: the front of the encoder process. It takes the producer's messages, refuses what
// the file cannot hold, and passes each frame down: the route choice (FrameRouter), the codec
// and its workers (FramePipeline), the tracks and blocks (MkvTrackWriter); EncodeReport beside
// it hears of every block written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/zmbv_mkv/effort_control.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_route.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/pipeline.h"
#include "capture/zmbv_mkv/report.h"
#include "capture/zmbv_mkv/track_writer.h"

class MkvEncoder : public MessageHandler {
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
  // What waits in the ring behind the next frame (for --effort auto).
  void OnInputBacklog(uint64_t bytes_behind, uint64_t ring_bytes) override {
    input_behind_ = bytes_behind;
    ring_bytes_ = ring_bytes;
  }

  // Frames given their place in time so far.
  uint64_t frames_written() const { return tracks_.frames_written(); }
  // Audio sample frames written so far.
  uint64_t audio_samples() const { return tracks_.audio_samples(); }
  // True when a video or an audio track has been created.
  bool has_tracks() const { return tracks_.has_tracks(); }
  // False once a frame could not be compressed, the output took no more or a stop was asked.
  bool WantsMore() const override {
    return !pipeline_.failed() && !tracks_.output_failed() && !StopRequested();
  }
  // Writes the blocks the deflate workers have finished (called while the input pauses);
  // true while some still wait.
  bool WriteFinishedBlocks() { return pipeline_.WriteFinished(); }
  // Readable when the deflate workers finish a frame (-1 without workers); valid once begun.
  int FinishedBlocksFd() const { return pipeline_.FinishedFd(); }
  // Piece size of the deflate workers; takes effect when the encoding begins (tests).
  void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }
  // True when the video track has been created (a video frame arrived).
  bool has_video() const { return tracks_.has_video(); }

 private:
  // Sets up the tracks and the codec for the first frame.
  void BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp);
  // --effort auto, at each frame of `frame_bytes` as it came: notes the backlog and, at a key
  // frame, sets the effort of the interval it begins; makes `frame` a key frame when the
  // backlog asks for a step down at once.
  void AutoEffort(RoutedFrame* frame, uint64_t frame_bytes, uint32_t fps_fixed, double arrived);

  EncoderSettings settings_;
  MkvTrackWriter tracks_;
  FramePipeline pipeline_{tracks_};
  FrameRouter router_;
  EncodeReport report_;
  bool verbose_ = true;  // the per-frame and per-block lines are printed
  std::string path_;     // what the Matroska writer opened
  // Deflate threads, resolved when the encoding begins, and their piece size (0: default).
  int threads_ = 1;
  size_t piece_bytes_ = 0;
  // --effort auto: the ring's figures for the next frame (ring_bytes_ 0: not known), the
  // controller, and the key interval under way (known: every frame of it had its figures).
  uint64_t input_behind_ = 0, ring_bytes_ = 0;
  ArrivalClock arrivals_;
  double last_frame_end_ = 0;  // when the last frame left OnVideo (monotonic seconds)
  EffortState effort_state_;
  IntervalTracker interval_;
  bool interval_known_ = false;
  bool interval_begun_ = false;
};

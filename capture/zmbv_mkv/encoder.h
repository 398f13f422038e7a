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

#include "capture/zmbv_mkv/frame_route.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/pipeline.h"
#include "capture/zmbv_mkv/progress.h"
#include "capture/zmbv_mkv/track_writer.h"

class MkvEncoder : public MessageHandler, private BlockObserver {
 public:
  // Start of the encoding: tracks, counters, the Matroska writer for `path`.
  // Returns false (after a message) when the output cannot be created.
  bool Begin(const char* path, const char* display_name);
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
  // False once a frame could not be compressed: the encoding ends there.
  bool WantsMore() const override { return !pipeline_.failed(); }
  // Piece size of the deflate workers; takes effect when the encoding begins (tests).
  void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }
  // True when the video track has been created (a video frame arrived).
  bool has_video() const { return tracks_.has_video(); }

 private:
  // Sets up the tracks and the codec for the first frame.
  void BeginVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp);

  // The progress line and the statistics of each block written.
  void OnVideoBlock(uint64_t index, uint64_t timestamp_ns, uint64_t end_ns, size_t length, bool key,
                    const FrameNote& note) override;
  void OnAudioBlock(size_t length, uint64_t timestamp_ns) override;

  MkvTrackWriter tracks_;
  FramePipeline pipeline_{tracks_};
  FrameRouter router_;
  struct timeval start_time_ {};
  bool verbose_ = true;  // the per-frame and per-block lines are printed
  std::string path_;     // what the Matroska writer opened
  EncodeProgress progress_;
  // Deflate threads, resolved when the encoding begins, and their piece size (0: default).
  int threads_ = 1;
  size_t piece_bytes_ = 0;
};

// What EncodeStream did.
struct StreamResult {
  bool begun = false;      // the Matroska writer was created
  bool complete = false;   // the file was written and closed without a failure
  bool has_video = false;  // a video frame arrived
};

// The encoder process's work: encodes the messages read from `in_fd` into the
// file open at `out_fd` (named `name` in messages; the caller closes `out_fd`).
StreamResult EncodeStream(int in_fd, int out_fd, const char* name);

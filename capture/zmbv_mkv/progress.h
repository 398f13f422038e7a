// What the encoder process tells the user while it works and when it ends: the status line of
// the progress level, rewritten in place on a terminal, and the summary line of the
// progress and verbose levels.
#pragma once

#include <cstdint>
#include <string>

#include "capture/writer/log_level.h"

class EncodeProgress {
 public:
  // Starts the clock; `name` is the file the summary names. The status line is drawn in place
  // when standard error is a terminal, else printed once a second.
  void Start(const std::string& name, LogLevel level);
  // One video block written: its bytes, whether it is a key frame and was stored lossy, and
  // the end of the video so far in nanoseconds.
  void OnVideo(uint64_t bytes, bool key, bool lossy, uint64_t video_end_ns);
  // One audio block written: its bytes and the end of the audio so far in nanoseconds.
  void OnAudio(uint64_t bytes, uint64_t audio_end_ns);
  // The summary line, after the file is closed; `file_bytes` its size (0: the bytes counted).
  // None for a file without video frames, which is not kept.
  void Finish(uint64_t file_bytes);

  uint64_t frames() const { return frames_; }
  uint64_t lossy_frames() const { return lossy_; }

 private:
  // Seconds since Start.
  double Elapsed() const;
  // Draws the status line when it is due (or always, with `force`).
  void Draw(bool force);

  std::string name_;
  LogLevel level_ = LogLevel::kVerbose;
  bool terminal_ = false;
  bool drawn_ = false;  // a status line stands on the terminal without its line end
  double start_ = 0, last_draw_ = -1;
  uint64_t frames_ = 0, keys_ = 0, lossy_ = 0, bytes_ = 0, end_ns_ = 0;
};

// The status line for these figures (no line end): frames, frames per second, speed against
// real time, bytes so far, elapsed time, frames quantized.
std::string ProgressLine(uint64_t frames, double elapsed_s, uint64_t media_ns, uint64_t bytes,
                         uint64_t lossy);

// The summary line for these figures (no line end).
std::string SummaryLine(const std::string& name, uint64_t frames, uint64_t keys, uint64_t media_ns,
                        uint64_t bytes, uint64_t lossy, double elapsed_s);

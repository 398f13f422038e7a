// EncodeReport: what the encoder tells while it works and when it ends. It hears of every block
// the track writer writes and keeps the progress line, the per-frame statistics (--stats) and
// the verbose level's position lines; at the end it prints the summary.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/progress.h"
#include "capture/zmbv_mkv/track_writer.h"

class EncodeReport : public BlockObserver {
 public:
  // Starts the clocks; `name` is the file the summary names. With `effort_auto` the summary is
  // followed by the frames coded at each effort.
  void Start(const char* name, LogLevel level, bool effort_auto = false);
  // The file at `path` is closed and complete: the summary, with its size when it is a regular
  // file.
  void Finish(const std::string& path);

  void OnVideoBlock(uint64_t index, uint64_t timestamp_ns, uint64_t end_ns, size_t length, bool key,
                    const FrameNote& note) override;
  void OnAudioBlock(size_t length, uint64_t timestamp_ns) override;

 private:
  struct timeval start_time_ {};
  bool verbose_ = true;  // the per-block lines are printed
  LogLevel level_ = LogLevel::kProgress;
  bool effort_auto_ = false;
  // Frames written at efforts 0, 1 and 2, and the changes of effort from one to the next.
  uint64_t effort_frames_[3] = {0, 0, 0};
  uint64_t effort_changes_ = 0;
  int last_effort_ = -1;
  EncodeProgress progress_;
};

// The line after the summary of an --effort auto recording: frames coded at each effort and
// how often the effort changed.
std::string EffortLine(uint64_t at0, uint64_t at1, uint64_t at2, uint64_t changes);

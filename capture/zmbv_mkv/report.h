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
  // Starts the clocks; `name` is the file the summary names.
  void Start(const char* name, LogLevel level);
  // The file at `path` is closed and complete: the summary, with its size when it is a regular
  // file.
  void Finish(const std::string& path);

  void OnVideoBlock(uint64_t index, uint64_t timestamp_ns, uint64_t end_ns, size_t length, bool key,
                    const FrameNote& note) override;
  void OnAudioBlock(size_t length, uint64_t timestamp_ns) override;

 private:
  struct timeval start_time_ {};
  bool verbose_ = true;  // the per-block lines are printed
  EncodeProgress progress_;
};

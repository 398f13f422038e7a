// EncodeReport: the progress line, the statistics rows and the position lines of each block.
#include "capture/zmbv_mkv/report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "capture/zmbv_mkv/frame_stats.h"

void EncodeReport::Start(const char* name, LogLevel level) {
  gettimeofday(&start_time_, nullptr);
  verbose_ = level == LogLevel::kVerbose;
  progress_.Start(name, level);
}

void EncodeReport::Finish(const std::string& path) {
  // The summary counts the file's own size where it has one (not a pipe).
  struct stat st;
  const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  progress_.Finish(regular ? uint64_t(st.st_size) : 0);
}

void EncodeReport::OnVideoBlock(uint64_t n, uint64_t timestamp, uint64_t end_ns, size_t length,
                                bool keyframe, const FrameNote& note) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const bool lossy = std::strcmp(note.route, "quantized") == 0;
  progress_.OnVideo(length, keyframe, lossy, end_ns);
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

void EncodeReport::OnAudioBlock(size_t length, uint64_t timestamp) {
  progress_.OnAudio(length, timestamp);
  if (verbose_) std::fprintf(stderr, "AudioPos %g\n", double(timestamp * 1e-9L));
}

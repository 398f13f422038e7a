// EncodeReport: the progress line, the statistics rows and the position lines of each block.
#include "capture/zmbv_mkv/report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "capture/zmbv_mkv/frame_stats.h"

// Each block written is passed to the progress line; a video block also yields a statistics row
// and updates the effort counts, and at the verbose level either kind prints its position. Start
// must come first, since it sets the clock the average speed is measured from and clears the
// effort counts that Finish prints after the summary.
void EncodeReport::Start(const char* name, LogLevel level, bool effort_auto) {
  gettimeofday(&start_time_, nullptr);
  verbose_ = level == LogLevel::kVerbose;
  level_ = level;
  effort_auto_ = effort_auto;
  effort_frames_[0] = effort_frames_[1] = effort_frames_[2] = 0;
  effort_changes_ = 0;
  last_effort_ = -1;
  progress_.Start(name, level);
}

void EncodeReport::Finish(const std::string& path) {
  // The summary counts the file's own size where it has one (not a pipe).
  struct stat st;
  // A pipe or a failed stat passes 0, which makes the summary use the bytes counted block by
  // block.
  const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  progress_.Finish(regular ? uint64_t(st.st_size) : 0);
  // Beside the summary, where it is printed: what --effort auto chose. The --stats rows say it
  // frame by frame.
  if (effort_auto_ && level_ != LogLevel::kQuiet && progress_.frames() > 0)
    std::fprintf(
        stderr, "%s\n",
        EffortLine(effort_frames_[0], effort_frames_[1], effort_frames_[2], effort_changes_)
            .c_str());
}

std::string EffortLine(uint64_t at0, uint64_t at1, uint64_t at2, uint64_t changes) {
  // Four 20-digit numbers and the text come to 140 bytes with the terminator, so the line is never
  // cut.
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "tarnwick: effort auto: frames at effort 0/1/2: %llu/%llu/%llu, %llu change%s",
                static_cast<unsigned long long>(at0), static_cast<unsigned long long>(at1),
                static_cast<unsigned long long>(at2), static_cast<unsigned long long>(changes),
                changes == 1 ? "" : "s");
  return buf;
}

void EncodeReport::OnVideoBlock(uint64_t n, uint64_t timestamp, uint64_t end_ns, size_t length,
                                bool keyframe, const FrameNote& note) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The route's text is the only mark of a lossy frame, so this word must match the one the
  // encoder puts in the note.
  const bool lossy = std::strcmp(note.route, "quantized") == 0;
  progress_.OnVideo(length, keyframe, lossy, end_ns);
  FrameStatsRow row;
  // Indexes can skip: a frame the codec could not take advances the track writer's count without
  // reaching this call.
  row.index = n;
  row.timestamp_ns = timestamp;
  row.route = note.route;
  row.key = keyframe;
  // A negative size becomes 0 here, as the unsigned cast would turn it into a huge one.
  row.payload_bytes = uint64_t(note.report.payload_bytes > 0 ? note.report.payload_bytes : 0);
  row.compressed_bytes = length;
  row.raw_blocks = uint32_t(note.report.raw);
  row.copied_blocks = uint32_t(note.report.copied);
  row.offset_blocks = uint32_t(note.report.offset);
  row.encode_us = note.encode_us;
  row.effort = note.effort;
  WriteFrameStats(row);
  // The range test guards the array; a frame with another effort is in none of the three counts.
  if (note.effort >= 0 && note.effort <= 2) ++effort_frames_[note.effort];
  // The first frame is no change, because last_effort_ starts at -1. Efforts 1, 1, 2, 0 count two
  // changes.
  if (last_effort_ >= 0 && note.effort != last_effort_) ++effort_changes_;
  last_effort_ = note.effort;
  if (!verbose_) return;
  // Both times are in nanoseconds, like the timestamp: 2 s of work at video position 4 s prints a
  // speed of 0.5, and below 1 is faster than real time.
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

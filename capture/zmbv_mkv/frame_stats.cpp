#include "capture/zmbv_mkv/frame_stats.h"

#include <cerrno>
#include <cstring>

const char kFrameStatsHeader[] =
    "frame,timestamp_ms,route,key,payload_bytes,compressed_bytes,raw_blocks,copied_blocks,"
    "offset_blocks,encode_us,effort\n";

namespace {
// Process-wide: one statistics file per run, like the output file.
FILE* stats_file = nullptr;
}  // namespace

void SetFrameStatsFile(FILE* file) {
  stats_file = file;
  // Flushed at once: a line left in the buffer would be written again by every process that
  // is forked from this one.
  if (stats_file) {
    std::fputs(kFrameStatsHeader, stats_file);
    std::fflush(stats_file);
  }
}

FILE* FrameStatsFile() { return stats_file; }

void WriteFrameStats(const FrameStatsRow& r) {
  if (!stats_file) return;
  const int n = std::fprintf(
      stats_file, "%llu,%.3f,%s,%d,%llu,%llu,%u,%u,%u,%llu,%d\n",
      static_cast<unsigned long long>(r.index), double(r.timestamp_ns) / 1e6, r.route,
      r.key ? 1 : 0, static_cast<unsigned long long>(r.payload_bytes),
      static_cast<unsigned long long>(r.compressed_bytes), r.raw_blocks, r.copied_blocks,
      r.offset_blocks, static_cast<unsigned long long>(r.encode_us), r.effort);
  if (n < 0) {
    std::fprintf(stderr, "tarnwick: the statistics file cannot be written: %s\n",
                 std::strerror(errno));
    stats_file = nullptr;
  }
}

bool CloseFrameStats() {
  if (!stats_file) return true;
  const bool ok = std::fclose(stats_file) == 0;
  stats_file = nullptr;
  if (!ok) {
    std::fprintf(stderr, "tarnwick: the statistics file cannot be written: %s\n",
                 std::strerror(errno));
  }
  return ok;
}

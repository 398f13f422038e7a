/*
 * Keeps running totals for one encode and prints them to stderr, as a live status line while
 * frames arrive and as one summary at the end. Start clears the totals and sets the time that
 * elapsed seconds count from, so it comes before the other calls. OnVideo and OnAudio add to the
 * totals, but only a video frame can lead to a redraw. The text is built by functions that hold no
 * state.
 */
#include "capture/zmbv_mkv/progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Monotonic, so a change of the system's date does not disturb elapsed times; only differences
// between two readings mean anything.
double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Bytes for people: 1023 B, 12.3 KiB, 45.6 MiB, 7.89 GiB.
std::string Size(uint64_t bytes) {
  char buf[32];
  // The unit is picked before rounding, so 1048575 bytes still print as "1024.0 KiB".
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1u << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", double(bytes) / 1024);
  } else if (bytes < (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", double(bytes) / (1 << 30));
  }
  return buf;
}

// m:ss.cc, or h:mm:ss.cc from an hour on.
std::string Clock(double seconds) {
  // Rounding once, before the split, lets the carry reach the minutes: 59.996 s becomes 6000
  // hundredths and prints as 1:00.00. Seconds must not be negative.
  const uint64_t cs = uint64_t(seconds * 100 + 0.5);
  const uint64_t h = cs / 360000, m = cs / 6000 % 60, s = cs / 100 % 60, c = cs % 100;
  char buf[40];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s),
                  static_cast<unsigned long long>(c));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu.%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s), static_cast<unsigned long long>(c));
  }
  return buf;
}

}  // namespace

// The time shown is the elapsed time; media_ns enters only the speed, so 10 s of media coded in 5
// s gives 2.00x.
std::string ProgressLine(uint64_t frames, double elapsed_s, uint64_t media_ns, uint64_t bytes,
                         uint64_t lossy) {
  const double fps = elapsed_s > 0 ? double(frames) / elapsed_s : 0;
  const double speed = elapsed_s > 0 ? double(media_ns) * 1e-9 / elapsed_s : 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "frame=%llu fps=%.1f speed=%.2fx size=%s time=%s quantized=%llu",
                static_cast<unsigned long long>(frames), fps, speed, Size(bytes).c_str(),
                Clock(elapsed_s).c_str(), static_cast<unsigned long long>(lossy));
  return buf;
}

std::string SummaryLine(const std::string& name, uint64_t frames, uint64_t keys, uint64_t media_ns,
                        uint64_t bytes, uint64_t lossy, double elapsed_s) {
  const double media_s = double(media_ns) * 1e-9;
  const double speed = elapsed_s > 0 ? media_s / elapsed_s : 0;
  char lossy_text[64];
  if (lossy == 0) {
    std::snprintf(lossy_text, sizeof lossy_text, "all lossless");
  } else {
    std::snprintf(lossy_text, sizeof lossy_text, "%llu stored lossy (quantized)",
                  static_cast<unsigned long long>(lossy));
  }
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "tarnwick: %s: %llu frames (%llu key), %.3f s, %llu bytes, %s; encoded in %.2f s, "
                "%.2fx real time",
                name.c_str(), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(keys), media_s,
                static_cast<unsigned long long>(bytes), lossy_text, elapsed_s, speed);
  return buf;
}

void EncodeProgress::Start(const std::string& name, LogLevel level) {
  name_ = name;
  level_ = level;
  terminal_ = isatty(STDERR_FILENO) != 0;
  start_ = Now();
  // Negative means nothing drawn yet, which Draw tests for.
  last_draw_ = -1;
  drawn_ = false;
  frames_ = keys_ = lossy_ = bytes_ = end_ns_ = 0;
}

double EncodeProgress::Elapsed() const { return Now() - start_; }

void EncodeProgress::OnVideo(uint64_t bytes, bool key, bool lossy, uint64_t video_end_ns) {
  ++frames_;
  keys_ += key;
  lossy_ += lossy;
  bytes_ += bytes;
  // Keeps the furthest end seen on either track, so an earlier end never shortens the media time.
  if (video_end_ns > end_ns_) end_ns_ = video_end_ns;
  Draw(false);
}

void EncodeProgress::OnAudio(uint64_t bytes, uint64_t audio_end_ns) {
  bytes_ += bytes;
  if (audio_end_ns > end_ns_) end_ns_ = audio_end_ns;
}

void EncodeProgress::Draw(bool force) {
  if (level_ != LogLevel::kProgress) return;
  const double t = Elapsed();
  // A terminal is redrawn at most four times a second; a file or pipe gets a line a second.
  const double every = terminal_ ? 0.25 : 1.0;
  if (!force && last_draw_ >= 0 && t - last_draw_ < every) return;
  // The first line waits a full interval too: on a terminal, frames at 0.10, 0.26, 0.40 and 0.52 s
  // draw at 0.26 and 0.52.
  if (!force && last_draw_ < 0 && t < every) return;
  last_draw_ = t;
  const std::string line = ProgressLine(frames_, t, end_ns_, bytes_, lossy_);
  if (terminal_) {
    // Returns to the line's start and erases what a longer previous line would leave behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    drawn_ = true;
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

void EncodeProgress::Finish(uint64_t file_bytes) {
  // A file without a frame is not kept (and the producer says why): no summary of it.
  if (level_ == LogLevel::kQuiet || frames_ == 0) return;
  // Forced past the interval, so the live line ends on the final totals.
  if (level_ == LogLevel::kProgress && terminal_) Draw(true);
  // Without this line end the summary would continue on the live line.
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
  std::fprintf(stderr, "%s\n",
               SummaryLine(name_, frames_, keys_, end_ns_, file_bytes ? file_bytes : bytes_, lossy_,
                           Elapsed())
                   .c_str());
}

// The --effort auto controller: a function of the backlog seen over each key interval.
#include "capture/zmbv_mkv/effort_control.h"

#include <algorithm>

BacklogMarks MarksFor(uint64_t frame_bytes, uint64_t ring_bytes) {
  BacklogMarks m;
  if (frame_bytes == 0 || ring_bytes == 0) return m;
  const uint64_t frames = ring_bytes / frame_bytes;
  m.high = uint32_t(std::clamp<uint64_t>(frames / 4, 2, 8));
  m.urgent = uint32_t(std::max<uint64_t>(frames / 2, m.high + m.grow));
  return m;
}

EffortState NextEffort(const EffortState& state, const IntervalBacklog& b, const BacklogMarks& m) {
  EffortState s = state;
  const bool grew = b.at_end >= b.at_start + m.grow;
  const bool stays_high = b.at_end > m.high && b.at_end + m.grow > b.at_start;
  if (grew || stays_high) {
    s.effort = std::max(EffortState::kLowest, s.effort - 1);
    s.room_intervals = 0;
    // The step up that began this interval was one too many for this machine: wait longer
    // before the next try.
    if (state.stepped_up) s.patience = std::min(EffortState::kMaxPatience, s.patience * 2);
    s.stepped_up = false;
    return s;
  }
  // Not behind: a step up that began this interval held.
  if (state.stepped_up) s.patience = 1;
  s.stepped_up = false;
  // Catching up counts as room only when it was done in the first half, so that most of the
  // interval ran with nothing waiting.
  const bool caught_up = b.settled_at != IntervalBacklog::kNever &&
                         uint64_t(b.settled_at) * 2 <= b.frames && b.settled_peak <= m.low;
  if (b.peak > m.low && !caught_up) {
    s.room_intervals = 0;
    return s;
  }
  ++s.room_intervals;
  if (s.room_intervals >= s.patience && s.effort < EffortState::kHighest) {
    ++s.effort;
    s.room_intervals = 0;
    s.stepped_up = true;
  }
  return s;
}

void IntervalTracker::Begin(uint32_t now, uint32_t low) {
  b_ = IntervalBacklog{};
  b_.at_start = b_.at_end = b_.peak = now;
  low_ = low;
}

void IntervalTracker::Add(uint32_t now) {
  ++b_.frames;
  b_.at_end = now;
  b_.peak = std::max(b_.peak, now);
  if (b_.settled_at == IntervalBacklog::kNever) {
    if (now > low_) return;
    b_.settled_at = b_.frames;
  }
  b_.settled_peak = std::max(b_.settled_peak, now);
}

bool UrgentStepDown(const EffortState& state, uint32_t at_start, uint32_t now,
                    const BacklogMarks& m) {
  return m.urgent != 0 && state.effort > EffortState::kLowest && now > m.urgent &&
         now >= at_start + m.grow;
}

uint32_t ArrivalClock::Late(double now, double idle, double fps) {
  if (!(fps > 0)) return 0;
  double raw = 0;
  if (!started_ || idle > kPauseFrames / fps) {
    started_ = true;
    start_ = now;
    frames_ = 0;
    base_ = 0;
  } else {
    ++frames_;
    raw = (now - start_) * fps - double(frames_);
  }
  least_ = any_ ? std::min(least_, raw) : raw;
  any_ = true;
  const double late = raw - base_;
  return late >= 1 ? uint32_t(std::min(late, 1e9)) : 0;
}

void ArrivalClock::NewInterval() {
  if (any_) base_ = least_;
  any_ = false;
}

std::vector<int> EffortsOf(const std::vector<IntervalBacklog>& intervals,
                           const BacklogMarks& marks) {
  EffortState s;
  std::vector<int> efforts{s.effort};
  for (const IntervalBacklog& b : intervals) {
    s = NextEffort(s, b, marks);
    efforts.push_back(s.effort);
  }
  return efforts;
}

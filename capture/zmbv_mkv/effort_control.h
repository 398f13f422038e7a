// --effort auto: the effort of each key interval, chosen from how far the encoder has fallen
// behind its input, so that a live recording keeps up on any machine.
//
// The rule. The effort changes only at a key frame, so every key interval is coded at one
// effort (each effort writes the same format; a decoder sees nothing of it). The encoder
// counts, at every frame, the frames waiting behind it: those the producer has put into the
// shared ring after it, and those still with the deflate workers. At each key frame the
// interval that ends there is judged:
// - behind: the backlog grew by `grow` frames or more over the interval, or it stands above
//   `high` and did not fall by `grow` frames: one effort down (not below 0);
// - room: the backlog never went above `low` at any frame of the interval, or it began the
//   interval above `low`, came down to `low` within the interval's first half and never went
//   above it again (an encoder catching up, faster than its source, after a step down or a
//   pause): counts towards one effort up (not above 2);
// - neither: the effort stays.
// Between `low` and `high` nothing moves, so a backlog that hovers there does not flap. A step
// up is taken after `patience` intervals with room in a row, 1 at the start; a step up whose
// next interval is behind doubles the patience (at most kMaxPatience), one that holds sets it
// back to 1. So a machine where effort 2 cannot keep up tries it ever more rarely.
// Between key frames, a backlog that grew past `urgent` (half the ring, where the producer is
// about to wait) and by `grow` since the interval began makes the frame a key frame at once,
// ending the interval there as behind: one interval at an effort too slow for the machine
// would otherwise stop the producer for most of it.
// What waits upstream of the ring (in the source's pipe, or a producer that gets no time to
// fill the ring because the encoder takes the cores) is not seen there; it shows as frames
// coming later than their time. So the backlog is also the number of frame times by which
// the frame at hand is late against real time (ArrivalClock), and the larger of the two is
// what the rule above judges. Lateness counts from the least lateness of the interval before
// (so a source a little slower than its stated rate drifts by less than `grow` per interval
// and is forgiven at each key frame), and a frame the encoder waited for more than
// kPauseFrames frame times (a pause of the source) starts the clock again. A producer the
// encoder leaves no time (two busy cores) makes the encoder wait too, but about a frame time:
// its frames keep falling behind.
// The first interval runs at effort 1, the default. What the encoder writes then depends on
// how fast it ran: the bytes of a recording at --effort auto are not repeatable.
#pragma once

#include <cstdint>
#include <vector>

// The marks, in frames.
struct BacklogMarks {
  uint32_t low = 1;
  uint32_t high = 8;
  uint32_t grow = 2;
  uint32_t urgent = 0;  // 0: never (the ring's size is not known)
};

// The marks for frames of `frame_bytes` given through a ring of `ring_bytes` (0: no ring).
// low 1: one frame may wait (a frame deflating on the workers while the next arrives, or two
// frames of a live source arriving together, is no sign of falling behind). high: a quarter of
// the frames the ring holds, between 2 and 8: 8 frames are 133 ms at 60 fps, a delay no one
// watching notices, and a quarter leaves most of the ring for the catching up. grow 2: more than
// the jitter of one frame. urgent: half the ring (at least high + grow).
BacklogMarks MarksFor(uint64_t frame_bytes, uint64_t ring_bytes);

// The backlog seen over one key interval: when it began (at its key frame), at the key frame
// that ends it, and the most at any frame of it (both ends included). `frames`: the frames after
// the one that began it; `settled_at`: the first of those (1 = the next) where the backlog was
// at `low` or below, and `settled_peak` the most from there on (kNever: it never came down).
struct IntervalBacklog {
  static constexpr uint32_t kNever = UINT32_MAX;
  uint32_t at_start = 0, at_end = 0, peak = 0;
  uint32_t frames = 0, settled_at = kNever, settled_peak = 0;
};

// Gathers an IntervalBacklog frame by frame.
class IntervalTracker {
 public:
  // The key frame that begins an interval, with the backlog then and the low mark.
  void Begin(uint32_t now, uint32_t low);
  // Each later frame of it, the key frame that ends it included.
  void Add(uint32_t now);
  const IntervalBacklog& Backlog() const { return b_; }

 private:
  IntervalBacklog b_;
  uint32_t low_ = 1;
};

// The controller between key frames.
struct EffortState {
  static constexpr int kLowest = 0, kHighest = 2, kStart = 1;
  static constexpr uint32_t kMaxPatience = 8;
  int effort = kStart;
  uint32_t room_intervals = 0;  // intervals with room in a row
  uint32_t patience = 1;        // intervals with room that a step up waits for
  bool stepped_up = false;      // the last interval began with a step up
};

// The state for the interval after `interval`, which ran with `state`.
EffortState NextEffort(const EffortState& state, const IntervalBacklog& interval,
                       const BacklogMarks& marks);

// True when the backlog `now`, in an interval that began at `at_start`, should end the interval
// at once (a key frame made for it) with a step down.
bool UrgentStepDown(const EffortState& state, uint32_t at_start, uint32_t now,
                    const BacklogMarks& marks);

// Frames late against real time: frame k after the clock's start is due k frame times after
// the frame that started it; lateness counts from the least of the interval before.
class ArrivalClock {
 public:
  static constexpr double kPauseFrames = 4;
  // A frame arrives `now` seconds (any fixed origin), `idle` seconds after the encoder finished
  // the one before (the time it waited for it), at `fps` frames per second (0: unknown, nothing
  // is late). Returns the whole frame times it is late (0 when early or on time).
  uint32_t Late(double now, double idle, double fps);
  // A key frame: the interval that begins there counts from the least lateness of the one that
  // ended (or, with no frame in it, keeps its base).
  void NewInterval();

 private:
  bool started_ = false;
  double start_ = 0;     // arrival of the frame that started the clock
  uint64_t frames_ = 0;  // frames since that one
  double base_ = 0;      // lateness that counts as none
  double least_ = 0;     // least lateness of this interval so far
  bool any_ = false;     // a frame arrived in this interval
};

// The efforts of a run of intervals: the first runs at the start effort, each next one at what
// NextEffort gives; one effort per interval and one more for the interval after the last.
std::vector<int> EffortsOf(const std::vector<IntervalBacklog>& intervals,
                           const BacklogMarks& marks);

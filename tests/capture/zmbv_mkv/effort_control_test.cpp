// The --effort auto controller: sequences of key intervals' backlogs against the efforts they
// lead to, and the marks it is given.
#include "capture/zmbv_mkv/effort_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* what;
  std::vector<IntervalBacklog> intervals;  // {at_start, at_end, peak}
  std::vector<int> efforts;                // the first interval's, then after each
};

// Marks as for a ring far larger than the frames: low 1, high 8, grow 2.
const BacklogMarks kMarks = MarksFor(100, 100000);

constexpr uint32_t kNever = IntervalBacklog::kNever;
constexpr IntervalBacklog kRoom{0, 0, 1};
constexpr IntervalBacklog kGrew{0, 5, 5};
constexpr IntervalBacklog kHovers{3, 3, 4};  // above low, below high, steady

TEST(EffortControl, StepsFollowTheBacklog) {
  const std::vector<Case> cases = {
      {"room climbs one effort per interval to 2 and no further",
       {kRoom, kRoom, kRoom, kRoom},
       {1, 2, 2, 2, 2}},
      {"a growing backlog steps down one effort per interval to 0 and no further",
       {kGrew, kGrew, kGrew},
       {1, 0, 0, 0}},
      {"grew by exactly the grow mark: down", {{1, 3, 3}}, {1, 0}},
      {"grew by one frame, below the high mark: stays", {{1, 2, 2}}, {1, 1}},
      {"above the high mark and not falling: down", {{9, 9, 10}}, {1, 0}},
      {"above the high mark, one frame less (jitter): down", {{10, 9, 10}}, {1, 0}},
      {"above the high mark but falling by the grow mark: stays (catching up)",
       {{12, 10, 12}},
       {1, 1}},
      {"a peak of 2 frames in the interval is no room, though both ends are 0",
       {{0, 0, 2}},
       {1, 1}},
      {"hovering between the marks never moves",
       {kHovers, kHovers, kHovers, kHovers},
       {1, 1, 1, 1, 1}},
      {"room, hover, room: each interval with room counts from the last without",
       {kRoom, kHovers, kRoom},
       {1, 2, 2, 2}},
      // {at_start, at_end, peak, frames, settled_at, settled_peak}
      {"began 15 behind, caught up within the first half and stayed there: room",
       {{15, 0, 15, 228, 40, 1}},
       {1, 2}},
      {"caught up exactly at the half: room", {{15, 0, 15, 200, 100, 0}}, {1, 2}},
      {"caught up only in the second half: no room", {{15, 0, 15, 200, 101, 0}}, {1, 1}},
      {"caught up, then 2 frames waited again: no room", {{15, 0, 15, 200, 40, 2}}, {1, 1}},
      {"came down below high but never to low: no room", {{15, 3, 15, 200, kNever, 0}}, {1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(EffortsOf(c.intervals, kMarks), c.efforts) << c.what;
}

// The tracker's figures over a run of frames: the ends, the peak, and where the backlog first came
// down to the low mark and the most after that.
TEST(EffortControl, TrackerSeesTheCatchingUp) {
  struct T {
    const char* what;
    uint32_t begin;
    std::vector<uint32_t> frames;
    IntervalBacklog want;
  };
  const std::vector<T> cases = {
      {"flat from the start", 0, {1, 0, 1}, {0, 1, 1, 3, 1, 1}},
      {"falls, settles, a bump of 2", 9, {6, 3, 1, 0, 2, 0}, {9, 0, 9, 6, 3, 2}},
      {"never at the low mark", 9, {5, 4, 3}, {9, 3, 9, 3, kNever, 0}},
      {"a key frame right after the one that began", 4, {}, {4, 4, 4, 0, kNever, 0}},
  };
  for (const T& c : cases) {
    IntervalTracker t;
    t.Begin(c.begin, 1);
    for (uint32_t now : c.frames) t.Add(now);
    const IntervalBacklog& b = t.Backlog();
    EXPECT_EQ((std::vector<uint32_t>{b.at_start, b.at_end, b.peak, b.frames, b.settled_at,
                                     b.settled_peak}),
              (std::vector<uint32_t>{c.want.at_start, c.want.at_end, c.want.peak, c.want.frames,
                                     c.want.settled_at, c.want.settled_peak}))
        << c.what;
  }
  // Begin starts afresh.
  IntervalTracker t;
  t.Begin(0, 1);
  t.Add(5);
  t.Begin(3, 1);
  EXPECT_EQ(t.Backlog().peak, 3u);
  EXPECT_EQ(t.Backlog().frames, 0u);
}

// A machine where effort 2 cannot keep up but 1 can: every failed try at 2 doubles the room
// intervals the next try waits for, up to the most; one that holds sets the wait back.
TEST(EffortControl, FailedStepsUpWaitLongerEachTime) {
  std::vector<IntervalBacklog> run;
  std::vector<int> want{1};
  auto add = [&](IntervalBacklog b, int effort) {
    run.push_back(b);
    want.push_back(effort);
  };
  add(kRoom, 2);  // first try at once
  add(kGrew, 1);  // too slow: patience 2
  add(kRoom, 1);
  add(kRoom, 2);  // second try after 2
  add(kGrew, 1);  // patience 4
  for (int i = 0; i < 3; ++i) add(kRoom, 1);
  add(kRoom, 2);  // third try after 4
  add(kGrew, 1);  // patience 8
  for (int i = 0; i < 7; ++i) add(kRoom, 1);
  add(kRoom, 2);  // after 8
  add(kGrew, 1);  // stays 8, the most
  for (int i = 0; i < 7; ++i) add(kRoom, 1);
  add(kRoom, 2);
  add(kHovers, 2);  // this time it held: the wait is back to 1
  add(kGrew, 1);    // a later slowdown is not a failed try: the wait stays 1
  add(kRoom, 2);
  EXPECT_EQ(EffortsOf(run, kMarks), want);
}

TEST(EffortControl, StepsDownFromTheTopAndUpFromTheBottom) {
  EffortState top;
  top.effort = 2;
  EXPECT_EQ(NextEffort(top, kGrew, kMarks).effort, 1);
  EXPECT_EQ(NextEffort(top, kRoom, kMarks).effort, 2);
  EffortState bottom;
  bottom.effort = 0;
  EXPECT_EQ(NextEffort(bottom, kRoom, kMarks).effort, 1);
  EXPECT_EQ(NextEffort(bottom, kGrew, kMarks).effort, 0);
}

// High mark a quarter of the frames the ring holds, within 2..8; urgent half the ring, at
// least high + grow; no ring: no urgent step.
TEST(EffortControl, MarksFollowTheRing) {
  struct M {
    uint64_t frame, ring;
    uint32_t high, urgent;
  };
  for (const M& m : std::vector<M>{{100, 100000, 8, 500},
                                   {1000, 24000, 6, 12},
                                   {1000, 6000, 2, 4},
                                   {1000, 1000, 2, 4},
                                   {1000, 0, 8, 0}}) {
    const BacklogMarks b = MarksFor(m.frame, m.ring);
    EXPECT_EQ(b.high, m.high) << m.frame << " in " << m.ring;
    EXPECT_EQ(b.urgent, m.urgent) << m.frame << " in " << m.ring;
    EXPECT_EQ(b.low, 1u);
    EXPECT_EQ(b.grow, 2u);
  }
}

TEST(EffortControl, UrgentStepOnlyWhenTheRingFillsUpNow) {
  const BacklogMarks m = MarksFor(1000, 24000);  // urgent 12
  EffortState s;
  EXPECT_TRUE(UrgentStepDown(s, 0, 13, m));
  EXPECT_FALSE(UrgentStepDown(s, 0, 12, m)) << "at the mark, not past it";
  EXPECT_FALSE(UrgentStepDown(s, 12, 13, m)) << "full since the interval began: no new step";
  s.effort = 0;
  EXPECT_FALSE(UrgentStepDown(s, 0, 20, m)) << "nothing below effort 0";
  s.effort = 2;
  EXPECT_FALSE(UrgentStepDown(s, 0, 20, MarksFor(1000, 0))) << "no ring, no urgent mark";
  // The interval an urgent step ends is judged behind.
  EXPECT_EQ(NextEffort(s, {0, 13, 13}, m).effort, 1);
}

// Frames late against real time, at 10 fps: on time, early, late by a growing amount, the
// clock started again by a pause, and a slow drift forgiven at each key frame.
TEST(EffortControl, ArrivalClockCountsFramesLate) {
  struct Arrival {
    double now, idle;
    uint32_t late;
    bool key_before = false;  // a key frame begins a new interval before this arrival
  };
  const struct {
    const char* what;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"on time", {{0, 0, 0}, {0.1, 0.02, 0}, {0.2, 0.02, 0}, {0.3, 0.02, 0}}},
      {"early (a file, faster than real time)", {{0, 0, 0}, {0.01, 0, 0}, {0.02, 0, 0}}},
      {"each frame 0.15 s after the last: half a frame more late each time, though the encoder "
       "waited a frame time for each (a producer it leaves no time)",
       {{0, 0, 0}, {0.15, 0.1, 0}, {0.3, 0.1, 1}, {0.45, 0.1, 1}, {0.6, 0.1, 2}}},
      {"a pause (waited over 4 frame times) starts the clock again",
       {{0, 0, 0}, {0.3, 0.01, 2}, {1.3, 0.9, 0}, {1.45, 0.01, 0}, {1.75, 0.01, 2}}},
      {"a key frame forgives the lateness the interval before had all along",
       {{0, 0, 0},
        {0.3, 0.01, 2},
        {0.4, 0.01, 2, true},
        {0.5, 0.01, 2},
        {0.6, 0.01, 0, true},
        {0.8, 0.01, 1}}},
      {"but not lateness that grew during it",
       {{0, 0, 0}, {0.1, 0.01, 0}, {0.5, 0.01, 3}, {0.6, 0.01, 3, true}, {0.9, 0.01, 5}}},
  };
  for (const auto& c : cases) {
    ArrivalClock clock;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      if (c.arrivals[i].key_before) clock.NewInterval();
      EXPECT_EQ(clock.Late(c.arrivals[i].now, c.arrivals[i].idle, 10), c.arrivals[i].late)
          << c.what << ", arrival " << i;
    }
  }
  ArrivalClock unknown;
  EXPECT_EQ(unknown.Late(0, 0, 0), 0u);
  EXPECT_EQ(unknown.Late(5, 0, 0), 0u) << "no rate: nothing is late";
}

}  // namespace

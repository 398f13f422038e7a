// --effort auto end to end: a slow live source (frames through a FIFO with a pause between
// them) lets the encoder climb to effort 2, a flooded input makes it step down; the effort
// changes only at key frames, the summary counts what the --stats rows say, and every file
// decodes to exactly the frames given. The direction is asserted, not the frame counts: those
// depend on how busy the machine is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

constexpr uint32_t kBpp = 16;  // stored as 16-bit true colour with -q 0, decoded as rgb565le

struct Row {
  bool key;
  int effort;
};

// The key flag and effort of every --stats row.
std::vector<Row> StatsRows(const std::string& csv_path) {
  std::string csv;
  std::vector<Row> rows;
  if (!twtest::ReadFile(csv_path, &csv)) return rows;
  const auto lines = twtest::Lines(csv);
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long index, payload, compressed, raw, copied, offset, us;
    double ms;
    char route[16];
    int key, effort;
    if (std::sscanf(lines[i].c_str(), "%llu,%lf,%15[a-z],%d,%llu,%llu,%llu,%llu,%llu,%llu,%d",
                    &index, &ms, route, &key, &payload, &compressed, &raw, &copied, &offset, &us,
                    &effort) != 11) {
      ADD_FAILURE() << "row " << i << ": " << lines[i];
      break;
    }
    rows.push_back({key == 1, effort});
  }
  return rows;
}

class EffortAuto : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    ASSERT_FALSE(dir_.path().empty());
  }

  // Checks what every run must show: one row per frame, starting at effort 1, efforts within
  // 0..2 that change by one step and only at the key frames of the schedule (every `keyint`th:
  // these runs never fill half the ring, so no key frame is made early for a step), the
  // summary's counts those of the rows, and the frames decoding to `clip`. Returns the rows.
  std::vector<Row> CheckRun(const std::string& mkv, const std::string& csv, const std::string& err,
                            const std::vector<unsigned char>& clip, size_t frames, size_t keyint) {
    const std::vector<Row> rows = StatsRows(csv);
    EXPECT_EQ(rows.size(), frames);
    if (rows.empty()) return rows;
    EXPECT_EQ(rows[0].effort, 1) << "the first key interval runs at the default effort";
    unsigned long long at[3] = {0, 0, 0}, changes = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_GE(rows[i].effort, 0);
      EXPECT_LE(rows[i].effort, 2);
      if (rows[i].effort >= 0 && rows[i].effort <= 2) ++at[rows[i].effort];
      if (i > 0 && rows[i].effort != rows[i - 1].effort) {
        ++changes;
        EXPECT_TRUE(rows[i].key && i % keyint == 0)
            << "effort changed at frame " << i << ", not a key frame of the schedule";
        EXPECT_EQ(std::abs(rows[i].effort - rows[i - 1].effort), 1) << "frame " << i;
      }
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "tarnwick: effort auto: frames at effort 0/1/2: %llu/%llu/%llu, %llu change%s\n",
                  at[0], at[1], at[2], changes, changes == 1 ? "" : "s");
    EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
    std::string decoded;
    EXPECT_TRUE(twtest::DecodeVideo(mkv, "rgb565le", &decoded));
    EXPECT_TRUE(decoded == std::string(clip.begin(), clip.end())) << "not the frames given";
    return rows;
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  twtest::ScratchDir dir_{"effort-auto"};
};

// Frames of 64 x 48 pixels every 40 ms: even effort 2 codes one in a few milliseconds, so no
// frame waits and each key interval (5 frames) steps up until effort 2. At a stated 10 fps the
// frames come ahead of their time, however slow the feeding: none is late against real time.
TEST_P(EffortAuto, SlowLiveSourceClimbsToEffortTwo) {
  constexpr uint32_t kW = 64, kH = 48, kFrames = 30;
  const auto clip = twtest::MovingClip(kBpp, kW, kH, kFrames);
  const std::string raw = Path("in.raw"), fifo = Path("in.fifo"), mkv = Path("live.mkv"),
                    csv = Path("live.csv"), err_path = Path("live.err");
  ASSERT_TRUE(twtest::WriteFile(raw, clip.data(), clip.size()));
  ASSERT_EQ(twtest::Run("mkfifo '" + fifo + "'"), 0);
  const size_t frame_bytes = size_t(kW) * kH * 2;
  // The feeder writes one frame at a time, then pauses; it gives up after a minute should
  // the encoder never open the FIFO.
  const std::string feed = "timeout 60 sh -c 'i=0; while [ $i -lt " + std::to_string(kFrames) +
                           " ]; do dd if=\"" + raw + "\" bs=" + std::to_string(frame_bytes) +
                           " skip=$i count=1 status=none; sleep 0.04; i=$((i+1)); done' > '" +
                           fifo + "'";
  const int st = twtest::Run("{ " + feed + " & } ; " + twtest::TarnwickBin() +
                             " -x 64 -y 48 -b 16 --fps 10 -q 0 -e auto --keyint 5 --threads " +
                             GetParam() + " --stats '" + csv + "' -i '" + fifo + "' -o '" + mkv +
                             "' 2>'" + err_path + "'; s=$?; wait; exit $s");
  std::string err;
  twtest::ReadFile(err_path, &err);
  ASSERT_EQ(st, 0) << err;
  const std::vector<Row> rows = CheckRun(mkv, csv, err, clip, kFrames, 5);
  bool reached_two = false;
  for (const Row& r : rows) reached_two = reached_two || r.effort == 2;
  EXPECT_TRUE(reached_two) << "never climbed to effort 2:\n" << err;
}

// A flood: after the first frame the rest of the clip comes at once, far faster than effort 1
// codes it, so the backlog grows over the first key interval and the effort steps down. The
// first frame comes alone (a second before the rest), so the interval starts with nothing
// waiting however late the encoder starts; a clip already whole in the ring at its first frame
// would only fall.
TEST_P(EffortAuto, FloodedInputStepsDown) {
  constexpr uint32_t kW = 320, kH = 240, kFrames = 60;
  const auto clip = twtest::MovingClip(kBpp, kW, kH, kFrames);
  const std::string raw = Path("flood.raw"), fifo = Path("flood.fifo"), mkv = Path("flood.mkv"),
                    csv = Path("flood.csv"), err_path = Path("flood.err");
  ASSERT_TRUE(twtest::WriteFile(raw, clip.data(), clip.size()));
  ASSERT_EQ(twtest::Run("mkfifo '" + fifo + "'"), 0);
  const std::string frame_bytes = std::to_string(size_t(kW) * kH * 2);
  const std::string feed = "timeout 60 sh -c 'dd if=\"" + raw + "\" bs=" + frame_bytes +
                           " count=1 status=none; sleep 1; dd if=\"" + raw +
                           "\" bs=" + frame_bytes + " skip=1 status=none' > '" + fifo + "'";
  const int st =
      twtest::Run("{ " + feed + " & } ; " + twtest::TarnwickBin() +
                  " -x 320 -y 240 -b 16 --fps 60 -q 0 -e auto --keyint 10 --verbose --threads " +
                  GetParam() + " --stats '" + csv + "' -i '" + fifo + "' -o '" + mkv + "' 2>'" +
                  err_path + "'; s=$?; wait; exit $s");
  std::string err;
  twtest::ReadFile(err_path, &err);
  ASSERT_EQ(st, 0) << err;
  const std::vector<Row> rows = CheckRun(mkv, csv, err, clip, kFrames, 10);
  int first_change = -1;
  for (size_t i = 1; i < rows.size() && first_change < 0; ++i)
    if (rows[i].effort != rows[i - 1].effort) first_change = rows[i].effort;
  EXPECT_EQ(first_change, 0) << "the first change is a step down to effort 0:\n" << err;
  // --verbose: a line for each key frame of the schedule after the first, with the effort from
  // there on.
  size_t lines = 0, said = 0;
  for (const std::string& line : twtest::Lines(err)) {
    if (line.rfind("Effort auto at a key frame: ", 0) != 0) continue;
    const size_t at = lines++ * 10 + 10;
    if (at < rows.size() && line.find("; effort " + std::to_string(rows[at].effort) +
                                      " from here") != std::string::npos)
      ++said;
  }
  EXPECT_EQ(lines, kFrames / 10 - 1) << err;
  EXPECT_EQ(said, lines) << "each line names the effort of the interval it begins:\n" << err;
}

// One thread (one deflate stream, the codec's own engine) and four (pieces on workers, whose
// engine changes with the effort).
INSTANTIATE_TEST_SUITE_P(Threads, EffortAuto, ::testing::Values("1", "4"),
                         [](const auto& info) { return std::string("threads") + info.param; });

}  // namespace

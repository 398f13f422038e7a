// The settings a host program gives through its environment reach the file: the example host
// records with TARNWICK_KEYINT and TARNWICK_ASPECT, and ffprobe reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(HostSettings, KeyIntervalAndAspectFromTheEnvironment) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir scratch("host-settings");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  // slackwell is found on PATH, the build folder first.
  const std::string host = "PATH=" + Quote(twtest::BuildDir()) + ":\"$PATH\" " +
                           twtest::BuildDir() + "/examples/capture_host -f 60";
  const struct {
    const char* env;
    int keyint;       // 0: the fixed schedule
    const char* dar;  // display aspect ratio as ffprobe reports it
  } cases[] = {{"TARNWICK_KEYINT=10 TARNWICK_ASPECT=16:9", 10, "16:9"},
               {"TARNWICK_KEYINT= TARNWICK_ASPECT=", 0, "8:7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const std::string mkv = dir + "/host.mkv";
    std::string log;
    ASSERT_EQ(twtest::Run(
                  "cd " + Quote(dir) + " && " + c.env + " " + host + " MKV:" + mkv + " 2>&1", &log),
              0)
        << log;
    std::string dar, flags;
    twtest::Run(
        "ffprobe -v error -select_streams v -show_entries stream=display_aspect_ratio "
        "-of csv=p=0 " +
            Quote(mkv),
        &dar);
    EXPECT_EQ(dar, std::string(c.dar) + "\n");
    twtest::Run(
        "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + Quote(mkv),
        &flags);
    const auto lines = twtest::Lines(flags);
    size_t n = 0, last = 0, longest = 0, keys = 0;
    for (const auto& line : lines) {
      if (line.empty()) continue;
      if (line[0] == 'K') {
        longest = std::max(longest, n - last);
        last = n;
        ++keys;
      }
      ++n;
    }
    EXPECT_EQ(n, 60u);
    longest = std::max(longest, n - last);
    if (c.keyint) {
      EXPECT_LE(longest, size_t(c.keyint));
    } else {
      EXPECT_GT(longest, 10u);  // 0 and then not before 60
    }
  }
}

}  // namespace

// The benches' scratch files: by default in a folder of each run's own under TMPDIR, removed at
// the end, so that two runs at once (two people measuring on one machine) never write each
// other's files and nothing is left behind.
#include <gtest/gtest.h>

#include <string>

#include "support/tools.h"

namespace {

// The entries left in `dir` ("" when it is empty).
std::string Listing(const std::string& dir) {
  std::string out;
  twtest::Run("ls -A '" + dir + "'", &out);
  return out;
}

// Two bench/same-bytes runs at once, with no --work: each has its own clips and files (one
// folder for both let them overwrite each other's a.mkv and b.mkv, which read as DIFFs), and
// neither leaves anything in TMPDIR.
TEST(BenchScratch, SameBytesRunsAtOnceKeepApartAndLeaveNothing) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir tmp("bench-same"), logs("bench-same-logs");
  ASSERT_FALSE(tmp.path().empty() || logs.path().empty());
  const std::string build = twtest::BuildDir();
  const std::string run = "TMPDIR='" + tmp.path() + "' '" + twtest::SourceDir() +
                          "/bench/same-bytes' '" + build + "' '" + build + "' --frames 3";
  std::string out;
  const int status =
      twtest::Run("{ " + run + " >'" + logs.Path("one.txt") + "' 2>&1 & " + run + " >'" +
                      logs.Path("two.txt") + "' 2>&1; b=$?; wait $!; " + "a=$?; echo $a $b; }",
                  &out);
  std::string one, two;
  twtest::ReadFile(logs.Path("one.txt"), &one);
  twtest::ReadFile(logs.Path("two.txt"), &two);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, "0 0\n") << one << two;
  for (const std::string* text : {&one, &two}) {
    size_t same = 0;
    for (const std::string& line : twtest::Lines(*text)) same += line.rfind("same  ", 0) == 0;
    EXPECT_EQ(same, 30u) << *text;  // 6 clips at 5 settings, none DIFF
  }
  EXPECT_EQ(Listing(tmp.path()), "") << "left in TMPDIR";
}

#ifdef TW_BENCH_BUILT
// mkv_bench's default file is in a folder it makes under TMPDIR: a TMPDIR where no folder can
// be made stops it at once, naming that place (a fixed /tmp name would be written instead).
TEST(BenchScratch, MkvBenchWritesUnderItsOwnFolderInTmpdir) {
  const twtest::ScratchDir tmp("bench-mkv");
  ASSERT_FALSE(tmp.path().empty());
  std::string out;
  const int status = twtest::Run("TMPDIR='" + tmp.path() + "/none' timeout 60 '" +
                                     twtest::BuildDir() + "/bench/mkv_bench' 2>&1",
                                 &out);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "mkv_bench: cannot make a folder in " + tmp.path() +
                     "/none: No such file or directory\n");
  EXPECT_EQ(Listing(tmp.path()), "");
}
#endif

}  // namespace

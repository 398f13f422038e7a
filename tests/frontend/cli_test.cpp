// The tarnwick program's command line, run as a user runs it.
#include <gtest/gtest.h>
#include <tarnwick/tarnwick_api.h>
#include <zlib.h>

#include <string>

#include "support/tools.h"

namespace {

// The tests put this path unquoted at the front of shell command lines, so the build directory's
// path must hold no spaces or shell characters.
std::string Tarnwick() { return twtest::BuildDir() + "/tarnwick"; }

TEST(Cli, HelpTextIsExact) {
  std::string out, golden;
  ASSERT_TRUE(twtest::ReadFile(twtest::SourceDir() + "/tests/frontend/help.golden", &golden));
  // Options stand on both sides of --help to show that it wins wherever it comes. Standard error
  // is dropped, so out holds standard output alone.
  EXPECT_EQ(twtest::Run(Tarnwick() + " -x 3 --help -y 2 2>/dev/null", &out), 0);
  // The original text byte for byte, then the options added since.
  ASSERT_GE(out.size(), golden.size());
  EXPECT_EQ(out.substr(0, golden.size()), golden);
  const std::string added = out.substr(golden.size());
  // Most entries begin with a newline, so the option has to start its own line. The search covers
  // only the text after the golden part; a match inside the golden part does not count.
  for (const char* line :
       {"\n --threads <n>  ", "\n --effort, -e <n>  ", "\n --audio-codec <pcm|flac>  ",
        "\n --progress  ", "\n --verbose  ", "\n --quiet  ", "\n --stats <file.csv>  ",
        "\n --version  ", "\nExit status:\n", " 12 yuv420p ", " 32 bgr0 or bgra",
        "\n  128+N  stopped by signal"}) {
    EXPECT_NE(added.find(line), std::string::npos) << line << "\n" << added;
  }
}

// --version names the program and the libraries it codes with, and ends the run at once.
TEST(Cli, VersionNamesTheProgramAndItsLibraries) {
  std::string out;
  // "junk" would be refused as a width, so status 0 shows that parsing ended at --version.
  // Standard error is merged in, which makes the three-line count fail on any stray message too.
  ASSERT_EQ(twtest::Run(Tarnwick() + " --version -x junk 2>&1", &out), 0);
  const std::vector<std::string> lines = twtest::Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], std::string("tarnwick ") + TARNWICK_VERSION_STRING);
  EXPECT_EQ(lines[1], std::string("zlib ") + zlibVersion());
  // rfind with position 0 is a prefix test: the major version is fixed and the rest of the line is
  // free.
  EXPECT_EQ(lines[2].rfind("libFLAC 1.", 0), 0u) << lines[2];
}

TEST(Cli, UsageErrorsAndRefusals) {
  const struct {
    const char* args;
    int status;
    const char* message;
  } cases[] = {
      {"-x 4 -y 4 -o /dev/null stray", 1, "Invalid parameters."},
      {"-x 4 -o /dev/null", 1, "At least please tell me the input video geometry."},
      {"-x 100000 -y 100000 -o /dev/null", 1, "Video geometry too large"},
      {"-x 4 -y 4 -b 20 -o /dev/null", 1, "Unsupported input bpp 20"},
      {"-x 4 -y 4 -b 16 -B 33 -o /dev/null", 1, "Unsupported target bpp 33"},
      {"-x 4 -y 4 -q 7 -o /dev/null --fps 0 -i /dev/null", 1, "Illegal parameter: -q7\n"},
      {"-x 4 -y 4 -o /dev/null --fps 25 -i /nonexistent/in.raw", 255, ""},
      {"-x 4 -y 4 -o /dev/null --threads x", 1, "tarnwick: invalid value 'x' for --threads"},
      {"-x 4 -y 4 -o /dev/null --threads -1", 1, "Invalid --threads -1"},
      {"-x 4 -y 4 -o /dev/null --threads 257", 1, "Invalid --threads 257"},
      {"-x 4 -y 4 -o /dev/null --threads 3x", 1, "tarnwick: invalid value '3x' for --threads"},
  };
  for (const auto& c : cases) {
    std::string out;
    int status = twtest::Run(Tarnwick() + " " + c.args + " 2>&1", &out);
    EXPECT_EQ(status, c.status) << c.args;
    // Both streams are merged, so a message may come on either. An empty message is found in any
    // text, so the row with the missing input file checks its status 255 alone.
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
}

TEST(Cli, ZeroRateStopsWithItsErrorLine) {
  std::string err;
  // The order of the redirections matters: standard error is first pointed at the captured pipe,
  // then standard output is thrown away. Swapped, both would be discarded. No --fps is given, so
  // the source and target rates are both zero and both lines are due.
  int status =
      twtest::Run(Tarnwick() + " -x 4 -y 4 -i /dev/null -o /dev/null 2>&1 >/dev/null", &err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("ERROR: FPSLO = 0, THUS INPUT FPS = INFINITE\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR: FPSNEWLO = 0, THUS OUTPUT FPS = INFINITE\n"), std::string::npos);
}

// A complete run says what happened and nothing that did not: no notice of a
// next file, no "read" error for the end of the input.
TEST(Cli, MessagesOfACompleteRunAreTrue) {
  const std::string dir = twtest::TempDir("cli");
  ASSERT_FALSE(dir.empty());
  // A 16 x 16 frame at the default 16 bpp takes 512 bytes, so 1536 bytes are exactly three frames
  // and the input ends on a frame boundary.
  ASSERT_EQ(twtest::Run("head -c 1536 /dev/urandom >'" + dir + "/in.raw'"), 0);
  std::string err;
  const int status = twtest::Run(Tarnwick() + " -x 16 -y 16 --fps 25 -r 0 -i '" + dir +
                                     "/in.raw' -o '" + dir + "/out.mkv' 2>&1 >/dev/null",
                                 &err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("Closing MKV file\n"), std::string::npos) << err;
  // "Success" is the C library's text for errno 0, which would appear if a plain end of input were
  // reported as an error.
  for (const char* untrue : {"Closing AVI", "read: ", "/dev/fd/", "Success"})
    EXPECT_EQ(err.find(untrue), std::string::npos) << untrue << " in:\n" << err;
  twtest::Run("rm -rf '" + dir + "'");
}

}  // namespace

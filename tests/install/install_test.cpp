// What a host author gets from `cmake --install build --prefix P`: a pkg-config file and a CMake
// package that name P, a library that finds its slackwell without PATH, and the documentation.
#include <gtest/gtest.h>

#include <string>

#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Sanitized() {
  std::string cache;
  twtest::ReadFile(twtest::BuildDir() + "/CMakeCache.txt", &cache);
  return cache.find("TARNWICK_SANITIZE:BOOL=ON") != std::string::npos;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = twtest::TempDir("install");
    prefix_ = dir_ + "/prefix";
    std::string out;
    status_ = twtest::Run(
        "cmake --install " + Quote(twtest::BuildDir()) + " --prefix " + Quote(prefix_) + " 2>&1",
        &out);
    log_ = out;
    libdir_ = Trim(Find("libtarnwick.so"));
    libdir_ = libdir_.substr(0, libdir_.rfind('/'));
  }
  static void TearDownTestSuite() { twtest::Run("rm -rf " + Quote(dir_)); }

  void SetUp() override { ASSERT_EQ(status_, 0) << log_; }

  // The first installed file whose name (or, with a slash, whose path) matches the pattern.
  static std::string Find(const std::string& pattern) {
    std::string out;
    const char* test = pattern.find('/') == std::string::npos ? " -name " : " -path ";
    twtest::Run("find " + Quote(prefix_) + test + Quote(pattern) + " | head -n1", &out);
    return Trim(out);
  }

  // Runs the host with a PATH that holds no slackwell and without the build tree beside it, so
  // that only the installed files can make the recording.
  static int RunHost(const std::string& exe, const std::string& args, std::string* out,
                     const std::string& libdir = libdir_, const std::string& env = "") {
    return twtest::Run("cd " + Quote(dir_) +
                           " && env PATH=/usr/bin:/bin LD_LIBRARY_PATH=" + Quote(libdir) + " " +
                           env + " timeout 120 " + Quote(exe) + " " + args + " 2>&1",
                       out);
  }

  // A recording made through the installed library: every frame reaches the file.
  static void ExpectRecording(const std::string& exe, const std::string& name,
                              const std::string& libdir = libdir_, const std::string& env = "") {
    std::string out;
    const std::string mkv = dir_ + "/" + name + ".mkv";
    ASSERT_EQ(RunHost(exe, "-f 12 " + Quote("MKV:" + mkv), &out, libdir, env), 0) << out;
    EXPECT_NE(out.find("logged 12 frames"), std::string::npos) << out;
    std::string frames;
    ASSERT_EQ(twtest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=nb_read_frames -of csv=p=0 " +
                              Quote(mkv),
                          &frames),
              0)
        << out;
    EXPECT_EQ(Trim(frames), "12") << out;
  }

  static std::string dir_, prefix_, libdir_, log_;
  static int status_;
};
std::string Installed::dir_, Installed::prefix_, Installed::libdir_, Installed::log_;
int Installed::status_ = -1;

TEST_F(Installed, PkgConfigNamesThePrefixAndBuildsTheExample) {
  TW_REQUIRE_TOOL("pkg-config");
  TW_REQUIRE_TOOL("cc");
  TW_REQUIRE_TOOL("ffprobe");
  const std::string pc = Find("tarnwick.pc");
  ASSERT_FALSE(pc.empty()) << "tarnwick.pc not installed";
  const std::string pcdir = pc.substr(0, pc.rfind('/'));
  const std::string env = "PKG_CONFIG_PATH=" + Quote(pcdir) + " ";
  std::string got;
  ASSERT_EQ(twtest::Run(env + "pkg-config --variable=libdir tarnwick", &got), 0);
  std::string real;
  twtest::Run("realpath " + Quote(Trim(got)), &real);
  EXPECT_EQ(Trim(real), libdir_);

  std::string out;
  const std::string exe = dir_ + "/host_pc";
  ASSERT_EQ(twtest::Run("cc -Wall -Wextra -Werror " +
                            std::string(Sanitized() ? "-fsanitize=address,undefined " : "") +
                            Quote(twtest::SourceDir() + "/examples/capture_host.c") + " $(" + env +
                            "pkg-config --cflags --libs tarnwick) -o " + Quote(exe) + " 2>&1",
                        &out),
            0)
      << out;
  ExpectRecording(exe, "pc");

  // A copy of the library away from its installation finds slackwell only through
  // TARNWICK_SLACKWELL.
  const std::string lonely = dir_ + "/lonely/lib";
  ASSERT_EQ(twtest::Run("mkdir -p " + Quote(lonely) + " && cp -P " + Quote(libdir_) +
                        "/libtarnwick.so* " + Quote(lonely)),
            0);
  RunHost(exe, "-f 12 " + Quote("MKV:" + dir_ + "/lonely.mkv"), &out, lonely);
  EXPECT_NE(out.find("cannot start slackwell"), std::string::npos) << out;
  ExpectRecording(exe, "named", lonely, "TARNWICK_SLACKWELL=" + Quote(Find("*/bin/slackwell")));
}

TEST_F(Installed, CMakePackageGivesAnImportedTarget) {
  TW_REQUIRE_TOOL("cc");
  TW_REQUIRE_TOOL("ffprobe");
  std::string out;
  const std::string b = dir_ + "/consumer-build";
  ASSERT_EQ(
      twtest::Run("cmake -S " + Quote(twtest::SourceDir() + "/tests/install/consumer") + " -B " +
                      Quote(b) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix_) +
                      " -DHOST_SOURCE=" + Quote(twtest::SourceDir() + "/examples/capture_host.c") +
                      " -DHOST_SANITIZE=" + (Sanitized() ? "ON" : "OFF") +
                      " >/dev/null 2>&1 && cmake --build " + Quote(b) + " 2>&1",
                  &out),
      0)
      << out;
  ExpectRecording(b + "/capture_host", "cmake");
}

// The manual page is installed and clean under mandoc's checker; the completion file, sourced by
// bash, completes the options and the values that have a fixed set.
TEST_F(Installed, ManPageAndCompletion) {
  TW_REQUIRE_TOOL("mandoc");
  const std::string man = Find("tarnwick.1");
  ASSERT_FALSE(man.empty()) << "tarnwick.1 not installed";
  std::string out;
  EXPECT_EQ(twtest::Run("mandoc -T lint -W style " + Quote(man) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(twtest::Run("mandoc -T utf8 " + Quote(man) + " | col -b", &out), 0);
  for (const char* option : {"--threads", "--effort", "--progress", "--quiet", "--verbose",
                             "--version", "--stats", "--audio-codec", "EXIT STATUS"})
    EXPECT_NE(out.find(option), std::string::npos) << option;

  const std::string comp = Find("*/bash-completion/completions/tarnwick");
  ASSERT_FALSE(comp.empty()) << "completion file not installed";
  struct Case {
    const char* words;  // the command line so far; the last word is being completed
    const char* want;   // the completions, sorted, one line each
  } cases[] = {
      {"tarnwick --thr", "--threads\n"},      {"tarnwick --pro", "--progress\n"},
      {"tarnwick -b 1", "12\n15\n16\n17\n"},  {"tarnwick --audio-codec f", "flac\n"},
      {"tarnwick -q ", "0\n1\n2\n3\n4\n5\n"},
  };
  for (const Case& c : cases) {
    const std::string words =
        std::string(c.words) + (std::string(c.words).back() == ' ' ? "''" : "");
    const std::string script = "source " + Quote(comp) + "\nCOMP_WORDS=(" + words +
                               ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tarnwick\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    const std::string file = dir_ + "/complete.sh";
    ASSERT_TRUE(twtest::WriteFile(file, script.data(), script.size()));
    ASSERT_EQ(twtest::Run("bash " + Quote(file), &out), 0) << c.words;
    EXPECT_EQ(out, c.want) << c.words;
  }
}

// TARNWICK_LOG sets what the library says, with the levels of the command line: quiet leaves
// the host's own output alone, verbose adds the encoder's lines, an unknown value is named.
TEST_F(Installed, HostChoosesTheMessageLevel) {
  TW_REQUIRE_TOOL("pkg-config");
  TW_REQUIRE_TOOL("cc");
  const std::string pcdir = Find("tarnwick.pc").substr(0, Find("tarnwick.pc").rfind('/'));
  std::string out;
  const std::string exe = dir_ + "/host_log";
  ASSERT_EQ(twtest::Run("cc " + std::string(Sanitized() ? "-fsanitize=address,undefined " : "") +
                            Quote(twtest::SourceDir() + "/examples/capture_host.c") +
                            " $(PKG_CONFIG_PATH=" + Quote(pcdir) +
                            " pkg-config --cflags --libs tarnwick) -o " + Quote(exe) + " 2>&1",
                        &out),
            0)
      << out;
  const std::string mkv = Quote("MKV:" + dir_ + "/log.mkv");
  ASSERT_EQ(RunHost(exe, "-f 12 " + mkv, &out, libdir_, "TARNWICK_LOG=quiet"), 0) << out;
  EXPECT_EQ(out, "logged 12 frames and 8820 sample frames in 1 segments\n");
  ASSERT_EQ(RunHost(exe, "-f 12 " + mkv, &out, libdir_, "TARNWICK_LOG=verbose"), 0) << out;
  EXPECT_NE(out.find("ZMBV frame ("), std::string::npos) << out;
  EXPECT_NE(out.find("log.mkv: 12 frames ("), std::string::npos) << out;
  ASSERT_EQ(RunHost(exe, "-f 12 " + mkv, &out, libdir_, "TARNWICK_LOG=loud"), 0) << out;
  EXPECT_NE(out.find("tarnwick: TARNWICK_LOG=loud is not quiet, progress or verbose; ignored\n"),
            std::string::npos)
      << out;
}

}  // namespace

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
    status_ = twtest::Run("cmake --install " + Quote(twtest::BuildDir()) + " --prefix " +
                              Quote(prefix_) + " 2>&1",
                          &out);
    log_ = out;
    libdir_ = Trim(Find("libtarnwick.so"));
    libdir_ = libdir_.substr(0, libdir_.rfind('/'));
  }
  static void TearDownTestSuite() { twtest::Run("rm -rf " + Quote(dir_)); }

  void SetUp() override { ASSERT_EQ(status_, 0) << log_; }

  static std::string Find(const std::string& name) {
    std::string out;
    twtest::Run("find " + Quote(prefix_) + " -name " + Quote(name) + " | head -n1", &out);
    return Trim(out);
  }

  // Runs the host with a PATH that holds no slackwell and without the build tree beside it, so
  // that only the installed files can make the recording.
  static int RunHost(const std::string& exe, const std::string& args, std::string* out) {
    return twtest::Run("cd " + Quote(dir_) + " && env PATH=/usr/bin:/bin LD_LIBRARY_PATH=" +
                           Quote(libdir_) + " timeout 120 " + Quote(exe) + " " + args + " 2>&1",
                       out);
  }

  // A recording made through the installed library: every frame reaches the file.
  static void ExpectRecording(const std::string& exe, const std::string& name) {
    std::string out;
    const std::string mkv = dir_ + "/" + name + ".mkv";
    ASSERT_EQ(RunHost(exe, "-f 12 " + Quote("MKV:" + mkv), &out), 0) << out;
    EXPECT_NE(out.find("logged 12 frames"), std::string::npos) << out;
    std::string frames;
    ASSERT_EQ(twtest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=nb_read_frames -of csv=p=0 " +
                              Quote(mkv),
                          &frames),
              0);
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
}

TEST_F(Installed, CMakePackageGivesAnImportedTarget) {
  TW_REQUIRE_TOOL("cc");
  TW_REQUIRE_TOOL("ffprobe");
  std::string out;
  const std::string b = dir_ + "/consumer-build";
  ASSERT_EQ(twtest::Run("cmake -S " + Quote(twtest::SourceDir() + "/tests/install/consumer") +
                            " -B " + Quote(b) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix_) +
                            " -DHOST_SOURCE=" +
                            Quote(twtest::SourceDir() + "/examples/capture_host.c") +
                            " -DHOST_SANITIZE=" + (Sanitized() ? "ON" : "OFF") +
                            " >/dev/null 2>&1 && cmake --build " + Quote(b) + " 2>&1",
                        &out),
            0)
      << out;
  ExpectRecording(b + "/capture_host", "cmake");
}

}  // namespace

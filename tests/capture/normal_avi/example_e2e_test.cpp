// The example host program driving real external commands (mencoder) through
// the capture interface, checked with ffprobe/ffmpeg as black boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

std::string Example() { return twtest::BuildDir() + "/examples/capture_host"; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs the example in `dir` (so that the audio FIFO is dir/s.log) under a
// time limit; returns its exit status (124 when it had to be killed).
int RunExample(const std::string& dir, const std::string& args, std::string* out,
               std::string* err) {
  const int st = twtest::Run("cd " + Quote(dir) + " && timeout 60 " + Quote(Example()) + " " +
                                 args + " 2>" + Quote(dir + "/stderr.txt"),
                             out);
  twtest::ReadFile(dir + "/stderr.txt", err);
  return st;
}

// key=value lines of one ffprobe stream section.
std::map<std::string, std::string> Probe(const std::string& file, const char* stream) {
  std::string out;
  twtest::Run("ffprobe -v error -count_frames -select_streams " + std::string(stream) +
                  " -show_entries stream=codec_name,width,height,nb_read_frames,sample_rate,"
                  "channels,sample_fmt -of default=nw=1 " +
                  Quote(file),
              &out);
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// The example's tone: a triangle wave of period 100 samples, both channels.
std::string ExpectedTone(uint64_t first, uint64_t n) {
  std::string s;
  s.reserve(n * 4);
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned phase = static_cast<unsigned>((first + i) % 100);
    const int v = static_cast<int>(phase < 50 ? phase : 100 - phase) * 4 * 8000 / 100 - 8000;
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    for (int c = 0; c < 2; ++c) {
      s += static_cast<char>(u & 0xFF);
      s += static_cast<char>(u >> 8);
    }
  }
  return s;
}

TEST(ExampleMencoder, TwoNumberedFilesWithVideoAndExactAudio) {
  TW_REQUIRE_TOOL("mencoder");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir scratch("navi-e2e");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const unsigned frames = 90;
  std::string out, err;
  const int st = RunExample(
      dir,
      "-f 90 -s 2 " + Quote("mencoder - KIVVSETTINGS -ovc lavc -lavcopts vcodec=ffv1 -oac pcm -o "
                            "OUT_VIDEONUMBER.avi"),
      &out, &err);
  ASSERT_EQ(st, 0) << err;
  // mencoder shares the example's standard output.
  EXPECT_NE(out.find("logged 180 frames and 132300 sample frames in 2 segments\n"),
            std::string::npos);
  EXPECT_NE(err.find("Launch: mencoder - -audiofile " + Quote(dir + "/s.log") +
                     " -audio-demuxer rawaudio -demuxer rawvideo -rawvideo "
                     "fps=60:format=0x42475210:w=256:h=224:size=114688 -rawaudio "
                     "channels=2:rate=44100:samplesize=2:bitrate=176400 -ovc lavc"),
            std::string::npos)
      << err;
  EXPECT_FALSE(Exists(dir + "/s.log")) << "FIFO left behind";

  for (unsigned n = 0; n < 2; ++n) {
    SCOPED_TRACE("writer " + std::to_string(n));
    const std::string file = dir + "/OUT_" + std::to_string(n) + ".avi";
    ASSERT_TRUE(Exists(file)) << err;
    EXPECT_NE(err.find("-o OUT_" + std::to_string(n) + ".avi"), std::string::npos);

    auto v = Probe(file, "v:0");
    EXPECT_EQ(v["codec_name"], "ffv1");
    EXPECT_EQ(v["width"], "256");
    EXPECT_EQ(v["height"], "224");
    const long count = std::strtol(v["nb_read_frames"].c_str(), nullptr, 10);
    // mencoder drops or repeats a few frames to keep audio and video in step.
    EXPECT_GE(count, long(frames) * 85 / 100);
    EXPECT_LE(count, long(frames) * 115 / 100);

    auto a = Probe(file, "a:0");
    EXPECT_EQ(a["codec_name"], "pcm_s16le");
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["channels"], "2");

    // The audio went through untouched: every sample, in order.
    std::string pcm;
    ASSERT_EQ(twtest::Run("ffmpeg -v error -i " + Quote(file) + " -map 0:a -f s16le -", &pcm), 0);
    const uint64_t per_file = uint64_t(frames) * 44100 / 60;
    EXPECT_EQ(pcm.size(), per_file * 4);
    EXPECT_TRUE(pcm == ExpectedTone(n * per_file, per_file)) << "audio differs";
  }
}

// Commands that never read the audio: the host gets a message, keeps
// running, finishes without a hang, learns from KivVideoStatus that the
// recording failed (exit status 1) and leaves no FIFO behind.
TEST(ExampleFailingCommand, EndsWithMessageAndNoHang) {
  const char* cmds[] = {"true KIVVSETTINGS", "/nonexistent/tw-no-such-encoder KIVVSETTINGS"};
  for (const char* cmd : cmds) {
    SCOPED_TRACE(cmd);
    const twtest::ScratchDir scratch("navi-fail");
    const std::string& dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    std::string out, err;
    const int st = RunExample(dir, "-f 30 " + Quote(cmd), &out, &err);
    EXPECT_EQ(st, 1) << err;
    EXPECT_EQ(out, "logged 30 frames and 22050 sample frames in 1 segments\n");
    EXPECT_NE(err.find(dir + "/s.log: the video command ended without opening it"),
              std::string::npos)
        << err;
    EXPECT_FALSE(Exists(dir + "/s.log"));
  }
}

// The example builds against an installed library found with pkg-config.
TEST(ExampleInstalled, BuildsWithPkgConfig) {
  TW_REQUIRE_TOOL("pkg-config");
  TW_REQUIRE_TOOL("cc");
  const twtest::ScratchDir scratch("navi-install");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string prefix = dir + "/prefix";
  std::string out;
  ASSERT_EQ(twtest::Run("cmake --install " + Quote(twtest::BuildDir()) + " --prefix " +
                            Quote(prefix) + " 2>&1",
                        &out),
            0)
      << out;
  std::string pc;
  twtest::Run("find " + Quote(prefix) + " -name tarnwick.pc | head -n1", &pc);
  while (!pc.empty() && pc.back() == '\n') pc.pop_back();
  ASSERT_FALSE(pc.empty()) << "tarnwick.pc not installed";
  const std::string pcdir = pc.substr(0, pc.rfind('/'));

  // A sanitized library needs its runtime in the program too.
  std::string cache;
  twtest::ReadFile(twtest::BuildDir() + "/CMakeCache.txt", &cache);
  const bool sanitized = cache.find("TARNWICK_SANITIZE:BOOL=ON") != std::string::npos;
  const std::string flags = "$(PKG_CONFIG_PATH=" + Quote(pcdir) +
                            " pkg-config --define-variable=prefix=" + Quote(prefix) +
                            " --cflags --libs tarnwick)";
  const std::string exe = dir + "/capture_host";
  ASSERT_EQ(twtest::Run("cc -Wall -Wextra -Werror " +
                            std::string(sanitized ? "-fsanitize=address,undefined " : "") +
                            Quote(twtest::SourceDir() + "/examples/capture_host.c") + " " + flags +
                            " -o " + Quote(exe) + " 2>&1",
                        &out),
            0)
      << out;

  // Run it against the installed library with a command that records both streams.
  const std::string script = "cat \"$3\" > a.raw & cat > v.raw; wait\n";
  ASSERT_TRUE(twtest::WriteFile(dir + "/rec.sh", script.data(), script.size()));
  std::string libdir;
  twtest::Run("dirname \"$(find " + Quote(prefix) + " -name 'libtarnwick.so*' | head -n1)\"",
              &libdir);
  while (!libdir.empty() && libdir.back() == '\n') libdir.pop_back();
  ASSERT_EQ(twtest::Run("cd " + Quote(dir) + " && LD_LIBRARY_PATH=" + Quote(libdir) +
                            " timeout 60 ./capture_host -f 10 " +
                            Quote("sh rec.sh x KIVVSETTINGS") + " 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("logged 10 frames and 7350 sample frames in 1 segments"), std::string::npos)
      << out;
  std::string v, a;
  ASSERT_TRUE(twtest::ReadFile(dir + "/v.raw", &v));
  ASSERT_TRUE(twtest::ReadFile(dir + "/a.raw", &a));
  EXPECT_EQ(v.size(), 10u * 256 * 224 * 2);
  EXPECT_TRUE(a == ExpectedTone(0, 7350)) << "audio differs";
}

}  // namespace

// What a user sees while tarnwick works and when it ends: the message levels, the status line,
// the summary line, the per-frame statistics and the pictures tarnwick-inspect draws of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("progress");
    ASSERT_FALSE(dir_.empty());
    const auto clip = twtest::MovingClip(16, 160, 120, kFrames);
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/in.raw", clip.data(), clip.size()));
  }
  void TearDown() override { twtest::Run("rm -rf " + Quote(dir_)); }

  // Runs tarnwick on the clip with standard error in a file; returns the status and what
  // standard error received.
  int Encode(const std::string& args, std::string* err) {
    const int st = twtest::Run("cd " + Quote(dir_) + " && " + twtest::TarnwickBin() +
                               " -x 160 -y 120 -b 16 --fps 60 -r 0 -i in.raw -o out.mkv " + args +
                               " 2>err.txt");
    twtest::ReadFile(dir_ + "/err.txt", err);
    *err = twtest::WithoutSanitizerNotes(*err);
    return st;
  }

  // ffprobe's view of the video packets: one "size,flags" line each.
  std::vector<std::string> Packets() {
    std::string out;
    twtest::Run(
        "ffprobe -v error -select_streams v:0 -show_entries packet=size,flags -of csv=p=0 " +
            Quote(dir_ + "/out.mkv"),
        &out);
    return twtest::Lines(out);
  }

  long FileSize(const std::string& path) {
    std::string out;
    twtest::Run("stat -c %s " + Quote(path), &out);
    return std::atol(out.c_str());
  }

  static constexpr unsigned kFrames = 240;
  std::string dir_;
};

// The summary line names the file, the frames and key frames ffprobe finds, the duration, the
// file's size and the lossy verdict; every level but quiet prints it, last.
TEST_F(Progress, SummaryLineTellsWhatWasStored) {
  TW_REQUIRE_TOOL("ffprobe");
  for (const char* q : {"-q 0", ""}) {
    std::string err;
    ASSERT_EQ(Encode(std::string("--verbose ") + q, &err), 0) << err;
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), kFrames);
    unsigned keys = 0;
    for (const auto& p : packets) keys += p.find('K') != std::string::npos;
    const auto lines = twtest::Lines(err);
    ASSERT_FALSE(lines.empty());
    // tarnwick: out.mkv: F frames (K key), 4.000 s, B bytes, VERDICT; encoded in T s, Sx real time
    unsigned frames = 0, key_frames = 0;
    long bytes = 0;
    char verdict[64] = {};
    double t = 0, speed = 0;
    const std::string& last = lines.back();
    ASSERT_EQ(std::sscanf(last.c_str(),
                          "tarnwick: out.mkv: %u frames (%u key), 4.000 s, %ld bytes, %63[^;]; "
                          "encoded in %lf s, %lfx real time",
                          &frames, &key_frames, &bytes, verdict, &t, &speed),
              6)
        << last;
    EXPECT_EQ(last.substr(last.size() - 10), " real time") << last;
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(key_frames, keys);
    EXPECT_EQ(bytes, FileSize(dir_ + "/out.mkv"));
    // The moving clip has far more than 256 colours: the default quantizes every frame.
    const std::string want = *q ? "all lossless" : "240 stored lossy (quantized)";
    EXPECT_EQ(verdict, want) << q;
  }
}

// Verbose keeps the lines of every frame; progress, the default, replaces them with a status line
// a second (standard error is a file here); quiet says nothing about a run that goes well.
TEST_F(Progress, LevelsChooseTheLines) {
  std::string verbose, progress, quiet, plain;
  ASSERT_EQ(Encode("--verbose", &verbose), 0);
  ASSERT_EQ(Encode("", &plain), 0);  // standard error is no terminal: still the status line
  ASSERT_EQ(Encode("--progress", &progress), 0);
  ASSERT_EQ(Encode("--quiet", &quiet), 0);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(verbose, "ZMBV frame ("), kFrames);
  EXPECT_EQ(count(verbose, "VideoPos "), kFrames);
  EXPECT_EQ(quiet, "");
  for (const std::string* text : {&progress, &plain}) {
    EXPECT_EQ(count(*text, "ZMBV"), 0u) << *text;
    EXPECT_EQ(count(*text, "VideoPos"), 0u);
    EXPECT_EQ(count(*text, "Starting new AVI"), 0u);
    const auto lines = twtest::Lines(*text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("tarnwick: out.mkv: 240 frames", 0), 0u) << progress;
    // Status lines, a second or more apart, each with every figure.
    double last = -1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      unsigned frames = 0, minutes = 0, quantized = 0;
      double fps = 0, speed = 0, size = 0, seconds = 0;
      char unit[8] = {};
      ASSERT_EQ(std::sscanf(lines[i].c_str(),
                            "frame=%u fps=%lf speed=%lfx size=%lf %7s time=%u:%lf quantized=%u",
                            &frames, &fps, &speed, &size, unit, &minutes, &seconds, &quantized),
                8)
          << lines[i];
      const double t = minutes * 60 + seconds;
      if (last >= 0) {
        EXPECT_GE(t - last, 0.99) << lines[i];
      }
      last = t;
      EXPECT_EQ(frames, quantized);  // the default quantizes every frame of this clip
    }
  }
}

// On a terminal the status line is the default, redrawn in place at most four times a second.
TEST_F(Progress, TerminalGetsTheStatusLineInPlace) {
  TW_REQUIRE_TOOL("python3");
  const std::string script =
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[1], sys.argv[1:])\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(fd, 65536)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    out += chunk\n"
      "_, st = os.waitpid(pid, 0)\n"
      "sys.stdout.buffer.write(out)\n"
      "sys.exit(os.waitstatus_to_exitcode(st))\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/run_on_pty.py", script.data(), script.size()));
  std::string out;
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && python3 run_on_pty.py " + twtest::TarnwickBin() +
                            " -x 160 -y 120 -b 16 --fps 60 -r 0 -q 0 -i in.raw -o out.mkv",
                        &out),
            0)
      << out;
  EXPECT_EQ(out.find("ZMBV frame"), std::string::npos);
  // The last drawing shows every frame; then the line ends and the summary follows.
  EXPECT_NE(out.find("\rframe=240 fps="), std::string::npos) << out;
  EXPECT_NE(out.find("\033[K\r\ntarnwick: out.mkv: 240 frames"), std::string::npos) << out;
  // Each drawing starts with a carriage return; no two come within a quarter of a second.
  double last = -1;
  size_t draws = 0;
  for (size_t p = out.find("\rframe="); p != std::string::npos; p = out.find("\rframe=", p + 1)) {
    const size_t at = out.find(" time=", p);
    ASSERT_NE(at, std::string::npos);
    unsigned minutes = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, " time=%u:%lf", &minutes, &seconds), 2);
    const double t = minutes * 60 + seconds;
    // The final drawing comes with the summary, whenever the last frame was written.
    const bool final_draw = out.compare(out.find('\033', at), 4, "\033[K\r") == 0;
    if (last >= 0 && !final_draw) {
      EXPECT_GE(t - last, 0.249) << out.substr(p, 80);
    }
    last = t;
    ++draws;
  }
  EXPECT_GE(draws, 1u);
}

// --stats writes one row per stored frame, in file order, agreeing with the file; and
// tarnwick-inspect draws both pictures at their sizes from the file and the rows.
TEST_F(Progress, StatsRowsAndInspectPictures) {
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("gnuplot");
  std::string err;
  ASSERT_EQ(Encode("--quiet --stats stats.csv", &err), 0) << err;
  std::string csv;
  ASSERT_TRUE(twtest::ReadFile(dir_ + "/stats.csv", &csv));
  const auto rows = twtest::Lines(csv);
  ASSERT_EQ(rows.size(), kFrames + 1);
  EXPECT_EQ(rows[0],
            "frame,timestamp_ms,route,key,payload_bytes,compressed_bytes,raw_blocks,"
            "copied_blocks,offset_blocks,encode_us,effort");
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), kFrames);
  unsigned long long blocks = 0;
  for (unsigned i = 0; i < kFrames; ++i) {
    unsigned long long index, payload, compressed, raw, copied, offset, us;
    double ms = 0;
    char route[16] = {};
    int key = -1, effort = -1;
    ASSERT_EQ(std::sscanf(rows[i + 1].c_str(),
                          "%llu,%lf,%15[a-z],%d,%llu,%llu,%llu,%llu,%llu,%llu,%d", &index, &ms,
                          route, &key, &payload, &compressed, &raw, &copied, &offset, &us, &effort),
              11)
        << rows[i + 1];
    EXPECT_EQ(effort, 1) << "the default effort, fixed";
    EXPECT_EQ(index, i);
    EXPECT_NEAR(ms, i * 1000.0 / 60, 0.001);
    EXPECT_STREQ(route, "quantized");
    const std::string& p = packets[i];
    EXPECT_EQ(std::to_string(compressed), p.substr(0, p.find(','))) << "frame " << i;
    EXPECT_EQ(key == 1, p.find('K') != std::string::npos) << "frame " << i;
    EXPECT_GT(payload, 0u);
    blocks += raw + copied + offset;
  }
  EXPECT_GT(blocks, 0u);  // delta frames are made of blocks

  std::string out;
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + twtest::SourceDir() +
                            "/scripts/tarnwick-inspect out.mkv stats.csv 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("out.mkv: 240 frames"), std::string::npos) << out;
  EXPECT_NE(out.find("240 frames stored lossy (quantized)"), std::string::npos) << out;
  EXPECT_NE(out.find("(one bar a frame)"), std::string::npos) << out;
  // 4 x 3 tiles 240 pixels wide, 180 high at this picture's shape, each with a label band of 20
  // below it, 8 pixels of gutter between and around them; the plot is 1000 x 400.
  std::string info;
  ASSERT_EQ(
      twtest::Run("file " + Quote(dir_ + "/out.sheet.png") + " " + Quote(dir_ + "/out.bytes.png"),
                  &info),
      0);
  EXPECT_NE(info.find("out.sheet.png: PNG image data, 1000 x 632"), std::string::npos) << info;
  EXPECT_NE(info.find("out.bytes.png: PNG image data, 1000 x 400"), std::string::npos) << info;
  // The gutter is grey, and each label band dark with light letters in it.
  auto gray = [&](const std::string& crop) {
    std::string px;
    twtest::Run("ffmpeg -v error -i " + Quote(dir_ + "/out.sheet.png") + " -vf crop=" + crop +
                    " -pix_fmt gray -f rawvideo -",
                &px);
    return px;
  };
  EXPECT_EQ(gray("1000:8:0:0"), std::string(8000, '\x60')) << "the top gutter";
  for (int tile = 0; tile < 12; ++tile) {
    const std::string band = gray("240:20:" + std::to_string(8 + tile % 4 * 248) + ":" +
                                  std::to_string(8 + 180 + tile / 4 * 208));
    ASSERT_EQ(band.size(), 240u * 20);
    size_t dark = 0, light = 0;
    for (unsigned char c : band) dark += c == 0x20, light += c > 0xC0;
    EXPECT_GT(dark, band.size() / 2) << "tile " << tile;
    EXPECT_GT(light, 40u) << "tile " << tile << ": no label";
  }

  // A CSV of another recording is refused, not drawn wrong.
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/short.csv", csv.data(), csv.find('\n', 200) + 1));
  EXPECT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + twtest::SourceDir() +
                            "/scripts/tarnwick-inspect out.mkv short.csv 2>&1",
                        &out),
            1);
  EXPECT_NE(out.find("rows for 240 stored frames"), std::string::npos) << out;
}

// Ten thousand frames are drawn as spans (smallest to largest, and the mean), not as ten thousand
// bars in 900 pixels; --help says how to call the script.
TEST_F(Progress, InspectDrawsLongRecordingsBySpans) {
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("gnuplot");
  const auto clip = twtest::MovingClip(16, 8, 8, 10000);
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/long.raw", clip.data(), clip.size()));
  std::string out;
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + twtest::TarnwickBin() +
                        " -x 8 -y 8 --fps 60 -i long.raw -o long.mkv --stats long.csv --quiet"),
            0);
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + twtest::SourceDir() +
                            "/scripts/tarnwick-inspect long.mkv long.csv 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("long.mkv: 10000 frames"), std::string::npos) << out;
  EXPECT_NE(out.find("(as 834 spans of 12 frames)"), std::string::npos) << out;
  std::string info;
  ASSERT_EQ(twtest::Run("file " + Quote(dir_ + "/long.bytes.png"), &info), 0);
  EXPECT_NE(info.find("PNG image data, 1000 x 400"), std::string::npos) << info;

  ASSERT_EQ(twtest::Run(twtest::SourceDir() + "/scripts/tarnwick-inspect --help", &out), 0);
  EXPECT_NE(out.find("  tarnwick-inspect OUT.mkv [STATS.csv]\n"), std::string::npos) << out;
  EXPECT_EQ(twtest::Run(twtest::SourceDir() + "/scripts/tarnwick-inspect 2>&1", &out), 2);
  EXPECT_EQ(out, "usage: tarnwick-inspect OUT.mkv [STATS.csv] (--help says more)\n");
}

// A statistics file that cannot be made refuses the run before the output exists.
TEST_F(Progress, StatsFileThatCannotBeMade) {
  std::string err;
  EXPECT_EQ(Encode("--stats no/such/folder.csv", &err), 1);
  EXPECT_EQ(err,
            "tarnwick: cannot write no/such/folder.csv: No such file or directory; nothing was "
            "written\n");
  EXPECT_EQ(twtest::Run("test -e " + Quote(dir_ + "/out.mkv")), 1);
}

// A run without a frame keeps no file, and no summary speaks of one.
TEST_F(Progress, NoSummaryWithoutFrames) {
  std::string err;
  EXPECT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + twtest::TarnwickBin() +
                        " -x 160 -y 120 -b 16 --fps 60 -r 0 -i /dev/null -o out.mkv --verbose "
                        "2>err.txt"),
            1);
  twtest::ReadFile(dir_ + "/err.txt", &err);
  EXPECT_NE(err.find("tarnwick: /dev/null: no frames in input\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("tarnwick: out.mkv:"), std::string::npos) << err;
}

}  // namespace

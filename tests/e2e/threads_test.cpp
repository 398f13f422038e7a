// --threads end to end: files written with deflate workers decode, in ffmpeg and
// in GStreamer, to the same frames at the same times with the same key frames
// as with one thread; the packets of two and of eight workers, of the default and of the
// default on one core are the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("ffprobe");
    dir_ = twtest::TempDir("threads");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf '" + dir_ + "'"); }

  // Encodes `raw` with `args` into `name`; returns the file's path, empty on failure.
  std::string Encode(const std::string& raw, const std::string& args, const std::string& name,
                     const char* env = "") {
    const std::string out = dir_ + "/" + name;
    std::string log;
    const int st = twtest::Run(std::string(env) + " " + twtest::TarnwickBin() + " " + args +
                                   " -i '" + raw + "' -o '" + out + "' 2>&1 >/dev/null",
                               &log);
    EXPECT_EQ(st, 0) << log;
    return st == 0 ? out : "";
  }

  std::string dir_;
};

// Packet times and flags (K for key frames) as ffprobe reports them.
std::string PacketFlags(const std::string& mkv) {
  std::string out;
  twtest::Run(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" + mkv +
          "'",
      &out);
  return out;
}

// The packets' contents, one digest each, as ffmpeg reads them without decoding.
std::string PacketDigests(const std::string& mkv) {
  std::string out;
  twtest::Run("ffmpeg -v error -i '" + mkv + "' -map 0:v -c copy -f framemd5 - | grep -v '^#'",
              &out);
  return out;
}

std::string GstDecode(const std::string& mkv, const char* format) {
  const std::string raw = mkv + ".gst.raw";
  std::string log, out;
  const int st = twtest::Run(
      "gst-launch-1.0 -q filesrc location='" + mkv +
          "' ! matroskademux ! avdec_zmbv ! videoconvert ! video/x-raw,format=" + format +
          " ! filesink location='" + raw + "' 2>&1",
      &log);
  EXPECT_EQ(st, 0) << log;
  twtest::ReadFile(raw, &out);
  return out;
}

bool HaveGstZmbv() {
  return twtest::HaveTool("gst-launch-1.0") &&
         twtest::Run(
             "gst-inspect-1.0 matroskademux >/dev/null 2>&1 && "
             "gst-inspect-1.0 avdec_zmbv >/dev/null 2>&1") == 0;
}

// What a file holds apart from its two Track UIDs, which are drawn at random for every file:
// every element mkvinfo lists (block times, flags and sizes, clusters, cues, the Segment UID,
// which is the digest of every block's bytes in file order), without the positions, which move
// by a byte when a UID takes three bytes instead of four. For files of the same length, also
// the bytes themselves with the UIDs set to zero.
struct Contents {
  std::string elements, bytes;
};

Contents WithoutTrackUids(const std::string& mkv) {
  Contents c;
  std::string info;
  twtest::Run("mkvinfo -a '" + mkv + "' 2>&1", &info);
  for (const auto& line : twtest::Lines(info)) {
    if (line.find("Track UID") != std::string::npos || line.find("position") != std::string::npos ||
        line.find("+ Segment: size") != std::string::npos)
      continue;
    c.elements += line + "\n";
  }
  twtest::ReadFile(mkv, &c.bytes);
  twtest::Run("mkvinfo -v -v '" + mkv + "' 2>&1", &info);
  for (const auto& line : twtest::Lines(info)) {
    const size_t k = line.find("+ Track UID: ");
    const size_t at = line.rfind(" at ");
    if (k == std::string::npos || at == std::string::npos) continue;
    const size_t pos = std::stoul(line.substr(at + 4));
    // Two ID bytes, a one-byte size, then the value.
    if (pos + 3 > c.bytes.size()) continue;
    const size_t n = static_cast<unsigned char>(c.bytes[pos + 2]) & 0x0F;
    for (size_t i = 0; i < n && pos + 3 + i < c.bytes.size(); ++i) c.bytes[pos + 3 + i] = 0;
  }
  return c;
}

// The most by which a block of any track starts before a block written earlier, in seconds.
double WorstTimeLag(const std::string& mkv) {
  std::string out;
  twtest::Run("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + mkv + "'", &out);
  double latest = 0, worst = 0;
  for (const auto& line : twtest::Lines(out)) {
    if (line.empty()) continue;
    const double t = std::stod(line);
    if (latest - t > worst) worst = latest - t;
    if (t > latest) latest = t;
  }
  return worst;
}

// Blending with audio (60 to 25 frames per second; the sound outlasts the pictures by 1.5 s):
// every run and every thread count from two writes the same bytes, and the blocks are in time
// order across the tracks to within one frame, the last blended frame included.
TEST_F(Threads, BlendingWithAudioSameBytesEveryRunInTimeOrder) {
  TW_REQUIRE_TOOL("mkvinfo");
  const auto clip = twtest::MovingClip(16, 160, 120, 90);
  const std::string raw = dir_ + "/in.raw", pcm = dir_ + "/in.pcm";
  ASSERT_TRUE(twtest::WriteFile(raw, clip.data(), clip.size()));
  std::vector<unsigned char> sound(size_t(48000) * 4 * 3);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = uint8_t(i * 7 + (i >> 8));
  ASSERT_TRUE(twtest::WriteFile(pcm, sound.data(), sound.size()));
  const std::string args =
      "-x 160 -y 120 --fps 60 --tgtfps 25 -r 48000 -c 2 -I '" + pcm + "' --threads ";
  const std::string one = Encode(raw, args + "1", "one.mkv");
  ASSERT_FALSE(one.empty());
  EXPECT_LE(WorstTimeLag(one), 0.0401);
  Contents want;
  for (const char* n : {"2", "3", "8", "2", "3", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + n);
    const std::string f = Encode(raw, args + n, "t.mkv");
    ASSERT_FALSE(f.empty());
    EXPECT_LE(WorstTimeLag(f), 0.0401);
    const Contents got = WithoutTrackUids(f);
    if (want.elements.empty()) want = got;
    EXPECT_EQ(got.elements, want.elements);
    if (got.bytes.size() == want.bytes.size()) {
      EXPECT_TRUE(got.bytes == want.bytes) << "the bytes differ from the first run's";
    }
  }
}

TEST_F(Threads, WorkersChangeNoFrameTimeOrKeyFrame) {
  TW_REQUIRE_TOOL("taskset");
  const bool gst = HaveGstZmbv();
  if (!gst && std::getenv("CI"))
    FAIL() << "GStreamer with matroskademux and avdec_zmbv is needed in CI";
  const struct {
    uint32_t bpp, w, h;
    const char* flags;
    const char* ffmpeg_pix;  // what ffmpeg decodes to
    const char* gst_pix;
  } cases[] = {
      {32, 208, 160, "-q 0", "bgr0", "BGRx"},  // key frames of two pieces (133 120 bytes)
      {16, 160, 100, "", "bgr0", "BGRx"},      // quantized and paletted frames
      {15, 97, 61, "-q 0", "rgb555le", "RGB15"},
      {24, 97, 61, "-q 5", "bgr0", "BGRx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bpp " + std::to_string(c.bpp) + " " + c.flags);
    // 80 frames: past the key frames at 60 and 71.
    const auto clip = twtest::MovingClip(c.bpp, c.w, c.h, 80);
    const std::string raw = dir_ + "/in.raw";
    ASSERT_TRUE(twtest::WriteFile(raw, clip.data(), clip.size()));
    const std::string args = "-x " + std::to_string(c.w) + " -y " + std::to_string(c.h) + " -b " +
                             std::to_string(c.bpp) + " --fps 50 " + c.flags;
    const std::string one = Encode(raw, args + " --threads 1", "t1.mkv");
    const std::string two = Encode(raw, args + " --threads 2", "t2.mkv");
    const std::string eight = Encode(raw, args + " --threads 8", "t8.mkv");
    // The environment variable sets the count when the option is not given.
    const std::string env = Encode(raw, args, "env.mkv", "TARNWICK_THREADS=8");
    // The default: a worker per core, and the bytes of any count but 1, one core included.
    const std::string plain = Encode(raw, args, "default.mkv");
    const std::string one_core = Encode(raw, args, "core.mkv", "taskset -c 0");
    ASSERT_FALSE(one.empty() || two.empty() || eight.empty() || env.empty() || plain.empty() ||
                 one_core.empty());

    std::string want, got;
    ASSERT_TRUE(twtest::DecodeVideo(one, c.ffmpeg_pix, &want));
    ASSERT_FALSE(want.empty());
    for (const std::string& f : {two, eight}) {
      ASSERT_TRUE(twtest::DecodeVideo(f, c.ffmpeg_pix, &got));
      EXPECT_TRUE(got == want) << f << ": ffmpeg decodes other frames";
      EXPECT_EQ(PacketFlags(f), PacketFlags(one)) << f;
    }
    // For two or more workers the bytes depend on the piece size only. (Frames whose key
    // interval is still within one window and one piece come out as one thread writes them.)
    const std::string digests = PacketDigests(two);
    EXPECT_EQ(PacketDigests(eight), digests);
    EXPECT_EQ(PacketDigests(env), digests);
    EXPECT_EQ(PacketDigests(plain), digests);
    EXPECT_EQ(PacketDigests(one_core), digests);
    if (c.bpp == 32) {
      EXPECT_NE(PacketDigests(one), digests) << "two pieces to a key frame";
    }
    if (gst) {
      const std::string gst_one = GstDecode(one, c.gst_pix);
      ASSERT_FALSE(gst_one.empty());
      EXPECT_TRUE(GstDecode(eight, c.gst_pix) == gst_one) << "GStreamer decodes other frames";
    }
  }
}

}  // namespace

// The files as real players and converters read them: GStreamer, MPlayer's own
// Matroska demuxer, mkvtoolnix and ffmpeg, each run as a black box on our output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

struct Clip {
  uint32_t bpp, w, h, frames;
  std::vector<unsigned char> raw;
};

Clip MakeClip(uint32_t bpp, uint32_t w, uint32_t h, uint32_t frames) {
  return {bpp, w, h, frames, twtest::MovingClip(bpp, w, h, frames)};
}

// Pixels among `count` from pixel `first` of the clip that differ from `rgb` (8 bits per
// channel, red first), compared at the precision of the clip: 5 or 6 bits for 15/16-bit.
size_t PixelsDiffering(const Clip& c, const unsigned char* rgb, size_t first, size_t count) {
  const size_t in_bytes = c.bpp <= 16 ? 2 : c.bpp / 8;
  size_t differ = 0;
  for (size_t p = 0; p < count; ++p) {
    const unsigned char* in = c.raw.data() + (first + p) * in_bytes;
    const unsigned char* out = rgb + p * 3;
    unsigned r, g, b;
    int rs = 0, gs = 0, bs = 0;
    if (c.bpp > 16) {
      r = in[2], g = in[1], b = in[0];
    } else {
      const unsigned v = in[0] | in[1] << 8;
      const bool six = c.bpp == 16;
      r = six ? v >> 11 : (v >> 10) & 31;
      g = six ? (v >> 5) & 63 : (v >> 5) & 31;
      b = v & 31;
      rs = bs = 3;
      gs = six ? 2 : 3;
    }
    differ +=
        unsigned(out[0] >> rs) != r || unsigned(out[1] >> gs) != g || unsigned(out[2] >> bs) != b;
  }
  return differ;
}

// "H:MM:SS.nnnnnnnnn" as GStreamer prints times, in seconds.
double GstSeconds(const std::string& t) {
  unsigned h = 0, m = 0;
  double s = 0;
  if (std::sscanf(t.c_str(), "%u:%u:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

// The time that follows `key` on every line of `text` that holds `marker`.
std::vector<std::string> TimesAfter(const std::string& text, const std::string& marker,
                                    const std::string& key) {
  std::vector<std::string> out;
  for (const auto& line : twtest::Lines(text)) {
    size_t m = line.find(marker);
    if (m == std::string::npos) continue;
    size_t k = line.find(key, m);
    if (k == std::string::npos) continue;
    size_t begin = k + key.size(), end = begin;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) ||
                                 line[end] == ':' || line[end] == '.'))
      ++end;
    out.push_back(line.substr(begin, end - begin));
  }
  return out;
}

// The lines of `text` that are not one of the `allowed` notes.
std::string OtherLines(const std::string& text, const std::vector<std::string>& allowed = {}) {
  std::string out;
  for (const auto& line : twtest::Lines(text)) {
    bool ok = line.empty();
    for (const auto& a : allowed) ok |= line.find(a) != std::string::npos;
    if (!ok) out += line + "\n";
  }
  return out;
}

// ffmpeg notes its guess for PCM tracks, which carry a channel count but no layout.
const std::vector<std::string> kPcmLayoutNote = {"Guessed Channel Layout"};

// One video block as ffprobe and mkvinfo read the file: its time, whether Matroska marks it a
// key block, whether a cue point names its time, and the ZMBV frame's own key bit.
struct VideoBlock {
  std::string time;
  bool key_block, cued, key_bit;
};

std::vector<VideoBlock> VideoBlocks(const std::string& mkv) {
  std::string probe, info;
  twtest::Run(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags,data "
      "-show_data -of compact=p=0:nk=0 '" +
          mkv + "'",
      &probe);
  twtest::Run("mkvinfo -a '" + mkv + "' 2>&1", &info);
  std::vector<std::string> cue_times;
  for (const auto& line : twtest::Lines(info)) {
    const size_t k = line.find("Cue time: ");
    if (k != std::string::npos) cue_times.push_back(line.substr(k + 10, 18));  // H:MM:SS.nnnnnnnnn
  }
  std::vector<VideoBlock> blocks;
  for (const auto& line : twtest::Lines(probe)) {
    const size_t t = line.find("pts_time="), f = line.find("flags="), d = line.find("00000000: ");
    if (t == std::string::npos || f == std::string::npos || d == std::string::npos) continue;
    VideoBlock b;
    b.time = line.substr(t + 9, line.find('|', t) - t - 9);
    b.key_block = line[f + 6] == 'K';
    b.key_bit = (std::stoi(line.substr(d + 10, 2), nullptr, 16) & 1) != 0;
    // mkvinfo prints 00:00:01.200000000 for ffprobe's 1.200000.
    const double s = std::stod(b.time);
    char want[32];
    std::snprintf(want, sizeof want, "%02d:%02d:%012.9f", int(s / 3600), int(s / 60) % 60,
                  std::fmod(s, 60.0));
    b.cued = false;
    for (const auto& c : cue_times) b.cued |= c == want;
    blocks.push_back(b);
  }
  return blocks;
}

// A test picture whose block sizes change as it moves (the codec then begins key frames of its
// own), as 16-bit frames.
std::string TestPicture(const std::string& dir, uint32_t w, uint32_t h, uint32_t frames) {
  const std::string raw = dir + "/testsrc2.raw";
  const int st =
      twtest::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                  std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
                  " -pix_fmt rgb565le -f rawvideo '" + raw + "' 2>&1");
  return st == 0 ? raw : "";
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("clients");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf '" + dir_ + "'"); }

  // Encodes the clip with `args` (rate, audio, quantizer) into dir_/name; "" on failure.
  std::string Encode(const Clip& c, const std::string& args, const std::string& name) {
    const std::string in = dir_ + "/" + name + ".raw", out = dir_ + "/" + name;
    if (!twtest::WriteFile(in, c.raw.data(), c.raw.size())) return "";
    std::string err;
    int st = twtest::Run(twtest::TarnwickBin() + " -x " + std::to_string(c.w) + " -y " +
                             std::to_string(c.h) + " -b " + std::to_string(c.bpp) + " " + args +
                             " -i '" + in + "' -o '" + out + "' 2>&1",
                         &err);
    EXPECT_EQ(st, 0) << err;
    return st == 0 ? out : "";
  }
  // Stereo 16-bit PCM for `seconds` at 48000 Hz.
  std::string Pcm(double seconds) {
    std::vector<unsigned char> pcm(size_t(seconds * 48000) * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 7 + (i >> 8));
    std::string path = dir_ + "/audio.pcm";
    EXPECT_TRUE(twtest::WriteFile(path, pcm.data(), pcm.size()));
    return path;
  }
  // Frames counted by decoding, as ffprobe reports them.
  static int CountFrames(const std::string& mkv) {
    std::string n;
    twtest::Run(
        "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
            mkv + "'",
        &n);
    return n.empty() ? -1 : std::stoi(n);
  }

  std::string dir_;
};

TEST_F(Clients, GStreamerDecodesEveryFrameExactlyAtItsStoredTime) {
  TW_REQUIRE_TOOL("gst-launch-1.0");
  TW_REQUIRE_TOOL("gst-discoverer-1.0");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_GST_ZMBV();
  const struct {
    const char* fps;
    double rate;
  } cases[] = {{"60", 60}, {"25", 25}, {"29.97", 29.97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--fps ") + c.fps);
    Clip clip = MakeClip(16, 48, 32, 90);
    std::string f = Encode(clip, std::string("--fps ") + c.fps + " -q 0 -r 0", "g.mkv");
    ASSERT_FALSE(f.empty());
    const std::string pipe =
        "gst-launch-1.0 filesrc location='" + f + "' ! matroskademux ! avdec_zmbv ! ";
    std::string log;
    ASSERT_EQ(twtest::Run(
                  pipe + "video/x-raw,format=RGB16 ! filesink location='" + f + ".raw' 2>&1", &log),
              0)
        << log;
    std::string decoded;
    ASSERT_TRUE(twtest::ReadFile(f + ".raw", &decoded));
    EXPECT_TRUE(decoded == std::string(clip.raw.begin(), clip.raw.end())) << "frames differ";

    // Every frame's presentation time is its stored time, to the millisecond the file keeps.
    ASSERT_EQ(twtest::Run(pipe + "fakesink silent=false -v 2>&1", &log), 0);
    auto pts = TimesAfter(log, "chain ", "pts: ");
    auto stored = twtest::PacketTimes(f, "v");
    ASSERT_EQ(pts.size(), size_t(clip.frames));
    ASSERT_EQ(stored.size(), size_t(clip.frames));
    for (size_t n = 0; n < pts.size(); ++n)
      ASSERT_NEAR(GstSeconds(pts[n]), std::stod(stored[n]), 0.001) << "frame " << n;

    std::string info;
    ASSERT_EQ(twtest::Run("gst-discoverer-1.0 '" + f + "' 2>&1", &info), 0) << info;
    auto duration = TimesAfter(info, "Duration: ", "Duration: ");
    ASSERT_FALSE(duration.empty()) << info;
    EXPECT_NEAR(GstSeconds(duration[0]), clip.frames / c.rate, 0.001) << info;
  }
}

// The fast and the thorough effort (other searches, other deflate streams) and
// the threaded deflate decode in GStreamer to exactly the frames that went in,
// 16-bit and 32-bit (the colour bytes; GStreamer's fourth byte is padding).
TEST_F(Clients, GStreamerDecodesEveryEffortExactly) {
  TW_REQUIRE_TOOL("gst-launch-1.0");
  TW_REQUIRE_GST_ZMBV();
  for (const char* args : {"-e 0", "-e 2", "-e 2 --threads 3"}) {
    for (const uint32_t bpp : {16u, 32u}) {
      SCOPED_TRACE(std::string(args) + " bpp " + std::to_string(bpp));
      // An even width: GStreamer pads 16-bit rows to 4 bytes.
      Clip clip = MakeClip(bpp, 54, 37, 40);
      const std::string f = Encode(clip, std::string("--fps 25 -q 0 -r 0 ") + args, "e.mkv");
      ASSERT_FALSE(f.empty());
      std::string log;
      ASSERT_EQ(twtest::Run("gst-launch-1.0 filesrc location='" + f +
                                "' ! matroskademux ! avdec_zmbv ! video/x-raw,format=" +
                                (bpp == 16 ? "RGB16" : "BGRx") + " ! filesink location='" + f +
                                ".raw' 2>&1",
                            &log),
                0)
          << log;
      std::string decoded;
      ASSERT_TRUE(twtest::ReadFile(f + ".raw", &decoded));
      ASSERT_EQ(decoded.size(), clip.raw.size());
      const size_t px = bpp / 8, cmp = bpp == 16 ? 2 : 3;
      size_t differ = 0;
      for (size_t p = 0; p < clip.raw.size() / px; ++p)
        differ += std::memcmp(&decoded[p * px], &clip.raw[p * px], cmp) != 0;
      EXPECT_EQ(differ, 0u);
    }
  }
}

// Effort 2 takes noise that matches nothing against areas of one colour, also the black
// beyond the picture's edges; GStreamer and ffmpeg decode such files to exactly the frames that
// went in. Squares of noise whose pixels take 256 values each, new every frame, beside a flat
// band: the clip the codec's own test shows taking flat references.
TEST_F(Clients, NoiseTakenAgainstFlatAreasDecodesExactly) {
  TW_REQUIRE_TOOL("gst-launch-1.0");
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_GST_ZMBV();
  for (const uint32_t bpp : {16u, 32u}) {
    SCOPED_TRACE("bpp " + std::to_string(bpp));
    const uint32_t w = 96, h = 64, frames = 30, px = bpp / 8;
    Clip clip{bpp, w, h, frames, std::vector<unsigned char>(size_t(w) * h * px * frames)};
    uint32_t seed = 12345;
    for (size_t i = 0; i < clip.raw.size() / px; ++i) {
      const uint32_t x = i % w, y = (i / w) % h, family = (x / 8 + y / 8) % 3;
      seed = seed * 1103515245u + 12345u;
      const uint8_t r = uint8_t(seed >> 16);
      unsigned char* p = &clip.raw[i * px];
      if (x < 24) {
        p[0] = 40, p[1] = 90;
        if (px == 4) p[2] = 140, p[3] = 0;
      } else {
        p[0] = r;
        p[1] = uint8_t(r * (family + 1) / 4);
        if (px == 4) p[2] = uint8_t(255 - r), p[3] = 0;
      }
    }
    const std::string f = Encode(clip, "--fps 25 -q 0 -r 0 -e 2 --threads 2", "flat.mkv");
    ASSERT_FALSE(f.empty());
    const std::string gst_format = bpp == 16 ? "RGB16" : "BGRx";
    const std::string ff_format = bpp == 16 ? "rgb565le" : "bgr0";
    std::string log;
    ASSERT_EQ(twtest::Run("gst-launch-1.0 filesrc location='" + f +
                              "' ! matroskademux ! avdec_zmbv ! video/x-raw,format=" + gst_format +
                              " ! filesink location='" + f + ".gst' 2>&1",
                          &log),
              0)
        << log;
    ASSERT_EQ(twtest::Run("ffmpeg -v warning -y -i '" + f + "' -f rawvideo -pix_fmt " + ff_format +
                              " '" + f + ".ff' 2>&1",
                          &log),
              0)
        << log;
    for (const char* player : {"gst", "ff"}) {
      SCOPED_TRACE(player);
      std::string decoded;
      ASSERT_TRUE(twtest::ReadFile(f + "." + player, &decoded));
      ASSERT_EQ(decoded.size(), clip.raw.size());
      // The colour bytes (GStreamer's fourth byte is padding).
      const size_t colour = bpp == 16 ? 2 : 3;
      size_t differ = 0;
      for (size_t p = 0; p < clip.raw.size() / px; ++p)
        differ += std::memcmp(&decoded[p * px], &clip.raw[p * px], colour) != 0;
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST_F(Clients, GStreamerSeesTheDurationWhenAudioIsTheFirstTrack) {
  // Blending to a lower rate sends audio before the first frame: audio becomes track 1.
  TW_REQUIRE_TOOL("gst-discoverer-1.0");
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_GST_ZMBV();
  Clip clip = MakeClip(16, 48, 32, 100);
  std::string f =
      Encode(clip, "--fps 50 --tgtfps 25 -q 0 -r 48000 -c 2 -I '" + Pcm(2.0) + "'", "b.mkv");
  ASSERT_FALSE(f.empty());
  std::string tracks;
  twtest::Run("mkvinfo '" + f + "'", &tracks);
  ASSERT_LT(tracks.find("Track type: audio"), tracks.find("Track type: video")) << tracks;
  std::string info;
  ASSERT_EQ(twtest::Run("gst-discoverer-1.0 '" + f + "' 2>&1", &info), 0) << info;
  auto duration = TimesAfter(info, "Duration: ", "Duration: ");
  ASSERT_FALSE(duration.empty()) << info;
  EXPECT_NEAR(GstSeconds(duration[0]), 2.0, 0.001) << info;  // 50 frames of 40 ms
}

// Every frame the codec stores as a key frame is a key block with a cue point, whichever part
// of the encoder made it key (the schedule, a new block size, a frame too large as a delta),
// and no other frame is; at every effort, with and without deflate workers.
TEST_F(Clients, EveryKeyFrameIsAKeyBlockWithACuePoint) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("mkvinfo");
  const std::string raw = TestPicture(dir_, 160, 120, 300);
  ASSERT_FALSE(raw.empty());
  for (const char* args : {"-e 0", "-e 1", "-e 2", "-e 1 --threads 3"}) {
    SCOPED_TRACE(args);
    const std::string f = dir_ + "/key.mkv";
    std::string log;
    ASSERT_EQ(twtest::Run(twtest::TarnwickBin() + " -x 160 -y 120 --fps 25 -r 0 " + args + " -i '" +
                              raw + "' -o '" + f + "' 2>&1",
                          &log),
              0)
        << log;
    const auto blocks = VideoBlocks(f);
    ASSERT_EQ(blocks.size(), 300u);
    size_t keys = 0;
    for (const auto& b : blocks) {
      keys += b.key_bit;
      EXPECT_EQ(b.key_block, b.key_bit) << "frame at " << b.time;
      EXPECT_EQ(b.cued, b.key_bit) << "frame at " << b.time;
    }
    EXPECT_GE(keys, 3u);  // 0, 60 and 71 are asked for
  }
}

// --keyint N: never more than N frames from one key frame to the next, counted from whatever
// key frame came last (the codec's own ones too); every key frame still a key block with a cue.
TEST_F(Clients, KeyIntervalBoundsTheGapBetweenKeyFrames) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("mkvinfo");
  const std::string raw = TestPicture(dir_, 160, 120, 300);
  ASSERT_FALSE(raw.empty());
  const struct {
    const char* args;
    size_t keyint;
  } cases[] = {{"--keyint 1", 1},          {"--keyint 7 -e 0", 7},
               {"--keyint 50", 50},        {"--keyint 50 --threads 3", 50},
               {"--keyint 400 -e 2", 400}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string f = dir_ + "/keyint.mkv";
    std::string log;
    ASSERT_EQ(twtest::Run(twtest::TarnwickBin() + " -x 160 -y 120 --fps 25 -r 0 " + c.args +
                              " -i '" + raw + "' -o '" + f + "' 2>&1",
                          &log),
              0)
        << log;
    const auto blocks = VideoBlocks(f);
    ASSERT_EQ(blocks.size(), 300u);
    size_t last = 0, keys = 0, longest = 0;
    for (size_t n = 0; n < blocks.size(); ++n) {
      EXPECT_EQ(blocks[n].key_block, blocks[n].key_bit) << n;
      EXPECT_EQ(blocks[n].cued, blocks[n].key_bit) << n;
      if (!blocks[n].key_bit) continue;
      longest = std::max(longest, n - last);
      last = n;
      ++keys;
    }
    longest = std::max(longest, blocks.size() - last);
    EXPECT_TRUE(blocks[0].key_bit);
    if (c.keyint) {
      EXPECT_LE(longest, c.keyint);
      EXPECT_GE(keys, (300 + c.keyint - 1) / c.keyint);
    } else {
      // The fixed schedule: 0, 60 and 71 at least.
      EXPECT_TRUE(blocks[60].key_bit && blocks[71].key_bit);
    }
    if (c.keyint == 1) {
      EXPECT_EQ(keys, 300u);
    }
    if (c.keyint == 400) {
      // The interval replaces the fixed schedule: no key frame is asked for at 60 or 71.
      EXPECT_FALSE(blocks[60].key_bit || blocks[71].key_bit);
    }
  }
}

// --aspect W:H: ffprobe, GStreamer and mediainfo show the pictures at W:H; the stored pixels
// are those of a file without it.
TEST_F(Clients, AspectRatioIsWhatPlayersShow) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("mediainfo");
  TW_REQUIRE_TOOL("gst-discoverer-1.0");
  TW_REQUIRE_GST_ZMBV();
  const struct {
    uint32_t w, h;
    const char* aspect;
    const char* ffprobe;  // display and sample aspect ratio
    const char* gst;      // pixel-aspect-ratio
    const char* mediainfo;
  } cases[] = {{320, 200, "4:3", "4:3,5:6", "5/6", "4:3"},
               {256, 224, "4:3", "4:3,7:6", "7/6", "4:3"},
               {320, 240, "16:9", "16:9,4:3", "4/3", "16:9"},
               {160, 100, "", "8:5,1:1", "1/1", "16:10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " --aspect " + c.aspect);
    Clip clip = MakeClip(16, c.w, c.h, 10);
    const std::string aspect = *c.aspect ? std::string("--aspect ") + c.aspect : "";
    const std::string f = Encode(clip, "--fps 25 -q 0 -r 0 " + aspect, "aspect.mkv");
    const std::string plain = Encode(clip, "--fps 25 -q 0 -r 0", "plain.mkv");
    ASSERT_FALSE(f.empty() || plain.empty());
    std::string probe;
    twtest::Run(
        "ffprobe -v error -select_streams v -show_entries "
        "stream=width,height,display_aspect_ratio,sample_aspect_ratio -of csv=p=0 '" +
            f + "'",
        &probe);
    EXPECT_EQ(probe, std::to_string(c.w) + "," + std::to_string(c.h) + "," +
                         std::string(c.ffprobe).substr(std::string(c.ffprobe).find(',') + 1) + "," +
                         std::string(c.ffprobe).substr(0, std::string(c.ffprobe).find(',')) + "\n");
    std::string info;
    ASSERT_EQ(twtest::Run("gst-discoverer-1.0 -v '" + f + "' 2>&1", &info), 0) << info;
    EXPECT_NE(info.find(std::string("Pixel aspect ratio: ") + c.gst), std::string::npos) << info;
    twtest::Run("mediainfo --Inform='Video;%DisplayAspectRatio/String%' '" + f + "'", &info);
    EXPECT_EQ(info, std::string(c.mediainfo) + "\n");
    std::string pixels, plain_pixels;
    ASSERT_TRUE(twtest::DecodeVideo(f, "rgb565le", &pixels));
    ASSERT_TRUE(twtest::DecodeVideo(plain, "rgb565le", &plain_pixels));
    EXPECT_TRUE(pixels == std::string(clip.raw.begin(), clip.raw.end()));
    EXPECT_TRUE(pixels == plain_pixels);
  }
}

// 5:6:5 and 5:5:5 frames show the same colours on every route: frames of few colours stored
// paletted (the automatic palette, also after quantized frames in between) decode in ffmpeg and
// in GStreamer to exactly what the same frames decode to stored as 16/15-bit (-q 0).
TEST_F(Clients, PalettedSixteenBitFramesShowTheColoursOfTrueColour) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("gst-launch-1.0");
  TW_REQUIRE_GST_ZMBV();
  const uint32_t w = 32, h = 16, frames = 30;
  for (const uint32_t bpp : {16u, 15u}) {
    // Frames 0-9 and 20-29 of at most 256 values (white and the extremes of every field among
    // them), 10-19 of noise (quantized, or true colour at -q 5).
    Clip clip{bpp, w, h, frames, std::vector<unsigned char>(size_t(w) * h * frames * 2)};
    uint32_t seed = 12345;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t p = 0; p < w * h; ++p) {
        seed = seed * 1103515245u + 12345u;
        uint16_t v;
        if (f >= 10 && f < 20) {
          v = uint16_t(seed >> 16);
        } else {
          static const uint16_t extremes[] = {0xFFFF, 0x0000, 0xF800, 0x07E0, 0x001F,
                                              0x7FFF, 0x7C00, 0x03E0, 0x0821, 0x8410};
          // 128 values spread over the word, and the extremes.
          v = p % 5 == 0 ? extremes[(p / 5 + f) % 10]
                         : uint16_t((((p + f) * 2654435761u) >> 25) * 517u);
        }
        if (bpp == 15) v &= 0x7FFF;
        clip.raw[(size_t(f) * w * h + p) * 2] = uint8_t(v);
        clip.raw[(size_t(f) * w * h + p) * 2 + 1] = uint8_t(v >> 8);
      }
    const std::string plain = Encode(clip, "--fps 25 -r 0 -q 0", "q0.mkv");
    ASSERT_FALSE(plain.empty());
    const auto gst = [&](const std::string& f) {
      const std::string raw = f + ".gst.rgb";
      std::string log, out;
      EXPECT_EQ(twtest::Run("gst-launch-1.0 -q filesrc location='" + f +
                                "' ! matroskademux ! avdec_zmbv ! videoconvert ! "
                                "video/x-raw,format=RGB ! filesink location='" +
                                raw + "' 2>&1",
                            &log),
                0)
          << log;
      twtest::ReadFile(raw, &out);
      return out;
    };
    std::string want_ff;
    ASSERT_TRUE(twtest::DecodeVideo(plain, "rgb24", &want_ff));
    const std::string want_gst = gst(plain);
    const size_t frame_bytes = size_t(w) * h * 3;
    ASSERT_EQ(want_ff.size(), frame_bytes * frames);
    ASSERT_EQ(want_gst.size(), frame_bytes * frames);
    for (const char* q : {"", "-q 1", "-q 2", "-q 3", "-q 4", "-q 5"}) {
      SCOPED_TRACE("bpp " + std::to_string(bpp) + " " + q);
      const std::string f = Encode(clip, std::string("--fps 25 -r 0 ") + q, "q.mkv");
      ASSERT_FALSE(f.empty());
      std::string got_ff;
      ASSERT_TRUE(twtest::DecodeVideo(f, "rgb24", &got_ff));
      const std::string got_gst = gst(f);
      ASSERT_EQ(got_ff.size(), want_ff.size());
      ASSERT_EQ(got_gst.size(), want_gst.size());
      for (uint32_t n = 0; n < frames; ++n) {
        if (n >= 10 && n < 20 && *q && std::string(q) != "-q 5") continue;  // quantized
        if (n >= 10 && n < 20 && !*q) continue;
        const size_t at = n * frame_bytes;
        EXPECT_EQ(got_ff.compare(at, frame_bytes, want_ff, at, frame_bytes), 0)
            << "ffmpeg, frame " << n;
        EXPECT_EQ(got_gst.compare(at, frame_bytes, want_gst, at, frame_bytes), 0)
            << "GStreamer, frame " << n;
      }
    }
    // Players expand 5:6:5 and 5:5:5 by repeating the top bits: white is 255, 255, 255.
    EXPECT_EQ(want_ff.compare(0, 3, "\xFF\xFF\xFF"), 0);
  }
}

// The file lasts as long as the track that ends last: one second of frames with sound that
// runs longer, ends at the same time or stops early. Longer sound ends at its last sample,
// not at the start of its last block (40 ms before).
TEST_F(Clients, DurationIsTheEndOfTheTrackThatEndsLast) {
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("gst-discoverer-1.0");
  TW_REQUIRE_GST_ZMBV();
  const struct { double audio_s, duration_s; } cases[] = {{2.0, 2.0}, {1.0, 1.0}, {0.5, 1.0}};
  Clip clip = MakeClip(16, 48, 32, 25);
  for (const auto& c : cases) {
    SCOPED_TRACE("audio " + std::to_string(c.audio_s) + " s");
    std::string f =
        Encode(clip, "--fps 25 -q 0 -r 48000 -c 2 -I '" + Pcm(c.audio_s) + "'", "d.mkv");
    ASSERT_FALSE(f.empty());
    std::string probe;
    twtest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f + "'", &probe);
    ASSERT_FALSE(probe.empty());
    EXPECT_NEAR(std::stod(probe), c.duration_s, 0.0005);
    std::string info;
    ASSERT_EQ(twtest::Run("gst-discoverer-1.0 '" + f + "' 2>&1", &info), 0) << info;
    auto duration = TimesAfter(info, "Duration: ", "Duration: ");
    ASSERT_FALSE(duration.empty()) << info;
    EXPECT_NEAR(GstSeconds(duration[0]), c.duration_s, 0.001) << info;
  }
}

TEST_F(Clients, MPlayersOwnDemuxerShowsEveryFrame) {
  TW_REQUIRE_TOOL("mplayer");
  for (uint32_t bpp : {32u, 24u, 16u}) {
    SCOPED_TRACE("bpp " + std::to_string(bpp));
    Clip clip = MakeClip(bpp, 48, 32, 30);
    std::string f = Encode(clip, "--fps 25 -q 0 -r 48000 -c 2 -I '" + Pcm(1.2) + "'", "m.mkv");
    ASSERT_FALSE(f.empty());
    std::string log;
    EXPECT_EQ(
        twtest::Run("mplayer -nolirc -demuxer mkv -vo null -ao null -benchmark '" + f + "' 2>&1",
                    &log),
        0);
    std::string bad;
    for (auto line : twtest::Lines(log)) {
      for (auto& ch : line) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      for (const char* word : {"error", "invalid", "fail", "cannot"})
        if (line.find(word) != std::string::npos) bad += line + "\n";
    }
    EXPECT_EQ(bad, "");
    EXPECT_NE(log.find("VO: [null] 48x32"), std::string::npos) << log;

    // Every frame, written out by MPlayer as a picture.
    const std::string pics = dir_ + "/pnm";
    twtest::Run("rm -rf '" + pics + "'");
    ASSERT_EQ(twtest::Run("mplayer -nolirc -demuxer mkv -vo pnm:outdir='" + pics +
                          "' -ao null -nosound '" + f + "' >/dev/null 2>&1"),
              0);
    const size_t px = size_t(clip.w) * clip.h;
    size_t exact = 0;
    for (uint32_t n = 0; n < clip.frames; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08u.ppm", n + 1);
      std::string pic;
      ASSERT_TRUE(twtest::ReadFile(pics + name, &pic)) << "frame " << n << " missing";
      ASSERT_GE(pic.size(), px * 3);
      const auto* rgb = reinterpret_cast<const unsigned char*>(pic.data() + pic.size() - px * 3);
      exact += PixelsDiffering(clip, rgb, n * px, px) == 0;
    }
    EXPECT_EQ(exact, clip.frames);
    char extra[32];
    std::snprintf(extra, sizeof extra, "/%08u.ppm", clip.frames + 1);
    std::string none;
    EXPECT_FALSE(twtest::ReadFile(pics + extra, &none)) << "more pictures than frames";
  }
}

TEST_F(Clients, MkvtoolnixAndFfprobeSeeTheRealFrameRateAndPictureSize) {
  TW_REQUIRE_TOOL("mkvmerge");
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("mencoder");
  const struct {
    const char* fps;
    const char* mkvinfo;  // as mkvinfo prints the default duration's rate
    const char* ffprobe;  // r_frame_rate
  } cases[] = {{"60", "60.000", "60/1"},         {"25", "25.000", "25/1"},
               {"29.97", "29.970", "2997/100"},  {"59.94", "59.940", "2997/50"},
               {"23.976", "23.976", "2997/125"}, {"70", "70.000", "70/1"}};
  const std::string pcm = Pcm(1.0);
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--fps ") + c.fps);
    Clip clip = MakeClip(16, 40, 24, 20);
    std::string f =
        Encode(clip, std::string("--fps ") + c.fps + " -r 48000 -c 2 -I '" + pcm + "'", "k.mkv");
    ASSERT_FALSE(f.empty());
    std::string log;
    EXPECT_EQ(twtest::Run("mkvmerge -o '" + dir_ + "/re.mkv' '" + f + "' 2>&1", &log), 0) << log;
    EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
    std::string info;
    EXPECT_EQ(twtest::Run("mkvinfo '" + f + "' 2>&1", &info), 0);
    EXPECT_NE(info.find(std::string("(") + c.mkvinfo + " frames/fields per second"),
              std::string::npos)
        << info;
    std::string rate;
    twtest::Run(
        "ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,width,height -of "
        "csv=p=0 '" +
            f + "'",
        &rate);
    EXPECT_EQ(rate, std::string("40,24,") + c.ffprobe + "\n");
    if (first) {
      // The bitmap header is what an AVI made by copying the stream states.
      first = false;
      const std::string avi = dir_ + "/copy.avi";
      ASSERT_EQ(twtest::Run("mencoder -really-quiet -demuxer mkv '" + f +
                            "' -ovc copy -oac copy -o '" + avi + "' >/dev/null 2>&1"),
                0);
      std::string size;
      twtest::Run(
          "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" +
              avi + "'",
          &size);
      EXPECT_EQ(size, "40,24\n");
    }
  }
}

TEST_F(Clients, FfmpegKeepsEveryFrameWithoutWarnings) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  Clip clip = MakeClip(16, 48, 32, 120);
  const std::string pcm = Pcm(2.0);
  for (const char* audio : {"-r 0", "-r 48000 -c 2 -I"}) {
    const bool with_audio = std::strcmp(audio, "-r 0") != 0;
    SCOPED_TRACE(with_audio ? "with audio" : "video only");
    std::string f =
        Encode(clip, std::string("--fps 60 -q 0 ") + audio + (with_audio ? " '" + pcm + "'" : ""),
               "f.mkv");
    ASSERT_FALSE(f.empty());
    const std::string want(clip.raw.begin(), clip.raw.end());
    // The README's decode command.
    const std::string raw = dir_ + "/frames.raw";
    std::string log;
    ASSERT_EQ(twtest::Run("ffmpeg -v warning -y -i '" + f + "' -f rawvideo -pix_fmt rgb565le '" +
                              raw + "' 2>&1",
                          &log),
              0);
    EXPECT_EQ(OtherLines(log, kPcmLayoutNote), "");
    std::string decoded;
    ASSERT_TRUE(twtest::ReadFile(raw, &decoded));
    EXPECT_EQ(decoded.size(), want.size());
    EXPECT_TRUE(decoded == want);

    // A transcode keeps every frame, and every frame stays what it was.
    const std::string re = dir_ + "/re.mkv";
    ASSERT_EQ(twtest::Run("ffmpeg -v warning -y -i '" + f + "' -c:v ffv1 '" + re + "' 2>&1", &log),
              0);
    EXPECT_EQ(OtherLines(log, kPcmLayoutNote), "");
    EXPECT_EQ(CountFrames(re), int(clip.frames));
    ASSERT_TRUE(twtest::DecodeVideo(re, "rgb24", &decoded));
    const size_t px = size_t(clip.w) * clip.h * clip.frames;
    ASSERT_EQ(decoded.size(), px * 3);
    EXPECT_EQ(PixelsDiffering(clip, reinterpret_cast<const unsigned char*>(decoded.data()), 0, px),
              0u);
  }
}

TEST_F(Clients, PipeOutputStatesNoDuration) {
  // Nothing can come back to a pipe to fill in the duration; a Duration of 0 would be read
  // as the truth, so none is written.
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_TOOL("ffprobe");
  Clip clip = MakeClip(16, 48, 32, 30);
  const std::string in = dir_ + "/p.raw", piped = dir_ + "/piped.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, clip.raw.data(), clip.raw.size()));
  std::string status;
  // tarnwick's standard output is the pipe; its status comes back on descriptor 3.
  twtest::Run("{ { " + twtest::TarnwickBin() + " -x 48 -y 32 --fps 25 -r 0 -i '" + in +
                  "' 2>/dev/null; echo $? >&3; } | cat >'" + piped + "'; } 3>&1",
              &status);
  ASSERT_EQ(status, "0\n");
  std::string info;
  EXPECT_EQ(twtest::Run("mkvinfo '" + piped + "' 2>&1", &info), 0) << info;
  EXPECT_EQ(info.find("+ Duration"), std::string::npos) << info;
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  EXPECT_NE(info.find("(25.000 frames/fields per second"), std::string::npos) << info;
  EXPECT_EQ(CountFrames(piped), int(clip.frames));
}

TEST_F(Clients, PicturesOfEverySizeFromOnePixelRoundTrip) {
  TW_REQUIRE_TOOL("ffmpeg");
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 1}, {1, 17}, {17, 1}, {2, 2}, {5, 3}};
  for (const auto& s : sizes) {
    for (uint32_t bpp : {15u, 16u, 24u, 32u}) {
      for (const char* q : {"0", "5"}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " bpp " +
                     std::to_string(bpp) + " -q " + q);
        Clip clip = MakeClip(bpp, s.w, s.h, 4);
        std::string f = Encode(clip, std::string("--fps 25 -r 0 -q ") + q, "s.mkv");
        ASSERT_FALSE(f.empty());
        // Read back as 8 bits per channel and compared at the precision of the input.
        std::string rgb;
        ASSERT_TRUE(twtest::DecodeVideo(f, "rgb24", &rgb));
        const size_t px = size_t(s.w) * s.h * clip.frames;
        ASSERT_EQ(rgb.size(), px * 3);
        const size_t differ =
            PixelsDiffering(clip, reinterpret_cast<const unsigned char*>(rgb.data()), 0, px);
        EXPECT_EQ(differ, 0u);
      }
    }
  }
}

}  // namespace

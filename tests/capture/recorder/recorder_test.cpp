// The tw_recorder API as a host uses it (public header, libtarnwick.so): every file decoded by
// ffmpeg and compared frame by frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tarnwick/recorder.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pixel/rgbtorgb.h"
#include "support/clips.h"
#include "support/tools.h"

namespace {

using Bytes = std::vector<unsigned char>;

tw_recorder_options Options(const std::string& path, unsigned w, unsigned h, int format) {
  tw_recorder_options o;
  tw_recorder_options_init(&o);
  o.path = path.c_str();
  o.width = w;
  o.height = h;
  o.pixel_format = format;
  o.fps_num = 60;
  o.fps_den = 1;
  o.threads = 1;
  return o;
}

tw_recorder* Open(const tw_recorder_options& o) {
  char err[256] = "";
  tw_recorder* r = tw_recorder_open(&o, err, sizeof err);
  EXPECT_NE(r, nullptr) << err;
  return r;
}

// The video track decoded to raw frames of `pix_fmt`; in bgr0 and rgb0 the fourth byte, which
// is not stored, reads 0.
std::string Decode(const std::string& path, const std::string& pix_fmt) {
  std::string out;
  twtest::Run("ffmpeg -v error -i '" + path + "' -map 0:v:0 -f rawvideo -pix_fmt " + pix_fmt +
                  " - 2>/dev/null",
              &out);
  if (pix_fmt == "bgr0" || pix_fmt == "rgb0")
    for (size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  return out;
}

// The audio track decoded to raw little-endian samples of `fmt` (s16le, s32le ...).
std::string DecodeAudio(const std::string& path, const std::string& fmt) {
  std::string out;
  twtest::Run("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f " + fmt + " - 2>/dev/null", &out);
  return out;
}

struct Packet {
  uint64_t size;
  bool key;
  double pts;
};

// The packets of one stream ("v:0", "a:0") as ffprobe reads them.
std::vector<Packet> Packets(const std::string& path, const std::string& stream) {
  std::string out;
  twtest::Run("ffprobe -v error -select_streams " + stream +
                  " -show_entries packet=pts_time,size,flags -of csv=p=0 '" + path + "'",
              &out);
  std::vector<Packet> packets;
  for (const std::string& line : twtest::Lines(out)) {
    Packet p{};
    char flags[16] = "";
    if (std::sscanf(line.c_str(), "%lf,%lu,%15s", &p.pts, &p.size, flags) >= 2) {
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

// Frame f of a picture of many colours (more than 256) in a 3- or 4-byte layout: blue, green,
// red (and a fourth byte) unless `rgb`.
Bytes Picture(unsigned bytes, unsigned w, unsigned h, unsigned f, bool rgb = false) {
  Bytes bgr = twtest::MovingFrame(bytes * 8, w, h, f);
  if (rgb)
    for (size_t i = 0; i + 2 < bgr.size(); i += bytes) std::swap(bgr[i], bgr[i + 2]);
  return bgr;
}

// The frames as a decoder gives them in bgr0: the fourth byte is not stored.
std::string AsDecodedBgr0(const Bytes& frame) {
  std::string s(frame.begin(), frame.end());
  for (size_t i = 3; i < s.size(); i += 4) s[i] = 0;
  return s;
}

// The frame laid out with rows `pitch` bytes apart (negative: bottom-up) in a buffer of its own;
// `top` is where the top row lands.
struct Strided {
  Bytes buffer;
  const unsigned char* top;
};
Strided WithPitch(const Bytes& packed, size_t row, unsigned rows, ptrdiff_t pitch) {
  Strided s;
  const size_t step = size_t(pitch < 0 ? -pitch : pitch);
  s.buffer.assign(step * rows, 0xA5);  // padding that must not reach the file
  for (unsigned y = 0; y < rows; ++y) {
    const size_t at = pitch < 0 ? (rows - 1 - y) * step : y * step;
    std::memcpy(s.buffer.data() + at, packed.data() + y * row, row);
  }
  s.top = s.buffer.data() + (pitch < 0 ? (rows - 1) * step : 0);
  return s;
}

TEST(Recorder, TwoRecordersInTwoThreadsAtOnceBothExact) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("recorder");
  struct Job {
    std::string path;
    unsigned w, h;
    int format;
    unsigned bytes;
    std::string pix_fmt;
    bool audio;
    std::vector<Bytes> frames;
    int failures = 0;
  };
  Job jobs[2] = {{dir.Path("a.mkv"), 160, 120, TW_PIXEL_BGR0, 4, "bgr0", false, {}},
                 {dir.Path("b.mkv"), 97, 61, TW_PIXEL_RGB24, 3, "rgb24", true, {}}};
  const int kFrames = 48;
  for (Job& j : jobs)
    for (int f = 0; f < kFrames; ++f)
      j.frames.push_back(
          Picture(j.bytes, j.w, j.h, unsigned(f * 3 + j.w), j.format == TW_PIXEL_RGB24));
  auto run = [&](Job* j) {
    tw_recorder_options o = Options(j->path, j->w, j->h, j->format);
    if (j->audio) {
      o.audio_rate = 48000;
      o.audio_channels = 2;
      o.audio_bits = 16;
    }
    tw_recorder* r = Open(o);
    if (!r) {
      ++j->failures;
      return;
    }
    std::vector<int16_t> samples(800 * 2, 0);
    for (int f = 0; f < kFrames; ++f) {
      j->failures += tw_recorder_video(r, j->frames[size_t(f)].data(), 0) != 0;
      if (j->audio) {
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(f * 100 + int(i));
        j->failures += tw_recorder_audio(r, samples.data(), 800) != 0;
      }
    }
    j->failures += tw_recorder_close(r) != 0;
  };
  std::thread a(run, &jobs[0]), b(run, &jobs[1]);
  a.join();
  b.join();
  for (Job& j : jobs) {
    SCOPED_TRACE(j.path);
    EXPECT_EQ(j.failures, 0);
    const std::string got = Decode(j.path, j.pix_fmt);
    const size_t frame_bytes = size_t(j.w) * j.h * j.bytes;
    ASSERT_EQ(got.size(), frame_bytes * kFrames);
    for (int f = 0; f < kFrames; ++f) {
      const std::string want =
          j.bytes == 4 ? AsDecodedBgr0(j.frames[size_t(f)])
                       : std::string(j.frames[size_t(f)].begin(), j.frames[size_t(f)].end());
      EXPECT_TRUE(got.compare(size_t(f) * frame_bytes, frame_bytes, want) == 0) << "frame " << f;
    }
  }
  // The audio of the second file, sample for sample.
  const std::string pcm = DecodeAudio(jobs[1].path, "s16le");
  ASSERT_EQ(pcm.size(), size_t(kFrames) * 800 * 2 * 2);
  for (int f = 0; f < kFrames; f += 7) {
    int16_t v;
    std::memcpy(&v, pcm.data() + size_t(f) * 800 * 4 + 6, 2);
    EXPECT_EQ(v, int16_t(f * 100 + 3)) << "frame " << f;
  }
}

// Every packed layout with padded rows and bottom-up rows: the file holds the packed frames.
TEST(Recorder, PaddedAndBottomUpRowsExact) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("recorder");
  struct Case {
    int format;
    unsigned bpp;         // of the test picture
    const char* pix_fmt;  // ffmpeg's decoded layout that equals the host's
    bool rgb;
  };
  const Case cases[] = {
      {TW_PIXEL_RGB555, 15, "rgb555le", false}, {TW_PIXEL_RGB565, 16, "rgb565le", false},
      {TW_PIXEL_BGR24, 24, "bgr24", false},     {TW_PIXEL_RGB24, 24, "rgb24", true},
      {TW_PIXEL_BGR0, 32, "bgr0", false},       {TW_PIXEL_RGB0, 32, "rgb0", true}};
  const unsigned w = 37, h = 23;
  for (const Case& c : cases) {
    for (ptrdiff_t extra : {ptrdiff_t(0), ptrdiff_t(13)}) {
      for (int sign : {1, -1}) {
        const std::string path = dir.Path("p.mkv");
        SCOPED_TRACE(std::string(c.pix_fmt) + " pitch extra " + std::to_string(extra) +
                     (sign < 0 ? " bottom-up" : ""));
        tw_recorder* r = Open(Options(path, w, h, c.format));
        ASSERT_NE(r, nullptr);
        const unsigned bytes = (c.bpp + 7) / 8;
        const size_t row = size_t(w) * bytes;
        std::vector<Bytes> frames;
        for (unsigned f = 0; f < 5; ++f) {
          Bytes packed = twtest::MovingFrame(c.bpp, w, h, f * 5);
          if (c.rgb)
            for (size_t i = 0; i + 2 < packed.size(); i += bytes)
              std::swap(packed[i], packed[i + 2]);
          const Strided s = WithPitch(packed, row, h, sign * (ptrdiff_t(row) + extra));
          EXPECT_EQ(tw_recorder_video(r, s.top, sign * (ptrdiff_t(row) + extra)), 0)
              << tw_recorder_error(r);
          frames.push_back(packed);
        }
        ASSERT_EQ(tw_recorder_close(r), 0);
        const std::string got = Decode(path, c.pix_fmt);
        ASSERT_EQ(got.size(), frames.size() * row * h);
        for (size_t f = 0; f < frames.size(); ++f) {
          const std::string want = bytes == 4 ? AsDecodedBgr0(frames[f])
                                              : std::string(frames[f].begin(), frames[f].end());
          EXPECT_TRUE(got.compare(f * row * h, row * h, want) == 0) << "frame " << f;
        }
        std::remove(path.c_str());
      }
    }
  }
}

// YUV frames are stored as RGB; rows with padding (and I420's half-pitch chroma planes) give
// the same file as packed rows.
TEST(Recorder, YuvWithPitchAsPacked) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("recorder");
  const unsigned w = 38, h = 22;
  const uint32_t n = w * h;
  for (int format : {TW_PIXEL_I420, TW_PIXEL_YUY2}) {
    SCOPED_TRACE(format == TW_PIXEL_I420 ? "I420" : "YUY2");
    // A YUV picture from the RGB one, and what the recorder must store for it.
    const Bytes rgb = twtest::MovingFrame(24, w, h, 7);
    Bytes yuv(format == TW_PIXEL_I420 ? I420FrameBytes(n, w) : YUY2FrameBytes(n, w));
    Bytes want(size_t(n) * 3);
    if (format == TW_PIXEL_I420) {
      Convert24To_I420Frame(rgb.data(), yuv.data(), n, w);
      Convert_I420To24Frame(yuv.data(), want.data(), n, w, false);
    } else {
      Convert24To_YUY2Frame(rgb.data(), yuv.data(), n, w);
      Convert_YUY2To24Frame(yuv.data(), want.data(), uint32_t(yuv.size()), w, true);
    }
    // The same frame with 10 bytes of padding per luma row (5 per chroma row).
    Bytes padded;
    ptrdiff_t pitch;
    if (format == TW_PIXEL_I420) {
      pitch = w + 10;
      const unsigned cw = I420ChromaWidth(w), ch = I420ChromaRows(n, w);
      const size_t cpitch = size_t(pitch + 1) / 2;
      padded.assign(size_t(pitch) * h + 2 * cpitch * ch, 0x5A);
      for (unsigned y = 0; y < h; ++y)
        std::memcpy(padded.data() + y * size_t(pitch), yuv.data() + y * w, w);
      for (int plane = 0; plane < 2; ++plane)
        for (unsigned y = 0; y < ch; ++y)
          std::memcpy(padded.data() + size_t(pitch) * h + plane * cpitch * ch + y * cpitch,
                      yuv.data() + n + plane * size_t(cw) * ch + y * cw, cw);
    } else {
      pitch = ptrdiff_t(w) * 2 + 10;
      padded.assign(size_t(pitch) * h, 0x5A);
      for (unsigned y = 0; y < h; ++y)
        std::memcpy(padded.data() + y * size_t(pitch), yuv.data() + y * w * 2, w * 2);
    }
    const std::string path = dir.Path("yuv.mkv");
    tw_recorder* r = Open(Options(path, w, h, format));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tw_recorder_video(r, yuv.data(), 0), 0) << tw_recorder_error(r);
    EXPECT_EQ(tw_recorder_video(r, padded.data(), pitch), 0) << tw_recorder_error(r);
    ASSERT_EQ(tw_recorder_close(r), 0);
    const std::string got = Decode(path, "bgr24");
    ASSERT_EQ(got.size(), 2 * want.size());
    EXPECT_TRUE(got.compare(0, want.size(), std::string(want.begin(), want.end())) == 0);
    EXPECT_TRUE(got.compare(want.size(), want.size(), std::string(want.begin(), want.end())) == 0);
  }
}

// An emulator's duplicate frames: the decoded frames repeat; what each repeat costs in the file
// is reported per effort (no pixels cross the pipe for it; the codec decides the bytes).
TEST(Recorder, RepeatedFramesEqual) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("recorder");
  const unsigned w = 320, h = 200;
  // Auto too: its changes of effort (at key frames) keep the repeats free and the frames exact.
  for (int effort : {0, 1, 2, TW_EFFORT_AUTO}) {
    const std::string name = effort == TW_EFFORT_AUTO ? "auto" : std::to_string(effort);
    SCOPED_TRACE("effort " + name);
    const std::string path = dir.Path("repeat.mkv");
    tw_recorder_options o = Options(path, w, h, TW_PIXEL_BGR0);
    o.effort = effort;
    tw_recorder* r = Open(o);
    ASSERT_NE(r, nullptr);
    std::vector<Bytes> shown;  // what each stored frame must show
    for (unsigned f = 0; f < 30; ++f) {
      const Bytes frame = Picture(4, w, h, f);
      ASSERT_EQ(tw_recorder_video(r, frame.data(), 0), 0) << tw_recorder_error(r);
      shown.push_back(frame);
      for (unsigned k = 0; k < 1 + f % 2; ++k) {
        ASSERT_EQ(tw_recorder_repeat(r), 0) << tw_recorder_error(r);
        shown.push_back(frame);
      }
    }
    ASSERT_EQ(tw_recorder_close(r), 0);
    const std::string got = Decode(path, "bgr0");
    const size_t fb = size_t(w) * h * 4;
    ASSERT_EQ(got.size(), shown.size() * fb);
    for (size_t f = 0; f < shown.size(); ++f)
      EXPECT_TRUE(got.compare(f * fb, fb, AsDecodedBgr0(shown[f])) == 0) << "frame " << f;
    const std::vector<Packet> packets = Packets(path, "v:0");
    ASSERT_EQ(packets.size(), shown.size());
    // A repeat that is not a key frame of the schedule is a table of zero vectors.
    uint64_t repeated = 0, fresh = 0, repeats = 0, changed = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
      if (packets[i].key) continue;
      if (shown[i] == shown[i - 1]) {
        EXPECT_LE(packets[i].size, 64u) << "repeated frame " << i;
        repeated += packets[i].size;
        ++repeats;
      } else {
        fresh += packets[i].size;
        ++changed;
      }
    }
    ASSERT_GT(repeats, 0u);
    std::printf("effort %s: repeated delta frame %.1f bytes on average, changed frame %.1f bytes\n",
                name.c_str(), double(repeated) / double(repeats), double(fresh) / double(changed));
    RecordProperty("bytes_per_repeated_frame_effort_" + name,
                   std::to_string(double(repeated) / double(repeats)));
    std::remove(path.c_str());
  }
  // Before the first frame there is nothing to repeat.
  tw_recorder* empty = Open(Options(dir.Path("none.mkv"), w, h, TW_PIXEL_BGR0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(tw_recorder_repeat(empty), -1);
  EXPECT_NE(std::string(tw_recorder_error(empty)).find("no frame"), std::string::npos);
  tw_recorder_close(empty);
}

// A recording without audio writes its frames as one with an audio track does (the key frames
// of the schedule and the codec's own): no run of key frames while waiting for audio that
// cannot come.
// Records `frames` frames of a near-static 16-bit scene (the same picture with one pixel
// changing) with the options `o` and closes the file.
void RecordNearStatic(const tw_recorder_options& o, unsigned frames) {
  tw_recorder* r = Open(o);
  ASSERT_NE(r, nullptr);
  Bytes frame = twtest::MovingFrame(16, o.width, o.height, 0);
  for (unsigned f = 0; f < frames; ++f) {
    frame[(f % o.width) * 2] = uint8_t(f);
    ASSERT_EQ(tw_recorder_video(r, frame.data(), 0), 0);
  }
  ASSERT_EQ(tw_recorder_close(r), 0);
}

TEST(Recorder, VideoOnlyKeyFramesAsANormalRun) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("recorder");
  const unsigned w = 320, h = 200;
  std::vector<bool> keys[2];
  for (int with_audio = 0; with_audio < 2; ++with_audio) {
    const std::string path = dir.Path(with_audio ? "audio.mkv" : "still.mkv");
    tw_recorder_options o = Options(path, w, h, TW_PIXEL_RGB565);
    if (with_audio) {
      o.audio_rate = 48000;
      o.audio_channels = 2;
      o.audio_bits = 16;
    }
    RecordNearStatic(o, 300);
    const std::vector<Packet> packets = Packets(path, "v:0");
    ASSERT_EQ(packets.size(), 300u);
    for (const Packet& p : packets) keys[with_audio].push_back(p.key);
    std::string streams;
    twtest::Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'",
                &streams);
    EXPECT_EQ(streams, with_audio ? "video\naudio\n" : "video\n");
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_LT(std::count(keys[0].begin(), keys[0].end(), true), 10);
}

// The key interval and the display aspect a host asks for: no gap longer than keyint frames
// between key frames, and players show the pictures at the aspect, the pixels unchanged.
TEST(Recorder, KeyIntervalAndAspect) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("recorder");
  const unsigned w = 320, h = 200;
  const std::string path = dir.Path("shaped.mkv");
  tw_recorder_options o = Options(path, w, h, TW_PIXEL_RGB565);
  o.keyint = 25;
  o.aspect_w = 8;  // 8:6 is 4:3
  o.aspect_h = 6;
  RecordNearStatic(o, 100);
  const std::vector<Packet> packets = Packets(path, "v:0");
  ASSERT_EQ(packets.size(), 100u);
  size_t last = 0, longest = 0;
  for (size_t n = 0; n < packets.size(); ++n) {
    if (!packets[n].key) continue;
    longest = std::max(longest, n - last);
    last = n;
  }
  EXPECT_LE(std::max(longest, packets.size() - last), 25u);
  std::string shape;
  twtest::Run(
      "ffprobe -v error -show_entries stream=width,height,display_aspect_ratio -of csv=p=0 '" +
          path + "'",
      &shape);
  EXPECT_EQ(shape, "320,200,4:3\n");
}

// Audio that starts after 30 frames: one file, the audio track from frame 0 with silence until
// the frame the audio came with.
TEST(Recorder, LateAudioIsSilenceBeforeItInTheSameFile) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("recorder");
  const std::string path = dir.Path("late.mkv");
  tw_recorder_options o = Options(path, 64, 48, TW_PIXEL_BGR24);
  o.audio_rate = 48000;
  o.audio_channels = 1;
  o.audio_bits = 16;
  tw_recorder* r = Open(o);
  ASSERT_NE(r, nullptr);
  std::vector<int16_t> tone(800);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(1000 + i);
  for (unsigned f = 0; f < 60; ++f) {
    const Bytes frame = Picture(3, 64, 48, f);
    ASSERT_EQ(tw_recorder_video(r, frame.data(), 0), 0);
    if (f >= 30) {
      ASSERT_EQ(tw_recorder_audio(r, tone.data(), tone.size()), 0);
    }
  }
  ASSERT_EQ(tw_recorder_close(r), 0);
  std::string files;
  twtest::Run("ls '" + dir.Path("") + "'", &files);
  EXPECT_EQ(files, "late.mkv\n") << "one file";
  const std::vector<Packet> audio = Packets(path, "a:0");
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front().pts, 0.0);
  const std::string pcm = DecodeAudio(path, "s16le");
  // Frame 30 starts at 0.5 s: 24000 samples of silence, then the tone.
  ASSERT_EQ(pcm.size(), (24000 + 30 * 800) * 2u);
  for (size_t i = 0; i < 24000; i += 997) EXPECT_EQ(pcm[2 * i] | pcm[2 * i + 1], 0) << i;
  int16_t first;
  std::memcpy(&first, pcm.data() + 24000 * 2, 2);
  EXPECT_EQ(first, 1000);
}

// More than 256 colours in every layout of 24 and 32 bits: stored exactly by default (lossless),
// and quantized when the host asks for the -q policy without it.
TEST(Recorder, LosslessByDefaultQuantizedOnRequest) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("recorder");
  const unsigned w = 120, h = 90;
  for (bool lossless : {true, false}) {
    const std::string path = dir.Path(lossless ? "lossless.mkv" : "quantized.mkv");
    tw_recorder_options o = Options(path, w, h, TW_PIXEL_BGR24);
    o.lossless = lossless ? 1 : 0;
    tw_recorder* r = Open(o);
    ASSERT_NE(r, nullptr);
    std::string want;
    for (unsigned f = 0; f < 8; ++f) {
      const Bytes frame = Picture(3, w, h, f * 9);
      want.append(frame.begin(), frame.end());
      ASSERT_EQ(tw_recorder_video(r, frame.data(), 0), 0);
    }
    ASSERT_EQ(tw_recorder_close(r), 0);
    const std::string got = Decode(path, "bgr24");
    ASSERT_EQ(got.size(), want.size());
    if (lossless) {
      EXPECT_TRUE(got == want);
    } else {
      EXPECT_FALSE(got == want) << "the -q policy quantizes frames of many colours";
    }
  }
}

// What open refuses, in words naming the option; and the calls a recording refuses.
// A host built with an older, smaller tw_recorder_options runs with this library: its init
// writes the host's bytes only (the struct on the host's stack must not be overrun) and open
// takes the defaults for the fields the host does not know.
TEST(Recorder, OptionsOfAnOlderHeaderAreFilledOnlyAsFarAsTheyReach) {
  const twtest::ScratchDir dir("recorder");
  const size_t older = offsetof(tw_recorder_options, keyint);
  alignas(tw_recorder_options) unsigned char buf[sizeof(tw_recorder_options) + 16];
  std::memset(buf, 0xab, sizeof buf);
  tw_recorder_options* o = reinterpret_cast<tw_recorder_options*>(buf);
  tw_recorder_options_init_size(o, older);
  for (size_t i = older; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xab) << "byte " << i;
  EXPECT_EQ(o->size, older);
  EXPECT_EQ(o->fd, -1);
  const std::string path = dir.Path("older.mkv");
  o->path = path.c_str();
  o->width = 64;
  o->height = 48;
  o->threads = 1;
  char err[256] = "";
  tw_recorder* r = tw_recorder_open(o, err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  std::vector<unsigned char> frame(64 * 48 * 3, 0x40);
  EXPECT_EQ(tw_recorder_video(r, frame.data(), 64 * 3), 0);
  EXPECT_EQ(tw_recorder_close(r), 0);
  // A size too small to hold even the size field is not written at all.
  std::memset(buf, 0xab, sizeof buf);
  tw_recorder_options_init_size(o, 1);
  EXPECT_EQ(buf[0], 0xab);
}

TEST(Recorder, RefusesWhatItCannotRecord) {
  const twtest::ScratchDir dir("recorder");
  const std::string path = dir.Path("x.mkv");
  struct Case {
    const char* what;
    void (*change)(tw_recorder_options*);
    const char* message;
  };
  const Case cases[] = {
      {"no path", [](tw_recorder_options* o) { o->path = nullptr; }, "path"},
      {"no width", [](tw_recorder_options* o) { o->width = 0; }, "frame size"},
      {"huge", [](tw_recorder_options* o) { o->width = o->height = 40000; }, "frame size"},
      {"format", [](tw_recorder_options* o) { o->pixel_format = 99; }, "pixel_format"},
      {"fps", [](tw_recorder_options* o) { o->fps_den = 0; }, "frame rate"},
      {"channels", [](tw_recorder_options* o) { o->audio_rate = 44100, o->audio_channels = 0; },
       "audio_channels"},
      {"bits",
       [](tw_recorder_options* o) {
         o->audio_rate = 44100, o->audio_channels = 2, o->audio_bits = 12;
       },
       "audio_bits"},
      {"quant", [](tw_recorder_options* o) { o->lossless = 0, o->quant = 6; }, "quant"},
      {"effort", [](tw_recorder_options* o) { o->effort = 3; }, "effort"},
      {"effort", [](tw_recorder_options* o) { o->effort = -2; }, "effort"},
      {"threads", [](tw_recorder_options* o) { o->threads = -1; }, "threads"},
      {"codec", [](tw_recorder_options* o) { o->audio_codec = 7; }, "audio_codec"},
      {"log", [](tw_recorder_options* o) { o->log_level = 9; }, "log_level"},
      {"keyint", [](tw_recorder_options* o) { o->keyint = 1000001; }, "keyint"},
      {"aspect", [](tw_recorder_options* o) { o->aspect_w = 4; }, "aspect"},
      {"aspect", [](tw_recorder_options* o) { o->aspect_w = 65536, o->aspect_h = 1; }, "aspect"},
      {"size", [](tw_recorder_options* o) { o->size = 8; }, "tw_recorder_options_init"},
      {"newer", [](tw_recorder_options* o) { o->size += 64; }, "newer"},
  };
  for (const Case& c : cases) {
    tw_recorder_options o = Options(path, 64, 48, TW_PIXEL_RGB24);
    c.change(&o);
    char err[256] = "unchanged";
    EXPECT_EQ(tw_recorder_open(&o, err, sizeof err), nullptr) << c.what;
    EXPECT_NE(std::string(err).find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // The calls a video-only recording refuses, each with its reason; the file is still complete.
  tw_recorder* r = Open(Options(path, 64, 48, TW_PIXEL_RGB24));
  ASSERT_NE(r, nullptr);
  const Bytes frame(64 * 48 * 3, 9);
  const int16_t samples[4] = {};
  EXPECT_EQ(tw_recorder_video(r, nullptr, 0), -1);
  EXPECT_NE(std::string(tw_recorder_error(r)).find("NULL"), std::string::npos);
  EXPECT_EQ(tw_recorder_video(r, frame.data(), 64 * 3 - 1), -1);
  EXPECT_NE(std::string(tw_recorder_error(r)).find("pitch"), std::string::npos);
  EXPECT_EQ(tw_recorder_audio(r, samples, 2), -1);
  EXPECT_NE(std::string(tw_recorder_error(r)).find("without an audio track"), std::string::npos);
  EXPECT_EQ(tw_recorder_video(r, frame.data(), 0), 0);
  EXPECT_EQ(tw_recorder_finish(r), 0) << tw_recorder_error(r);
  EXPECT_EQ(tw_recorder_video(r, frame.data(), 0), -1) << "finished";
  EXPECT_EQ(tw_recorder_close(r), 0);
  // A recording that never got a frame leaves no file, and says so.
  const std::string none = dir.Path("none.mkv");
  r = Open(Options(none, 64, 48, TW_PIXEL_RGB24));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tw_recorder_finish(r), -1);
  EXPECT_NE(std::string(tw_recorder_error(r)).find("no frame"), std::string::npos);
  EXPECT_EQ(tw_recorder_close(r), -1);
  EXPECT_NE(access(none.c_str(), F_OK), 0);
}

// A descriptor instead of a path: the host may close its own at once.
TEST(Recorder, WritesToADescriptor) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("recorder");
  const std::string path = dir.Path("fd.mkv");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  tw_recorder_options o = Options("", 32, 16, TW_PIXEL_RGB24);
  o.path = nullptr;
  o.fd = fd;
  tw_recorder* r = Open(o);
  close(fd);
  ASSERT_NE(r, nullptr);
  std::string want;
  for (unsigned f = 0; f < 4; ++f) {
    const Bytes frame = Picture(3, 32, 16, f, true);
    want.append(frame.begin(), frame.end());
    ASSERT_EQ(tw_recorder_video(r, frame.data(), 0), 0);
  }
  ASSERT_EQ(tw_recorder_close(r), 0);
  EXPECT_TRUE(Decode(path, "rgb24") == want);
}

// examples/recorder_host as a user runs it: two views from two threads, a padded framebuffer,
// every second frame a repeat and sound from the second second on; both files complete.
TEST(RecorderExample, TwoViewsRepeatsAndLateSound) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("recorder");
  const std::string out = dir.Path("game.mkv"), view2 = dir.Path("game-view2.mkv");
  std::string log;
  ASSERT_EQ(
      twtest::Run(
          "'" + twtest::BuildDir() + "/examples/recorder_host' -f 120 -2 '" + out + "' 2>&1", &log),
      0)
      << log;
  const size_t fb = size_t(320) * 200 * 4;
  for (const std::string& path : {out, view2}) {
    SCOPED_TRACE(path);
    const std::string frames = Decode(path, "bgr0");
    ASSERT_EQ(frames.size(), 120 * fb);
    for (size_t n = 1; n < 120; n += 2) {
      EXPECT_EQ(frames.compare(n * fb, fb, frames, (n - 1) * fb, fb), 0) << "repeat " << n;
      if (n + 1 < 120) {
        EXPECT_NE(frames.compare(n * fb, fb, frames, (n + 1) * fb, fb), 0) << n;
      }
    }
  }
  std::string streams;
  twtest::Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + view2 + "'",
              &streams);
  EXPECT_EQ(streams, "video\n");
  // One second of silence, then one second of a square wave of +-3000.
  const std::string pcm = DecodeAudio(out, "s16le");
  ASSERT_EQ(pcm.size(), 2u * 48000 * 2 * 2);
  EXPECT_EQ(pcm.find_first_not_of('\0'), 48000u * 2 * 2);
  int16_t first;
  std::memcpy(&first, pcm.data() + 48000 * 4, 2);
  EXPECT_EQ(std::abs(first), 3000);
}

}  // namespace

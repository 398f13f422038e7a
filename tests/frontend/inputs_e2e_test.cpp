// Inputs that describe themselves (NUT, y4m, WAV) made by ffmpeg, from files and pipes, and two
// FIFOs fed in every order: each recording decodes, with ffmpeg, to exactly what the raw input
// of the same content gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

class Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("ffprobe");
    TW_REQUIRE_TOOL("python3");
    dir_ = twtest::TempDir("inputs");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) twtest::Run("rm -rf " + Q(dir_));
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // ffmpeg with these arguments (files named relative to the scratch folder).
  int Ff(const std::string& args) {
    return twtest::Run("cd " + Q(dir_) + " && ffmpeg -nostdin -v error -y " + args + " 2>&1");
  }

  // Runs tarnwick in the scratch folder, its standard input from `feed` (a shell command) when
  // given; returns its status and keeps its standard error in err_.
  int Tw(const std::string& args, const std::string& feed = "") {
    const std::string cmd = "cd " + Q(dir_) + " && " + (feed.empty() ? "" : feed + " | ") +
                            "timeout 120 " + twtest::TarnwickBin() + " --quiet " + args +
                            " 2>err.txt >/dev/null";
    const int status = twtest::Run(cmd);
    twtest::ReadFile(P("err.txt"), &err_);
    err_ = twtest::WithoutSanitizerNotes(err_);
    return status;
  }

  // The video of a recording decoded to bgra, every stored frame.
  std::string Video(const std::string& mkv) {
    std::string out;
    Ff("-i " + mkv + " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt bgra " + mkv + ".bgra");
    twtest::ReadFile(P(mkv + ".bgra"), &out);
    return out;
  }
  // Its audio decoded to 32-bit samples (every integer width fits them unchanged).
  std::string Audio(const std::string& mkv) {
    std::string out;
    Ff("-i " + mkv + " -map 0:a -f s32le " + mkv + ".s32");
    twtest::ReadFile(P(mkv + ".s32"), &out);
    return out;
  }
  std::string Probe(const std::string& mkv, const std::string& entries) {
    std::string out;
    twtest::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=" + entries +
                    " -of csv=p=0 " + Q(P(mkv)),
                &out);
    return out;
  }
  int Frames(const std::string& mkv) { return std::atoi(Probe(mkv, "nb_read_frames").c_str()); }

  // Expects the recording to be the reference recording's frames, audio and rate.
  void ExpectSameAs(const std::string& mkv, const std::string& ref, bool audio) {
    const std::string v = Video(mkv), r = Video(ref);
    EXPECT_FALSE(r.empty());
    EXPECT_TRUE(v == r) << mkv << ": " << v.size() << " video bytes against " << r.size();
    EXPECT_EQ(Probe(mkv, "r_frame_rate"), Probe(ref, "r_frame_rate")) << mkv;
    if (audio) {
      const std::string a = Audio(mkv), ra = Audio(ref);
      EXPECT_FALSE(ra.empty());
      EXPECT_TRUE(a == ra) << mkv << ": " << a.size() << " audio bytes against " << ra.size();
    }
  }

  std::string dir_, err_;
};

const char kTestsrc[] = "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 ";
const char kSine[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";

// Every raw video layout and PCM width a NUT stream may carry, from a file and from ffmpeg's
// pipe: no option but -i and -o.
TEST_F(Inputs, NutOfEveryLayoutAndSampleWidthFromFileAndPipe) {
  const struct {
    const char* pix_fmt;
    int bpp;
    const char* acodec;
    const char* raw_audio;
    int bits, channels;
  } cases[] = {
      {"rgb555le", 15, "pcm_u8", "u8", 8, 1},       {"rgb565le", 16, "pcm_s16le", "s16le", 16, 2},
      {"bgr24", 24, "pcm_s24le", "s24le", 24, 2},   {"bgr0", 32, "pcm_s32le", "s32le", 32, 1},
      {"bgra", 32, "pcm_s16le", "s16le", 16, 1},    {"yuv420p", 12, "pcm_s16le", "s16le", 16, 2},
      {"yuyv422", 17, "pcm_s24le", "s24le", 24, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    const std::string v = std::string("-c:v rawvideo -pix_fmt ") + c.pix_fmt;
    const std::string a = std::string("-c:a ") + c.acodec + " -ac " + std::to_string(c.channels);
    const std::string nut = std::string(kTestsrc) + kSine + "-map 0:v -map 1:a " + v + " " + a;
    ASSERT_EQ(Ff(nut + " -f nut in.nut"), 0);
    ASSERT_EQ(Ff(std::string(kTestsrc) + kSine + "-map 0:v " + v + " -f rawvideo v.raw -map 1:a " +
                 a + " -f " + c.raw_audio + " a.pcm"),
              0);
    ASSERT_EQ(
        Tw("-i v.raw -x 64 -y 48 -b " + std::to_string(c.bpp) + " --fps 25 -I a.pcm -r 44100 -c " +
           std::to_string(c.channels) + " -s " + std::to_string(c.bits) + " -o ref.mkv"),
        0)
        << err_;
    EXPECT_EQ(Frames("ref.mkv"), 25);
    ASSERT_EQ(Tw("-i in.nut -o file.mkv"), 0) << err_;
    ExpectSameAs("file.mkv", "ref.mkv", true);
    ASSERT_EQ(Tw("-o pipe.mkv", "ffmpeg -nostdin -v error " + nut + " -f nut -"), 0) << err_;
    ExpectSameAs("pipe.mkv", "ref.mkv", true);
  }
}

// The y4m colour spaces read as I420 or as YUY2, an odd size, an exact NTSC rate, FRAME headers
// with parameters, and a pipe.
TEST_F(Inputs, Y4mColourSpacesFrameParametersAndPipe) {
  const char src[] = "-f lavfi -i testsrc=size=66x50:rate=30000/1001:duration=1 ";
  const char odd[] = "-f lavfi -i testsrc=size=65x49:rate=30000/1001:duration=1 ";
  ASSERT_EQ(Ff(std::string(odd) + "-pix_fmt yuv420p -f yuv4mpegpipe o420.y4m"), 0);
  ASSERT_EQ(Ff(std::string(src) + "-pix_fmt yuv422p -f yuv4mpegpipe e422.y4m"), 0);
  // The raw references are the y4m streams' own planes (4:2:2 repacked, which loses nothing).
  ASSERT_EQ(Ff("-i o420.y4m -f rawvideo o420.raw"), 0);
  ASSERT_EQ(Ff("-i e422.y4m -pix_fmt yuyv422 -f rawvideo e422.raw"), 0);
  std::string header;
  ASSERT_TRUE(twtest::ReadFile(P("o420.y4m"), &header));
  header = header.substr(0, header.find('\n'));
  ASSERT_NE(header.find(" C420jpeg"), std::string::npos) << header;
  // The same stream under other 4:2:0 tags, and with none (4:2:0 is the default).
  auto retag = [&](const std::string& tag, const std::string& out) {
    std::string h = header;
    h.replace(h.find(" C420jpeg"), 9, tag.empty() ? "" : " " + tag);
    return twtest::Run("cd " + Q(dir_) + " && { printf '%s\\n' '" + h + "'; tail -c +" +
                       std::to_string(header.size() + 2) + " o420.y4m; } > " + out) == 0;
  };
  ASSERT_TRUE(retag("C420mpeg2", "mpeg2.y4m"));
  ASSERT_TRUE(retag("C420paldv", "paldv.y4m"));
  ASSERT_TRUE(retag("C420", "c420.y4m"));
  ASSERT_TRUE(retag("", "none.y4m"));
  // Every FRAME line given parameters, as some writers do.
  const size_t frame = 65 * 49 + 2 * 33 * 25;
  ASSERT_EQ(twtest::Run("cd " + Q(dir_) +
                        " && python3 -c \"import sys; d=open('o420.y4m','rb').read(); "
                        "h=d.index(b'\\n')+1; f=" +
                        std::to_string(frame) +
                        "; out=[d[:h]]; i=h\nwhile i < len(d): assert d[i:i+6]==b'FRAME\\n'; "
                        "out.append(b'FRAME Ip XYZ=1\\n'+d[i+6:i+6+f]); i+=6+f\n"
                        "open('params.y4m','wb').write(b''.join(out))\""),
            0);
  ASSERT_EQ(Tw("-i o420.raw -x 65 -y 49 -b 12 --fps 30000/1001 -r 0 -o ref420.mkv"), 0) << err_;
  ASSERT_EQ(Tw("-i e422.raw -x 66 -y 50 -b 17 --fps 30000/1001 -r 0 -o ref422.mkv"), 0) << err_;
  EXPECT_EQ(Frames("ref420.mkv"), 30);
  EXPECT_EQ(Probe("ref420.mkv", "r_frame_rate"), "30000/1001\n");
  for (const char* in : {"o420", "mpeg2", "paldv", "c420", "none", "params"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(Tw(std::string("-r 0 -i ") + in + ".y4m -o " + in + ".mkv"), 0) << err_;
    ExpectSameAs(std::string(in) + ".mkv", "ref420.mkv", false);
  }
  ASSERT_EQ(Tw("-r 0 -i e422.y4m -o e422.mkv"), 0) << err_;
  ExpectSameAs("e422.mkv", "ref422.mkv", false);
  ASSERT_EQ(Tw("-r 0 -o pipe.mkv", "ffmpeg -nostdin -v error " + std::string(odd) +
                                       "-pix_fmt yuv420p -f yuv4mpegpipe -"),
            0)
      << err_;
  ExpectSameAs("pipe.mkv", "ref420.mkv", false);
}

// WAV of every sample width, WAVE_FORMAT_EXTENSIBLE (six channels), from files and from
// ffmpeg's pipe (whose sizes are left open): rate, channels and bits from the header alone.
TEST_F(Inputs, WavOfEveryWidthAndExtensibleFromFileAndPipe) {
  ASSERT_EQ(Ff(std::string(kTestsrc) + "-pix_fmt bgr0 -f rawvideo v.raw"), 0);
  const struct {
    const char* acodec;
    const char* raw;
    int bits, channels;
  } cases[] = {
      {"pcm_u8", "u8", 8, 1},        {"pcm_s16le", "s16le", 16, 2}, {"pcm_s24le", "s24le", 24, 2},
      {"pcm_s32le", "s32le", 32, 1}, {"pcm_s16le", "s16le", 16, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.acodec) + " " + std::to_string(c.channels));
    const std::string a =
        std::string(kSine) + "-c:a " + c.acodec + " -ac " + std::to_string(c.channels);
    ASSERT_EQ(Ff(a + " in.wav"), 0);
    ASSERT_EQ(Ff(a + " -f " + c.raw + " a.pcm"), 0);
    if (c.channels > 2) {
      std::string wav;
      ASSERT_TRUE(twtest::ReadFile(P("in.wav"), &wav));
      ASSERT_GT(wav.size(), 22u);
      EXPECT_EQ(wav.substr(20, 2), std::string("\xFE\xFF")) << "not WAVE_FORMAT_EXTENSIBLE";
    }
    const std::string video = "-i v.raw -x 64 -y 48 -b 32 --fps 25 ";
    ASSERT_EQ(Tw(video + "-I a.pcm -r 44100 -c " + std::to_string(c.channels) + " -s " +
                 std::to_string(c.bits) + " -o ref.mkv"),
              0)
        << err_;
    ASSERT_EQ(Tw(video + "-I in.wav -o file.mkv"), 0) << err_;
    ExpectSameAs("file.mkv", "ref.mkv", true);
    ASSERT_EQ(Tw(video + "-I - -o pipe.mkv", "ffmpeg -nostdin -v error " + a + " -f wav -"), 0)
        << err_;
    ExpectSameAs("pipe.mkv", "ref.mkv", true);
  }
  // Options that agree with the header are fine.
  ASSERT_EQ(Ff(std::string(kSine) + "-c:a pcm_s16le in.wav"), 0);
  EXPECT_EQ(Tw("-i v.raw -x 64 -y 48 -b 32 --fps 25 -I in.wav -r 44100 -c 1 -s 16 -o ok.mkv"), 0)
      << err_;
}

// Options that disagree with a header, and headers of formats not read, are refused before
// the output exists, naming the input and what its header says.
TEST_F(Inputs, DisagreeingOptionsAndUnreadFormatsAreRefusedByName) {
  ASSERT_EQ(Ff(std::string(kTestsrc) + "-pix_fmt bgr0 -f rawvideo v.raw"), 0);
  const std::string raw = "-i v.raw -x 64 -y 48 -b 32 --fps 25 ";
  const std::string y4m = std::string(kTestsrc) + "-pix_fmt yuv420p -f yuv4mpegpipe in.y4m";
  const struct {
    std::string make, args, message;
  } cases[] = {
      {std::string(kSine) + "-c:a pcm_s16le in.wav", raw + "-I in.wav -r 22050",
       "-r 22050 disagrees with in.wav, whose header says 44100 Hz"},
      {std::string(kSine) + "-c:a pcm_s16le in.wav", raw + "-I in.wav -c 2",
       "-c 2 disagrees with in.wav"},
      {std::string(kSine) + "-c:a pcm_s16le in.wav", raw + "-I in.wav -s 24",
       "-s 24 disagrees with in.wav"},
      {std::string(kSine) + "-c:a pcm_f32le in.wav", raw + "-I in.wav", "IEEE float"},
      {y4m, "-i in.y4m -x 32", "-x 32 disagrees with in.y4m, whose header says 64x48"},
      {y4m, "-i in.y4m --fps 30", "--fps 30 disagrees with in.y4m, whose header says 25/1"},
      {y4m, "-i in.y4m -b 32", "-b 32 disagrees with in.y4m"},
      {std::string(kTestsrc) + "-pix_fmt yuv444p -f yuv4mpegpipe in.y4m", "-i in.y4m", "C444"},
      {std::string(kTestsrc) + "-pix_fmt gray -f yuv4mpegpipe in.y4m", "-i in.y4m", "Cmono"},
      {std::string(kTestsrc) + "-pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe in.y4m",
       "-i in.y4m", "C420p10"},
      {std::string(kTestsrc) + "-c:v ffv1 -f nut in.nut", "-i in.nut", "has codec FFV1"},
      {std::string(kTestsrc) + kSine +
           "-map 0:v -map 1:a -c:v rawvideo -pix_fmt gray -f nut in.nut",
       "-i in.nut", "only raw video in rgb555le"},
      {std::string(kTestsrc) + kSine +
           "-map 0:v -map 1:a -c:v rawvideo -pix_fmt bgr0 -c:a pcm_f32le -f nut in.nut",
       "-i in.nut", "only PCM u8, s16le, s24le or s32le"},
      {std::string(kTestsrc) + kSine +
           "-map 0:v -map 1:a -c:v rawvideo -pix_fmt bgr0 -c:a pcm_s16le -f nut in.nut",
       "-i in.nut -I v.raw", "carries audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(Ff(c.make), 0);
    EXPECT_EQ(Tw(c.args + " -o out.mkv"), 1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(twtest::Run("test -e " + Q(P("out.mkv"))), 1) << "an output was made";
  }
}

// A NUT stream with a frame missing keeps the later frames at their times: the last frame is
// repeated where the timestamps skip, and the summary says so.
TEST_F(Inputs, NutWithADroppedFrameKeepsLaterFramesAtTheirTimes) {
  const std::string src = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 ";
  ASSERT_EQ(Ff(src + "-vf \"select='not(eq(n,5))'\" -fps_mode passthrough -c:v rawvideo "
                     "-pix_fmt bgr0 -f nut drop.nut"),
            0);
  ASSERT_EQ(Ff(src + "-pix_fmt bgr0 -f rawvideo v.raw"), 0);
  ASSERT_EQ(Tw("-i v.raw -x 64 -y 48 -b 32 --fps 25 -r 0 -o ref.mkv"), 0) << err_;
  ASSERT_EQ(Tw("-i drop.nut -o drop.mkv"), 0) << err_;
  EXPECT_NE(err_.find("drop.nut: 1 frame repeated where the timestamps skip, 0 dropped"),
            std::string::npos)
      << err_;
  const std::string got = Video("drop.mkv"), ref = Video("ref.mkv");
  const size_t f = 64 * 48 * 4;
  ASSERT_EQ(ref.size(), 50 * f);
  ASSERT_EQ(got.size(), 50 * f);
  for (size_t i = 0; i < 50; ++i) {
    const size_t want = i == 5 ? 4 : i;
    EXPECT_TRUE(got.compare(i * f, f, ref, want * f, f) == 0) << "frame " << i;
  }
}

// Truncated, corrupted and size-changing NUT streams end the recording with the frames before
// the damage, status 1 and a message naming the file and the byte.
TEST_F(Inputs, DamagedNutEndsWithTheFramesSoFar) {
  const std::string src = std::string(kTestsrc) + kSine +
                          "-map 0:v -map 1:a -c:v rawvideo -pix_fmt bgr0 -c:a pcm_s16le ";
  ASSERT_EQ(Ff(src + "-f nut good.nut"), 0);
  std::string good;
  ASSERT_TRUE(twtest::ReadFile(P("good.nut"), &good));
  // Cut inside a frame.
  const std::string cut = good.substr(0, good.size() * 3 / 5);
  ASSERT_TRUE(twtest::WriteFile(P("cut.nut"), cut.data(), cut.size()));
  // A byte changed inside the third syncpoint, whose checksum then fails.
  const std::string sync("NK\xE4\xAD\xEE\xCA\x45\x69", 8);
  size_t at = good.find(sync);
  for (int i = 0; i < 2 && at != std::string::npos; ++i) at = good.find(sync, at + 1);
  ASSERT_NE(at, std::string::npos);
  std::string bad = good;
  bad[at + 10] = char(bad[at + 10] ^ 0x40);
  ASSERT_TRUE(twtest::WriteFile(P("bad.nut"), bad.data(), bad.size()));
  // The frames shrink to a quarter after the tenth.
  ASSERT_EQ(Ff(std::string(kTestsrc) +
               "-vf \"scale=w='if(lt(n,10),64,32)':h='if(lt(n,10),48,24)':eval=frame\" "
               "-autoscale 0 -c:v rawvideo -pix_fmt bgr0 -f nut size.nut"),
            0);
  const struct {
    const char* name;
    int min_frames, max_frames;
    const char* message;
  } cases[] = {
      {"cut", 5, 20, "the stream ends inside"},
      {"bad", 1, 20, "checksum mismatch"},
      {"size", 10, 10, "the size or layout changed"},
  };
  ASSERT_EQ(Tw("-i good.nut -o whole.mkv"), 0) << err_;
  const std::string whole = Video("whole.mkv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = std::string(c.name) + ".nut", out = std::string(c.name) + ".mkv";
    EXPECT_EQ(Tw("-i " + in + " -o " + out), 1);
    EXPECT_NE(err_.find(in + ": byte "), std::string::npos) << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    const int frames = Frames(out);
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
    // What was kept is the source's frames from the start.
    const std::string kept = Video(out);
    EXPECT_EQ(kept.size(), size_t(frames) * 64 * 48 * 4);
    EXPECT_TRUE(whole.compare(0, kept.size(), kept) == 0);
  }
}

// Video and audio on two FIFOs from one producer, written in every order (a frame is larger
// than a pipe holds), and by one ffmpeg with -map: every frame and sample, no hang.
TEST_F(Inputs, TwoFifosInAnyOrderNeverDeadlock) {
  const std::string src =
      "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
      "-f lavfi -i sine=sample_rate=44100:duration=2 ";
  const std::string v = "-map 0:v -c:v rawvideo -pix_fmt bgr0 -f rawvideo ";
  const std::string a = "-map 1:a -c:a pcm_s16le -ac 2 -f s16le ";
  ASSERT_EQ(Ff(src + v + "v.raw " + a + "a.pcm"), 0);
  const std::string opts = "-x 320 -y 240 -b 32 --fps 25 -r 44100 -c 2 -s 16 ";
  ASSERT_EQ(Tw(opts + "-i v.raw -I a.pcm -o ref.mkv"), 0) << err_;
  EXPECT_EQ(Frames("ref.mkv"), 50);
  ASSERT_EQ(twtest::Run("cd " + Q(dir_) + " && mkfifo v.fifo a.fifo"), 0);
  const std::string producer = twtest::SourceDir() + "/tests/frontend/fifo_producer.py";
  for (const char* order :
       {"video-first", "audio-first", "video-then-audio-pieces", "interleaved", "threads"}) {
    SCOPED_TRACE(order);
    const std::string out = std::string(order) + ".mkv";
    const std::string feed = "(timeout 60 python3 " + Q(producer) + " " + order +
                             " v.fifo v.raw a.fifo a.pcm " + std::to_string(320 * 240 * 4) +
                             " 7056 >/dev/null 2>&1 &)";
    ASSERT_EQ(twtest::Run("cd " + Q(dir_) + " && " + feed), 0);
    ASSERT_EQ(Tw(opts + "-i v.fifo -I a.fifo -o " + out), 0) << err_;
    ExpectSameAs(out, "ref.mkv", true);
  }
  ASSERT_EQ(twtest::Run("cd " + Q(dir_) + " && (timeout 60 ffmpeg -nostdin -v error -y " + src + v +
                        "v.fifo " + a + "a.fifo >/dev/null 2>&1 &)"),
            0);
  ASSERT_EQ(Tw(opts + "-i v.fifo -I a.fifo -o ffmpeg.mkv"), 0) << err_;
  ExpectSameAs("ffmpeg.mkv", "ref.mkv", true);
}

// What one input runs ahead of the other is held only so far: a producer that writes ten
// seconds of video before the audio the second frame needs is waited for, with a note, while
// the video beyond the bound stays in the pipe.
TEST_F(Inputs, ReadAheadIsBounded) {
  const std::string src =
      "-f lavfi -i testsrc=size=320x240:rate=25:duration=10 "
      "-f lavfi -i sine=sample_rate=44100:duration=10 ";
  ASSERT_EQ(Ff(src + "-map 0:v -c:v rawvideo -pix_fmt bgr0 -f rawvideo v.raw "
                     "-map 1:a -c:a pcm_s16le -ac 2 -f s16le a.pcm"),
            0);
  ASSERT_EQ(twtest::Run("cd " + Q(dir_) + " && mkfifo v.fifo a.fifo"), 0);
  const std::string producer = twtest::SourceDir() + "/tests/frontend/fifo_producer.py";
  ASSERT_EQ(twtest::Run("cd " + Q(dir_) + " && (timeout 30 python3 " + Q(producer) +
                        " block-then-video v.fifo v.raw a.fifo a.pcm " +
                        std::to_string(320 * 240 * 4) + " 7056 >/dev/null 2>&1 &)"),
            0);
  // Stopped by timeout's SIGTERM after 12 s (the note comes after 5 s of waiting): the file is
  // finished with what came.
  const int status =
      twtest::Run("cd " + Q(dir_) + " && timeout 12 " + twtest::TarnwickBin() +
                  " --quiet -x 320 -y 240 -b 32 --fps 25 -r 44100 -c 2 -s 16 -i v.fifo -I a.fifo "
                  "-o out.mkv 2>err.txt");
  twtest::ReadFile(P("err.txt"), &err_);
  EXPECT_EQ(status, 124) << err_;
  EXPECT_NE(err_.find("tarnwick: waiting for a.fifo while v.fifo is"), std::string::npos) << err_;
  EXPECT_NE(err_.find("write the two inputs in step"), std::string::npos) << err_;
  EXPECT_NE(err_.find("recording stopped by SIGTERM"), std::string::npos) << err_;
}

// -f raw and --audio-format raw read a y4m or WAV input as the bytes they are, header and all.
TEST_F(Inputs, ForcedRawReadsTheHeaderAsData) {
  ASSERT_EQ(Ff(std::string(kTestsrc) + "-pix_fmt yuv420p -f yuv4mpegpipe in.y4m"), 0);
  ASSERT_EQ(Ff(std::string(kSine) + "-c:a pcm_s16le in.wav"), 0);
  std::string y4m;
  ASSERT_TRUE(twtest::ReadFile(P("in.y4m"), &y4m));
  const size_t frame = 64 * 48 * 3 / 2;
  ASSERT_EQ(Tw("-i in.y4m -r 0 -o found.mkv"), 0) << err_;
  EXPECT_EQ(Frames("found.mkv"), 25);
  ASSERT_EQ(Tw("-f raw -i in.y4m -x 64 -y 48 -b 12 --fps 25 -r 0 -o forced.mkv"), 0) << err_;
  EXPECT_EQ(Frames("forced.mkv"), int((y4m.size() + frame - 1) / frame));
  ASSERT_EQ(Tw("-i in.y4m -I in.wav --audio-format raw -r 44100 -o wav.mkv"), 0) << err_;
  std::string samples;
  ASSERT_EQ(Ff("-i wav.mkv -map 0:a -f s16le wav.s16"), 0);
  ASSERT_TRUE(twtest::ReadFile(P("wav.s16"), &samples));
  EXPECT_EQ(samples.substr(0, 4), "RIFF");
}

}  // namespace

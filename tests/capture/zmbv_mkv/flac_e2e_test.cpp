// FLAC audio end to end: tarnwick and a host program write it, ffmpeg,
// GStreamer, mkvtoolnix and the flac tool read it back as black boxes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

// Audio a game makes: square waves, gaps of silence, bursts of noise, in
// every byte of the sample; 8-bit samples unsigned, as the input holds them.
std::string GameAudio(uint64_t frames, uint32_t bits, uint32_t chans, uint32_t rate) {
  std::mt19937 rng(bits * 131 + chans);
  const unsigned bytes = bits / 8;
  std::string pcm;
  pcm.reserve(frames * chans * bytes);
  const uint64_t tenth = rate / 10 ? rate / 10 : 1;
  for (uint64_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < chans; ++c) {
      uint32_t v;
      switch ((i / tenth) % 4) {
        case 0: v = ((i / (40 + 9 * c)) & 1) ? 0x30000000u : 0xD0000000u; break;
        case 1: v = 0; break;
        case 2: v = rng(); break;
        default: v = ((i / (25 + c)) & 1) ? 0x10000000u : 0xF0000000u; break;
      }
      const uint32_t sample = bits == 32 ? v : v >> (32 - bits);
      for (unsigned b = 0; b < bytes; ++b) {
        uint8_t byte = uint8_t(sample >> (8 * b));
        if (bytes == 1) byte ^= 0x80;
        pcm.push_back(char(byte));
      }
    }
  }
  return pcm;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class FlacTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("ffprobe");
    TW_REQUIRE_TOOL("mkvmerge");
    TW_REQUIRE_TOOL("mkvinfo");
    TW_REQUIRE_TOOL("mkvextract");
    TW_REQUIRE_TOOL("gst-launch-1.0");
    TW_REQUIRE_TOOL("flac");
    dir_ = twtest::TempDir("flac");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf " + Quote(dir_)); }

  // Encodes video.raw and audio.raw of dir_ with `args`; the status.
  int Encode(const std::string& args, const std::string& out, std::string* log = nullptr) {
    std::string text;
    const int st =
        twtest::Run("cd " + Quote(dir_) + " && " + twtest::TarnwickBin() +
                        " -i video.raw -I audio.raw " + args + " -o " + Quote(out) + " 2>&1",
                    &text);
    if (log) *log = text;
    return st;
  }

  // The audio track as ffmpeg decodes it to `fmt`; its messages go to *err.
  std::string FfmpegAudio(const std::string& mkv, const std::string& fmt, std::string* err) {
    const std::string raw = mkv + "." + fmt + ".ffmpeg";
    twtest::Run(
        "ffmpeg -v error -y -i " + Quote(mkv) + " -map 0:a -f " + fmt + " " + Quote(raw) + " 2>&1",
        err);
    std::string pcm;
    twtest::ReadFile(raw, &pcm);
    return pcm;
  }

  // The audio track through matroskademux, flacparse and flacdec, as `format`.
  std::string GstAudio(const std::string& mkv, const std::string& format) {
    const std::string raw = mkv + ".gst";
    std::string log;
    const int st =
        twtest::Run("gst-launch-1.0 -q filesrc location=" + Quote(mkv) +
                        " ! matroskademux ! flacparse ! flacdec ! audioconvert dithering=none "
                        "noise-shaping=none ! audio/x-raw,format=" +
                        format + " ! filesink location=" + Quote(raw) + " 2>&1",
                    &log);
    EXPECT_EQ(st, 0) << log;
    std::string pcm;
    twtest::ReadFile(raw, &pcm);
    return pcm;
  }

  // The audio track taken out with mkvextract and decoded by the flac tool as little-endian
  // samples, `sign` "signed" or "unsigned"; empty (after a failure) when either fails.
  std::string FlacToolAudio(const std::string& mkv, const char* sign) {
    const std::string flac = mkv + ".flac", raw = mkv + ".flac.raw";
    std::string log, pcm;
    if (twtest::Run("mkvextract " + Quote(mkv) + " tracks 1:" + Quote(flac) + " 2>&1", &log) != 0 ||
        twtest::Run("flac -s -d -f --force-raw-format --endian=little --sign=" + std::string(sign) +
                        " -o " + Quote(raw) + " " + Quote(flac) + " 2>&1",
                    &log) != 0) {
      ADD_FAILURE() << log;
      return "";
    }
    twtest::ReadFile(raw, &pcm);
    return pcm;
  }

  // What mkvinfo and mkvmerge -J say against the file: "" when nothing.
  std::string Complaints(const std::string& mkv) {
    std::string info, json, out;
    if (twtest::Run("mkvinfo " + Quote(mkv) + " 2>&1", &info) != 0) out += "mkvinfo failed\n";
    for (const char* word : {"arning", "rror"})
      if (info.find(word) != std::string::npos) out += "mkvinfo: " + info;
    twtest::Run("mkvmerge -J " + Quote(mkv), &json);
    if (json.find("\"errors\": []") == std::string::npos ||
        json.find("\"warnings\": []") == std::string::npos) {
      out += "mkvmerge -J: " + json;
    }
    return out;
  }

  // The file's Duration and the end of its audio (last packet's time plus
  // its duration), in seconds, as ffprobe reads them.
  std::vector<double> Timing(const std::string& mkv) {
    std::string duration, last;
    twtest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(mkv),
                &duration);
    twtest::Run(
        "ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time "
        "-of csv=p=0 " +
            Quote(mkv) + " | tail -n 1",
        &last);
    const size_t comma = last.find(',');
    if (duration.empty() || comma == std::string::npos) return {};
    // A frame shorter than a millisecond has no duration ("N/A").
    const std::string length = last.substr(comma + 1);
    return {std::stod(duration),
            std::stod(last) + (length.rfind("N/A", 0) == 0 ? 0.0 : std::stod(length))};
  }

  void WriteInputs(uint32_t frames, const std::string& audio) {
    auto clip = twtest::MovingClip(16, 16, 16, frames);
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/video.raw", clip.data(), clip.size()));
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/audio.raw", audio.data(), audio.size()));
  }

  std::string dir_;
};

TEST_F(FlacTrack, EveryLayoutDecodesAsThePcmTrackDoes) {
  struct Case {
    uint32_t bits, chans, rate;
    const char* fps;
    const char* ffmpeg_fmt;
    const char* gst_fmt;  // nullptr: flacdec takes rates up to 655350 Hz only
  } cases[] = {
      {16, 2, 44100, "60", "s16le", "S16LE"},
      {8, 1, 8000, "70", "u8", "U8"},             // 8-bit input is unsigned
      {24, 6, 48000, "59.94", "s24le", "S24LE"},  // blocks of 800 and 801 samples
      {16, 1, 11025, "1", "s16le", "S16LE"},      // blocks longer than a frame
      {24, 3, 7, "25", "s24le", "S24LE"},         // blocks of 0 and 1 samples
      {16, 8, 1048575, "30", "s16le", nullptr},   // the largest rate FLAC can name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, " + std::to_string(c.chans) + " channels, " +
                 std::to_string(c.rate) + " Hz at " + c.fps + " fps");
    const uint32_t frames = 12;
    const double seconds = frames / std::stod(c.fps);
    const std::string audio = GameAudio(uint64_t(seconds * c.rate), c.bits, c.chans, c.rate);
    WriteInputs(frames, audio);
    const std::string format = " -x 16 -y 16 -b 16 --fps " + std::string(c.fps) + " -r " +
                               std::to_string(c.rate) + " -c " + std::to_string(c.chans) + " -s " +
                               std::to_string(c.bits);
    const std::string pcm_mkv = dir_ + "/pcm.mkv", flac_mkv = dir_ + "/flac.mkv";
    std::string log;
    ASSERT_EQ(Encode(format, pcm_mkv, &log), 0) << log;
    ASSERT_EQ(Encode(format + " --audio-codec flac", flac_mkv, &log), 0) << log;

    std::string info;
    twtest::Run("mkvinfo " + Quote(flac_mkv), &info);
    EXPECT_NE(info.find("Codec ID: A_FLAC"), std::string::npos) << info;
    EXPECT_EQ(Complaints(flac_mkv), "");

    std::string err;
    const std::string want = FfmpegAudio(pcm_mkv, c.ffmpeg_fmt, &err);
    ASSERT_GE(want.size(), audio.size()) << err;
    EXPECT_TRUE(want.compare(0, audio.size(), audio) == 0) << "the PCM track is not the input";
    const std::string got = FfmpegAudio(flac_mkv, c.ffmpeg_fmt, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "ffmpeg decodes other samples";
    if (c.gst_fmt) {
      EXPECT_TRUE(GstAudio(flac_mkv, c.gst_fmt) == want) << "GStreamer differs";
    }
    const std::vector<double> flac_time = Timing(flac_mkv), pcm_time = Timing(pcm_mkv);
    ASSERT_EQ(flac_time.size(), 2u);
    ASSERT_EQ(pcm_time.size(), 2u);
    EXPECT_EQ(flac_time[0], pcm_time[0]) << "the Duration";
    // Block times are stored in milliseconds, and a block's later frames may
    // start between two: the last packet's start and length, as ffprobe
    // reads them, may put the end a millisecond off the PCM track's.
    EXPECT_NEAR(flac_time[1], pcm_time[1], 0.0011) << "the audio's end";

    const std::string remuxed = dir_ + "/remuxed.mkv";
    ASSERT_EQ(
        twtest::Run("mkvmerge -q -o " + Quote(remuxed) + " " + Quote(flac_mkv) + " 2>&1", &log), 0)
        << log;
    EXPECT_TRUE(FfmpegAudio(remuxed, c.ffmpeg_fmt, &err) == want) << "after mkvmerge: " << err;
  }
}

TEST_F(FlacTrack, ThirtyTwoBitSamplesDecodeWithLibFlac) {
  // libFLAC 1.4 stores 32-bit samples; ffmpeg before 6.0 cannot decode them,
  // so the track is checked through mkvextract and the flac tool.
  const std::string audio = GameAudio(44100, 32, 2, 44100);
  WriteInputs(25, audio);
  const std::string mkv = dir_ + "/flac32.mkv";
  std::string log;
  ASSERT_EQ(Encode("-x 16 -y 16 --fps 25 -r 44100 -c 2 -s 32 --audio-codec flac", mkv, &log), 0)
      << log;
  EXPECT_EQ(Complaints(mkv), "");
  const std::string decoded = FlacToolAudio(mkv, "signed");
  EXPECT_TRUE(decoded == audio) << decoded.size() << " bytes decoded of " << audio.size();
}

// 8-bit samples come in unsigned and FLAC stores them signed: every decoder gives back exactly
// the input. ffmpeg as u8; the flac tool from the extracted track; GStreamer's flacdec as the
// signed samples it puts out. (GStreamer's audioconvert, asked for U8 from flacdec's S8, dithers
// by default - tpdf - and moves about a quarter of the samples by one, also for a .flac the flac
// tool made itself: its dithering=none gives the samples exactly.)
TEST_F(FlacTrack, EightBitSamplesDecodeExactlyInEveryDecoder) {
  const std::string audio = GameAudio(16000, 8, 2, 8000);
  WriteInputs(20, audio);
  const std::string mkv = dir_ + "/flac8.mkv";
  std::string log;
  ASSERT_EQ(Encode("-x 16 -y 16 --fps 10 -r 8000 -c 2 -s 8 --audio-codec flac", mkv, &log), 0)
      << log;
  std::string err;
  EXPECT_TRUE(FfmpegAudio(mkv, "u8", &err) == audio) << err;

  EXPECT_TRUE(FlacToolAudio(mkv, "unsigned") == audio) << "the flac tool decodes other samples";

  std::string gst = GstAudio(mkv, "S8");
  for (char& c : gst) c = char(uint8_t(c) ^ 0x80);
  EXPECT_TRUE(gst == audio) << "flacdec decodes other samples";
  EXPECT_TRUE(GstAudio(mkv, "U8") == audio) << "audioconvert without dithering";
}

TEST_F(FlacTrack, WhatFlacCannotStoreIsRefusedBeforeTheOutputExists) {
  WriteInputs(2, std::string(4000, '\0'));
  const struct {
    const char* env;
    const char* args;
    const char* message;
  } cases[] = {
      {"", "-s 12 --audio-codec flac", "invalid value '12' for -s: it takes 8, 16, 24 or 32"},
      {"", "-c 9 --audio-codec flac", "invalid value '9' for -c: it takes 1 to 8 channels"},
      {"", "-r 2000000 --audio-codec flac",
       "Cannot store the audio as FLAC: FLAC audio has 1 to 1048575 samples per second, not "
       "2000000 (--audio-codec pcm stores it)"},
      {"", "--audio-codec mp3", "invalid value 'mp3' for --audio-codec: it takes pcm or flac"},
      // The host setting reaches the program.
      {"TARNWICK_AUDIO=flac ", "-r 2000000", "Cannot store the audio as FLAC: "},
  };
  for (const auto& c : cases) {
    const std::string out = dir_ + "/refused.mkv";
    std::string text;
    const int st = twtest::Run("cd " + Quote(dir_) + " && " + c.env + twtest::TarnwickBin() +
                                   " -x 16 -y 16 --fps 25 -i video.raw -I audio.raw " + c.args +
                                   " -o " + Quote(out) + " 2>&1 >/dev/null",
                               &text);
    EXPECT_EQ(st, 1) << c.args;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.args << ": " << text;
    struct stat sb;
    EXPECT_NE(stat(out.c_str(), &sb), 0) << c.args << ": the output was created";
  }
  // The option wins over the environment, and without audio nothing is refused.
  const std::string run = twtest::TarnwickBin() + " -x 16 -y 16 --fps 25 -i video.raw -o ok.mkv ";
  for (const std::string& cmd : {"TARNWICK_AUDIO=flac " + run + "-I audio.raw --audio-codec pcm",
                                 run + "-r 44100 -c 9 --audio-codec flac"}) {
    EXPECT_EQ(twtest::Run("cd " + Quote(dir_) + " && " + cmd + " >/dev/null 2>&1"), 0) << cmd;
  }
}

TEST_F(FlacTrack, HostProgramChoosesFlacThroughTheEnvironment) {
  // slackwell is found beside the host program or on PATH.
  const std::string host = "PATH=" + Quote(twtest::BuildDir()) + ":\"$PATH\" " +
                           twtest::BuildDir() + "/examples/capture_host";
  const std::string pcm = dir_ + "/host_pcm.mkv", flac = dir_ + "/host_flac.mkv";
  std::string log;
  ASSERT_EQ(twtest::Run(
                "cd " + Quote(dir_) + " && TARNWICK_AUDIO= " + host + " -f 90 MKV:" + pcm + " 2>&1",
                &log),
            0)
      << log;
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && TARNWICK_AUDIO=flac " + host +
                            " -f 90 MKV:" + flac + " 2>&1",
                        &log),
            0)
      << log;
  std::string codec;
  twtest::Run("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " +
                  Quote(flac),
              &codec);
  EXPECT_EQ(codec, "flac\n");
  std::string err;
  const std::string want = FfmpegAudio(pcm, "s16le", &err);
  EXPECT_EQ(want.size(), 90u * 735 * 4);
  EXPECT_TRUE(FfmpegAudio(flac, "s16le", &err) == want) << err;
  const std::vector<double> flac_time = Timing(flac), pcm_time = Timing(pcm);
  ASSERT_EQ(flac_time.size(), 2u);
  ASSERT_EQ(pcm_time.size(), 2u);
  EXPECT_EQ(flac_time[0], pcm_time[0]);
  EXPECT_NEAR(flac_time[1], pcm_time[1], 0.0011);
  // The tone compresses well.
  struct stat a, b;
  ASSERT_EQ(stat(pcm.c_str(), &a), 0);
  ASSERT_EQ(stat(flac.c_str(), &b), 0);
  EXPECT_LT(b.st_size, a.st_size);
}

// Reads fd into *text until `done` holds for it or the stream ends (done
// empty: until the end only); false when `seconds` pass first.
bool ReadUntil(int fd, std::string* text, const char* done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (!(*done && text->find(done) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, int(left)) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return !*done;
    text->append(buf, size_t(n));
  }
  return true;
}

TEST_F(FlacTrack, StoppedOrKilledProducerLeavesEveryWholeBlock) {
  // 25 fps at 44100 Hz: each frame carries a block of 1764 sample frames.
  const std::string audio = GameAudio(44100 * 2, 16, 2, 44100);
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/audio.raw", audio.data(), audio.size()));
  const struct {
    const char* name;
    int sig;
    bool to_group;     // sent to the producer's process group, as a terminal does
    const char* note;  // what the producer says on standard error, or nullptr
    bool half_frame;   // the producer is left inside a frame (else between frames)
  } cases[] = {
      {"SIGKILL to the producer", SIGKILL, false, nullptr, true},
      // Between frames: inside one the producer waits in a read that a stop
      // signal does not interrupt, and would only stop once the frame is whole.
      {"SIGINT to the producer's group", SIGINT, true, "recording stopped by SIGINT; ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_ + "/video.fifo", out = dir_ + "/stopped.mkv";
    unlink(fifo.c_str());
    unlink(out.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a group of its own, which the encoder and slackwell leave
      // Standard error reaches its end when every process of the run has ended.
      dup2(err_pipe[1], 2);
      close(err_pipe[0]);
      close(err_pipe[1]);
      const std::string bin = twtest::TarnwickBin(), in = dir_ + "/audio.raw";
      execl(bin.c_str(), "tarnwick", "-x", "16", "-y", "16", "--fps", "25", "-r", "44100", "-c",
            "2", "-s", "16", "--audio-codec", "flac", "-i", fifo.c_str(), "-I", in.c_str(), "-o",
            out.c_str(), "--verbose", "--threads", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    close(err_pipe[1]);
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const uint32_t sent = 9;
    auto clip = twtest::MovingClip(16, 16, 16, sent);
    ASSERT_EQ(write(w, clip.data(), clip.size()), ssize_t(clip.size()));
    if (c.half_frame) {
      std::vector<unsigned char> half(16 * 16);  // a frame the producer is still reading
      ASSERT_EQ(write(w, half.data(), half.size()), ssize_t(half.size()));
    }
    // The encoder has written the ninth block (at 0.32 s); the producer waits
    // for the tenth frame, its audio block read and not sent.
    std::string log;
    EXPECT_TRUE(ReadUntil(err_pipe[0], &log, "AudioPos 0.32\n", 30)) << log;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "tarnwick ended before the signal";
    ASSERT_EQ(kill(c.to_group ? -pid : pid, c.sig), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The producer ends by the signal: it arrived (SIGINT is re-raised once the file is done).
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    close(w);
    ASSERT_TRUE(ReadUntil(err_pipe[0], &log, "", 30)) << "the encoder process did not finish";
    close(err_pipe[0]);
    EXPECT_NE(log.find("Closing MKV file"), std::string::npos) << log;
    if (c.note) {
      EXPECT_NE(log.find(c.note), std::string::npos) << log;
    }

    EXPECT_EQ(Complaints(out), "");
    std::string err;
    const std::string decoded = FfmpegAudio(out, "s16le", &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(decoded.size(), sent * 1764 * 4) << "the whole blocks of the frames sent";
    EXPECT_TRUE(audio.compare(0, decoded.size(), decoded) == 0) << "the audio differs";
  }
}

}  // namespace

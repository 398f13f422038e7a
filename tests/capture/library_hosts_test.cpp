// Host programs of the capture library (tests/capture/library_host.c, built
// against the public headers and libtarnwick.so only) record through every
// way a host can lose a recording: segments, forks, format changes, bad
// buffers, failing writers, codec sizes and bounds. Each stored file is read
// back with ffmpeg and compared byte for byte with what the host logged.
//
// With TW_RELIABILITY_LOG set, every case appends one tab-separated line
// (family, case, runs, faults, frames sent, frames kept, frames lost, note,
// result) to that file, as the fault tests do; scripts/reliability-report
// turns them into the library's table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Host() { return twtest::BuildDir() + "/tests/hosts/library_host"; }

// PATH with the build folder first, so that the library finds slackwell.
std::string PathWithSlackwell() {
  const char* path = std::getenv("PATH");
  return twtest::BuildDir() + ":" + (path ? path : "/usr/bin:/bin");
}

struct HostRun {
  int status = -1;
  std::map<std::string, std::string> values;  // "key value" lines of its output
  std::string err;                            // its standard error (and the encoder's)
};

// Runs one case of the host in `dir` with `path` as PATH.
HostRun RunHost(const std::string& name, const std::string& dir, const std::string& path) {
  HostRun r;
  const std::string log = dir + "/stderr.log";
  std::string out;
  // The writers' notes checked here are the verbose level's.
  r.status = twtest::Run("cd " + Quote(dir) + " && TARNWICK_LOG=verbose PATH=" + Quote(path) + " " +
                             Quote(Host()) + " " + name + " " + Quote(dir) + " " + Quote(log) +
                             " 2>" + Quote(log),
                         &out);
  for (const std::string& line : twtest::Lines(out)) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) r.values[line.substr(0, sp)] = line.substr(sp + 1);
  }
  twtest::ReadFile(log, &r.err);
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What one stored file must hold: the host's expectation files of `segment`.
struct Segment {
  std::string file;
  unsigned segment;
  unsigned width, height;
  const char* pix_fmt;      // as the host wrote its expectation
  unsigned rate, channels;  // 0: no audio track
};

// ffprobe's "codec_type,width,height,sample_rate,channels" lines of a file.
std::vector<std::string> Streams(const std::string& file) {
  std::string out;
  twtest::Run(
      "ffprobe -v error -show_entries stream=codec_type,width,height,sample_rate,channels "
      "-of csv=p=0 " +
          Quote(file),
      &out);
  return twtest::Lines(out);
}

// Checks one stored file against the host's expectation; returns its frames.
long CheckSegment(const std::string& dir, const Segment& s) {
  const std::string file = dir + "/" + s.file;
  std::string expect_video, expect_audio, got;
  const std::string prefix = dir + "/expect-" + std::to_string(s.segment);
  EXPECT_TRUE(twtest::ReadFile(prefix + ".video", &expect_video)) << s.file;
  const bool audio = twtest::ReadFile(prefix + ".audio", &expect_audio);
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    ADD_FAILURE() << s.file << " was not written";
    return 0;
  }
  std::vector<std::string> want = {"video," + std::to_string(s.width) + "," +
                                   std::to_string(s.height)};
  // Audio is stored when it came with samples in a format that holds them.
  if (s.rate != 0)
    want.push_back("audio," + std::to_string(s.rate) + "," + std::to_string(s.channels));
  std::vector<std::string> streams = Streams(file);
  std::sort(streams.begin(), streams.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(streams, want) << s.file;

  // Decoded as 24-bit: 16-bit pictures stored through a palette come back as
  // 8-bit colour components whose top bits are the logged 5:6:5 fields.
  const std::string raw = dir + "/decoded.raw";
  EXPECT_EQ(twtest::Run("ffmpeg -v error -y -i " + Quote(file) +
                        " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgr24 " +
                        Quote(raw) + " 2>/dev/null"),
            0)
      << s.file;
  twtest::ReadFile(raw, &got);
  const bool words = std::string(s.pix_fmt) == "rgb565le";
  if (words) {
    std::string packed(got.size() / 3 * 2, '\0');
    for (size_t i = 0; i < got.size() / 3; ++i) {
      const unsigned b = uint8_t(got[3 * i]), g = uint8_t(got[3 * i + 1]),
                     r = uint8_t(got[3 * i + 2]);
      const unsigned w = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
      packed[2 * i] = char(w & 0xFF);
      packed[2 * i + 1] = char(w >> 8);
    }
    got.swap(packed);
  }
  const size_t frame = size_t(s.width) * s.height * (words ? 2 : 3);
  EXPECT_EQ(got.size(), expect_video.size())
      << s.file << ": frames " << got.size() / frame << " of " << expect_video.size() / frame;
  EXPECT_TRUE(got == expect_video) << s.file << ": decoded frames differ from those logged";
  const long frames = long(got.size() / frame);

  if (audio && s.rate != 0) {
    EXPECT_EQ(twtest::Run("ffmpeg -v error -y -i " + Quote(file) + " -map 0:a:0 -c copy -f data " +
                          Quote(raw) + " 2>/dev/null"),
              0);
    twtest::ReadFile(raw, &got);
    EXPECT_EQ(got.size(), expect_audio.size()) << s.file << ": audio bytes";
    EXPECT_TRUE(got == expect_audio) << s.file << ": stored audio differs from that logged";
  }
  std::remove(raw.c_str());
  return frames;
}

void Record(const std::string& name, long sent, long kept, const std::string& note) {
  const char* path = std::getenv("TW_RELIABILITY_LOG");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  const long lost = sent >= 0 && kept >= 0 && sent > kept ? sent - kept : 0;
  std::fprintf(f, "capture library\t%s\t1\t1\t%ld\t%ld\t%ld\t%s\t%s\n", name.c_str(), sent, kept,
               lost, note.c_str(), ::testing::Test::HasFailure() ? "FAILED" : "passed");
  std::fclose(f);
}

bool SanitizerReported(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

class LibraryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("ffprobe");
    Fresh();
  }
  void TearDown() override { Clear(); }

  // Removes the scratch folder (kept after a failure when TW_KEEP_SCRATCH is set, to look at).
  void Clear() {
    if (std::getenv("TW_KEEP_SCRATCH") && HasFailure()) return;
    twtest::RemoveTree(dir_);
  }
  // A new, empty scratch folder for the next case of a table.
  void Fresh() {
    Clear();
    dir_ = twtest::TempDir("libhost");
    ASSERT_FALSE(dir_.empty());
  }

  // Runs the case, checks the files it must leave, and records the figures.
  // `note_key`: a value of the host's output appended to the note.
  HostRun RunAndCheck(const std::string& name, const std::string& label,
                      const std::vector<Segment>& segments, std::string note,
                      const std::string& note_key = "") {
    HostRun r = RunHost(name, dir_, PathWithSlackwell());
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
    EXPECT_FALSE(SanitizerReported(r.err)) << r.err.substr(0, 4000);
    EXPECT_EQ(Count(r.err, "Unknown data in pipe"), 0u);
    EXPECT_EQ(r.values["status"], "0");
    EXPECT_EQ(r.values["status_after_close"], "0");
    long kept = 0;
    for (const Segment& s : segments) kept += CheckSegment(dir_, s);
    const long sent = r.values.count("frames") ? std::atol(r.values["frames"].c_str()) : -1;
    EXPECT_EQ(kept, sent);
    if (!note_key.empty()) note += r.values[note_key];
    Record(label, sent, kept, note);
    return r;
  }

  std::string dir_;
};

TEST_F(LibraryHost, SegmentsNeverOverwriteEachOther) {
  RunAndCheck("segments", "NextAVI twice: seg.mkv, seg-1.mkv, seg-2.mkv",
              {{"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2},
               {"seg-1.mkv", 1, 64, 48, "rgb565le", 44100, 2},
               {"seg-2.mkv", 2, 64, 48, "rgb565le", 44100, 2}},
              "30 + 2 + 3 frames");
  Fresh();
  RunAndCheck("marker", "VIDEONUMBER in the name: part0.mkv, part1.mkv",
              {{"part0.mkv", 0, 64, 48, "rgb565le", 44100, 2},
               {"part1.mkv", 1, 64, 48, "rgb565le", 44100, 2}},
              "5 + 4 frames");
  Fresh();
  // Writer 0 wrote a-1.mkv itself: writer 1 (command a.mkv) must not take it.
  RunAndCheck("taken", "name taken by an earlier writer: a-1, a-2, a-3",
              {{"a-1.mkv", 0, 64, 48, "rgb565le", 44100, 2},
               {"a-2.mkv", 1, 64, 48, "rgb565le", 44100, 2},
               {"a-3.mkv", 2, 64, 48, "rgb565le", 44100, 2}},
              "4 + 6 + 3 frames");
}

TEST_F(LibraryHost, ForkedChildLeavesTheRecordingAlone) {
  for (const char* c : {"fork_exit", "fork_flush"}) {
    SCOPED_TRACE(c);
    HostRun r = RunAndCheck(
        c,
        std::string("child forked after 100 frames ") +
            (std::string(c) == "fork_exit" ? "calls exit(0)" : "calls NextAVI, Flush, exit(0)"),
        {{"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2}}, "300 frames logged");
    EXPECT_EQ(Count(r.err, "Closing AVI"), 1u);
    EXPECT_EQ(Count(r.err, "leaves the recording of process"),
              std::string(c) == "fork_flush" ? 1u : 0u);
    Fresh();
  }
  // A child that logs leaves the parent's writer alone and records into the
  // next segment of its own; each file holds exactly its own frames.
  HostRun r = RunHost("fork_logs", dir_, PathWithSlackwell());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_FALSE(SanitizerReported(r.err)) << r.err.substr(0, 4000);
  EXPECT_EQ(r.values["child_status"], "0");
  EXPECT_EQ(r.values["status_after_close"], "0");
  const long parent = CheckSegment(dir_, {"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2});
  const long child = CheckSegment(dir_, {"seg-1.mkv", 1, 64, 48, "rgb565le", 44100, 2});
  EXPECT_EQ(parent, 300);
  EXPECT_EQ(child, 20);
  Record("child forked after 100 frames logs 20 frames itself", 320, parent + child,
         "parent's 300 in seg.mkv, the child's 20 in seg-1.mkv");
}

TEST_F(LibraryHost, ProgramStartedByTheHostDoesNotHoldTheRecordingOpen) {
  TW_REQUIRE_TOOL("mkvinfo");
  // The host starts a long-lived program and dies without closing: the file
  // must still be finished at once, not when that program ends. The program's
  // standard streams are not the host's, so the run returns when the host dies;
  // only a descriptor of the library's that survived the exec (the pipe to the
  // encoder without close-on-exec) keeps the file unfinished past the wait.
  const auto start = std::chrono::steady_clock::now();
  HostRun r = RunHost("fork_exec", dir_, PathWithSlackwell());
  // The host returned without waiting for the program it started.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
  const pid_t sleeper = pid_t(std::atol(r.values["sleeper"].c_str()));
  ASSERT_GT(sleeper, 0);
  // Finished, not only written: the frames are streamed to the file as they come, so the
  // frames alone do not tell; the index goes in when the encoder closes it.
  const std::string file = dir_ + "/seg.mkv";
  bool finished = false;
  for (int i = 0; i < 100 && !finished; ++i) {  // up to 10 s; the sleeper lives 60 s
    std::string info;
    finished = twtest::Run("mkvinfo --all " + Quote(file) + " 2>&1", &info) == 0 &&
               info.find("|+ Cues") != std::string::npos;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long kept = 0;
  if (finished) {
    std::string out;
    twtest::Run(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
            Quote(file) + " 2>/dev/null",
        &out);
    kept = std::atol(out.c_str());
  }
  kill(sleeper, SIGKILL);  // ours: started by the host we ran
  EXPECT_TRUE(finished) << "the file is not finished while the program the host started lives";
  EXPECT_EQ(kept, 50);
  if (kept == 50) {
    // Finished means finished: every frame decodes as logged.
    CheckSegment(dir_, {"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2});
  }
  Record("host dies, a program it started lives on", 50, kept, "file finished without waiting");
}

TEST_F(LibraryHost, FormatChangesStartANewSegment) {
  HostRun r = RunAndCheck("size_change", "frame size 80 x 60 -> 160 x 120",
                          {{"seg.mkv", 0, 80, 60, "rgb565le", 44100, 2},
                           {"seg-1.mkv", 1, 160, 120, "rgb565le", 44100, 2}},
                          "150 + 150 frames, audio in both");
  EXPECT_EQ(Count(r.err, "refused"), 0u);
  Fresh();
  RunAndCheck(
      "audio_change", "audio 44100/16/2 -> 8000/8/1",
      {{"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2}, {"seg-1.mkv", 1, 64, 48, "rgb565le", 8000, 1}},
      "61 + 59 frames; each file's audio starts at 0");
  // The second file's audio starts with it, not seconds later.
  std::string out;
  twtest::Run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                  Quote(dir_ + "/seg-1.mkv") + " | head -n 1",
              &out);
  EXPECT_EQ(std::atof(out.c_str()), 0.0) << out;
}

TEST_F(LibraryHost, EightBitFramesAreRefusedWithOneMessage) {
  HostRun r = RunAndCheck("bpp8", "10 frames of bpp 8, then 10 of bpp 16",
                          {{"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2}},
                          "the bpp 8 frames are refused, the rest kept");
  EXPECT_EQ(Count(r.err, "frames with bpp 8 refused"), 1u) << r.err.substr(0, 2000);
}

TEST_F(LibraryHost, BadBuffersAreRefusedBeforeAnythingIsSent) {
  for (const char* c : {"bad16", "bad32"}) {
    SCOPED_TRACE(c);
    const bool deep = std::string(c) == "bad32";
    HostRun r = RunAndCheck(c,
                            std::string(deep ? "32-bit" : "16-bit") +
                                " frames: NULL, unmapped and short buffers, NULL and short audio",
                            {{"seg.mkv", 0, 64, 48, deep ? "bgr24" : "rgb565le", 44100, 2}},
                            "10 good frames kept exactly, 4 bad frames and 2 bad blocks refused");
    EXPECT_EQ(Count(r.err, "refused: its buffer is NULL"), 3u);
    EXPECT_EQ(Count(r.err, "refused: its buffer cannot be read"), 3u);
    Fresh();
  }
}

TEST_F(LibraryHost, FailingWriterIsReportedByStatus) {
  HostRun ok = RunAndCheck("status_ok", "healthy writer: status 0",
                           {{"seg.mkv", 0, 64, 48, "rgb565le", 44100, 2}}, "30 frames");
  EXPECT_EQ(ok.values["status_open"], "0");
  EXPECT_EQ(ok.values["status_logged"], "0");
  EXPECT_EQ(ok.values["status_closed"], "0");

  // slackwell not found: the build folder is left off PATH.
  Fresh();
  HostRun r = RunHost("status_noslackwell", dir_, "/usr/bin:/bin");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values["frames_until_failure"], "0");
  EXPECT_NE(r.values["status_logged"], "0");
  EXPECT_NE(r.values["status_closed"], "0");
  EXPECT_EQ(Count(r.err, "cannot start slackwell"), 1u) << r.err.substr(0, 2000);
  EXPECT_FALSE(SanitizerReported(r.err));
  Record("slackwell not found", 0, 0, "KivVideoStatus non-zero at once; one message");

  // The encoder process cannot create the file.
  Fresh();
  r = RunHost("status_badoutput", dir_, PathWithSlackwell());
  EXPECT_EQ(r.status, 0);
  const long frames = std::atol(r.values["frames_until_failure"].c_str());
  EXPECT_LT(frames, 2000) << "the failure was never noticed";
  EXPECT_NE(r.values["status_logged"], "0");
  EXPECT_NE(r.values["status_closed"], "0");
  EXPECT_EQ(Count(r.err, "the encoder process failed"), 1u) << r.err.substr(0, 2000);
  EXPECT_FALSE(SanitizerReported(r.err));
  Record("output folder missing", -1, -1,
         "KivVideoStatus non-zero after " + std::to_string(frames) + " frames; one message");
}

TEST_F(LibraryHost, CodecRefusesSizesItCannotHoldAndNullCodecs) {
  HostRun r = RunHost("codec", dir_, PathWithSlackwell());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_FALSE(SanitizerReported(r.err)) << r.err.substr(0, 4000);
  std::string out;
  twtest::Run(Quote(Host()) + " codec " + Quote(dir_) + " 2>/dev/null", &out);
  // setup W H compress decompress
  EXPECT_EQ(out,
            "setup 2147483647 1 0 0\n"
            "setup 1 2147483647 0 0\n"
            "setup -1 -1 0 0\n"
            "setup 0 0 0 0\n"
            "setup 0 16 0 0\n"
            "setup 30000 30000 0 0\n"
            "setup 1 1 1 1\n"
            "setup 320 200 1 1\n"
            "null 0 0 0 0 0 1\n");
  Record("codec API: bad sizes and null codecs", -1, -1, "every call refused, no crash");
}

TEST_F(LibraryHost, FramesReachTheFileWhileAudioYieldsNoSamples) {
  // Without any audio call the file goes on without an audio track after 120 frames, and its
  // latest frame then waits for the host's next call (audio starting with it opens the next
  // file with it): all but that one are written before the close.
  const struct {
    const char* name;
    const char* label;
    unsigned rate, channels;
    const char* written;
  } cases[] = {
      {"nosamples_chans0", "audio blocks with 0 channels", 0, 0, "600"},
      {"nosamples_paused", "audio blocks of 0 sample frames (sound paused)", 44100, 2, "600"},
      {"nosamples_none", "no audio call at all", 0, 0, "599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun r =
        RunAndCheck(c.name, c.label, {{"seg.mkv", 0, 64, 48, "rgb565le", c.rate, c.channels}},
                    "600 frames; written before the close: ", "written_before_close");
    EXPECT_EQ(r.values["written_before_close"], c.written);
    Fresh();
  }
}

TEST_F(LibraryHost, ExternalWriterBacklogIsBoundedInBytes) {
  // The command reads the audio FIFO and never its video input: the video
  // queue may grow to 256 MiB (about 70 frames of 1280 x 720 32-bit), not to
  // two seconds of video (120 frames, 442 MB), before the host is held back.
  const std::string out = dir_ + "/out.txt";
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execl(Host().c_str(), "library_host", "backlog", dir_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the host stops making progress (it is held back) or 60 s pass.
  long logged = -1, peak_kb = 0;
  int still = 0;
  for (int i = 0; i < 600 && still < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string text, status;
    twtest::ReadFile(out, &text);
    const std::vector<std::string> lines = twtest::Lines(text);
    const long now = lines.empty() ? -1 : std::atol(lines.back().c_str() + 7);
    still = now == logged && now > 0 ? still + 1 : 0;
    logged = now;
    if (twtest::ReadFile("/proc/" + std::to_string(host) + "/status", &status)) {
      const size_t at = status.find("VmHWM:");
      if (at != std::string::npos) peak_kb = std::atol(status.c_str() + at + 6);
    }
  }
  kill(host, SIGKILL);  // our own child; its command ends with its FIFO
  int st;
  waitpid(host, &st, 0);
  EXPECT_EQ(still, 30) << "the host never settled";
  EXPECT_GT(logged, 40);
  EXPECT_LT(logged, 90) << "video queued beyond 256 MiB";
  Record("external writer, command never reads video", logged, -1,
         "host held back after " + std::to_string(logged) + " frames of 3.5 MiB; peak RSS " +
             std::to_string(peak_kb / 1024) + " MiB");
}

}  // namespace

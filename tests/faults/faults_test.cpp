// Fault injection and bad input against the built programs: a producer killed
// at any point, the encoder process or slackwell killed, output that cannot be
// written, input that trickles in, ends early or is interrupted by signals, and
// command lines full of garbage. Each family is one parameterised test.
//
// With TW_RELIABILITY_LOG set, every case appends one tab-separated line
// (family, case, runs, faults injected, frames sent, frames kept, frames lost,
// note, result) to that file; scripts/reliability-report turns them into a table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

void Record(const std::string& family, const std::string& name, int runs, long faults, long sent,
            long kept, const std::string& note) {
  const char* path = std::getenv("TW_RELIABILITY_LOG");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  const long lost = sent >= 0 && kept >= 0 && sent > kept ? sent - kept : 0;
  const char* result = ::testing::Test::HasFailure() ? "FAILED" : "passed";
  std::fprintf(f, "%s\t%s\t%d\t%ld\t%ld\t%ld\t%ld\t%s\t%s\n", family.c_str(), name.c_str(), runs,
               faults, sent, kept, lost, note.c_str(), result);
  std::fclose(f);
}

// The tarnwick the cases run: this build's, or the one TW_FAULTS_TARNWICK names
// (with its slackwell beside it), so that an earlier build can be measured
// with the same cases (scripts/reliability-report --before).
std::string TarnwickUnderTest() {
  const char* other = std::getenv("TW_FAULTS_TARNWICK");
  return other && *other ? std::string(other) : twtest::TarnwickBin();
}

// A sanitizer report in a run's standard error is a failure whatever the status.
bool SanitizerReported(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

// Process ids of every living descendant of `root`, with their parent.
std::map<pid_t, pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = pid_t(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::string stat;
      if (!twtest::ReadFile("/proc/" + std::string(e->d_name) + "/stat", &stat)) continue;
      const size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      char state;
      int ppid;
      if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
        parent[p] = pid_t(ppid);
    }
    closedir(d);
  }
  std::map<pid_t, pid_t> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [p, pp] : parent)
      if ((pp == root || out.count(pp)) && !out.count(p)) out[p] = pp, grew = true;
  }
  return out;
}

std::string Comm(pid_t p) {
  std::string c;
  twtest::ReadFile("/proc/" + std::to_string(p) + "/comm", &c);
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// True when `sig` is in the signal mask `field` ("SigCgt:", "SigIgn:") of process `p`.
bool SignalMaskHas(pid_t p, const char* field, int sig) {
  std::string status;
  if (!twtest::ReadFile("/proc/" + std::to_string(p) + "/status", &status)) return false;
  const size_t at = status.find(field);
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// Waits (up to 30 s) until process `p` is asleep and stays so with no CPU time spent over
// three looks 20 ms apart: waiting for input, every byte it was given taken in. False when it
// never settles.
bool WaitUntilAsleep(pid_t p) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  std::string last;
  int same = 0;
  while (Clock::now() < give_up) {
    std::string stat;
    if (!twtest::ReadFile("/proc/" + std::to_string(p) + "/stat", &stat)) return false;
    // After "pid (comm) ": the state, then fields up to utime and stime (14th and 15th).
    const size_t close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x && f.size() < 13;) f.push_back(x);
    const std::string now = f.size() == 13 ? f[0] + " " + f[11] + " " + f[12] : "";
    same = !now.empty() && now[0] == 'S' && now == last ? same + 1 : 0;
    if (same >= 2) return true;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True when process `p` has a handler installed for `sig`.
bool Catches(pid_t p, int sig) { return SignalMaskHas(p, "SigCgt:", sig); }

// One run of tarnwick: the producer's pid and everything the run's processes
// (producer, encoder process, slackwell) write on standard error, which is a
// pipe that reaches its end only when all of them have ended.
class Job {
 public:
  // How the run is started: inside the test's own process group, as the
  // leader of a new session (as a terminal's shell starts a job: a group of
  // its own, every signal at its default), or in a new session whose
  // controlling terminal is a pseudo-terminal (standard input, output and
  // error on it; the test holds the other side).
  enum class Session { kInherit, kNew, kTerminal };
  struct Options {
    std::vector<std::string> env;  // NAME=value added to the environment
    rlim_t file_size_limit = RLIM_INFINITY;
    bool xfsz_default = false;  // with a size limit: SIGXFSZ left at its default (ends the writer)
    Session session = Session::kInherit;
  };

  Job(const std::vector<std::string>& args, const Options& opt) {
    int p[2] = {-1, -1};
    int terminal = -1;
    if (opt.session == Session::kTerminal) {
      pid_ = forkpty(&terminal, nullptr, nullptr, nullptr);
      if (pid_ < 0) return;
    } else {
      if (pipe(p) != 0) return;
      pid_ = fork();
    }
    if (pid_ == 0) {
      if (opt.session != Session::kTerminal) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
      }
      if (opt.session == Session::kNew) setsid();
      if (opt.session != Session::kInherit) {
        // What a program started from a terminal gets: the stop signals at
        // their defaults, nothing blocked.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
      }
      // The test ignores SIGPIPE; the programs must run with the usual disposition.
      signal(SIGPIPE, SIG_DFL);
      if (opt.file_size_limit != RLIM_INFINITY) {
        // A full disk gives EFBIG/ENOSPC, never a signal; `ulimit -f` in a shell leaves the
        // signal at its default.
        signal(SIGXFSZ, opt.xfsz_default ? SIG_DFL : SIG_IGN);
        struct rlimit rl = {opt.file_size_limit, opt.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      static std::string bin = TarnwickUnderTest();
      argv.push_back(const_cast<char*>("tarnwick"));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    if (terminal >= 0) {
      err_fd_ = terminal;
      const char* name = ptsname(terminal);
      err_link_ = name ? name : "";
    } else {
      close(p[1]);
      err_fd_ = p[0];
      struct stat pipe_stat;
      if (fstat(err_fd_, &pipe_stat) == 0)
        err_link_ = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    }
    drain_ = std::thread([this] {
      char buf[65536];
      while (!stop_drain_) {
        struct pollfd pfd = {err_fd_, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        err_.append(buf, size_t(n));
      }
      ended_ = true;
    });
  }

  ~Job() {
    if (!finished_) Finish(1);
  }

  pid_t pid() const { return pid_; }

  // Types `keys` on the run's terminal (Session::kTerminal).
  bool Type(const std::string& keys) {
    return write(err_fd_, keys.data(), keys.size()) == ssize_t(keys.size());
  }

  // Waits up to `seconds` for the producer and every process of the run to
  // end; false on timeout (every process of the run is then killed).
  bool Finish(int seconds) {
    finished_ = true;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    bool in_time = true;
    while (!ended_ || !reaped_) {
      if (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) reaped_ = true;
      }
      if (Clock::now() > deadline) {
        in_time = false;
        KillAll();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped_) waitpid(pid_, &status_, 0), reaped_ = true;
    if (drain_.joinable()) drain_.join();
    close(err_fd_);
    return in_time;
  }

  // Exit status of the producer, 128 + signal when a signal ended it.
  int status() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }

  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  void KillAll() {
    for (auto [p, pp] : Descendants(pid_)) kill(p, SIGKILL);
    kill(pid_, SIGKILL);
    // Processes of the run already handed to init still hold the write end
    // of its standard error: they are found by that pipe (or terminal).
    if (!err_link_.empty()) {
      const std::string& link = err_link_;
      if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
          const pid_t p = pid_t(std::atoi(e->d_name));
          if (p <= 0 || p == getpid()) continue;
          char target[64];
          const std::string fd2 = "/proc/" + std::string(e->d_name) + "/fd/2";
          const ssize_t n = readlink(fd2.c_str(), target, sizeof target - 1);
          if (n > 0 && std::string(target, size_t(n)) == link) kill(p, SIGKILL);
        }
        closedir(d);
      }
    }
    for (int i = 0; i < 200 && !ended_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_drain_ = true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_link_;  // what /proc/PID/fd/2 of the run's processes links to
  int status_ = 0;
  bool reaped_ = false;
  bool finished_ = false;
  std::atomic<bool> ended_{false}, stop_drain_{false};
  std::thread drain_;
  std::mutex mu_;
  std::string err_;
};

// Writes `data` into a FIFO in pieces chosen by `piece` (bytes already
// written -> size of the next write), pausing `pause_us` after each piece;
// counts the bytes whose write has completed. Stops at a broken pipe or when
// asked to; with `hold_open` the FIFO stays open after the last byte until
// Stop, so that the reader sees no end of file.
class Feeder {
 public:
  // `between`, when given, runs after each piece (after the pause).
  Feeder(const std::string& fifo, const Bytes& data, std::function<size_t(size_t)> piece,
         int pause_us, int pipe_size = 0, bool hold_open = false,
         std::function<void()> between = nullptr)
      : thread_([=, this] {
          int fd = open(fifo.c_str(), O_WRONLY);
          if (fd < 0) return;
          opened_ = true;
          if (pipe_size > 0) fcntl(fd, F_SETPIPE_SZ, pipe_size);
          size_t pos = 0;
          while (pos < data.size() && !stop_) {
            size_t n = std::min(piece(pos), data.size() - pos);
            ssize_t w = write(fd, data.data() + pos, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            pos += size_t(w);
            written_ = pos;
            ++writes_;
            if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            if (between) between();
          }
          all_written_ = pos == data.size();
          while (hold_open && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          close(fd);
          done_ = true;
        }) {}
  ~Feeder() { Join(); }
  void Stop() { stop_ = true; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t written() const { return written_; }
  long writes() const { return writes_; }
  bool opened() const { return opened_; }
  bool done() const { return done_; }
  bool all_written() const { return all_written_; }

 private:
  std::atomic<bool> stop_{false}, opened_{false}, done_{false}, all_written_{false};
  std::atomic<size_t> written_{0};
  std::atomic<long> writes_{0};
  std::thread thread_;
};

// Decodes the video of `mkv` to raw `pix_fmt`, whatever ffmpeg's status (a
// cut-off file decodes as far as it goes).
// The raw frames go to `raw` (beside the file when empty).
Bytes DecodeAnyway(const std::string& mkv, const std::string& pix_fmt, std::string raw = "") {
  if (raw.empty()) raw = mkv + ".decoded.raw";
  unlink(raw.c_str());
  twtest::Run("ffmpeg -v quiet -y -i '" + mkv +
              "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " '" + raw +
              "' >/dev/null 2>&1");
  std::string s;
  twtest::ReadFile(raw, &s);
  return Bytes(s.begin(), s.end());
}

// Number of whole frames of `frame_bytes` at the start of `decoded` that equal
// the same frames of `clip`; -1 when any decoded frame differs.
long MatchingPrefixFrames(const Bytes& decoded, const Bytes& clip, size_t frame_bytes) {
  const size_t frames = decoded.size() / frame_bytes;
  if (decoded.size() % frame_bytes != 0 || frames * frame_bytes > clip.size()) return -1;
  if (!decoded.empty() && std::memcmp(decoded.data(), clip.data(), decoded.size()) != 0) return -1;
  return long(frames);
}

// Names of the temporary ".part" files in folder `dir`.
std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

bool MkvinfoClean(const std::string& mkv, std::string* info) {
  int st = twtest::Run("mkvinfo '" + mkv + "' 2>&1", info);
  return st == 0 && info->find("Error") == std::string::npos;
}

// A table of fault cases of type Case, each run in a scratch folder of its own.
template <class Case>
class FaultTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("mkvinfo");
    signal(SIGPIPE, SIG_IGN);
    dir_ = twtest::TempDir("faults");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) twtest::Run("rm -rf '" + dir_ + "'");
  }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// The producer killed with SIGKILL. Video arrives through a FIFO whose buffer
// is one page: once the write of frame k has completed, the producer has read
// all but a page of it, so it has sent frames 0 .. k-1 (it reads a frame only
// after sending the one before). The file must hold exactly the frames sent.

constexpr uint32_t kKillW = 128, kKillH = 128;
constexpr size_t kKillFrame = size_t(kKillW) * kKillH * 2;

struct KillCase {
  const char* name;
  long whole_frames;  // frames written before the kill; -1: a random moment of a stream
  size_t extra;       // bytes of the next frame written before the kill
  unsigned seed;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

using ProducerKilled = FaultTest<KillCase>;

// Kills the producer of `run` (SIGKILL), stops `feeder` and waits for the encoder process to
// finish the file; `err` gets the run's standard error.
void KillProducerAndWait(Job& run, Feeder& feeder, std::string* err) {
  ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
  feeder.Stop();
  feeder.Join();
  ASSERT_TRUE(run.Finish(60)) << "the encoder process did not finish the file";
  EXPECT_EQ(run.status(), 128 + SIGKILL);
  *err = run.err();
  EXPECT_FALSE(SanitizerReported(*err)) << err->substr(0, 4000);
}

TEST_P(ProducerKilled, FileHoldsEveryFrameSent) {
  const KillCase& c = GetParam();
  const uint32_t frames = c.whole_frames >= 0 ? uint32_t(c.whole_frames) + 1 : 300;
  const Bytes clip = twtest::MovingClip(16, kKillW, kKillH, frames);
  const std::string fifo = dir_ + "/video.fifo", out = dir_ + "/out.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Job run({"-x", std::to_string(kKillW), "-y", std::to_string(kKillH), "--fps", "25", "-r", "0",
           "-q", "0", "-i", fifo, "-o", out},
          {});
  ASSERT_GT(run.pid(), 0);
  std::mt19937 rng(c.seed);
  size_t limit = c.whole_frames >= 0 ? size_t(c.whole_frames) * kKillFrame + c.extra : clip.size();
  Bytes fed(clip.begin(), clip.begin() + std::min(limit, clip.size()));
  // A random kill meets a stream of about 3 s (a frame every 10 ms or so).
  Feeder feeder(
      fifo, fed, [](size_t) { return size_t(8192); }, c.whole_frames >= 0 ? 0 : 2500, 4096,
      /*hold_open=*/true);
  if (c.whole_frames >= 0) {
    // Everything asked for is written (and so, but for a page, read).
    while (!feeder.opened() || (!feeder.all_written() && !feeder.done()))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    while (!feeder.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 3000));
  }
  std::string err;
  ASSERT_NO_FATAL_FAILURE(KillProducerAndWait(run, feeder, &err));

  // Frames whose write completed; the producer had sent all but the last of them.
  const long written = long(feeder.written() / kKillFrame);
  const long at_least = c.whole_frames >= 0 ? c.whole_frames : std::max(0L, written - 1);
  const long at_most = c.whole_frames >= 0 ? c.whole_frames : written;
  const Bytes decoded = DecodeAnyway(out, "rgb565le");
  const long kept = MatchingPrefixFrames(decoded, clip, kKillFrame);
  EXPECT_GE(kept, at_least) << "frames written " << written;
  EXPECT_LE(kept, at_most) << "frames written " << written;
  // The finished file takes its place under the output's name; with no frame
  // nothing is left, not even the temporary file.
  struct stat st;
  if (kept > 0) {
    ASSERT_EQ(stat(out.c_str(), &st), 0) << "no output file";
    std::string info;
    EXPECT_TRUE(MkvinfoClean(out, &info)) << info;
  } else {
    EXPECT_NE(stat(out.c_str(), &st), 0) << "a file without frames was left";
  }
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  Record("producer killed (SIGKILL)", c.name, 1, 1, at_least, kept,
         "bytes of the cut frame: " + std::to_string(feeder.written() % kKillFrame));
}

const KillCase kKillCases[] = {
    {"at start, nothing sent", 0, 0, 0},
    {"during the first frame", 0, kKillFrame / 2, 0},
    {"after 6 frames, mid-frame", 6, kKillFrame / 4, 0},
    {"random moment 1", -1, 0, 11},
    {"random moment 2", -1, 0, 22},
    {"random moment 3", -1, 0, 33},
    {"random moment 4", -1, 0, 44},
    {"random moment 5", -1, 0, 55},
    {"random moment 6", -1, 0, 66},
    {"random moment 7", -1, 0, 77},
    {"random moment 8", -1, 0, 88},
    {"random moment 9", -1, 0, 99},
    {"random moment 10", -1, 0, 110},
    {"random moment 11", -1, 0, 121},
    {"random moment 12", -1, 0, 132},
};

std::string CaseName(const char* name) {
  std::string s;
  for (const char* p = name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Faults, ProducerKilled, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// The producer killed while its video input is a regular file whose frames the encoder process
// takes from the file's pages: the file holds exactly the frames sent. The audio comes through
// a FIFO and paces the run: with the audio of n frames written (and read), the producer has
// sent frames 0 .. n-1 and waits inside the audio of frame n.
TEST(Faults, ProducerKilledWhileItsFramesStayInTheInputFileLeavesEveryFrameSent) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("mkvinfo");
  signal(SIGPIPE, SIG_IGN);
  const twtest::ScratchDir scratch("faults");
  const std::string dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  constexpr uint32_t kW = 320, kH = 240, kFrames = 30;
  constexpr size_t kFrame = size_t(kW) * kH * 3;
  constexpr size_t kBlock = 320 * 2;  // 8000 Hz, one 16-bit channel, 25 frames per second
  for (const long sent : {16L, 24L}) {
    SCOPED_TRACE(sent);
    const Bytes clip = twtest::MovingClip(24, kW, kH, kFrames);
    const std::string video = dir + "/video.raw", fifo = dir + "/audio.fifo",
                      out = dir + "/out.mkv";
    ASSERT_TRUE(twtest::WriteFile(video, clip.data(), clip.size()));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Job run({"-x",    std::to_string(kW),
             "-y",    std::to_string(kH),
             "-b",    "24",
             "--fps", "25",
             "-q",    "0",
             "-r",    "8000",
             "-c",    "1",
             "-s",    "16",
             "-i",    video,
             "-I",    fifo,
             "-o",    out},
            {});
    ASSERT_GT(run.pid(), 0);
    const Bytes audio(size_t(sent) * kBlock + kBlock / 2, 0x11);
    Feeder feeder(
        fifo, audio, [](size_t) { return kBlock; }, 0, 0, /*hold_open=*/true);
    while (!feeder.opened() || (!feeder.all_written() && !feeder.done()))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Everything fits in the FIFO at once, so "written" says nothing of what the producer has
    // read: it has sent frames 0 .. sent-1 once it sleeps, waiting for the rest of frame sent's
    // audio.
    ASSERT_TRUE(WaitUntilAsleep(run.pid())) << "the producer never waited for its audio";
    std::string err;
    ASSERT_NO_FATAL_FAILURE(KillProducerAndWait(run, feeder, &err));
    const Bytes decoded = DecodeAnyway(out, "bgr24");
    EXPECT_EQ(MatchingPrefixFrames(decoded, clip, kFrame), sent) << err;
    std::string info;
    EXPECT_TRUE(MkvinfoClean(out, &info)) << info;
    EXPECT_EQ(PartFiles(dir), std::vector<std::string>{});
    unlink(out.c_str());
    unlink(fifo.c_str());
  }
}

// ---------------------------------------------------------------------------
// A recording stopped the way a terminal or a service manager stops one: a
// signal to the producer alone, to the producer's whole process group (kill
// -SIG -PGID, which is what a terminal does with Ctrl-C), or Ctrl-C and
// Ctrl-\ typed on a real pseudo-terminal. The run starts in a new session
// with the signals at their defaults, so the signal truly reaches it. The
// file must be finished and seekable and hold every frame the producer had
// read whole; the status is 128 + the signal, after one line saying so.

struct StopCase {
  const char* name;
  int sig;
  const char* how;  // "producer", "group" or "terminal"
  unsigned seed;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

using RecordingStopped = FaultTest<StopCase>;

TEST_P(RecordingStopped, FileIsFinishedWithEveryFrameHandedOn) {
  const StopCase& c = GetParam();
  const std::string how = c.how;
  const uint32_t frames = 400;
  const Bytes clip = twtest::MovingClip(16, kKillW, kKillH, frames);
  const std::string fifo = dir_ + "/video.fifo", out = dir_ + "/out.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Job::Options opt;
  opt.session = how == "terminal" ? Job::Session::kTerminal : Job::Session::kNew;
  Job run({"-x", std::to_string(kKillW), "-y", std::to_string(kKillH), "--fps", "25", "-r", "0",
           "-q", "0", "-i", fifo, "-o", out},
          opt);
  ASSERT_GT(run.pid(), 0);
  // A frame every 10 ms or so; the FIFO holds one page, so a frame whose write
  // completed has been read but for that page.
  Feeder feeder(
      fifo, clip, [](size_t) { return size_t(8192); }, 2500, 4096, /*hold_open=*/true);
  std::mt19937 rng(c.seed);
  while (!feeder.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
  // The producer has its handler in place, which it installs only for a
  // signal it did not find ignored: the signal is not lost on the way.
  EXPECT_TRUE(Catches(run.pid(), c.sig));
  EXPECT_FALSE(SignalMaskHas(run.pid(), "SigIgn:", c.sig));
  const long read_before = std::max(0L, long(feeder.written() / kKillFrame) - 1);
  if (how == "producer") {
    ASSERT_EQ(kill(run.pid(), c.sig), 0);
  } else if (how == "group") {
    ASSERT_EQ(kill(-run.pid(), c.sig), 0);  // the producer leads its session's group
  } else {
    ASSERT_TRUE(run.Type(c.sig == SIGINT ? "\x03" : "\x1c"));  // Ctrl-C, Ctrl-backslash
  }
  ASSERT_TRUE(run.Finish(60)) << "the run did not end after the signal";
  const long written_after = long(feeder.written() / kKillFrame);
  feeder.Stop();
  feeder.Join();
  const std::string err = run.err();
  const std::string tail = err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  EXPECT_EQ(run.status(), 128 + c.sig) << tail;
  const std::string name = c.sig == SIGINT    ? "INT"
                           : c.sig == SIGTERM ? "TERM"
                           : c.sig == SIGHUP  ? "HUP"
                                              : "QUIT";
  const std::string line =
      "tarnwick: recording stopped by SIG" + name + "; " + out + " is finished";
  EXPECT_NE(err.find(line), std::string::npos) << "no line \"" << line << "\" in:\n" << tail;
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);

  const Bytes decoded = DecodeAnyway(out, "rgb565le");
  const long kept = MatchingPrefixFrames(decoded, clip, kKillFrame);
  EXPECT_GE(kept, read_before) << "frames read before the signal were lost";
  EXPECT_LE(kept, written_after);
  // Finished: the index and the duration are written, so players can seek.
  std::string info;
  EXPECT_EQ(twtest::Run("mkvinfo --all '" + out + "' 2>&1", &info), 0) << info.substr(0, 3000);
  EXPECT_NE(info.find("|+ Cues"), std::string::npos) << "no Cues: the file was not finished";
  EXPECT_NE(info.find("| + Duration: "), std::string::npos);
  EXPECT_EQ(info.find("| + Duration: 00:00:00.000000000"), std::string::npos);
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  Record(std::string("stopped by a signal to the ") + (how == "terminal" ? "terminal (pty)" : how),
         c.name, 1, 1, read_before, kept,
         "status " + std::to_string(run.status()) + ", Cues written");
}

const StopCase kStopCases[] = {
    {"SIGINT to the group, run 1", SIGINT, "group", 1},
    {"SIGINT to the group, run 2", SIGINT, "group", 2},
    {"SIGINT to the group, run 3", SIGINT, "group", 3},
    {"SIGTERM to the group, run 1", SIGTERM, "group", 4},
    {"SIGTERM to the group, run 2", SIGTERM, "group", 5},
    {"SIGHUP to the group, run 1", SIGHUP, "group", 6},
    {"SIGHUP to the group, run 2", SIGHUP, "group", 7},
    {"SIGQUIT to the group, run 1", SIGQUIT, "group", 8},
    {"SIGQUIT to the group, run 2", SIGQUIT, "group", 9},
    {"SIGINT to the producer, run 1", SIGINT, "producer", 10},
    {"SIGINT to the producer, run 2", SIGINT, "producer", 11},
    {"SIGTERM to the producer, run 1", SIGTERM, "producer", 12},
    {"SIGHUP to the producer, run 1", SIGHUP, "producer", 13},
    {"SIGQUIT to the producer, run 1", SIGQUIT, "producer", 14},
    {"Ctrl-C on a pty, run 1", SIGINT, "terminal", 15},
    {"Ctrl-C on a pty, run 2", SIGINT, "terminal", 16},
    {"Ctrl-C on a pty, run 3", SIGINT, "terminal", 17},
    {"Ctrl-backslash on a pty", SIGQUIT, "terminal", 18},
};

INSTANTIATE_TEST_SUITE_P(Faults, RecordingStopped, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// The encoder process or slackwell killed while frames flow: the producer
// must notice, stop and fail with a message; what reached the file stays
// readable as far as it was written.

struct DownstreamCase {
  const char* name;
  const char* victim;  // "encoder" or "slackwell"
  long after_frames;   // frames sent before the kill
};
void PrintTo(const DownstreamCase& c, std::ostream* os) { *os << c.name; }

using DownstreamKilled = FaultTest<DownstreamCase>;

TEST_P(DownstreamKilled, ProducerFailsLoudlyWithoutHanging) {
  const DownstreamCase& c = GetParam();
  const uint32_t frames = 150;
  const Bytes clip = twtest::MovingClip(16, kKillW, kKillH, frames);
  const std::string fifo = dir_ + "/video.fifo", out = dir_ + "/out.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Job run({"-x", std::to_string(kKillW), "-y", std::to_string(kKillH), "--fps", "25", "-r", "0",
           "-q", "0", "-i", fifo, "-o", out},
          {});
  ASSERT_GT(run.pid(), 0);
  Feeder feeder(
      fifo, clip, [](size_t) { return size_t(8192); }, 1000, 4096);
  // Frame k's write completing means frames before it were sent.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (long(feeder.written() / kKillFrame) < c.after_frames + 1 && !feeder.done() &&
         Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pid_t victim = -1;
  for (auto [p, pp] : Descendants(run.pid())) {
    const bool is_encoder = pp == run.pid();
    if (std::strcmp(c.victim, "encoder") == 0 ? is_encoder : Comm(p) == "slackwell") victim = p;
  }
  ASSERT_GT(victim, 0) << "no " << c.victim << " process found";
  const long sent_before = long(feeder.written() / kKillFrame) - 1;
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_TRUE(run.Finish(60)) << "the producer hung after the " << c.victim << " was killed";
  feeder.Stop();
  feeder.Join();
  const std::string err = run.err();
  EXPECT_NE(run.status(), 0) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  EXPECT_NE(err.find("the encoder process"), std::string::npos)
      << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
  // Every line says whose it is, the broken pipe's too.
  for (const std::string& line : twtest::Lines(err))
    EXPECT_EQ(line.rfind("tarnwick: ", 0), 0u) << line;

  const long written = long(feeder.written() / kKillFrame);
  // A killed encoder leaves its temporary file, as it stands (tarnwick --repair finishes it).
  const std::vector<std::string> parts = PartFiles(dir_);
  const std::string file = parts.size() == 1 ? dir_ + "/" + parts[0] : out;
  const Bytes decoded = DecodeAnyway(file, "rgb565le");
  const long kept = MatchingPrefixFrames(decoded, clip, kKillFrame);
  EXPECT_GE(kept, 0) << "a decoded frame differs from the frame sent";
  EXPECT_LE(kept, written);
  if (std::strcmp(c.victim, "slackwell") == 0) {
    // The encoder process saw the end of its input and closed the file (what
    // slackwell still held when it died is gone with it).
    if (kept > 0) {
      std::string info;
      EXPECT_TRUE(MkvinfoClean(out, &info)) << info;
    }
  }
  const bool encoder = std::strcmp(c.victim, "encoder") == 0;
  Record(std::string(c.victim) + " killed (SIGKILL)", c.name, 1, 1, sent_before, kept,
         "producer status " + std::to_string(run.status()) +
             (encoder ? "; the .part holds every block written, for tarnwick --repair"
                      : "; the encoder process closed the file; lost: what slackwell held"));
}

const DownstreamCase kDownstreamCases[] = {
    {"encoder before the first frame", "encoder", 0},
    {"encoder after 20 frames", "encoder", 20},
    {"slackwell before the first frame", "slackwell", 0},
    {"slackwell after 20 frames", "slackwell", 20},
};

INSTANTIATE_TEST_SUITE_P(Faults, DownstreamKilled, ::testing::ValuesIn(kDownstreamCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// Output that cannot be written, at the start or part-way through.

struct OutputCase {
  const char* name;
  const char* kind;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// A table of cases about the disk the output goes to: each may mount a small
// tmpfs (unmounted after the case) and encodes 40 frames of 64 x 48 noise.
template <class Case>
class DiskFaultTest : public FaultTest<Case> {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    FaultTest<Case>::TearDown();
  }
  // Makes `folder` and mounts a 64 KiB tmpfs there; mounted_ stays empty
  // when it cannot (the case is then skipped, or failed under CI).
  void MountSmallTmpfs(const std::string& folder) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (mount("tw-faults", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << std::strerror(errno);
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = folder;
  }
  // Noise compresses badly: about 6 KiB per frame, 240 KiB in all.
  static Bytes NoiseClip() {
    Bytes clip(size_t(64) * 48 * 2 * 40);
    std::mt19937 rng(7);
    for (auto& b : clip) b = uint8_t(rng());
    return clip;
  }
  std::string mounted_;
};

using OutputFails = DiskFaultTest<OutputCase>;

TEST_P(OutputFails, MessageNamesTheFileAndStatusIsNonZero) {
  const OutputCase& c = GetParam();
  const Bytes clip = NoiseClip();
  const std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  Job::Options opt;
  std::string out;
  const std::string kind = c.kind;
  if (kind == "dev_full") {
    out = "/dev/full";
  } else if (kind == "missing_folder") {
    out = dir_ + "/no/such/folder/out.mkv";
  } else if (kind == "folder") {
    out = dir_;
  } else if (kind == "read_only") {
    out = "/proc/version";  // refused even to root
  } else if (kind == "size_limit") {
    out = dir_ + "/limited.mkv";
    opt.file_size_limit = 32 * 1024;
  } else if (kind == "full_tmpfs") {
    const std::string mnt = dir_ + "/small";
    MountSmallTmpfs(mnt);
    if (mounted_.empty()) return;
    out = mnt + "/out.mkv";
  }
  Job run({"-x", "64", "-y", "48", "--fps", "25", "-r", "0", "-q", "0", "-i", in, "-o", out}, opt);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.Finish(120)) << "hung on an unwritable output";
  const std::string err = run.err();
  EXPECT_NE(run.status(), 0);
  EXPECT_LT(run.status(), 128) << "ended by a signal";
  EXPECT_NE(err.find(out), std::string::npos)
      << "no message names " << out << ":\n"
      << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  // The file is named as the user gave it, never by the descriptor the encoder writes through.
  EXPECT_EQ(err.find("/dev/fd/"), std::string::npos)
      << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
  Record("output cannot be written", c.name, 1, 1, 40, -1,
         "status " + std::to_string(run.status()) + ", message names the file");
}

const OutputCase kOutputCases[] = {
    {"/dev/full", "dev_full"},
    {"folder that does not exist", "missing_folder"},
    {"output is a folder", "folder"},
    {"read-only file (/proc/version)", "read_only"},
    {"file size limit of 32 KiB (EFBIG mid-file)", "size_limit"},
    {"64 KiB tmpfs fills mid-file (ENOSPC)", "full_tmpfs"},
};

INSTANTIATE_TEST_SUITE_P(Faults, OutputFails, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// Input that arrives in tiny pieces, ends inside a frame or an audio block, or
// whose reads and writes are interrupted by signals: the decoded output must
// be the same as when the same bytes are read from plain files.

constexpr uint32_t kSlowW = 24, kSlowH = 16, kSlowFrames = 12;
constexpr size_t kSlowFrame = size_t(kSlowW) * kSlowH * 2;
constexpr size_t kSlowBlock = 441 * 4;  // 16-bit stereo at 11025 Hz, 25 fps

struct SlowCase {
  const char* name;
  const char* feed;  // "bytes", "chunks", "signals" or "stopcont"
  const char* cut;   // "none", "mid_frame" or "mid_audio"
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowInput : public FaultTest<SlowCase> {
 protected:
  // Encodes video and audio read from `video` and `audio`; returns ffmpeg's
  // framemd5 of every stream of the result.
  std::string Encode(const std::string& video, const std::string& audio, const std::string& out,
                     const Job::Options& opt, std::function<void(Job&)> during = nullptr) {
    Job run({"-x", std::to_string(kSlowW), "-y", std::to_string(kSlowH), "--fps", "25", "-c", "2",
             "-q", "0", "-i", video, "-I", audio, "-o", out},
            opt);
    if (run.pid() <= 0) return "";
    if (during) during(run);
    EXPECT_TRUE(run.Finish(120)) << "hung";
    const std::string err = run.err();
    EXPECT_EQ(run.status(), 0) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
    std::string md5;
    EXPECT_EQ(twtest::Run("ffmpeg -v error -i '" + out +
                              "' -map 0 -fps_mode passthrough -f framemd5 - 2>&1",
                          &md5),
              0)
        << md5;
    return md5;
  }
};

TEST_P(SlowInput, OutputEqualsASmoothRead) {
  const SlowCase& c = GetParam();
  const std::string cut = c.cut, feed = c.feed;
  Bytes video = twtest::MovingClip(16, kSlowW, kSlowH, kSlowFrames);
  Bytes audio(kSlowBlock * kSlowFrames);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 37 + (i >> 7));
  if (cut == "mid_frame") video.resize(video.size() - kSlowFrame / 2);
  if (cut == "mid_audio") audio.resize(audio.size() - kSlowBlock / 2);

  const std::string vfile = dir_ + "/v.raw", afile = dir_ + "/a.raw";
  ASSERT_TRUE(twtest::WriteFile(vfile, video.data(), video.size()));
  ASSERT_TRUE(twtest::WriteFile(afile, audio.data(), audio.size()));
  const std::string smooth = Encode(vfile, afile, dir_ + "/smooth.mkv", {});
  ASSERT_FALSE(smooth.empty());
  // The smooth run keeps every frame and every sample byte; a cut frame or
  // block is completed with zeros.
  size_t video_packets = 0, audio_packets = 0;
  for (size_t p = smooth.find("\n0,"); p != std::string::npos; p = smooth.find("\n0,", p + 1))
    ++video_packets;
  for (size_t p = smooth.find("\n1,"); p != std::string::npos; p = smooth.find("\n1,", p + 1))
    ++audio_packets;
  EXPECT_EQ(video_packets, kSlowFrames) << smooth;
  EXPECT_EQ(audio_packets, kSlowFrames) << smooth;

  const std::string vfifo = dir_ + "/v.fifo", afifo = dir_ + "/a.fifo";
  ASSERT_EQ(mkfifo(vfifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(afifo.c_str(), 0600), 0);
  std::mt19937 rng(1234);
  std::function<size_t(size_t)> piece = [](size_t) { return size_t(1); };
  int pause_us = 0;
  if (feed != "bytes") {
    auto shared_rng = std::make_shared<std::mt19937>(99);
    auto mu = std::make_shared<std::mutex>();
    piece = [shared_rng, mu](size_t) {
      std::lock_guard<std::mutex> lock(*mu);
      return size_t(1 + (*shared_rng)() % 700);
    };
    pause_us = 300;
  }
  Job::Options opt;
  std::atomic<long> signals{0};
  std::function<void(Job&)> during;
  std::unique_ptr<Feeder> vfeed, afeed;
  // In the storms each piece waits for a few signals to land (or 200 ms), so
  // that signals reach the run while it reads however loaded the machine is.
  std::function<void()> between;
  auto start_feeders = [&] {
    vfeed = std::make_unique<Feeder>(vfifo, video, piece, pause_us, 0, false, between);
    afeed = std::make_unique<Feeder>(afifo, audio, piece, pause_us, 0, false, between);
  };
  const auto await_signals = [&signals] {
    const long target = signals.load() + 2;
    const auto give_up = Clock::now() + std::chrono::milliseconds(200);
    while (signals.load() < target && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  if (feed == "signals") {
    // Every process of the run gets a handler without SA_RESTART, then a
    // stream of SIGUSR1 while the bytes flow.
    opt.env.push_back(std::string("LD_PRELOAD=") + TW_EINTR_SHIM);
    // The shim has no sanitizer runtime of its own; it may come first. The
    // storm ends with the input, and the leak check is off for this run: its
    // exit-time helper would get the signals too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0:detect_leaks=0");
    pause_us = 3000;
    between = await_signals;
    during = [&](Job& run) {
      start_feeders();
      std::vector<pid_t> targets;
      for (int round = 0; !vfeed->done() || !afeed->done(); ++round) {
        if (round % 16 == 0) {
          // Only processes whose handler is in place: SIGUSR1 would end the
          // others. The fork that becomes slackwell is left alone until it
          // has exec'd and its own handler is installed again.
          targets.clear();
          if (Catches(run.pid(), SIGUSR1)) targets.push_back(run.pid());
          for (auto [p, pp] : Descendants(run.pid()))
            if ((pp == run.pid() || Comm(p) == "slackwell") && Catches(p, SIGUSR1))
              targets.push_back(p);
        }
        for (pid_t p : targets)
          if (kill(p, SIGUSR1) == 0) ++signals;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    };
  } else if (feed == "stopcont") {
    // Job control: every process of the run stopped and continued again and
    // again (as with Ctrl-Z and fg), no handler installed. The storm ends with
    // the input: LeakSanitizer's exit-time check (it ptrace-stops the exiting
    // process from a helper) can deadlock when stops arrive meanwhile, so the
    // leak check is off for this run alone.
    pause_us = 8000;
    between = await_signals;
    const char* asan = std::getenv("ASAN_OPTIONS");
    opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "detect_leaks=0");
    during = [&](Job& run) {
      start_feeders();
      while (!vfeed->done() || !afeed->done()) {
        std::vector<pid_t> targets = {run.pid()};
        for (auto [p, pp] : Descendants(run.pid())) targets.push_back(p);
        for (pid_t p : targets) kill(p, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        for (pid_t p : targets)
          if (kill(p, SIGCONT) == 0) ++signals;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    };
  } else {
    during = [&](Job&) { start_feeders(); };
  }
  const std::string piped = Encode(vfifo, afifo, dir_ + "/piped.mkv", opt, during);
  vfeed->Join();
  afeed->Join();
  EXPECT_EQ(piped, smooth);
  const bool signalled = feed == "signals" || feed == "stopcont";
  if (signalled) {
    // How many land depends on the machine's load; a score shows the storm reached the run.
    EXPECT_GT(signals.load(), 20) << "too few signals reached the run";
  }
  Record("input in pieces, cut, interrupted", c.name, 1,
         signalled ? signals.load() : vfeed->writes() + afeed->writes(), kSlowFrames,
         piped == smooth ? long(kSlowFrames) : 0,
         feed == "signals"    ? "faults: SIGUSR1 delivered; output identical to a smooth read"
         : feed == "stopcont" ? "faults: SIGSTOP/SIGCONT pairs; output identical to a smooth read"
                              : "faults: writes into the FIFOs; output identical to a smooth read");
}

const SlowCase kSlowCases[] = {
    {"one byte per write", "bytes", "none"},
    {"one byte per write, video ends mid-frame", "bytes", "mid_frame"},
    {"one byte per write, audio ends mid-block", "bytes", "mid_audio"},
    {"random pieces", "chunks", "none"},
    {"random pieces, video ends mid-frame", "chunks", "mid_frame"},
    {"random pieces, audio ends mid-block", "chunks", "mid_audio"},
    {"SIGUSR1 storm during reads and writes", "signals", "none"},
    {"SIGUSR1 storm, video ends mid-frame", "signals", "mid_frame"},
    {"SIGSTOP and SIGCONT storm (job control)", "stopcont", "none"},
};

INSTANTIATE_TEST_SUITE_P(Faults, SlowInput, ::testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// Bad command lines: a clear message and an exit status, never a crash, a
// sanitizer report or a hang.

struct CommandCase {
  const char* name;
  const char* args;     // Words(): split at spaces, '' an empty one; -i and -o are added
  size_t input_bytes;   // bytes of noise in the video input
  int status;           // expected status
  const char* message;  // expected on standard output or error; "" for none
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

using BadCommandLine = FaultTest<CommandCase>;

// The words of a case's command line: split at spaces, with '' for an empty word.
std::vector<std::string> Words(const char* line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w == "''" ? std::string() : w);
  return words;
}

// Runs tarnwick in `dir` with `args` (plus "-i in.raw" and "-o out.mkv"
// unless the args name their own) and `redirect` for its standard input;
// returns its exit status and everything it printed, or -1 when the shell failed.
int RunInFolder(const std::string& dir, const std::vector<std::string>& args,
                const std::string& redirect, std::string* text) {
  const std::string log = dir + "/log.txt";
  std::string cmd = "cd '" + dir + "' && timeout -s KILL 100 " + TarnwickUnderTest();
  for (const auto& a : args) cmd += " '" + a + "'";
  bool has_input = false, has_output = false;
  for (const auto& a : args) has_input |= a == "-i", has_output |= a == "-o";
  if (!has_input) cmd += " -i in.raw";
  if (!has_output) cmd += " -o out.mkv";
  if (twtest::Run(cmd + " " + redirect + " >'" + log + "' 2>&1; echo \"status $?\" >>'" + log +
                  "'") != 0)
    return -1;
  if (!twtest::ReadFile(log, text)) return -1;
  unlink(log.c_str());
  const size_t at = text->rfind("status ");
  if (at == std::string::npos) return -1;
  return std::atoi(text->c_str() + at + 7);
}

TEST_P(BadCommandLine, ClearMessageAndStatus) {
  const CommandCase& c = GetParam();
  Bytes input(c.input_bytes);
  std::mt19937 rng(5);
  for (auto& b : input) b = uint8_t(rng());
  const std::string in = dir_ + "/in.raw", out = dir_ + "/out.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, input.data(), input.size()));
  bool has_output = false;
  for (const auto& a : Words(c.args)) has_output |= a == "-o";
  std::string text;
  const int status = RunInFolder(dir_, Words(c.args), "</dev/null", &text);
  ASSERT_GE(status, 0);
  const std::string tail = text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_NE(status, 128 + SIGKILL) << "hung (killed after 100 s)";
  EXPECT_EQ(status, c.status) << tail;
  EXPECT_NE(text.find(c.message), std::string::npos) << "missing \"" << c.message << "\"\n" << tail;
  EXPECT_FALSE(SanitizerReported(text)) << text.substr(0, 4000);
  struct stat sb;
  if (status == 0 && !has_output && stat(out.c_str(), &sb) == 0 && sb.st_size > 0) {
    std::string info;
    EXPECT_TRUE(MkvinfoClean(out, &info)) << info;
  }
  Record("bad command line", c.name, 1, 1, -1, -1, "status " + std::to_string(status));
}

const size_t kSmall = 8 * 8 * 2 * 3;  // three 8 x 8 16-bit frames

const CommandCase kCommandCases[] = {
    // Garbage in every option.
    {"-x garbage", "-x abc -y 8 --fps 25", kSmall, 1, "tarnwick: invalid value 'abc' for -x"},
    {"-y garbage", "-x 8 -y 1e3x --fps 25", kSmall, 1, "tarnwick: invalid value '1e3x' for -y"},
    {"-b garbage", "-x 8 -y 8 -b sixteen --fps 25", kSmall, 1,
     "tarnwick: invalid value 'sixteen' for -b"},
    {"-X/-Y garbage", "-x 8 -y 8 -X ? -Y % --fps 25", kSmall, 1,
     "tarnwick: invalid value '?' for -X"},
    {"-B garbage", "-x 8 -y 8 -B z --fps 25", kSmall, 1, "tarnwick: invalid value 'z' for -B"},
    {"--fps garbage", "-x 8 -y 8 --fps fast", kSmall, 1,
     "tarnwick: invalid value 'fast' for --fps"},
    {"--tgtfps garbage", "-x 8 -y 8 --fps 25 --tgtfps x", kSmall, 1,
     "tarnwick: invalid value 'x' for --tgtfps"},
    {"-r garbage", "-x 8 -y 8 --fps 25 -r loud", kSmall, 1,
     "tarnwick: invalid value 'loud' for -r"},
    {"-c garbage", "-x 8 -y 8 --fps 25 -c two", kSmall, 1, "tarnwick: invalid value 'two' for -c"},
    {"-s garbage", "-x 8 -y 8 --fps 25 -s wide", kSmall, 1,
     "tarnwick: invalid value 'wide' for -s"},
    {"-s 7 (no whole byte)", "-x 8 -y 8 --fps 25 -s 7", kSmall, 1,
     "tarnwick: invalid value '7' for -s"},
    {"-s 12, audio from the video file", "-x 8 -y 8 --fps 25 -s 12 -I in.raw", kSmall, 1,
     "tarnwick: invalid value '12' for -s"},
    {"-s 8, audio from the video file", "-x 8 -y 8 --fps 25 -s 8 -I in.raw", kSmall, 0, ""},
    {"-q garbage", "-x 8 -y 8 --fps 25 -q best", kSmall, 1,
     "tarnwick: invalid value 'best' for -q"},
    {"-q 9", "-x 8 -y 8 --fps 25 -q 9", kSmall, 1, "Illegal parameter: -q9"},
    {"-i missing file", "-x 8 -y 8 --fps 25 -i /nonexistent/v.raw", kSmall, 255,
     "/nonexistent/v.raw"},
    {"-I missing file", "-x 8 -y 8 --fps 25 -I /nonexistent/a.raw", kSmall, 255,
     "/nonexistent/a.raw"},
    {"-o empty name", "-x 8 -y 8 --fps 25 -o ''", kSmall, 1, "No such file or directory"},
    {"unknown option", "-x 8 -y 8 --fps 25 --frobnicate", kSmall, 1,
     "tarnwick: unknown option '--frobnicate'"},
    {"option without its argument", "-x 8 -y 8 -i in.raw -o out.mkv --fps", kSmall, 1,
     "tarnwick: --fps needs a value"},
    {"stray operand", "-x 8 -y 8 --fps 25 extra", kSmall, 1, "Invalid parameters."},
    // Huge geometry.
    {"100000 x 100000", "-x 100000 -y 100000 --fps 25", kSmall, 1, "Video geometry too large"},
    {"width -1", "-x -1 -y 1 --fps 25", kSmall, 1,
     "tarnwick: invalid value '-1' for -x: it takes the input width in pixels"},
    {"target 65536 x 65536", "-x 8 -y 8 -X 65536 -Y 65536 --fps 25", kSmall, 1,
     "Video geometry too large"},
    {"one row of 65535", "-x 65535 -y 1 --fps 25", 65535 * 2 * 2, 0, ""},
    {"one column of 30000", "-x 1 -y 30000 -b 32 --fps 25", 30000 * 4 * 2, 0, ""},
    {"audio block too large", "-x 8 -y 8 --fps 0.0001 -r 48000 -c 2 -I in.raw", kSmall, 1,
     "(at most 64 MiB): raise --fps or lower -r, -c or -s"},
    // Zero and absurd rates.
    {"--fps 0", "-x 8 -y 8 --fps 0", kSmall, 1, "invalid value '0' for --fps"},
    {"no --fps", "-x 8 -y 8", kSmall, 1, "ERROR: FPSLO = 0"},
    {"--tgtfps negative", "-x 8 -y 8 --fps 25 --tgtfps -5", kSmall, 1,
     "invalid value '-5' for --tgtfps"},
    {"--fps nan", "-x 8 -y 8 --fps nan", kSmall, 1, "tarnwick: invalid value 'nan' for --fps"},
    {"--fps inf", "-x 8 -y 8 --fps inf", kSmall, 1, "tarnwick: invalid value 'inf' for --fps"},
    {"--fps 1e-300", "-x 8 -y 8 --fps 1e-300", kSmall, 1, "ERROR: FPSLO = 0"},
    {"--fps 1e18 (no sample per frame)", "-x 8 -y 8 --fps 1e18", kSmall, 0, ""},
    {"--fps 1e300", "-x 8 -y 8 --fps 1e300", kSmall, 1, "ERROR: FPSLO = 0"},
    {"-r 0 (no audio)", "-x 8 -y 8 --fps 25 -r 0", kSmall, 0, ""},
    {"-r -1", "-x 8 -y 8 --fps 25 -r -1 -s 8", kSmall, 1, "invalid value '-1' for -r"},
    // bpp codes outside the table.
    {"-b 0", "-x 8 -y 8 -b 0 --fps 25", kSmall, 1, "invalid value '0' for -b"},
    {"-b 8 (no 8-bit input path)", "-x 8 -y 8 -b 8 --fps 25", kSmall, 1,
     "invalid value '8' for -b"},
    {"-b 13", "-x 8 -y 8 -b 13 --fps 25", kSmall, 1, "invalid value '13' for -b"},
    {"-b -1", "-x 8 -y 8 -b -1 --fps 25", kSmall, 1, "invalid value '-1' for -b"},
    {"-B 8", "-x 8 -y 8 -B 8 --fps 25", kSmall, 0, "BPP 8 does not work quite right"},
    {"-B 12", "-x 8 -y 8 -B 12 --fps 25", kSmall, 0, "Converting to RGB32"},
    {"-B 99", "-x 8 -y 8 -B 99 --fps 25", kSmall, 1, "invalid value '99' for -B"},
    // I420 and YUY2 with odd sizes.
    {"I420 33 x 17", "-x 33 -y 17 -b 12 --fps 25", 33 * 17 * 3 / 2 * 3, 0, ""},
    {"I420 1 x 1", "-x 1 -y 1 -b 12 --fps 25", 8, 0, ""},
    {"I420 7 x 3 at 50 fps", "-x 7 -y 3 -b 12 --fps 25 --tgtfps 50", 7 * 3 * 3 / 2 * 3 + 5, 0, ""},
    {"YUY2 33 x 3", "-x 33 -y 3 -b 17 --fps 25", 33 * 3 * 2 * 3, 0, ""},
    {"YUY2 1 x 5", "-x 1 -y 5 -b 17 --fps 25", 1 * 5 * 2 * 3 + 1, 0, ""},
    {"I420 scaled (refused)", "-x 32 -y 16 -b 12 -X 64 --fps 25", 32 * 16 * 3, 1,
     "Cannot scale chroma-supersampled images"},
    {"YUY2 scaled (refused)", "-x 32 -y 16 -b 17 -Y 15 --fps 25", 32 * 16 * 4, 1,
     "Cannot scale chroma-supersampled images"},
};

INSTANTIATE_TEST_SUITE_P(Faults, BadCommandLine, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// Runs that cannot start: each is refused with a message before the output is
// created, so a recording already at the output's name stays byte for byte as
// it was, no temporary file is left, and the inputs are untouched.

struct StartCase {
  const char* name;
  const char* args;  // Words(): "-i in.raw -o out.mkv" added unless given
  int status;
  const char* line;                     // a whole line of its output, byte for byte
  const char* redirect = "</dev/null";  // standard input of the run
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

using FailedStart = FaultTest<StartCase>;

TEST_P(FailedStart, EarlierOutputAndInputsUntouched) {
  const StartCase& c = GetParam();
  // in.raw: three 8 x 8 16-bit frames; out.mkv: an earlier recording.
  const Bytes input = twtest::MovingClip(16, 8, 8, 3);
  const std::string earlier = "an earlier recording, kept whatever happens\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/in.raw", input.data(), input.size()));
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/out.mkv", earlier.data(), earlier.size()));
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/empty.raw", "", 0));
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/half.raw", input.data(), 8 * 8));
  ASSERT_EQ(symlink("in.raw", (dir_ + "/link.raw").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  std::string text;
  const int status = RunInFolder(dir_, Words(c.args), c.redirect, &text);
  const std::string tail = text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_EQ(status, c.status) << tail;
  const std::string line = std::string(c.line) + "\n";
  EXPECT_TRUE(text.compare(0, line.size(), line) == 0 ||
              text.find("\n" + line) != std::string::npos)
      << "no line \"" << c.line << "\" in:\n"
      << tail;
  EXPECT_FALSE(SanitizerReported(text)) << text.substr(0, 4000);
  std::string now;
  ASSERT_TRUE(twtest::ReadFile(dir_ + "/out.mkv", &now));
  EXPECT_EQ(now, earlier) << "the earlier output was changed";
  ASSERT_TRUE(twtest::ReadFile(dir_ + "/in.raw", &now));
  EXPECT_TRUE(now == std::string(input.begin(), input.end())) << "the input was changed";
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  Record("failed start, earlier output kept", c.name, 1, 1, -1, -1,
         "status " + std::to_string(status) +
             (now.size() == input.size() ? ", output untouched" : ""));
}

const StartCase kStartCases[] = {
    // Inputs that cannot be read.
    {"-i a missing file", "-x 8 -y 8 --fps 25 -i missing.raw", 255,
     "tarnwick: missing.raw: No such file or directory"},
    {"-I a missing file", "-x 8 -y 8 --fps 25 -I missing.raw", 255,
     "tarnwick: missing.raw: No such file or directory"},
    {"-i a folder", "-x 8 -y 8 --fps 25 -i folder", 1, "tarnwick: folder: Is a directory"},
    // The output is one of the inputs.
    {"-o the input", "-x 8 -y 8 --fps 25 -o in.raw", 1,
     "tarnwick: the output in.raw is the video input in.raw; nothing was written"},
    {"-o a link to the input", "-x 8 -y 8 --fps 25 -o link.raw", 1,
     "tarnwick: the output link.raw is the video input in.raw; nothing was written"},
    {"-I names the output", "-x 8 -y 8 --fps 25 -i half.raw -I link.raw -o in.raw", 1,
     "tarnwick: the output in.raw is the audio input link.raw; nothing was written"},
    {"standard input is the output", "-x 8 -y 8 --fps 25 -i -", 1,
     "tarnwick: the output out.mkv is the video input /dev/stdin; nothing was written", "<out.mkv"},
    // The --stats file is an output like the Matroska file.
    {"--stats the input", "-x 8 -y 8 --fps 25 --stats in.raw", 1,
     "tarnwick: the --stats file in.raw is the video input in.raw; nothing was written"},
    {"--stats a link to the audio input",
     "-x 8 -y 8 --fps 25 -i half.raw -I in.raw -r 8000 -s 8 --stats link.raw", 1,
     "tarnwick: the --stats file link.raw is the audio input in.raw; nothing was written"},
    {"--stats the output", "-x 8 -y 8 --fps 25 --stats out.mkv", 1,
     "tarnwick: the --stats file out.mkv is the output out.mkv; nothing was written"},
    {"--stats the output not yet made, by another path",
     "-x 8 -y 8 --fps 25 -o folder/../new.mkv --stats new.mkv", 1,
     "tarnwick: the --stats file new.mkv is the output folder/../new.mkv; nothing was written"},
    // Settings the run cannot work with.
    {"a rate that is not a number", "-x 8 -y 8 --fps 30000/1001x", 1,
     "tarnwick: invalid value '30000/1001x' for --fps: it takes a frame rate above 0, such as 25, "
     "59.94 or 30000/1001. Try 'tarnwick --help'."},
    {"no --fps", "-x 8 -y 8", 1,
     "tarnwick: ERROR: FPSLO = 0, THUS INPUT FPS = INFINITE (--fps takes the input's frame rate). "
     "Try 'tarnwick --help'."},
    {"--fps 0", "-x 8 -y 8 --fps 0", 1,
     "tarnwick: invalid value '0' for --fps: it takes a frame rate above 0, such as 25, 59.94 or "
     "30000/1001. Try 'tarnwick --help'."},
    {"audio block too large", "-x 8 -y 8 --fps 0.0001 -r 48000 -c 2 -I in.raw", 1,
     "tarnwick: --fps 1/10000 with -r 48000 -c 2 -s 16 makes audio blocks of 1920000004 bytes per "
     "frame (at most 64 MiB): raise --fps or lower -r, -c or -s. Try 'tarnwick --help'."},
    {"I420 with -X", "-x 8 -y 8 -b 12 -X 16 --fps 25", 1,
     "tarnwick: Cannot scale chroma-supersampled images"},
    {"YUY2 with -Y", "-x 8 -y 8 -b 17 -Y 4 --fps 25", 1,
     "tarnwick: Cannot scale chroma-supersampled images"},
    {"23170 x 23170 x 32 bits", "-x 23170 -y 23170 -b 32 --fps 25", 1,
     "tarnwick: Video geometry too large: 23170x23170 in, 23170x23170 out (more than the encoder "
     "takes). Try 'tarnwick --help'."},
    {"--fps 1e-17 --tgtfps 1e17", "-x 8 -y 8 --fps 1e-17 --tgtfps 1e17", 1,
     "tarnwick: --tgtfps 1e+17 would make 1e+34 frames of each source frame at --fps 1e-17 (at "
     "most 10000)"},
    {"--fps 1 --tgtfps 10001", "-x 8 -y 8 --fps 1 --tgtfps 10001", 1,
     "tarnwick: --tgtfps 10001 would make 10001 frames of each source frame at --fps 1 (at most "
     "10000)"},
    {"--fps 1e17 --tgtfps 1e-17", "-x 8 -y 8 --fps 1e17 --tgtfps 1e-17", 1,
     "tarnwick: blending --fps 1e+17 into --tgtfps 1e-17 would hold 1e+34 source frames (1.28e+36 "
     "bytes) in memory for each frame made (at most 1 GiB)"},
    // No frame at all.
    {"-i /dev/null", "-x 8 -y 8 --fps 25 -i /dev/null", 1,
     "tarnwick: /dev/null: no frames in input"},
    {"an empty file", "-x 8 -y 8 --fps 25 -i empty.raw", 1,
     "tarnwick: empty.raw: no frames in input"},
    {"half a frame", "-x 8 -y 8 --fps 25 -i half.raw", 1, "tarnwick: half.raw: no frames in input"},
    {"standard input closed", "-x 8 -y 8 --fps 25 -i /dev/stdin", 1,
     "tarnwick: /dev/stdin: no frames in input", "0<&-"},
    {"audio but no video", "-x 8 -y 8 --fps 25 -i empty.raw -I in.raw -r 8000 -s 8", 1,
     "tarnwick: empty.raw: no frames in input"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailedStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// A disk that fills up (a small tmpfs) or a file size limit part-way through
// a recording: the earlier file under the output's name stays as it was, and
// the message names the partial file kept beside it, finished with every frame that fitted.

struct FullCase {
  const char* name;
  const char* kind;  // "tmpfs", "size_limit", "size_limit_signal" or "size_limit_live"
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

using FullDisk = DiskFaultTest<FullCase>;

TEST_P(FullDisk, EarlierFileKeptPartialNamed) {
  const FullCase& c = GetParam();
  const Bytes clip = NoiseClip();
  const std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  // The earlier recording: three frames of the same clip, about 20 KiB.
  const std::string three = dir_ + "/three.raw", earlier_file = dir_ + "/earlier.mkv";
  ASSERT_TRUE(twtest::WriteFile(three, clip.data(), size_t(64) * 48 * 2 * 3));
  {
    Job made({"-x", "64", "-y", "48", "--fps", "25", "-r", "0", "-q", "0", "-i", three, "-o",
              earlier_file},
             {});
    ASSERT_TRUE(made.Finish(60));
    ASSERT_EQ(made.status(), 0) << made.err();
  }
  std::string earlier;
  ASSERT_TRUE(twtest::ReadFile(earlier_file, &earlier));
  ASSERT_GT(earlier.size(), 10000u);
  Job::Options opt;
  std::string folder = dir_;
  if (std::string(c.kind) == "tmpfs") {
    folder = dir_ + "/small";
    MountSmallTmpfs(folder);
    if (mounted_.empty()) return;
  } else {
    opt.file_size_limit = 32 * 1024;
    opt.xfsz_default = std::string(c.kind) == "size_limit_signal";
  }
  const std::string out = folder + "/out.mkv";
  ASSERT_TRUE(twtest::WriteFile(out, earlier.data(), earlier.size()));
  // A live source keeps sending after the encoder process has ended: a frame every 10 ms
  // through a FIFO, for 4 s (the clip ten times), far longer than the 32 KiB take.
  const bool live = std::string(c.kind) == "size_limit_live";
  const std::string fifo = dir_ + "/in.fifo";
  if (live) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  Job run({"-x", "64", "-y", "48", "--fps", "25", "-r", "0", "-q", "0", "-i", live ? fifo : in,
           "-o", out},
          opt);
  std::optional<Feeder> feeder;
  Bytes fed;
  for (int i = 0; live && i < 10; ++i) fed.insert(fed.end(), clip.begin(), clip.end());
  if (live)
    feeder.emplace(
        fifo, fed, [](size_t) { return size_t(64) * 48 * 2; }, 10000);
  ASSERT_TRUE(run.Finish(120)) << "hung on a full disk";
  if (feeder) {
    feeder->Stop();
    feeder->Join();
    EXPECT_TRUE(feeder->opened());
  }
  const std::string err = run.err();
  const std::string tail = err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  EXPECT_EQ(run.status(), 1) << tail;
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
  std::string now;
  EXPECT_TRUE(twtest::ReadFile(out, &now)) << "the earlier recording is gone";
  EXPECT_TRUE(now == earlier) << "the earlier recording was changed (" << now.size()
                              << " bytes now)";
  const std::vector<std::string> parts = PartFiles(folder);
  EXPECT_EQ(parts.size(), 1u) << tail;
  long kept = -1;
  if (parts.size() == 1) {
    const std::string part = folder + "/" + parts[0];
    const std::string line =
        "tarnwick: " + out + " was left as it was; what was recorded is in " + part + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << "no line " << line << " in:\n" << tail;
    // The partial file is finished where the output stopped taking bytes: every frame that
    // fitted with the index (a frame is about 6 KiB, the room 32 to 64 KiB), and it plays.
    std::string info;
    EXPECT_TRUE(MkvinfoClean(part, &info)) << info;
    EXPECT_EQ(twtest::Run("mkvinfo --all '" + part + "' 2>&1", &info), 0);
    EXPECT_NE(info.find("|+ Cues"), std::string::npos) << "no Cues: the file was not finished";
    // Decoded outside the small disk, which is full.
    kept = MatchingPrefixFrames(DecodeAnyway(part, "rgb565le", dir_ + "/part.raw"), clip,
                                size_t(64) * 48 * 2);
    EXPECT_GE(kept, 3) << tail;
    // One account of it: the failed write, once what the file holds (its blocks are all
    // frames here, and they are the frames decoded), where it is; no call of ours named, no
    // failure of the encoder said as if it had no reason.
    const std::string finished = "tarnwick: the output took no more; the file is finished after ";
    const size_t at = err.find(finished);
    ASSERT_NE(at, std::string::npos) << tail;
    EXPECT_EQ(err.find(finished, at + 1), std::string::npos) << tail;
    EXPECT_EQ(std::atol(err.c_str() + at + finished.size()), kept) << tail;
    EXPECT_EQ(err.find("the encoder process failed"), std::string::npos) << tail;
    EXPECT_EQ(err.find("the encoder process is gone"), std::string::npos) << tail;
    for (const std::string& line : twtest::Lines(err)) {
      EXPECT_EQ(line.rfind("tarnwick: ", 0), 0u) << line;
      EXPECT_EQ(line.find(" failed: "), std::string::npos) << line;
    }
  }
  Record("full disk, earlier output kept", c.name, 1, 1, 40, kept,
         std::string(now == earlier ? "earlier file unchanged" : "EARLIER FILE CHANGED") +
             ", partial file finished and named, status " + std::to_string(run.status()));
}

const FullCase kFullCases[] = {
    {"64 KiB tmpfs fills mid-file (ENOSPC)", "tmpfs"},
    {"file size limit of 32 KiB (EFBIG)", "size_limit"},
    {"file size limit of 32 KiB, SIGXFSZ at its default", "size_limit_signal"},
    {"file size limit of 32 KiB, a live source still sending", "size_limit_live"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FullDisk, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// The encoder process itself stopped or killed while a real-time feed runs (a
// frame every 10 ms or so through a FIFO of one page). Every frame the producer
// had sent a second before the signal has been encoded and must be in the file:
// blocks reach the file as they are encoded, not when a Cluster closes.

// The run's encoder process (the producer's child) and slackwell (the encoder's
// child), waited for up to 10 s; -1 for what was not found.
std::pair<pid_t, pid_t> EncoderAndSlackwell(pid_t producer) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  pid_t encoder = -1, slackwell = -1;
  while (Clock::now() < give_up) {
    encoder = slackwell = -1;
    const auto all = Descendants(producer);
    for (auto [p, pp] : all)
      if (pp == producer) encoder = p;
    for (auto [p, pp] : all)
      if (pp == encoder && Comm(p) == "slackwell") slackwell = p;
    if (encoder > 0 && slackwell > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {encoder, slackwell};
}

// The duration ffprobe gives a file (-1 when it cannot read one).
double ProbedDuration(const std::string& mkv) {
  std::string out;
  if (twtest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mkv + "'",
                  &out) != 0)
    return -1;
  return std::atof(out.c_str());
}

struct EncoderCase {
  const char* name;
  int sig;
  const char* target;  // "encoder" or "tree" (each process of the run, as a service manager does)
  unsigned seed;
};
void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }

class EncoderSignal : public FaultTest<EncoderCase> {
 protected:
  // Starts the feed and the run, waits a random moment, notes the frames sent by then, waits
  // one more second and sends `c.sig` where the case says. Fills the figures below.
  void RunAndSignal(const EncoderCase& c) {
    clip_ = twtest::MovingClip(16, kKillW, kKillH, 500);
    out_ = dir_ + "/out.mkv";
    const std::string fifo = dir_ + "/video.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Job::Options opt;
    opt.session = Job::Session::kNew;  // every signal at its default, as from a terminal
    run_ = std::make_unique<Job>(
        std::vector<std::string>{"-x", std::to_string(kKillW), "-y", std::to_string(kKillH),
                                 "--fps", "25", "-r", "0", "-q", "0", "-i", fifo, "-o", out_},
        opt);
    ASSERT_GT(run_->pid(), 0);
    Feeder feeder(
        fifo, clip_, [](size_t) { return size_t(8192); }, 2500, 4096, /*hold_open=*/true);
    while (!feeder.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto [encoder, slackwell] = EncoderAndSlackwell(run_->pid());
    ASSERT_GT(encoder, 0) << "no encoder process";
    ASSERT_GT(slackwell, 0) << "slackwell is not the encoder's child";
    // Tools tell the two apart by name: ps and pgrep -f show the command line, ps -o comm and
    // pgrep/pkill -x the command name, which the system cuts to 15 characters.
    std::string cmdline;
    twtest::ReadFile("/proc/" + std::to_string(encoder) + "/cmdline", &cmdline);
    EXPECT_EQ(std::string(cmdline.c_str()), "tarnwick-encoder");
    EXPECT_EQ(Comm(encoder), "tarnwick-encode");
    EXPECT_EQ(Comm(run_->pid()), "tarnwick");
    std::mt19937 rng(c.seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    // Frame k's write completing means frames before it were read and sent.
    sent_a_second_before_ = std::max(0L, long(feeder.written() / kKillFrame) - 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (c.sig != SIGKILL) {
      // The handler is in place, so the signal is taken, not lost or fatal.
      EXPECT_TRUE(Catches(encoder, c.sig)) << "the encoder does not catch signal " << c.sig;
    }
    if (std::string(c.target) == "tree") {
      for (pid_t p : {run_->pid(), encoder, slackwell}) ASSERT_EQ(kill(p, c.sig), 0);
    } else {
      ASSERT_EQ(kill(encoder, c.sig), 0);
    }
    const bool ended = run_->Finish(60);
    written_after_ = long(feeder.written() / kKillFrame);
    feeder.Stop();  // also when the run hung: the feed must not hold the test
    feeder.Join();
    ASSERT_TRUE(ended) << "the run did not end after the signal";
    err_ = run_->err();
    tail_ = err_.substr(err_.size() > 3000 ? err_.size() - 3000 : 0);
    EXPECT_FALSE(SanitizerReported(err_)) << err_.substr(0, 4000);
  }

  Bytes clip_;
  std::string out_, err_, tail_;
  std::unique_ptr<Job> run_;
  long sent_a_second_before_ = 0, written_after_ = 0;
};

// SIGTERM, SIGINT or SIGHUP to the encoder (or to every process): it stops reading, finishes
// the file with every frame it has and puts it in place; the run ends 128 + the signal.
using EncoderStopped = EncoderSignal;

TEST_P(EncoderStopped, FileFinishedInPlaceWithEveryEncodedFrame) {
  const EncoderCase& c = GetParam();
  RunAndSignal(c);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run_->status(), 128 + c.sig) << tail_;
  const std::string name = c.sig == SIGINT ? "INT" : c.sig == SIGTERM ? "TERM" : "HUP";
  if (std::string(c.target) == "encoder") {
    // The encoder ends 128 + the signal only when its handler took it: the line proves it
    // arrived. (Sent to every process, the producer's stop may reach the encoder first, as the
    // end of its input.)
    const std::string stopped = "tarnwick: the encoder stopped on SIG" + name + ": " + out_;
    EXPECT_NE(err_.find(stopped), std::string::npos) << "no line \"" << stopped << "\" in:\n"
                                                     << tail_;
  }
  const std::string line =
      "tarnwick: recording stopped by SIG" + name + "; " + out_ + " is finished";
  EXPECT_NE(err_.find(line), std::string::npos) << "no line \"" << line << "\" in:\n" << tail_;
  const long kept = MatchingPrefixFrames(DecodeAnyway(out_, "rgb565le"), clip_, kKillFrame);
  EXPECT_GE(kept, sent_a_second_before_) << "frames encoded a second before the signal were lost";
  EXPECT_LE(kept, written_after_);
  std::string info;
  EXPECT_EQ(twtest::Run("mkvinfo --all '" + out_ + "' 2>&1", &info), 0) << info.substr(0, 3000);
  EXPECT_NE(info.find("|+ Cues"), std::string::npos) << "no Cues: the file was not finished";
  EXPECT_NEAR(ProbedDuration(out_), kept / 25.0, 0.001);
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  Record(std::string("encoder stopped (") + c.target + ")", c.name, 1, 1, sent_a_second_before_,
         kept, "status " + std::to_string(run_->status()) + ", finished in place");
}

const EncoderCase kEncoderStopCases[] = {
    {"SIGTERM to the encoder, run 1", SIGTERM, "encoder", 1},
    {"SIGTERM to the encoder, run 2", SIGTERM, "encoder", 2},
    {"SIGTERM to the encoder, run 3", SIGTERM, "encoder", 3},
    {"SIGINT to the encoder", SIGINT, "encoder", 4},
    {"SIGHUP to the encoder", SIGHUP, "encoder", 5},
    {"SIGTERM to every process, run 1", SIGTERM, "tree", 6},
    {"SIGTERM to every process, run 2", SIGTERM, "tree", 7},
    {"SIGHUP to every process", SIGHUP, "tree", 8},
};

INSTANTIATE_TEST_SUITE_P(Faults, EncoderStopped, ::testing::ValuesIn(kEncoderStopCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// SIGKILL of the encoder (the OOM killer's choice): the temporary file holds every frame
// encoded a second before, readable as it stands; the producer names it and the command that
// finishes it, and `tarnwick --repair` makes a whole file of it under the output's name.
using EncoderKilled = EncoderSignal;

TEST_P(EncoderKilled, PartialFileNamedAndRepairKeepsEveryFrame) {
  TW_REQUIRE_TOOL("mediaconch");
  TW_REQUIRE_TOOL("mkvmerge");
  const EncoderCase& c = GetParam();
  RunAndSignal(c);
  if (HasFatalFailure()) return;
  EXPECT_NE(run_->status(), 0) << tail_;
  EXPECT_NE(err_.find("the encoder process was killed by SIGKILL"), std::string::npos) << tail_;
  const std::vector<std::string> parts = PartFiles(dir_);
  ASSERT_EQ(parts.size(), 1u) << tail_;
  const std::string part = dir_ + "/" + parts[0];
  const std::string hint = "make a whole file of it with: tarnwick --repair '" + part + "'\n";
  EXPECT_NE(err_.find(hint), std::string::npos) << "no \"" << hint << "\" in:\n" << tail_;
  const long readable = MatchingPrefixFrames(DecodeAnyway(part, "rgb565le"), clip_, kKillFrame);
  EXPECT_GE(readable, sent_a_second_before_) << "frames encoded a second before the kill are lost";
  // The other readers take it as it stands too: mkvmerge, and GStreamer decodes the same frames.
  std::string check;
  EXPECT_EQ(twtest::Run("mkvmerge --identify '" + part + "' 2>&1", &check), 0) << check;
  if (twtest::HaveTool("gst-launch-1.0")) {
    const std::string raw = dir_ + "/gst.raw";
    EXPECT_EQ(twtest::Run("gst-launch-1.0 -q filesrc location='" + part +
                              "' ! matroskademux ! avdec_zmbv ! video/x-raw,format=RGB16 ! "
                              "filesink location='" +
                              raw + "' 2>&1",
                          &check),
              0)
        << check;
    std::string got;
    twtest::ReadFile(raw, &got);
    EXPECT_EQ(MatchingPrefixFrames(Bytes(got.begin(), got.end()), clip_, kKillFrame), readable);
  } else if (std::getenv("CI")) {
    ADD_FAILURE() << "gst-launch-1.0 is missing";
  }

  Job repair({"--repair", part}, {});
  ASSERT_TRUE(repair.Finish(60));
  EXPECT_EQ(repair.status(), 0) << repair.err();
  EXPECT_FALSE(SanitizerReported(repair.err())) << repair.err().substr(0, 4000);
  const long kept = MatchingPrefixFrames(DecodeAnyway(out_, "rgb565le"), clip_, kKillFrame);
  EXPECT_EQ(kept, readable) << "the repair lost or made up frames";
  std::string info;
  EXPECT_TRUE(MkvinfoClean(out_, &info)) << info.substr(0, 3000);
  EXPECT_EQ(twtest::Run("mkvinfo --all '" + out_ + "' 2>&1", &info), 0);
  EXPECT_NE(info.find("|+ Cues"), std::string::npos);
  EXPECT_NEAR(ProbedDuration(out_), kept / 25.0, 0.001);
  EXPECT_EQ(twtest::Run("mkvmerge --identify '" + out_ + "' 2>&1", &check), 0) << check;
  // MediaConch keeps a database in the user's data folder; runs side by side get their own.
  twtest::Run("HOME='" + dir_ + "' XDG_DATA_HOME='" + dir_ + "' mediaconch '" + out_ + "' 2>&1",
              &check);
  EXPECT_EQ(check.rfind("pass!", 0), 0u) << check;
  // The temporary file stays as it was, for the user to remove.
  struct stat st;
  EXPECT_EQ(stat(part.c_str(), &st), 0);
  Record("encoder killed (SIGKILL), then --repair", c.name, 1, 1, sent_a_second_before_, kept,
         "readable in the .part: " + std::to_string(readable) + "; repaired file validated");
}

const EncoderCase kEncoderKillCases[] = {
    {"random moment 1", SIGKILL, "encoder", 11}, {"random moment 2", SIGKILL, "encoder", 12},
    {"random moment 3", SIGKILL, "encoder", 13}, {"random moment 4", SIGKILL, "encoder", 14},
    {"random moment 5", SIGKILL, "encoder", 15}, {"random moment 6", SIGKILL, "encoder", 16},
};

INSTANTIATE_TEST_SUITE_P(Faults, EncoderKilled, ::testing::ValuesIn(kEncoderKillCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// A live input that pauses: the frames the workers finished while no more arrive are in the
// file then, not only when the next frame comes. 20 frames into a FIFO, a pause of 2 s, the
// encoder killed: the temporary file holds all 20, with one thread and with the workers.
TEST(Faults, PausedInputLeavesNoFinishedFrameUnwritten) {
  TW_REQUIRE_TOOL("ffprobe");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    twtest::ScratchDir dir("paused-input");
    ASSERT_FALSE(dir.path().empty());
    const std::string script =
        "set -u; cd '" + dir.path() + "' && mkfifo in.fifo && { (exec '" + TarnwickUnderTest() +
        "' -x 64 -y 48 -b 32 --fps 25 -q 0 --threads " + threads +
        " -i in.fifo -o out.mkv 2>err.txt) & P=$!; }; exec 3>in.fifo; "
        "head -c $((64 * 48 * 4 * 20)) /dev/urandom >&3; sleep 2; "
        "E=; for k in $(pgrep -P $P); do case $(cat /proc/$k/comm) in tarnwick-enc*) E=$k;; "
        "esac; done; [ -n \"$E\" ] || { echo no encoder; exit 3; }; kill -KILL $E; sleep 0.5; "
        "exec 3>&-; wait $P; "
        "ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
        "-of csv=p=0 out.mkv.*.part";
    std::string out;
    ASSERT_TRUE(twtest::WriteFile(dir.path() + "/run.sh", script.data(), script.size()));
    twtest::Run("bash '" + dir.path() + "/run.sh' 2>&1", &out);
    std::string err;
    twtest::ReadFile(dir.path() + "/err.txt", &err);
    // The kill reached the encoder: the producer says so.
    EXPECT_NE(err.find("the encoder process was killed by SIGKILL"), std::string::npos)
        << err << out;
    EXPECT_NE(out.find("20\n"), std::string::npos) << "frames in the file: " << out << err;
  }
}

// ---------------------------------------------------------------------------
// Every process a run starts is waited for by its parent. The test is the reaper of orphans
// below it (as a container's PID 1 would be, but one that does wait): a slackwell nobody
// waited for would be left here as a zombie child of the test.

using Reaping = FaultTest<const char*>;

TEST_P(Reaping, NoProcessOfARunIsLeftUnwaited) {
  const std::string how = GetParam();
  const bool stop = how == "SIGTERM to the encoder";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Bytes clip = twtest::MovingClip(16, 32, 32, 50);
  const std::string fifo = dir_ + "/video.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Under the sanitizers a process's leak check at its exit runs in a task of its own, which
  // dies with it: slackwell ending as the encoder kills it would leave that task here, an
  // orphan of the check and not of the run. So this run's processes skip the leak check.
  Job::Options opt;
  const char* asan = std::getenv("ASAN_OPTIONS");
  opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "detect_leaks=0");
  Job run({"-x", "32", "-y", "32", "--fps", "25", "-r", "0", "-i", fifo, "-o", dir_ + "/out.mkv"},
          opt);
  ASSERT_GT(run.pid(), 0);
  {
    // Stopped, the feed stays open: the run ends by the signal, not by the end of its input.
    Feeder feeder(
        fifo, clip, [](size_t) { return size_t(4096); }, 0, 0, /*hold_open=*/stop);
    if (stop) {
      const auto procs = EncoderAndSlackwell(run.pid());
      ASSERT_GT(procs.first, 0);
      ASSERT_EQ(kill(procs.first, SIGTERM), 0);
    }
    ASSERT_TRUE(run.Finish(60));
    feeder.Stop();
  }
  EXPECT_EQ(run.status(), stop ? 128 + SIGTERM : 0) << run.err();
  EXPECT_FALSE(SanitizerReported(run.err())) << run.err().substr(0, 4000);
  // Finish has reaped the producer; whatever else is still a child of the test is an orphan
  // no one waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  const pid_t left = waitpid(-1, &status, WNOHANG);
  EXPECT_LE(left, 0) << "process " << left << " was left unwaited";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, Reaping,
                         ::testing::Values("a whole run", "SIGTERM to the encoder"),
                         [](const auto& info) { return CaseName(info.param); });

// ---------------------------------------------------------------------------
// Output to a FIFO: with a reader the stream arrives whole; without one the run waits for a
// reader, and a stop signal to the producer or to the encoder ends the wait at once.

struct FifoOutCase {
  const char* name;
  const char* what;  // "reader", "stop producer", "stop encoder"
};
void PrintTo(const FifoOutCase& c, std::ostream* os) { *os << c.name; }

using FifoOutput = FaultTest<FifoOutCase>;

TEST_P(FifoOutput, StreamsOrGivesUpOnAStop) {
  const FifoOutCase& c = GetParam();
  const std::string what = c.what;
  const Bytes clip = twtest::MovingClip(16, 32, 32, 20);
  const std::string in = dir_ + "/in.raw", fifo = dir_ + "/out.fifo", copy = dir_ + "/copy.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Job::Options opt;
  opt.session = Job::Session::kNew;
  Job run({"-x", "32", "-y", "32", "--fps", "25", "-r", "0", "-q", "0", "-i", in, "-o", fifo}, opt);
  ASSERT_GT(run.pid(), 0);
  if (what == "reader") {
    std::string got;
    std::thread reader([&] { twtest::ReadFile(fifo, &got); });
    ASSERT_TRUE(run.Finish(60));
    reader.join();
    EXPECT_EQ(run.status(), 0) << run.err();
    ASSERT_TRUE(twtest::WriteFile(copy, got.data(), got.size()));
    EXPECT_EQ(MatchingPrefixFrames(DecodeAnyway(copy, "rgb565le"), clip, 32 * 32 * 2), 20);
    return;
  }
  const auto [encoder, slackwell] = EncoderAndSlackwell(run.pid());
  ASSERT_GT(encoder, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(waitpid(run.pid(), nullptr, WNOHANG), 0) << "the run did not wait for a reader";
  const auto sent = Clock::now();
  ASSERT_EQ(kill(what == "stop producer" ? run.pid() : encoder, SIGTERM), 0);
  ASSERT_TRUE(run.Finish(30)) << "still waiting for a reader after SIGTERM";
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_LT(seconds, 5.0);
  const std::string err = run.err();
  EXPECT_NE(run.status(), 0) << err;
  if (what == "stop producer") {
    EXPECT_EQ(run.status(), 128 + SIGTERM) << err;
  }
  EXPECT_NE(err.find("tarnwick: " + fifo + ": no reader opened the FIFO before the stop"),
            std::string::npos)
      << err;
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
  Record("output FIFO", c.name, 1, 1, -1, -1, "ended " + std::to_string(seconds) + " s after");
}

const FifoOutCase kFifoOutCases[] = {
    {"a reader takes the stream", "reader"},
    {"no reader, SIGTERM to the producer", "stop producer"},
    {"no reader, SIGTERM to the encoder", "stop encoder"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FifoOutput, ::testing::ValuesIn(kFifoOutCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---------------------------------------------------------------------------
// Ctrl-C on a real terminal (or SIGINT to the process group of a run started with setsid, every
// signal at its default) while the encoder is far behind (noise at the thorough effort, read at
// once): the first stops the reading and says on one line how many frames are still to be
// encoded; alone it keeps every frame read. A second drops those and finishes the file at the
// last encoded frame at once, saying how many were dropped.

struct TwoStopsCase {
  int presses;
  bool terminal;  // typed on a pty; else kill -INT of the run's process group
};
void PrintTo(const TwoStopsCase& c, std::ostream* os) {
  *os << c.presses << (c.terminal ? " on a pty" : " to the group");
}

class TwoStops : public FaultTest<TwoStopsCase> {};

TEST_P(TwoStops, FirstFinishesWhatWasReadSecondEndsAtOnce) {
  const int presses = GetParam().presses;
  const bool terminal = GetParam().terminal;
  constexpr uint32_t kW = 160, kH = 120, kFrames = 80;
  Bytes clip(size_t(kW) * kH * 3 * kFrames);
  std::mt19937 rng(5);
  for (auto& b : clip) b = uint8_t(rng());
  const std::string in = dir_ + "/noise.raw", out = dir_ + "/out.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  Job::Options opt;
  opt.session = terminal ? Job::Session::kTerminal : Job::Session::kNew;
  // Effort 2 on one thread, so frames still wait at the first stop however idle the machine (with
  // a worker per core the whole clip is encoded within that first second).
  Job run({"-x",        std::to_string(kW),
           "-y",        std::to_string(kH),
           "-b",        "24",
           "--fps",     "25",
           "-r",        "0",
           "-q",        "0",
           "-e",        "2",
           "--threads", "1",
           "-i",        in,
           "-o",        out},
          opt);
  ASSERT_GT(run.pid(), 0);
  auto press = [&] { return terminal ? run.Type("\x03") : kill(-run.pid(), SIGINT) == 0; };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The handler is in place: the signal is taken, not lost.
  EXPECT_TRUE(Catches(run.pid(), SIGINT));
  ASSERT_TRUE(press());
  // The line comes at once.
  const std::string first = "tarnwick: SIGINT: reading stopped after ";
  auto wait_for = [&](const std::string& text, int ms) {
    for (int i = 0; i < ms / 10 && run.err().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run.err().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for(first, 3000)) << run.err();
  std::string err = run.err();
  // "... after R frames; encoding the N still waiting; another Ctrl-C stops at once, ..."
  const std::string line = err.substr(err.find(first) + first.size());
  const long read = std::atol(line.c_str());
  const std::string still = "; encoding the ";
  ASSERT_NE(line.find(still), std::string::npos) << line;
  const long waiting = std::atol(line.c_str() + line.find(still) + still.size());
  EXPECT_GT(waiting, 0) << "no backlog to finish";
  EXPECT_LE(waiting, read);
  EXPECT_NE(line.find(" still waiting; another Ctrl-C stops at once, without them"),
            std::string::npos)
      << line;
  Clock::time_point second;
  if (presses == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second = Clock::now();
    ASSERT_TRUE(press());
  }
  ASSERT_TRUE(run.Finish(presses == 2 ? 20 : 600));
  err = run.err();
  const std::string tail = err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  EXPECT_EQ(run.status(), 128 + SIGINT) << tail;
  EXPECT_FALSE(SanitizerReported(err)) << err.substr(0, 4000);
  const long kept = MatchingPrefixFrames(DecodeAnyway(out, "bgr24"), clip, size_t(kW) * kH * 3);
  std::string info;
  EXPECT_EQ(twtest::Run("mkvinfo --all '" + out + "' 2>&1", &info), 0) << info.substr(0, 3000);
  EXPECT_NE(info.find("|+ Cues"), std::string::npos) << "no Cues: the file was not finished";
  const std::string stopped = "tarnwick: recording stopped by SIGINT; " + out + " is finished";
  const size_t at = err.rfind(stopped);
  ASSERT_NE(at, std::string::npos) << tail;
  if (presses == 1) {
    EXPECT_EQ(kept, read) << "every frame read before the stop belongs in the file";
    EXPECT_EQ(err.find("dropped"), std::string::npos) << tail;
  } else {
    const double seconds = std::chrono::duration<double>(Clock::now() - second).count();
    EXPECT_LT(seconds, 10.0) << "the second Ctrl-C did not end the run at once";
    // The last line names the frames dropped; with those kept, every frame read is counted.
    const std::string rest = err.substr(at + stopped.size());
    const long dropped = std::atol(rest.c_str() + rest.find("; ") + 2);
    EXPECT_NE(rest.find(" frames were dropped"), std::string::npos) << rest;
    EXPECT_GT(dropped, 0) << rest;
    EXPECT_GT(kept, 0);
    EXPECT_EQ(kept + dropped, read) << rest;
    // Counted as lost: the frames the second Ctrl-C asked to drop.
    Record(terminal ? "Ctrl-C twice on a pty" : "SIGINT twice to the group (setsid)", "2 signals",
           1, 2, kept + dropped, kept,
           std::to_string(dropped) + " dropped, ended " + std::to_string(seconds) + " s after");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TwoStops,
                         ::testing::Values(TwoStopsCase{1, true}, TwoStopsCase{2, true},
                                           TwoStopsCase{1, false}, TwoStopsCase{2, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.presses) +
                                  (info.param.terminal ? "_on_a_pty" : "_to_the_group");
                         });

}  // namespace

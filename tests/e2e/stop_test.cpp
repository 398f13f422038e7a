// Ctrl-C while a frame is only partly in the pipe: the producer must not sit in a read with the
// stop signals held until more input comes; the recording ends at once, finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

TEST(StopSignal, MidFrameOnAFifoEndsTheRecordingAtOnce) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir scratch("stop-midframe");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/in.fifo", out = dir + "/out.mkv", err = dir + "/err.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing the whole time, so the producer never sees the input end.
  const int feed = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(feed, 0);
  const auto clip = twtest::MovingClip(16, 64, 48, 2);
  const size_t frame = 64 * 48 * 2, sent = frame + frame / 2;  // one frame and a half
  ASSERT_EQ(write(feed, clip.data(), sent), ssize_t(sent));

  const std::string bin = twtest::TarnwickBin();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As a terminal's foreground job: a session and group of its own, the stop signals at
    // their defaults and unblocked (a shell's background job would have SIGINT ignored).
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    execl(bin.c_str(), "tarnwick", "-x", "64", "-y", "48", "-b", "16", "--fps", "25", "-r", "0",
          "-q", "0", "-i", fifo.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The first frame reaches the encoder; the producer waits for the rest of the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(feed);
  ASSERT_NE(done, 0) << "still running 10 s after SIGINT";
  // 128 + SIGINT: the signal arrived and the run ended by it, after finishing the file.
  ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), 128 + SIGINT);
  std::string text;
  twtest::ReadFile(err, &text);
  EXPECT_NE(text.find("tarnwick: recording stopped by SIGINT; " + out + " is finished"),
            std::string::npos)
      << text;
  std::string frames;
  twtest::Run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                  out + "'",
              &frames);
  EXPECT_EQ(frames, "1\n");  // the whole frame; the half one is not handed on
}

}  // namespace

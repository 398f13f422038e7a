// slackwell as a black box: bytes in order, a buffer that lets the writer run
// ahead, a bound on that buffer, no busy waiting, a clean end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tools.h"

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // we write here
  int out = -1;  // we read here
};

Child Start(const char* arg) {
  int a[2], b[2];
  Child c;
  if (pipe(a) != 0 || pipe(b) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(a[0], 0);
    dup2(b[1], 1);
    close(a[0]), close(a[1]), close(b[0]), close(b[1]);
    std::string bin = twtest::BuildDir() + "/slackwell";
    if (arg) {
      execl(bin.c_str(), "slackwell", arg, static_cast<char*>(nullptr));
    } else {
      execl(bin.c_str(), "slackwell", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(a[0]);
  close(b[1]);
  c.in = a[1];
  c.out = b[0];
  return c;
}

// Writes everything to fd within `ms`; returns the bytes written (fd made non-blocking).
size_t WriteWithin(int fd, const std::vector<char>& data, int ms) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, int(left));
  }
  return done;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(r));
  return s;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<char> RandomBytes(size_t n) {
  std::mt19937 rng(12345);
  std::vector<char> v(n);
  for (auto& c : v) c = char(rng());
  return v;
}

TEST(Slackwell, RunsAheadOfAReaderThatHasNotStartedAndKeepsEveryByte) {
  Child c = Start("2e5");
  ASSERT_GT(c.pid, 0);
  // 24 MiB is far more than two pipes hold: only slackwell's buffer lets it in.
  auto data = RandomBytes(24 << 20);
  EXPECT_EQ(WriteWithin(c.in, data, 20000), data.size());
  close(c.in);
  std::string got = ReadAll(c.out);
  close(c.out);
  EXPECT_EQ(Wait(c.pid), 0);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == std::string(data.begin(), data.end()));
}

TEST(Slackwell, TheSizeArgumentBoundsTheBuffer) {
  Child c = Start("2048");  // 2 MiB
  ASSERT_GT(c.pid, 0);
  auto data = RandomBytes(32 << 20);
  size_t taken = WriteWithin(c.in, data, 1500);
  EXPECT_LT(taken, size_t(8) << 20);  // 2 MiB of buffer plus the pipes, not 32 MiB
  EXPECT_GE(taken, size_t(2) << 20);
  // Once the reader drains, the rest goes through in order.
  std::string got;
  std::thread reader([&] { got = ReadAll(c.out); });
  fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) & ~O_NONBLOCK);
  size_t done = taken;
  while (done < data.size()) {
    ssize_t w = write(c.in, data.data() + done, data.size() - done);
    ASSERT_GT(w, 0);
    done += size_t(w);
  }
  close(c.in);
  reader.join();
  close(c.out);
  EXPECT_EQ(Wait(c.pid), 0);
  EXPECT_TRUE(got == std::string(data.begin(), data.end()));
}

TEST(Slackwell, DoesNotSpinWhileIdle) {
  Child c = Start(nullptr);
  ASSERT_GT(c.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::string stat;
  ASSERT_TRUE(twtest::ReadFile("/proc/" + std::to_string(c.pid) + "/stat", &stat));
  // Fields 14 and 15 (after the parenthesised name) are user and system ticks.
  size_t p = stat.rfind(')');
  std::vector<std::string> f;
  size_t start = p + 2;
  while (start < stat.size()) {
    size_t sp = stat.find(' ', start);
    if (sp == std::string::npos) sp = stat.size();
    f.push_back(stat.substr(start, sp - start));
    start = sp + 1;
  }
  ASSERT_GT(f.size(), 13u);
  long ticks = std::stol(f[11]) + std::stol(f[12]);
  EXPECT_LE(ticks, 5) << "slackwell used CPU while waiting";
  close(c.in);
  EXPECT_EQ(ReadAll(c.out), "");
  close(c.out);
  EXPECT_EQ(Wait(c.pid), 0);
}

TEST(Slackwell, ReaderGoneEndsWithFailure) {
  signal(SIGPIPE, SIG_IGN);  // our own writes into a dead slackwell must not kill the test
  Child c = Start("2e5");
  ASSERT_GT(c.pid, 0);
  close(c.out);
  auto data = RandomBytes(1 << 20);
  WriteWithin(c.in, data, 3000);
  close(c.in);
  EXPECT_EQ(Wait(c.pid), 1);
}

TEST(Slackwell, RejectsABadSize) {
  for (const char* arg : {"abc", "0", "-5", "12k"}) {
    Child c = Start(arg);
    close(c.in);
    close(c.out);
    EXPECT_EQ(Wait(c.pid), 2) << arg;
  }
}

}  // namespace

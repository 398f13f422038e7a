// The page shared with the producer, and the encoder process's stop signals.
#include "capture/zmbv_mkv/encoder_control.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

volatile sig_atomic_t stop_signal = 0;
EncoderShared* current_shared = nullptr;
bool handlers_installed = false;
sigset_t waiting_mask;  // the mask while waiting: the stop signals let in

void RecordStop(int sig) {
  if (stop_signal == 0) stop_signal = sig;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

void NameThisProcess(const char* name) {
  prctl(PR_SET_NAME, name, 0, 0, 0);
  // The command line lives in this process's own memory, between the addresses the kernel
  // lists as fields 48 and 49 of /proc/self/stat; it is overwritten in place.
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return;
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (!p) return;
  unsigned long start = 0, end = 0;
  int field = 2;
  for (const char* q = p + 1; *q && field < 49; ++q) {
    if (*q != ' ') continue;
    ++field;
    if (field == 48) start = std::strtoul(q + 1, nullptr, 10);
    if (field == 49) end = std::strtoul(q + 1, nullptr, 10);
  }
  if (start == 0 || end <= start) return;
  char* args = reinterpret_cast<char*>(start);
  const size_t room = end - start;
  std::memset(args, 0, room);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the memset above ends it with a 0.
  std::memcpy(args, name, std::min(std::strlen(name), room - 1));
}

EncoderShared* MapEncoderShared() {
  void* p = mmap(nullptr, sizeof(EncoderShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) EncoderShared();
}

void UnmapEncoderShared(EncoderShared* shared) {
  if (shared) munmap(shared, sizeof(EncoderShared));
}

void SetEncoderShared(EncoderShared* shared) { current_shared = shared; }

EncoderShared* CurrentEncoderShared() { return current_shared; }

void HoldStopSignals(sigset_t* held) {
  sigemptyset(held);
  for (int sig : kStopSignals) sigaddset(held, sig);
  sigprocmask(SIG_BLOCK, held, nullptr);
}

void InstallEncoderStopHandlers() {
  signal(SIGXFSZ, SIG_IGN);
  sigset_t block, ignored;
  sigemptyset(&block);
  sigemptyset(&ignored);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) {
      sigaddset(&ignored, sig);
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = RecordStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // a wait returns at once, and the loop looks at the flag
    sigaction(sig, &sa, nullptr);
    sigaddset(&block, sig);
  }
  // Held back outside the waits: a message being read is read whole, a block being written
  // is written whole. One held since the fork stays pending and is taken at the first wait.
  sigprocmask(SIG_BLOCK, &block, &waiting_mask);
  // An ignored one (nohup) is let through as before: held, it would read as a stop.
  sigprocmask(SIG_UNBLOCK, &ignored, nullptr);
  for (int sig : kStopSignals) sigdelset(&waiting_mask, sig);
  handlers_installed = true;
}

int EncoderStopSignal() { return stop_signal; }

namespace {

// Takes a stop signal that is pending (held back) as if its handler had run: a wait that
// returns at once, because input is there, restores the mask without delivering it.
bool TakePendingStop() {
  sigset_t pending;
  if (!handlers_installed || sigpending(&pending) != 0) return false;
  for (int sig : kStopSignals) {
    if (!sigismember(&pending, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const struct timespec zero = {0, 0};
    if (sigtimedwait(&one, nullptr, &zero) == sig) RecordStop(sig);
  }
  return stop_signal != 0;
}

}  // namespace

bool StopRequested() { return stop_signal != 0 || TakePendingStop(); }

bool WaitReadableOrStop(int fd) {
  for (;;) {
    if (stop_signal != 0 || TakePendingStop()) return false;
    if (!handlers_installed) return true;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ppoll(&p, 1, nullptr, &waiting_mask);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return true;  // the read reports what is wrong
  }
}

int WaitReadableOrWake(int fd, int wake_fd, int timeout_ms) {
  struct timespec limit = {timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
  for (;;) {
    if (stop_signal != 0 || TakePendingStop()) return 0;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t n = wake_fd >= 0 ? 2 : 1;
    const int r = handlers_installed ? ppoll(p, n, timeout_ms < 0 ? nullptr : &limit, &waiting_mask)
                                     : poll(p, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;  // a stop is taken above; another signal waits on
    if (r == 0) return 2;
    if (r < 0 || p[0].revents != 0) return 1;  // the read reports what is wrong
    return 2;
  }
}

bool PauseOrStop(int ms) {
  if (stop_signal != 0) return false;
  struct timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
  if (handlers_installed) {
    ppoll(nullptr, 0, &t, &waiting_mask);
  } else {
    nanosleep(&t, nullptr);
  }
  return stop_signal == 0;
}

void SetEncoderStopForTesting(int sig) { stop_signal = sig; }

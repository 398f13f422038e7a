// Stopping a recording by a signal.
#include "frontend/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Written by the handler, read by the pump between reads.
volatile sig_atomic_t stop_signal = 0;

void RecordStop(int sig) {
  if (stop_signal == 0) stop_signal = sig;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The stop signals are blocked except while WaitForInputs waits, with this mask
// (the one the process started with). Set once, before the writer forks.
bool handlers_installed = false;
sigset_t waiting_mask;

}  // namespace

void InstallStopHandlers() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal ignored at start stays ignored: nohup, or a shell that starts
    // a background job with SIGINT ignored, means it.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RecordStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns, and the pump looks at the flag
    sigaction(sig, &sa, nullptr);
    sigaddset(&block, sig);
  }
  // Outside WaitForInputs a stop signal stays pending: a frame being sent is
  // sent whole, and the pump sees the flag before its next read.
  sigprocmask(SIG_BLOCK, &block, &waiting_mask);
  for (int sig : kStopSignals) {
    if (sigismember(&block, sig)) sigdelset(&waiting_mask, sig);
  }
  handlers_installed = true;
}

int WaitForInputs(struct pollfd* fds, unsigned count, int timeout_ms) {
  for (;;) {
    if (TakePendingStop()) return -1;
    if (!handlers_installed) return poll(fds, count, timeout_ms);
    struct timespec limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    const int r = ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, &waiting_mask);
    // A signal delivered inside ppoll; a ready descriptor returns before a pending signal is
    // looked at, so the loop's first step takes that one.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;  // poll cannot watch them: the reads report what is wrong
    if (stop_signal != 0) return -1;
    return r;
  }
}

bool TakePendingStop() {
  if (stop_signal != 0) return true;
  if (!handlers_installed) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  bool any = false;
  for (int sig : kStopSignals)
    any = any || (sigismember(&pending, sig) && !sigismember(&waiting_mask, sig));
  if (!any) return false;
  // Unblocking delivers the pending signals to the handler before sigprocmask returns.
  sigset_t held;
  sigprocmask(SIG_SETMASK, &waiting_mask, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  return stop_signal != 0;
}

int StopSignal() { return stop_signal; }

void CollectPendingStop() {
  if (!handlers_installed || stop_signal != 0) return;
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig : kStopSignals) {
    if (sigismember(&pending, sig)) {
      stop_signal = sig;  // still pending: EndAsSignal unblocks it and it ends the process
      return;
    }
  }
}

void SetStopSignalForTesting(int sig) { stop_signal = sig; }

void EndAsSignal(int sig) {
  std::fflush(nullptr);
  if (sig == SIGQUIT) std::exit(128 + sig);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action ends the process
}

const char* StopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGHUP: return "HUP";
    case SIGQUIT: return "QUIT";
    default: return "another signal";
  }
}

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

// The stop signals are blocked except while WaitForInput waits, with this mask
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
  // Outside WaitForInput a stop signal stays pending: a frame being sent is
  // sent whole, and the pump sees the flag before its next read.
  sigprocmask(SIG_BLOCK, &block, &waiting_mask);
  for (int sig : kStopSignals) {
    if (sigismember(&block, sig)) sigdelset(&waiting_mask, sig);
  }
  handlers_installed = true;
}

bool WaitForInput(int fd) {
  for (;;) {
    if (stop_signal != 0) return false;
    if (!handlers_installed || fd < 0) return true;  // nothing to wait for (a test's stream)
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ppoll(&p, 1, nullptr, &waiting_mask);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return true;  // poll cannot watch it: the read itself reports what is wrong
  }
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

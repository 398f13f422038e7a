/* Preloaded into tarnwick and slackwell by the interrupted-system-call tests:
 * installs a SIGUSR1 handler without SA_RESTART, so that every SIGUSR1 the test
 * sends makes a blocked read, write or poll return early with EINTR (or with a
 * short count) instead of being restarted by the kernel. */
#include <signal.h>
#include <string.h>

static void Interrupt(int sig) { (void)sig; }

__attribute__((constructor)) static void InstallInterruptHandler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; /* no SA_RESTART */
  sigaction(SIGUSR1, &sa, 0);
}

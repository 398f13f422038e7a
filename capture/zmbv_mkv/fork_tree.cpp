// The fork tree of a Matroska writer: the pipes, the encoder process and slackwell between
// the two, each child left with only what it needs.
#include "capture/zmbv_mkv/fork_tree.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/descriptors.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/encoder_process.h"
#include "capture/zmbv_mkv/frame_ring.h"

namespace {

// Grows both pipes so that large frames pass in few system calls.
void EnlargePipe(int fd) {
#ifdef F_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// The folder of a path, without the last slash; empty when it has none.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A folder of that name (a build tree has one beside its test programs) is not the program.
bool Executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// slackwell is looked for beside the running executable first (a build tree or an installed
// tarnwick), then where it is installed relative to the code running now (a host program
// linking an installed libtarnwick.so), then, for the capture interface, as TARNWICK_SLACKWELL
// names it; otherwise execlp searches PATH. A recorder reads no environment variable of its
// own: it looks beside the library too (a host linking libtarnwick.so from a build tree, or a
// program shipping the two side by side). The capture interface does not, so that its hosts
// find slackwell as they always have.
std::string SlackwellPath(bool interface) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    const std::string candidate = DirName(self) + "/slackwell";
    if (Executable(candidate)) return candidate;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&SlackwellPath), &info) != 0 && info.dli_fname) {
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real)) {
      const std::string installed = DirName(real) + "/" TW_LIBDIR_TO_BINDIR "/slackwell";
      if (Executable(installed)) return installed;
      const std::string beside = DirName(real) + "/slackwell";
      if (!interface && Executable(beside)) return beside;
    }
  }
  if (interface) {
    const char* named = std::getenv("TARNWICK_SLACKWELL");
    if (named && *named) return named;
  }
  return "slackwell";
}

// The encoder process and slackwell run in a process group of their own, so
// that what a terminal sends to its foreground group (Ctrl-C, Ctrl-\, a hang-up)
// or a kill of the producer's group reaches the producer alone: the producer
// stops and closes its end, and these two finish the file from what they hold.
// A handler of the producer's would run producer code here, so caught stop
// signals get their default action back (ignored ones stay ignored) and are
// unblocked. Writing to the terminal from outside its foreground group must
// not stop the encoder (a terminal with tostop set would send SIGTTOU).
void DetachFromProducerSignals() {
  setpgid(0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
        old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
  }
  // The stop signals are held from here until the encoder process has its handlers in place
  // (InstallEncoderStopHandlers): one sent in between (a stop right at the start) is taken
  // then, instead of the default action ending the process before it has reaped slackwell.
  sigset_t quit, hold;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  sigprocmask(SIG_UNBLOCK, &quit, nullptr);
  HoldStopSignals(&hold);
  signal(SIGTTOU, SIG_IGN);
}

}  // namespace

EncoderTree StartEncoderTree(FrameRing* ring, EncoderShared* shared, const EncoderJob& job) {
  EncoderTree tree;
  // A failure: said (the system call and its error) and reported to the capture interface's
  // status, or kept in words for a recorder.
  auto fail = [&](const std::string& why, const char* call) {
    const int err = errno;
    tree.failed = true;
    tree.error = call ? why + ": " + std::strerror(err) : why;
    if (!job.interface) return;
    if (call) {
      std::fprintf(stderr, "tarnwick: %s: %s\n", call, std::strerror(err));
    } else {
      std::fprintf(stderr, "tarnwick: %s\n", why.c_str());
    }
    ReportWriterFailure(1);
  };
  // Exec status pipe: the slackwell grandchild writes errno into it when it
  // cannot be started; a successful exec closes it (close-on-exec).
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    fail("cannot make a pipe", "pipe");
    return tree;
  }
  // Close-on-exec from the start: a program another thread of the host starts meanwhile
  // must not hold the recording open. slackwell's copies (dup2) are not close-on-exec.
  int a[2];
  if (pipe2(a, O_CLOEXEC) != 0) {
    fail("cannot make a pipe", "pipe");
    close(status_pipe[0]);
    close(status_pipe[1]);
    return tree;
  }
  EnlargePipe(a[1]);
  std::string slackwell = SlackwellPath(job.interface);
  fflush(nullptr);  // nothing buffered in stdio may be written twice by the children
  pid_t first = fork();
  if (first < 0) {
    fail("cannot start the encoder process", "fork");
    close(a[0]);
    close(a[1]);
    close(status_pipe[0]);
    close(status_pipe[1]);
    return tree;
  }
  if (first != 0) {
    // Producer. The group is set from both sides, so it is in place whichever runs first.
    setpgid(first, first);
    if (ring) ring->KeepFromLaterChildren();
    close(a[0]);
    close(status_pipe[1]);
    tree.pipe = a[1];
    tree.pid = first;
    int err = 0;
    ssize_t r;
    do {
      r = read(status_pipe[0], &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (r == ssize_t(sizeof err))
      fail("cannot start slackwell (" + slackwell + "): " + std::strerror(err), nullptr);
    return tree;
  }

  // Child. Pipe B: slackwell writes b[1], the encoder process reads b[0].
  DetachFromProducerSignals();
  close(a[1]);
  int b[2];
  if (pipe(b) != 0) {
    std::fprintf(stderr, "tarnwick: pipe: %s\n", std::strerror(errno));
    _exit(1);
  }
  EnlargePipe(b[1]);
  pid_t second = fork();
  if (second < 0) {
    std::fprintf(stderr, "tarnwick: fork: %s\n", std::strerror(errno));
    _exit(1);
  }
  if (second != 0) {
    // Encoder process.
    close(status_pipe[1]);
    close(status_pipe[0]);
    close(a[0]);
    close(b[1]);
    SetEncoderShared(shared);
    RunEncoderProcess(b[0], second, ring, job);
  }

  // Grandchild: becomes slackwell, reading pipe A and writing pipe B.
  close(status_pipe[0]);
  close(b[0]);
  if (job.output && job.output->fd >= 0) close(job.output->fd);
  if (b[1] == 0) b[1] = dup(0);
  if (a[0] != 0) {
    dup2(a[0], 0);
    close(a[0]);
  } else {
    fcntl(0, F_SETFD, 0);  // made close-on-exec above
  }
  if (b[1] != 1) {
    dup2(b[1], 1);
    close(b[1]);
  }
  CloseAllExcept(3, getdtablesize(), {status_pipe[1]});
  if (nice(-20) == -1 && errno != 0) {
    // Raising the priority needs privileges; an ordinary user runs on at normal priority.
  }
  // slackwell holds frames on their way: a stop signal sent to every process of the run (a
  // service manager's stop) must not end it with them. It ends when the producer's end closes,
  // and the encoder process ends it at the latest when the file is done.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
  sigset_t held;
  HoldStopSignals(&held);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);  // ignored now: one held meanwhile is dropped
  execlp(slackwell.c_str(), "slackwell", kSlackwellKiB, static_cast<char*>(nullptr));
  int err = errno;
  ssize_t ignored = write(status_pipe[1], &err, sizeof err);
  (void)ignored;
  _exit(-1);
}

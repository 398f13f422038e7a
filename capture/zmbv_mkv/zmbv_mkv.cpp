// ZMBV_MKV: the fork tree of the encoder process and slackwell, and the
// producer's side of the pipe protocol.
#include "capture/zmbv_mkv/zmbv_mkv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "capture/zmbv_mkv/producer_pipe.h"

// What slackwell is told it may hold (KiB), and what the ring of frames holds: the frames
// a slow encoder has not taken yet wait in the ring now, up to the same bound.
constexpr const char* kSlackwellKiB = "2e5";
constexpr size_t kRingBytes = size_t(200000) * 1024;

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
// linking an installed libtarnwick.so), then as TARNWICK_SLACKWELL names it; otherwise execlp
// searches PATH.
std::string SlackwellPath() {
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
      const std::string candidate = DirName(real) + "/" TW_LIBDIR_TO_BINDIR "/slackwell";
      if (Executable(candidate)) return candidate;
    }
  }
  const char* named = std::getenv("TARNWICK_SLACKWELL");
  if (named && *named) return named;
  return "slackwell";
}

// The stop signals whose exit status (128 + the signal) an encoder process ends with when
// it was stopped by one and finished its file.
bool EncoderStopStatus(int status, int* sig) {
  if (!WIFEXITED(status)) return false;
  const int code = WEXITSTATUS(status);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    if (code == 128 + s) {
      *sig = s;
      return true;
    }
  }
  return false;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGKILL: return "SIGKILL";
    default: return nullptr;
  }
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
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
        old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGTTOU, SIG_IGN);
}

}  // namespace

ZMBV_MKV::ZMBV_MKV() {
  // Exec status pipe: the slackwell grandchild writes errno into it when it
  // cannot be started; a successful exec closes it (close-on-exec).
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    perror("pipe");
    broken_ = true;
    ReportWriterFailure(1);
    return;
  }
  int a[2];
  if (pipe(a) != 0) {
    perror("pipe");
    close(status_pipe[0]);
    close(status_pipe[1]);
    broken_ = true;
    ReportWriterFailure(1);
    return;
  }
  EnlargePipe(a[1]);
  shared_ = MapEncoderShared();
  // Made before the fork, so that the encoder process shares it; frames go through the
  // pipes when it cannot be had.
  ring_ = FrameRing::Create(kRingBytes);
  std::string slackwell = SlackwellPath();
  fflush(nullptr);  // nothing buffered in stdio may be written twice by the children
  pid_t first = fork();
  if (first < 0) {
    perror("fork");
    close(a[0]);
    close(a[1]);
    close(status_pipe[0]);
    close(status_pipe[1]);
    broken_ = true;
    ReportWriterFailure(1);
    return;
  }
  if (first != 0) {
    // Producer. The group is set from both sides, so it is in place whichever runs first.
    setpgid(first, first);
    if (ring_) ring_->KeepFromLaterChildren();
    close(a[0]);
    close(status_pipe[1]);
    pipe_ = a[1];
    pid_ = first;
    // Programs the host starts must not hold the pipe open: the encoder
    // finishes the file when the producer's end closes.
    fcntl(pipe_, F_SETFD, FD_CLOEXEC);
    int err = 0;
    ssize_t r;
    do {
      r = read(status_pipe[0], &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (r == ssize_t(sizeof err)) {
      std::fprintf(stderr, "tarnwick: cannot start slackwell (%s): %s\n", slackwell.c_str(),
                   std::strerror(err));
      broken_ = true;
      ReportWriterFailure(1);
    }
    return;
  }

  // Child. Pipe B: slackwell writes b[1], the encoder process reads b[0].
  DetachFromProducerSignals();
  close(a[1]);
  int b[2];
  if (pipe(b) != 0) {
    perror("pipe");
    _exit(1);
  }
  EnlargePipe(b[1]);
  pid_t second = fork();
  if (second < 0) {
    perror("fork");
    _exit(1);
  }
  if (second != 0) {
    // Encoder process.
    close(status_pipe[1]);
    close(status_pipe[0]);
    close(a[0]);
    close(b[1]);
    SetEncoderShared(shared_);
    RunEncoderProcess(b[0], second, ring_.get(), MKV_OUTPUT_PATH.c_str());
  }

  // Grandchild: becomes slackwell, reading pipe A and writing pipe B.
  close(status_pipe[0]);
  close(b[0]);
  if (b[1] == 0) b[1] = dup(0);
  if (a[0] != 0) {
    dup2(a[0], 0);
    close(a[0]);
  }
  if (b[1] != 1) {
    dup2(b[1], 1);
    close(b[1]);
  }
  CloseAllExcept(3, getdtablesize(), {status_pipe[1]});
  if (nice(-20) == -1 && errno != 0) {
    // Raising the priority needs privileges; an ordinary user runs on at normal priority.
  }
  execlp(slackwell.c_str(), "slackwell", kSlackwellKiB, static_cast<char*>(nullptr));
  int err = errno;
  ssize_t ignored = write(status_pipe[1], &err, sizeof err);
  (void)ignored;
  _exit(-1);
}

ZMBV_MKV::~ZMBV_MKV() {
  if (pid_ == 0) {  // the encoder process was never started
    UnmapEncoderShared(shared_);
    return;
  }
  if (pipe_ >= 0) {
    WriteAll(pipe_, "Q", 1, &broken_);
    close(pipe_);
    pipe_ = -1;
  }
  if (!reaped_) {
    const int status = WaitForEncoder();
    if (status >= 0) ReportExit(status, true);
  }
  UnmapEncoderShared(shared_);
}

namespace {

// Frames sent that the encoder has not written (yet).
uint64_t Unwritten(uint64_t sent, const EncoderShared* shared) {
  if (!shared) return 0;
  const uint64_t written = shared->frames_written.load();
  return sent > written ? sent - written : 0;
}

// The line of the first stop: how many frames are being finished, and how to stop at once.
void SayFinishing(int sig, uint64_t frames) {
  const char* name = SignalName(sig);
  std::fprintf(stderr,
               "tarnwick: %s: finishing the %llu frame%s read; %s stops at once, without them\n",
               name ? name : "stop signal", static_cast<unsigned long long>(frames),
               frames == 1 ? "" : "s", sig == SIGINT ? "another Ctrl-C" : "the same signal again");
}

}  // namespace

int ZMBV_MKV::WaitForEncoder() {
  // The stop signals the caller holds back (the command line does, outside its reads) are
  // taken here while waiting; a host that lets them run its handlers waits plainly.
  sigset_t held, stops;
  sigemptyset(&stops);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &held) == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      if (sigismember(&held, sig)) sigaddset(&stops, sig);
  }
  int first = StopNotice();
  if (first != 0 && shared_) {
    shared_->producer_stop.store(first);
    if (shared_->output_open.load()) SayFinishing(first, Unwritten(frames_sent_, shared_));
  }
  int forwarded = 0;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, sigisemptyset(&stops) ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (r != 0) continue;
    const struct timespec tick = {0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&stops, nullptr, &tick);
    if (sig <= 0) continue;
    if (first == 0 && shared_ && shared_->output_open.load()) {
      // The input had ended already: this first stop finishes what was read, as one during
      // the reading would. It is put back for the caller to end with once the file is done.
      first = sig;
      shared_->producer_stop.store(sig);
      SayFinishing(sig, Unwritten(frames_sent_, shared_));
      continue;
    }
    // A second stop: the encoder finishes at once with what it has encoded.
    forwarded = sig;
    if (shared_) shared_->producer_stop.store(sig);
    kill(pid_, sig == SIGQUIT ? SIGTERM : sig);
  }
  reaped_ = true;
  if (first != 0 && first != StopNotice()) raise(first);  // pending until the caller ends
  if (forwarded != 0 && StopNotice() == 0 && first == 0) raise(forwarded);
  return status;
}

void ZMBV_MKV::ReportExit(int status, bool expected) {
  const char* part = shared_ && shared_->part_path[0] ? shared_->part_path : nullptr;
  const std::string shown = part ? part : MKV_OUTPUT_PATH;
  int sig = 0;
  if (EncoderStopStatus(status, &sig)) {
    // It finished the file with what it had encoded: a stop, not a failure.
    const uint64_t dropped = Unwritten(frames_sent_, shared_);
    const uint64_t kept = shared_ ? shared_->frames_written.load() : 0;
    std::fprintf(stderr,
                 "tarnwick: the encoder stopped on %s: %s is finished with %llu frames; %llu "
                 "frame%s sent to it %s dropped\n",
                 SignalName(sig), MKV_OUTPUT_PATH.c_str(), static_cast<unsigned long long>(kept),
                 static_cast<unsigned long long>(dropped), dropped == 1 ? "" : "s",
                 dropped == 1 ? "was" : "were");
    ReportEncoderStopped(sig, dropped);
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tarnwick: the encoder process failed (status %d)\n", WEXITSTATUS(status));
    ReportWriterFailure(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = SignalName(WTERMSIG(status));
    if (name) {
      std::fprintf(stderr, "tarnwick: the encoder process was killed by %s\n", name);
    } else {
      std::fprintf(stderr, "tarnwick: the encoder process was killed by signal %d\n",
                   WTERMSIG(status));
    }
    if (part) {
      std::fprintf(stderr,
                   "tarnwick: every frame it finished is in %s; make a whole file of it with: "
                   "tarnwick --repair '%s'\n",
                   part, part);
    } else if (!MKV_OUTPUT_PATH.empty() && shared_ && shared_->output_open.load()) {
      std::fprintf(stderr,
                   "tarnwick: %s is not finished; make a whole file of it with: tarnwick "
                   "--repair '%s'\n",
                   shown.c_str(), shown.c_str());
    }
    ReportWriterFailure(128 + WTERMSIG(status));
  } else if (!expected) {
    std::fprintf(stderr, "tarnwick: the encoder process ended early\n");
    ReportWriterFailure(1);
  }
}

void ZMBV_MKV::LeaveToOwner() {
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
  reaped_ = true;  // not this process's child
}

bool ZMBV_MKV::CheckEncoder() {
  if (pid_ == 0 || reaped_) return pid_ != 0 && !reaped_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return true;
  reaped_ = true;
  broken_ = true;
  ReportExit(status, false);
  return false;
}

void ZMBV_MKV::VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed_value,
                        unsigned char* data) {
  const uint32_t bpp = INPUT_BPP;
  const uint32_t n = width * height * ((bpp + 7) / 8);
  if (ring_ && pipe_ >= 0 && !broken_ && ring_->Fits(n)) {
    // The frame is copied once, into the ring, and the message names its place.
    uint64_t at = 0;
    // While the ring is full, the wait ends when slackwell or the encoder process is gone
    // (slackwell, which holds no frames now, would not notice the encoder's end by itself).
    if (ring_->Reserve(n, &at, [this] { return PipeReaderAlive(pipe_) && CheckEncoder(); })) {
      if (CopyFrame(ring_->At(at), data, n)) {
        ring_->Publish(at, n);
        if (SendMessage(&pipe_, 'R', width, height, fps_fixed_value, bpp,
                        reinterpret_cast<const unsigned char*>(&at), sizeof at, &broken_))
          ++frames_sent_;
      } else {
        EndStream(&pipe_, &broken_);
      }
    } else {
      ReportEncoderGone(&broken_);
    }
  } else {
    if (SendMessage(&pipe_, 'V', width, height, fps_fixed_value, bpp, data, n, &broken_))
      ++frames_sent_;
  }
  std::free(data);
}

void ZMBV_MKV::AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                        uint32_t nsamples) {
  // The audio message carries nsamples before chans.
  SendMessage(&pipe_, 'A', rate, bits, nsamples, chans, data, (bits / 8) * nsamples * chans,
              &broken_);
  std::free(data);
}

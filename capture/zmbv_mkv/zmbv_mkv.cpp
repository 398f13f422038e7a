// ZMBV_MKV: the fork tree of the encoder process and slackwell, and the
// producer's side of the pipe protocol.
#include "capture/zmbv_mkv/zmbv_mkv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/frame_ring.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/output_file.h"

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

// Closes every descriptor in [from, table) except those in keep (-1 entries
// are ignored). Gaps between kept descriptors go in one close_range call each,
// so a large descriptor table costs a few system calls instead of one per slot;
// a kernel without close_range gets the plain loop.
void CloseAllExcept(int from, int table, std::initializer_list<int> keep) {
  int lo = from;
  while (lo < table) {
    int next = table;  // the lowest kept descriptor at or above lo
    for (int k : keep)
      if (k >= lo && k < next) next = k;
    if (next > lo) {
      if (close_range(unsigned(lo), unsigned(next - 1), 0) != 0) {
        for (int fd = lo; fd < next; ++fd) close(fd);
      }
    }
    lo = next + 1;
  }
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

// False once the reading end of the pipe has been closed (slackwell is gone).
bool PipeReaderAlive(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)));
}

// Copies n bytes of the caller's frame into the ring through the kernel, so that a frame
// with pages that cannot be read fails the copy (as it fails a pipe write) instead of
// faulting; where that call is refused, by plain copy.
bool CopyFrame(unsigned char* to, const unsigned char* from, size_t n) {
  while (n > 0) {
    struct iovec local = {to, n};
    struct iovec remote = {const_cast<unsigned char*>(from), n};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
      std::memcpy(to, from, n);
      return true;
    }
    if (got <= 0) return false;
    to += got;
    from += got;
    n -= size_t(got);
  }
  return true;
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

// Opens a FIFO for writing without waiting forever for its reader: a stop signal to the
// encoder, or one the producer passes on, gives up. -1 (errno set) when it cannot be opened.
int OpenFifoOrStop(const char* name) {
  for (;;) {
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Writes wait for the reader from now on, as on any pipe.
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return -1;
    const EncoderShared* shared = CurrentEncoderShared();
    if (!PauseOrStop(50) || (shared && shared->producer_stop.load() != 0)) {
      errno = EINTR;
      return -1;
    }
  }
}

bool IsFifo(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The encoder process: opens the capture interface's output (MKV_OUTPUT_PATH) or takes
// `out` (a recorder's, opened by the producer), keeps only the descriptors it needs and
// encodes what arrives on `in_fd` with `settings` (frames named there are read from `ring`
// when there is one); waits for slackwell (`slackwell_pid`) and never returns. It ends 0
// after a complete file, 128 + the signal after a stop signal made it finish the file
// early, else 1.
[[noreturn]] void EncoderProcess(int in_fd, pid_t slackwell_pid, FrameRing* ring,
                                 const EncoderSettings& settings, OutputFile out, bool interface) {
  // Its own name, so that tools (ps, pkill, a service manager's log) tell it from the producer.
  NameThisProcess("tarnwick-encoder");
  InstallEncoderStopHandlers();
  EncoderShared* shared = CurrentEncoderShared();
  // The output is opened before the descriptors are closed, so that
  // "/dev/stdout" (the default) still reaches the producer's standard output.
  const std::string output = interface ? MKV_OUTPUT_PATH : out.name;
  const char* name = output.c_str();
  bool opened = !interface;
  if (!interface) {
    // Opened by the producer already.
  } else if (IsFifo(name)) {
    out.name = out.target = name;
    out.fd = OpenFifoOrStop(name);
    opened = out.fd >= 0;
    if (!opened && errno == EINTR) {
      std::fprintf(stderr,
                   "tarnwick: %s: no reader opened the FIFO before the stop; nothing "
                   "was written\n",
                   name);
    } else if (!opened) {
      std::perror(name);
    }
  } else {
    opened = OpenOutputFile(name, OutputViaTemporaryFile(), &out);
  }
  if (!opened) {
    kill(slackwell_pid, SIGKILL);
    waitpid(slackwell_pid, nullptr, 0);
    _exit(1);
  }
  if (shared) {
    std::snprintf(shared->part_path, sizeof shared->part_path, "%s", out.temp.c_str());
    shared->output_open.store(1);
  }
  // The per-frame statistics (--stats) are written here, to the file the producer opened.
  const int stats_fd = interface && FrameStatsFile() ? fileno(FrameStatsFile()) : -1;
  CloseAllExcept(0, getdtablesize(), {2, in_fd, out.fd, stats_fd});
  if (nice(-20) == -1) {
    // Ignored: only privileged users may raise the priority.
  }
  const StreamResult r = EncodeStream(in_fd, out.fd, name, settings, ring);
  // slackwell is this process's child: it is waited for here, so that none is left behind
  // for a parent that does not reap (init in a container). After the quit message, the
  // end of the input or a stop, nothing more is wanted from it.
  kill(slackwell_pid, SIGKILL);
  while (waitpid(slackwell_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The descriptor stays open until the writer has closed the file, so that a
  // finished recording can be synced before it takes the output's place. A
  // run that never got a video frame leaves no file no player could read.
  const OutputEnd how = !r.begun || !r.has_video ? OutputEnd::kDiscard
                        : r.complete             ? OutputEnd::kFinished
                                                 : OutputEnd::kFailed;
  const bool placed = CloseOutputFile(&out, how);
  const int stop = EncoderStopSignal();
  if (stop != 0 && r.begun && r.complete && placed) _exit(128 + stop);
  _exit(r.begun && r.complete && placed ? 0 : 1);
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

ZMBV_MKV::ZMBV_MKV() : ZMBV_MKV(SettingsFromEnvironment(), std::string(), -1, true) {}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd)
    : ZMBV_MKV(settings, path, out_fd, false) {}

void ZMBV_MKV::Fail(int status, const std::string& why, bool say) {
  broken_ = true;
  if (error_.empty()) error_ = why;
  if (!interface_) return;
  if (say) std::fprintf(stderr, "tarnwick: %s\n", why.c_str());
  ReportWriterFailure(status);
}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd,
                   bool interface)
    : interface_(interface) {
  // Exec status pipe: the slackwell grandchild writes errno into it when it
  // cannot be started; a successful exec closes it (close-on-exec).
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    if (interface_) perror("pipe");
    Fail(1, std::string("cannot make a pipe: ") + std::strerror(errno), false);
    return;
  }
  // Close-on-exec from the start: a program another thread of the host starts meanwhile
  // must not hold the recording open. slackwell's copies (dup2) are not close-on-exec.
  int a[2];
  if (pipe2(a, O_CLOEXEC) != 0) {
    if (interface_) perror("pipe");
    Fail(1, std::string("cannot make a pipe: ") + std::strerror(errno), false);
    close(status_pipe[0]);
    close(status_pipe[1]);
    return;
  }
  EnlargePipe(a[1]);
  // A recorder's output is opened here, so that a file that cannot be made fails the open.
  OutputFile out;
  if (!interface_) {
    if (out_fd >= 0) {
      out.fd = out_fd;
      out.name = "descriptor " + std::to_string(out_fd);
    } else if (!OpenOutputFile(path, true, &out)) {
      Fail(1, path + ": " + std::strerror(errno));
      for (int fd : {a[0], a[1], status_pipe[0], status_pipe[1]}) close(fd);
      return;
    }
  }
  shared_ = MapEncoderShared();
  // Made before the fork, so that the encoder process shares it; frames go through the
  // pipes when it cannot be had.
  ring_ = FrameRing::Create(kRingBytes);
  std::string slackwell = SlackwellPath(interface_);
  fflush(nullptr);  // nothing buffered in stdio may be written twice by the children
  pid_t first = fork();
  if (first < 0) {
    const int err = errno;
    if (interface_) perror("fork");
    close(a[0]);
    close(a[1]);
    close(status_pipe[0]);
    close(status_pipe[1]);
    if (!interface_ && out_fd < 0) CloseOutputFile(&out, OutputEnd::kDiscard);
    Fail(1, std::string("cannot start the encoder process: ") + std::strerror(err), false);
    return;
  }
  if (first != 0) {
    // Producer. The group is set from both sides, so it is in place whichever runs first.
    setpgid(first, first);
    if (ring_) ring_->KeepFromLaterChildren();
    close(a[0]);
    close(status_pipe[1]);
    if (!interface_ && out_fd < 0) close(out.fd);  // the encoder process's now
    pipe_ = a[1];
    pid_ = first;
    int err = 0;
    ssize_t r;
    do {
      r = read(status_pipe[0], &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (r == ssize_t(sizeof err)) {
      Fail(1, "cannot start slackwell (" + slackwell + "): " + std::strerror(err));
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
    EncoderProcess(b[0], second, ring_.get(), settings, out, interface_);
  }

  // Grandchild: becomes slackwell, reading pipe A and writing pipe B.
  close(status_pipe[0]);
  close(b[0]);
  if (out.fd >= 0) close(out.fd);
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
  execlp(slackwell.c_str(), "slackwell", kSlackwellKiB, static_cast<char*>(nullptr));
  int err = errno;
  ssize_t ignored = write(status_pipe[1], &err, sizeof err);
  (void)ignored;
  _exit(-1);
}

void ZMBV_MKV::EncoderGone() {
  if (broken_) return;
  Fail(1, "the encoder process is gone; no more frames are sent");
}

// A broken pipe does not kill the producer: the signal is held back (for this thread),
// EPIPE is recorded once and the writer stops sending.
bool ZMBV_MKV::WriteAll(const void* data, size_t size) {
  if (broken_) return false;
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t w = write(pipe_, p, size);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) {
      int err = errno;
      if (interface_) perror("write");
      if (w < 0 && err == EPIPE) {
        // Swallow the pending SIGPIPE before the mask is restored.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        EncoderGone();
      } else if (!interface_) {
        Fail(1, std::string("cannot write to the encoder process: ") +
                    (w < 0 ? std::strerror(err) : "nothing written"));
      }
      ok = false;
      break;
    }
    p += w;
    size -= size_t(w);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// Ends the stream after a message that could not be sent whole, so that the encoder process
// drops it and closes the file with everything before it.
void ZMBV_MKV::EndStream() {
  if (!broken_) Fail(1, "a message could not be sent whole; the recording ends here");
  broken_ = true;
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
}

// One message: the tag byte and four fields (one write), then the payload. A message never
// goes out without its whole payload: when the payload cannot be written after the header
// went out, the stream is ended here, so that the encoder process drops the unfinished
// message and closes the file with everything before it, instead of reading what follows
// as payload.
bool ZMBV_MKV::SendMessage(char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                           const unsigned char* payload, uint32_t n) {
  if (pipe_ < 0) return false;
  unsigned char head[17];
  head[0] = static_cast<unsigned char>(tag);
  const uint32_t fields[4] = {f1, f2, f3, f4};
  std::memcpy(head + 1, fields, sizeof fields);
  if (WriteAll(head, sizeof head) && WriteAll(payload, n)) return true;
  EndStream();
  return false;
}

bool ZMBV_MKV::Finish() {
  if (finished_) return complete_;
  finished_ = true;
  if (pid_ == 0) return false;  // the encoder process was never started
  if (pipe_ >= 0) {
    WriteAll("Q", 1);
    close(pipe_);
    pipe_ = -1;
  }
  if (reaped_) return false;
  const int status = WaitForEncoder();
  if (status < 0) {
    Fail(1, std::string("cannot wait for the encoder process: ") + std::strerror(errno));
    return false;
  }
  ReportExit(status, true);
  complete_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 && error_.empty();
  return complete_;
}

ZMBV_MKV::~ZMBV_MKV() {
  Finish();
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
  if (!interface_) {
    // A recorder leaves the host's signals alone.
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    return r == pid_ ? status : -1;
  }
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
  if (!interface_) {
    // A recorder keeps the reason for its host; nothing is printed.
    int sig = 0;
    if (EncoderStopStatus(status, &sig)) {
      Fail(128 + sig, std::string("the encoder process was stopped by ") + SignalName(sig) +
                          " and finished the file early");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Fail(WEXITSTATUS(status),
           "the encoder process failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
    } else if (WIFSIGNALED(status)) {
      const char* name = SignalName(WTERMSIG(status));
      Fail(128 + WTERMSIG(status),
           std::string("the encoder process was killed by ") +
               (name ? name : "signal " + std::to_string(WTERMSIG(status))));
    } else if (!expected) {
      Fail(1, "the encoder process ended early");
    }
    return;
  }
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
  finished_ = true;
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

bool ZMBV_MKV::SendVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                         const unsigned char* data) {
  const uint32_t n = width * height * ((bpp + 7) / 8);
  if (ring_ && pipe_ >= 0 && !broken_ && ring_->Fits(n)) {
    // The frame is copied once, into the ring, and the message names its place.
    uint64_t at = 0;
    // While the ring is full, the wait ends when slackwell or the encoder process is gone
    // (slackwell, which holds no frames now, would not notice the encoder's end by itself).
    if (ring_->Reserve(n, &at, [this] { return PipeReaderAlive(pipe_) && CheckEncoder(); })) {
      if (CopyFrame(ring_->At(at), data, n)) {
        ring_->Publish(at, n);
        if (SendMessage('R', width, height, fps_fixed, bpp,
                        reinterpret_cast<const unsigned char*>(&at), sizeof at))
          ++frames_sent_;
      } else {
        EndStream();
      }
    } else {
      EncoderGone();
    }
  } else if (SendMessage('V', width, height, fps_fixed, bpp, data, n)) {
    ++frames_sent_;
  }
  return !broken_;
}

bool ZMBV_MKV::SendAudio(uint32_t rate, uint32_t bits, uint32_t chans, const unsigned char* data,
                         uint32_t nsamples) {
  // The audio message carries nsamples before chans.
  SendMessage('A', rate, bits, nsamples, chans, data, (bits / 8) * nsamples * chans);
  return !broken_;
}

bool ZMBV_MKV::SendRepeat() {
  if (SendMessage('D', 1, 0, 0, 0, nullptr, 0)) ++frames_sent_;
  return !broken_;
}

void ZMBV_MKV::VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed_value,
                        unsigned char* data) {
  SendVideo(width, height, fps_fixed_value, INPUT_BPP, data);
  std::free(data);
}

void ZMBV_MKV::AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                        uint32_t nsamples) {
  SendAudio(rate, bits, chans, data, nsamples);
  std::free(data);
}

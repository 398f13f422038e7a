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
#include <initializer_list>
#include <string>

#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/output_file.h"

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

// The encoder process: writes `out` (a recorder's output, opened by the producer) or opens
// the capture interface's MKV_OUTPUT_PATH, keeps only the descriptors it needs and encodes
// what arrives on `in_fd` with `settings`; never returns.
[[noreturn]] void EncoderProcess(int in_fd, const EncoderSettings& settings, OutputFile out,
                                 bool interface) {
  // The output is opened before the descriptors are closed, so that
  // "/dev/stdout" (the default) still reaches the producer's standard output.
  const std::string name = interface ? MKV_OUTPUT_PATH : out.name;
  if (interface && !OpenOutputFile(name, OutputViaTemporaryFile(), &out)) _exit(1);
  // The per-frame statistics (--stats) are written here, to the file the producer opened.
  const int stats_fd = interface && FrameStatsFile() ? fileno(FrameStatsFile()) : -1;
  CloseAllExcept(0, getdtablesize(), {2, in_fd, out.fd, stats_fd});
  if (nice(-20) == -1) {
    // Ignored: only privileged users may raise the priority.
  }
  const StreamResult r = EncodeStream(in_fd, out.fd, name.c_str(), settings);
  // The descriptor stays open until the writer has closed the file, so that a
  // finished recording can be synced before it takes the output's place. A
  // run that never got a video frame leaves no file no player could read.
  const OutputEnd how = !r.begun || !r.has_video ? OutputEnd::kDiscard
                        : r.complete             ? OutputEnd::kFinished
                                                 : OutputEnd::kFailed;
  const bool placed = CloseOutputFile(&out, how);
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
    EncoderProcess(b[0], settings, out, interface_);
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
  execlp(slackwell.c_str(), "slackwell", "2e5", static_cast<char*>(nullptr));
  int err = errno;
  ssize_t ignored = write(status_pipe[1], &err, sizeof err);
  (void)ignored;
  _exit(-1);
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
        Fail(1, "the encoder process is gone; no more frames are sent");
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

// A message never goes out without its whole payload: when the payload cannot be written
// after the header went out, the stream is ended here, so that the encoder process drops
// the unfinished message and closes the file with everything before it, instead of reading
// what follows as payload.
void ZMBV_MKV::SendMessage(char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                           const unsigned char* payload, uint32_t n) {
  if (pipe_ < 0) return;
  unsigned char head[17];
  head[0] = static_cast<unsigned char>(tag);
  const uint32_t fields[4] = {f1, f2, f3, f4};
  std::memcpy(head + 1, fields, sizeof fields);
  if (WriteAll(head, sizeof head) && WriteAll(payload, n)) return;
  if (!broken_) Fail(1, "a message could not be sent whole; the recording ends here");
  close(pipe_);
  pipe_ = -1;
}

void ZMBV_MKV::EncoderEnded(int status, bool expected) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    Fail(WEXITSTATUS(status),
         "the encoder process failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
  } else if (WIFSIGNALED(status)) {
    Fail(128 + WTERMSIG(status),
         "the encoder process was killed by signal " + std::to_string(WTERMSIG(status)));
  } else if (!expected) {
    Fail(1, "the encoder process ended early");
  }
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
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r != pid_) {
    Fail(1, std::string("cannot wait for the encoder process: ") + std::strerror(errno));
    return false;
  }
  EncoderEnded(status, true);
  complete_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 && error_.empty();
  return complete_;
}

ZMBV_MKV::~ZMBV_MKV() { Finish(); }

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
  EncoderEnded(status, false);
  return false;
}

bool ZMBV_MKV::SendVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                         const unsigned char* data) {
  SendMessage('V', width, height, fps_fixed, bpp, data, width * height * ((bpp + 7) / 8));
  return !broken_;
}

bool ZMBV_MKV::SendAudio(uint32_t rate, uint32_t bits, uint32_t chans, const unsigned char* data,
                         uint32_t nsamples) {
  // The audio message carries nsamples before chans.
  SendMessage('A', rate, bits, nsamples, chans, data, (bits / 8) * nsamples * chans);
  return !broken_;
}

bool ZMBV_MKV::SendRepeat() {
  SendMessage('R', 1, 0, 0, 0, nullptr, 0);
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

// ZMBV_MKV: the producer's half of the writer: the frames and audio sent, the encoder process
// watched and waited for, and what its end means for the recording.
#include "capture/zmbv_mkv/zmbv_mkv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/encoder_process.h"
#include "capture/zmbv_mkv/fork_tree.h"
#include "capture/zmbv_mkv/frame_ring.h"
#include "capture/zmbv_mkv/output_file.h"
#include "capture/zmbv_mkv/producer_pipe.h"

namespace {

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

}  // namespace

ZMBV_MKV::ZMBV_MKV() : ZMBV_MKV(SettingsFromEnvironment(), std::string(), -1, true) {}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings) : ZMBV_MKV(settings, std::string(), -1, true) {}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd)
    : ZMBV_MKV(settings, path, out_fd, false) {}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings, int input_fd, const std::string& input_name)
    : ZMBV_MKV(settings, std::string(), -1, true, input_fd, input_name) {}

ZMBV_MKV::ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd,
                   bool interface, int input_fd, const std::string& input_name)
    : interface_(interface) {
  EncoderJob job;
  // A regular file only: a pipe's bytes are gone once read, and a device's may not map. A
  // descriptor of its own, above the standard ones, so that nothing the fork does to those
  // moves it.
  struct stat st;
  if (input_fd >= 0 && fstat(input_fd, &st) == 0 && S_ISREG(st.st_mode))
    job.input_fd = fcntl(input_fd, F_DUPFD_CLOEXEC, 3);
  job.input_name = input_name.c_str();
  job.settings = &settings;
  job.interface = interface_;
  job.output_name = MKV_OUTPUT_PATH.c_str();
  // A recorder's output is opened here, so that a file that cannot be made fails the open.
  OutputFile out;
  if (!interface_) {
    if (out_fd >= 0) {
      out.fd = out_fd;
      out.name = "descriptor " + std::to_string(out_fd);
    } else if (!OpenOutputFile(path, true, &out)) {
      broken_ = true;
      error_ = path + ": " + std::strerror(errno);
      return;
    }
    job.output = &out;
  }
  // Both are made before the fork, so that the encoder process shares them; frames go
  // through the pipes when the ring cannot be had.
  shared_ = MapEncoderShared();
  ring_ = FrameRing::Create(kRingBytes);
  const EncoderTree tree = StartEncoderTree(ring_.get(), shared_, job);
  pid_ = tree.pid;
  pipe_ = tree.pipe;
  broken_ = tree.failed;
  if (tree.failed && error_.empty()) error_ = tree.error;
  if (job.input_fd >= 0) {
    // The encoder process's now.
    close(job.input_fd);
    file_frames_ = pid_ != 0 && ring_ != nullptr;
  }
  if (!interface_ && out_fd < 0) {
    // The encoder process's now; a file no encoder process took is removed.
    if (pid_ == 0) {
      CloseOutputFile(&out, OutputEnd::kDiscard);
    } else {
      close(out.fd);
    }
  }
}

std::string* ZMBV_MKV::Quiet() {
  // Once the encoder process has said why it stopped (the output took no more), the pipe it
  // leaves broken is part of that account: kept, not said again.
  if (interface_ && shared_ && shared_->failure_said.load() != 0) return &error_;
  return interface_ ? nullptr : &error_;
}

void ZMBV_MKV::Fail(int status, const std::string& why) {
  broken_ = true;
  if (error_.empty()) error_ = why;
  if (!interface_) return;
  std::fprintf(stderr, "tarnwick: %s\n", why.c_str());
  ReportWriterFailure(status);
}

bool ZMBV_MKV::Finish() {
  if (finished_) return complete_;
  finished_ = true;
  if (pid_ == 0) return false;  // the encoder process was never started
  if (pipe_ >= 0) {
    WriteAll(pipe_, "Q", 1, &broken_, Quiet());
    close(pipe_);
    pipe_ = -1;
  }
  if (reaped_) return false;
  const int status = WaitForEncoder();
  if (status < 0) {
    if (!interface_)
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

// The line of the first stop: the frames read (all of them go into the file), how many of them
// are still to be encoded, and how to stop at once.
void SayFinishing(int sig, uint64_t read, uint64_t waiting) {
  const char* name = SignalName(sig);
  std::fprintf(stderr,
               "tarnwick: %s: reading stopped after %llu frame%s; encoding the %llu still "
               "waiting; %s stops at once, without them\n",
               name ? name : "stop signal", static_cast<unsigned long long>(read),
               read == 1 ? "" : "s", static_cast<unsigned long long>(waiting),
               sig == SIGINT ? "another Ctrl-C" : "the same signal again");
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
    if (shared_->output_open.load())
      SayFinishing(first, frames_sent_, Unwritten(frames_sent_, shared_));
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
      SayFinishing(sig, frames_sent_, Unwritten(frames_sent_, shared_));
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
               (name ? std::string(name) : "signal " + std::to_string(WTERMSIG(status))));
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
    // Said by the encoder when it knows why (the output took no more).
    if (!shared_ || shared_->failure_said.load() == 0)
      std::fprintf(stderr, "tarnwick: the encoder process failed (status %d)\n",
                   WEXITSTATUS(status));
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

namespace {

// Bytes of a frame in the pipe's layout (computed in 32 bits, as the encoder process checks).
uint32_t FrameBytes(uint32_t width, uint32_t height, uint32_t bpp) {
  return width * height * ((bpp + 7) / 8);
}

}  // namespace

bool ZMBV_MKV::ReserveRing(uint32_t n, uint64_t* at) {
  // While the ring is full, the wait ends when slackwell or the encoder process is gone
  // (slackwell, which holds no frames now, would not notice the encoder's end by itself).
  if (ring_->Reserve(n, at, [this] { return PipeReaderAlive(pipe_) && CheckEncoder(); }))
    return true;
  if (!broken_) ReportEncoderGone(&broken_, Quiet());
  return false;
}

void ZMBV_MKV::SendRingFrame(uint64_t at, uint32_t n, uint32_t width, uint32_t height,
                             uint32_t fps_fixed, uint32_t bpp) {
  ring_->Publish(at, n);
  if (SendMessage(&pipe_, 'R', width, height, fps_fixed, bpp,
                  reinterpret_cast<const unsigned char*>(&at), sizeof at, &broken_, Quiet()))
    ++frames_sent_;
}

unsigned char* ZMBV_MKV::ReserveVideo(uint32_t width, uint32_t height, uint32_t bpp) {
  reserved_ = false;
  const uint64_t bytes = uint64_t(width) * height * ((bpp + 7) / 8);
  if (!ring_ || pipe_ < 0 || broken_ || bytes > UINT32_MAX || !ring_->Fits(size_t(bytes)))
    return nullptr;
  uint64_t at = 0;
  if (!ReserveRing(uint32_t(bytes), &at)) return nullptr;
  reserved_ = true;
  reserved_at_ = at;
  reserved_bytes_ = uint32_t(bytes);
  reserved_bpp_ = bpp;
  return ring_->At(at);
}

void ZMBV_MKV::VideoReserved(uint32_t width, uint32_t height, uint32_t fps_fixed,
                             unsigned char* frame) {
  const bool mine = reserved_ && frame == ring_->At(reserved_at_) && INPUT_BPP == reserved_bpp_ &&
                    uint64_t(width) * height * ((INPUT_BPP + 7) / 8) == reserved_bytes_;
  reserved_ = false;
  if (!mine || pipe_ < 0 || broken_) return;
  SendRingFrame(reserved_at_, reserved_bytes_, width, height, fps_fixed, INPUT_BPP);
}

void ZMBV_MKV::DropReserved(unsigned char*) { reserved_ = false; }

bool ZMBV_MKV::TakesFileFrames(uint32_t width, uint32_t height, uint32_t bpp) const {
  const uint64_t bytes = uint64_t(width) * height * ((bpp + 7) / 8);
  return file_frames_ && pipe_ >= 0 && !broken_ && bytes <= UINT32_MAX &&
         ring_->Fits(size_t(bytes));
}

bool ZMBV_MKV::VideoFromFile(uint32_t width, uint32_t height, uint32_t fps_fixed, uint64_t offset) {
  reserved_ = false;
  if (!TakesFileFrames(width, height, INPUT_BPP)) return broken_;
  const uint32_t n = FrameBytes(width, height, INPUT_BPP);
  uint64_t place[2] = {0, offset};
  // Room in the ring, never written: the frame's bytes stay in the file.
  if (!ReserveRing(n, &place[0])) return true;
  ring_->Publish(place[0], n);
  if (SendMessage(&pipe_, 'F', width, height, fps_fixed, INPUT_BPP,
                  reinterpret_cast<const unsigned char*>(place), sizeof place, &broken_, Quiet()))
    ++frames_sent_;
  return true;
}

bool ZMBV_MKV::SendVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                         const unsigned char* data) {
  reserved_ = false;  // the place a reservation gave may be taken now
  const uint32_t n = FrameBytes(width, height, bpp);
  if (ring_ && pipe_ >= 0 && !broken_ && ring_->Fits(n)) {
    // The frame is copied once, into the ring, and the message names its place.
    uint64_t at = 0;
    if (ReserveRing(n, &at)) {
      if (CopyFrame(ring_->At(at), data, n)) {
        SendRingFrame(at, n, width, height, fps_fixed, bpp);
      } else {
        EndStream(&pipe_, &broken_, Quiet());
      }
    }
  } else if (SendMessage(&pipe_, 'V', width, height, fps_fixed, bpp, data, n, &broken_, Quiet())) {
    ++frames_sent_;
  }
  return !broken_;
}

bool ZMBV_MKV::SendAudio(uint32_t rate, uint32_t bits, uint32_t chans, const unsigned char* data,
                         uint32_t nsamples) {
  // The audio message carries nsamples before chans.
  SendMessage(&pipe_, 'A', rate, bits, nsamples, chans, data, (bits / 8) * nsamples * chans,
              &broken_, Quiet());
  return !broken_;
}

bool ZMBV_MKV::SendRepeat() {
  if (SendMessage(&pipe_, 'D', 1, 0, 0, 0, nullptr, 0, &broken_, Quiet())) ++frames_sent_;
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

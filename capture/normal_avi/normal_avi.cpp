// NormalAVI: raw video into an external command's standard input, raw audio
// into a FIFO the command is told about, both non-blocking.
#include "capture/normal_avi/normal_avi.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

int32_t PollTimeout = 2000;

// mencoder needs about half a second of audio ahead of the video; two
// seconds leaves room for encoders that read further ahead.
int32_t MaxBacklogMs = 2000;

// Two seconds of 1920 x 1080 32-bit video at 60 frames per second are about
// 1 GB: whatever the rate, one stream's backlog is held to 256 MiB, beyond
// which the host waits for the command as it does past MaxBacklogMs.
int64_t MaxBacklogBytes = int64_t(256) << 20;

// mencoder opens its audio file at start-up, well within this even on a busy
// machine; a command that has not opened it after ten seconds never will
// (its command line lacks the marker, or it hangs), so the writer gives up.
int32_t FifoOpenWaitMs = 10000;

namespace {

// While a NormalAVI writes, SIGPIPE is ignored so that a command that has
// exited makes write() fail with EPIPE instead of killing the host; the
// caller's disposition is restored when the outermost guard ends.
int g_sigpipe_depth = 0;
struct sigaction g_caller_sigpipe;

class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    if (g_sigpipe_depth++ == 0) {
      struct sigaction ign;
      std::memset(&ign, 0, sizeof ign);
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, &g_caller_sigpipe);
    }
  }
  ~SigpipeIgnored() {
    if (--g_sigpipe_depth == 0) sigaction(SIGPIPE, &g_caller_sigpipe, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
};

// popen with the caller's SIGPIPE disposition: an ignored signal would stay
// ignored in the started command across exec.
FILE* PopenWithCallerSigpipe(const char* cmd) {
  struct sigaction ours;
  const bool swap = g_sigpipe_depth > 0;
  if (swap) sigaction(SIGPIPE, &g_caller_sigpipe, &ours);
  FILE* p = popen(cmd, "w");
  if (swap) {
    const int saved = errno;
    sigaction(SIGPIPE, &ours, nullptr);
    errno = saved;
  }
  return p;
}

// Bits per pixel of the raw stream: 15 (5:5:5 in a word) and 17 (YUY2) take 16.
uint32_t StreamBits(uint32_t bpp) { return (bpp == 15 || bpp == 17) ? 16 : bpp; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// Single-quotes `s` for /bin/sh so that it stays one argument whatever it holds.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

// One write() of `len` bytes to `fd`: the count written, 0 when the stream is
// full; any other failure is reported, sets Terminate and counts as 0.
uint32_t WriteOnce(int fd, const unsigned char* data, uint32_t len) {
  ssize_t n;
  do {
    n = write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      perror("write");
      Terminate = true;
    }
    return 0;
  }
  return static_cast<uint32_t>(n);
}

// A buffer the caller declared as `have` bytes is taken as `need` bytes:
// when it is shorter, it is extended with zeros so that nothing past the
// caller's buffer is read and the raw stream keeps its fixed frame length.
unsigned char* FitBuffer(unsigned char* data, uint64_t have, uint32_t need) {
  if (have >= need) return data;
  auto* grown = static_cast<unsigned char*>(std::realloc(data, need));
  if (!grown) throw std::bad_alloc();
  std::memset(grown + have, 0, need - static_cast<size_t>(have));
  return grown;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string NormalAVI::GetMEncoderCommand() const {
  const uint32_t bytes = bits / 8;
  const std::string audio_opts = Format("channels=%u:rate=%u:samplesize=%u:bitrate=%u", chans, rate,
                                        bytes, chans * rate * bytes);
  const uint32_t b = StreamBits(INPUT_BPP);
  const std::string video_opts =
      Format("fps=%.8g:format=%s:w=%u:h=%u:size=%u", fps_fixed / 16777216.0,
             USE_IMGFMT ? USE_IMGFMT : "", width, height, (width * height * b) / 8);
  const std::string settings = "-audiofile " + ShellQuote(AUDIO_FN) + " -audio-demuxer rawaudio" +
                               " -demuxer rawvideo" + " -rawvideo " + video_opts + " -rawaudio " +
                               audio_opts;

  std::string cmd = VIDEO_CMD;
  const size_t at = cmd.find("KIVVSETTINGS");
  if (at == std::string::npos)
    std::fputs("Warning: KIVVSETTINGS not found in videocmd\n", stderr);
  else
    cmd.replace(at, 12, settings);

  const std::string number = Format("%u", videonumber);
  for (size_t pos; (pos = cmd.find("VIDEONUMBER")) != std::string::npos;)
    cmd.replace(pos, 11, number);

  std::fprintf(stderr, "Launch: %s\n", cmd.c_str());
  std::fflush(stderr);
  return cmd;
}

bool NormalAVI::OpenFifo() {
  const int video_fd = video_pipe ? fileno(video_pipe) : -1;
  const int64_t deadline = NowMs() + FifoOpenWaitMs;
  for (;;) {
    // Non-blocking: fails with ENXIO until the command has opened the FIFO
    // for reading, instead of waiting for ever for a command that never does.
    const int fd = open(AUDIO_FN.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      audio_fifo = fdopen(fd, "wb");
      if (!audio_fifo) {
        perror(AUDIO_FN.c_str());
        close(fd);
        return false;
      }
      fcntl(fd, F_SETFL, O_WRONLY | O_NONBLOCK);
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ENXIO) {
      perror(AUDIO_FN.c_str());
      if (err != ESTALE) return false;
    }
    if (NowMs() >= deadline) {
      std::fprintf(stderr, "%s: the video command did not open it for reading, giving up\n",
                   AUDIO_FN.c_str());
      return false;
    }
    // Sleep a little, watching the command's input: once its read end is
    // closed the command has ended and will never open the FIFO.
    pollfd p = {video_fd, 0, 0};
    if (poll(&p, video_fd >= 0 ? 1 : 0, 20) > 0 && (p.revents & (POLLERR | POLLHUP))) {
      std::fprintf(stderr, "%s: the video command ended without opening it\n", AUDIO_FN.c_str());
      return false;
    }
  }
}

void NormalAVI::DiscardQueues() {
  for (PendingChunk& c : video_queue) std::free(c.data);
  for (PendingChunk& c : audio_queue) std::free(c.data);
  video_queue.clear();
  audio_queue.clear();
  video_pending = 0;
  audio_pending = 0;
}

void NormalAVI::Launch() {
  if (Terminate) return;
  if (!audio_fifo) {
    unlink(AUDIO_FN.c_str());
    mknod(AUDIO_FN.c_str(), S_IFIFO | 0666, 0);
  }
  if (!video_pipe) {
    setenv("LD_PRELOAD", "", 1);
    const std::string cmd = GetMEncoderCommand();
    video_pipe = PopenWithCallerSigpipe(cmd.c_str());
    if (!video_pipe) {
      perror("Launch failed");
      // Nothing can be written any more: stop for good rather than queue
      // the rest of the run in memory.
      Terminate = true;
      DiscardQueues();
      return;
    }
    fcntl(fileno(video_pipe), F_SETFL, O_WRONLY | O_NONBLOCK);
  }
  if (!audio_fifo && !OpenFifo()) {
    Terminate = true;
    DiscardQueues();
  }
}

bool NormalAVI::WriteChunk(FILE* stream, std::deque<PendingChunk>& queue, uint32_t& pending) {
  if (!stream || queue.empty() || Terminate) return false;
  PendingChunk& c = queue.front();
  const uint32_t n = WriteOnce(fileno(stream), c.data + c.sent, c.length - c.sent);
  if (n == 0) return false;
  c.sent += n;
  pending -= n;
  if (c.sent == c.length) {
    std::free(c.data);
    queue.pop_front();
  }
  return true;
}

uint64_t NormalAVI::BacklogBound(bool video) const {
  const double seconds = MaxBacklogMs > 0 ? MaxBacklogMs / 1000.0 : 0.0;
  double per_second;
  if (video) {
    const uint32_t frame = width * height * StreamBits(INPUT_BPP) / 8;
    per_second = static_cast<double>(frame) * (fps_fixed / 16777216.0);
  } else {
    per_second = static_cast<double>(chans) * rate * (bits / 8);
  }
  const double bound = per_second * seconds;
  const double cap = MaxBacklogBytes > 0 ? static_cast<double>(MaxBacklogBytes) : 0.0;
  return static_cast<uint64_t>(bound < cap ? bound : cap);
}

bool NormalAVI::MayLeaveQueued() const {
  // The command reads both streams in its own order and may need more of one
  // before it takes the other (mencoder reads audio about half a second
  // ahead of the video). When the other stream has nothing queued, only the
  // host can supply what the command waits for: waiting here would hang
  // both. So one stream may stay queued while the other is empty, up to a
  // bounded backlog; beyond it the host is held back as usual.
  if (video_queue.empty() == audio_queue.empty()) return false;
  if (!video_queue.empty()) return video_pending <= BacklogBound(true);
  return audio_pending <= BacklogBound(false);
}

void NormalAVI::CheckFlushing() {
  SigpipeIgnored guard;
  const bool both_open = video_pipe && audio_fifo;
  for (;;) {
    if (!audio_started || !video_started || Terminate) return;

    if (both_open) {
      for (;;) {
        if (Terminate) break;
        pollfd fds[2];
        nfds_t n = 0;
        int video_slot = -1, audio_slot = -1;
        if (!video_queue.empty()) {
          video_slot = static_cast<int>(n);
          fds[n++] = {fileno(video_pipe), POLLOUT, 0};
        }
        if (!audio_queue.empty()) {
          audio_slot = static_cast<int>(n);
          fds[n++] = {fileno(audio_fifo), POLLOUT, 0};
        }
        if (n == 0) break;
        // A backlog that may stay queued is only topped up, never waited for.
        const bool may_leave = MayLeaveQueued();
        if (poll(fds, n, may_leave ? 0 : PollTimeout) < 0) {
          if (errno == EINTR) continue;
          fds[0].revents = 0;
          fds[1].revents = 0;
        }
        const bool video_ok = video_slot >= 0 && (fds[video_slot].revents & POLLOUT);
        const bool audio_ok = audio_slot >= 0 && (fds[audio_slot].revents & POLLOUT);
        if (!video_ok && !audio_ok) {
          if (!may_leave && PollTimeout > 250) PollTimeout /= 2;
          break;
        }
        if (audio_ok && !audio_queue.empty() && !Terminate) {
          Launch();
          WriteChunk(audio_fifo, audio_queue, audio_pending);
        }
        if (video_ok && !video_queue.empty() && !Terminate) {
          Launch();
          WriteChunk(video_pipe, video_queue, video_pending);
        }
        if (PollTimeout <= 4999) PollTimeout *= 2;
      }
    }

    while (!video_queue.empty() && !Terminate) {
      Launch();
      if (!WriteChunk(video_pipe, video_queue, video_pending)) break;
    }
    while (!audio_queue.empty() && !Terminate) {
      Launch();
      if (!WriteChunk(audio_fifo, audio_queue, audio_pending)) break;
    }

    if (!both_open) return;
    if (audio_pending == 0 && video_pending == 0) return;
    if (MayLeaveQueued()) return;
  }
}

void NormalAVI::DrainAtEnd(FILE* stream, std::deque<PendingChunk>& queue, uint32_t& pending) {
  // The other stream has ended, so the command has nothing else to wait for:
  // keep going until it has taken everything. A command that exits instead
  // has chosen not to read the rest; that ends the run normally and must not
  // stop the writers that follow, so it is not a write error here.
  const int fd = fileno(stream);
  while (!queue.empty() && !Terminate) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, PollTimeout) < 0 && errno != EINTR) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
    if (!(p.revents & POLLOUT)) continue;
    PendingChunk& c = queue.front();
    const ssize_t n = write(fd, c.data + c.sent, c.length - c.sent);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE) break;
      perror("write");
      Terminate = true;
      break;
    }
    c.sent += static_cast<uint32_t>(n);
    pending -= static_cast<uint32_t>(n);
    if (c.sent == c.length) {
      std::free(c.data);
      queue.pop_front();
    }
  }
}

void NormalAVI::VideoPtr(uint32_t w, uint32_t h, uint32_t fps, unsigned char* data) {
  if (Terminate) {
    std::free(data);
    return;
  }
  SigpipeIgnored guard;
  if (!video_started) {
    video_started = true;
    width = w;
    height = h;
    fps_fixed = fps;
  }
  CheckFlushing();

  const uint32_t b = StreamBits(INPUT_BPP);
  const uint32_t length = width * height * b / 8;
  // The stream keeps the first frame's size; a smaller later frame is padded.
  data = FitBuffer(data, static_cast<uint64_t>(w) * h * b / 8, length);

  uint32_t written = 0;
  if (audio_started && video_queue.empty()) {
    Launch();
    if (video_pipe && !Terminate) written = WriteOnce(fileno(video_pipe), data, length);
  }
  if (Terminate) {
    std::free(data);
    return;
  }
  if (written < length) {
    video_queue.push_back({length, written, data});
    video_pending += length - written;
  } else {
    std::free(data);
  }
  CheckFlushing();
}

void NormalAVI::AudioPtr(uint32_t r, uint32_t bi, uint32_t ch, unsigned char* data,
                         uint32_t nsamples) {
  if (Terminate) {
    std::free(data);
    return;
  }
  SigpipeIgnored guard;
  if (!audio_started) {
    audio_started = true;
    rate = r;
    chans = ch;
    bits = bi;
  }
  CheckFlushing();

  const uint32_t length = (bits / 8) * chans * nsamples;
  // The stream keeps the first block's format; a block declared smaller
  // under its own format is padded rather than read past its end.
  data = FitBuffer(data, static_cast<uint64_t>(bi / 8) * ch * nsamples, length);

  uint32_t written = 0;
  if (video_started && audio_queue.empty() && audio_fifo && !Terminate)
    written = WriteOnce(fileno(audio_fifo), data, length);
  if (Terminate) {
    std::free(data);
    return;
  }
  if (written < length) {
    audio_queue.push_back({length, written, data});
    audio_pending += length - written;
  } else {
    std::free(data);
  }
  CheckFlushing();
}

void NormalAVI::LeaveToOwner() {
  // The streams stay allocated (this copy is never destroyed); only this
  // process's descriptors go, so that the command's input still ends when the
  // owner closes it.
  if (video_pipe) close(fileno(video_pipe));
  if (audio_fifo) close(fileno(audio_fifo));
  Terminate = true;
}

NormalAVI::~NormalAVI() {
  {
    SigpipeIgnored guard;
    while (video_pending != 0 && audio_pending != 0 && !Terminate) CheckFlushing();
    // What is left sits in one queue only (the command was reading the
    // other stream). End the other stream so that the command stops
    // waiting for it, then hand over the rest; dropping it would cut the
    // end off the recording.
    if (video_pipe && audio_fifo && !Terminate) {
      if (video_pending != 0) {
        std::fclose(audio_fifo);
        audio_fifo = nullptr;
        DrainAtEnd(video_pipe, video_queue, video_pending);
      } else if (audio_pending != 0) {
        // The pipe stays owned by the popen stream (pclose below waits for
        // the command); putting /dev/null in place of its descriptor ends
        // the command's input now.
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
          dup2(null_fd, fileno(video_pipe));
          close(null_fd);
        }
        DrainAtEnd(audio_fifo, audio_queue, audio_pending);
      }
    }
  }
  if (audio_fifo) std::fclose(audio_fifo);
  if (video_pipe) pclose(video_pipe);
  unlink(AUDIO_FN.c_str());
  DiscardQueues();
}

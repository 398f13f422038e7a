// ZMBV_MKV: producer and encoder halves, the fork tree and the pipe protocol,
// track setup, queues and timestamps.
#include "capture/zmbv_mkv.h"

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

#include "capture/message_loop.h"
#include "capture/writer_status.h"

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

// slackwell is looked for beside the running executable first, so that a
// build tree works without an install; otherwise execlp searches PATH.
std::string SlackwellPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string dir(self);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string candidate = dir.substr(0, slash) + "/slackwell";
      // A folder of that name (a build tree has one) is not the program.
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return "slackwell";
}

// Writes one piece completely. A broken pipe does not kill the producer: the
// signal is held back, EPIPE is reported once and the writer stops sending.
bool WriteAll(int fd, const void* data, size_t size, bool* broken) {
  if (*broken) return false;
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) {
      int err = errno;
      perror("write");
      if (w < 0 && err == EPIPE) {
        // Swallow the pending SIGPIPE before the mask is restored.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        *broken = true;
        std::fprintf(stderr, "tarnwick: the encoder process is gone; no more frames are sent\n");
        ReportWriterFailure(1);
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

// Sends one message: the tag byte and four fields (one write), then the
// payload. A message never goes out without its whole payload: when the
// payload cannot be written after the header went out, the stream is ended
// here, so that the encoder process drops the unfinished message and closes
// the file with everything before it, instead of reading what follows as payload.
void SendMessage(int* fd, char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                 const unsigned char* payload, uint32_t n, bool* broken) {
  if (*fd < 0) return;
  unsigned char head[17];
  head[0] = static_cast<unsigned char>(tag);
  const uint32_t fields[4] = {f1, f2, f3, f4};
  std::memcpy(head + 1, fields, sizeof fields);
  if (WriteAll(*fd, head, sizeof head, broken) && WriteAll(*fd, payload, n, broken)) return;
  if (!*broken) {
    std::fprintf(stderr, "tarnwick: a message could not be sent whole; the recording ends here\n");
    *broken = true;
    ReportWriterFailure(1);
  }
  close(*fd);
  *fd = -1;
}

// The encoder process ended: a failure unless it finished after the quit message.
void ReportEncoderExit(int status, bool expected) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tarnwick: the encoder process failed (status %d)\n",
                 WEXITSTATUS(status));
    ReportWriterFailure(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "tarnwick: the encoder process was killed by signal %d\n",
                 WTERMSIG(status));
    ReportWriterFailure(128 + WTERMSIG(status));
  } else if (!expected) {
    std::fprintf(stderr, "tarnwick: the encoder process ended early\n");
    ReportWriterFailure(1);
  }
}

void ReportCall(const char* text, int result, bool* failed) {
  if (result == 0) return;
  std::fprintf(stderr, "%s failed: %d\n", text, result);
  *failed = true;
}

}  // namespace

ZMBV_MKV::ZMBV_MKV() {
  // Exec status pipe: the slackwell grandchild writes errno into it when it
  // cannot be started; a successful exec closes it (close-on-exec).
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    perror("pipe");
    broken = true;
    ReportWriterFailure(1);
    return;
  }
  int a[2];
  if (pipe(a) != 0) {
    perror("pipe");
    close(status_pipe[0]);
    close(status_pipe[1]);
    broken = true;
    ReportWriterFailure(1);
    return;
  }
  EnlargePipe(a[1]);
  std::string slackwell = SlackwellPath();
  fflush(nullptr);  // nothing buffered in stdio may be written twice by the children
  pid_t first = fork();
  if (first < 0) {
    perror("fork");
    close(a[0]);
    close(a[1]);
    close(status_pipe[0]);
    close(status_pipe[1]);
    broken = true;
    ReportWriterFailure(1);
    return;
  }
  if (first != 0) {
    // Producer.
    close(a[0]);
    close(status_pipe[1]);
    fds[1] = a[1];
    // Programs the host starts must not hold the pipe open: the encoder
    // finishes the file when the producer's end closes.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pid = first;
    int err = 0;
    ssize_t r;
    do {
      r = read(status_pipe[0], &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (r == ssize_t(sizeof err)) {
      std::fprintf(stderr, "tarnwick: cannot start slackwell (%s): %s\n", slackwell.c_str(),
                   std::strerror(err));
      broken = true;
      ReportWriterFailure(1);
    }
    return;
  }

  // Child.
  close(a[1]);
  if (pipe(fds) != 0) {
    perror("pipe");
    _exit(1);
  }
  EnlargePipe(fds[1]);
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
    close(fds[1]);
    pid = 0;
    WaitEvents();
  }

  // Grandchild: becomes slackwell, reading pipe A and writing pipe B.
  close(status_pipe[0]);
  close(fds[0]);
  if (fds[1] == 0) fds[1] = dup(0);
  if (a[0] != 0) {
    dup2(a[0], 0);
    close(a[0]);
  }
  if (fds[1] != 1) {
    dup2(fds[1], 1);
    close(fds[1]);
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

ZMBV_MKV::~ZMBV_MKV() {
  if (pid == 0) return;  // the encoder process never gets here (it ends in _exit)
  if (fds[1] >= 0) {
    WriteAll(fds[1], "Q", 1, &broken);
    close(fds[1]);
    fds[1] = -1;
  }
  if (reaped) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid) ReportEncoderExit(status, true);
}

void ZMBV_MKV::LeaveToOwner() {
  if (fds[1] >= 0) close(fds[1]);
  fds[1] = -1;
  reaped = true;  // not this process's child
}

bool ZMBV_MKV::CheckEncoder() {
  if (pid == 0 || reaped) return !reaped;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return true;
  reaped = true;
  broken = true;
  ReportEncoderExit(status, false);
  return false;
}

void ZMBV_MKV::VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed_value,
                        unsigned char* data) {
  if (pid != 0) {
    // Producer half: serialize the frame into pipe A.
    const uint32_t bpp = INPUT_BPP;
    SendMessage(&fds[1], 'V', width, height, fps_fixed_value, bpp, data,
                width * height * ((bpp + 7) / 8), &broken);
    std::free(data);
    return;
  }

  // Encoder half.
  last_fps_fixed = fps_fixed_value;
  if (!video_ready) {
    video_setup.video.pixelWidth = width;
    video_setup.video.pixelHeight = height;
    video_setup.video.displayWidth = width;
    video_setup.video.displayHeight = height;
    video_setup.video.aspectRatioType = 2;
    video_ready = true;
    mkt_v = mk_createTrack(mkw, &video_setup);
    format = ZMBV_Codec::BPPFormat(int(INPUT_BPP));
    vid_buf.assign(size_t(ZMBV_Codec::NeededSize(int(width), int(height), zmbv_fmt_32bpp)), 0);
    if (!zmbv.SetupCompress(int(width), int(height))) {
      std::fprintf(stderr, "%s failed: %d\n", "!zmbv.SetupCompress(w,h)", 1);
    }
    std::fprintf(stderr, "Begins %u x %u video, bpp %u, zmbv format %u\n", width, height,
                 INPUT_BPP, unsigned(format));
    if (audio_ready || no_audio) WriteHeader();
  }
  Compressed c = CompressZMBV(data, width, height, fps_fixed_value);
  if (!header_written) {
    video_queue.emplace_back(c.keyframe, std::vector<unsigned char>(vid_buf.begin(),
                                                                    vid_buf.begin() + c.size));
    return;
  }
  FlushVideoQueue(fps_fixed_value);
  WriteVideoBlock(c.keyframe, vid_buf.data(), c.size, fps_fixed_value);
}

void ZMBV_MKV::AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                        uint32_t nsamples) {
  if (pid != 0) {
    // Producer half: serialize the block into pipe A.
    // The audio message carries nsamples before chans.
    SendMessage(&fds[1], 'A', rate, bits, nsamples, chans, data, (bits / 8) * nsamples * chans,
                &broken);
    std::free(data);
    return;
  }

  // Encoder half.
  const uint64_t bytes = uint64_t(bits / 8) * nsamples * chans;
  if (!audio_ready) {
    if (rate == 0 || bits / 8 == 0 || chans == 0) {
      // A run without audio sends empty blocks at rate 0 (or in a format that
      // holds no sample at all). They must not create a track that can never
      // be filled; instead the header goes out with the video track alone, so
      // video frames are not held back waiting for audio.
      if (!no_audio && !header_written) {
        no_audio = true;
        if (video_ready) {
          WriteHeader();
          FlushVideoQueue(last_fps_fixed);
        }
      }
      return;
    }
    if (header_written) {
      if (!audio_dropped_note) {
        std::fprintf(stderr, "tarnwick: audio arrived after the file was started without an "
                             "audio track; it is dropped\n");
        audio_dropped_note = true;
      }
      return;
    }
    audio_setup.audio.samplingFrequency = float(rate);
    audio_setup.audio.channels = chans;
    audio_setup.audio.bitDepth = bits;
    std::fprintf(stderr, "Begins %u Hz audio\n", rate);
    audio_ready = true;
    mkt_a = mk_createTrack(mkw, &audio_setup);
    if (video_ready) WriteHeader();
  }
  if (!header_written) {
    if (bytes > 0) audio_queue.emplace_back(data, data + bytes);
    return;
  }
  FlushAudioQueue(rate, bits, chans);
  if (bytes > 0) WriteAudioBlock(data, bytes, nsamples, rate);
}

void ZMBV_MKV::WriteHeader() {
  if (header_written) return;
  header_written = true;
  int r = mk_writeHeader(mkw, "tarnwick");
  ReportCall("mk_writeHeader(mkw, \"tarnwick\")", r, &write_failed);
}

void ZMBV_MKV::FlushVideoQueue(uint32_t fps_fixed_value) {
  while (!video_queue.empty()) {
    auto& front = video_queue.front();
    WriteVideoBlock(front.first, front.second.data(), front.second.size(), fps_fixed_value);
    video_queue.pop_front();
  }
}

void ZMBV_MKV::FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans) {
  const uint64_t frame_bytes = uint64_t(chans) * bits / 8;
  while (!audio_queue.empty()) {
    auto& block = audio_queue.front();
    const uint64_t samples = frame_bytes ? block.size() / frame_bytes : 0;
    WriteAudioBlock(block.data(), block.size(), samples, rate);
    audio_queue.pop_front();
  }
}

void ZMBV_MKV::WriteVideoBlock(bool keyframe, const unsigned char* bytes, size_t length,
                               uint32_t fps_fixed_value) {
  if (length == 0) {
    // The codec could not take this frame (already reported): nothing is
    // stored, but the frame keeps its place in time.
    ++frames_written;
    return;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  const uint64_t n = frames_written;
  // n frame periods in nanoseconds: 10^9 * 2^24 / fps_fixed per frame.
  uint64_t timestamp = 0;
  if (fps_fixed_value != 0) {
    timestamp = uint64_t(static_cast<long double>(n) * (1.6777216e16L / fps_fixed_value));
  }
  ReportCall("mk_startFrame(mkw, mkt_v)", mk_startFrame(mkw, mkt_v), &write_failed);
  ReportCall("mk_addFrameData(mkw, mkt_v, d,bytes)",
             mk_addFrameData(mkw, mkt_v, bytes, unsigned(length)), &write_failed);
  ReportCall("mk_setFrameFlags(mkw, mkt_v, time, is_keyframe, 0)",
             mk_setFrameFlags(mkw, mkt_v, timestamp, keyframe ? 1 : 0, 0), &write_failed);
  ReportCall("mk_flushFrame(mkw, mkt_v)", mk_flushFrame(mkw, mkt_v), &write_failed);
  frames_written = n + 1;
  const long double elapsed =
      (static_cast<long double>(now.tv_sec) * 1e9L + now.tv_usec * 1000.0L) -
      (static_cast<long double>(start_time.tv_sec) * 1e9L + start_time.tv_usec * 1000.0L);
  const long double speed = elapsed / static_cast<long double>(timestamp);
  std::fprintf(stderr, "VideoPos %g; Average speed: %g s realtime per 1s of video\n",
               double(timestamp * 1e-9L), double(speed));
}

void ZMBV_MKV::WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples,
                               uint32_t rate) {
  const uint64_t p = audio_pos;
  // A zero rate gives no usable time; such blocks are timed at 0.
  uint64_t timestamp = 0;
  if (rate != 0) timestamp = uint64_t(static_cast<long double>(p) * (1e9L / rate));
  ReportCall("mk_startFrame(mkw, mkt_a)", mk_startFrame(mkw, mkt_a), &write_failed);
  ReportCall("mk_addFrameData(mkw, mkt_a, d, bytes)",
             mk_addFrameData(mkw, mkt_a, bytes, unsigned(length)), &write_failed);
  ReportCall("mk_setFrameFlags(mkw, mkt_a, time, true, 0)",
             mk_setFrameFlags(mkw, mkt_a, timestamp, 1, 0), &write_failed);
  ReportCall("mk_flushFrame(mkw, mkt_a)", mk_flushFrame(mkw, mkt_a), &write_failed);
  audio_pos = p + samples;
  std::fprintf(stderr, "AudioPos %g\n", double(timestamp * 1e-9L));
}

void ZMBV_MKV::WaitEvents() {
  // The output is opened before the descriptors are closed, so that
  // "/dev/stdout" (the default) still reaches the producer's standard output.
  const char* name = MKV_OUTPUT_PATH.c_str();
  int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    perror(name);
    _exit(1);
  }
  CloseAllExcept(0, getdtablesize(), {2, fds[0], out});
  if (nice(-20) == -1) {
    // Ignored: only privileged users may raise the priority.
  }
  char path[64];
  std::snprintf(path, sizeof path, "/dev/fd/%d", out);
  bool ok = BeginEncoding(*this, path, name);
  if (ok) {
    close(out);  // the writer holds its own descriptor now
    FdByteSource source(fds[0]);
    RunMessageLoop(*this, source);
    ok = EndEncoding(*this);
  }
  close(fds[0]);
  _exit(ok ? 0 : 1);
}

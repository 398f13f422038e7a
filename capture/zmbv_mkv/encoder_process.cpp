// The encoder process: its output file and descriptors, slackwell's end, and the encoding of
// the message stream.
#include "capture/zmbv_mkv/encoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/zmbv_mkv/descriptors.h"
#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "capture/zmbv_mkv/file_frames.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/output_file.h"

StreamResult EncodeStream(int in_fd, int out_fd, const char* name, const EncoderSettings& settings,
                          FrameRing* ring, int input_fd, const char* input_name) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/fd/%d", out_fd);
  // On the heap, as the writer it was part of: the codec and palette state are large.
  auto encoder = std::make_unique<MkvEncoder>();
  StreamResult result;
  result.begun = encoder->Begin(path, name, settings);
  if (result.begun) {
    // A stop signal ends the reading at once; what was read is finished as a file.
    FdByteSource source(in_fd, WaitReadableOrStop);
    source.SetIdle([&encoder] { return encoder->WriteFinishedBlocks(); },
                   encoder->FinishedBlocksFd(), WaitReadableOrWake);
    std::unique_ptr<InputFileFrames> files;
    if (input_fd >= 0) files = std::make_unique<InputFileFrames>(input_fd, input_name);
    RunMessageLoop(*encoder, source, ring, settings.repeats, files.get());
    files.reset();  // the last frame unmapped before the file is finished
    result.complete = encoder->End();
    CloseFrameStats();
    result.has_video = encoder->has_video();
  }
  close(in_fd);
  return result;
}

namespace {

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

}  // namespace

void RunEncoderProcess(int in_fd, pid_t slackwell_pid, FrameRing* ring, const EncoderJob& job) {
  // Its own name, so that tools (ps, pkill, a service manager's log) tell it from the producer.
  NameThisProcess("tarnwick-encoder");
  InstallEncoderStopHandlers();
  EncoderShared* shared = CurrentEncoderShared();
  // The output is opened before the descriptors are closed, so that
  // "/dev/stdout" (the default) still reaches the producer's standard output.
  OutputFile out;
  bool opened = job.output != nullptr;
  const char* name = job.output ? job.output->name.c_str() : job.output_name;
  if (job.output) {
    out = *job.output;  // opened by the producer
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
      std::fprintf(stderr, "tarnwick: %s: %s\n", name, std::strerror(errno));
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
  const int stats_fd = job.interface && FrameStatsFile() ? fileno(FrameStatsFile()) : -1;
  CloseAllExcept(0, getdtablesize(), {2, in_fd, out.fd, stats_fd, job.input_fd});
  if (nice(-20) == -1) {
    // Ignored: only privileged users may raise the priority.
  }
  const StreamResult r =
      EncodeStream(in_fd, out.fd, name, *job.settings, ring, job.input_fd, job.input_name);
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

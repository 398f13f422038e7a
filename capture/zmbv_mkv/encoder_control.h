// What the producer and its encoder process share besides the pipe: a page of
// memory mapped before the fork (the frames the encoder has written, the stop the
// producer asks for), and the encoder process's own stop signals.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

// One page shared by the producer and its encoder process. Each field has one writer.
struct EncoderShared {
  std::atomic<uint64_t> frames_written{0};  // encoder: video blocks in the file so far
  std::atomic<int> producer_stop{0};        // producer: the stop signal it got (0: none)
  std::atomic<int> output_open{0};          // encoder: 1 once the output is open
  // Encoder: 1 once it has said why the file is not complete (the output took no more), so
  // that the producer does not say it failed as if for no reason.
  std::atomic<int> failure_said{0};
  // Encoder: the temporary file it writes (empty when the output is written directly), set
  // before output_open.
  char part_path[3072] = {};
};

// Maps a fresh shared page; null when the system refuses (the writer then works without it).
EncoderShared* MapEncoderShared();
// Unmaps a page of MapEncoderShared (null is ignored).
void UnmapEncoderShared(EncoderShared* shared);

// In the encoder process: the shared page of its writer (null when there is none).
void SetEncoderShared(EncoderShared* shared);
EncoderShared* CurrentEncoderShared();

// Names this process `name`: its command name (comm, which the system cuts to 15
// characters) and the command line that ps and pgrep -f show (as far as the
// original command line's room allows).
void NameThisProcess(const char* name);

// In the encoder process: SIGTERM, SIGINT and SIGHUP are recorded instead of ending the
// process (those ignored at start stay ignored), and held back except while the process
// waits for input or for its output to open; SIGXFSZ is ignored, so a file-size limit is a
// failed write that the writer ends the file at. Call before any thread starts.
void InstallEncoderStopHandlers();
// Blocks the encoder process's stop signals and puts them in *held: from the fork on, so that a
// stop sent before InstallEncoderStopHandlers waits for it instead of ending the process.
void HoldStopSignals(sigset_t* held);
// The stop signal the encoder process got, or 0.
int EncoderStopSignal();
// True once the encoder process got a stop signal: it reads no more and finishes the file.
bool StopRequested();
// Waits until `fd` can be read (or has ended) with the stop signals let in; false when a
// stop signal came first. True at once when the handlers are not installed.
bool WaitReadableOrStop(int fd);
// Waits until `fd` can be read (or has ended), `wake_fd` can be read (-1: none) or `timeout_ms`
// passed (-1: no limit), with the stop signals let in: 1 for `fd`, 2 for the wakeup or the
// time, 0 when a stop signal came first (also one that was pending before the call).
int WaitReadableOrWake(int fd, int wake_fd, int timeout_ms);
// Sleeps up to `ms` milliseconds with the stop signals let in; false when a stop signal came.
bool PauseOrStop(int ms);
// Records `sig` as if it had arrived (0 clears it); for tests.
void SetEncoderStopForTesting(int sig);

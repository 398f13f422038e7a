// Writer that feeds an external command-line encoder (normally mencoder):
// raw video into the command's standard input, raw audio into a FIFO at
// AUDIO_FN, both without blocking, multiplexed with poll.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "capture/writer/avi.h"

// Poll time-out in milliseconds, shared by every NormalAVI of the process;
// moves between 250 and 8000 as streams turn out writable or not.
extern int32_t PollTimeout;

// How long the launch step waits for the started command to open the audio
// FIFO for reading before it gives up (milliseconds).
extern int32_t FifoOpenWaitMs;

// How much data (in milliseconds of the stream) may stay queued on one
// stream while the other has nothing queued, before the host is held back.
extern int32_t MaxBacklogMs;
// The most bytes one stream may hold queued that way, whatever its rate.
extern int64_t MaxBacklogBytes;

// One buffer handed over by VideoPtr/AudioPtr, partly written; owns `data`.
struct PendingChunk {
  uint32_t length;      // bytes in the buffer
  uint32_t sent;        // bytes already written
  unsigned char* data;  // malloc'd buffer, released with free() once written
};

class NormalAVI : public AVI {
 public:
  // Nothing is started until both a video frame and an audio block arrived.
  NormalAVI() = default;
  // Flushes, closes both streams, waits for the command, removes the FIFO.
  ~NormalAVI() override;
  // In a forked copy of the process that opened the writer: closes this process's
  // descriptors of both streams without writing; the owner keeps feeding the command.
  void LeaveToOwner();
  // Queues or writes one audio block into the FIFO; takes over `data`.
  void AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                uint32_t nsamples) override;
  // Queues or writes one frame into the command's input; takes over `data`.
  void VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed, unsigned char* data) override;

  // The command line to start, built from VIDEO_CMD and the stream settings;
  // also prints it on standard error.
  std::string GetMEncoderCommand() const;
  // Writes queued data until both queues are empty, Terminate is set, or one
  // queue is empty and the other holds no more than MaxBacklogMs (before both
  // streams are open: one pass only).
  void CheckFlushing();

  NormalAVI(const NormalAVI&) = delete;
  NormalAVI& operator=(const NormalAVI&) = delete;

  // State is public so that tests can observe the queues.
  FILE* video_pipe = nullptr;  // popen'd command, its standard input
  FILE* audio_fifo = nullptr;  // FIFO at AUDIO_FN
  bool video_started = false;
  uint32_t width = 0, height = 0, fps_fixed = 0;
  std::deque<PendingChunk> video_queue;
  uint32_t video_pending = 0;
  bool audio_started = false;
  uint32_t rate = 0, chans = 0, bits = 0;
  std::deque<PendingChunk> audio_queue;
  uint32_t audio_pending = 0;

 private:
  // Creates the FIFO, starts the command and opens the FIFO, each only when
  // not done yet. On failure sets Terminate and releases the queues.
  void Launch();
  // Writes the oldest chunk of `queue` once into `stream`; true on progress.
  bool WriteChunk(FILE* stream, std::deque<PendingChunk>& queue, uint32_t& pending);
  // Opens AUDIO_FN for writing without blocking, waiting a bounded time for
  // the command to open it for reading.
  bool OpenFifo();
  void DiscardQueues();
  // Bytes of MaxBacklogMs on the video or audio stream.
  uint64_t BacklogBound(bool video) const;
  // One queue is empty and the other is within its backlog bound.
  bool MayLeaveQueued() const;
  // Writes all of `queue` at close, after the other stream has ended.
  void DrainAtEnd(FILE* stream, std::deque<PendingChunk>& queue, uint32_t& pending);
};

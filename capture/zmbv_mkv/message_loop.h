// The encoder process's side of the pipe protocol: reading messages from a
// byte source and handing each whole message to a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class FrameRing;
class InputFileFrames;

// What the messages are handed to.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // A whole video message: the frame's size, rate, bpp code and its bytes (valid during the
  // call only).
  virtual void OnVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                       const unsigned char* data) = 0;
  // A whole audio message: nsamples interleaved sample frames.
  virtual void OnAudio(uint32_t rate, uint32_t bits, uint32_t chans, uint32_t nsamples,
                       const unsigned char* data) = 0;
  // Just before each OnVideo: the bytes of the frames the producer has put into the ring
  // behind this one, and the ring's size (both 0 without a ring: nothing is known of what waits).
  virtual void OnInputBacklog(uint64_t bytes_behind, uint64_t ring_bytes) {
    (void)bytes_behind;
    (void)ring_bytes;
  }
  // False when the handler cannot go on: the loop ends before the next message.
  virtual bool WantsMore() const { return true; }
};

// A source of protocol bytes: a pipe descriptor, or a memory buffer in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; returns the count, 0 at the end of the stream, -1 on error (errno
  // set).
  virtual long ReadSome(void* buf, size_t size) = 0;
};

// Buffered reads from a descriptor, retrying on EINTR and EAGAIN. With `wait`, each read
// first waits through it; a false from it ends the stream there.
class FdByteSource : public ByteSource {
 public:
  // Waits for the input `fd`, for `wake_fd` or for `timeout_ms` (-1: no limit): 1 for the
  // input (or its end), 2 for the wakeup or the time, 0 for a stop (the stream ends).
  using IdleWait = int (*)(int fd, int wake_fd, int timeout_ms);

  explicit FdByteSource(int fd, bool (*wait)(int fd) = nullptr) : fd_(fd), wait_(wait) {}
  long ReadSome(void* buf, size_t size) override;
  // While no byte has arrived, `idle` is called, and again each time `wake_fd` becomes
  // readable, until it returns false (nothing left for it to do) or input comes; then reads
  // wait as before. The encoder writes there what its workers have finished, and they make
  // `wake_fd` readable when they finish a frame, so a pause of the input holds no finished
  // frame back. Without a `wake_fd` (-1) `idle` is called every 20 ms instead. `idle_wait`
  // (null: a plain poll) is the wait, so that the encoder's stop signals end it.
  void SetIdle(std::function<bool()> idle, int wake_fd, IdleWait idle_wait = nullptr) {
    idle_ = std::move(idle);
    wake_fd_ = wake_fd;
    idle_wait_ = idle_wait;
  }

 private:
  int fd_;
  bool (*wait_)(int fd);
  std::function<bool()> idle_;
  int wake_fd_ = -1;
  IdleWait idle_wait_ = nullptr;
};

// Reads a whole byte buffer.
class MemoryByteSource : public ByteSource {
 public:
  MemoryByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long ReadSome(void* buf, size_t size) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Largest payload a message may announce; anything above cannot come from a
// valid producer (frames are limited to 2^31 bytes) and ends the stream.
constexpr uint64_t kMaxMessagePayload = 0x7FFFFFFFu;

// Runs the message loop until a quit byte or the end of the stream; returns
// true when the stream ended cleanly (quit, or end between messages). With a
// ring, video messages may name their frame's place in it ('R': the four
// fields of 'V', then the frame's 8-byte position); each such frame is
// released once the handler has had it. Without one, or for a position the
// ring does not hold, such a message ends the stream. A repeat message ('D' and
// four fields, the first a count, no payload) hands the latest frame on that many
// times more (nothing before the first frame); a frame from the ring is kept for it
// only with `keep_latest` (a copy in this process, so the ring is released at once).
// With `files`, a video message may instead name its frame's place in the input file ('F': the
// four fields, the 8-byte position of the room it takes in the ring, whose bytes stay unused,
// then the frame's 8-byte offset in the file); the ring's room keeps the producer's lead within
// the ring's bound as for frames in the ring. A frame the input no longer holds is dropped.
bool RunMessageLoop(MessageHandler& handler, ByteSource& source, FrameRing* ring = nullptr,
                    bool keep_latest = false, InputFileFrames* files = nullptr);

// The encoder process's message loop: the pipe protocol and nothing else.
#include "capture/zmbv_mkv/message_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/zmbv_mkv/file_frames.h"
#include "capture/zmbv_mkv/frame_ring.h"

namespace {

// FdByteSource's idle wait without stop signals: input (or its end) 1, wakeup or time 2.
int PlainIdleWait(int fd, int wake_fd, int timeout_ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int r = poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  return r != 0 && (r < 0 || p[0].revents != 0) ? 1 : 2;
}

// How often the idle work is looked at when nothing wakes it.
constexpr int kIdleLookMs = 20;

}  // namespace

long FdByteSource::ReadSome(void* buf, size_t size) {
  if (idle_) {
    const IdleWait wait = idle_wait_ ? idle_wait_ : PlainIdleWait;
    while (idle_()) {
      const int woke = wait(fd_, wake_fd_, wake_fd_ >= 0 ? -1 : kIdleLookMs);
      if (woke == 0) return 0;  // a stop: the stream ends here
      if (woke == 1) break;     // input or its end: read as before
    }
  }
  if (wait_ && !wait_(fd_)) return 0;
  for (;;) {
    ssize_t r = read(fd_, buf, size);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return long(r);
  }
}

long MemoryByteSource::ReadSome(void* buf, size_t size) {
  size_t n = size_ - pos_ < size ? size_ - pos_ : size;
  std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return long(n);
}

namespace {

// Buffers the source so that small fields cost no system call each.
class Reader {
 public:
  explicit Reader(ByteSource& src) : src_(src), buf_(1 << 20) {}

  // Reads exactly `size` bytes; false (after perror("read")) when the stream
  // ends or fails first.
  bool ReadAll(void* out, size_t size) {
    char* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
      if (pos_ == len_) {
        // Payloads are read straight into their destination (no copy through
        // the buffer); only small pieces, such as the fields, are buffered.
        if (size - done >= kDirectRead) {
          long r = src_.ReadSome(p + done, size - done);
          if (r <= 0) return Fail(r);
          done += size_t(r);
          continue;
        }
        long r = src_.ReadSome(buf_.data(), buf_.size());
        if (r <= 0) return Fail(r);
        pos_ = 0;
        len_ = size_t(r);
      }
      size_t n = len_ - pos_ < size - done ? len_ - pos_ : size - done;
      std::memcpy(p + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return true;
  }

 private:
  // The end of the stream is no error in itself (the loop says what it cut
  // short); a failed read is reported with the system's text.
  bool Fail(long r) {
    if (r < 0) perror("read");
    return false;
  }

  static constexpr size_t kDirectRead = size_t(64) << 10;

  ByteSource& src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Payloads are read (and their buffer grown) this many bytes at a time.
constexpr size_t kPayloadStep = size_t(16) << 20;

}  // namespace

bool RunMessageLoop(MessageHandler& handler, ByteSource& source, FrameRing* ring, bool keep_latest,
                    InputFileFrames* files) {
  Reader in(source);
  // Fields keep the previous message's value when their read fails.
  uint32_t f1 = 0, f2 = 0, f3 = 0, f4 = 0;
  // Video and audio payloads have buffers of their own, so that the latest frame is still
  // there for a repeat message; with the fields it came with.
  std::vector<unsigned char> video_payload, audio_payload;
  bool have_frame = false;
  uint32_t frame_fields[4] = {0, 0, 0, 0};
  while (handler.WantsMore()) {
    unsigned char tag = 'Q';
    if (!in.ReadAll(&tag, 1)) tag = 'Q';
    if (tag == 'Q') break;
    if (tag != 'V' && tag != 'A' && tag != 'R' && tag != 'D' && tag != 'F') {
      std::fprintf(stderr, "Unknown data in pipe: %c (%02X)\n", tag, unsigned(tag));
      continue;
    }
    bool fields_ok = in.ReadAll(&f1, 4);
    fields_ok = in.ReadAll(&f2, 4) && fields_ok;
    fields_ok = in.ReadAll(&f3, 4) && fields_ok;
    fields_ok = in.ReadAll(&f4, 4) && fields_ok;
    if (tag == 'D') {
      // The previous frame f1 times more; nothing follows the fields.
      if (!fields_ok) {
        std::fprintf(stderr, "tarnwick: the stream ended inside a repeat message; it is dropped\n");
        break;
      }
      if (!have_frame && f1 > 0)
        std::fprintf(stderr, "tarnwick: a repeat with no frame kept to repeat is dropped\n");
      for (uint32_t i = 0; i < f1 && have_frame && handler.WantsMore(); ++i)
        handler.OnVideo(frame_fields[0], frame_fields[1], frame_fields[2], frame_fields[3],
                        video_payload.data());
      continue;
    }
    std::vector<unsigned char>& payload = tag == 'V' ? video_payload : audio_payload;
    uint64_t n;
    if (tag == 'V' || tag == 'R' || tag == 'F') {
      n = uint64_t(f1) * f2 * ((uint64_t(f4) + 7) / 8);
    } else {
      n = uint64_t(f2 / 8) * f3 * f4;
    }
    // The producer computes sizes in 32 bits; a size that does not fit cannot
    // come from a valid stream, and nothing after it can be trusted.
    if (n > kMaxMessagePayload) {
      std::fprintf(stderr, "tarnwick: message of %llu bytes refused; stream abandoned\n",
                   static_cast<unsigned long long>(n));
      return false;
    }
    if (tag == 'R' || tag == 'F') {
      // The frame is in the ring already, or in the input file; the message carries its
      // position (and its offset in the file).
      uint64_t place[2] = {0, 0};
      const size_t place_bytes = tag == 'F' ? sizeof place : sizeof place[0];
      if (!fields_ok || !in.ReadAll(place, place_bytes)) {
        std::fprintf(stderr, "tarnwick: the stream ended inside a video message; it is dropped\n");
        break;
      }
      const uint64_t position = place[0];
      const unsigned char* frame = ring ? ring->Frame(position, size_t(n)) : nullptr;
      if (tag == 'F' && frame) frame = files ? files->Map(place[1], size_t(n)) : nullptr;
      if (tag == 'F' && !frame && files && ring->Frame(position, size_t(n))) {
        // The input was cut before this frame: it is dropped, the ring's room given back.
        ring->Release(position + n);
        have_frame = false;
        continue;
      }
      if (!frame) {
        std::fprintf(stderr,
                     "tarnwick: video frame at %llu not in the shared ring; stream "
                     "abandoned\n",
                     static_cast<unsigned long long>(position));
        return false;
      }
      // Published only grows, so what it shows beyond this frame is waiting, whatever the
      // producer does meanwhile.
      handler.OnInputBacklog(ring->Published() - (position + n), ring->Capacity());
      if (keep_latest) {
        // Kept for a repeat message; the ring has its place back before the frame is encoded.
        video_payload.assign(frame, frame + n);
        if (files) files->Done();
        ring->Release(position + n);
        have_frame = true;
        const uint32_t fields[4] = {f1, f2, f3, f4};
        std::memcpy(frame_fields, fields, sizeof fields);
        handler.OnVideo(f1, f2, f3, f4, video_payload.data());
        continue;
      }
      have_frame = false;  // released below: nothing to repeat
      handler.OnVideo(f1, f2, f3, f4, frame);
      if (tag == 'F') files->Done();
      ring->Release(position + n);
      continue;
    }
    // The buffer grows with the bytes that actually arrive, so a corrupt size
    // field cannot make the loop allocate more than the stream holds. It keeps
    // its size from message to message: every byte a message uses is read
    // into it before use, so it need not be cleared each time.
    bool complete = true;
    for (size_t got = 0; got < n;) {
      const size_t step = n - got < kPayloadStep ? size_t(n - got) : kPayloadStep;
      if (payload.size() < got + step) payload.resize(got + step);
      if (!in.ReadAll(payload.data() + got, step)) {
        complete = false;
        break;
      }
      got += step;
    }
    if (!fields_ok || !complete) {
      // The stream ended inside this message (the producer died while sending
      // it, or the handler was told to stop): it was never read whole, so it is not written.
      if (handler.WantsMore())
        std::fprintf(stderr, "tarnwick: the stream ended inside a %s message; it is dropped\n",
                     tag == 'V' ? "video" : "audio");
      break;
    }
    if (tag == 'V') {
      have_frame = true;
      frame_fields[0] = f1;
      frame_fields[1] = f2;
      frame_fields[2] = f3;
      frame_fields[3] = f4;
      handler.OnInputBacklog(0, 0);
      handler.OnVideo(f1, f2, f3, f4, payload.data());
    } else {
      handler.OnAudio(f1, f2, f4, f3, payload.data());
    }
  }
  return true;
}

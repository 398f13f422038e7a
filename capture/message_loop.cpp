// The encoder process's message loop and the start and end of an encoding.
#include "capture/message_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/zmbv_mkv.h"

long FdByteSource::ReadSome(void* buf, size_t size) {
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
  bool Fail(long r) {
    if (r == 0) errno = 0;
    perror("read");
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

bool AcceptedVideoBpp(uint32_t bpp) {
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

bool BeginEncoding(ZMBV_MKV& w, const char* path, const char* display_name) {
  std::memset(w.previous_palette, 0, sizeof w.previous_palette);
  std::memset(w.pal.slot_age, 0, sizeof w.pal.slot_age);
  w.pal.palette_mode = PALETTE_AUTOMATIC;

  std::memset(&w.video_setup, 0, sizeof w.video_setup);
  w.video_setup.trackUID = 0;
  w.video_setup.trackType = 1;
  w.video_setup.flagEnabled = 1;
  w.video_setup.flagDefault = 1;
  w.video_setup.defaultDuration = 166392660;
  w.video_setup.codecID = "V_MS/VFW/FOURCC";
  std::memset(w.bitmap_header, 0, sizeof w.bitmap_header);
  std::memcpy(w.bitmap_header + 16, "ZMBV", 4);
  w.video_setup.codecPrivate = w.bitmap_header;
  w.video_setup.codecPrivateSize = 40;
  w.video_setup.codecName = "ZMBV";

  std::memset(&w.audio_setup, 0, sizeof w.audio_setup);
  w.audio_setup.trackType = 2;
  w.audio_setup.flagEnabled = 1;
  w.audio_setup.flagDefault = 1;
  w.audio_setup.codecID = "A_PCM/INT/LIT";

  w.audio_pos = 0;
  w.frames_written = 0;
  gettimeofday(&w.start_time, nullptr);
  w.mkw = mk_createWriter(path, 1000000, 1);
  if (!w.mkw) {
    std::fprintf(stderr, "tarnwick: cannot create the Matroska file %s\n", display_name);
    return false;
  }
  std::fprintf(stderr, "pid %d, mkv writer initialized: %p [%s]\n", int(getpid()),
               static_cast<void*>(w.mkw), display_name);
  return true;
}

bool RunMessageLoop(ZMBV_MKV& w, ByteSource& source) {
  Reader in(source);
  // Fields keep the previous message's value when their read fails.
  uint32_t f1 = 0, f2 = 0, f3 = 0, f4 = 0;
  std::vector<unsigned char> payload;
  Terminate = false;
  while (!Terminate) {
    unsigned char tag = 'Q';
    if (!in.ReadAll(&tag, 1)) tag = 'Q';
    if (tag == 'Q') {
      Terminate = true;
      break;
    }
    if (tag != 'V' && tag != 'A') {
      std::fprintf(stderr, "Unknown data in pipe: %c (%02X)\n", tag, unsigned(tag));
      continue;
    }
    bool fields_ok = in.ReadAll(&f1, 4);
    fields_ok = in.ReadAll(&f2, 4) && fields_ok;
    fields_ok = in.ReadAll(&f3, 4) && fields_ok;
    fields_ok = in.ReadAll(&f4, 4) && fields_ok;
    uint64_t n;
    if (tag == 'V') {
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
      // it): it was never sent whole, so it is not written.
      Terminate = true;
      break;
    }
    if (tag == 'V') {
      if (!AcceptedVideoBpp(f4)) {
        std::fprintf(stderr, "tarnwick: video frame with bpp %u refused\n", f4);
        continue;
      }
      if (w.video_ready && (f1 != w.video_setup.video.pixelWidth ||
                            f2 != w.video_setup.video.pixelHeight)) {
        std::fprintf(stderr, "tarnwick: frame of %u x %u refused: the file's frames are %u x %u\n",
                     f1, f2, unsigned(w.video_setup.video.pixelWidth),
                     unsigned(w.video_setup.video.pixelHeight));
        continue;
      }
      if (f1 == 0 || f2 == 0) {
        std::fprintf(stderr, "tarnwick: empty video frame (%u x %u) refused\n", f1, f2);
        continue;
      }
      if (!ZMBV_Codec::SizeFits(f1, f2)) {
        std::fprintf(stderr, "tarnwick: frame of %u x %u refused: the codec cannot hold that size\n",
                     f1, f2);
        continue;
      }
      INPUT_BPP = f4;
      w.VideoPtr(f1, f2, f3, payload.data());
    } else {
      w.AudioPtr(f1, f2, f4, payload.data(), f3);
    }
  }
  return true;
}

bool EndEncoding(ZMBV_MKV& w) {
  // Nothing that arrived is left behind: a file that only ever received one
  // kind still gets its header, and frames queued before the header (the
  // other kind's first message came last) are written after it.
  if (!w.header_written && (w.video_ready || w.audio_ready)) w.WriteHeader();
  if (w.header_written) {
    w.FlushVideoQueue(w.last_fps_fixed);
    if (!w.audio_queue.empty()) {
      w.FlushAudioQueue(uint32_t(w.audio_setup.audio.samplingFrequency),
                        w.audio_setup.audio.bitDepth, w.audio_setup.audio.channels);
    }
  }
  std::fprintf(stderr, "Closing MKV file\n");
  int r = mk_close(w.mkw);
  w.mkw = nullptr;
  if (r != 0) {
    std::fprintf(stderr, "%s failed: %d\n", "mk_close(mkw)", r);
    return false;
  }
  return !w.write_failed;
}

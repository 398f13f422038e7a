// The inputs of a run: reading two inputs at once, and the NUT, y4m and WAV readers.
#include "frontend/inputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "frontend/options.h"
#include "frontend/settings.h"
#include "frontend/stop_signals.h"
#include "input/nut/nut.h"
#include "input/wav/wav.h"
#include "input/y4m/y4m.h"

namespace {

// One input and the bytes read from it ahead of their use.
struct Channel {
  FILE* file = nullptr;
  int fd = -1;
  std::string name;
  // Pipes, FIFOs and devices are read when poll says so and may be read ahead; regular files
  // (and a test's streams without a descriptor) are read when their bytes are wanted.
  bool streaming = false;
  bool eof = false;
  int error = 0;  // errno of a failed read
  size_t bound = 64 * 1024;
  uint64_t offset = 0;  // stream offset of data()
  std::unique_ptr<uint8_t[]> mem;
  size_t cap = 0, begin = 0, end = 0;

  size_t size() const { return end - begin; }
  // Never null (memcmp and the parsers take no null pointer, even for no bytes).
  const uint8_t* data() const {
    static const uint8_t kNone = 0;
    return mem ? mem.get() + begin : &kNone;
  }
  bool done() const { return eof || error != 0; }
  void Drop(size_t n) {
    begin += n;
    offset += n;
    if (begin == end) begin = end = 0;
  }
  // Room for `n` more bytes at mem + end.
  void Reserve(size_t n) {
    if (cap - end >= n) return;
    if (begin > 0) {
      std::memmove(mem.get(), mem.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (cap - end >= n) return;
    size_t want = std::max(cap * 2, end + n);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
    if (end) std::memcpy(bigger.get(), mem.get(), end);
    mem = std::move(bigger);
    cap = want;
  }
  // One read of at most n bytes into dst; the number read (0 for none now, the end, an error).
  size_t ReadOnce(uint8_t* dst, size_t n) {
    if (n == 0) return 0;
    if (fd < 0) {
      const size_t r = std::fread(dst, 1, n, file);
      if (r < n) {
        if (std::ferror(file)) {
          if (errno != EINTR && errno != EAGAIN) error = errno ? errno : EIO;
          std::clearerr(file);
        } else if (std::feof(file)) {
          eof = true;
        }
      }
      return r;
    }
    const ssize_t r = read(fd, dst, n);
    if (r > 0) return size_t(r);
    if (r == 0) {
      eof = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
    }
    return 0;
  }
  // Reads what is ready now into the buffer, up to `limit` bytes held.
  void ReadAhead(size_t limit) {
    if (size() >= limit) return;
    size_t room = limit - size();
    int ready = 0;
    if (ioctl(fd, FIONREAD, &ready) == 0 && ready > 0) room = std::min(room, size_t(ready));
    room = std::min(room, size_t(8) << 20);
    Reserve(room);
    end += ReadOnce(mem.get() + end, room);
  }
};

bool IsStreaming(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

// A queued NUT frame.
struct Packet {
  uint64_t at = 0;  // stream offset of the frame
  int64_t pts = 0;
  std::vector<uint8_t> bytes;
  size_t used = 0;  // audio: bytes already taken
};

std::string Fraction(uint64_t n, uint64_t d) { return std::to_string(n) + "/" + std::to_string(d); }

// round(a * b / c) for non-negative c, in 128 bits.
int64_t MulDivRound(__int128 a, __int128 b, __int128 c) {
  const __int128 num = a * b;
  const __int128 q = num >= 0 ? (2 * num + c) / (2 * c) : -((-2 * num + c) / (2 * c));
  return int64_t(std::clamp(q, __int128(INT64_MIN), __int128(INT64_MAX)));
}

}  // namespace

struct InputReaders::State {
  Channel video, audio;
  bool read_audio = true;
  enum class VideoKind { kRaw, kY4m, kNut } video_kind = VideoKind::kRaw;
  enum class AudioKind { kRaw, kWav, kNut } audio_kind = AudioKind::kRaw;
  bool video_ended = false, audio_ended = false;
  std::string video_error, audio_error;
  // y4m
  Y4mFormat y4m;
  std::vector<uint8_t> planes;
  // WAV
  WavFormat wav;
  uint64_t wav_left = 0;
  // NUT
  NutReader nut;
  bool nut_ended = false, nut_failed = false;
  std::string nut_error;
  int nut_video = -1, nut_audio = -1;
  std::deque<Packet> vq, aq;
  bool have_origin = false;
  int64_t origin_pts = 0;
  uint64_t fps_num = 0, fps_den = 0;  // the rate frames are placed at
  uint64_t next_index = 0;
  std::vector<uint8_t> last_frame;
  uint64_t repeated = 0, dropped = 0;
  int64_t next_sample = 0;
  uint32_t sample_frame_bytes = 0;
  long double horizon = -1e30L;  // seconds: the latest time a NUT frame was read at
  std::chrono::steady_clock::time_point stalled_since{};
  bool stall_told = false;
  std::function<bool()> still_wanted;  // asked after an idle second of waiting

  Channel& Other(Channel& c) { return &c == &video ? audio : video; }
  std::string At(const Channel& c, uint64_t offset, const std::string& what) const {
    return "tarnwick: " + c.name + ": byte " + std::to_string(offset) + ": " + what;
  }

  // Waits for the wanted channel (a streaming one) and reads both as data arrives: the wanted
  // one into `direct` (n bytes at most) when given, else into its buffer up to `want` bytes
  // (with `exact`, no more; else as far as its bound).
  // Returns the bytes read into `direct`; false in *stopped when a stop signal came.
  size_t Service(Channel& c, uint8_t* direct, size_t n, size_t want, bool* stopped,
                 bool exact = false) {
    struct pollfd fds[2];
    Channel* chs[2];
    unsigned k = 0;
    for (Channel* ch : {&video, &audio}) {
      if (!ch->streaming || ch->done() || (ch == &audio && !read_audio)) continue;
      if (ch != &c && ch->size() >= ch->bound) continue;
      fds[k] = {ch->fd, POLLIN, 0};
      chs[k++] = ch;
    }
    if (k == 0) return 0;
    const int r = WaitForInputs(fds, k, 1000);
    if (r < 0 || (r == 0 && still_wanted && !still_wanted())) {
      *stopped = true;
      return 0;
    }
    NoteStall(c, r == 0);
    size_t got = 0;
    for (unsigned i = 0; i < k; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Channel* ch = chs[i];
      if (ch == &c && direct) {
        got = ch->ReadOnce(direct, n);
      } else {
        ch->ReadAhead(ch != &c ? ch->bound : exact ? want : std::max(ch->bound, want));
      }
    }
    return got;
  }

  // Says once when the run waits on one input while the other has filled its buffer: a
  // producer that writes one stream far ahead of the other cannot be served in bounded memory.
  void NoteStall(Channel& c, bool idle) {
    Channel& o = Other(c);
    const bool full = o.streaming && !o.done() && o.size() >= o.bound;
    if (!idle || !full) {
      stalled_since = {};
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stalled_since == std::chrono::steady_clock::time_point{}) stalled_since = now;
    if (!stall_told && now - stalled_since > std::chrono::seconds(5)) {
      stall_told = true;
      std::fprintf(stderr,
                   "tarnwick: waiting for %s while %s is %zu bytes ahead (as far as it may be "
                   "read ahead): write the two inputs in step\n",
                   c.name.c_str(), o.name.c_str(), o.size());
    }
  }

  // Reads n bytes into dst: the buffered ones, then from the input. Fewer at its end, on an
  // error or a stop signal.
  size_t Read(Channel& c, uint8_t* dst, size_t n) {
    const size_t buffered = std::min(n, c.size());
    if (buffered) std::memcpy(dst, c.data(), buffered);
    c.Drop(buffered);
    size_t got = buffered;
    bool stopped = false;
    while (got < n && !c.done() && !stopped) {
      if (c.streaming) {
        got += Service(c, dst + got, n - got, 0, &stopped);
      } else {
        if (TakePendingStop()) break;
        got += c.ReadOnce(dst + got, n - got);
      }
    }
    c.offset += got - buffered;
    return got;
  }

  // Waits until the channel holds `n` bytes, or it ends or fails, or a stop signal comes.
  // With `exact`, no more than that is read from it (a frame's header line, so that the frame
  // after it is read straight into its place instead of through this buffer).
  bool Fill(Channel& c, size_t n, bool exact = false) {
    bool stopped = false;
    while (c.size() < n && !c.done() && !stopped) {
      if (c.streaming) {
        Service(c, nullptr, 0, n, &stopped, exact);
      } else {
        if (TakePendingStop()) return false;
        const size_t want = exact ? n - c.size() : std::max(n - c.size(), size_t(1) << 20);
        c.Reserve(want);
        c.end += c.ReadOnce(c.mem.get() + c.end, want);
      }
    }
    return c.size() >= n;
  }

  // ---- detection and headers ----

  // The format by the first bytes: reads until they match a signature or cannot.
  std::string Sniff(Channel& c, bool audio_side) {
    struct Sig {
      const char* name;
      const char* bytes;
      size_t size;
    };
    const Sig video_sigs[] = {{"nut", "nut/multimedia container", 25}, {"y4m", "YUV4MPEG2 ", 10}};
    const Sig audio_sigs[] = {{"wav", "RIFF", 4}};
    const Sig* sigs = audio_side ? audio_sigs : video_sigs;
    const size_t count = audio_side ? 1 : 2;
    for (size_t have = 1;; ++have) {
      Fill(c, have);
      if (StopSignal()) return "raw";
      const size_t n = std::min(have, c.size());
      bool open = false;
      for (size_t i = 0; i < count; ++i) {
        const size_t cmp = std::min(n, sigs[i].size);
        if (std::memcmp(c.data(), sigs[i].bytes, cmp) != 0) continue;
        if (cmp == sigs[i].size) {
          // "RIFF" is every RIFF file; a WAVE one says so at byte 8.
          if (audio_side && (!Fill(c, 12) || !LooksLikeWav(c.data(), c.size()))) return "raw";
          return sigs[i].name;
        }
        open = true;
      }
      if (!open || c.size() < have) return "raw";
    }
  }

  ExitStatus Refuse(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }

  // An option given on the command line that must agree with a header's value.
  ExitStatus Agree(const char* long_name, const char* option, uint64_t given, uint64_t header,
                   const std::string& input, const std::string& what) {
    if (!OptionGiven(long_name) || given == header) return std::nullopt;
    return Refuse("tarnwick: " + std::string(option) + " " + std::to_string(given) +
                  " disagrees with " + input + ", whose header says " + what);
  }

  ExitStatus VideoSettings(uint32_t w, uint32_t h, uint32_t bpp, const std::string& layout) {
    const std::string& n = video.name;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (auto e = Agree("width", "-x", ORIGWIDTH, w, n, size)) return e;
    if (auto e = Agree("height", "-y", ORIGHEIGHT, h, n, size)) return e;
    if (auto e = Agree("bpp", "-b", IN_BPP, bpp, n, layout + " (-b " + std::to_string(bpp) + ")"))
      return e;
    ORIGWIDTH = w;
    ORIGHEIGHT = h;
    IN_BPP = bpp;
    return std::nullopt;
  }

  ExitStatus RateSettings(uint64_t num, uint64_t den) {
    std::string given;
    if (!TakeSourceRateFromInput(num, den, &given))
      return Refuse("tarnwick: --fps " + given + " disagrees with " + video.name +
                    ", whose header says " + Fraction(num, den) + " frames per second");
    return std::nullopt;
  }

  ExitStatus AudioSettings(const std::string& input, uint64_t rate, uint64_t channels,
                           uint64_t bits) {
    const std::string what = std::to_string(rate) + " Hz, " + std::to_string(channels) +
                             (channels == 1 ? " channel, " : " channels, ") + std::to_string(bits) +
                             " bits";
    if (auto e = Agree("rate", "-r", RATE, rate, input, what)) return e;
    if (auto e = Agree("channels", "-c", CHANNELS, channels, input, what)) return e;
    if (auto e = Agree("bits", "-s", BITS, bits, input, what)) return e;
    RATE = uint32_t(rate);
    CHANNELS = uint32_t(channels);
    BITS = uint32_t(bits);
    return std::nullopt;
  }

  // Reads the channel until `parse` (given the bytes held and whether they are all there is)
  // is done; kDone or kError as its status enum names them. False in *read when it failed (the
  // message printed) or a stop signal came first.
  template <class Status, class Parse>
  ExitStatus ReadHeader(Channel& c, Parse parse, bool* read) {
    *read = false;
    std::string error;
    uint64_t at = 0;
    for (size_t want = 64;; want *= 2) {
      Fill(c, want);
      if (StopSignal()) return std::nullopt;
      const Status st = parse(c.data(), c.size(), c.done(), &error, &at);
      if (st == Status::kError) return Refuse(At(c, at, error));
      if (st == Status::kDone) break;
    }
    *read = true;
    return std::nullopt;
  }

  ExitStatus ReadY4mHeader() {
    bool read = false;
    auto parse = [this](const uint8_t* d, size_t n, bool end, std::string* e, uint64_t* at) {
      return ParseY4mHeader(d, n, end, &y4m, e, at);
    };
    if (auto e = ReadHeader<Y4mStatus>(video, parse, &read); e || !read) return e;
    video.Drop(y4m.header_bytes);
    video_kind = VideoKind::kY4m;
    if (auto e = VideoSettings(y4m.width, y4m.height, y4m.chroma422 ? 17 : 12,
                               y4m.chroma422 ? "C422" : "C420"))
      return e;
    if (y4m.rate_num) return RateSettings(y4m.rate_num, y4m.rate_den);
    return std::nullopt;
  }

  ExitStatus ReadWavHeader() {
    bool read = false;
    auto parse = [this](const uint8_t* d, size_t n, bool end, std::string* e, uint64_t* at) {
      return ParseWavHeader(d, n, end, &wav, e, at);
    };
    if (auto e = ReadHeader<WavStatus>(audio, parse, &read); e || !read) return e;
    audio.Drop(size_t(wav.data_offset));
    audio_kind = AudioKind::kWav;
    wav_left = wav.data_size;
    return AudioSettings(audio.name, wav.rate, wav.channels, wav.bits);
  }

  // Queues a frame of the video or audio stream read (false for other streams).
  bool Queue(const NutFrame& f) {
    const int stream = int(f.stream);
    if (stream != nut_video && (stream != nut_audio || !read_audio)) return false;
    Packet p;
    p.at = f.offset;
    p.pts = f.pts;
    p.bytes.reserve(f.prefix_size + f.size);
    p.bytes.insert(p.bytes.end(), f.prefix, f.prefix + f.prefix_size);
    p.bytes.insert(p.bytes.end(), f.data, f.data + f.size);
    const NutStream& s = nut.streams()[size_t(stream)];
    horizon =
        std::max(horizon, static_cast<long double>(f.pts) * s.time_base_num / s.time_base_den);
    if (stream == nut_video) {
      if (!have_origin) {
        have_origin = true;
        origin_pts = f.pts;
      }
      vq.push_back(std::move(p));
    } else {
      aq.push_back(std::move(p));
    }
    return true;
  }

  // Reads the next NUT frame into its queue; false at the end, on damage or a stop signal.
  bool DemuxOne() {
    if (nut_ended || nut_failed) return false;
    for (;;) {
      NutFrame f;
      size_t used = 0;
      const NutStatus st = nut.Next(video.data(), video.size(), video.done(), &used, &f);
      if (st == NutStatus::kFrame) {
        const bool wanted = Queue(f);
        video.Drop(used);
        if (!wanted) continue;
        return true;
      }
      video.Drop(used);
      if (st == NutStatus::kEnd) {
        nut_ended = true;
        return false;
      }
      if (st == NutStatus::kError) {
        nut_failed = true;
        nut_error = At(video, nut.error_offset(), nut.error());
        if (video.error) nut_error = "tarnwick: " + video.name + ": " + std::strerror(video.error);
        return false;
      }
      // More bytes: at least one more than now.
      if (!Fill(video, video.size() + 1) && !video.done()) return false;  // stopped
    }
  }

  // The first video and the first audio stream are the ones read.
  void ChooseStreams() {
    const auto& streams = nut.streams();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].stream_class == 0 && nut_video < 0) nut_video = int(i);
      if (streams[i].stream_class == 1 && nut_audio < 0) nut_audio = int(i);
    }
  }

  ExitStatus ReadNutHeader() {
    video_kind = VideoKind::kNut;
    // Up to the first frame, which comes after every stream header (and is queued).
    NutFrame first;
    bool have_first = false;
    while (!have_first && !nut_ended && !StopSignal()) {
      size_t used = 0;
      const NutStatus st = nut.Next(video.data(), video.size(), video.done(), &used, &first);
      if (st == NutStatus::kError) return Refuse(At(video, nut.error_offset(), nut.error()));
      if (st == NutStatus::kEnd) nut_ended = true;
      if (st == NutStatus::kNeedMore) {
        video.Drop(used);
        Fill(video, video.size() + 1);
        continue;
      }
      if (st == NutStatus::kFrame) {
        have_first = true;
        ChooseStreams();
        Queue(first);  // before the bytes it points into are dropped
      }
      video.Drop(used);
    }
    if (StopSignal()) return std::nullopt;
    if (!have_first) ChooseStreams();
    const auto& streams = nut.streams();
    if (nut_video < 0) return Refuse("tarnwick: " + video.name + ": no video stream");
    const NutStream& v = streams[size_t(nut_video)];
    // The codec tags of raw video: four bytes each ("BGR\0" holds a zero byte).
    const struct {
      char fourcc[5];
      uint32_t bpp;
      const char* name;
    } layouts[] = {{"RGB\x0F", 15, "rgb555le"}, {"RGB\x10", 16, "rgb565le"},
                   {"BGR\x18", 24, "bgr24"},    {"BGR\0", 32, "bgr0"},
                   {"BGRA", 32, "bgra"},        {"I420", 12, "yuv420p"},
                   {"YUY2", 17, "yuyv422"}};
    uint32_t bpp = 0;
    const char* layout = nullptr;
    for (const auto& l : layouts) {
      if (v.fourcc == std::string(l.fourcc, 4)) {
        bpp = l.bpp;
        layout = l.name;
      }
    }
    if (!bpp)
      return Refuse("tarnwick: " + video.name + ": video stream " + std::to_string(nut_video) +
                    " has codec " + NutFourccName(v.fourcc) +
                    "; only raw video in rgb555le, rgb565le, bgr24, bgr0, bgra, yuv420p or "
                    "yuyv422 is read");
    if (v.width == 0 || v.height == 0 || v.width > 0xFFFFFFFFu || v.height > 0xFFFFFFFFu)
      return Refuse("tarnwick: " + video.name + ": a video stream of " + std::to_string(v.width) +
                    "x" + std::to_string(v.height));
    if (auto e = VideoSettings(uint32_t(v.width), uint32_t(v.height), bpp, layout)) return e;
    if (nut_audio >= 0) {
      if (OptionGiven("audio"))
        return Refuse("tarnwick: " + video.name + " carries audio; -I " + AudioInputFileName +
                      " would be a second audio input");
      const NutStream& a = streams[size_t(nut_audio)];
      const struct {
        const char* fourcc;
        uint32_t bits;
      } pcm[] = {{"PUD\x08", 8}, {"PSD\x10", 16}, {"PSD\x18", 24}, {"PSD\x20", 32}};
      uint32_t bits = 0;
      for (const auto& p : pcm)
        if (a.fourcc == std::string(p.fourcc, 4)) bits = p.bits;
      if (!bits)
        return Refuse("tarnwick: " + video.name + ": audio stream " + std::to_string(nut_audio) +
                      " has codec " + NutFourccName(a.fourcc) +
                      "; only PCM u8, s16le, s24le or s32le is read");
      if (a.sample_rate_den == 0 || a.sample_rate_num % a.sample_rate_den != 0 ||
          a.sample_rate_num / a.sample_rate_den == 0 ||
          a.sample_rate_num / a.sample_rate_den > 0xFFFFFFFFu || a.channels == 0 ||
          a.channels > 0xFFFF)
        return Refuse("tarnwick: " + video.name + ": audio of " +
                      Fraction(a.sample_rate_num, a.sample_rate_den) + " Hz and " +
                      std::to_string(a.channels) + " channels");
      if (auto e =
              AudioSettings(video.name, a.sample_rate_num / a.sample_rate_den, a.channels, bits))
        return e;
      audio_kind = AudioKind::kNut;
      read_audio = true;
      AudioInVideoInput = true;
    }
    return NutRate(v);
  }

  // The rate the frames are placed at: --fps, else what the stream says (a fixed rate, the
  // "r_frame_rate" a NUT writer leaves in its info), else the step between its first two frames.
  ExitStatus NutRate(const NutStream& v) {
    uint64_t num = 0, den = 0;
    if (v.fixed_fps) {
      num = v.time_base_den;
      den = v.time_base_num;
    } else if (!v.frame_rate_info.empty()) {
      const std::string& t = v.frame_rate_info;
      const size_t slash = t.find('/');
      char* e1 = nullptr;
      char* e2 = nullptr;
      const unsigned long long n = std::strtoull(t.c_str(), &e1, 10);
      const unsigned long long d =
          slash == t.npos ? 1 : std::strtoull(t.c_str() + slash + 1, &e2, 10);
      if (n && d && e1 == t.c_str() + (slash == t.npos ? t.size() : slash)) {
        num = n;
        den = d;
      }
    }
    if (num == 0 && !OptionGiven("fps")) {
      while (vq.size() < 2 && DemuxOne()) {
      }
      if (StopSignal()) return std::nullopt;
      if (vq.size() >= 2 && vq[1].pts > vq[0].pts) {
        num = v.time_base_den;
        den = v.time_base_num * uint64_t(vq[1].pts - vq[0].pts);
      }
    }
    if (num == 0 && !OptionGiven("fps"))
      return Refuse("tarnwick: " + video.name +
                    ": the stream does not say its frame rate: give --fps");
    if (num) {
      if (auto e = RateSettings(num, den)) return e;
    }
    return std::nullopt;
  }

  // ---- reading ----

  size_t ReadY4mFrame(unsigned char* dst, size_t n) {
    // The FRAME line.
    size_t length = 0;
    for (size_t want = 6;; want *= 2) {
      Fill(video, want, true);
      if (StopSignal()) return 0;
      if (video.size() == 0 && video.done()) {
        video_ended = video.eof;
        return 0;
      }
      std::string error;
      uint64_t at = 0;
      const Y4mStatus st =
          ParseY4mFrameHeader(video.data(), video.size(), video.done(), &length, &error, &at);
      if (st == Y4mStatus::kError) {
        video_error = At(video, video.offset + at, error);
        return 0;
      }
      if (st == Y4mStatus::kDone) break;
    }
    video.Drop(length);
    if (!y4m.chroma422) return ReadVideoBytes(dst, n);
    planes.resize(size_t(Y4mFrameBytes(y4m)));
    const size_t got = ReadVideoBytes(planes.data(), planes.size());
    if (got < planes.size()) std::memset(planes.data() + got, 0, planes.size() - got);
    Y4m422ToYuy2(planes.data(), y4m.width, y4m.height, dst);
    return got == planes.size() ? n : size_t(uint64_t(got) * n / planes.size());
  }

  size_t ReadVideoBytes(unsigned char* dst, size_t n) {
    const size_t got = Read(video, dst, n);
    if (got < n && video.eof) video_ended = true;
    if (got < n && video.error)
      video_error = "tarnwick: " + video.name + ": " + std::strerror(video.error);
    return got;
  }

  // The frame index of a NUT timestamp at the placing rate.
  int64_t FrameIndex(int64_t pts) const {
    const NutStream& v = nut.streams()[size_t(nut_video)];
    return MulDivRound(__int128(pts - origin_pts) * v.time_base_num, fps_num,
                       __int128(v.time_base_den) * fps_den);
  }

  size_t ReadNutFrame(unsigned char* dst, size_t n) {
    for (;;) {
      if (!vq.empty()) {
        Packet& p = vq.front();
        const int64_t index = FrameIndex(p.pts);
        if (index < int64_t(next_index)) {  // a timestamp at or before one already placed
          ++dropped;
          vq.pop_front();
          continue;
        }
        if (index > int64_t(next_index) && !last_frame.empty()) {
          if (uint64_t(index) - next_index >
              3600 * (fps_num / std::max<uint64_t>(fps_den, 1) + 1)) {
            video_error = At(video, p.at,
                             "the video timestamps jump " +
                                 std::to_string(uint64_t(index) - next_index) + " frames ahead");
            return 0;
          }
          std::memcpy(dst, last_frame.data(), n);
          ++repeated;
          ++next_index;
          return n;
        }
        if (p.bytes.size() != n) {
          video_error = At(video, p.at,
                           "a video frame of " + std::to_string(p.bytes.size()) +
                               " bytes where the stream's " + std::to_string(ORIGWIDTH) + "x" +
                               std::to_string(ORIGHEIGHT) + " layout takes " + std::to_string(n) +
                               " (the size or layout changed); the frames before it are kept");
          return 0;
        }
        std::memcpy(dst, p.bytes.data(), n);
        last_frame.swap(p.bytes);
        vq.pop_front();
        next_index = uint64_t(index) + 1;
        return n;
      }
      if (nut_failed) {
        video_error = nut_error;
        return 0;
      }
      if (nut_ended) {
        video_ended = true;
        return 0;
      }
      if (!DemuxOne() && StopSignal()) return 0;
    }
  }

  int64_t SampleOf(const Packet& p) const {
    const NutStream& a = nut.streams()[size_t(nut_audio)];
    const NutStream& v = nut.streams()[size_t(nut_video)];
    const int64_t start = MulDivRound(__int128(p.pts) * a.time_base_num, RATE, a.time_base_den);
    const int64_t origin =
        MulDivRound(__int128(origin_pts) * v.time_base_num, RATE, v.time_base_den);
    return start - origin + int64_t(p.used / sample_frame_bytes);
  }

  size_t ReadNutAudio(unsigned char* dst, size_t n) {
    sample_frame_bytes = std::max<uint32_t>(1, CHANNELS * BITS / 8);
    const uint8_t silence = BITS == 8 ? 0x80 : 0;
    size_t got = 0;
    while (got < n) {
      if (!aq.empty() && have_origin) {
        Packet& p = aq.front();
        const int64_t start = SampleOf(p);
        const size_t left = p.bytes.size() - p.used;
        if (left < sample_frame_bytes) {
          aq.pop_front();
          continue;
        }
        if (start > next_sample) {  // a gap before this packet: silence
          const size_t fill =
              size_t(std::min<int64_t>(start - next_sample, (n - got) / sample_frame_bytes));
          if (fill == 0) break;
          std::memset(dst + got, silence, fill * sample_frame_bytes);
          got += fill * sample_frame_bytes;
          next_sample += int64_t(fill);
          continue;
        }
        if (start < next_sample) {  // before the first frame, or over samples already placed
          const size_t skip =
              size_t(std::min<int64_t>(next_sample - start, left / sample_frame_bytes));
          p.used += skip * sample_frame_bytes;
          continue;
        }
        const size_t take = std::min(left / sample_frame_bytes * sample_frame_bytes, n - got);
        std::memcpy(dst + got, p.bytes.data() + p.used, take);
        p.used += take;
        got += take;
        next_sample += int64_t(take / sample_frame_bytes);
        if (take == 0) break;
        continue;
      }
      if (nut_failed) {
        audio_error = nut_error;
        break;
      }
      if (nut_ended) {
        audio_ended = true;
        break;
      }
      // Frames are stored in time order: when the stream has gone a second past the end of this
      // block with no audio for it, that audio is not coming, and the block is silence.
      if (have_origin) {
        const NutStream& v = nut.streams()[size_t(nut_video)];
        const long double origin =
            static_cast<long double>(origin_pts) * v.time_base_num / v.time_base_den;
        const long double block_end =
            origin +
            static_cast<long double>(next_sample + int64_t((n - got) / sample_frame_bytes)) / RATE;
        if (horizon > block_end + 1) {
          std::memset(dst + got, silence, n - got);
          next_sample += int64_t((n - got) / sample_frame_bytes);
          got = n;
          break;
        }
      }
      if (!DemuxOne() && StopSignal()) break;
    }
    return got;
  }

  size_t ReadAudioBytes(unsigned char* dst, size_t n) {
    size_t want = n;
    if (audio_kind == AudioKind::kWav && !wav.to_end)
      want = size_t(std::min<uint64_t>(n, wav_left));
    const size_t got = Read(audio, dst, want);
    if (audio_kind == AudioKind::kWav && !wav.to_end) {
      wav_left -= got;
      if (wav_left == 0 && got < n) audio_ended = true;  // the data chunk ends here
    }
    if (got < want && audio.eof) audio_ended = true;
    if (got < want && audio.error)
      audio_error = "tarnwick: " + audio.name + ": " + std::strerror(audio.error);
    return got;
  }
};

void InputReaders::SetIdleCheck(std::function<bool()> still_wanted) {
  s_->still_wanted = std::move(still_wanted);
}

InputReaders::InputReaders(FILE* video, FILE* audio, bool read_audio) : s_(new State) {
  for (auto [ch, f, name] : {std::tuple{&s_->video, video, &VideoInputFileName},
                             std::tuple{&s_->audio, audio, &AudioInputFileName}}) {
    ch->file = f;
    ch->fd = f ? fileno(f) : -1;
    ch->name = *name;
    ch->streaming = IsStreaming(ch->fd);
    if (ch->streaming) fcntl(ch->fd, F_SETFL, fcntl(ch->fd, F_GETFL) | O_NONBLOCK);
  }
  s_->read_audio = read_audio;
}

InputReaders::~InputReaders() = default;

ExitStatus InputReaders::ReadHeaders() {
  State& s = *s_;
  std::string vf = VideoInputFormat, af = AudioInputFormat;
  // A terminal gives no signature: waiting for one would only hang a run that lacks options.
  if (vf.empty() && s.video.fd >= 0 && isatty(s.video.fd)) vf = "raw";
  if (af.empty() && s.audio.fd >= 0 && isatty(s.audio.fd)) af = "raw";
  if (af.empty() && !s.read_audio) af = "raw";
  // Until the formats are known, either input may run far ahead of the one waited for.
  s.video.bound = s.audio.bound = 256u << 20;
  if (vf.empty()) vf = s.Sniff(s.video, false);
  if (af.empty()) af = s.Sniff(s.audio, true);
  if (StopSignal()) return std::nullopt;
  if (vf == "y4m") {
    if (auto e = s.ReadY4mHeader()) return e;
  } else if (vf == "nut") {
    if (auto e = s.ReadNutHeader()) return e;
  }
  if (af == "wav" && s.audio_kind != State::AudioKind::kNut) {
    if (auto e = s.ReadWavHeader()) return e;
  }
  return std::nullopt;
}

void InputReaders::SetBounds(uint64_t frame_bytes, uint64_t audio_bytes_per_frame,
                             long double fps) {
  State& s = *s_;
  constexpr long double kSeconds = 4;
  constexpr uint64_t kMaxVideoBytes = 256u << 20;
  const long double video = kSeconds * fps * frame_bytes;
  uint64_t vb = video > kMaxVideoBytes ? kMaxVideoBytes : uint64_t(video);
  vb = std::max<uint64_t>(vb, 2 * frame_bytes);
  s.video.bound = size_t(std::max<uint64_t>(vb, 1u << 16));
  const long double audio = kSeconds * fps * audio_bytes_per_frame;
  uint64_t ab = audio > (64u << 20) ? (64u << 20) : uint64_t(audio);
  ab = std::max<uint64_t>(ab, 2 * audio_bytes_per_frame);
  s.audio.bound = size_t(std::max<uint64_t>(ab, 1u << 16));
  if (s.video_kind == State::VideoKind::kNut) {
    s.fps_num = FPSHI;
    s.fps_den = FPSLO;
  }
}

size_t InputReaders::ReadVideo(unsigned char* dst, size_t n) {
  switch (s_->video_kind) {
    case State::VideoKind::kY4m: return s_->ReadY4mFrame(dst, n);
    case State::VideoKind::kNut: return s_->ReadNutFrame(dst, n);
    default: return s_->ReadVideoBytes(dst, n);
  }
}

int InputReaders::VideoFileDescriptor() const {
  const Channel& c = s_->video;
  if (s_->video_kind != State::VideoKind::kRaw || c.streaming || c.fd < 0) return -1;
  struct stat st;
  return fstat(c.fd, &st) == 0 && S_ISREG(st.st_mode) ? c.fd : -1;
}

bool InputReaders::VideoFrameInFile(size_t n, uint64_t* offset) {
  Channel& c = s_->video;
  if (s_->video_kind != State::VideoKind::kRaw || c.streaming || c.fd < 0 || c.size() != 0 ||
      c.done() || n == 0 || TakePendingStop())
    return false;
  const off_t at = lseek(c.fd, 0, SEEK_CUR);
  struct stat st;
  if (at < 0 || fstat(c.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) < uint64_t(at) + n)
    return false;
  if (lseek(c.fd, off_t(uint64_t(at) + n), SEEK_SET) < 0) return false;
  // Read ahead here, as a read would have: the encoder process then finds the frame's pages
  // in memory, and the disk is waited for by the reader of the input, beside the encoding.
  posix_fadvise(c.fd, at, off_t(n), POSIX_FADV_WILLNEED);
  c.offset += n;
  *offset = uint64_t(at);
  return true;
}

size_t InputReaders::ReadAudio(unsigned char* dst, size_t n) {
  // No audio input to read (no -I): it counts as ended, rather than waited for.
  if (!s_->read_audio) {
    s_->audio_ended = true;
    return 0;
  }
  if (s_->audio_kind == State::AudioKind::kNut) return s_->ReadNutAudio(dst, n);
  return s_->ReadAudioBytes(dst, n);
}

bool InputReaders::video_ended() const { return s_->video_ended; }
bool InputReaders::audio_ended() const { return s_->audio_ended; }
const std::string& InputReaders::video_error() const { return s_->video_error; }
const std::string& InputReaders::audio_error() const { return s_->audio_error; }

void InputReaders::PrintPlacement() const {
  if (s_->repeated == 0 && s_->dropped == 0) return;
  std::fprintf(stderr,
               "tarnwick: %s: %llu frame%s repeated where the timestamps skip, %llu dropped where "
               "they go back\n",
               s_->video.name.c_str(), static_cast<unsigned long long>(s_->repeated),
               s_->repeated == 1 ? "" : "s", static_cast<unsigned long long>(s_->dropped));
}

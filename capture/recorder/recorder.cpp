// The tw_recorder functions: each handle a recording of its own, with its own encoder
// process, built on the same writer as the capture interface. Nothing here is global.
#include <fcntl.h>
#include <tarnwick/recorder.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "capture/audio/audio_codec.h"
#include "capture/recorder/frame_copy.h"
#include "capture/writer/frame_rate.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"

namespace {

// The first version of the options ends with log_level; every later field lies beyond it.
constexpr size_t kFirstOptionsSize = offsetof(tw_recorder_options, log_level) + sizeof(int);

// Audio is sent in messages of at most this many bytes (one Matroska block each).
constexpr uint64_t kMaxAudioMessage = uint64_t(1) << 20;

void SetText(char* out, size_t size, const std::string& text) {
  if (!out || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Checks the options; empty when they can be recorded, else why not.
std::string Invalid(const tw_recorder_options& o) {
  if (o.fd < 0 && (!o.path || !*o.path)) return "no output: set path (or fd)";
  if (o.width == 0 || o.height == 0)
    return Format("frame size %u x %u: both must be at least 1", o.width, o.height);
  if (!FrameSizeSupported(o.width, o.height))
    return Format("frame size %u x %u is beyond what ZMBV can hold", o.width, o.height);
  if (!KnownHostPixels(o.pixel_format))
    return Format("pixel_format %d is not a TW_PIXEL_... value", o.pixel_format);
  if (o.fps_num == 0 || o.fps_den == 0)
    return Format("frame rate %u/%u: numerator and denominator must not be 0", o.fps_num,
                  o.fps_den);
  if (FixedPointRate(o.fps_num, o.fps_den) == 0)
    return Format("frame rate %u/%u is too slow (below 1/16777216 fps)", o.fps_num, o.fps_den);
  if (o.audio_rate != 0) {
    if (o.audio_channels < 1 || o.audio_channels > 8)
      return Format("audio_channels %u: 1 to 8", o.audio_channels);
    if (o.audio_bits != 8 && o.audio_bits != 16 && o.audio_bits != 24 && o.audio_bits != 32)
      return Format("audio_bits %u: 8, 16, 24 or 32", o.audio_bits);
    if (o.audio_rate > 1000000) return Format("audio_rate %u: at most 1000000", o.audio_rate);
  }
  if (o.lossless != 0 && o.lossless != 1) return Format("lossless %d: 0 or 1", o.lossless);
  if (o.quant < -1 || o.quant > 5) return Format("quant %d: -1 or 0 to 5", o.quant);
  if (o.effort != TW_EFFORT_AUTO && (o.effort < 0 || o.effort > 2))
    return Format("effort %d: 0, 1, 2 or TW_EFFORT_AUTO", o.effort);
  if (o.threads < 0 || o.threads > kMaxEncoderThreads)
    return Format("threads %d: 0 (one per core) to %d", o.threads, kMaxEncoderThreads);
  if (o.audio_codec != TW_AUDIO_PCM && o.audio_codec != TW_AUDIO_FLAC)
    return Format("audio_codec %d: TW_AUDIO_PCM or TW_AUDIO_FLAC", o.audio_codec);
  if (o.audio_codec == TW_AUDIO_FLAC && o.audio_rate != 0) {
    const std::string why = FlacUnsupportedReason(o.audio_rate, o.audio_bits, o.audio_channels);
    if (!why.empty()) return why;
  }
  if (o.log_level < TW_LOG_QUIET || o.log_level > TW_LOG_VERBOSE)
    return Format("log_level %d: TW_LOG_QUIET, TW_LOG_PROGRESS or TW_LOG_VERBOSE", o.log_level);
  if (o.keyint > kMaxKeyint) return Format("keyint %u: 0 or 1 to %u", o.keyint, kMaxKeyint);
  if ((o.aspect_w == 0) != (o.aspect_h == 0) || o.aspect_w > 65535 || o.aspect_h > 65535)
    return Format("aspect %u:%u: both 1 to 65535, or both 0", o.aspect_w, o.aspect_h);
  return "";
}

// The settings the encoder process of one recording works with: nothing from the process or
// its environment, only the options.
EncoderSettings SettingsOf(const tw_recorder_options& o) {
  EncoderSettings s;
  // Lossless is -q 0: never quantized, 24/32-bit frames stored as true colour.
  if (o.lossless || o.quant >= 0) ApplyQuantLevel(o.lossless ? 0 : o.quant, &s.quant);
  s.effort_auto = o.effort == TW_EFFORT_AUTO;
  s.effort = s.effort_auto ? 1 : o.effort;
  s.threads = o.threads;
  s.audio_codec = o.audio_codec == TW_AUDIO_FLAC ? AudioCodec::kFlac : AudioCodec::kPcm;
  s.log_level = o.log_level == TW_LOG_VERBOSE    ? LogLevel::kVerbose
                : o.log_level == TW_LOG_PROGRESS ? LogLevel::kProgress
                                                 : LogLevel::kQuiet;
  s.fps_num = o.fps_num;
  s.fps_den = o.fps_den;
  s.keyint = o.keyint;
  if (o.aspect_w != 0) {
    // In lowest terms, as the command line gives it.
    const unsigned g = std::gcd(o.aspect_w, o.aspect_h);
    s.aspect_w = o.aspect_w / g;
    s.aspect_h = o.aspect_h / g;
  }
  s.tracks_declared = true;
  s.repeats = true;
  s.audio_rate = o.audio_rate;
  s.audio_bits = o.audio_bits;
  s.audio_chans = o.audio_channels;
  return s;
}

}  // namespace

struct tw_recorder {
  tw_recorder_options options{};
  HostPixels pixels = HostPixels::kRgb24;
  uint32_t bpp = 24;
  uint32_t fps_fixed = 0;
  std::unique_ptr<ZMBV_MKV> writer;
  pid_t owner = 0;
  std::vector<unsigned char> frame, scratch;
  uint64_t frames = 0;         // frames recorded (repeats included)
  bool audio_started = false;  // a tw_recorder_audio call has come
  bool finished = false;
  int finish_result = 0;
  std::string error;

  int Fail(std::string why) {
    error = std::move(why);
    return -1;
  }
  // False (with the reason in `error`) when the handle can take no more.
  bool Usable() {
    if (finished) {
      error = "the recording is finished";
      return false;
    }
    if (owner != getpid()) {
      error = "the recording belongs to the process that opened it (this is a forked copy)";
      return false;
    }
    if (writer->Broken()) {
      error = writer->LastError();
      return false;
    }
    return true;
  }
  // Sends `samples` sample frames from `data` (silence when null), in messages of bounded size.
  bool SendAudio(const unsigned char* data, uint64_t samples) {
    const uint64_t frame_bytes = uint64_t(options.audio_channels) * (options.audio_bits / 8);
    const uint64_t step = kMaxAudioMessage / frame_bytes;
    std::vector<unsigned char> silence;
    while (samples > 0) {
      const uint64_t n = samples < step ? samples : step;
      const unsigned char* p = data;
      if (!p) {
        silence.assign(size_t(n * frame_bytes), options.audio_bits == 8 ? 128 : 0);
        p = silence.data();
      }
      if (!writer->SendAudio(options.audio_rate, options.audio_bits, options.audio_channels, p,
                             uint32_t(n)))
        return false;
      if (data) data += n * frame_bytes;
      samples -= n;
    }
    return true;
  }
};

extern "C" {

void tw_recorder_options_init_size(tw_recorder_options* o, size_t size) {
  if (!o) return;
  tw_recorder_options d;
  std::memset(&d, 0, sizeof d);
  d.fd = -1;
  d.pixel_format = TW_PIXEL_RGB24;
  d.fps_num = 60;
  d.fps_den = 1;
  d.lossless = 1;
  d.quant = -1;
  d.effort = 1;
  d.threads = 0;
  d.audio_codec = TW_AUDIO_PCM;
  d.log_level = TW_LOG_QUIET;
  // The host's struct may be older (smaller) than ours: write only what it has room for. A
  // size too small for the size field itself is left alone; open refuses what it cannot read.
  if (size < sizeof d.size) return;
  d.size = size;
  std::memcpy(o, &d, size < sizeof d ? size : sizeof d);
}

tw_recorder* tw_recorder_open(const tw_recorder_options* given, char* err, size_t errlen) {
  SetText(err, errlen, "");
  if (!given) {
    SetText(err, errlen, "no options given");
    return nullptr;
  }
  if (given->size < kFirstOptionsSize) {
    SetText(
        err, errlen,
        Format("options of %zu bytes: fill them with tw_recorder_options_init first", given->size));
    return nullptr;
  }
  if (given->size > sizeof(tw_recorder_options)) {
    SetText(err, errlen,
            Format("options of %zu bytes come from a newer tarnwick than this library (%s, %zu "
                   "bytes)",
                   given->size, TARNWICK_VERSION_STRING, sizeof(tw_recorder_options)));
    return nullptr;
  }
  // Fields beyond what the host knows keep their defaults.
  tw_recorder_options o;
  tw_recorder_options_init(&o);
  std::memcpy(&o, given, given->size);
  o.size = sizeof o;
  const std::string why = Invalid(o);
  if (!why.empty()) {
    SetText(err, errlen, why);
    return nullptr;
  }
  auto r = std::make_unique<tw_recorder>();
  r->options = o;
  r->options.path = nullptr;  // the host's string is not kept
  r->pixels = HostPixels(o.pixel_format);
  r->bpp = SentBpp(r->pixels);
  r->fps_fixed = FixedPointRate(o.fps_num, o.fps_den);
  r->owner = getpid();
  int out_fd = -1;
  if (o.fd >= 0) {
    // The encoder process writes a duplicate, so the host may close its own at once.
    out_fd = fcntl(o.fd, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0) {
      SetText(err, errlen, Format("descriptor %d: %s", o.fd, std::strerror(errno)));
      return nullptr;
    }
  }
  r->writer = std::make_unique<ZMBV_MKV>(SettingsOf(o), o.fd >= 0 ? "" : o.path, out_fd);
  if (out_fd >= 0) close(out_fd);
  if (r->writer->Broken()) {
    SetText(err, errlen, r->writer->LastError());
    r->writer->Finish();
    return nullptr;
  }
  return r.release();
}

int tw_recorder_video(tw_recorder* r, const void* data, ptrdiff_t pitch) {
  if (!r) return -1;
  if (!data) return r->Fail("frame refused: its buffer is NULL");
  const tw_recorder_options& o = r->options;
  const uint64_t row = HostRowBytes(r->pixels, o.width);
  if (pitch != 0 && uint64_t(pitch < 0 ? -pitch : pitch) < row)
    return r->Fail(Format("frame refused: pitch %td is less than a row (%llu bytes)", pitch,
                          static_cast<unsigned long long>(row)));
  if (pitch < 0 && r->pixels == HostPixels::kI420)
    return r->Fail("frame refused: I420 frames cannot be bottom-up (negative pitch)");
  if (!r->Usable()) return -1;
  CopyHostFrame(r->pixels, o.width, o.height, data, pitch, &r->frame, &r->scratch);
  if (!r->writer->SendVideo(o.width, o.height, r->fps_fixed, r->bpp, r->frame.data()))
    return r->Fail(r->writer->LastError());
  ++r->frames;
  return 0;
}

int tw_recorder_repeat(tw_recorder* r) {
  if (!r) return -1;
  if (r->frames == 0) return r->Fail("repeat refused: no frame has been recorded yet");
  if (!r->Usable()) return -1;
  if (!r->writer->SendRepeat()) return r->Fail(r->writer->LastError());
  ++r->frames;
  return 0;
}

int tw_recorder_audio(tw_recorder* r, const void* samples, size_t sample_frames) {
  if (!r) return -1;
  const tw_recorder_options& o = r->options;
  if (o.audio_rate == 0)
    return r->Fail("audio refused: the recording was opened without an audio track");
  if (sample_frames == 0) return 0;
  if (!samples) return r->Fail("audio refused: its buffer is NULL");
  if (!r->Usable()) return -1;
  if (!r->audio_started) {
    r->audio_started = true;
    // Audio that starts late belongs to the latest frame: what lies before is silence.
    if (r->frames > 1) {
      const unsigned __int128 t = (unsigned __int128)(r->frames - 1) * o.audio_rate * o.fps_den;
      if (!r->SendAudio(nullptr, uint64_t(t / o.fps_num))) return r->Fail(r->writer->LastError());
    }
  }
  if (!r->SendAudio(static_cast<const unsigned char*>(samples), sample_frames))
    return r->Fail(r->writer->LastError());
  return 0;
}

int tw_recorder_finish(tw_recorder* r) {
  if (!r) return -1;
  if (r->finished) return r->finish_result;
  r->finished = true;
  if (r->owner != getpid()) {
    // A forked copy: the recording is the parent's; only this copy's descriptor goes.
    r->writer->LeaveToOwner();
    r->finish_result = -1;
    r->error = "the recording belongs to the process that opened it (this is a forked copy)";
    return -1;
  }
  if (r->frames == 0) r->error = "no frame was recorded: a file without video is not kept";
  const bool complete = r->writer->Finish() && r->frames > 0;
  if (!complete && r->frames > 0) r->error = r->writer->LastError();
  r->finish_result = complete ? 0 : -1;
  return r->finish_result;
}

int tw_recorder_close(tw_recorder* r) {
  if (!r) return 0;
  const bool said = r->finished;  // a host that called finish has read the reason already
  const int result = tw_recorder_finish(r);
  if (result != 0 && !said && r->owner == getpid())
    std::fprintf(stderr, "tarnwick: recording not complete: %s\n", r->error.c_str());
  delete r;
  return result;
}

const char* tw_recorder_error(const tw_recorder* r) {
  if (!r) return "no recorder (NULL)";
  return r->error.c_str();
}

}  // extern "C"

// The input pump.
#include "frontend/pump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tarnwick/capture.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/current_writer.h"
#include "capture/writer/writer_status.h"
#include "frontend/blend.h"
#include "frontend/options.h"
#include "frontend/settings.h"
#include "frontend/stop_signals.h"
#include "pixel/rgbtorgb.h"

void ScaleFrame(const unsigned char* src, uint32_t w0, uint32_t h0, unsigned char* dst, uint32_t w1,
                uint32_t h1, unsigned bpp) {
  static std::vector<uint32_t> column_offset;
  // Source byte offset within a row for each target column.
  column_offset.resize(w1);
  {
    uint32_t x1 = 0;
    uint64_t acc = 0;
    for (uint32_t x = 0; x < w0; ++x) {
      uint64_t span = (acc + w1) / w0;
      acc = (acc + w1) % w0;
      for (uint64_t k = 0; k < span && x1 < w1; ++k) column_offset[x1++] = x * bpp;
    }
  }
  const size_t out_stride = size_t(w1) * bpp;
  for (uint32_t y = 0; y < h0; ++y) {
    const uint64_t first = uint64_t(y) * h1 / h0;
    const uint64_t last = (uint64_t(y) * h1 + h1) / h0;
    if (first == last) continue;
    const unsigned char* in = src + size_t(y) * w0 * bpp;
    unsigned char* out = dst + first * out_stride;
    switch (bpp) {
      case 1:
        for (uint32_t x = 0; x < w1; ++x) out[x] = in[column_offset[x]];
        break;
      case 2:
        for (uint32_t x = 0; x < w1; ++x) std::memcpy(out + x * 2, in + column_offset[x], 2);
        break;
      case 3:
        for (uint32_t x = 0; x < w1; ++x) std::memcpy(out + x * 3, in + column_offset[x], 3);
        break;
      case 4:
        for (uint32_t x = 0; x < w1; ++x) std::memcpy(out + x * 4, in + column_offset[x], 4);
        break;
      default:
        for (uint32_t x = 0; x < w1; ++x) std::memcpy(out + x * bpp, in + column_offset[x], bpp);
        break;
    }
    for (uint64_t r = first + 1; r < last; ++r) {
      std::memcpy(dst + r * out_stride, out, out_stride);
    }
  }
}

bool NeedsBlending(uint64_t fpshi, uint64_t fpslo, uint64_t newhi, uint64_t newlo, uint32_t in_bpp,
                   uint32_t out_bpp) {
  const long double s = static_cast<long double>(fpshi) / fpslo;
  const long double t = static_cast<long double>(newhi) / newlo;
  const long double ratio = t / s;
  const long double frac = std::fmod(ratio, 1.0L);
  return s > t || std::fabs(0.5L - frac) < 0.49L || out_bpp != in_bpp;
}

uint32_t NextAudioSamples(uint32_t rate, uint64_t fpshi, uint64_t fpslo, uint64_t* remainder) {
  // rate * fpslo needs up to 96 bits: cut to 32 it made rates with large
  // denominators (24.99999 = 2499999/100000) lose most of their audio.
  const unsigned __int128 total = (unsigned __int128)rate * fpslo + *remainder;
  const unsigned __int128 nsamples = total / fpshi;
  *remainder = uint64_t(total - nsamples * fpshi);
  return uint32_t(nsamples);
}

namespace {

// Output frames handed on in this run, against MaxOutputFrames.
uint64_t frames_sent = 0;
BlendFrameSink blend_receiver = nullptr;  // where the blended frames go after the count

bool OutputComplete() { return MaxOutputFrames != 0 && frames_sent >= MaxOutputFrames; }

// A frame that is not handed on: freed, or its place given back to the writer.
void DropFrame(unsigned char* data, bool reserved) {
  if (reserved) {
    DropReservedVideoFrame(data);
  } else {
    std::free(data);
  }
}

// Hands one output frame on, unless --frames or -t have had all theirs: `data` is malloc'd
// (taken over) or, with `reserved`, the place ReserveVideoFrame gave.
void SendFrame(unsigned char* data, bool reserved, unsigned width, unsigned height, unsigned rate,
               unsigned bpp) {
  if (OutputComplete()) {
    DropFrame(data, reserved);
    return;
  }
  ++frames_sent;
  if (reserved) {
    SendReservedVideoFrame(data, width, height, rate, bpp);
  } else {
    SendOwnVideoFrame(data, width, height, rate, bpp);
  }
}

void SendBlendedFrame(void* data, unsigned width, unsigned height, unsigned rate, unsigned bpp) {
  if (OutputComplete()) {
    std::free(data);
    return;
  }
  ++frames_sent;
  // The blending's frames are the front end's own buffers: no probe (a test's sink gets them).
  if (blend_receiver == &KivVideoLoggingVideoPtr) {
    SendOwnVideoFrame(static_cast<unsigned char*>(data), width, height, rate, bpp);
  } else {
    blend_receiver(data, width, height, rate, bpp);
  }
}

// A copy of the frame at `frame`, for one more output frame: in a place of the writer's when
// it gives one (*reserved), else malloc'd.
unsigned char* CopyFrame(const unsigned char* frame, uint32_t out_size, bool* reserved) {
  unsigned char* out = ReserveVideoFrame(WIDTH, HEIGHT, OUT_BPP);
  *reserved = out != nullptr;
  if (out) {
    // The frame copied from may be a reserved place sent already: only this process writes
    // there, so its bytes stay until overwritten, and the new place may overlap it.
    std::memmove(out, frame, out_size);
    return out;
  }
  out = static_cast<unsigned char*>(std::malloc(out_size ? out_size : 1));
  if (!out) std::abort();
  std::memcpy(out, frame, out_size);
  return out;
}

// How many output frames the next source frame makes by exact rational repetition (0: it is
// dropped); `cache` carries the rest.
uint64_t OutputFramesOfNext(uint64_t* cache) {
  *cache += FPSLO * FPSNEWHI;
  const uint64_t cost = FPSHI * FPSNEWLO;
  uint64_t times = 0;
  while (cost <= *cache) {
    *cache -= cost;
    ++times;
  }
  return times;
}

// Sends one source frame by exact rational repetition. `frame` is malloc'd (taken over) or,
// with `reserved`, the place ReserveVideoFrame gave.
void PassThrough(unsigned char* frame, bool reserved, uint32_t out_size, uint64_t* cache) {
  const uint64_t times = OutputFramesOfNext(cache);
  if (times == 0) {
    DropFrame(frame, reserved);
    return;
  }
  if (reserved) {
    // The frame in its place goes first (a place is held only until the next frame is sent);
    // the repeats are copied from it.
    SendFrame(frame, true, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
    for (uint64_t i = 1; i < times && !OutputComplete(); ++i) {
      bool copy_reserved = false;
      unsigned char* copy = CopyFrame(frame, out_size, &copy_reserved);
      SendFrame(copy, copy_reserved, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
    }
    return;
  }
  // The copies go first; the frame itself, last, is taken over by the writer.
  for (uint64_t i = 1; i < times; ++i) {
    bool copy_reserved = false;
    unsigned char* copy = CopyFrame(frame, out_size, &copy_reserved);
    SendFrame(copy, copy_reserved, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
  }
  SendFrame(frame, false, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
}

// Sends one source frame left in the video input file (at byte `offset` of `fd`) by exact
// rational repetition: each output frame names its place in the file. Where the writer takes
// no more frames so (it has just found the input without audio, say), the frame is read from
// the file after all and sent as a frame of the front end's.
void PassThroughFromFile(int fd, uint64_t offset, uint32_t size, uint64_t* cache) {
  const uint64_t times = OutputFramesOfNext(cache);
  for (uint64_t i = 0; i < times && !OutputComplete(); ++i) {
    ++frames_sent;
    if (SendFileVideoFrame(offset, WIDTH, HEIGHT, fps_fixed, OUT_BPP)) continue;
    auto* frame = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
    if (!frame) std::abort();
    size_t got = 0;
    while (got < size) {
      const ssize_t r = pread(fd, frame + got, size - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // a file cut meanwhile: the rest stays black
      got += size_t(r);
    }
    SendOwnVideoFrame(frame, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
  }
}

}  // namespace

namespace {

// Sample frames of one source frame at most, and the bytes of one sample frame.
unsigned __int128 MaxSamplesPerFrame() { return (unsigned __int128)RATE * FPSLO / FPSHI + 1; }

uint64_t AudioFrameBytes() {
  const uint64_t sample_frame_bytes = (uint64_t(CHANNELS) * BITS * 60 / 8) / 60;
  // The pipe counts (bits / 8) * channels bytes per sample frame; the buffer
  // must hold the larger of the two counts.
  const uint64_t pipe_frame_bytes = uint64_t(BITS / 8) * CHANNELS;
  return sample_frame_bytes > pipe_frame_bytes ? sample_frame_bytes : pipe_frame_bytes;
}

// A rate as the user may have written it: "25", or "30000/1001".
std::string FormatRate(uint64_t num, uint64_t den) {
  return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

// Opened without waiting for a writer: a FIFO's open would otherwise block until its writer
// opens it, and a producer that opens its two FIFOs in the other order than we do would wait
// for us forever. The reads then wait for data with poll.
FILE* OpenForReading(const std::string& name) {
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

bool IsFolder(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

// The checks of CheckInputs, on the completed settings.
ExitStatus CheckOpenedInputs() {
  // One line is enough: without a source rate the target rate, taken from it, is zero too.
  bool zero_rate = false;
  if (FPSLO == 0 || FPSHI == 0) {
    UsageError("ERROR: FPSLO = 0, THUS INPUT FPS = INFINITE (--fps takes the input's frame rate)");
    zero_rate = true;
  } else if (FPSNEWLO == 0 || FPSNEWHI == 0) {
    UsageError(
        "ERROR: FPSNEWLO = 0, THUS OUTPUT FPS = INFINITE (--tgtfps takes the output's frame rate)");
    zero_rate = true;
  }
  // Nothing can be timed without both rates: stop before the output is made.
  if (zero_rate) return 1;
  // One audio block goes with each source frame; players take blocks of some megabytes, and a
  // block of gigabytes makes a file nothing reads. A slow --fps with fast audio is refused.
  if (RATE != 0 && MaxSamplesPerFrame() * AudioFrameBytes() > kMaxAudioBlockBytes) {
    const unsigned __int128 bytes = MaxSamplesPerFrame() * AudioFrameBytes();
    UsageError(
        "--fps " + FormatRate(FPSHI, FPSLO) + " with -r " + std::to_string(RATE) + " -c " +
        std::to_string(CHANNELS) + " -s " + std::to_string(BITS) + " makes audio blocks of " +
        std::to_string(static_cast<unsigned long long>(bytes > UINT64_MAX ? UINT64_MAX : bytes)) +
        " bytes per frame (at most 64 MiB): raise --fps or lower -r, -c or -s");
    return 1;
  }
  if ((IN_BPP == 17 || IN_BPP == 12) && (WIDTH != ORIGWIDTH || HEIGHT != ORIGHEIGHT)) {
    std::fprintf(stderr, "tarnwick: Cannot scale chroma-supersampled images\n");
    return 1;
  }
  const long double s = static_cast<long double>(FPSHI) / FPSLO;
  const long double t = static_cast<long double>(FPSNEWHI) / FPSNEWLO;
  if (t / s > kMaxFramesPerSourceFrame) {
    std::fprintf(stderr,
                 "tarnwick: --tgtfps %.10Lg would make %.6Lg frames of each source frame at "
                 "--fps %.10Lg (at most %.0Lf)\n",
                 t, t / s, s, kMaxFramesPerSourceFrame);
    return 1;
  }
  const long double window_bytes =
      (s / t + 1) * static_cast<long double>(FrameBytes(IN_BPP, WIDTH, HEIGHT));
  if (s > t && window_bytes > kMaxBlendWindowBytes) {
    std::fprintf(stderr,
                 "tarnwick: blending --fps %.10Lg into --tgtfps %.10Lg would hold %.6Lg source "
                 "frames (%.3Lg bytes) in memory for each frame made (at most 1 GiB)\n",
                 s, t, s / t + 1, window_bytes);
    return 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

void CloseInputs(PumpInputs* in) {
  in->readers.reset();
  if (in->audio) std::fclose(in->audio);
  if (in->video) std::fclose(in->video);
  in->audio = in->video = nullptr;
}

}  // namespace

ExitStatus OpenInputs(PumpInputs* in) {
  in->audio = OpenForReading(AudioInputFileName);
  const int audio_error = errno;
  in->video = OpenForReading(VideoInputFileName);
  ExitStatus status;
  if (!in->audio && RATE != 0)
    std::fprintf(stderr, "tarnwick: %s: %s\n", AudioInputFileName.c_str(),
                 std::strerror(audio_error));
  if (!in->video) {
    std::fprintf(stderr, "tarnwick: %s: %s\n", VideoInputFileName.c_str(), std::strerror(errno));
    status = 255;
  } else if (!in->audio) {
    status = 255;
  }
  // A folder opens, but every read fails: refused like a file that cannot be read.
  for (auto [f, name] :
       {std::pair{in->video, &VideoInputFileName}, std::pair{in->audio, &AudioInputFileName}}) {
    if (!status && IsFolder(f) && (f == in->video || RATE != 0)) {
      std::fprintf(stderr, "tarnwick: %s: %s\n", name->c_str(), std::strerror(EISDIR));
      status = 1;
    }
  }
  if (!status) {
    // Without -I no audio is read (a NUT video input may still carry it).
    in->readers =
        std::make_shared<InputReaders>(in->video, in->audio, RATE != 0 && AudioInputGiven);
    status = in->readers->ReadHeaders();
  }
  if (status) CloseInputs(in);
  return status;
}

ExitStatus CheckInputs(PumpInputs* in) {
  const ExitStatus status = CheckOpenedInputs();
  if (status) CloseInputs(in);
  return status;
}

namespace {

// The buffer sizes and the kind of run, from the completed settings.
struct PumpLayout {
  uint32_t in_size;             // bytes of one source frame as read
  uint32_t out_size;            // bytes of one frame handed on
  uint32_t frame_alloc;         // bytes of each frame buffer (a scaled frame is built in it)
  bool scaling;                 // the output size differs from the input's
  unsigned in_pixel_bytes;      // bytes of one source pixel, for the scaler
  uint64_t sample_frame_bytes;  // bytes of one audio sample frame as read
  uint64_t audio_frame_bytes;   // bytes of buffer per audio sample frame
  bool blending;                // frames are blended rather than passed through
  // Audio that no pass can read (no whole byte per sample frame), or that a
  // source rate numerator above 2^32 leaves with blocks that are nearly all
  // empty, would keep the loop spinning long after the video has ended; it
  // counts as ended then, and the loop stops with the video.
  bool audio_unreadable;
  // The descriptor of a regular-file raw video input whose frames go on unchanged (not scaled,
  // not blended): they may be left in the file for the encoder process to take from it (-1:
  // every frame is read).
  int video_file = -1;
};

PumpLayout MakeLayout() {
  PumpLayout l;
  l.in_size = FrameBytes(IN_BPP, ORIGWIDTH, ORIGHEIGHT);
  l.out_size = FrameBytes(OUT_BPP, WIDTH, HEIGHT);
  const uint32_t scaled_in_size = FrameBytes(IN_BPP, WIDTH, HEIGHT);
  l.frame_alloc = l.out_size > scaled_in_size ? l.out_size : scaled_in_size;
  l.scaling = WIDTH != ORIGWIDTH || HEIGHT != ORIGHEIGHT;
  l.in_pixel_bytes = FrameBytes(IN_BPP, 60, 1) / 60;
  l.sample_frame_bytes = (uint64_t(CHANNELS) * BITS * 60 / 8) / 60;
  l.audio_frame_bytes = AudioFrameBytes();
  l.blending = NeedsBlending(FPSHI, FPSLO, FPSNEWHI, FPSNEWLO, IN_BPP, OUT_BPP);
  l.audio_unreadable = l.sample_frame_bytes == 0 || FPSHI > 0xFFFFFFFFu;
  return l;
}

// Reads source frames and their audio until both inputs end, a read fails,
// a stop signal arrives or the writer fails; hands every frame and block on.
// The writer takes nothing more: its encoder failed, or a signal sent to it ended it.
bool WriterGone() { return WriterFailureStatus() != 0 || EncoderStoppedSignal() != 0; }

void PumpLoop(InputReaders& in, const PumpLayout& l, PumpResult* result) {
  std::vector<unsigned char> temp_buf;
  double when = 0;
  uint64_t cache = 0;
  uint64_t remainder = 0;
  uint64_t frames_read = 0;
  bool tail_sent = false;
  const long double period = static_cast<long double>(FPSLO) / FPSHI;
  for (;;) {
    // Frames of a regular file that go on unchanged are not read at all when the writer takes
    // them from the file (the encoder process reads the file's pages): the frame's offset goes
    // instead of its bytes. The first frame opens the writer and is read.
    bool in_file = l.video_file >= 0 && TakesFileVideoFrame(WIDTH, HEIGHT, OUT_BPP);
    uint64_t file_offset = 0;
    // Frames that go on as they are read or scaled are made in the place the writer gives
    // (its ring, shared with the encoder process), so that they are never copied again; the
    // first frame, which opens the writer, and blended ones take a buffer of their own.
    auto make_frame = [&l](bool* reserved) {
      unsigned char* f = l.blending ? nullptr : ReserveVideoFrame(WIDTH, HEIGHT, OUT_BPP);
      *reserved = f != nullptr;
      // Unscaled frames are read straight into the buffer and only the bytes
      // the read did not fill are cleared; scaled ones are built from zeros.
      if (!f)
        f = static_cast<unsigned char*>(l.scaling
                                            ? std::calloc(l.frame_alloc ? l.frame_alloc : 1, 1)
                                            : std::malloc(l.frame_alloc ? l.frame_alloc : 1));
      if (!f) std::abort();
      return f;
    };
    bool reserved = false;
    unsigned char* frame = in_file ? nullptr : make_frame(&reserved);
    const uint32_t nsamples = NextAudioSamples(RATE, FPSHI, FPSLO, &remainder);
    const size_t audio_bytes = size_t(nsamples * l.audio_frame_bytes);
    unsigned char* sound =
        static_cast<unsigned char*>(std::calloc(audio_bytes ? audio_bytes : 1, 1));
    if (!sound) std::abort();
    size_t audio_got = 0;
    if (RATE != 0) audio_got = in.ReadAudio(sound, size_t(l.sample_frame_bytes) * nsamples);
    size_t got;
    if (in_file && in.VideoFrameInFile(l.in_size, &file_offset)) {
      got = l.in_size;
    } else if (in_file) {
      // Not whole in the file (its end, a cut frame) or a stop: read as every other frame.
      in_file = false;
      frame = make_frame(&reserved);
    }
    if (in_file) {
      // Nothing to read: the frame stays in the file.
    } else if (!l.scaling) {
      got = in.ReadVideo(frame, l.in_size);
      if (got < l.frame_alloc) std::memset(frame + got, 0, l.frame_alloc - got);
    } else {
      if (temp_buf.empty()) temp_buf.assign(l.in_size ? l.in_size : 1, 0);
      got = in.ReadVideo(temp_buf.data(), l.in_size);
      // Bytes not read keep zero, as in the unscaled case.
      if (got < l.in_size) std::memset(temp_buf.data() + got, 0, l.in_size - got);
      ScaleFrame(temp_buf.data(), ORIGWIDTH, ORIGHEIGHT, frame, WIDTH, HEIGHT, l.in_pixel_bytes);
    }
    const bool video_failed = !in.video_error().empty();
    ++frames_read;
    // A frame that a stop signal or a read error cut short is not handed on,
    // nor is its audio; neither is a piece of a frame when no whole one came
    // before it (the input holds no frame at all).
    if (got > 0 && got < l.in_size && StopSignal() == 0 && !WriterGone() && !video_failed) {
      // The input ended inside a frame: most often -x, -y or -b do not describe it.
      std::fprintf(stderr,
                   "tarnwick: input ended %zu bytes into frame %llu; a frame is %u bytes: check "
                   "-x, -y and -b\n",
                   got, static_cast<unsigned long long>(result->complete_frames), l.in_size);
    }
    result->audio_bytes += audio_got;
    if (got < l.in_size &&
        (StopSignal() != 0 || WriterGone() || video_failed || result->complete_frames == 0)) {
      DropFrame(frame, reserved);
      std::free(sound);
      break;
    }
    if (got == l.in_size) ++result->complete_frames;
    // A pass that got no video byte at all (the input has ended) sends no
    // frame: an extra black frame at the end would be wrong. A frame read only
    // in part is sent zero-filled.
    const bool have_frame = got > 0 || l.in_size == 0;
    if (in_file) {
      PassThroughFromFile(l.video_file, file_offset, l.out_size, &cache);
    } else if (have_frame) {
      if (l.blending) {
        BlendSourceFrame(frame, when);
      } else {
        PassThrough(frame, reserved, l.out_size, &cache);
      }
    } else {
      DropFrame(frame, reserved);
    }
    when = double(static_cast<long double>(when) + period);
    // Likewise an audio block is sent zero-filled after a short read, but not
    // at all on the final pass when neither input gave anything.
    if (have_frame || audio_got > 0 || RATE == 0) {
      KivVideoLoggingAudioPtr(sound, RATE, BITS, CHANNELS, nsamples);
    } else {
      std::free(sound);
    }
    const bool video_ended = in.video_ended() || video_failed;
    const bool audio_ended =
        RATE == 0 || l.audio_unreadable || in.audio_ended() || !in.audio_error().empty();
    // The blended frames still owed go out when the pictures end, not after the rest of a
    // longer sound: the file stays in time order across its tracks.
    if (l.blending && video_ended && !tail_sent) {
      BlendEnd();
      tail_sent = true;
    }
    if ((video_ended && audio_ended) || frames_read >= 2147483647u) break;
    if (OutputComplete()) break;  // --frames, -t: the recording is as long as asked
    // Also where no read waits (a regular file, blocks of no samples at an absurd rate), a
    // stop signal ends the run before the next frame.
    if (TakePendingStop()) break;
    if (WriterGone()) break;  // the encoder is gone; reading on is pointless
  }
}

}  // namespace

namespace {

// Audio input that ended well before the video (the rest was filled with silence) or went on
// well after it most often has another rate, channel count or sample width than -r, -c, -s say.
void ReportAudioLength(const PumpResult& r, const PumpLayout& l) {
  if (RATE == 0 || l.sample_frame_bytes == 0 || r.complete_frames == 0) return;
  const long double frame_s = static_cast<long double>(FPSLO) / FPSHI;
  const long double video_s = r.complete_frames * frame_s;
  const long double audio_s = static_cast<long double>(r.audio_bytes / l.sample_frame_bytes) / RATE;
  if (std::fabs(audio_s - video_s) <= frame_s) return;
  std::fprintf(stderr,
               "tarnwick: the audio input holds %.3Lf s, the video %.3Lf s (%s): check -r, -c "
               "and -s\n",
               audio_s, video_s,
               audio_s < video_s ? "the rest of the audio track is silence"
                                 : "the audio track goes on after the video");
}

}  // namespace

namespace {

// The video input whose frames may stay in its file (-1: none): a raw regular file whose
// frames go on unscaled and unblended.
int VideoFileOf(const InputReaders& readers, const PumpLayout& l) {
  return l.scaling || l.blending ? -1 : readers.VideoFileDescriptor();
}

}  // namespace

void OfferVideoInputFile(const PumpInputs& in) {
  SetVideoInputFile(in.readers ? VideoFileOf(*in.readers, MakeLayout()) : -1, VideoInputFileName);
}

PumpResult RunInputPump(PumpInputs in) {
  PumpResult result;
  fps_fixed = FpsFixed(FPSNEWHI, FPSNEWLO);
  if (RATE != 0) std::setbuf(in.audio, nullptr);
  std::setbuf(in.video, nullptr);
  if (!in.readers) in.readers = std::make_shared<InputReaders>(in.video, in.audio, RATE != 0);
  InputReaders& readers = *in.readers;
  PumpLayout layout = MakeLayout();
  layout.video_file = VideoFileOf(readers, layout);
  readers.SetBounds(layout.in_size, uint64_t(MaxSamplesPerFrame() * layout.sample_frame_bytes),
                    static_cast<long double>(FPSHI) / FPSLO);
  // An input that stays silent must not keep a run whose encoder has ended (stopped by a
  // signal sent to it, or failed) waiting for ever.
  readers.SetIdleCheck([] {
    KivVideoStatus();  // notices an encoder that has ended
    return !WriterGone();
  });
  frames_sent = 0;
  if (layout.blending) {
    blend_receiver = BlendOutputSink;
    BlendOutputSink = &SendBlendedFrame;
    BlendBegin();
  }
  PumpLoop(readers, layout, &result);
  if (layout.blending) {
    BlendEnd();
    BlendOutputSink = blend_receiver;
  }
  result.frames_sent = frames_sent;
  // What was read before a failed read is finished as a file; the run fails.
  const bool failed = !readers.video_error().empty() || !readers.audio_error().empty();
  // Only inputs read to their end say how long they are.
  if (StopSignal() == 0 && !WriterGone() && !failed && !OutputComplete())
    ReportAudioLength(result, layout);
  if (!readers.video_error().empty()) std::fprintf(stderr, "%s\n", readers.video_error().c_str());
  if (!readers.audio_error().empty()) std::fprintf(stderr, "%s\n", readers.audio_error().c_str());
  std::fclose(in.audio);
  std::fclose(in.video);
  // The writer says what it is finishing after a stop, and a second stop finishes at once.
  SetStopNotice(StopSignal());
  CloseWriterAtEnd();
  SetVideoInputFile(-1, std::string());  // closed: no later writer is told of it
  readers.PrintPlacement();  // after the summary, which counts the repeated frames as frames
  result.status = failed ? 1 : 0;
  return result;
}

// The capture interface: plain exported functions through which a producer
// logs frames and audio into the current writer.
#include <sys/stat.h>
#include <sys/uio.h>
#include <tarnwick/capture.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "capture/current_writer.h"
#include "capture/normal_avi/normal_avi.h"
#include "capture/writer/avi.h"
#include "capture/writer/log_level.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"

namespace {

AVI* current_writer = nullptr;
AVI* (*writer_factory)(const std::string& cmd) = nullptr;
// The process that opened current_writer: only it may use or close it.
pid_t writer_owner = 0;
bool current_is_mkv = false;
// The file of the current ZMBV_MKV writer, and those of the earlier writers
// of this process (by name and, once written, by device and inode).
std::vector<std::string> earlier_paths;
std::vector<std::pair<dev_t, ino_t>> earlier_files;
// Writers opened by a parent process and inherited through fork: left alone
// here. The list is never destroyed, so they stay reachable until the process
// ends and nothing reports them as leaked.
std::vector<AVI*>& InheritedWriters() {
  static auto* writers = new std::vector<AVI*>;
  return *writers;
}

// What the current writer's file was started with: the first frame's size and
// the first audio block's format. Another size or format starts a new file.
struct StreamShape {
  bool have_video = false;
  uint32_t width = 0, height = 0;
  bool have_audio = false;
  uint32_t rate = 0, bits = 0, chans = 0;
  // Video frames sent before any audio block.
  uint64_t frames_without_audio = 0;
  // The refusal of a layout the Matroska writer cannot store was printed (once per writer).
  bool said_layout = false;
  // The file went on without an audio track ("no audio" was sent): its latest frame is held
  // back until the next call, so that audio starting with that frame starts the next file
  // with it, where it belongs (the audio of a frame comes after the frame).
  bool without_audio = false;
  struct Held {
    unsigned char* data = nullptr;  // malloc'd, taken over from the host
    uint32_t width = 0, height = 0, fps_fixed = 0, bpp = 0;
  } held;
} shape;

// The place ReserveVideoFrame gave, and the writer it belongs to.
unsigned char* reserved_frame = nullptr;
AVI* reserved_writer = nullptr;
// The reservation is over (sent, or its writer is gone): nothing is given back.
void ForgetReservation() {
  reserved_frame = nullptr;
  reserved_writer = nullptr;
}

// Takes the held frame out of the shape (none: data null).
StreamShape::Held TakeHeld() {
  StreamShape::Held h = shape.held;
  shape.held = StreamShape::Held();
  return h;
}

// Passes a held frame on to `w` in its own layout.
void SendHeld(AVI* w, const StreamShape::Held& h) {
  if (!h.data) return;
  const uint32_t bpp = INPUT_BPP;
  INPUT_BPP = h.bpp;
  w->VideoPtr(h.width, h.height, h.fps_fixed, h.data);
  INPUT_BPP = bpp;
}

// A format whose blocks can hold no sample (no rate, no channel or less
// than a byte per sample) means "no audio"; all such formats are the same.
bool CarriesSamples(uint32_t rate, uint32_t bits, uint32_t chans) {
  return rate != 0 && bits / 8 != 0 && chans != 0;
}

bool SameAudioFormat(const StreamShape& s, uint32_t rate, uint32_t bits, uint32_t chans) {
  const bool a = CarriesSamples(s.rate, s.bits, s.chans), b = CarriesSamples(rate, bits, chans);
  if (!a || !b) return a == b;
  return s.rate == rate && s.bits == bits && s.chans == chans;
}

void RememberFile(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    earlier_files.emplace_back(st.st_dev, st.st_ino);
}

bool WrittenByEarlierWriter(const std::string& path) {
  for (const std::string& p : earlier_paths)
    if (p == path) return true;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  for (const auto& f : earlier_files)
    if (f.first == st.st_dev && f.second == st.st_ino) return true;
  return false;
}

// The writer was opened by another process (this one is a fork of it): this
// process closes its own copies of the writer's descriptors, so that the
// owner's encoder still sees its input end when the owner ends, and counts
// the writer as an earlier one; the owner keeps recording into it.
void LeaveInheritedWriter() {
  std::fprintf(stderr,
               "tarnwick: process %d leaves the recording of process %d alone (forked copy)\n",
               int(getpid()), int(writer_owner));
  if (auto* z = dynamic_cast<ZMBV_MKV*>(current_writer)) {
    z->LeaveToOwner();
  } else if (auto* n = dynamic_cast<NormalAVI*>(current_writer)) {
    n->LeaveToOwner();
  }
  // The held frame is this copy's memory; the owner holds its own, and its reservation.
  std::free(TakeHeld().data);
  ForgetReservation();
  InheritedWriters().push_back(current_writer);
  current_writer = nullptr;
  if (!MKV_OUTPUT_PATH.empty()) earlier_paths.push_back(MKV_OUTPUT_PATH);
  MKV_OUTPUT_PATH.clear();
  ++videonumber;
}

bool OwnedHere() { return current_writer && writer_owner == getpid(); }

// Frames blackened (--blank-unicolour) for the writer that is open, told when it closes.
uint64_t blanked_frames = 0;

void CloseCurrentWriter(bool notice = true) {
  if (!current_writer) return;
  if (!OwnedHere()) {
    LeaveInheritedWriter();
    return;
  }
  SendHeld(current_writer, TakeHeld());
  // A place reserved in this writer goes with it.
  ForgetReservation();
  if (notice && LogVerbose()) std::fprintf(stderr, "Closing AVI (next will be started)\n");
  delete current_writer;
  // The summary said every frame was kept as it came; these were not.
  if (blanked_frames != 0 && CurrentLogLevel() != LogLevel::kQuiet)
    std::fprintf(stderr,
                 "tarnwick: %llu opening single-coloured frames were stored black "
                 "(--blank-unicolour)\n",
                 static_cast<unsigned long long>(blanked_frames));
  blanked_frames = 0;
  // NormalAVI stops for good on a failed write or launch (already reported):
  // the file just closed is not complete.
  if (Terminate && !current_is_mkv) ReportWriterFailure(1);
  current_writer = nullptr;
  if (!MKV_OUTPUT_PATH.empty()) {
    earlier_paths.push_back(MKV_OUTPUT_PATH);
    RememberFile(MKV_OUTPUT_PATH);
  }
  ++videonumber;
}

struct AutoClose {
  // At exit only the process that opened the writer finishes it: a forked
  // child that exits must not end its parent's recording.
  ~AutoClose() {
    if (OwnedHere()) CloseCurrentWriter();
  }
} AutoCloseAVI;

// True when the n bytes at p can be read; every page is probed with one
// system call per 1024 pages, so a bad buffer is refused instead of faulting.
// Where the probe is not available, only a null pointer is caught.
bool Readable(const void* p, uint64_t n) {
  if (n == 0) return true;
  if (!p) return false;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = uintptr_t(p);
  const uintptr_t last = begin + (n - 1);
  if (last < begin) return false;
  constexpr size_t kBatch = 1024;
  iovec remote[kBatch];
  unsigned char sink[kBatch];
  uintptr_t at = begin;
  while (at <= last) {
    size_t k = 0;
    for (; k < kBatch && at <= last; ++k) {
      remote[k] = {reinterpret_cast<void*>(at), 1};
      const uintptr_t next = (at / page + 1) * page;
      if (next <= at) {  // the range ends at the top of the address space
        at = last + 1;
        ++k;
        break;
      }
      at = next;
    }
    iovec local = {sink, k};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, k, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return true;
    if (got != ssize_t(k)) return false;
  }
  return true;
}

// The settings a front end gave for the writers it opens (the command line's, from its
// options); without them each writer reads a host program's environment when it opens.
std::optional<EncoderSettings> given_settings;
// The front end's video input, for writers that take frames from its file (-1: none).
int video_input_fd = -1;
std::string video_input_name;

bool done_unicolor_frames = false;
bool Deviate = false;
// Whether opening single-coloured frames are blackened: -1 until the first 15/16-bit frame
// reads the setting. Only when asked (--blank-unicolour, TARNWICK_BLANK_UNICOLOUR): a lossless
// recording otherwise keeps a title screen or a flash of one colour as it came.
int blank_unicolour = -1;

// When asked, while no 15/16-bit frame with two different pixel values has been seen,
// single-coloured frames are blackened. A one-pixel frame is left alone: it can
// never show two values, so every frame of a 1 x 1 clip would be lost.
void SubstituteWithBlackIfNeeded(unsigned char* data, uint32_t width, uint32_t height) {
  if (done_unicolor_frames) return;
  if (blank_unicolour < 0)
    blank_unicolour =
        (given_settings ? given_settings->blank_unicolour : BlankUnicolourSetting(-1)) ? 1 : 0;
  if (!blank_unicolour) {
    done_unicolor_frames = true;
    return;
  }
  const uint64_t n = uint64_t(width) * height;
  if (n == 1) return;
  if (n > 0) {
    uint16_t first;
    std::memcpy(&first, data, 2);
    uint64_t i = 1;
    // Compare four pixels at a time against the first one repeated.
    const uint64_t pattern = first * 0x0001000100010001ull;
    for (; i + 4 <= n; i += 4) {
      uint64_t w;
      std::memcpy(&w, data + i * 2, 8);
      if (w != pattern) break;
    }
    for (; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, data + i * 2, 2);
      if (v != first) {
        Deviate = true;
        done_unicolor_frames = true;
        return;
      }
    }
  }
  std::memset(data, 0, n * 2);
  ++blanked_frames;
}

}  // namespace

int LoggingEnabled = 0;

namespace {

// "-<number>" before the extension of the last path component (a leading dot
// is part of the name, not an extension).
std::string InsertNumber(const std::string& path, uint32_t number) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= base) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(number) + path.substr(dot);
}

// A pipe, a terminal or a device takes segment after segment, one after
// another, so its name is kept: "/dev/stdout-1" would not reach standard output.
bool IsStreamTarget(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The file writer `number` of this process writes for `name`, never one that
// an earlier writer of the process wrote.
std::string ChooseSegmentPath(const std::string& name, uint32_t number) {
  const bool marked = name.find("VIDEONUMBER") != std::string::npos;
  // The name with the marker filled in; numbered further when taken.
  const std::string filled = marked ? SegmentFileName(name, number) : name;
  if (IsStreamTarget(filled)) return filled;
  std::string path = SegmentFileName(name, number);
  uint32_t k = marked || number == 0 ? 1 : number + 1;
  while (WrittenByEarlierWriter(path)) path = InsertNumber(filled, k++);
  return path;
}

}  // namespace

std::string SegmentFileName(const std::string& name, uint32_t number) {
  const std::string digits = std::to_string(number);
  if (name.find("VIDEONUMBER") == std::string::npos)
    return number == 0 ? name : InsertNumber(name, number);
  std::string out = name;
  for (size_t pos; (pos = out.find("VIDEONUMBER")) != std::string::npos;)
    out.replace(pos, 11, digits);
  return out;
}

AVI* GetAVIptr() {
  if (current_writer && !OwnedHere()) LeaveInheritedWriter();
  if (current_writer) return current_writer;
  // The level is settled when a writer starts (TARNWICK_LOG for host programs).
  ChooseLogLevel();
  if (LogVerbose()) std::fprintf(stderr, "Starting new AVI (num %u)\n", videonumber);
  // A new writer starts with a clean slate: an earlier writer's failure
  // (NormalAVI's Terminate) must not silence this one.
  Terminate = false;
  ResetCurrentWriterStatus();
  shape = StreamShape();
  current_is_mkv = IsMkvVideoCommand(VIDEO_CMD);
  MKV_OUTPUT_PATH = current_is_mkv ? ChooseSegmentPath(VIDEO_CMD.substr(4), videonumber) : "";
  writer_owner = getpid();
  if (writer_factory) {
    current_writer = writer_factory(VIDEO_CMD);
  } else if (current_is_mkv) {
    current_writer = given_settings
                         ? new ZMBV_MKV(*given_settings, video_input_fd, video_input_name)
                         : new ZMBV_MKV();
  } else {
    current_writer = new NormalAVI();
  }
  return current_writer;
}

void SetInterfaceSettings(const EncoderSettings& settings) { given_settings = settings; }

void SetVideoInputFile(int fd, const std::string& name) {
  video_input_fd = fd;
  video_input_name = name;
}

void SetWriterFactoryForTesting(AVI* (*factory)(const std::string& cmd)) {
  writer_factory = factory;
}

void ResetCaptureStateForTesting() {
  if (current_writer) delete current_writer;
  current_writer = nullptr;
  std::free(TakeHeld().data);
  ForgetReservation();
  LoggingEnabled = 0;
  done_unicolor_frames = false;
  Deviate = false;
  blank_unicolour = -1;
  given_settings.reset();
  video_input_fd = -1;
  video_input_name.clear();
  blanked_frames = 0;
  writer_owner = 0;
  shape = StreamShape();
  earlier_paths.clear();
  earlier_files.clear();
  ResetWriterStateForTesting();
}

void CloseWriterAtEnd() { CloseCurrentWriter(false); }

namespace {

// Finishes the current file and opens the next segment, saying why.
AVI* StartNextSegment(const char* why) {
  std::fprintf(stderr, "tarnwick: %s: the file is finished and a new one begins\n", why);
  CloseCurrentWriter();
  return GetAVIptr();
}

// Bytes the writer reads from a frame of this size and layout.
uint64_t FrameReadBytes(uint32_t width, uint32_t height, uint32_t bpp, bool mkv) {
  const uint64_t pixels = uint64_t(width) * height;
  if (mkv) return pixels * ((bpp + 7) / 8);
  return pixels * (bpp == 15 || bpp == 17 ? 16 : bpp) / 8;
}

// Frames sent to a Matroska writer without any audio block before its
// header goes out with the video track alone: at least 120 frames and at
// least two seconds of video, so that a host whose audio comes in larger
// pieces, or a slow frame rate, is not cut short. Later audio then starts a
// new file.
bool AudioWaitOver(uint64_t frames, uint32_t fps_fixed) {
  return frames >= 120 && frames * 16777216u >= 2 * uint64_t(fps_fixed);
}

}  // namespace

namespace {

// Where a frame handed to LogVideoFrame lives.
enum class FrameSource {
  kHost,      // a host program's pointer: probed before use, taken over (free())
  kOwn,       // a front end's malloc'd buffer: no probe, taken over
  kReserved,  // the place the current writer gave (ReserveVideoFrame)
};

// Gives a reservation back to its writer without sending it.
void DropReservation() {
  if (reserved_frame && reserved_writer == current_writer && current_writer)
    current_writer->DropReserved(reserved_frame);
  ForgetReservation();
}

// A frame that leaves its reserved place: kept in memory of its own (the writer's place is
// given back), for the paths that hold a frame or open another writer first.
unsigned char* TakeOutOfReservation(const unsigned char* frame, uint64_t n) {
  auto* copy = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  if (!copy) std::abort();
  std::memcpy(copy, frame, n);
  DropReservation();
  return copy;
}

// What follows a frame sent to `w`: a file that has had no audio for a while is told it has
// none.
void AfterFrameSent(AVI* w, unsigned fps_fixed) {
  if (current_is_mkv && !shape.have_audio &&
      AudioWaitOver(++shape.frames_without_audio, fps_fixed)) {
    // An empty block without rate tells the encoder that this file has no
    // audio track, so its frames are written as they come instead of being
    // held for an audio track that may never start.
    shape.have_audio = true;
    shape.without_audio = true;
    w->AudioPtr(0, 0, 0, static_cast<unsigned char*>(std::malloc(1)), 0);
  }
}

void LogVideoFrame(void* data, unsigned width, unsigned height, unsigned fps_fixed, unsigned bpp,
                   FrameSource source) {
  // A reserved place is only good for the frame it was reserved for, sent now.
  if (source == FrameSource::kReserved &&
      (data != reserved_frame || !OwnedHere() || reserved_writer != current_writer)) {
    DropReservation();
    return;
  }
  // Refused frames are freed (their buffer was taken over) or give their place back.
  auto refuse = [&] {
    if (source == FrameSource::kReserved) {
      DropReservation();
    } else if (source == FrameSource::kOwn) {
      std::free(data);
    }
  };
  if (LoggingEnabled < 2) return refuse();
  if (bpp != 0) {
    INPUT_BPP = bpp;
  } else {
    bpp = INPUT_BPP;
  }
  USE_IMGFMT = ImageFormatTag(INPUT_BPP);
  if (!USE_IMGFMT) {
    std::fprintf(stderr, "VARIDOZEV_ODODO does not know how to handle input bpp '%d'\n",
                 int(INPUT_BPP));
    return refuse();
  }
  const bool mkv = current_writer && OwnedHere() ? current_is_mkv : IsMkvVideoCommand(VIDEO_CMD);
  if (mkv && (bpp == 8 || bpp == 12 || bpp == 17)) {
    // ZMBV stores these layouts only after conversion (and 8-bit frames come
    // without their palette): a file of black or garbled frames is worse than none.
    if (!shape.said_layout) {
      std::fprintf(stderr,
                   "tarnwick: frames with bpp %u refused: the Matroska writer takes bpp 15, 16, "
                   "24 or 32\n",
                   bpp);
      shape.said_layout = true;
    }
    return refuse();
  }
  if (mkv && !FrameSizeSupported(width, height)) {
    std::fprintf(stderr, "tarnwick: frame of %u x %u refused: the codec cannot hold that size\n",
                 width, height);
    return refuse();
  }
  // Only a host's pointer can be bad; the front end's buffers and the writer's places are ours.
  if (source == FrameSource::kHost && !Readable(data, FrameReadBytes(width, height, bpp, mkv))) {
    std::fprintf(stderr, "tarnwick: frame of %u x %u refused: its buffer %s\n", width, height,
                 data ? "cannot be read" : "is NULL");
    return;
  }
  if (bpp == 15 || bpp == 16) {
    SubstituteWithBlackIfNeeded(static_cast<unsigned char*>(data), width, height);
  }
  // A frame that would open another file or be held back leaves the place of the writer
  // it was reserved in first.
  if (source == FrameSource::kReserved && (shape.without_audio || !shape.have_video ||
                                           width != shape.width || height != shape.height)) {
    data = TakeOutOfReservation(static_cast<unsigned char*>(data),
                                FrameReadBytes(width, height, bpp, mkv));
    source = FrameSource::kOwn;
  }
  AVI* w = GetAVIptr();
  if (shape.have_video && (width != shape.width || height != shape.height)) {
    char why[96];
    std::snprintf(why, sizeof why, "frame size %u x %u after %u x %u", width, height, shape.width,
                  shape.height);
    w = StartNextSegment(why);
  }
  if (!shape.have_video) {
    shape.have_video = true;
    shape.width = width;
    shape.height = height;
  }
  if (shape.without_audio) {
    ++shape.frames_without_audio;
    // The previous frame goes on; this one waits for the next call.
    SendHeld(w, TakeHeld());
    shape.held = {static_cast<unsigned char*>(data), width, height, fps_fixed, bpp};
    return;
  }
  if (source == FrameSource::kReserved) {
    ForgetReservation();
    w->VideoReserved(width, height, fps_fixed, static_cast<unsigned char*>(data));
  } else {
    w->VideoPtr(width, height, fps_fixed, static_cast<unsigned char*>(data));
  }
  AfterFrameSent(w, fps_fixed);
}

// A frame of the current size in layout `bpp` may go to the current writer as it stands:
// the writer is open, the frame would start no other file and is not held back.
bool GoesStraightOn(unsigned width, unsigned height, unsigned bpp) {
  return LoggingEnabled >= 2 && OwnedHere() && shape.have_video && !shape.without_audio &&
         width == shape.width && height == shape.height &&
         (bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32);
}

}  // namespace

unsigned char* ReserveVideoFrame(unsigned width, unsigned height, unsigned bpp) {
  DropReservation();
  // Only into the writer that is open, for a frame that goes on to it as it is: the first
  // frame (which opens the writer), another size (a new file) and frames held back for a
  // file without audio take the plain way.
  if (!GoesStraightOn(width, height, bpp)) return nullptr;
  reserved_frame = current_writer->ReserveVideo(width, height, bpp);
  reserved_writer = reserved_frame ? current_writer : nullptr;
  return reserved_frame;
}

void SendReservedVideoFrame(unsigned char* frame, unsigned width, unsigned height,
                            unsigned fps_fixed, unsigned bpp) {
  LogVideoFrame(frame, width, height, fps_fixed, bpp, FrameSource::kReserved);
}

void DropReservedVideoFrame(unsigned char* frame) {
  if (frame && frame == reserved_frame) DropReservation();
}

bool TakesFileVideoFrame(unsigned width, unsigned height, unsigned bpp) {
  // 15- and 16-bit frames may still be blackened (single-coloured opening frames): that
  // changes the frame, which a frame left in the input file cannot be.
  if (!GoesStraightOn(width, height, bpp) || ((bpp == 15 || bpp == 16) && !done_unicolor_frames))
    return false;
  return current_writer->TakesFileFrames(width, height, bpp);
}

bool SendFileVideoFrame(uint64_t offset, unsigned width, unsigned height, unsigned fps_fixed,
                        unsigned bpp) {
  DropReservation();
  if (!TakesFileVideoFrame(width, height, bpp)) return false;
  INPUT_BPP = bpp;
  USE_IMGFMT = ImageFormatTag(INPUT_BPP);
  if (!current_writer->VideoFromFile(width, height, fps_fixed, offset)) return false;
  AfterFrameSent(current_writer, fps_fixed);
  return true;
}

void SendOwnVideoFrame(unsigned char* data, unsigned width, unsigned height, unsigned fps_fixed,
                       unsigned bpp) {
  DropReservation();
  LogVideoFrame(data, width, height, fps_fixed, bpp, FrameSource::kOwn);
}

extern "C" {

const char* KivVideoGetVideoCmd(void) { return VIDEO_CMD.c_str(); }

void KivVideoSetVideoCmd(const char* cmd) { VIDEO_CMD = cmd ? cmd : ""; }

void KivVideoNextAVI(void) { CloseCurrentWriter(); }

void KivVideoFlush(void) { CloseCurrentWriter(); }

void KivVideoOpenNow(void) { GetAVIptr(); }

void KivVideoLoggingVideoPtr(void* data, unsigned width, unsigned height, unsigned fps_fixed,
                             unsigned bpp) {
  DropReservation();
  LogVideoFrame(data, width, height, fps_fixed, bpp, FrameSource::kHost);
}

void KivVideoLoggingAudioPtr(void* data, unsigned rate, unsigned bits, unsigned chans,
                             unsigned nsamples) {
  if (LoggingEnabled < 2) return;
  if (!Readable(data, uint64_t(bits / 8) * nsamples * chans)) {
    std::fprintf(stderr, "tarnwick: audio block of %u sample frames refused: its buffer %s\n",
                 nsamples, data ? "cannot be read" : "is NULL");
    return;
  }
  AVI* w = GetAVIptr();
  if (shape.have_audio && !SameAudioFormat(shape, rate, bits, chans)) {
    char why[128];
    if (shape.without_audio) {
      // Audio that starts late belongs with the frame it follows: that frame (held back)
      // opens the next file, before its audio.
      const StreamShape::Held frame = TakeHeld();
      std::snprintf(why, sizeof why, "audio (%u Hz, %u bits, %u channels) began after %llu frames",
                    rate, bits, chans, static_cast<unsigned long long>(shape.frames_without_audio));
      w = StartNextSegment(why);
      if (frame.data) {
        shape.have_video = true;
        shape.width = frame.width;
        shape.height = frame.height;
        SendHeld(w, frame);
      }
    } else {
      std::snprintf(why, sizeof why, "audio format %u Hz, %u bits, %u channels after %u/%u/%u",
                    rate, bits, chans, shape.rate, shape.bits, shape.chans);
      w = StartNextSegment(why);
    }
  }
  if (!shape.have_audio) {
    shape.have_audio = true;
    shape.rate = rate;
    shape.bits = bits;
    shape.chans = chans;
  }
  w->AudioPtr(rate, bits, chans, static_cast<unsigned char*>(data), nsamples);
}

int KivVideoStatus(void) {
  if (current_writer && OwnedHere()) {
    if (auto* z = dynamic_cast<ZMBV_MKV*>(current_writer)) z->CheckEncoder();
    // NormalAVI stops for good on a failed write or launch (already reported).
    if (Terminate && !current_is_mkv) ReportWriterFailure(1);
  }
  return CurrentWriterStatus();
}

}  // extern "C"

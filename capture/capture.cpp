// The capture interface: plain exported functions through which a producer
// logs frames and audio into the current writer.
#include <tarnwick/capture.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/avi.h"
#include "capture/normal_avi.h"
#include "capture/writer_status.h"
#include "capture/zmbv_mkv.h"
#include "capture/zmbv_settings.h"

AVI::~AVI() = default;

// Static objects, constructed in this order at program start.
std::string VIDEO_CMD;
std::string AUDIO_FN = "s.log";

namespace {

struct ConstructAudioName {
  ConstructAudioName() {
    char cwd[4096];
    // When the working directory cannot be read the name stays relative: the
    // FIFO is then made wherever the process is, which is what a user who
    // started it there would expect, rather than at the file-system root.
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    cwd[sizeof cwd - 1] = 0;
    AUDIO_FN = std::string(cwd) + "/" + AUDIO_FN;
  }
} Construct;

AVI* current_writer = nullptr;
AVI* (*writer_factory)(const std::string& cmd) = nullptr;
int last_writer_status = 0;

void CloseCurrentWriter(bool notice = true) {
  if (!current_writer) return;
  if (notice) std::fprintf(stderr, "Closing AVI (next will be started)\n");
  delete current_writer;
  current_writer = nullptr;
  ++videonumber;
}

struct AutoClose {
  ~AutoClose() { CloseCurrentWriter(); }
} AutoCloseAVI;

bool done_unicolor_frames = false;
bool Deviate = false;

// While no 15/16-bit frame with two different pixel values has been seen,
// single-coloured frames are blackened.
void SubstituteWithBlackIfNeeded(unsigned char* data, uint32_t width, uint32_t height) {
  if (done_unicolor_frames) return;
  const uint64_t n = uint64_t(width) * height;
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
}

}  // namespace

int LoggingEnabled = 0;
uint32_t INPUT_BPP = 16;
const char* USE_IMGFMT = "bgr16";
uint32_t videonumber = 0;
bool Terminate = false;

bool ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
bool ZMBV_NEVER_QUANTIZE = false;
bool ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
bool ZMBV_QUANTIZE_ADVANCED_DITHERING = true;

const char* ImageFormatTag(uint32_t bpp) {
  switch (bpp) {
    case 8: return "rgb8";
    case 12: return "0x30323449";
    case 15: return "0x4247520F";
    case 16: return "0x42475210";
    case 17: return "0x32595559";
    case 24: return "0x42475218";
    case 32: return "0x42475220";
    default: return nullptr;
  }
}

bool IsMkvVideoCommand(const std::string& cmd) { return cmd.compare(0, 4, "MKV:") == 0; }

AVI* GetAVIptr() {
  if (current_writer) return current_writer;
  std::fprintf(stderr, "Starting new AVI (num %u)\n", videonumber);
  if (writer_factory) {
    current_writer = writer_factory(VIDEO_CMD);
  } else if (IsMkvVideoCommand(VIDEO_CMD)) {
    current_writer = new ZMBV_MKV();
  } else {
    current_writer = new NormalAVI();
  }
  return current_writer;
}

void SetWriterFactoryForTesting(AVI* (*factory)(const std::string& cmd)) {
  writer_factory = factory;
}

void ResetCaptureStateForTesting() {
  if (current_writer) delete current_writer;
  current_writer = nullptr;
  LoggingEnabled = 0;
  INPUT_BPP = 16;
  USE_IMGFMT = "bgr16";
  videonumber = 0;
  done_unicolor_frames = false;
  Deviate = false;
  Terminate = false;
  last_writer_status = 0;
  VIDEO_CMD.clear();
}

void ReportWriterFailure(int status) {
  if (status != 0 && last_writer_status == 0) last_writer_status = status;
}

int WriterFailureStatus() { return last_writer_status; }

void CloseWriterAtEnd() { CloseCurrentWriter(false); }

extern "C" {

const char* KivVideoGetVideoCmd(void) { return VIDEO_CMD.c_str(); }

void KivVideoSetVideoCmd(const char* cmd) { VIDEO_CMD = cmd ? cmd : ""; }

void KivVideoNextAVI(void) { CloseCurrentWriter(); }

void KivVideoFlush(void) { CloseCurrentWriter(); }

void KivVideoOpenNow(void) { GetAVIptr(); }

void KivVideoLoggingVideoPtr(void* data, unsigned width, unsigned height, unsigned fps_fixed,
                             unsigned bpp) {
  if (LoggingEnabled < 2) return;
  if (bpp != 0) {
    INPUT_BPP = bpp;
  } else {
    bpp = INPUT_BPP;
  }
  USE_IMGFMT = ImageFormatTag(INPUT_BPP);
  if (!USE_IMGFMT) {
    std::fprintf(stderr, "VARIDOZEV_ODODO does not know how to handle input bpp '%d'\n",
                 int(INPUT_BPP));
    return;
  }
  if (bpp == 15 || bpp == 16) {
    SubstituteWithBlackIfNeeded(static_cast<unsigned char*>(data), width, height);
  }
  GetAVIptr()->VideoPtr(width, height, fps_fixed, static_cast<unsigned char*>(data));
}

void KivVideoLoggingAudioPtr(void* data, unsigned rate, unsigned bits, unsigned chans,
                             unsigned nsamples) {
  if (LoggingEnabled < 2) return;
  GetAVIptr()->AudioPtr(rate, bits, chans, static_cast<unsigned char*>(data), nsamples);
}

}  // extern "C"

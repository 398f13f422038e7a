// The capture interface: plain exported functions through which a producer
// logs frames and audio into the current writer.
#include <tarnwick/capture.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/normal_avi/normal_avi.h"
#include "capture/writer/avi.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"

namespace {

AVI* current_writer = nullptr;
AVI* (*writer_factory)(const std::string& cmd) = nullptr;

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
// single-coloured frames are blackened. A one-pixel frame is left alone: it can
// never show two values, so every frame of a 1 x 1 clip would be lost.
void SubstituteWithBlackIfNeeded(unsigned char* data, uint32_t width, uint32_t height) {
  if (done_unicolor_frames) return;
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
}

}  // namespace

int LoggingEnabled = 0;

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
  done_unicolor_frames = false;
  Deviate = false;
  ResetWriterStateForTesting();
}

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

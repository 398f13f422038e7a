// The process-wide state that every writer reads, and the failure status the
// writers report to the front end.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "capture/writer/avi.h"
#include "capture/writer/writer_status.h"

AVI::~AVI() = default;

// The two names are made before, and destroyed after, every static object of
// default priority: the exit-time close of the current writer still reads them.
__attribute__((init_priority(101))) std::string VIDEO_CMD;
__attribute__((init_priority(101))) std::string AUDIO_FN = "s.log";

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
};
__attribute__((init_priority(101))) ConstructAudioName Construct;

int last_writer_status = 0;
int current_writer_status = 0;

}  // namespace

uint32_t INPUT_BPP = 16;
const char* USE_IMGFMT = "bgr16";
uint32_t videonumber = 0;
bool Terminate = false;
__attribute__((init_priority(101))) std::string MKV_OUTPUT_PATH;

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

void ReportWriterFailure(int status) {
  if (status == 0) return;
  if (last_writer_status == 0) last_writer_status = status;
  if (current_writer_status == 0) current_writer_status = status;
}

int WriterFailureStatus() { return last_writer_status; }

namespace {
int stop_notice = 0;
int encoder_stopped = 0;
uint64_t encoder_dropped = 0;
}  // namespace

void SetStopNotice(int sig) { stop_notice = sig; }

int StopNotice() { return stop_notice; }

void ReportEncoderStopped(int sig, uint64_t dropped) {
  if (encoder_stopped == 0) encoder_stopped = sig;
  encoder_dropped += dropped;
}

int EncoderStoppedSignal() { return encoder_stopped; }

uint64_t EncoderDroppedFrames() { return encoder_dropped; }

int CurrentWriterStatus() { return current_writer_status; }

void ResetCurrentWriterStatus() { current_writer_status = 0; }

void ResetWriterStateForTesting() {
  INPUT_BPP = 16;
  USE_IMGFMT = "bgr16";
  videonumber = 0;
  Terminate = false;
  last_writer_status = 0;
  current_writer_status = 0;
  stop_notice = 0;
  encoder_stopped = 0;
  encoder_dropped = 0;
  MKV_OUTPUT_PATH.clear();
  VIDEO_CMD.clear();
}

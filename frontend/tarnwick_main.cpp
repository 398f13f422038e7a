// The encoder program: command line, settings, writer, then the input pump.
#include "frontend/tarnwick_main.h"

#include <tarnwick/capture.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/audio/audio_codec.h"
#include "capture/current_writer.h"
#include "capture/writer/frame_rate.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/output_file.h"
#include "frontend/options.h"
#include "frontend/pump.h"
#include "frontend/settings.h"
#include "frontend/stop_signals.h"

namespace {

// 8-bit input is not taken: its output always becomes 32-bit, and the
// blending that would convert it has no 8-bit source form (it would abort at
// the first frame).
bool KnownInputBpp(uint32_t bpp) {
  return bpp == 12 || bpp == 15 || bpp == 16 || bpp == 17 || bpp == 24 || bpp == 32;
}

bool KnownOutputBpp(uint32_t bpp) { return bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32; }

}  // namespace

int TarnwickMain(int argc, char** argv) {
  if (const ExitStatus end = ReadArgs(argc, argv)) return *end;
  // A layout the capture side cannot take would drop every frame and still end
  // "successfully"; refuse it before any writer is opened (and before waiting for
  // an input's header: a header only ever gives layouts that are taken).
  if (!KnownInputBpp(IN_BPP)) {
    std::printf("Unsupported input bpp %u. Use the --help option for the list.\n", IN_BPP);
    return 1;
  }
  if (OUT_BPP != 0 && !KnownOutputBpp(OUT_BPP) && OUT_BPP != 8 && OUT_BPP != 12 && OUT_BPP != 17) {
    std::printf("Unsupported target bpp %u. Use the --help option for the list.\n", OUT_BPP);
    return 1;
  }
  // The inputs are opened and their headers read first: a NUT, y4m or WAV input gives the
  // geometry, layout, rates and audio format that raw input needs as options.
  PumpInputs inputs;
  if (const ExitStatus end = OpenInputs(&inputs)) return *end;
  auto close_inputs = [&inputs] {
    inputs.readers.reset();
    std::fclose(inputs.video);
    std::fclose(inputs.audio);
  };
  if (StopSignal() == 0) {
    if (const ExitStatus end = CompleteSettings()) {
      close_inputs();
      return *end;
    }
  }
  if (!KnownOutputBpp(OUT_BPP) && StopSignal() == 0) {
    std::printf("Unsupported target bpp %u. Use the --help option for the list.\n", OUT_BPP);
    close_inputs();
    return 1;
  }
  // The codec is settled here (the option, else TARNWICK_AUDIO), and audio
  // that FLAC cannot store is refused before the output exists.
  SetAudioCodec(ChosenAudioCodec());
  if (RATE != 0 && ChosenAudioCodec() == AudioCodec::kFlac) {
    const std::string why = FlacUnsupportedReason(RATE, BITS, CHANNELS);
    if (!why.empty()) {
      std::printf("Cannot store the audio as FLAC: %s.\n", why.c_str());
      close_inputs();
      return 1;
    }
  }
  std::fflush(stdout);

  // Everything that can be checked is checked before the output is created:
  // a run refused here leaves an earlier file as it was.
  if (const ExitStatus end = CheckInputs(&inputs)) return *end;
  // The statistics file is made now, so that one that cannot be made refuses the run before
  // the output exists; the encoder process writes its rows.
  if (!StatsFileName.empty()) {
    FILE* stats = std::fopen(StatsFileName.c_str(), "w");
    if (!stats) {
      std::fprintf(stderr, "tarnwick: %s: %s\n", StatsFileName.c_str(), std::strerror(errno));
      close_inputs();
      return 1;
    }
    SetFrameStatsFile(stats);
  }
  // A regular output file is written under a temporary name and put in place
  // when finished, by the encoder process (so also after a crash of this one).
  SetOutputViaTemporaryFile(true);
  InstallStopHandlers();

  // The fixed-point rate that goes with every frame cannot hold 256 fps or
  // more; the encoder process (forked next) times frames from the fraction.
  SetExactFrameRate(FPSNEWHI, FPSNEWLO);
  LoggingEnabled = 2;
  KivVideoSetVideoCmd(EncodingRecipe.c_str());
  KivVideoOpenNow();
  if (WriterFailureStatus() != 0) {
    close_inputs();
    CloseWriterAtEnd();
    return 1;
  }
  const PumpResult run = RunInputPump(inputs);
  CollectPendingStop();
  const bool written = WriterFailureStatus() == 0;
  if (const int sig = StopSignal()) {
    if (run.complete_frames == 0) {
      std::fprintf(stderr,
                   "tarnwick: recording stopped by SIG%s before any frame; %s was not written\n",
                   StopSignalName(sig), OutputFileName.c_str());
    } else if (written) {
      std::fprintf(stderr, "tarnwick: recording stopped by SIG%s; %s is finished\n",
                   StopSignalName(sig), OutputFileName.c_str());
    } else {
      std::fprintf(stderr, "tarnwick: recording stopped by SIG%s; %s was not written completely\n",
                   StopSignalName(sig), OutputFileName.c_str());
    }
    EndAsSignal(sig);
  }
  if (run.complete_frames == 0) {
    std::fprintf(stderr, "tarnwick: %s: no frames in input\n", VideoInputFileName.c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "tarnwick: %s was not written completely\n", OutputFileName.c_str());
    return 1;
  }
  return run.status;
}

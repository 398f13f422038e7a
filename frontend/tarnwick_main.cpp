// The encoder program: command line, settings, writer, then the input pump.
#include "frontend/tarnwick_main.h"

#include <tarnwick/capture.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/audio/audio_codec.h"
#include "capture/current_writer.h"
#include "capture/writer/frame_rate.h"
#include "capture/writer/log_level.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/output_file.h"
#include "frontend/options.h"
#include "frontend/outputs.h"
#include "frontend/pump.h"
#include "frontend/repair_command.h"
#include "frontend/settings.h"
#include "frontend/stop_signals.h"

int TarnwickMain(int argc, char** argv) {
  // The storage policy of a run is its -q options (or their default); TARNWICK_QUANT is for
  // host programs of the library, whose writer this run's is too.
  unsetenv("TARNWICK_QUANT");
  if (const ExitStatus end = AnswerHelpOrVersion(argc, argv)) return *end;
  if (const ExitStatus end = RunRepairIfAsked(argc, argv)) return *end;
  if (const ExitStatus end = ReadArgs(argc, argv)) return *end;
  // Matroska onto a terminal, or over a file -n keeps, is refused before any input is waited for.
  if (const ExitStatus end = CheckOutputNames()) return *end;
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
  // The level is settled now, so that this process and the encoder it forks speak alike.
  ChooseLogLevel();
  // The codec is settled here (the option, else TARNWICK_AUDIO), and audio
  // that FLAC cannot store is refused before the output exists.
  SetAudioCodec(ChosenAudioCodec());
  if (RATE != 0 && ChosenAudioCodec() == AudioCodec::kFlac) {
    const std::string why = FlacUnsupportedReason(RATE, BITS, CHANNELS);
    if (!why.empty()) {
      UsageError("Cannot store the audio as FLAC: " + why + " (--audio-codec pcm stores it)");
      close_inputs();
      return 1;
    }
  }
  // Everything that can be checked is checked before the output is created:
  // a run refused here leaves an earlier file as it was.
  if (const ExitStatus end = CheckInputs(&inputs)) return *end;
  if (const ExitStatus end = CheckOutputsAgainstInputs(inputs)) {
    close_inputs();
    return *end;
  }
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
  // One settings value for the writer: the options' choices, the environment for the rest.
  SetInterfaceSettings(SettingsFromEnvironment(CommandLineChoices()));
  OfferVideoInputFile(inputs);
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
  if (const int encoder_sig = EncoderStoppedSignal()) {
    // The encoder finished the file early: at a second stop, or on a signal sent to it.
    const int sig = StopSignal() ? StopSignal() : encoder_sig;
    const uint64_t dropped = EncoderDroppedFrames();
    std::fprintf(stderr, "tarnwick: recording stopped by SIG%s; %s is finished; %llu frame%s %s\n",
                 StopSignalName(sig), OutputFileName.c_str(),
                 static_cast<unsigned long long>(dropped), dropped == 1 ? "" : "s",
                 dropped == 1 ? "was dropped" : "were dropped");
    EndAsSignal(sig);
  }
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

// Command line and run settings of the encoder program.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/exit_status.h"

// Puts every run setting, the parse state and the quantization flags back to their start values.
void ResetSettings();

// Parses the options into the settings. Returns nothing to go on, or the exit
// status the program must end with (0 after --help, 1 for usage errors).
ExitStatus ReadArgs(int argc, char** argv);

// True when the option of this getopt code ('x', 401 for --fps, ...) was on the command line.
bool OptionGiven(int code);

// The source rate as an input's header gives it (an exact fraction), used when --fps is not
// given. Returns false when --fps was given and differs from it, with the given text in `*given`.
bool TakeSourceRateFromInput(uint64_t num, uint64_t den, std::string* given);

// Completes the settings after parsing and the inputs' headers: the defaults, the ZMBV
// overrides on OUT_BPP, both rate fractions, the video command. Returns nothing to go on, or 1
// when the input geometry is missing or too large for 32-bit frame sizes.
ExitStatus CompleteSettings();

// Turns x into a fraction num / den by continued fractions (0 gives 0/0).
void MakeFraction(long double x, uint64_t* num, uint64_t* den);

// The rate hi / lo as frames per second * 2^24, cut to 32 bits (0 when lo is 0).
uint32_t FpsFixed(uint64_t hi, uint64_t lo);

// The help text, printed by --help followed by one newline.
extern const char kHelpText[];
// The options added since, listed by --help after kHelpText (one newline each).
extern const char kAddedHelpText[];

// Command line and run settings of the encoder program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "capture/zmbv_mkv/encoder_settings.h"
#include "frontend/exit_status.h"

// What an option's effect says about the run.
enum class OptionResult {
  kOk,        // taken; parsing goes on
  kBadValue,  // the value is not one the option takes: a usage error naming `takes`
  kRefused,   // a usage error whose message the effect printed itself
  kDone,      // the option did all the run asked (--help, --version): exit status 0
};

// One option of the command line. This table is the one place an option is described: the
// parser, the help text after the original list, and the tests that hold the bash completion
// (scripts/bash-completion/tarnwick) and the manual page (docs/tarnwick.1) to it all read it.
struct OptionRow {
  const char* name;   // the long name without its dashes: "threads"
  char letter;        // the short form ('e' for -e), or 0 for none
  const char* value;  // the value as the help shows it ("<n>", "<file>"), or null for no value
  // What the value may be, for the usage error of a value refused: "0, 1 or 2".
  const char* takes;
  // What the bash completion offers for the value: "<file>" (files and folders), "<folder>"
  // (folders), "<csv>" (.csv files and folders), "" (nothing), or the words offered ("0 1 2").
  const char* complete;
  // The help text for the list after the original one, or null for an option of the original
  // list (whose text is kHelpText). Its first line follows the option; each further line
  // ("\n" inside) is set under the first at column 23, a line starting with '-' at column 7.
  const char* help;
  // The effect, given the value (null for an option without one).
  OptionResult (*apply)(const char* value);
};

// Every option, in the order the help lists them.
std::span<const OptionRow> OptionTable();

// Puts every run setting, the parse state and the quantization flags back to their start values.
void ResetSettings();

// The encoder's settings the options chose (effort, threads, key interval, aspect, the
// blackening of single-coloured frames); CompleteSettings adds the default thread count.
ChosenSettings CommandLineChoices();

// --help and --version answer wherever they stand, whatever else the line holds: prints the
// help or the versions and returns 0 when either is on the line, else nothing.
ExitStatus AnswerHelpOrVersion(int argc, char** argv);

// Parses the options into the settings. Returns nothing to go on, or the exit
// status the program must end with (0 after --help, 1 for usage errors).
ExitStatus ReadArgs(int argc, char** argv);

// True when the option of this long name ("width", "fps", ...) was on the command line.
bool OptionGiven(const char* long_name);

// The source rate as an input's header gives it (an exact fraction), used when --fps is not
// given. Returns false when --fps was given and differs from it, with the given text in `*given`.
bool TakeSourceRateFromInput(uint64_t num, uint64_t den, std::string* given);

// Completes the settings after parsing and the inputs' headers: the defaults, the ZMBV
// overrides on OUT_BPP, both rate fractions, the video command, and the checks that need
// every option and header (geometry, conflicts, audio values). Returns nothing to go on, or 1
// after a usage error.
ExitStatus CompleteSettings();

// Prints one usage error on standard error: "tarnwick: ", `what`, and where the help is.
void UsageError(const std::string& what);

// Turns x into a fraction num / den by continued fractions (0 gives 0/0).
void MakeFraction(long double x, uint64_t* num, uint64_t* den);

// The rate hi / lo as frames per second * 2^24, cut to 32 bits (0 when lo is 0).
uint32_t FpsFixed(uint64_t hi, uint64_t lo);

// The help text, printed by --help followed by one newline.
extern const char kHelpText[];
// The options beyond kHelpText's and the notes after them, printed by --help after it: made
// from OptionTable() (its rows with a help text) and ends with a newline.
std::string MoreHelpText();

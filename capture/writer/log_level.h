// How much the writers and the encoder process say on standard error. One level for the
// command line and for host programs: the command line sets it from --quiet, --progress and
// --verbose; a host program sets it with TARNWICK_LOG=quiet|progress|verbose, read when a
// writer starts. Process-wide and inherited by the encoder process through the fork.
#pragma once

enum class LogLevel {
  kQuiet,     // warnings and errors only
  kProgress,  // one status line rewritten in place, then the summary line
  kVerbose,   // the per-frame, per-palette and per-block lines, then the summary line
};

// Sets the level; later calls of ChooseLogLevel keep it.
void SetLogLevel(LogLevel level);

// Settles the level when a writer starts, unless SetLogLevel chose one: TARNWICK_LOG when it
// names a level (an unknown value is reported once and ignored), else progress.
void ChooseLogLevel();

// The level a host program's environment asks for: TARNWICK_LOG when it names a level (an
// unknown value is reported and ignored), else progress. Reads the environment at each call.
LogLevel LogLevelFromEnvironment();

// The level in force (progress until one is chosen).
LogLevel CurrentLogLevel();

// True when the informational lines of the verbose level are printed.
inline bool LogVerbose() { return CurrentLogLevel() == LogLevel::kVerbose; }

// Parses "quiet", "progress" or "verbose"; false for anything else.
bool ParseLogLevel(const char* text, LogLevel* level);

// Back to the start: no level chosen, progress in force.
void ResetLogLevelForTesting();

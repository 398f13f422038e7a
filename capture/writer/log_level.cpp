#include "capture/writer/log_level.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Process-wide by design: every writer of the process and the encoder process it forks speak
// at the one level the user asked for.
LogLevel level = LogLevel::kProgress;
bool chosen = false;
}  // namespace

void SetLogLevel(LogLevel l) {
  level = l;
  chosen = true;
}

void ChooseLogLevel() {
  if (chosen) return;
  level = LogLevelFromEnvironment();
  chosen = true;
}

LogLevel LogLevelFromEnvironment() {
  const char* env = std::getenv("TARNWICK_LOG");
  if (env && *env) {
    LogLevel named;
    if (ParseLogLevel(env, &named)) return named;
    std::fprintf(stderr, "tarnwick: TARNWICK_LOG=%s is not quiet, progress or verbose; ignored\n",
                 env);
  }
  // The status line (redrawn on a terminal, once a second into a file or a pipe) and the
  // summary: a log of a long recording stays small; the per-frame lines are asked for.
  return LogLevel::kProgress;
}

LogLevel CurrentLogLevel() { return level; }

bool ParseLogLevel(const char* text, LogLevel* out) {
  if (std::strcmp(text, "quiet") == 0) {
    *out = LogLevel::kQuiet;
  } else if (std::strcmp(text, "progress") == 0) {
    *out = LogLevel::kProgress;
  } else if (std::strcmp(text, "verbose") == 0) {
    *out = LogLevel::kVerbose;
  } else {
    return false;
  }
  return true;
}

void ResetLogLevelForTesting() {
  level = LogLevel::kProgress;
  chosen = false;
}

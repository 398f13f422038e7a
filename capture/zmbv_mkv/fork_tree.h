// The fork tree of a Matroska writer: the producer, the encoder process, and slackwell
// between the two, buffering the byte stream.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct EncoderJob;
struct EncoderShared;
class FrameRing;

// What slackwell is told it may hold (KiB), and what the ring of frames holds: the frames
// a slow encoder has not taken yet wait in the ring now, up to the same bound.
inline constexpr const char* kSlackwellKiB = "2e5";
inline constexpr size_t kRingBytes = size_t(200000) * 1024;

// What StartEncoderTree leaves the producer.
struct EncoderTree {
  pid_t pid = 0;        // the encoder process (0 when it could not be started)
  int pipe = -1;        // write end of the pipe to slackwell (close-on-exec)
  bool failed = false;  // a pipe, a fork or slackwell failed (reported): nothing can be sent
  std::string error;    // ... in words (a recorder's job, where nothing is reported)
};

// Forks the encoder process, which does `job` and shares `ring` and `shared` (either may be
// null), and slackwell between the two, in a process group of their own. Returns in the
// producer only; the output a recorder's job names stays open there (the caller closes it).
EncoderTree StartEncoderTree(FrameRing* ring, EncoderShared* shared, const EncoderJob& job);

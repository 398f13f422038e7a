// The encoder process of a Matroska writer: what runs after the fork, on the far side of the
// pipe from the producer.
#pragma once

#include <sys/types.h>

#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/output_file.h"

class FrameRing;

// What the encoder process of one writer is given.
struct EncoderJob {
  const EncoderSettings* settings = nullptr;
  // The capture interface's writer: its output is opened by the encoder process, by this
  // name; its failures are said on standard error and to the interface's status, and
  // TARNWICK_SLACKWELL may name slackwell.
  bool interface = true;
  const char* output_name = "";
  // A recorder's output, opened by the producer (interface false).
  const OutputFile* output = nullptr;
  // The video input, when it is a regular file whose frames the encoder process may take from
  // its pages ('F' messages): a descriptor of its own (-1: none), and its name for messages.
  int input_fd = -1;
  const char* input_name = "";
};

// What EncodeStream did.
struct StreamResult {
  bool begun = false;      // the Matroska writer was created
  bool complete = false;   // the file was written and closed without a failure
  bool has_video = false;  // a video frame arrived
};

// The encoder process's work: encodes the messages read from `in_fd` into the
// file open at `out_fd` (named `name` in messages; the caller closes `out_fd`) with
// `settings`; video messages may name frames in `ring`, shared with the producer, or (with
// `input_fd`, the video input named `input_name`) in the input file.
StreamResult EncodeStream(int in_fd, int out_fd, const char* name, const EncoderSettings& settings,
                          FrameRing* ring = nullptr, int input_fd = -1,
                          const char* input_name = "");

// The encoder process: opens the output chosen for this writer (or takes the recorder's),
// keeps only the descriptors it needs and encodes what arrives on `in_fd` with the job's
// settings (frames named there are read from `ring` when there is one); waits for slackwell
// (`slackwell_pid`) and never returns. It ends 0 after a complete file, 128 + the signal
// after a stop signal made it finish the file early, else 1.
[[noreturn]] void RunEncoderProcess(int in_fd, pid_t slackwell_pid, FrameRing* ring,
                                    const EncoderJob& job);

// The inputs of a run as the pump reads them: two files, pipes or FIFOs opened so that neither
// open waits for the other, read as data arrives, and what they describe of themselves (a NUT,
// y4m or WAV header) taken into the settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "frontend/exit_status.h"

class InputReaders {
 public:
  // Takes the open inputs (owned by the caller); pipes and FIFOs are switched to non-blocking
  // reads. `read_audio` is false when no audio is to be read from `audio` (-r 0).
  InputReaders(FILE* video, FILE* audio, bool read_audio);
  ~InputReaders();
  InputReaders(const InputReaders&) = delete;
  InputReaders& operator=(const InputReaders&) = delete;

  // Finds the formats (-f and --audio-format, else the first bytes) and takes what their headers
  // say into the settings: geometry, layout and rate of the video, rate, channels and bits of the
  // audio. Options that disagree with a header are refused (1, with a message naming both), as
  // are headers that cannot be read. Returns nothing to go on.
  ExitStatus ReadHeaders();

  // Sets how far each input may be read ahead of its use, once the settings are complete: a few
  // seconds of it (at least two frames or blocks); past that, reading that input pauses.
  void SetBounds(uint64_t frame_bytes, uint64_t audio_bytes_per_frame, long double fps);

  // Asked each time a wait for input has been idle for a second: false ends the reading as a
  // stop signal does (the recording can take nothing more, say its encoder has ended).
  void SetIdleCheck(std::function<bool()> still_wanted);

  // Read `n` bytes of the next source frame or audio block into `dst`, as today's raw reads do:
  // fewer only when the input ends, fails, is damaged or a stop signal comes.
  size_t ReadVideo(unsigned char* dst, size_t n);
  size_t ReadAudio(unsigned char* dst, size_t n);

  // The descriptor of a raw video input that is a regular file, whose frames may be left in
  // the file (VideoFrameInFile); -1 for any other input.
  int VideoFileDescriptor() const;
  // Instead of ReadVideo: when the next `n` bytes of the raw video are whole in its file and
  // none of them has been read ahead, skips them and gives their offset in the file (true);
  // otherwise reads nothing (false: read them with ReadVideo, which finds what is there).
  bool VideoFrameInFile(size_t n, uint64_t* offset);

  // True once a read came up short at the end of that input.
  bool video_ended() const;
  bool audio_ended() const;
  // The message of a failed or damaged input (empty when it did not fail).
  const std::string& video_error() const;
  const std::string& audio_error() const;

  // Prints what the timestamps of a NUT input made the reader do (frames repeated to fill gaps,
  // frames dropped), when anything.
  void PrintPlacement() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// ZMBV_MKV: the writer of one Matroska file with ZMBV video and PCM audio.
// This is the producer's half: it forks the encoder process (with slackwell
// between the two) and serializes frames and audio into the pipe; the encoder
// half (MkvEncoder) does the compression and the file writing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "capture/writer/avi.h"

struct EncoderShared;
class FrameRing;

class ZMBV_MKV : public AVI {
 public:
  // Forks the encoder process (and slackwell between the two); returns in the producer.
  ZMBV_MKV();
  // Sends the quit message and waits for the encoder process to finish the file.
  ~ZMBV_MKV() override;
  // In a forked copy of the process that opened the writer: closes this process's
  // descriptor without sending anything; the owner keeps recording.
  void LeaveToOwner();
  // Notices an encoder process that has already ended (it only ends after the quit
  // message), reporting it once; true while the encoder runs.
  bool CheckEncoder();
  // Sends one audio message; frees `data`.
  void AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                uint32_t nsamples) override;
  // Sends one frame message in the layout of INPUT_BPP; frees `data`.
  void VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed, unsigned char* data) override;

 private:
  pid_t pid_ = 0;  // the encoder process (0 when it could not be started)
  int pipe_ = -1;  // write end of the pipe to slackwell
  // Memory shared with the encoder process that frames go through (null: they go through
  // the pipe, as do frames too large for it).
  std::unique_ptr<FrameRing> ring_;
  // The pipe is gone (slackwell or the encoder died, or it never started); nothing more is sent.
  bool broken_ = false;
  // The encoder process has been waited for (or belongs to another process).
  bool reaped_ = false;
  // Shared with the encoder process (null when it could not be mapped).
  EncoderShared* shared_ = nullptr;
  uint64_t frames_sent_ = 0;  // video messages sent whole
  // Waits for the encoder process, passing stop signals on: the first says what is being
  // finished, a second makes the encoder finish at once.
  int WaitForEncoder();
  // What the encoder's end means for the recording, said once.
  void ReportExit(int status, bool expected);
};

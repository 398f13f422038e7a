// ZMBV_MKV: the writer of one Matroska file with ZMBV video and PCM audio.
// This is the producer's half: it forks the encoder process (with slackwell
// between the two) and serializes frames and audio into the pipe; the encoder
// half (MkvEncoder) does the compression and the file writing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "capture/writer/avi.h"
#include "capture/zmbv_mkv/encoder_settings.h"

struct EncoderShared;
class FrameRing;

class ZMBV_MKV : public AVI {
 public:
  // The capture interface's writer: the settings of SettingsFromEnvironment and the file
  // MKV_OUTPUT_PATH; failures go to the interface's status and to standard error. Forks the
  // encoder process (and slackwell between the two); returns in the producer.
  ZMBV_MKV();
  // The capture interface's writer with the settings a front end chose (SetInterfaceSettings).
  explicit ZMBV_MKV(const EncoderSettings& settings);
  // ... whose video input is the regular file open at `input_fd` (named `input_name`): the
  // encoder process keeps a descriptor of its own of it and takes the frames VideoFromFile
  // names from the file's pages. Any other descriptor (-1, a pipe) is ignored.
  ZMBV_MKV(const EncoderSettings& settings, int input_fd, const std::string& input_name);
  // A recording of its own (a tw_recorder): encodes with `settings` into `path` or, when
  // out_fd >= 0, into that descriptor (the encoder process keeps a duplicate). Touches no
  // process-wide state: failures are kept here (Broken, LastError) and not printed, and stop
  // signals are the host's business.
  ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd);
  // Finishes the file (Finish) unless that was done.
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

  // A place in the shared ring for the next frame, so that the caller reads or builds it
  // there and it is never copied again; waits while the ring is full, as sending waits. Null
  // when the frame cannot go through the ring (no ring, more than half of it, the recording
  // has failed): the caller sends it with VideoPtr or SendVideo instead.
  unsigned char* ReserveVideo(uint32_t width, uint32_t height, uint32_t bpp) override;
  // Sends the frame written into the place ReserveVideo gave, in the layout of INPUT_BPP (the
  // one it was reserved for). Another pointer, size or layout sends nothing.
  void VideoReserved(uint32_t width, uint32_t height, uint32_t fps_fixed,
                     unsigned char* frame) override;
  // The reserved place is given back unsent.
  void DropReserved(unsigned char* frame) override;
  // Sends the frame at `offset` of the input file: it takes room in the ring (so that the
  // frames waiting stay within the ring's bound) but none of its bytes. True once handled (also
  // when the recording has failed, as VideoPtr); false when it must take another way.
  bool VideoFromFile(uint32_t width, uint32_t height, uint32_t fps_fixed, uint64_t offset) override;
  bool TakesFileFrames(uint32_t width, uint32_t height, uint32_t bpp) const override;

  // Sends one frame of `bpp` (15, 16, 24 or 32); the caller keeps `data`. False once the
  // recording has failed.
  bool SendVideo(uint32_t width, uint32_t height, uint32_t fps_fixed, uint32_t bpp,
                 const unsigned char* data);
  // Sends one block of nsamples interleaved sample frames; the caller keeps `data`.
  bool SendAudio(uint32_t rate, uint32_t bits, uint32_t chans, const unsigned char* data,
                 uint32_t nsamples);
  // Asks for the previous frame once more (17 bytes through the pipe, no pixels). Only a
  // recording of its own keeps its latest frame for this.
  bool SendRepeat();
  // Sends the quit message and waits for the encoder process: true when it wrote the file
  // completely. Later calls return the same.
  bool Finish();
  // The recording has failed: nothing more is sent.
  bool Broken() const { return broken_; }
  // Why, in words ("" while nothing failed).
  const std::string& LastError() const { return error_; }

 private:
  ZMBV_MKV(const EncoderSettings& settings, const std::string& path, int out_fd, bool interface,
           int input_fd = -1, const std::string& input_name = std::string());
  // Records a failure: the status and the reason; the capture interface's writer also
  // says it on standard error and reports it to the interface.
  void Fail(int status, const std::string& why);
  // Where the pipe's functions keep a failure: nowhere for the capture interface's writer
  // (they report it), error_ for a recorder.
  std::string* Quiet();
  // Waits for room for n bytes in the ring (false when the encoder process or slackwell is
  // gone while it is full, said once).
  bool ReserveRing(uint32_t n, uint64_t* at);
  // Publishes the n bytes of a frame written at `at` in the ring and sends the message naming
  // them.
  void SendRingFrame(uint64_t at, uint32_t n, uint32_t width, uint32_t height, uint32_t fps_fixed,
                     uint32_t bpp);
  // Waits for the encoder process, passing stop signals on: the first says what is being
  // finished, a second makes the encoder finish at once (the capture interface's writer;
  // a recorder waits plainly). -1 when it cannot be waited for.
  int WaitForEncoder();
  // What the encoder's end means for the recording, said once.
  void ReportExit(int status, bool expected);

  bool interface_ = true;  // the capture interface's writer (reports through its status)
  pid_t pid_ = 0;          // the encoder process (0 when it could not be started)
  int pipe_ = -1;          // write end of the pipe to slackwell
  // Memory shared with the encoder process that frames go through (null: they go through
  // the pipe, as do frames too large for it).
  std::unique_ptr<FrameRing> ring_;
  // The pipe is gone (slackwell or the encoder died, or it never started); nothing more is sent.
  bool broken_ = false;
  // The encoder process has been waited for (or belongs to another process).
  bool reaped_ = false;
  bool finished_ = false;  // Finish has run
  bool complete_ = false;  // ... and the encoder process wrote the whole file
  std::string error_;      // the first failure in words
  // Shared with the encoder process (null when it could not be mapped).
  EncoderShared* shared_ = nullptr;
  uint64_t frames_sent_ = 0;  // video messages sent whole
  // The encoder process holds the video input file and takes frames from it.
  bool file_frames_ = false;
  // The place ReserveVideo gave and has not seen sent or given back.
  bool reserved_ = false;
  uint64_t reserved_at_ = 0;
  uint32_t reserved_bytes_ = 0;
  uint32_t reserved_bpp_ = 0;
};

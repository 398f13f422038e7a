// ZMBV_MKV: the writer of one Matroska file with ZMBV video and PCM audio.
// The producer half serializes frames into a pipe; the encoder half runs in a
// forked encoder process and does the compression and the file writing.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "capture/avi.h"
#include "capture/palette_state.h"
#include "codec/zmbv.h"
#include "mkv/matroska.h"

class ZMBV_MKV : public AVI {
 public:
  // Forks the encoder process (and slackwell between the two); returns in the producer.
  ZMBV_MKV();
  // Builds the encoder half only, without processes: for driving the message
  // loop from a buffer (tests, fuzzing).
  struct EncoderOnly {};
  explicit ZMBV_MKV(EncoderOnly) {}
  // Producer: sends the quit message and waits for the encoder process to finish the file.
  ~ZMBV_MKV() override;
  // Producer, in a forked copy of the process that opened the writer: closes this
  // process's descriptor without sending anything; the owner keeps recording.
  void LeaveToOwner();
  // Producer: notices an encoder process that has already ended (it only ends after
  // the quit message), reporting it once; true while the encoder runs.
  bool CheckEncoder();
  void AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                uint32_t nsamples) override;
  void VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed, unsigned char* data) override;

  // Result of compressing one frame: the key frame request and the length of
  // the compressed frame at the start of vid_buf.
  struct Compressed {
    bool keyframe;
    unsigned size;
  };
  // Turns one raw frame (layout INPUT_BPP) into one ZMBV frame in vid_buf.
  Compressed CompressZMBV(const unsigned char* data, uint32_t width, uint32_t height,
                          uint32_t fps_fixed);
  // Encoder process: the start of the encoding, the message loop and the end; never returns.
  [[noreturn]] void WaitEvents();

  pid_t pid = 0;           // producer: the encoder process; encoder process: 0
  int fds[2] = {-1, -1};   // encoder: fds[0] reads pipe B; producer: fds[1] writes pipe A
  mk_Writer* mkw = nullptr;
  mk_Track* mkt_v = nullptr;
  mk_TrackSetup video_setup{};
  bool video_ready = false;
  unsigned char bitmap_header[40] = {};
  mk_Track* mkt_a = nullptr;
  mk_TrackSetup audio_setup{};
  bool audio_ready = false;
  ZMBV_Codec zmbv;
  zmbv_format_t format = zmbv_fmt_none;
  std::vector<unsigned char> vid_buf;
  std::vector<unsigned char> conv_buf;
  std::deque<std::pair<bool, std::vector<unsigned char>>> video_queue;
  std::deque<std::vector<unsigned char>> audio_queue;
  unsigned char previous_palette[256 * 4] = {};
  PaletteState pal;  // automatic palette and quantizer state
  uint64_t audio_pos = 0;
  uint64_t frames_written = 0;
  struct timeval start_time {};

  // Producer: the pipe is gone (slackwell or the encoder died); nothing more is sent.
  bool broken = false;
  // Producer: the encoder process has been waited for (by CheckEncoder or the destructor).
  bool reaped = false;
  // Encoder: the run announced no audio (an empty block at rate 0), so the
  // header is written with the video track alone.
  bool no_audio = false;
  // Encoder: the header has been written.
  bool header_written = false;
  // Encoder: any Matroska call failed; the encoder process exits non-zero.
  bool write_failed = false;
  // Encoder: the frame rate of the latest video message (times queued frames
  // that are flushed by an audio message).
  uint32_t last_fps_fixed = 0;
  // Encoder: the note about audio after a header without audio track was printed.
  bool audio_dropped_note = false;

  // Encoder: writes the header once, with the tracks that exist.
  void WriteHeader();
  // Encoder: writes every queued frame or block, oldest first.
  void FlushVideoQueue(uint32_t fps_fixed);
  void FlushAudioQueue(uint32_t rate, uint32_t bits, uint32_t chans);
  // Encoder: writes one frame as a Matroska block timed by frames_written.
  void WriteVideoBlock(bool keyframe, const unsigned char* bytes, size_t length, uint32_t fps_fixed);
  // Encoder: writes one audio block timed by audio_pos; `samples` sample frames.
  void WriteAudioBlock(const unsigned char* bytes, size_t length, uint64_t samples, uint32_t rate);
};

// FramePipeline: the codec's side of the encoder. Frames are prepared in order on the
// encoder's thread; with one thread each is deflated there and written at once, with more its
// payload is deflated in pieces by worker threads, and the blocks (audio too) are written in
// the order one thread would have written them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "capture/quant/quantizer.h"
#include "capture/zmbv_mkv/frame_route.h"
#include "capture/zmbv_mkv/track_writer.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv.h"

class FramePipeline {
 public:
  // One frame compressed: the key frame request and the length of the compressed frame at the
  // start of the pipeline's buffer.
  struct Compressed {
    bool keyframe;
    unsigned size;
    // With deflate workers: the frame being deflated (size is then 0; null when the codec
    // could not take the frame) and what its line on standard error says.
    std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces = nullptr;
    ZMBV_Codec::FrameReport report{};
    // The frame could not be handed to the workers (out of memory): the encoding ends.
    bool failed = false;
    // The codec stores the frame as a key frame (asked for, or begun by itself).
    bool codec_key = false;
  };

  // The blocks go to `tracks`.
  explicit FramePipeline(MkvTrackWriter& tracks) : tracks_(tracks) {}
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Start of an encoding with `threads` (resolved, >= 1); with `pieces` each frame is deflated
  // by the workers in pieces of `piece_bytes` (0: the default), else on this thread. False
  // after a message when the workers cannot be started.
  bool Begin(int threads, bool pieces, size_t piece_bytes, bool verbose);
  // Effort 1 deflates with level 9's own search (ZMBV_Codec::SetFullDeflate); before
  // BeginVideo.
  void SetFullDeflate(bool on) { zmbv_.SetFullDeflate(on); }
  // Sets the codec up for frames of this size at `effort`.
  void BeginVideo(uint32_t width, uint32_t height, int effort);
  // From the next frame on, frames are coded at `effort`: the codec starts a new stream there,
  // so that frame is a key frame (call it only where one is due anyway).
  void ChangeEffort(int effort);
  // The effort frames are coded at now.
  int Effort() const { return zmbv_.Effort(); }
  // Frames waiting behind the deflate workers (none with one thread).
  uint64_t PendingFrames() const { return pending_frames_; }
  // With workers: waits until the frames in flight are within their bounds.
  void MakeRoom();
  // Frames counted for the key frame schedule: written, plus waiting behind the workers.
  uint64_t FramesCounted() const { return tracks_.frames_written() + pending_frames_; }
  // Hands a routed frame of `height` rows to the codec.
  Compressed Compress(const RoutedFrame& frame, uint32_t width, uint32_t height);
  // The codec's report on a compressed frame.
  ZMBV_Codec::FrameReport ReportOf(const Compressed& c) const {
    return c.pieces ? c.report : zmbv_.LastReport();
  }
  // Before the header: the frame, deflated (waited for), is held by the track writer.
  void Hold(Compressed& c, const FrameNote& note);
  // Writes a compressed frame now or, behind frames still being deflated, later.
  void EmitVideo(Compressed& c, uint32_t fps_fixed, const FrameNote& note);
  // Writes an audio block now or, behind frames still being deflated, later.
  void EmitAudio(const unsigned char* bytes, size_t length, uint64_t samples, uint32_t rate);
  // Writes everything still with the workers, in order.
  void Finish() { DrainPending(true); }
  // Writes, without waiting, the blocks whose frames the workers have finished; true while
  // blocks still wait behind a frame being deflated.
  bool WriteFinished();
  // With workers: a descriptor that becomes readable when a frame is finished after the last
  // WriteFinished (the workers write it), to wait on beside the input; -1 with one thread, or
  // where the system gave none (then the waiting side looks now and then).
  int FinishedFd() const { return finished_fd_; }
  // Runs the n jobs of a frame's quantization on the workers; empty with one thread.
  QuantizeRunner Workers();
  // A frame could not be compressed by the workers; nothing more is written.
  bool failed() const { return encode_failed_; }

 private:
  // A block write that waits, in file order, behind frames still being deflated.
  struct PendingWrite {
    bool video = false;
    uint32_t rate = 0;                                   // video: fps_fixed; audio: sample rate
    uint64_t samples = 0;                                // audio: sample frames
    std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces;  // video: the frame being deflated
    ZMBV_Codec::FrameReport report{};
    FrameNote note;                    // video: what the statistics keep of it
    std::vector<unsigned char> bytes;  // audio: the block
  };
  // Starts the deflate workers when frames are deflated in `pieces`; false after a message
  // when they cannot be started.
  bool StartWorkers(bool pieces);
  // Hands the frame's payload to the workers instead of deflating it here.
  Compressed SubmitFrame(bool keyframe);
  // Writes pending blocks from the front while their frames are done; with `all` waits for
  // every one, with `room` until the frames in flight are within their bounds.
  void DrainPending(bool all, bool room = false);
  // Waits for a frame's pieces and gathers its bytes into `out`, printing the frame's line;
  // false when the workers failed.
  bool GatherFrame(const std::shared_ptr<zmbv_pieces::DeflatedFrame>& pieces,
                   const ZMBV_Codec::FrameReport& report, std::vector<unsigned char>& out);
  // A frame could not be compressed: says so, drops what waits and ends the encoding.
  void FailEncoding();

  MkvTrackWriter& tracks_;
  ZMBV_Codec zmbv_;
  uint32_t width_ = 0, height_ = 0;  // of the frames, from BeginVideo
  std::vector<unsigned char> vid_buf_;
  bool verbose_ = true;
  // Deflate workers, or null when the codec deflates on this thread (one thread); their
  // count and piece size.
  std::unique_ptr<zmbv_pieces::PieceDeflater> deflater_;
  // An eventfd the workers write when a frame is finished (see FinishedFd); made once, it
  // outlives them.
  int finished_fd_ = -1;
  int threads_ = 1;
  size_t piece_bytes_ = zmbv_pieces::kDefaultPieceBytes;
  std::deque<PendingWrite> pending_writes_;
  // The last frame gathered from its pieces (its buffer reused for the next).
  std::vector<unsigned char> gathered_;
  // Video writes among pending_writes_ (they count as written for the frame decisions) and
  // their payload bytes.
  uint64_t pending_frames_ = 0;
  size_t pending_payload_ = 0;
  bool encode_failed_ = false;
};

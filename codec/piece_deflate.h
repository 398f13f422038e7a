// Piece-wise deflate of a ZMBV stream on worker threads: each frame's payload is
// cut into pieces, each primed with the 32 KiB of the stream before it, which the
// workers deflate with the piece engine of the frame's settings
// (codec/deflate_engine.h); put end to end they inflate as one stream.
//
// The bytes depend only on the payloads, the key flags and the piece size:
// never on the number of threads or on which worker ran which piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codec/deflate_engine.h"

namespace zmbv_pieces {

using zmbv_deflate::DeflateSettings;
using zmbv_deflate::kWindowBytes;

// Piece size the encoder uses unless told otherwise.
constexpr size_t kDefaultPieceBytes = size_t(128) << 10;
// Smallest and largest piece sizes accepted.
constexpr size_t kMinPieceBytes = size_t(1) << 10;
constexpr size_t kMaxPieceBytes = size_t(64) << 20;

// Size of a payload stored in pieces without compression (stored blocks, flush markers,
// header). Deflate comes out below it on anything but noise, and on noise a little above it
// only where zlib can no longer store a block; it sizes first output buffers and decisions.
size_t PiecesBound(size_t payload_size, size_t piece_bytes);

// One frame being deflated: its leading uncompressed bytes, and the payload in pieces.
class DeflatedFrame {
 public:
  // Bytes that precede the deflated payload in the frame (flags, key frame header).
  const std::vector<uint8_t>& Head() const { return head_; }
  // The deflated pieces in stream order; complete once the frame is done.
  const std::vector<std::vector<uint8_t>>& Pieces() const { return out_; }
  // Total size of the frame: head plus pieces; valid once done.
  size_t Size() const;
  // Payload bytes (uncompressed) of the frame.
  size_t PayloadSize() const { return data_.size() - history_; }
  // True when every piece was deflated; false when one failed (zlib or memory).
  bool Ok() const { return ok_; }

 private:
  friend class PieceDeflater;
  std::vector<uint8_t> head_;
  // The up to 32 KiB of stream bytes before the payload, then the payload.
  std::vector<uint8_t> data_;
  size_t history_ = 0;
  bool stream_start_ = false;
  size_t piece_bytes_ = 0;
  DeflateSettings settings_;
  std::vector<std::vector<uint8_t>> out_;
  // Guarded by the deflater's mutex: pieces not yet finished, and whether all succeeded.
  size_t remaining_ = 0;
  bool ok_ = true;
};

// Deflates frames of one stream in pieces on worker threads. Frames are handed in in stream
// order by one thread, which also waits for them.
class PieceDeflater {
 public:
  // `threads` workers (at least 1) and pieces of `piece_bytes` (clamped to the accepted range).
  PieceDeflater(int threads, size_t piece_bytes);
  // Finishes the queued pieces and joins the workers.
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // Starts the workers; false (with none left running) when a thread cannot be created.
  bool Start();
  // `hook` is called on a worker each time the last piece of a frame is finished, so that a
  // thread waiting for something else as well (its input) learns at once that a frame is done.
  // It runs with the deflater's lock held: it must be quick and must not call the deflater.
  // Set before Start.
  void SetFrameDoneHook(std::function<void()> hook) { frame_done_hook_ = std::move(hook); }
  // Deflate settings of the frames submitted from now on.
  void SetSettings(const DeflateSettings& settings) { settings_ = settings; }
  // Queues one frame: `head` goes out as it is, `payload` is deflated in pieces; `key` starts
  // a new stream. Null when memory for the frame cannot be had.
  std::shared_ptr<DeflatedFrame> Submit(const uint8_t* head, size_t head_size,
                                        const uint8_t* payload, size_t payload_size, bool key);
  // Runs fn(0) .. fn(n - 1) on the calling thread and on idle workers (ahead of queued pieces)
  // and returns when all are done; the calls must not depend on each other.
  void RunParallel(int n, const std::function<void(int)>& fn);
  // Blocks until every piece of `frame` is finished; returns frame.Ok().
  bool Wait(const DeflatedFrame& frame);
  // Hands a finished frame back once its bytes are written: when nothing else holds it, its
  // buffers serve the next frames, which then need no fresh memory (whose first touch costs
  // more than the copy into it). Only the submitting thread calls it.
  void Recycle(std::shared_ptr<DeflatedFrame> frame);
  // True when every piece of `frame` is finished.
  bool Done(const DeflatedFrame& frame);
  // Frames whose buffers wait to serve the next frames.
  size_t SpareFrames() const { return spares_.size(); }
  // Piece size in use.
  size_t PieceBytes() const { return piece_bytes_; }
  // Number of workers.
  int Threads() const { return threads_; }

  // The same pieces deflated one after another on the calling thread (the plain version the
  // workers are tested against): appends the deflated payload to `out`; false on failure.
  static bool DeflateSerial(const uint8_t* history, size_t history_size, const uint8_t* payload,
                            size_t payload_size, bool key, size_t piece_bytes,
                            std::vector<uint8_t>& out, const DeflateSettings& settings = {});

  // Makes the piece with this running number (0 = the first piece handed to any deflater of
  // the process) fail as if memory ran out; -1 turns it off.
  static void FailPieceForTesting(long index);

 private:
  // Calls of one RunParallel: the next index to take and the calls finished.
  struct Batch {
    int n = 0;
    const std::function<void(int)>* fn = nullptr;
    int next = 0;      // guarded by mutex_
    int finished = 0;  // guarded by mutex_
  };
  // A piece of a frame, or (with `batch`) a helper of a RunParallel.
  struct Task {
    std::shared_ptr<DeflatedFrame> frame;
    size_t piece;
    std::shared_ptr<Batch> batch;
  };
  // Runs calls of the batch until none is left; `lock` holds mutex_ on entry and exit.
  void HelpBatch(Batch& batch, std::unique_lock<std::mutex>& lock);
  void Work();
  // Deflates piece `piece` of `frame` with `engine`, which is made anew when it is not one of
  // the frame's settings (made for `made`); false on failure.
  static bool RunPiece(std::unique_ptr<zmbv_deflate::PieceEngine>& engine, DeflateSettings& made,
                       DeflatedFrame& frame, size_t piece);

  const int threads_;
  const size_t piece_bytes_;
  // The window of the stream before the next frame and the settings of the next frame; only
  // the submitting thread uses them.
  zmbv_deflate::StreamWindow window_;
  DeflateSettings settings_;
  // Buffers of recycled frames (history and payload, the pieces' outputs), for the next
  // frames; only the submitting thread uses them. At most kSpareFrames of them, and past two
  // only while they hold no more than kSpareBytes together.
  struct Spare {
    std::vector<uint8_t> data;
    std::vector<std::vector<uint8_t>> out;
  };
  static constexpr size_t kSpareFrames = 8;
  static constexpr size_t kSpareBytes = size_t(32) << 20;
  std::vector<Spare> spares_;
  size_t spare_bytes_ = 0;
  std::vector<std::thread> workers_;
  // Set before the workers start and only read by them after.
  std::function<void()> frame_done_hook_;

  // Shared between the submitting thread and the workers, guarded by mutex_: the queue of
  // pieces, the frames' counters of unfinished pieces and the stop request.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable piece_done_;
  std::deque<Task> queue_;
  bool stopping_ = false;
};

}  // namespace zmbv_pieces

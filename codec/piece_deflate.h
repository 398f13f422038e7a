// Piece-wise deflate of a ZMBV stream on worker threads.
//
// A key interval of ZMBV is one zlib stream that every delta frame continues,
// each frame ending on a sync flush. A piece of payload can be deflated on its
// own when it is primed with the 32 KiB of uncompressed stream bytes that come
// before it (a raw deflate stream given them as its dictionary) and ends on a
// sync flush; the key frame's first piece carries the zlib header. The pieces
// put end to end inflate as one stream, frame by frame.
//
// The bytes depend only on the payloads, the key flags and the piece size:
// never on the number of threads or on which worker ran which piece.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/optimal_deflate.h"

namespace zmbv_pieces {

// Window of the stream: the most a piece can refer back.
constexpr size_t kWindowBytes = size_t(1) << 15;
// Piece size the encoder uses unless told otherwise.
constexpr size_t kDefaultPieceBytes = size_t(128) << 10;
// Smallest and largest piece sizes accepted.
constexpr size_t kMinPieceBytes = size_t(1) << 10;
constexpr size_t kMaxPieceBytes = size_t(64) << 20;

// How the pieces are deflated (memory level 9 always).
struct DeflateSettings {
  int level = 9;
  // Our size-optimising encoder instead of zlib (the level is then not used).
  bool optimal = false;
  OptimalDeflateOptions optimal_options;
};
// The settings of a compressor effort (0 fast: level 1; 1: level 9, Z_FILTERED; 2: optimal).
DeflateSettings SettingsForEffort(int effort);

// Deflate streams for pieces, opened once per kind (zlib header or raw, level, strategy)
// and reset for each piece.
class PieceStream {
 public:
  PieceStream() = default;
  ~PieceStream();
  PieceStream(const PieceStream&) = delete;
  PieceStream& operator=(const PieceStream&) = delete;

  // Deflates `in` ending on a sync flush and appends the bytes to `out`: with the zlib header and
  // no dictionary when `stream_start`, otherwise raw and primed with `dict` (its last 32 KiB
  // count). False when zlib cannot be set up; allocation failure of `out` throws.
  bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
               bool stream_start, const DeflateSettings& settings, std::vector<uint8_t>& out);

 private:
  struct Stream {
    bool zlib_header;
    int level, strategy;
    z_stream z;
  };
  // The reset stream of one kind, opened on first use; null when zlib fails.
  z_stream* Ready(bool zlib_header, int level, int strategy);
  // One pass with one strategy.
  bool DeflateWith(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
                   bool stream_start, int level, int strategy, std::vector<uint8_t>& out);

  std::vector<std::unique_ptr<Stream>> streams_;
};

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
  // True when every piece of `frame` is finished.
  bool Done(const DeflatedFrame& frame);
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
  // Deflates piece `piece` of `frame` with `stream`; false on failure.
  static bool RunPiece(PieceStream& stream, DeflatedFrame& frame, size_t piece);

  const int threads_;
  const size_t piece_bytes_;
  // Stream bytes before the next frame (at most 32 KiB) and the settings of the next frame;
  // only the submitting thread uses them.
  std::vector<uint8_t> history_;
  DeflateSettings settings_;
  std::vector<std::thread> workers_;

  // Shared between the submitting thread and the workers, guarded by mutex_: the queue of
  // pieces, the frames' counters of unfinished pieces and the stop request.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable piece_done_;
  std::deque<Task> queue_;
  bool stopping_ = false;
};

}  // namespace zmbv_pieces

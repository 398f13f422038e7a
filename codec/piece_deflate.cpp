// Piece-wise deflate of a ZMBV stream on worker threads.
#include "codec/piece_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

namespace zmbv_pieces {

namespace {

// Running number of the pieces deflated in this process and the one to fail (tests).
std::atomic<long> piece_counter{0};
std::atomic<long> failing_piece{-1};

bool InjectedFailure() {
  const long fail = failing_piece.load(std::memory_order_relaxed);
  if (fail < 0) return false;
  return piece_counter.fetch_add(1, std::memory_order_relaxed) == fail;
}

size_t ClampPiece(size_t bytes) { return std::clamp(bytes, kMinPieceBytes, kMaxPieceBytes); }

size_t PieceCount(size_t payload_size, size_t piece_bytes) {
  return payload_size == 0 ? 1 : (payload_size + piece_bytes - 1) / piece_bytes;
}

}  // namespace

size_t PiecesBound(size_t payload_size, size_t piece_bytes) {
  piece_bytes = std::max<size_t>(piece_bytes, 1);
  const size_t pieces = PieceCount(payload_size, piece_bytes);
  // Stored blocks cost 5 bytes per 16 KiB at worst; each piece adds the zlib header or a
  // block header, the empty block of the sync flush and a partial byte.
  return payload_size + 5 * (payload_size / 16383 + pieces) + 16 * pieces;
}

size_t DeflatedFrame::Size() const {
  size_t n = head_.size();
  for (const auto& p : out_) n += p.size();
  return n;
}

PieceDeflater::PieceDeflater(int threads, size_t piece_bytes)
    : threads_(std::max(threads, 1)), piece_bytes_(ClampPiece(piece_bytes)) {}

PieceDeflater::~PieceDeflater() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : workers_) t.join();
}

bool PieceDeflater::Start() {
  try {
    for (int i = 0; i < threads_; ++i) workers_.emplace_back(&PieceDeflater::Work, this);
  } catch (const std::system_error&) {
    // Thread creation failed (out of resources): the workers started so far are stopped.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    stopping_ = false;
    return false;
  }
  return true;
}

bool PieceDeflater::RunPiece(std::unique_ptr<zmbv_deflate::PieceEngine>& engine,
                             DeflateSettings& made, DeflatedFrame& f, size_t piece) {
  if (InjectedFailure()) return false;
  const size_t payload = f.data_.size() - f.history_;
  const size_t begin = piece * f.piece_bytes_;
  const size_t size = std::min(f.piece_bytes_, payload - std::min(begin, payload));
  const uint8_t* base = f.data_.data();
  const size_t at = f.history_ + begin;  // the piece's place in data_
  const bool start = f.stream_start_ && piece == 0;
  try {
    if (!engine || !(made == f.settings_)) {
      engine = zmbv_deflate::MakePieceEngine(f.settings_);
      made = f.settings_;
    }
    return engine && engine->Deflate(base, at, base + at, size, start, f.out_[piece]);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void PieceDeflater::Work() {
  // This worker's engine, made for the settings of the first frame it deflates a piece of.
  std::unique_ptr<zmbv_deflate::PieceEngine> engine;
  DeflateSettings made;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    if (task.batch) {
      HelpBatch(*task.batch, lock);
      continue;
    }
    lock.unlock();
    // Each piece has its own output vector, so workers never write the same memory.
    const bool ok = RunPiece(engine, made, *task.frame, task.piece);
    lock.lock();
    if (!ok) task.frame->ok_ = false;
    if (--task.frame->remaining_ == 0) {
      piece_done_.notify_all();
      if (frame_done_hook_) frame_done_hook_();
    }
  }
}

std::shared_ptr<DeflatedFrame> PieceDeflater::Submit(const uint8_t* head, size_t head_size,
                                                     const uint8_t* payload, size_t payload_size,
                                                     bool key) {
  try {
    auto f = std::make_shared<DeflatedFrame>();
    if (!spares_.empty()) {
      Spare& spare = spares_.back();
      spare_bytes_ -= spare.data.capacity();
      f->data_ = std::move(spare.data);
      f->out_ = std::move(spare.out);
      spares_.pop_back();
      f->data_.clear();
      for (auto& piece : f->out_) piece.clear();
    }
    if (key) window_.Clear();
    f->head_.assign(head, head + head_size);
    f->data_.reserve(window_.Size() + payload_size);
    f->data_.assign(window_.Data(), window_.Data() + window_.Size());
    f->data_.insert(f->data_.end(), payload, payload + payload_size);
    f->history_ = window_.Size();
    f->stream_start_ = key;
    f->piece_bytes_ = piece_bytes_;
    f->settings_ = settings_;
    const size_t pieces = PieceCount(payload_size, piece_bytes_);
    f->out_.resize(pieces);
    f->remaining_ = pieces;
    window_.Append(payload, payload_size);
    std::vector<Task> tasks;
    tasks.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) tasks.push_back(Task{f, i, nullptr});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& t : tasks) queue_.push_back(std::move(t));
    }
    work_ready_.notify_all();
    return f;
  } catch (const std::bad_alloc&) {
    // The stream's history is no longer known: whatever follows must start a new stream,
    // and the caller ends the encoding anyway.
    window_.Clear();
    return nullptr;
  }
}

void PieceDeflater::HelpBatch(Batch& b, std::unique_lock<std::mutex>& lock) {
  while (b.next < b.n) {
    const int i = b.next++;
    lock.unlock();
    (*b.fn)(i);
    lock.lock();
    if (++b.finished == b.n) piece_done_.notify_all();
  }
}

void PieceDeflater::RunParallel(int n, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->fn = &fn;
  const int helpers = std::min(threads_, n - 1);
  std::unique_lock<std::mutex> lock(mutex_);
  // Ahead of the pieces: the frame that waits for this search is what feeds them next.
  for (int i = 0; i < helpers; ++i) queue_.push_front(Task{nullptr, 0, batch});
  if (helpers > 0) work_ready_.notify_all();
  HelpBatch(*batch, lock);
  piece_done_.wait(lock, [&] { return batch->finished == batch->n; });
  // Helpers that start after this see no index left and never call fn.
}

bool PieceDeflater::Wait(const DeflatedFrame& f) {
  std::unique_lock<std::mutex> lock(mutex_);
  piece_done_.wait(lock, [&] { return f.remaining_ == 0; });
  return f.ok_;
}

void PieceDeflater::Recycle(std::shared_ptr<DeflatedFrame> f) {
  // Held elsewhere too, or still being deflated: left to its holders.
  if (!f || !Done(*f) || f.use_count() != 1) return;
  const size_t bytes = f->data_.capacity();
  if (spares_.size() >= kSpareFrames || (spares_.size() >= 2 && spare_bytes_ + bytes > kSpareBytes))
    return;
  try {
    spares_.push_back(Spare{std::move(f->data_), std::move(f->out_)});
    spare_bytes_ += bytes;
  } catch (const std::bad_alloc&) {
    // No room to keep it: the frame's buffers are freed with it.
  }
}

bool PieceDeflater::Done(const DeflatedFrame& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  return f.remaining_ == 0;
}

bool PieceDeflater::DeflateSerial(const uint8_t* history, size_t history_size,
                                  const uint8_t* payload, size_t payload_size, bool key,
                                  size_t piece_bytes, std::vector<uint8_t>& out,
                                  const DeflateSettings& settings) {
  piece_bytes = ClampPiece(piece_bytes);
  std::vector<uint8_t> data;
  if (!key) data.assign(history, history + history_size);
  const size_t hist = data.size();
  data.insert(data.end(), payload, payload + payload_size);
  const auto engine = zmbv_deflate::MakePieceEngine(settings);
  if (!engine) return false;
  const size_t pieces = PieceCount(payload_size, piece_bytes);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t at = hist + i * piece_bytes;
    const size_t size = std::min(piece_bytes, data.size() - at);
    if (!engine->Deflate(data.data(), at, data.data() + at, size, key && i == 0, out)) return false;
  }
  return true;
}

void PieceDeflater::FailPieceForTesting(long index) {
  piece_counter.store(0);
  failing_piece.store(index);
}

}  // namespace zmbv_pieces

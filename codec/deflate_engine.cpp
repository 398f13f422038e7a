// The choice of engine, our optimal encoder as an engine, and the stream of
// pieces one after another on the calling thread.
#include "codec/deflate_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/isal_engine.h"
#include "codec/zlib_engine.h"

namespace zmbv_deflate {

namespace {

class OptimalPieces final : public PieceEngine {
 public:
  explicit OptimalPieces(const OptimalDeflateOptions& options) : options_(options) {}
  bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
               bool stream_start, std::vector<uint8_t>& out) override {
    return OptimalDeflate(dict, dict_size, in, in_size, stream_start, options_, out);
  }

 private:
  const OptimalDeflateOptions options_;
};

// Each frame one piece, primed with the window of the stream before it.
class PiecesInLine final : public StreamEngine {
 public:
  explicit PiecesInLine(std::unique_ptr<PieceEngine> engine) : engine_(std::move(engine)) {}
  void Restart() override {
    window_.Clear();
    started_ = false;
  }
  bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    piece_.clear();
    *produced = 0;
    if (!engine_->Deflate(window_.Data(), window_.Size(), in, n, !started_, piece_)) return false;
    if (piece_.size() > room) return false;
    std::memcpy(out, piece_.data(), piece_.size());
    *produced = piece_.size();
    started_ = true;
    window_.Append(in, n);
    return true;
  }

 private:
  std::unique_ptr<PieceEngine> engine_;
  StreamWindow window_;
  bool started_ = false;
  std::vector<uint8_t> piece_;
};

}  // namespace

DeflateSettings ChooseEngine(int effort, int threads, bool full_level9, int pixel_bytes,
                             Effort1Coder coder) {
  DeflateSettings s;
  s.pieces = threads >= 2;
  if (effort == 0) {
    // ISA-L on one thread and in pieces alike: its pieces come out the same on every worker
    // (codec/isal_engine.cpp says how a stream start is kept from depending on the engine).
    s.engine = HaveIsal() ? Engine::kIsal : Engine::kZlib;
    s.level = 1;
  } else if (effort == 2) {
    s.engine = Engine::kOptimal;
  } else if (!full_level9) {
    switch (coder) {
      case Effort1Coder::kSearched:
        s.search = pixel_bytes == 1 ? kEffort1PaletteSearch : kEffort1Search;
        break;
      case Effort1Coder::kShortChains:
        s.search = kShortChainsSearch;
        s.filtered = false;
        break;
      case Effort1Coder::kFast:
        s.level = 1;
        s.filtered = false;
        break;
    }
  }
  return s;
}

Effort1Coder PickEffort1Coder(const uint8_t* window, size_t window_size, const uint8_t* payload,
                              size_t n, int pixel_bytes) {
  constexpr size_t kStretch = size_t(32) << 10;
  constexpr size_t kStretches = 4;
  constexpr size_t kDecidingBytes = size_t(4) << 10;
  if (n == 0) return Effort1Coder::kSearched;
  // The stretches: the whole payload when it is that short, else evenly spread, the last
  // ending with the payload.
  size_t starts[kStretches] = {};
  size_t count = 1, length = n;
  if (n > kStretch * kStretches) {
    count = kStretches;
    length = kStretch;
    for (size_t i = 0; i < count; ++i) starts[i] = (n - kStretch) / (count - 1) * i;
  }
  // Each stretch primed with the window's worth of stream before it, as the stream has it:
  // long chains earn their time on matches into earlier frames.
  std::vector<std::vector<uint8_t>> dicts(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t own = std::min(starts[i], kWindowBytes);
    const size_t before = std::min(window_size, kWindowBytes - own);
    dicts[i].assign(window + window_size - before, window + window_size);
    dicts[i].insert(dicts[i].end(), payload + starts[i] - own, payload + starts[i]);
  }
  const Effort1Coder coders[] = {Effort1Coder::kSearched, Effort1Coder::kShortChains,
                                 Effort1Coder::kFast};
  size_t bytes[3] = {};
  std::vector<uint8_t> out;
  for (int c = 0; c < 3; ++c) {
    auto engine = MakePieceEngine(ChooseEngine(1, 1, false, pixel_bytes, coders[c]));
    if (!engine) return Effort1Coder::kSearched;
    for (size_t i = 0; i < count; ++i) {
      out.clear();
      if (!engine->Deflate(dicts[i].data(), dicts[i].size(), payload + starts[i], length,
                           dicts[i].empty(), out))
        return Effort1Coder::kSearched;
      bytes[c] += out.size();
    }
  }
  // A faster coder must win clearly, on a sample of some size: it stands for the whole
  // interval.
  if (bytes[0] < kDecidingBytes) return Effort1Coder::kSearched;
  const auto wins = [&](size_t b) { return b * 100 <= bytes[0] * 97; };
  if (wins(bytes[2])) return Effort1Coder::kFast;
  if (wins(bytes[1])) return Effort1Coder::kShortChains;
  return Effort1Coder::kSearched;
}

std::unique_ptr<PieceEngine> MakePieceEngine(const DeflateSettings& s) {
  switch (s.engine) {
    case Engine::kIsal: return MakeIsalPieceEngine();
    case Engine::kOptimal:
      return std::unique_ptr<PieceEngine>(new (std::nothrow) OptimalPieces(s.optimal_options));
    case Engine::kZlib: break;
  }
  return MakeZlibPieceEngine(s.level, s.search, s.filtered);
}

std::unique_ptr<StreamEngine> MakeStreamEngine(const DeflateSettings& s) {
  switch (s.engine) {
    case Engine::kIsal: return MakeIsalStreamEngine();
    case Engine::kOptimal: {
      // Ours writes pieces only; its stream is every frame one piece.
      auto engine = MakePieceEngine(s);
      if (!engine) return nullptr;
      return std::unique_ptr<StreamEngine>(new (std::nothrow) PiecesInLine(std::move(engine)));
    }
    case Engine::kZlib: break;
  }
  return MakeZlibStreamEngine(s.level, s.search, s.filtered);
}

void StreamWindow::Append(const uint8_t* p, size_t n) {
  const size_t keep = std::min(bytes_.size() + n, kWindowBytes);
  const size_t from_new = std::min(n, keep);
  bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<ptrdiff_t>(keep - from_new));
  bytes_.insert(bytes_.end(), p + n - from_new, p + n);
}

}  // namespace zmbv_deflate

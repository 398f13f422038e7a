// The deflate engines: the choice of engine per effort and thread count, every
// engine's pieces inflating as one stream whatever their size, ISA-L's pieces
// primed with the stream before them, the stream engines' frames inflating as
// one stream, ours in line writing the pieces the piece deflater writes, and
// the window keeping the last 32 KiB.
#include "codec/deflate_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codec/piece_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zmbv_deflate::DeflateSettings;
using zmbv_deflate::Engine;

// Stream bytes like a capture's: runs of pixels, rows repeating with a shift, some noise.
Bytes Capture(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    if (i >= 640 && rng() % 8 != 0)
      b[i] = b[i - 640 + (rng() % 64 == 0 ? 4 : 0)];
    else
      b[i] = uint8_t(rng() % 3 == 0 ? rng() : i / 97);
  }
  return b;
}

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Inflates a zlib stream that never ends (frames end on sync flushes) back to `size` bytes;
// empty when it is corrupt.
Bytes InflateStream(const Bytes& z, size_t size) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  Bytes out(size + 1);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  const int r = inflate(&s, Z_SYNC_FLUSH);
  const bool ok = (r == Z_OK || r == Z_BUF_ERROR) && s.avail_in == 0;
  out.resize(s.total_out);
  inflateEnd(&s);
  return ok ? out : Bytes{};
}

// Every engine a build can have, by name.
std::vector<std::pair<std::string, DeflateSettings>> Engines() {
  std::vector<std::pair<std::string, DeflateSettings>> e;
  DeflateSettings s;
  s.level = 1;
  e.push_back({"zlib 1", s});
  s.level = 9;
  e.push_back({"zlib 9", s});
  s.engine = Engine::kOptimal;
  e.push_back({"ours", s});
  if (zmbv_deflate::HaveIsal()) {
    s.engine = Engine::kIsal;
    e.push_back({"ISA-L", s});
  }
  return e;
}

TEST(DeflateEngine, OneChoicePerEffortAndThreadCount) {
  for (int threads : {1, 2, 16}) {
    SCOPED_TRACE(threads);
    const DeflateSettings fast = zmbv_deflate::ChooseEngine(0, threads);
    // Effort 0 deflates with ISA-L on any number of threads (zlib at level 1 without it).
    EXPECT_EQ(fast.engine, zmbv_deflate::HaveIsal() ? Engine::kIsal : Engine::kZlib);
    EXPECT_EQ(fast.level, 1);
    const DeflateSettings normal = zmbv_deflate::ChooseEngine(1, threads);
    EXPECT_EQ(normal.engine, Engine::kZlib);
    EXPECT_EQ(normal.level, 9);
    const DeflateSettings thorough = zmbv_deflate::ChooseEngine(2, threads);
    EXPECT_EQ(thorough.engine, Engine::kOptimal);
    EXPECT_EQ(thorough.optimal_options, OptimalDeflateOptions{});
    for (const auto& s : {fast, normal, thorough}) EXPECT_EQ(s.pieces, threads >= 2);
  }
}

TEST(DeflateEngine, PiecesOfEveryEngineInflateAsOneStream) {
  const Bytes data = Capture(300000, 3);
  for (const auto& [name, settings] : Engines()) {
    for (size_t piece : {size_t(1024), size_t(3001), size_t(40000), size_t(1) << 20}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      // Frames of 100000 bytes, the first a key frame, each cut into pieces.
      Bytes stream;
      for (size_t at = 0; at < data.size(); at += 100000) {
        const size_t hist = std::min(at, zmbv_deflate::kWindowBytes);
        ASSERT_TRUE(zmbv_pieces::PieceDeflater::DeflateSerial(data.data() + at - hist, hist,
                                                              data.data() + at, 100000, at == 0,
                                                              piece, stream, settings));
      }
      EXPECT_EQ(stream[0], 0x78);
      EXPECT_EQ(InflateStream(stream, data.size()), data);
      EXPECT_LT(stream.size(), data.size() / 2);
    }
  }
}

TEST(DeflateEngine, PiecesReferBackIntoTheirDictionary) {
  // A piece of noise repeating 16 KiB of the 30000 bytes before it: primed with them, every
  // engine finds it all as matches (a piece not primed would write its noise out), at
  // distances that only the window of the dictionary given in full holds.
  const Bytes dict = Noise(50000, 7);
  const Bytes in(dict.end() - 30000, dict.end() - 30000 + 16384);
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    const auto engine = zmbv_deflate::MakePieceEngine(settings);
    ASSERT_TRUE(engine);
    // The stream: the dictionary stored as a first piece, then the piece under test.
    Bytes stream;
    ASSERT_TRUE(zmbv_pieces::PieceDeflater::DeflateSerial(nullptr, 0, dict.data(), dict.size(),
                                                          true, dict.size(), stream, {}));
    const size_t before = stream.size();
    ASSERT_TRUE(engine->Deflate(dict.data(), dict.size(), in.data(), in.size(), false, stream));
    EXPECT_LT(stream.size() - before, 1000u);
    Bytes want = dict;
    want.insert(want.end(), in.begin(), in.end());
    EXPECT_EQ(InflateStream(stream, want.size()), want);
  }
}

TEST(DeflateEngine, IncompressiblePiecesOutgrowTheirFirstBuffer) {
  const Bytes noise = Noise(200000, 9);
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    Bytes stream;
    ASSERT_TRUE(zmbv_pieces::PieceDeflater::DeflateSerial(nullptr, 0, noise.data(), noise.size(),
                                                          true, 65536, stream, settings));
    EXPECT_GT(stream.size(), noise.size());
    EXPECT_EQ(InflateStream(stream, noise.size()), noise);
  }
}

TEST(DeflateEngine, StreamEnginesWriteOneStreamFrameByFrame) {
  const Bytes data = Capture(250000, 4);
  const size_t frames[] = {70000, 0, 1, 50000, 129999};
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    const auto engine = zmbv_deflate::MakeStreamEngine(settings);
    ASSERT_TRUE(engine);
    // Twice: a restarted stream starts over with a zlib header.
    for (int round = 0; round < 2; ++round) {
      engine->Restart();
      Bytes stream;
      size_t at = 0;
      for (size_t n : frames) {
        Bytes out(n + n / 8 + 64);
        size_t produced = 0;
        ASSERT_TRUE(engine->Deflate(data.data() + at, n, out.data(), out.size(), &produced));
        stream.insert(stream.end(), out.begin(), out.begin() + long(produced));
        at += n;
      }
      EXPECT_EQ(stream[0], 0x78);
      EXPECT_EQ(InflateStream(stream, data.size()), data);
    }
    // A frame that does not fit says so.
    engine->Restart();
    const Bytes noise = Noise(10000, 1);
    Bytes small(1000);
    size_t produced = 0;
    EXPECT_FALSE(
        engine->Deflate(noise.data(), noise.size(), small.data(), small.size(), &produced));
  }
}

TEST(DeflateEngine, OursInLineWritesTheFramesAsSinglePieces) {
  // Ours as a stream: each frame one piece primed with the window, the bytes the piece
  // deflater writes for frames of one piece each.
  const Bytes data = Capture(200000, 5);
  const size_t frames[] = {60000, 20000, 100, 119900};
  const DeflateSettings ours = zmbv_deflate::ChooseEngine(2, 1);
  const auto engine = zmbv_deflate::MakeStreamEngine(ours);
  ASSERT_TRUE(engine);
  engine->Restart();
  size_t at = 0;
  for (size_t n : frames) {
    SCOPED_TRACE(at);
    Bytes out(n + 1024);
    size_t produced = 0;
    ASSERT_TRUE(engine->Deflate(data.data() + at, n, out.data(), out.size(), &produced));
    out.resize(produced);
    const size_t hist = std::min(at, zmbv_deflate::kWindowBytes);
    Bytes want;
    ASSERT_TRUE(zmbv_pieces::PieceDeflater::DeflateSerial(
        data.data() + at - hist, hist, data.data() + at, n, at == 0, n, want, ours));
    EXPECT_EQ(out, want);
    at += n;
  }
}

TEST(StreamWindow, KeepsTheLast32KiB) {
  const Bytes data = Noise(100000, 2);
  zmbv_deflate::StreamWindow w;
  size_t at = 0;
  for (size_t n : {size_t(0), size_t(10), size_t(30000), size_t(5000), size_t(40000), size_t(1),
                   size_t(24989)}) {
    w.Append(data.data() + at, n);
    at += n;
    const size_t keep = std::min(at, zmbv_deflate::kWindowBytes);
    ASSERT_EQ(w.Size(), keep) << at;
    EXPECT_TRUE(std::equal(w.Data(), w.Data() + keep, data.begin() + long(at - keep))) << at;
  }
  w.Clear();
  EXPECT_EQ(w.Size(), 0u);
}

}  // namespace

// The deflate engines: the choice of engine per effort and thread count, every
// engine's pieces inflating as one stream whatever their size, ISA-L's pieces
// primed with the stream before them, the stream engines' frames inflating as
// one stream, ours in line writing the pieces the piece deflater writes, and
// the window keeping the last 32 KiB.
#include "codec/deflate_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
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
  s.search = zmbv_deflate::kEffort1Search;
  e.push_back({"zlib 9 shortened", s});
  s.search = {};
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
    // Effort 0 deflates with ISA-L, on one thread and in pieces, and with zlib at level 1
    // without ISA-L.
    EXPECT_EQ(fast.engine, zmbv_deflate::HaveIsal() ? Engine::kIsal : Engine::kZlib);
    EXPECT_EQ(fast.level, 1);
    const DeflateSettings normal = zmbv_deflate::ChooseEngine(1, threads);
    EXPECT_EQ(normal.engine, Engine::kZlib);
    EXPECT_EQ(normal.level, 9);
    EXPECT_EQ(normal.search, zmbv_deflate::kEffort1Search);
    // Palette indices take the longer chains; every wider pixel the same as four bytes.
    DeflateSettings indices = zmbv_deflate::ChooseEngine(1, threads, false, 1);
    EXPECT_EQ(indices.search, zmbv_deflate::kEffort1PaletteSearch);
    indices.search = zmbv_deflate::kEffort1Search;
    EXPECT_EQ(indices, normal);
    for (int p : {2, 3, 4}) EXPECT_EQ(zmbv_deflate::ChooseEngine(1, threads, false, p), normal);
    // Effort 1's full deflate: level 9's own search, nothing else different.
    DeflateSettings full = zmbv_deflate::ChooseEngine(1, threads, true);
    EXPECT_EQ(full.search, zmbv_deflate::ZlibSearch{});
    EXPECT_EQ(zmbv_deflate::ChooseEngine(1, threads, true, 1), full);
    full.search = zmbv_deflate::kEffort1Search;
    EXPECT_EQ(full, normal);
    // The other efforts look at neither.
    for (int e : {0, 2}) {
      EXPECT_EQ(zmbv_deflate::ChooseEngine(e, threads, true),
                zmbv_deflate::ChooseEngine(e, threads));
      EXPECT_EQ(zmbv_deflate::ChooseEngine(e, threads, false, 1),
                zmbv_deflate::ChooseEngine(e, threads));
    }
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

TEST(DeflateEngine, APieceDependsOnlyOnItsArguments) {
  // Workers reuse their engine for whatever piece comes next, so what an engine deflated
  // before must not show in a piece: its bytes are those of a fresh engine, or the frames
  // would depend on which worker took which piece.
  const Bytes data = Capture(200000, 11);
  const Bytes other = Capture(150000, 12);
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    const auto used = zmbv_deflate::MakePieceEngine(settings);
    ASSERT_TRUE(used);
    Bytes scratch;
    ASSERT_TRUE(used->Deflate(nullptr, 0, other.data(), 60000, true, scratch));
    ASSERT_TRUE(used->Deflate(other.data(), 60000, other.data() + 60000, 90000, false, scratch));
    // Pieces as small as a tiny picture's frames, and as large as a piece gets.
    for (const size_t n : {size_t(40), size_t(700), size_t(5000), size_t(70000)}) {
      for (const size_t hist : {size_t(0), size_t(300), size_t(50000)}) {
        for (const bool start : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + " bytes after " + std::to_string(hist) +
                       (start ? ", stream start" : ", primed"));
          const auto fresh = zmbv_deflate::MakePieceEngine(settings);
          ASSERT_TRUE(fresh);
          Bytes a, b;
          const uint8_t* in = data.data() + 50000;
          ASSERT_TRUE(fresh->Deflate(in - hist, hist, in, n, start, a));
          ASSERT_TRUE(used->Deflate(in - hist, hist, in, n, start, b));
          EXPECT_EQ(a, b);
        }
      }
    }
  }
}

TEST(DeflateEngine, APieceReadsNothingBeyondItsInput) {
  // The bytes after a piece's input (and after its dictionary) are none of its business:
  // pieces of a frame sit in one buffer, and what follows the last one is whatever the heap
  // holds.
  const Bytes data = Capture(120000, 21);
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    for (const size_t n : {size_t(1), size_t(7), size_t(40), size_t(700), size_t(9000)}) {
      for (const size_t hist : {size_t(0), size_t(5), size_t(300), size_t(40000)}) {
        for (const bool start : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + " bytes after " + std::to_string(hist) +
                       (start ? ", stream start" : ", primed"));
          Bytes out[2];
          for (int fill = 0; fill < 2; ++fill) {
            Bytes buf(data.begin(), data.begin() + long(hist + n));
            buf.resize(buf.size() + 4096, uint8_t(fill ? 0xA5 : 0x00));
            const auto engine = zmbv_deflate::MakePieceEngine(settings);
            ASSERT_TRUE(engine);
            ASSERT_TRUE(engine->Deflate(buf.data(), hist, buf.data() + hist, n, start, out[fill]));
          }
          EXPECT_EQ(out[0], out[1]);
        }
      }
    }
  }
}

TEST(DeflateEngine, APieceDoesNotDependOnWhereItsBytesLie) {
  // Pieces are copied into buffers wherever the allocator puts them: their bytes must not
  // depend on the addresses of the input or the dictionary.
  const Bytes data = Capture(40000, 31);
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    for (const bool start : {true, false}) {
      Bytes first;
      for (size_t shift = 0; shift < 64; ++shift) {
        SCOPED_TRACE(std::to_string(shift) + (start ? " stream start" : " primed"));
        Bytes buf(shift + data.size());
        std::copy(data.begin(), data.end(), buf.begin() + long(shift));
        const uint8_t* p = buf.data() + shift;
        const auto engine = zmbv_deflate::MakePieceEngine(settings);
        ASSERT_TRUE(engine);
        Bytes out;
        ASSERT_TRUE(engine->Deflate(p, 20000, p + 20000, 10496, start, out));
        if (shift == 0)
          first = out;
        else
          EXPECT_EQ(out, first);
      }
    }
  }
}

TEST(DeflateEngine, AStreamStartDoesNotDependOnWhereTheEngineLies) {
  // Engines lie wherever the allocator puts them (each worker's in its own arena), so a key
  // frame's bytes must not depend on the engine's address. ISA-L 2.30's level-1 code did: on a
  // stream start it took one hash slot from the address of its stream state instead of from the
  // input, which shows when that slot is the one of the stream's first four bytes and those come
  // again. So the first two bytes run through all 65536 values (reaching every slot of its
  // 8192-slot hash), the 16 bytes they start repeat, and three engines alive at once (so at three
  // addresses, 64 KiB and more apart) deflate each as a stream start, as pieces and as streams.
  constexpr size_t kUnit = 16, kBytes = 4 * kUnit;
  auto input = [](uint32_t v) {
    Bytes b(kBytes);
    for (size_t i = 0; i < kBytes; ++i) b[i] = uint8_t(i % kUnit * 37 + 11);
    for (size_t u = 0; u < kBytes; u += kUnit) {
      b[u] = uint8_t(v);
      b[u + 1] = uint8_t(v >> 8);
    }
    return b;
  };
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    // Ours and zlib take their slots from the input alone; a sample of the values keeps them quick.
    const uint32_t step = settings.engine == Engine::kIsal ? 1 : 251;
    std::vector<std::unique_ptr<zmbv_deflate::PieceEngine>> pieces;
    std::vector<std::unique_ptr<zmbv_deflate::StreamEngine>> streams;
    for (int i = 0; i < 3; ++i) {
      pieces.push_back(zmbv_deflate::MakePieceEngine(settings));
      streams.push_back(zmbv_deflate::MakeStreamEngine(settings));
      ASSERT_TRUE(pieces.back() && streams.back());
    }
    long differ = 0, first = -1;
    for (uint32_t v = 0; v < 65536; v += step) {
      const Bytes in = input(v);
      Bytes out[6];
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pieces[size_t(i)]->Deflate(nullptr, 0, in.data(), in.size(), true, out[i]));
        streams[size_t(i)]->Restart();
        Bytes& o = out[3 + i];
        o.resize(kBytes * 2 + 64);
        size_t produced = 0;
        ASSERT_TRUE(
            streams[size_t(i)]->Deflate(in.data(), in.size(), o.data(), o.size(), &produced));
        o.resize(produced);
      }
      bool same = true;
      for (int i = 1; i < 3; ++i) same = same && out[i] == out[0] && out[3 + i] == out[3];
      if (!same && differ++ == 0) first = long(v);
      if (v % 4096 == 0) {
        EXPECT_EQ(InflateStream(out[0], in.size()), in);
        EXPECT_EQ(InflateStream(out[3], in.size()), in);
      }
    }
    EXPECT_EQ(differ, 0) << "first at value " << first;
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
  // Empty and one-byte frames also where a stream starts (ISA-L's start is written apart).
  const std::vector<std::vector<size_t>> streams = {
      {70000, 0, 1, 50000, 129999}, {0, 0, 70000, 1, 50000}, {1, 0, 3, 70000}};
  for (const auto& [name, settings] : Engines()) {
    SCOPED_TRACE(name);
    const auto engine = zmbv_deflate::MakeStreamEngine(settings);
    ASSERT_TRUE(engine);
    // Each list twice: a restarted stream starts over with a zlib header.
    for (const auto& frames : streams) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("frames from " + std::to_string(frames[0]) + ", round " +
                     std::to_string(round));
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
        EXPECT_EQ(InflateStream(stream, at), Bytes(data.begin(), data.begin() + long(at)));
      }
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

// Bytes of four values: every three-byte string recurs all over the window, so the hash chains
// are as long as they get and a shortened search finds other matches than level 9's.
Bytes FewValues(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng() % 4);
  return b;
}

TEST(DeflateEngine, ShortenedSearchHoldsAfterEveryReset) {
  // zlib takes a level's own search back when a stream is reset: the shortened search must be
  // set again for each stream and each piece, or only the first would have it. Level 9's bytes
  // differ from it here, so a search lost shows as level 9's bytes.
  const Bytes data = FewValues(120000, 8);
  DeflateSettings full, shortened;
  shortened.search = zmbv_deflate::kEffort1Search;
  // Stream engines: each round restarts the stream and must write what the first wrote.
  const size_t frames[] = {50000, 30000, 40000};
  auto stream_of = [&](zmbv_deflate::StreamEngine& engine) {
    engine.Restart();
    Bytes stream;
    size_t at = 0;
    for (size_t n : frames) {
      Bytes out(n + n / 8 + 64);
      size_t produced = 0;
      EXPECT_TRUE(engine.Deflate(data.data() + at, n, out.data(), out.size(), &produced));
      stream.insert(stream.end(), out.begin(), out.begin() + long(produced));
      at += n;
    }
    EXPECT_EQ(InflateStream(stream, data.size()), data);
    return stream;
  };
  const auto level9 = zmbv_deflate::MakeStreamEngine(full);
  const auto engine = zmbv_deflate::MakeStreamEngine(shortened);
  ASSERT_TRUE(level9 && engine);
  const Bytes want = stream_of(*engine);
  EXPECT_NE(want, stream_of(*level9));
  for (int round = 1; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(stream_of(*engine), want);
  }
  // Piece engines: a piece of a used engine is a fresh engine's, and not level 9's.
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "stream start" : "primed");
    const auto fresh = zmbv_deflate::MakePieceEngine(shortened);
    const auto used = zmbv_deflate::MakePieceEngine(shortened);
    const auto level9_pieces = zmbv_deflate::MakePieceEngine(full);
    ASSERT_TRUE(fresh && used && level9_pieces);
    Bytes scratch, a, b, c;
    for (const bool s : {true, false})
      ASSERT_TRUE(used->Deflate(data.data(), 40000, data.data() + 40000, 30000, s, scratch));
    const uint8_t* in = data.data() + 70000;
    ASSERT_TRUE(fresh->Deflate(in - 32768, 32768, in, 50000, start, a));
    ASSERT_TRUE(used->Deflate(in - 32768, 32768, in, 50000, start, b));
    ASSERT_TRUE(level9_pieces->Deflate(in - 32768, 32768, in, 50000, start, c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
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

// Pixels of a smooth picture, a test card's gradients: three-byte matches everywhere, which
// the filtered strategy leaves as literals.
Bytes Gradient(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const size_t x = (i / 4) % 640, y = (i / 4) / 640;
    b[i] = uint8_t(x + y);
    b[i + 1] = uint8_t(x / 3);
    b[i + 2] = uint8_t(y * 2 + rng() % 2);
  }
  return b;
}

TEST(DeflateEngine, Effort1TakesTheFastestCoderThatWinsClearly) {
  using zmbv_deflate::Effort1Coder;
  const Bytes gradient = Gradient(300000, 3), capture = Capture(300000, 4),
              few = FewValues(300000, 8);
  const struct {
    const char* name;
    const Bytes& bytes;
    size_t size;
    Effort1Coder want;
  } cases[] = {
      {"gradient: zlib 1 wins", gradient, gradient.size(), Effort1Coder::kFast},
      {"capture: short chains win", capture, capture.size(), Effort1Coder::kShortChains},
      {"few values: long chains win", few, few.size(), Effort1Coder::kSearched},
      {"gradient in one stretch", gradient, 100000, Effort1Coder::kFast},
      // A sample that deflates to less than 4 KiB tells nothing.
      {"gradient too short to tell", gradient, 3000, Effort1Coder::kSearched},
      {"empty", gradient, 0, Effort1Coder::kSearched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zmbv_deflate::PickEffort1Coder(nullptr, 0, c.bytes.data(), c.size, 4), c.want);
  }
  // The coders' engines; level 9's own search whatever the coder with the full deflate.
  const auto fast = zmbv_deflate::ChooseEngine(1, 2, false, 4, Effort1Coder::kFast);
  EXPECT_TRUE(fast.engine == Engine::kZlib && fast.level == 1 && !fast.filtered && fast.pieces);
  const auto chains = zmbv_deflate::ChooseEngine(1, 1, false, 1, Effort1Coder::kShortChains);
  EXPECT_TRUE(chains.level == 9 && !chains.filtered &&
              chains.search == zmbv_deflate::kShortChainsSearch);
  for (const auto coder : {Effort1Coder::kFast, Effort1Coder::kShortChains})
    EXPECT_EQ(zmbv_deflate::ChooseEngine(1, 1, true, 4, coder), DeflateSettings{});
}

TEST(DeflateEngine, Effort1TrialPrimesItsSampleWithTheStreamBefore) {
  // A gradient that repeats the stream's last bytes: primed with them, every coder finds the
  // whole stretch there (too little output to tell: the searched coder stays); alone, zlib 1
  // wins. A trial that ignored the window would take zlib 1.
  const Bytes gradient = Gradient(30000, 7);
  EXPECT_EQ(zmbv_deflate::PickEffort1Coder(nullptr, 0, gradient.data(), gradient.size(), 4),
            zmbv_deflate::Effort1Coder::kFast);
  EXPECT_EQ(zmbv_deflate::PickEffort1Coder(gradient.data(), gradient.size(), gradient.data(),
                                           gradient.size(), 4),
            zmbv_deflate::Effort1Coder::kSearched);
  // Stretches further in are primed with the payload before them, the first with the window:
  // a long payload that repeats itself every 30000 bytes deflates to almost nothing.
  Bytes repeated;
  for (int i = 0; i < 6; ++i) repeated.insert(repeated.end(), gradient.begin(), gradient.end());
  EXPECT_EQ(zmbv_deflate::PickEffort1Coder(gradient.data(), gradient.size(), repeated.data(),
                                           repeated.size(), 4),
            zmbv_deflate::Effort1Coder::kSearched);
}

TEST(DeflateEngine, ZlibStreamSwitchesItsCoderBetweenFrames) {
  // Frames 1 and 2 after a switch to level 1 continue the stream: it inflates to every frame's
  // bytes, frame 0 is the unswitched stream's and the later frames are not; a restarted stream
  // keeps the new settings (a fresh level-1 stream's bytes).
  const Bytes data = Capture(150000, 6);
  DeflateSettings searched, fast;
  searched.search = zmbv_deflate::kEffort1Search;
  fast.level = 1;
  fast.filtered = false;
  const size_t frames[] = {60000, 40000, 50000};
  auto stream_of = [&](zmbv_deflate::StreamEngine& engine, int switch_before) {
    Bytes stream;
    std::vector<size_t> ends;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      if (i == switch_before) {
        EXPECT_TRUE(engine.Switch(fast));
      }
      Bytes out(frames[i] + frames[i] / 8 + 64);
      size_t produced = 0;
      EXPECT_TRUE(engine.Deflate(data.data() + at, frames[i], out.data(), out.size(), &produced));
      stream.insert(stream.end(), out.begin(), out.begin() + long(produced));
      ends.push_back(stream.size());
      at += frames[i];
    }
    EXPECT_EQ(InflateStream(stream, data.size()), data);
    return std::make_pair(stream, ends);
  };
  const auto plain = zmbv_deflate::MakeStreamEngine(searched);
  const auto switched = zmbv_deflate::MakeStreamEngine(searched);
  const auto level1 = zmbv_deflate::MakeStreamEngine(fast);
  ASSERT_TRUE(plain && switched && level1);
  const auto [want, want_ends] = stream_of(*plain, -1);
  const auto [got, got_ends] = stream_of(*switched, 1);
  ASSERT_EQ(got_ends[0], want_ends[0]);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(got_ends[0]), want.begin()));
  EXPECT_NE(Bytes(got.begin() + long(got_ends[0]), got.end()),
            Bytes(want.begin() + long(want_ends[0]), want.end()));
  // The plain reference: zlib told the new level and strategy between frames 0 and 1, with no
  // input pending, then the frames after (so frame 1 is level 1's, not the old settings').
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_FILTERED), Z_OK);
    const auto& t = zmbv_deflate::kEffort1Search;
    ASSERT_EQ(deflateTune(&z, t.good_length, t.max_lazy, t.nice_length, t.max_chain), Z_OK);
    Bytes ref(data.size() * 2);
    z.next_out = ref.data();
    z.avail_out = uInt(ref.size());
    z.next_in = const_cast<Bytef*>(data.data());
    for (int i = 0; i < 3; ++i) {
      if (i == 1) {
        ASSERT_EQ(deflateParams(&z, 1, Z_DEFAULT_STRATEGY), Z_OK);
      }
      z.avail_in = uInt(frames[i]);
      ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    }
    ref.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(got, ref);
  }
  switched->Restart();
  EXPECT_EQ(stream_of(*switched, -1).first, stream_of(*level1, -1).first);
  // Other engines do not switch.
  DeflateSettings ours;
  ours.engine = Engine::kOptimal;
  const auto optimal = zmbv_deflate::MakeStreamEngine(ours);
  ASSERT_TRUE(optimal);
  EXPECT_FALSE(optimal->Switch(fast));
}

}  // namespace

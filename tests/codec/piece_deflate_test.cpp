// Deflating frame payloads in pieces on worker threads: the frames decode to
// what the single-stream encoder's frames decode to, the bytes depend on the
// piece size alone (not on the number of workers or their timing), and they
// equal the pieces deflated one after another.
#include "codec/piece_deflate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "codec/zmbv.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zmbv_pieces::DeflatedFrame;
using zmbv_pieces::PieceDeflater;
using zt::Picture;

// Scene times: repeats make stretches where blocks are copied and the block size shrinks;
// a moving stretch makes it grow again.
const int kTimes[] = {0, 1, 2, 2, 2, 2, 3, 4, 5, 6, 6, 6, 6, 6, 7, 8, 9, 10, 11, 12};
// Frames that ask for a key frame: a key interval of 11, then 5 and 4 frames.
bool KeyRequest(int i) { return i == 0 || i == 11 || i == 16; }

struct BuiltFrame {
  std::vector<uint8_t> head, payload;
  bool key = false;
};

// Builds the payloads of the scene's frames with the codec, without deflating them.
std::vector<BuiltFrame> BuildFrames(int w, int h, zmbv_format_t fmt, size_t piece_bytes,
                                    int effort = ZMBV_Codec::kDefaultEffort) {
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  ZMBV_Codec enc;
  EXPECT_TRUE(enc.SetEffort(effort));
  EXPECT_TRUE(enc.SetupCompress(w, h));
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(w, h, fmt)));
  std::vector<BuiltFrame> frames;
  for (int i = 0; i < int(std::size(kTimes)); ++i) {
    const Picture pic = zt::MovingScene(w, h, p, kTimes[i], 5);
    const std::vector<uint8_t> pal = zt::TestPalette(i / 4);
    EXPECT_TRUE(enc.PrepareCompressFrame(KeyRequest(i) ? 1 : 0, fmt,
                                         fmt == zmbv_fmt_8bpp ? pal.data() : nullptr, out.data(),
                                         int(out.size()), 8, 8));
    for (int r = 0; r < h; ++r) {
      const unsigned char* row = pic.Row(r);
      enc.CompressLines(1, &row);
    }
    ZMBV_Codec::FramePayload fp{};
    EXPECT_TRUE(enc.FinishPayload(&fp, piece_bytes));
    BuiltFrame f;
    f.head.assign(fp.head, fp.head + fp.head_size);
    f.payload.assign(fp.data, fp.data + fp.size);
    f.key = fp.key;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Deflates the frames with `threads` workers, submitting all before waiting for any.
std::vector<std::vector<uint8_t>> DeflateThreaded(const std::vector<BuiltFrame>& frames,
                                                  int threads, size_t piece_bytes,
                                                  const zmbv_pieces::DeflateSettings& settings) {
  PieceDeflater d(threads, piece_bytes);
  EXPECT_TRUE(d.Start());
  d.SetSettings(settings);
  std::vector<std::shared_ptr<DeflatedFrame>> pending;
  for (const auto& f : frames)
    pending.push_back(
        d.Submit(f.head.data(), f.head.size(), f.payload.data(), f.payload.size(), f.key));
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : pending) {
    EXPECT_TRUE(p && d.Wait(*p));
    std::vector<uint8_t> bytes(p->Head());
    for (const auto& piece : p->Pieces()) bytes.insert(bytes.end(), piece.begin(), piece.end());
    EXPECT_EQ(bytes.size(), p->Size());
    out.push_back(std::move(bytes));
  }
  return out;
}

// The same frames deflated piece after piece by the plain version.
std::vector<std::vector<uint8_t>> DeflateSerially(const std::vector<BuiltFrame>& frames,
                                                  size_t piece_bytes,
                                                  const zmbv_pieces::DeflateSettings& settings) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> stream;  // uncompressed bytes of the current key interval
  for (const auto& f : frames) {
    if (f.key) stream.clear();
    const size_t hist = std::min(stream.size(), zmbv_pieces::kWindowBytes);
    std::vector<uint8_t> bytes(f.head);
    EXPECT_TRUE(PieceDeflater::DeflateSerial(stream.data() + stream.size() - hist, hist,
                                             f.payload.data(), f.payload.size(), f.key, piece_bytes,
                                             bytes, settings));
    stream.insert(stream.end(), f.payload.begin(), f.payload.end());
    out.push_back(std::move(bytes));
  }
  return out;
}

// The single-stream encoder's frames of the same scene.
std::vector<std::vector<uint8_t>> SingleStream(int w, int h, zmbv_format_t fmt, int effort) {
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  ZMBV_Codec enc;
  EXPECT_TRUE(enc.SetEffort(effort));
  EXPECT_TRUE(enc.SetupCompress(w, h));
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < int(std::size(kTimes)); ++i) {
    const std::vector<uint8_t> pal = zt::TestPalette(i / 4);
    out.push_back(zt::Compress(enc, zt::MovingScene(w, h, p, kTimes[i], 5), fmt,
                               KeyRequest(i) ? 1 : 0, fmt == zmbv_fmt_8bpp ? pal.data() : nullptr));
  }
  return out;
}

std::string Geometry(zmbv_format_t fmt, int w, int h, size_t piece) {
  return "format " + std::to_string(fmt) + " " + std::to_string(w) + "x" + std::to_string(h) +
         ", pieces of " + std::to_string(piece);
}

struct Case {
  zmbv_format_t fmt;
  int w, h;
};

// Deflates the frames of one case with `counts` workers each; checks the bytes against each
// other and the plain version, and the decoded frames against the single-stream encoder's.
void CheckPieces(const Case& c, size_t piece, int effort, std::initializer_list<int> counts) {
  SCOPED_TRACE(Geometry(c.fmt, c.w, c.h, piece) + ", effort " + std::to_string(effort));
  const auto settings = zmbv_deflate::ChooseEngine(effort, 2);
  const auto built = BuildFrames(c.w, c.h, c.fmt, piece, effort);
  const auto threaded = DeflateThreaded(built, 2, piece, settings);
  const auto single = SingleStream(c.w, c.h, c.fmt, effort);
  ASSERT_EQ(threaded.size(), single.size());

  // The plain version writes the same bytes.
  EXPECT_EQ(threaded, DeflateSerially(built, piece, settings));
  // Any number of workers writes the same bytes as two.
  for (int n : counts) EXPECT_EQ(DeflateThreaded(built, n, piece, settings), threaded) << n;

  // Both files decode to the same pictures and palettes, frame by frame; and the payload of
  // every frame, inflated as one continuing stream, is the payload that was built.
  ZMBV_Codec dec_t, dec_s;
  ASSERT_TRUE(dec_t.SetupDecompress(c.w, c.h));
  ASSERT_TRUE(dec_s.SetupDecompress(c.w, c.h));
  zt::PayloadReader reader;
  int keys = 0, block_sizes_seen = 0, last_bw = 0;
  for (size_t i = 0; i < single.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    bool ok = false;
    EXPECT_EQ(reader.Next(threaded[i], &ok), built[i].payload);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(dec_t.DecompressFrame(threaded[i].data(), int(threaded[i].size())));
    ASSERT_TRUE(dec_s.DecompressFrame(single[i].data(), int(single[i].size())));
    EXPECT_EQ(threaded[i][0], single[i][0]);  // same frame kind and palette flag
    const Picture want =
        zt::MovingScene(c.w, c.h, ZMBV_Codec::FormatPixelSize(c.fmt), kTimes[i], 5);
    EXPECT_EQ(zt::Decoded(dec_t, c.w, c.h).px, want.px);
    EXPECT_EQ(zt::Decoded(dec_s, c.w, c.h).px, want.px);
    if (c.fmt == zmbv_fmt_8bpp) {
      EXPECT_EQ(0, std::memcmp(dec_t.Palette(), dec_s.Palette(), 1024));
    }
    if (threaded[i][0] & 1) {
      ++keys;
      // The key frame's stream starts with a zlib header.
      EXPECT_EQ(threaded[i][7], 0x78);
      if (threaded[i][5] != last_bw) ++block_sizes_seen;
      last_bw = threaded[i][5];
    }
  }
  EXPECT_GE(keys, 3);
  if (effort == ZMBV_Codec::kDefaultEffort) {
    EXPECT_GE(block_sizes_seen, 2) << "the scene should change the block size";
  }
}

class PieceDeflate : public testing::TestWithParam<std::tuple<Case, size_t>> {};

TEST_P(PieceDeflate, DecodesLikeOneStreamWhateverTheThreadCount) {
  CheckPieces(std::get<0>(GetParam()), std::get<1>(GetParam()), ZMBV_Codec::kDefaultEffort,
              {1, 3, 8});
}

TEST(PieceDeflateEffort, FastAndThoroughSettingsDecodeLikeOneStream) {
  for (int effort : {ZMBV_Codec::kFastEffort, ZMBV_Codec::kThoroughEffort}) {
    CheckPieces(Case{zmbv_fmt_32bpp, 120, 90}, 3001, effort, {1, 5, 8});
    CheckPieces(Case{zmbv_fmt_8bpp, 131, 77}, 1024, effort, {3});
  }
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndPieceSizes, PieceDeflate,
    testing::Combine(testing::Values(Case{zmbv_fmt_8bpp, 131, 77}, Case{zmbv_fmt_15bpp, 96, 61},
                                     Case{zmbv_fmt_16bpp, 96, 61}, Case{zmbv_fmt_24bpp, 70, 50},
                                     Case{zmbv_fmt_32bpp, 120, 90}),
                     // The smallest piece, an odd size, one near the window, the default.
                     testing::Values(size_t(1024), size_t(3001), size_t(32768),
                                     zmbv_pieces::kDefaultPieceBytes)));

// Frames handed back after they are written lend their buffers to the next ones: key frames
// of many pieces, then delta frames of fewer and smaller, then key frames again, so a reused
// buffer holds more bytes and more pieces than its next frame needs. Every frame still equals
// the plain version's, and a frame someone else still holds keeps its bytes.
TEST(PieceDeflateRecycle, ReusedBuffersWriteTheSameBytes) {
  for (const size_t piece : {size_t(1024), size_t(3001)}) {
    SCOPED_TRACE(piece);
    const auto settings = zmbv_deflate::ChooseEngine(ZMBV_Codec::kDefaultEffort, 2);
    const auto built = BuildFrames(120, 90, zmbv_fmt_32bpp, piece);
    const auto plain = DeflateSerially(built, piece, settings);
    PieceDeflater d(3, piece);
    ASSERT_TRUE(d.Start());
    d.SetSettings(settings);
    size_t reused = 0;
    std::shared_ptr<DeflatedFrame> kept;  // frame 2, held on to
    std::vector<uint8_t> kept_bytes;
    for (size_t i = 0; i < built.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const auto& f = built[i];
      reused += d.SpareFrames() > 0;
      auto p = d.Submit(f.head.data(), f.head.size(), f.payload.data(), f.payload.size(), f.key);
      ASSERT_TRUE(p && d.Wait(*p));
      std::vector<uint8_t> bytes(p->Head());
      for (const auto& part : p->Pieces()) bytes.insert(bytes.end(), part.begin(), part.end());
      EXPECT_EQ(bytes, plain[i]);
      if (i == 2) {
        kept = p;
        kept_bytes = bytes;
      }
      d.Recycle(std::move(p));
    }
    EXPECT_GE(reused, built.size() - 2) << "the buffers were not reused";
    std::vector<uint8_t> bytes(kept->Head());
    for (const auto& part : kept->Pieces()) bytes.insert(bytes.end(), part.begin(), part.end());
    EXPECT_EQ(bytes, kept_bytes);
  }
}

TEST(PieceDeflateFailure, AFailedPieceFailsItsFrameOnly) {
  const auto built = BuildFrames(120, 90, zmbv_fmt_32bpp, 1024);
  // The key frame has 43 pieces of 1 KiB; each of them, when it fails, fails that frame.
  for (long fail : {0L, 1L, 20L, 42L}) {
    SCOPED_TRACE("piece " + std::to_string(fail));
    PieceDeflater d(4, 1024);
    ASSERT_TRUE(d.Start());
    PieceDeflater::FailPieceForTesting(fail);
    auto key = d.Submit(built[0].head.data(), built[0].head.size(), built[0].payload.data(),
                        built[0].payload.size(), true);
    ASSERT_TRUE(key);
    EXPECT_FALSE(d.Wait(*key));
    PieceDeflater::FailPieceForTesting(-1);
    auto next = d.Submit(built[1].head.data(), built[1].head.size(), built[1].payload.data(),
                         built[1].payload.size(), false);
    ASSERT_TRUE(next);
    EXPECT_TRUE(d.Wait(*next));
  }
}

// The frame-done hook tells each frame once, when its last piece is finished (a failed one
// too, so that a side waiting on it never waits for a frame that is over), and no sooner:
// after all are waited for it has been called once per frame.
TEST(PieceDeflateHook, CalledOnceForEveryFinishedFrame) {
  const auto built = BuildFrames(120, 90, zmbv_fmt_32bpp, 1024);
  std::atomic<int> told{0};
  PieceDeflater d(4, 1024);
  d.SetFrameDoneHook([&told] { told.fetch_add(1); });
  ASSERT_TRUE(d.Start());
  PieceDeflater::FailPieceForTesting(5);  // a piece of the key frame
  std::vector<std::shared_ptr<DeflatedFrame>> pending;
  for (const auto& f : built)
    pending.push_back(
        d.Submit(f.head.data(), f.head.size(), f.payload.data(), f.payload.size(), f.key));
  for (size_t i = 0; i < pending.size(); ++i) {
    ASSERT_TRUE(pending[i]);
    EXPECT_EQ(d.Wait(*pending[i]), i != 0) << i;
    EXPECT_GE(told.load(), int(i) + 1) << "frame " << i << " finished untold";
  }
  PieceDeflater::FailPieceForTesting(-1);
  EXPECT_EQ(told.load(), int(built.size()));
}

TEST(PieceDeflateNoise, IncompressiblePiecesComeOutWholeAndInflateBack) {
  // Random bytes do not compress: each piece outgrows its first output buffer.
  std::vector<uint8_t> noise(200000);
  uint32_t x = 12345;
  for (auto& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  for (size_t piece : {size_t(1024), size_t(3001), size_t(65536), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    std::vector<uint8_t> frame = {1, 0, 1, 1, 8, 8, 8};
    ASSERT_TRUE(
        PieceDeflater::DeflateSerial(nullptr, 0, noise.data(), noise.size(), true, piece, frame));
    EXPECT_GT(frame.size(), noise.size());
    zt::PayloadReader reader;
    bool ok = false;
    EXPECT_EQ(reader.Next(frame, &ok), noise);
    EXPECT_TRUE(ok);
  }
}

}  // namespace

namespace {

// The motion search shared out by the workers (and, as a harsher order, run backwards) writes
// the frames the search in line writes, in every format and through block-size changes.
TEST(ParallelSearch, SameFramesAsTheSearchInLine) {
  for (const Case& c : {Case{zmbv_fmt_8bpp, 131, 77}, Case{zmbv_fmt_16bpp, 96, 61},
                        Case{zmbv_fmt_24bpp, 70, 50}, Case{zmbv_fmt_32bpp, 120, 90}}) {
    SCOPED_TRACE(Geometry(c.fmt, c.w, c.h, 0));
    const auto single = SingleStream(c.w, c.h, c.fmt, ZMBV_Codec::kDefaultEffort);
    PieceDeflater workers(4, zmbv_pieces::kDefaultPieceBytes);
    ASSERT_TRUE(workers.Start());
    const ZMBV_Codec::ParallelFor runners[] = {
        [&](int n, const std::function<void(int)>& fn) { workers.RunParallel(n, fn); },
        [](int n, const std::function<void(int)>& fn) {
          for (int i = n - 1; i >= 0; --i) fn(i);
        }};
    for (const auto& run : runners) {
      const int p = ZMBV_Codec::FormatPixelSize(c.fmt);
      ZMBV_Codec enc;
      ASSERT_TRUE(enc.SetupCompress(c.w, c.h));
      enc.SetParallelFor(run);
      for (int i = 0; i < int(std::size(kTimes)); ++i) {
        const std::vector<uint8_t> pal = zt::TestPalette(i / 4);
        EXPECT_EQ(
            zt::Compress(enc, zt::MovingScene(c.w, c.h, p, kTimes[i], 5), c.fmt,
                         KeyRequest(i) ? 1 : 0, c.fmt == zmbv_fmt_8bpp ? pal.data() : nullptr),
            single[size_t(i)])
            << "frame " << i;
      }
    }
  }
}

}  // namespace

// The encoder with deflate workers, fed from memory: the file holds the
// same blocks in the same order, with the same times and key flags, as with
// one thread, and its frames decode to the same pictures; the bytes depend on
// the piece size only; a worker that fails ends the file before its frame.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_stats.h"
#include "capture/zmbv_mkv/message_loop.h"
#include "capture/zmbv_mkv/zmbv_settings.h"
#include "codec/piece_deflate.h"
#include "mkv/mkv_test_util.h"
#include "support/clips.h"
#include "support/tools.h"

namespace {

void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

std::string Message(char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                    const std::vector<unsigned char>& payload) {
  std::string s(1, tag);
  Put32(&s, f1);
  Put32(&s, f2);
  Put32(&s, f3);
  Put32(&s, f4);
  s.append(payload.begin(), payload.end());
  return s;
}

// A clip of `frames` frames with still stretches (the block size shrinks) and motion (it
// grows), and an audio block after every video frame; past the key frames at 60 and 71.
std::string Stream(uint32_t bpp, uint32_t w, uint32_t h, int frames) {
  std::string s;
  for (int i = 0; i < frames; ++i) {
    const uint32_t t = uint32_t(i < 20 ? i : i < 40 ? 20 : i - 20);
    std::vector<unsigned char> frame;
    if (bpp == 8) {
      // Palette indices: one byte of each pixel of the true-colour picture.
      const auto rgb = twtest::MovingFrame(32, w, h, t);
      for (size_t k = 0; k < rgb.size(); k += 4) frame.push_back(rgb[k + 1]);
    } else {
      frame = twtest::MovingFrame(bpp, w, h, t);
    }
    s += Message('V', w, h, 60u << 24, bpp, frame);
    std::vector<unsigned char> pcm(4 * 147);
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = uint8_t(k * 7 + i);
    s += Message('A', 44100, 16, 147, 2, pcm);
  }
  return s + "Q";
}

struct Block {
  unsigned track;
  uint64_t time;
  bool key;
  std::string data;
};

// The blocks of a finished file in file order.
std::vector<Block> Blocks(const std::string& f) {
  std::vector<Block> out;
  const auto top = mkvtest::Children(f, 0, f.size());
  const auto* seg = mkvtest::Find(top, 0x18538067);
  if (!seg) {
    ADD_FAILURE() << "no Segment";
    return out;
  }
  for (const auto& cl : mkvtest::Children(f, seg->data(), seg->end())) {
    if (cl.id != 0x1F43B675) continue;
    const auto parts = mkvtest::Children(f, cl.data(), cl.end());
    const auto* tc = mkvtest::Find(parts, 0xE7);
    const uint64_t base = tc ? mkvtest::UIntAt(f, *tc) : 0;
    for (const auto& g : parts) {
      if (g.id != 0xA0) continue;
      const auto in = mkvtest::Children(f, g.data(), g.end());
      const auto* b = mkvtest::Find(in, 0xA1);
      if (!b || b->size < 4) {
        ADD_FAILURE() << "BlockGroup without Block";
        continue;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(f.data() + b->data());
      const int16_t delta = int16_t(p[1] << 8 | p[2]);
      out.push_back(Block{p[0] & 0x7Fu, base + delta, mkvtest::Find(in, 0xFB) == nullptr,
                          f.substr(b->data() + 4, b->size - 4)});
    }
  }
  return out;
}

struct Encoded {
  bool ok;
  std::string file, err;
  uint64_t frames;
};

// quant0: as -q 0 (true colour); otherwise as -q 1 (the regular palette, fast dithering).
Encoded Encode(const std::string& stream, int threads, size_t piece_bytes, bool quant0,
               int effort = 1, bool full_deflate = false) {
  EncoderSettings settings;
  settings.effort = effort;
  settings.full_deflate = full_deflate;
  settings.quant.never_quantize = quant0;
  settings.quant.paletted_without_changes = !quant0;
  settings.quant.custom_palette = false;
  settings.quant.advanced_dithering = false;
  settings.threads = threads;
  settings.log_level = LogLevel::kVerbose;  // the frame lines compared are --verbose's
  const twtest::ScratchDir scratch("threaded");
  const std::string& dir = scratch.path();
  const std::string path = dir + "/out.mkv";
  Encoded r{};
  {
    auto w = std::make_unique<MkvEncoder>();  // large: the codec and palette state
    w->set_piece_bytes(piece_bytes);
    SetLogLevel(LogLevel::kVerbose);  // the frame lines compared are --verbose's
    testing::internal::CaptureStderr();
    const bool begun = w->Begin(path.c_str(), path.c_str(), settings);
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    r.ok = begun && RunMessageLoop(*w, src);
    r.ok = begun && w->End() && r.ok;
    r.frames = w->frames_written();
    r.err = testing::internal::GetCapturedStderr();
  }
  twtest::ReadFile(path, &r.file);
  return r;
}

// The per-frame lines without the compressed sizes, which may differ: the "ZMBV frame"
// lines, and the times of the blocks as they are written.
struct Lines {
  std::vector<std::string> frames, positions;
  bool operator==(const Lines&) const = default;
};
Lines FrameLines(const std::string& err) {
  Lines out;
  for (const auto& line : twtest::Lines(err)) {
    if (line.rfind("ZMBV frame", 0) == 0)
      out.frames.push_back(line.substr(0, line.rfind("->")));
    else if (line.rfind("VideoPos", 0) == 0)
      out.positions.push_back(line.substr(0, line.find(';')));
    else if (line.rfind("AudioPos", 0) == 0)
      out.positions.push_back(line);
  }
  return out;
}

// Decodes the video blocks; every picture as its decoder's 24-bit output.
std::vector<std::string> Pictures(const std::vector<Block>& blocks, int w, int h) {
  ZMBV_Codec dec;
  EXPECT_TRUE(dec.SetupDecompress(w, h));
  std::vector<std::string> out;
  std::string pic(size_t(w * 3 + 3) * h, '\0');
  for (const auto& b : blocks) {
    if (b.track != 1) continue;
    EXPECT_TRUE(
        dec.DecompressFrame(reinterpret_cast<const uint8_t*>(b.data.data()), int(b.data.size())));
    dec.Output_UpsideDown_24(reinterpret_cast<unsigned char*>(pic.data()));
    out.push_back(pic);
  }
  return out;
}

struct Clip {
  uint32_t bpp, w, h;
  bool quant0;
};

TEST(Pipeline, SameBlocksAndPicturesAsOneThread) {
  const Clip clips[] = {{32, 100, 60, true},  {32, 100, 60, false}, {24, 61, 47, true},
                        {16, 100, 60, false}, {15, 77, 41, true},   {8, 90, 50, false}};
  for (const auto& c : clips) {
    SCOPED_TRACE("bpp " + std::to_string(c.bpp) + (c.quant0 ? " -q 0" : " -q 1"));
    const std::string stream = Stream(c.bpp, c.w, c.h, 75);
    const Encoded one = Encode(stream, 1, zmbv_pieces::kDefaultPieceBytes, c.quant0);
    ASSERT_TRUE(one.ok) << one.err;
    ASSERT_EQ(one.frames, 75u);
    const auto want = Blocks(one.file);
    const auto want_pics = Pictures(want, int(c.w), int(c.h));
    const auto want_lines = FrameLines(one.err);
    ASSERT_EQ(want_lines.frames.size(), 75u);
    for (size_t piece : {size_t(1024), size_t(5000), zmbv_pieces::kDefaultPieceBytes}) {
      // The blocks of the smallest thread count with this piece size.
      std::string first;
      std::vector<Block> first_blocks;
      // Every count from 2 to 8 for the first clip; the extremes for the others.
      std::vector<int> counts = {2, 8};
      if (&c == &clips[0]) counts = {2, 3, 4, 5, 6, 7, 8};
      for (int n : counts) {
        SCOPED_TRACE("threads " + std::to_string(n) + ", pieces of " + std::to_string(piece));
        const Encoded r = Encode(stream, n, piece, c.quant0);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.frames, 75u);
        const auto got = Blocks(r.file);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].track, want[i].track) << i;
          EXPECT_EQ(got[i].time, want[i].time) << i;
          EXPECT_EQ(got[i].key, want[i].key) << i;
          if (got[i].track == 2) {
            EXPECT_EQ(got[i].data, want[i].data) << i;
          }
        }
        EXPECT_EQ(Pictures(got, int(c.w), int(c.h)), want_pics);
        EXPECT_EQ(FrameLines(r.err), want_lines);
        // Only the piece size decides the bytes.
        if (first.empty()) {
          first_blocks = got;
          first = "set";
        } else {
          bool same = true;
          for (size_t i = 0; i < got.size(); ++i)
            same = same && got[i].data == first_blocks[i].data;
          EXPECT_TRUE(same) << "bytes differ from two threads'";
        }
      }
    }
  }
}

// Effort 2 tries its candidate block sizes on the deflate workers when there are some; the
// block size of each key interval, and so every frame's blocks and picture, is the same for
// any thread count, and the bytes are the same for 2 and 8 workers.
TEST(Pipeline, ThoroughEffortSameFramesForEveryThreadCount) {
  const Clip clips[] = {{16, 100, 60, true}, {32, 100, 60, false}};
  for (const auto& c : clips) {
    SCOPED_TRACE("bpp " + std::to_string(c.bpp) + (c.quant0 ? " -q 0" : " -q 1"));
    const std::string stream = Stream(c.bpp, c.w, c.h, 75);
    const Encoded one = Encode(stream, 1, zmbv_pieces::kDefaultPieceBytes, c.quant0, 2);
    ASSERT_TRUE(one.ok) << one.err;
    const auto want_pics = Pictures(Blocks(one.file), int(c.w), int(c.h));
    ASSERT_EQ(want_pics.size(), 75u);
    const auto want_lines = FrameLines(one.err);
    std::set<std::string> sizes;
    for (const auto& line : want_lines.frames) {
      const size_t at = line.find(", ") + 2;
      sizes.insert(line.substr(at, line.find(',', at) - at));
    }
    const Encoded two = Encode(stream, 2, 5000, c.quant0, 2);
    const Encoded eight = Encode(stream, 8, 5000, c.quant0, 2);
    ASSERT_TRUE(two.ok && eight.ok) << two.err << eight.err;
    EXPECT_EQ(Pictures(Blocks(two.file), int(c.w), int(c.h)), want_pics);
    EXPECT_EQ(FrameLines(two.err), want_lines);
    EXPECT_EQ(FrameLines(eight.err), want_lines);
    const auto two_blocks = Blocks(two.file), eight_blocks = Blocks(eight.file);
    ASSERT_EQ(two_blocks.size(), eight_blocks.size());
    for (size_t i = 0; i < two_blocks.size(); ++i)
      EXPECT_EQ(two_blocks[i].data, eight_blocks[i].data) << "block " << i;
    // Both clips change block size at a key frame (from 8 x 8 to 4 x 4 or 16 x 16).
    EXPECT_GE(sizes.size(), 2u);
  }
}

// Effort 1's full deflate (level 9's own search) reaches the deflate on the encoder's thread
// and in the workers' pieces: other bytes than the default's (a setting lost on the way would
// write the default's), the same pictures, and in pieces the same bytes for every thread count.
TEST(Pipeline, FullDeflateOnOneThreadAndInPieces) {
  const std::string stream = Stream(32, 160, 120, 75);
  const Encoded one = Encode(stream, 1, zmbv_pieces::kDefaultPieceBytes, true);
  ASSERT_TRUE(one.ok) << one.err;
  const auto want_pics = Pictures(Blocks(one.file), 160, 120);
  ASSERT_EQ(want_pics.size(), 75u);
  auto video = [](const std::vector<Block>& blocks) {
    std::string all;
    for (const auto& b : blocks)
      if (b.track == 1) all += b.data;
    return all;
  };
  for (const int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Encoded plain = Encode(stream, threads, 5000, true);
    const Encoded full = Encode(stream, threads, 5000, true, 1, true);
    ASSERT_TRUE(plain.ok && full.ok) << plain.err << full.err;
    const auto full_blocks = Blocks(full.file);
    EXPECT_EQ(Pictures(full_blocks, 160, 120), want_pics);
    EXPECT_EQ(FrameLines(full.err), FrameLines(one.err));
    EXPECT_NE(video(full_blocks), video(Blocks(plain.file)));
    if (threads > 1) {
      const Encoded eight = Encode(stream, 8, 5000, true, 1, true);
      ASSERT_TRUE(eight.ok) << eight.err;
      EXPECT_EQ(video(Blocks(eight.file)), video(full_blocks));
    }
  }
}

// Effort 1 deflates palette indices on longer chains than wider pixels: the engine follows the
// key interval's pixel size on one thread and in pieces. Frames of four index values (every
// three-byte string recurs, so the chain length shows in the bytes): the key frame on one
// thread is its payload deflated by the palette engine, and in one piece the same bytes.
TEST(Pipeline, PaletteIndicesTakeTheirOwnChains) {
  const uint32_t w = 320, h = 200;
  std::string stream;
  std::mt19937 rng(5);
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> frame(size_t(w) * h);
    for (auto& b : frame) b = uint8_t(rng() % 4);
    stream += Message('V', w, h, 60u << 24, 8, frame);
  }
  stream += "Q";
  auto key_block = [&](int threads, bool full) {
    const Encoded r = Encode(stream, threads, zmbv_pieces::kMaxPieceBytes, false, 1, full);
    EXPECT_TRUE(r.ok) << r.err;
    for (const auto& b : Blocks(r.file))
      if (b.track == 1) return b.data;
    return std::string();
  };
  const std::string one = key_block(1, false);
  ASSERT_GT(one.size(), 7u);
  ASSERT_EQ(one[4], char(zmbv_fmt_8bpp));
  // The payload (palette and indices) back from the frame, deflated by the palette engine.
  std::vector<uint8_t> payload(768 + size_t(w) * h + 1);
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(one.data() + 7));
  z.avail_in = uInt(one.size() - 7);
  z.next_out = payload.data();
  z.avail_out = uInt(payload.size());
  inflate(&z, Z_SYNC_FLUSH);
  payload.resize(z.total_out);
  inflateEnd(&z);
  ASSERT_EQ(payload.size(), 768 + size_t(w) * h);
  const auto engine = zmbv_deflate::MakeStreamEngine(zmbv_deflate::ChooseEngine(1, 1, false, 1));
  ASSERT_TRUE(engine);
  engine->Restart();
  std::vector<uint8_t> want(payload.size() * 2);
  size_t produced = 0;
  ASSERT_TRUE(engine->Deflate(payload.data(), payload.size(), want.data(), want.size(), &produced));
  EXPECT_EQ(one.substr(7), std::string(want.begin(), want.begin() + long(produced)));
  EXPECT_EQ(key_block(2, false), one);
  // Level 9's own search writes other bytes here (so the chains are what the bytes show).
  EXPECT_NE(key_block(1, true).substr(7), one.substr(7));
}

// Effort 1's coder trial reaches the workers: from the frame tried on, its pieces are deflated
// with the coder the trial chose (zlib 1 for a smooth picture that changes everywhere, as test
// cards do), so that frame, in one piece, is its payload deflated by that coder primed with the
// stream before it.
TEST(Pipeline, PiecesTakeTheCoderOfEffort1sTrial) {
  const uint32_t w = 320, h = 240;
  std::string stream;
  for (uint32_t t = 0; t < 3; ++t) {
    std::mt19937 rng(t + 1);
    std::vector<unsigned char> frame(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        unsigned char* px = &frame[(size_t(y) * w + x) * 4];
        px[0] = uint8_t(x * (t % 3 + 1) + y);
        px[1] = uint8_t(x / 3 + y * (t % 2));
        px[2] = uint8_t(2 * y + rng() % 2);
        px[3] = 0;
      }
    stream += Message('V', w, h, 60u << 24, 32, frame);
  }
  stream += "Q";
  const Encoded r = Encode(stream, 2, zmbv_pieces::kMaxPieceBytes, true);
  ASSERT_TRUE(r.ok) << r.err;
  std::vector<std::string> frames;
  for (const auto& b : Blocks(r.file))
    if (b.track == 1) frames.push_back(b.data);
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(frames[0][0], 1);  // key frame: flags and six header bytes
  ASSERT_EQ(frames[1][0], 0);
  // The payloads of the key frame and the first delta frame back, from one inflate stream.
  std::vector<std::vector<uint8_t>> payloads;
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  for (size_t i = 0; i < 2; ++i) {
    const size_t head = i == 0 ? 7 : 1;
    std::vector<uint8_t> out(size_t(w) * h * 8);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frames[i].data() + head));
    z.avail_in = uInt(frames[i].size() - head);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    payloads.push_back(out);
  }
  inflateEnd(&z);
  const auto engine = zmbv_deflate::MakePieceEngine(
      zmbv_deflate::ChooseEngine(1, 2, false, 4, zmbv_deflate::Effort1Coder::kFast));
  ASSERT_TRUE(engine);
  std::vector<uint8_t> want;
  ASSERT_TRUE(engine->Deflate(payloads[0].data(), payloads[0].size(), payloads[1].data(),
                              payloads[1].size(), false, want));
  EXPECT_EQ(frames[1].substr(1), std::string(want.begin(), want.end()));
}

// Audio that arrives before the first frame (as blending sends it) waits for the header; it is
// then written in the order one thread writes it, behind the first frame even while the workers
// still deflate that frame: every run and every thread count gives the same blocks.
TEST(Pipeline, AudioHeldForTheHeaderKeepsItsPlaceInEveryRun) {
  std::string stream;
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> pcm(4 * 147, uint8_t(0x40 + i));
    stream += Message('A', 44100, 16, 147, 2, pcm);
  }
  // Large frames keep the workers busy while the next audio block arrives.
  stream += Stream(32, 320, 240, 12);
  const Encoded one = Encode(stream, 1, zmbv_pieces::kDefaultPieceBytes, true);
  ASSERT_TRUE(one.ok) << one.err;
  const auto want = Blocks(one.file);
  ASSERT_EQ(want.size(), 12u + 14u);
  ASSERT_EQ(want[0].track, 2u);  // audio is track 1, the first frame comes first
  std::vector<Block> first;
  for (int n : {2, 3, 4, 8}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("threads " + std::to_string(n) + ", run " + std::to_string(run));
      const Encoded r = Encode(stream, n, 4096, true);
      ASSERT_TRUE(r.ok) << r.err;
      const auto got = Blocks(r.file);
      ASSERT_EQ(got.size(), want.size());
      if (first.empty()) first = got;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].track, want[i].track) << i;
        EXPECT_EQ(got[i].time, want[i].time) << i;
        EXPECT_TRUE(got[i].data == first[i].data) << i;
      }
    }
  }
}

TEST(Pipeline, FailedWorkerEndsTheFileBeforeItsFrame) {
  const std::string stream = Stream(32, 100, 60, 30);
  // 100 x 60 x 4 bytes: a key frame is 24 pieces of 1 KiB; piece 100 is in a later frame.
  for (long fail : {0L, 30L, 100L}) {
    SCOPED_TRACE("piece " + std::to_string(fail));
    zmbv_pieces::PieceDeflater::FailPieceForTesting(fail);
    const Encoded r = Encode(stream, 1 + int(fail % 7) + 1, 1024, true);
    zmbv_pieces::PieceDeflater::FailPieceForTesting(-1);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("could not be compressed (out of memory); the file ends before it"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.frames, 30u);
    // The file is finished and holds the frames before the failed one, decodable.
    const auto blocks = Blocks(r.file);
    size_t video = 0;
    for (const auto& b : blocks) video += b.track == 1;
    EXPECT_EQ(video, r.frames);
    EXPECT_EQ(Pictures(blocks, 100, 60).size(), r.frames);
  }
}

// A 30 fps source doubled to 60: every second frame repeats the one before. At every effort
// and thread count a repeated frame costs at most 64 bytes (a vector table of zeros): the
// block size adapts between a repeated frame (all blocks copied) and a changed one, and with
// a change of block size taking effect at once, every repeated frame or the changed one
// after it became a key frame with the whole picture.
TEST(Pipeline, RepeatedFramesCostAlmostNothing) {
  const Clip clips[] = {{32, 160, 96, true}, {16, 160, 96, false}};
  constexpr int kFrames = 90;
  for (const auto& c : clips) {
    std::string stream;
    for (int i = 0; i < kFrames; ++i) {
      // Audio first, so that the file's header is written before the first frame.
      stream += Message('A', 44100, 16, 735, 2, std::vector<unsigned char>(4 * 735, 0));
      stream += Message('V', c.w, c.h, 60u << 24, c.bpp,
                        twtest::MovingFrame(c.bpp, c.w, c.h, uint32_t(i / 2)));
    }
    stream += "Q";
    for (int effort : {0, 1, 2}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE("bpp " + std::to_string(c.bpp) + (c.quant0 ? " -q 0" : " -q 1") + ", effort " +
                     std::to_string(effort) + ", threads " + std::to_string(threads));
        const Encoded r =
            Encode(stream, threads, zmbv_pieces::kDefaultPieceBytes, c.quant0, effort);
        ASSERT_TRUE(r.ok) << r.err;
        std::vector<Block> video;
        // The audio track is declared first, so video is track 2.
        for (auto& b : Blocks(r.file))
          if (b.track == 2) video.push_back(Block{1, b.time, b.key, b.data});
        ASSERT_EQ(video.size(), size_t(kFrames));
        for (int i = 1; i < kFrames; i += 2) {
          // Frame 71 is one of the key frames the encoder schedules anyway.
          if (i == 71) continue;
          EXPECT_FALSE(video[i].key) << "frame " << i;
          EXPECT_LE(video[i].data.size(), 64u) << "frame " << i;
        }
        // The pictures are those one thread makes at the effort of before.
        EXPECT_EQ(Pictures(video, int(c.w), int(c.h)).size(), size_t(kFrames));
      }
    }
  }
}

// --effort auto's tests: encodes frames first .. first + count - 1 (32-bit, w x h), each after
// telling the encoder that behind[i] frames wait behind it in a ring of ring_frames, at one frame
// a second (far ahead of real time, however slowly the machine codes them: only the ring's
// backlog counts). Returns the video blocks; *efforts = each frame's effort (--stats).
std::vector<Block> EncodeWithBacklogs(bool effort_auto, int effort, int threads, uint32_t keyint,
                                      uint32_t w, uint32_t h,
                                      const std::vector<std::vector<unsigned char>>& frames,
                                      const uint32_t* behind, uint64_t ring_frames, uint32_t first,
                                      uint32_t count, std::vector<int>* efforts) {
  EncoderSettings settings;
  settings.effort = effort;
  settings.effort_auto = effort_auto;
  settings.quant.never_quantize = true;
  settings.quant.paletted_without_changes = false;
  settings.threads = threads;
  settings.keyint = keyint;
  settings.tracks_declared = true;  // no audio: the header goes out with the first frame
  settings.log_level = LogLevel::kQuiet;
  const uint64_t frame_bytes = uint64_t(w) * h * 4;
  const twtest::ScratchDir scratch("auto-effort");
  const std::string path = scratch.path() + "/out.mkv", csv = scratch.path() + "/stats.csv";
  SetFrameStatsFile(std::fopen(csv.c_str(), "w"));
  {
    auto enc = std::make_unique<MkvEncoder>();
    EXPECT_TRUE(enc->Begin(path.c_str(), path.c_str(), settings));
    for (uint32_t i = first; i < first + count; ++i) {
      enc->OnInputBacklog(behind[i] * frame_bytes, ring_frames * frame_bytes);
      enc->OnVideo(w, h, 1u << 24, 32, frames[i].data());
    }
    EXPECT_TRUE(enc->End());
  }
  EXPECT_TRUE(CloseFrameStats());
  std::string file, rows;
  twtest::ReadFile(path, &file);
  twtest::ReadFile(csv, &rows);
  const auto lines = twtest::Lines(rows);
  efforts->clear();
  for (size_t i = 1; i < lines.size(); ++i)
    efforts->push_back(std::stoi(lines[i].substr(lines[i].rfind(',') + 1)));
  return Blocks(file);
}

// --effort auto, fed backlogs the encoder would read from the ring: the key interval after each
// change of effort is coded exactly as a stream begun there at that effort (its engine, tables
// and first block size; with workers, their engine too), and the effort follows the backlog.
TEST(Pipeline, AutoEffortIntervalsAreStreamsBegunAtTheirEffort) {
  constexpr uint32_t kW = 96, kH = 64, kBpp = 32, kKeyint = 5, kFrames = 25;
  constexpr uint64_t kRing = 1000;  // frames
  // Frames waiting in the ring behind each frame: growing over the first interval (down to 0),
  // drained at the start of the second (caught up in its first half: up to 1), none after (2).
  const uint32_t behind[kFrames] = {0, 3, 6, 9, 12, 15};
  std::vector<std::vector<unsigned char>> frames;
  for (uint32_t i = 0; i < kFrames; ++i) frames.push_back(twtest::MovingFrame(kBpp, kW, kH, i));
  auto encode = [&](bool effort_auto, int fixed, int threads, uint32_t first, uint32_t count,
                    std::vector<int>* efforts) {
    return EncodeWithBacklogs(effort_auto, fixed, threads, kKeyint, kW, kH, frames, behind, kRing,
                              first, count, efforts);
  };
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<int> efforts, fixed_efforts;
    const std::vector<Block> autos = encode(true, 1, threads, 0, kFrames, &efforts);
    ASSERT_EQ(autos.size(), size_t(kFrames));
    ASSERT_EQ(efforts.size(), size_t(kFrames));
    std::vector<int> per_interval;
    for (uint32_t k = 0; k < kFrames / kKeyint; ++k) {
      SCOPED_TRACE("interval from frame " + std::to_string(k * kKeyint));
      const int e = efforts[k * kKeyint];
      per_interval.push_back(e);
      EXPECT_TRUE(autos[k * kKeyint].key);
      for (uint32_t i = 1; i < kKeyint; ++i) EXPECT_EQ(efforts[k * kKeyint + i], e);
      if (k > 0 && e == efforts[k * kKeyint - 1]) continue;
      const std::vector<Block> fixed =
          encode(false, e, threads, k * kKeyint, kKeyint, &fixed_efforts);
      ASSERT_EQ(fixed.size(), size_t(kKeyint));
      for (uint32_t i = 0; i < kKeyint; ++i) {
        EXPECT_EQ(autos[k * kKeyint + i].key, fixed[i].key) << "frame " << i;
        EXPECT_TRUE(autos[k * kKeyint + i].data == fixed[i].data)
            << "frame " << k * kKeyint + i << " is not what effort " << e << " makes";
      }
    }
    // With one thread nothing waits behind the workers: the backlogs alone decide. With four,
    // frames still deflating count too (as they come), so only the first step is certain.
    if (threads == 1) {
      EXPECT_EQ(per_interval, (std::vector<int>{1, 0, 1, 2, 2}));
    } else {
      EXPECT_EQ(per_interval[1], 0);
    }
    // And every frame decodes to the picture one effort throughout gives.
    const auto pictures = Pictures(autos, int(kW), int(kH));
    EXPECT_EQ(pictures.size(), size_t(kFrames));
    EXPECT_TRUE(pictures ==
                Pictures(encode(false, 1, threads, 0, kFrames, &fixed_efforts), int(kW), int(kH)));
  }
}

// --effort auto when more than half the ring fills within a key interval: that frame is made a
// key frame at once and the effort steps down there, instead of the backlog waiting for the
// schedule's next key frame (a long --keyint here).
TEST(Pipeline, AutoEffortStepsDownAtOnceWhenHalfTheRingFills) {
  constexpr uint32_t kW = 64, kH = 48, kFrames = 12;
  // Half the ring of 16 is 8 frames: frame 5 finds 10 behind it, and so do the ones after it.
  const uint32_t behind[kFrames] = {0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 10, 10};
  std::vector<std::vector<unsigned char>> frames;
  for (uint32_t i = 0; i < kFrames; ++i) frames.push_back(twtest::MovingFrame(32, kW, kH, i));
  std::vector<int> efforts;
  const std::vector<Block> blocks =
      EncodeWithBacklogs(true, 1, 1, 1000, kW, kH, frames, behind, 16, 0, kFrames, &efforts);
  ASSERT_EQ(blocks.size(), size_t(kFrames));
  ASSERT_EQ(efforts.size(), size_t(kFrames));
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(blocks[i].key, i == 0 || i == 5);
    EXPECT_EQ(efforts[i], i < 5 ? 1 : 0);
  }
}

TEST(ThreadCount, CommandLineThenEnvironmentThenOne) {
  const struct {
    int option;
    const char* env;
    int want;  // -2: the core count
    bool note;
  } cases[] = {
      {-1, nullptr, 1, false}, {-1, "3", 3, false}, {-1, "0", -2, false},
      {-1, "x", 1, true},      {-1, "-2", 1, true}, {-1, "257", 1, true},
      {-1, "4 ", 1, true},     {5, "3", 5, false},  {0, "3", -2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " / " + (c.env ? c.env : "(unset)"));
    if (c.env)
      setenv("TARNWICK_THREADS", c.env, 1);
    else
      unsetenv("TARNWICK_THREADS");
    ChosenSettings chosen;
    chosen.threads = c.option;
    testing::internal::CaptureStderr();
    const int n = ResolvedThreadCount(SettingsFromEnvironment(chosen).threads);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.want == -2) {
      EXPECT_GE(n, 1);
      EXPECT_LE(n, 1024);
    } else {
      EXPECT_EQ(n, c.want);
    }
    EXPECT_EQ(err.find("is not a thread count") != std::string::npos, c.note) << err;
  }
  unsetenv("TARNWICK_THREADS");
}

// TARNWICK_FULL_DEFLATE switches effort 1's full deflate on; anything but a switch is reported
// and the default (off) applies.
TEST(FullDeflate, FromTheEnvironment) {
  const struct {
    const char* env;
    bool want, note;
  } cases[] = {{nullptr, false, false}, {"", false, false},  {"1", true, false},
               {"on", true, false},     {"0", false, false}, {"full", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      setenv("TARNWICK_FULL_DEFLATE", c.env, 1);
    else
      unsetenv("TARNWICK_FULL_DEFLATE");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SettingsFromEnvironment().full_deflate, c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("TARNWICK_FULL_DEFLATE=") != std::string::npos, c.note) << err;
  }
  unsetenv("TARNWICK_FULL_DEFLATE");
}

}  // namespace

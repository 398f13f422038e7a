// Compressed sizes pinned: every clip x format x effort x thread count is encoded
// and its total size and CRC-32 compared with tests/codec/regression/results.csv.
// Any change to what the encoder writes fails here: the search, the block-size
// rules, the deflate engines and their settings, the piece size and the
// dictionary each piece is primed with. A change made on purpose rewrites the
// table (TARNWICK_UPDATE_SIZES=1 build/tests/codec_size_test, one process),
// and the diff of the table shows what it cost or saved.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/deflate_engine.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

constexpr int kWidth = 320, kHeight = 240, kFrames = 24;
// Frames that ask for a key frame (the encoder's own schedule is longer; two intervals here).
bool KeyRequest(int i) { return i == 0 || i == 16; }

// Colour k of a small set, as p bytes (an index for 8-bit pictures).
void PutColour(uint8_t* px, int p, int k) {
  static const uint8_t kColours[8][4] = {{16, 24, 32, 0},    {200, 180, 40, 0}, {30, 120, 220, 0},
                                         {250, 250, 250, 0}, {90, 60, 20, 0},   {10, 200, 90, 0},
                                         {160, 30, 160, 0},  {70, 70, 70, 0}};
  if (p == 1) {
    px[0] = uint8_t(k);
    return;
  }
  for (int b = 0; b < p; ++b) px[b] = kColours[k & 7][b % 4];
}

// A flat 2D game doubled from 30 to 60 frames per second: a background of large tiles in a
// few colours, sprites of three colours moving a few pixels per step, every step shown twice.
Picture Sprites(int p, int i) {
  Picture pic(kWidth, kHeight, p);
  const int t = i / 2;
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) PutColour(pic.At(c, r), p, ((c / 32) + (r / 24)) % 3);
  for (int s = 0; s < 6; ++s) {
    const int x0 = (37 * s + (s + 1) * 3 * t) % (kWidth - 16);
    const int y0 = (29 * s + (s % 3) * 2 * t) % (kHeight - 16);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        if ((r - 8) * (r - 8) + (c - 8) * (c - 8) < 60)
          PutColour(pic.At(x0 + c, y0 + r), p, 3 + (s + (r / 5)) % 3);
  }
  return pic;
}

// Film grain over a still picture: a gradient whose low bits change at random in a quarter
// of the bytes of its middle (a sixteenth of the picture) every frame: what matches nothing,
// which the deflate carries.
Picture Grain(int p, int i) {
  Picture pic(kWidth, kHeight, p);
  std::mt19937 rng(uint32_t(1000 + i));
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c)
      for (int b = 0; b < p; ++b) {
        uint8_t v = uint8_t((c + 2 * r + 40 * b) & 0xFF);
        const bool middle = c >= 3 * kWidth / 8 && c < 5 * kWidth / 8 && r >= 3 * kHeight / 8 &&
                            r < 5 * kHeight / 8;
        if (middle && (rng() & 3) == 0) v ^= uint8_t(rng() & 3);
        pic.At(c, r)[b] = v;
      }
  return pic;
}

// The codec tests' scene (a scrolling pattern, a moving rectangle, a noisy patch), moving for
// 12 frames, then still in stretches of three.
Picture Scene(int p, int i) {
  return zt::MovingScene(kWidth, kHeight, p, i < 12 ? i : 12 + (i - 12) / 3, 9);
}

struct Clip {
  const char* name;
  zmbv_format_t format;
  Picture (*frame)(int p, int i);
};

const Clip kClips[] = {
    {"sprites", zmbv_fmt_8bpp, Sprites}, {"sprites", zmbv_fmt_32bpp, Sprites},
    {"scene", zmbv_fmt_16bpp, Scene},    {"scene", zmbv_fmt_24bpp, Scene},
    {"scene", zmbv_fmt_32bpp, Scene},    {"grain", zmbv_fmt_16bpp, Grain},
};

// Names the clip in test output.
void PrintTo(const Clip& clip, std::ostream* os) {
  *os << clip.name << " at " << 8 * ZMBV_Codec::FormatPixelSize(clip.format) << " bits";
}

// Total bytes and CRC-32 of a clip's frames.
struct Result {
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// Encodes the clip as the encoder process does: on the calling thread with threads = 1,
// else with the motion search and the deflate of pieces on `threads` workers.
Result Encode(const Clip& clip, int effort, int threads) {
  const int p = ZMBV_Codec::FormatPixelSize(clip.format);
  ZMBV_Codec codec;
  codec.SetVerbose(false);
  codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
  EXPECT_TRUE(codec.SetEffort(effort));
  std::unique_ptr<zmbv_pieces::PieceDeflater> deflater;
  if (threads > 1) {
    deflater =
        std::make_unique<zmbv_pieces::PieceDeflater>(threads, zmbv_pieces::kDefaultPieceBytes);
    EXPECT_TRUE(deflater->Start());
    deflater->SetSettings(zmbv_deflate::ChooseEngine(effort, threads));
    codec.SetParallelFor(
        [&](int n, const std::function<void(int)>& fn) { deflater->RunParallel(n, fn); });
  }
  EXPECT_TRUE(codec.SetupCompress(kWidth, kHeight));
  // The encoder's room per frame: every delta frame stored fits, whatever the block size.
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(kWidth, kHeight, zmbv_fmt_32bpp)) +
                           2 * kWidth * kHeight + 1024);
  Result res;
  uLong crc = crc32(0, nullptr, 0);
  for (int i = 0; i < kFrames; ++i) {
    const Picture pic = clip.frame(p, i);
    const std::vector<uint8_t> pal = zt::TestPalette(i / 8);
    if (!codec.PrepareCompressFrame(KeyRequest(i) ? 1 : 0, clip.format,
                                    clip.format == zmbv_fmt_8bpp ? pal.data() : nullptr, out.data(),
                                    int(out.size()), 8, 8)) {
      ADD_FAILURE() << "frame " << i << " refused";
      return res;
    }
    for (int r = 0; r < kHeight; ++r) {
      const unsigned char* row = pic.Row(r);
      codec.CompressLines(1, &row);
    }
    std::vector<uint8_t> frame;
    if (!deflater) {
      frame.assign(out.begin(), out.begin() + codec.FinishCompressFrame());
    } else {
      ZMBV_Codec::FramePayload fp{};
      EXPECT_TRUE(codec.FinishPayload(&fp, deflater->PieceBytes()));
      // As the encoder process: each frame's engine, as the codec chose it.
      deflater->SetSettings(codec.FrameDeflate(threads));
      const auto f =
          deflater->Submit(fp.head, size_t(fp.head_size), fp.data, size_t(fp.size), fp.key);
      if (!f || !deflater->Wait(*f)) {
        ADD_FAILURE() << "frame " << i << " not deflated";
        return res;
      }
      frame = f->Head();
      for (const auto& piece : f->Pieces()) frame.insert(frame.end(), piece.begin(), piece.end());
    }
    crc = crc32(crc, frame.data(), uInt(frame.size()));
    res.bytes += frame.size();
  }
  res.crc = uint32_t(crc);
  return res;
}

std::string TablePath() {
  return std::string(TW_SOURCE_DIR) + "/tests/codec/regression/results.csv";
}

// Key of a row: clip, format, effort, threads.
std::string Key(const Clip& clip, int effort, int threads) {
  return std::string(clip.name) + "," +
         std::to_string(8 * ZMBV_Codec::FormatPixelSize(clip.format)) + "," +
         std::to_string(effort) + "," + std::to_string(threads);
}

std::string Row(const std::string& key, const Result& r) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", r.crc);
  return key + "," + std::to_string(kFrames) + "," + std::to_string(r.bytes) + "," + crc;
}

// The table's lines: comments and rows in file order, and each row's line by its key.
struct Table {
  std::vector<std::string> lines;
  std::map<std::string, size_t> row_of;
};

Table ReadTable() {
  Table t;
  std::ifstream in(TablePath());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#' && line.rfind("clip,", 0) != 0) {
      // The key is the first four fields.
      size_t end = 0;
      for (int commas = 0; end < line.size(); ++end)
        if (line[end] == ',' && ++commas == 4) break;
      if (end < line.size()) t.row_of[line.substr(0, end)] = t.lines.size();
    }
    t.lines.push_back(line);
  }
  return t;
}

class SizeRegression : public testing::TestWithParam<Clip> {};

TEST_P(SizeRegression, EveryEffortAndThreadCountKeepsItsBytes) {
  const Clip& clip = GetParam();
  Table table = ReadTable();
  ASSERT_FALSE(table.lines.empty()) << "cannot read " << TablePath();
  const bool update = std::getenv("TARNWICK_UPDATE_SIZES") != nullptr;
  bool changed = false;
  for (int effort = 0; effort <= 2; ++effort) {
    // Effort 0's bytes are ISA-L's; a build without it deflates with zlib instead.
    if (effort == ZMBV_Codec::kFastEffort && !zmbv_deflate::HaveIsal()) continue;
    for (const int threads : {1, 4}) {
      const std::string key = Key(clip, effort, threads);
      const std::string row = Row(key, Encode(clip, effort, threads));
      const auto it = table.row_of.find(key);
      const std::string want = it == table.row_of.end() ? "(no row)" : table.lines[it->second];
      if (row == want) continue;
      if (!update) {
        ADD_FAILURE() << "sizes changed:\n  table " << want << "\n  now   " << row;
        continue;
      }
      changed = true;
      if (it == table.row_of.end()) {
        table.row_of[key] = table.lines.size();
        table.lines.push_back(row);
      } else {
        table.lines[it->second] = row;
      }
      std::printf("updated %s\n", row.c_str());
    }
  }
  if (changed) {
    std::ofstream out(TablePath(), std::ios::trunc);
    for (const std::string& line : table.lines) out << line << '\n';
    ASSERT_TRUE(out.good()) << "cannot write " << TablePath();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, SizeRegression, testing::ValuesIn(kClips), [](const testing::TestParamInfo<Clip>& info) {
      return std::string(info.param.name) + "_" +
             std::to_string(8 * ZMBV_Codec::FormatPixelSize(info.param.format)) + "bit";
    });

}  // namespace

// The NUT reader on a stream ffmpeg wrote (the fuzz seed fuzz/corpus/nut/bgr0_s16_whole: 8x6
// bgr0 video at 25 fps and 8 kHz s16le mono audio, three frames), whole, in pieces, and damaged.
#include "input/nut/nut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

struct Seen {
  uint64_t stream;
  int64_t pts;
  size_t size;
};

// Reads the stream fed in pieces of `piece` bytes; returns the final status.
NutStatus ReadAll(const std::string& bytes, size_t piece, std::vector<Seen>* frames, NutReader* r) {
  std::string buf;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    NutFrame f;
    const NutStatus s = r->Next(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(),
                                fed == bytes.size(), &used, &f);
    if (s == NutStatus::kFrame) frames->push_back({f.stream, f.pts, f.prefix_size + f.size});
    buf.erase(0, used);
    if (s == NutStatus::kEnd || s == NutStatus::kError) return s;
    if (s == NutStatus::kNeedMore) {
      const size_t n = std::min(piece, bytes.size() - fed);
      buf.append(bytes, fed, n);
      fed += n;
    }
  }
}

std::string Seed() {
  std::string s;
  EXPECT_TRUE(twtest::ReadFile(twtest::SourceDir() + "/fuzz/corpus/nut/bgr0_s16_whole", &s));
  return s.empty() ? s : s.substr(1);  // the fuzz target's piece-size byte
}

TEST(NutReader, StreamsAndFramesOfAnFfmpegStreamWholeAndInPieces) {
  const std::string nut = Seed();
  ASSERT_FALSE(nut.empty());
  for (size_t piece : {nut.size(), size_t(1), size_t(7), size_t(100)}) {
    SCOPED_TRACE(piece);
    NutReader r;
    std::vector<Seen> frames;
    ASSERT_EQ(ReadAll(nut, piece, &frames, &r), NutStatus::kEnd) << r.error();
    ASSERT_EQ(r.streams().size(), 2u);
    const NutStream& v = r.streams()[0];
    const NutStream& a = r.streams()[1];
    EXPECT_EQ(v.stream_class, 0u);
    EXPECT_EQ(v.fourcc, std::string("BGR\0", 4));
    EXPECT_EQ(v.width, 8u);
    EXPECT_EQ(v.height, 6u);
    EXPECT_EQ(a.stream_class, 1u);
    EXPECT_EQ(a.fourcc, std::string("PSD\x10", 4));
    EXPECT_EQ(a.sample_rate_num / a.sample_rate_den, 8000u);
    EXPECT_EQ(a.channels, 1u);
    std::vector<int64_t> video_pts;
    size_t audio_bytes = 0;
    for (const Seen& f : frames) {
      if (f.stream == 0) {
        EXPECT_EQ(f.size, 8u * 6 * 4);
        // In 1/25 s units, whatever time base the writer chose.
        video_pts.push_back(f.pts * int64_t(v.time_base_num) * 25 / int64_t(v.time_base_den));
      } else {
        audio_bytes += f.size;
      }
    }
    EXPECT_EQ(video_pts, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(audio_bytes, 960u * 2);  // 0.12 s of 8 kHz 16-bit mono
  }
}

TEST(NutReader, DamageIsReportedAtItsByte) {
  const std::string nut = Seed();
  ASSERT_GT(nut.size(), 200u);
  const size_t main_header = nut.find("NM");  // its startcode follows the 25-byte file id
  ASSERT_EQ(main_header, 25u);
  const size_t sync = nut.find(std::string("NK\xE4\xAD\xEE\xCA\x45\x69", 8));
  ASSERT_NE(sync, std::string::npos);
  auto flip = [&](size_t at) {
    std::string s = nut;
    s[at] = char(s[at] ^ 0x20);
    return s;
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
    bool frames_first;  // some frames come before the damage
  } cases[] = {
      {"file id", flip(3), "not a NUT stream", false},
      {"main header body", flip(main_header + 12), "checksum mismatch", false},
      {"first syncpoint body", flip(sync + 10), "checksum mismatch", false},
      {"cut inside a frame", nut.substr(0, nut.size() - 50), "the stream ends inside", true},
      {"no main header", nut.substr(0, 25), "no main header", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NutReader r;
    std::vector<Seen> frames;
    ASSERT_EQ(ReadAll(c.bytes, 64, &frames, &r), NutStatus::kError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    EXPECT_LE(r.error_offset(), c.bytes.size());
    EXPECT_EQ(!frames.empty(), c.frames_first);
    // Once failed, it stays failed.
    size_t used = 0;
    NutFrame f;
    EXPECT_EQ(r.Next(nullptr, 0, true, &used, &f), NutStatus::kError);
  }
}

TEST(NutCrc32, IsTheUnreflectedCrcFromZero) {
  const std::string check = "123456789";
  // CRC-32/POSIX's check value without its final inversion.
  EXPECT_EQ(NutCrc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0x765E7680u ^ 0xFFFFFFFFu);
}

TEST(NutFourccName, PrintableAsIsOthersInBrackets) {
  EXPECT_EQ(NutFourccName(std::string("RGB\x10", 4)), "RGB[16]");
  EXPECT_EQ(NutFourccName("FFV1"), "FFV1");
}

}  // namespace

// Files made by the writer, read by the tools users use: mkvinfo, mkvmerge, mkvextract, ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mkv/matroska.h"
#include "support/tools.h"

namespace {

// Runs files made by the writer through mkvinfo, mkvmerge, mkvextract, ffprobe and ffmpeg and
// matches what those tools print. WriteFile lays down one second of interleaved video and audio
// with optional metadata and returns the bytes it stored, so that extracted data can be compared
// with them. The tests cover both SeekHead layouts, output into a pipe and a file of more than 4
// GiB. The expected strings follow the wording of the tools, so a change in their output can fail
// a test while the file is unchanged.
constexpr uint64_t kMs = 1000000;
// A row is 16 * 3 = 48 bytes, already a multiple of 4, so the raw bitmap rows need no padding and
// a frame is exactly 384 bytes.
constexpr unsigned kWidth = 16, kHeight = 8;
constexpr int kFrames = 25;             // 40 ms apart: one second
constexpr uint32_t kAudioBlock = 1920;  // sample frames per 40 ms at 48 kHz

// Lowercase hex, the form in which ffmpeg's framemd5 output prints its hashes.
std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  md5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Makes searches in JSON independent of indentation and line breaks. Spaces inside values vanish
// too, so "some bytes" has to be looked up as "somebytes".
std::string NoSpace(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  return out;
}

// Tests fill this by position, as in Content{true, true, false, code}, so the order of the fields
// matters.
struct Content {
  bool tags = false, chapters = false, attachment = false;
  // FourCC of the video; 0 = uncompressed RGB. ffmpeg marks every packet of an intra-only
  // codec as a keyframe, so the keyframe flags are checked with a code it does not know.
  uint32_t fourcc = 0;
};

// The bytes written, to compare with what the readers return.
struct Written {
  // Entry i is the frame stored at i * 40 ms.
  std::vector<std::string> video, audio;
  std::string attachment;
};

// Video: raw 24-bit frames behind a VFW header (decodable without our codec); audio: PCM.
Written WriteFile(mk_Writer* w, const Content& c) {
  Written out;
  uint8_t bih[40] = {};
  auto put32 = [&](int at, uint32_t v) {
    // Low byte first whatever the host's byte order: 384 (0x180) is stored as 80 01 00 00.
    for (int i = 0; i < 4; ++i) bih[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, kWidth);
  put32(8, kHeight);
  bih[12] = 1;   // planes
  bih[14] = 24;  // bits per pixel
  // Stored low byte first, 0x4B4E5754 becomes the bytes 54 57 4E 4B, which read "TWNK".
  put32(16, c.fourcc);
  put32(20, kWidth * kHeight * 3);
  mk_TrackSetup vs{};
  vs.trackType = MK_TRACK_VIDEO;
  vs.flagEnabled = vs.flagDefault = 1;
  vs.defaultDuration = 40 * kMs;
  vs.codecID = "V_MS/VFW/FOURCC";
  vs.codecPrivate = bih;
  vs.codecPrivateSize = 40;
  vs.video.pixelWidth = vs.video.displayWidth = kWidth;
  vs.video.pixelHeight = vs.video.displayHeight = kHeight;
  mk_TrackSetup as{};
  as.trackType = MK_TRACK_AUDIO;
  as.flagEnabled = as.flagDefault = 1;
  as.codecID = "A_PCM/INT/LIT";
  as.audio.samplingFrequency = 48000.0f;
  as.audio.channels = 2;
  as.audio.bitDepth = 16;
  // Video is created before audio, which makes it stream 0 in the ffprobe output; ExpectPackets
  // depends on that order.
  mk_Track* v = mk_createTrack(w, &vs);
  mk_Track* a = mk_createTrack(w, &as);
  EXPECT_NE(v, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(mk_writeHeader(w, "tarnwick"), 0);
  for (int i = 0; i < kFrames; ++i) {
    std::string frame(kWidth * kHeight * 3, '\0');
    // The cast keeps the low 8 bits. The first byte is i * 13 modulo 256, which differs for all 25
    // frames, so no two frames share an MD5 and a mixed-up frame can be noticed.
    for (size_t p = 0; p < frame.size(); ++p) frame[p] = static_cast<char>(p * 7 + i * 13);
    // Four bytes per sample frame, two channels of 16 bits: 1920 * 4 = 7680 bytes.
    std::string pcm(kAudioBlock * 4, '\0');
    for (size_t p = 0; p < pcm.size(); ++p) pcm[p] = static_cast<char>(p * 3 + i);
    uint64_t t = static_cast<uint64_t>(i) * 40 * kMs;
    EXPECT_EQ(mk_startFrame(w, v), 0);
    EXPECT_EQ(mk_addFrameData(w, v, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    // Frames 0, 5, 10, 15 and 20 are keyframes. The third argument is the time in nanoseconds, and
    // the flags are set after the data and before the flush.
    EXPECT_EQ(mk_setFrameFlags(w, v, t, i % 5 == 0, 0), 0);
    EXPECT_EQ(mk_flushFrame(w, v), 0);
    EXPECT_EQ(mk_startFrame(w, a), 0);
    EXPECT_EQ(mk_addFrameData(w, a, pcm.data(), static_cast<uint32_t>(pcm.size())), 0);
    EXPECT_EQ(mk_setFrameFlags(w, a, t, 1, 0), 0);
    EXPECT_EQ(mk_flushFrame(w, a), 0);
    out.video.push_back(frame);
    out.audio.push_back(pcm);
  }
  // Metadata is added after the last frame, with the header long written, so the writer has to
  // place it when the file is closed.
  if (c.tags) {
    EXPECT_EQ(mk_createTagSimple(w, "TITLE", "Test run"), 0);
    EXPECT_EQ(mk_createTagSimple(w, "ENCODER", "tarnwick"), 0);
  }
  if (c.chapters) {
    EXPECT_EQ(mk_createChapterSimple(w, 0, 400 * kMs, "Start"), 0);
    // No name and an end equal to the start: the chapter must still count as an entry in the
    // readers.
    EXPECT_EQ(mk_createChapterSimple(w, 400 * kMs, 400 * kMs, nullptr), 0);
    EXPECT_EQ(mk_createChapterSimple(w, 600 * kMs, 1000 * kMs, "End"), 0);
  }
  if (c.attachment) {
    // Multiplying by an odd number runs through all 256 byte values, zeros included, so data cut
    // at a zero byte would not match on extraction.
    for (int i = 0; i < 3000; ++i) out.attachment += static_cast<char>(i * 31 + 5);
    EXPECT_EQ(
        mk_createAttachment(w, "notes.bin", "some bytes", "application/octet-stream",
                            out.attachment.data(), static_cast<uint32_t>(out.attachment.size())),
        0);
  }
  return out;
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = twtest::TempDir("mkv-e2e"); }
  // The tests leave several files here, extracted ones included, so the folder is removed with its
  // content.
  void TearDown() override { twtest::Run("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

// mkvinfo reads the whole file without error or warning lines.
void ExpectMkvinfoClean(const std::string& path) {
  std::string out;
  int rc = twtest::Run("mkvinfo --all '" + path + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  // First letters are left off so that "Error" and "error" both match. The output is searched as
  // well as the exit code, since a complaint may come with a zero code.
  for (const char* bad : {"rror", "arning", "nknown", "not fit", "ubiquitous"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
  EXPECT_NE(out.find("|+ Tracks"), std::string::npos) << out;
  EXPECT_NE(out.find("|+ Cluster"), std::string::npos) << out;
  EXPECT_NE(out.find("|+ Cues"), std::string::npos) << out;
}

// Packet lines "stream,pts_time,size,flags" from ffprobe.
std::vector<std::string> Packets(const std::string& probeOutput) {
  std::vector<std::string> lines;
  std::istringstream in(probeOutput);
  std::string line;
  // Keeps the packet lines and strips the 7 characters of "packet,". The format line and any
  // message ffprobe printed are dropped.
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("packet,", 0) == 0) lines.push_back(line.substr(7));
  return lines;
}

// The frames of WriteFile in stream order; every 5th video frame is a keyframe.
void ExpectPackets(const std::vector<std::string>& packets, bool keyFlags) {
  // An ASSERT, because the loop below indexes up to entry 49.
  ASSERT_EQ(packets.size(), 2u * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    char t[32];
    // Builds the time as ffprobe prints it, with six decimals: frame 7 is at 280 ms and gives
    // "0.280000", the last at 960 ms gives "0.960000".
    std::snprintf(t, sizeof t, "%d.%03d000", i * 40 / 1000, i * 40 % 1000);
    // With keyFlags false every video packet is expected as a keyframe, which is how ffmpeg
    // reports uncompressed video whatever the file says.
    std::string key = !keyFlags || i % 5 == 0 ? "K_" : "__";
    // Video and audio were written in turn, so frame i is at packet 2i and its audio at 2i + 1.
    EXPECT_EQ(packets[2 * i],
              "0," + std::string(t) + "," + std::to_string(kWidth * kHeight * 3) + "," + key)
        << i;
    EXPECT_EQ(packets[2 * i + 1],
              "1," + std::string(t) + "," + std::to_string(kAudioBlock * 4) + ",K_")
        << i;
  }
}

// Ends in a space so that a quoted path, or "-" for standard input, can be appended directly.
const char* kProbe =
    "ffprobe -v error -show_entries packet=stream_index,pts_time,size,flags:format=duration "
    "-of csv ";

TEST_F(Readers, PlainFilesInBothLayouts) {
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_TOOL("mkvmerge");
  TW_REQUIRE_TOOL("ffprobe");
  TW_REQUIRE_TOOL("ffmpeg");
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "seekHeadAtFront" : "SeekHead at the end");
    std::string path = dir_ + (front ? "/front.mkv" : "/end.mkv");
    mk_Writer* w = mk_createWriter(path.c_str(), kMs, front);
    ASSERT_NE(w, nullptr);
    Written written = WriteFile(w, Content{});
    // The file has to be closed before a tool reads it, as closing writes the index and the
    // remaining elements.
    ASSERT_EQ(mk_close(w), 0);
    ExpectMkvinfoClean(path);

    std::string json;
    ASSERT_EQ(twtest::Run("mkvmerge -J '" + path + "'", &json), 0) << json;
    json = NoSpace(json);
    EXPECT_NE(json.find("\"codec_id\":\"V_MS/VFW/FOURCC\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_id\":\"A_PCM/INT/LIT\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"pixel_dimensions\":\"16x8\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"audio_sampling_frequency\":48000"), std::string::npos) << json;
    EXPECT_NE(json.find("\"audio_channels\":2"), std::string::npos) << json;
    // In nanoseconds: the last frame starts at 960 ms and lasts 40 ms, so the total is one second.
    EXPECT_NE(json.find("\"duration\":1000000000"), std::string::npos) << json;
    EXPECT_NE(json.find("\"warnings\":[]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"errors\":[]"), std::string::npos) << json;

    std::string probe;
    ASSERT_EQ(twtest::Run(std::string(kProbe) + "'" + path + "' 2>&1", &probe), 0) << probe;
    ExpectPackets(Packets(probe), false);
    EXPECT_NE(probe.find("format,1.000000"), std::string::npos) << probe;

    // The stored frames come back byte for byte.
    std::string md5s;
    // With -c copy ffmpeg passes the stored packets on without decoding, so the hashes are those
    // of the bytes in the file.
    ASSERT_EQ(
        twtest::Run("ffmpeg -v error -i '" + path + "' -map 0:v -c copy -f framemd5 - 2>&1", &md5s),
        0);
    for (int i = 0; i < kFrames; ++i)
      EXPECT_NE(md5s.find(Md5Hex(written.video[i])), std::string::npos) << i;
  }
}

TEST_F(Readers, TagsChaptersAndAttachment) {
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_TOOL("mkvmerge");
  TW_REQUIRE_TOOL("mkvextract");
  TW_REQUIRE_TOOL("ffprobe");
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "seekHeadAtFront" : "SeekHead at the end");
    std::string path = dir_ + (front ? "/meta-front.mkv" : "/meta-end.mkv");
    mk_Writer* w = mk_createWriter(path.c_str(), kMs, front);
    ASSERT_NE(w, nullptr);
    // The code is unknown to ffmpeg, so its keyframe flags come from the file and ExpectPackets
    // can check them.
    Written written = WriteFile(w, Content{true, true, true, 0x4B4E5754});  // "TWNK"
    ASSERT_EQ(mk_close(w), 0);
    ExpectMkvinfoClean(path);

    std::string json;
    ASSERT_EQ(twtest::Run("mkvmerge -J '" + path + "'", &json), 0) << json;
    json = NoSpace(json);
    EXPECT_NE(json.find("\"file_name\":\"notes.bin\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"content_type\":\"application/octet-stream\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"description\":\"somebytes\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"size\":3000"), std::string::npos) << json;
    // All three chapters count, the nameless one too.
    EXPECT_NE(json.find("\"chapters\":[{\"num_entries\":3}]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"global_tags\":[{\"num_entries\":2}]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"warnings\":[]"), std::string::npos) << json;

    std::string out = dir_ + "/extracted.bin";
    std::string log;
    // mkvextract picks attachments by number starting at 1, and 1 is the only one here.
    ASSERT_EQ(twtest::Run("mkvextract '" + path + "' attachments '1:" + out + "' 2>&1", &log), 0)
        << log;
    std::string back;
    ASSERT_TRUE(twtest::ReadFile(out, &back));
    EXPECT_EQ(back, written.attachment);

    std::string chapters = dir_ + "/chapters.xml";
    ASSERT_EQ(twtest::Run("mkvextract '" + path + "' chapters '" + chapters + "' 2>&1", &log), 0)
        << log;
    std::string xml;
    ASSERT_TRUE(twtest::ReadFile(chapters, &xml));
    EXPECT_NE(xml.find("<ChapterString>Start</ChapterString>"), std::string::npos) << xml;
    // The "End" chapter stops at 1000 ms, printed by mkvextract with nine decimals.
    EXPECT_NE(xml.find("<ChapterTimeEnd>00:00:01.000000000</ChapterTimeEnd>"), std::string::npos)
        << xml;

    std::string probe;
    ASSERT_EQ(twtest::Run(std::string(kProbe) + "'" + path + "' 2>&1", &probe), 0) << probe;
    ExpectPackets(Packets(probe), true);
    ASSERT_EQ(twtest::Run("ffprobe -v error -show_chapters -show_entries format_tags -of csv '" +
                              path + "' 2>&1",
                          &probe),
              0);
    EXPECT_NE(probe.find("Test run"), std::string::npos) << probe;
    EXPECT_NE(probe.find("chapter,"), std::string::npos) << probe;
  }
}

TEST_F(Readers, PipedToFfprobe) {
  TW_REQUIRE_TOOL("ffprobe");
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "seekHeadAtFront" : "SeekHead at the end");
    std::string result = dir_ + "/probe.txt";
    // The shell connects ffprobe's standard input to our pipe, while its output goes to a file
    // that is read after it exits.
    FILE* p = popen((std::string(kProbe) + "- >'" + result + "' 2>&1").c_str(), "w");
    ASSERT_NE(p, nullptr);
    // Linux lets a process open its own descriptors by path, so the writer can be given the pipe
    // as if it were a file name.
    std::string path = "/proc/self/fd/" + std::to_string(fileno(p));
    // Capturing starts before the writer is created and lasts until it is closed, so the message
    // about the output not being seekable is caught wherever it is printed.
    testing::internal::CaptureStderr();
    mk_Writer* w = mk_createWriter(path.c_str(), kMs, front);
    ASSERT_NE(w, nullptr);
    WriteFile(w, Content{true, true, false, 0x4B4E5754});  // "TWNK"
    int closed = mk_close(w);
    std::string err = testing::internal::GetCapturedStderr();
    // Closes our end and waits for ffprobe, which sees the end of its input only when no write end
    // is left open. The writer must therefore be closed first, and the result file read
    // afterwards.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(closed, 0);
    EXPECT_NE(err.find("not seekable"), std::string::npos) << err;
    std::string probe;
    ASSERT_TRUE(twtest::ReadFile(result, &probe));
    ExpectPackets(Packets(probe), true);
  }
}

TEST_F(Readers, FileOverFourGiB) {
  TW_REQUIRE_TOOL("mkvinfo");
  TW_REQUIRE_TOOL("mkvmerge");
  // Five sparse 1 GiB Voids between the first and the later Clusters (mkvinfo cannot step
  // over one element of 2 GiB or more, which real files never hold).
  std::string path = dir_ + "/big.mkv";
  mk_Writer* w = mk_createWriter(path.c_str(), kMs, 1);
  ASSERT_NE(w, nullptr);
  mk_TrackSetup as{};
  as.trackType = MK_TRACK_AUDIO;
  as.flagEnabled = as.flagDefault = 1;
  as.codecID = "A_PCM/INT/LIT";
  as.audio.samplingFrequency = 8000.0f;
  as.audio.channels = 1;
  as.audio.bitDepth = 8;
  mk_Track* a = mk_createTrack(w, &as);
  ASSERT_EQ(mk_writeHeader(w, "tarnwick"), 0);
  auto frame = [&](uint64_t ms) {
    // 80 one-byte samples at 8000 Hz are 10 ms of sound; 0x80 is silence in unsigned 8-bit PCM.
    std::string pcm(80, '\x80');
    ASSERT_EQ(mk_startFrame(w, a), 0);
    ASSERT_EQ(mk_addFrameData(w, a, pcm.data(), 80), 0);
    ASSERT_EQ(mk_setFrameFlags(w, a, ms * kMs, 1, 0), 0);
    ASSERT_EQ(mk_flushFrame(w, a), 0);
  };
  frame(0);
  // The Voids must be children of the Segment and not land inside an open Cluster, so the first
  // Cluster is finished here.
  ASSERT_EQ(mk_closeCluster(w), 0);
  // 5 * 2^30 = 5368709120 bytes, more than 32 bits can count, so later offsets and the Segment
  // size need 64-bit fields.
  const uint64_t hole = 5ull << 30;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(mk_writeID(w->root, MK_ID_VOID), 0);
    ASSERT_EQ(mk_writeSize(w->root, hole / 5), 0);
    // The ID and size wait in the root context until the flush. Only then does the file position
    // stand at the start of the Void's payload, which the seek skips; the skipped range reads as
    // zeros without being written.
    ASSERT_EQ(mk_flushContextData(w->root), 0);
    ASSERT_EQ(mk_seekFile(w, w->position + hole / 5), 0);
  }
  // These frames lie beyond the hole, so the Cues entries for them carry positions above 4 GiB.
  frame(20000);
  frame(40000);
  ASSERT_EQ(mk_createChapterSimple(w, 20000 * kMs, 20000 * kMs, "after the hole"), 0);
  ASSERT_EQ(mk_close(w), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_size counts the skipped ranges too, so this confirms the file's logical length, not the
  // disk space used.
  ASSERT_GT(static_cast<uint64_t>(st.st_size), hole);

  // mkvinfo walks every element and follows the index; ffprobe would read the 5 GiB of
  // zeros linearly (tens of seconds), so mkvmerge checks the timestamps from the Cues instead.
  std::string out;
  ASSERT_EQ(twtest::Run("mkvinfo --all '" + path + "' 2>&1", &out), 0) << out;
  for (const char* bad : {"rror", "arning", "esync"})
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
  // The times 20 s and 40 s show that each later frame opened a Cluster of its own and that
  // mkvinfo still found both beyond the hole.
  for (const char* want :
       {"Cluster timestamp: 00:00:20.000000000", "Cluster timestamp: 00:00:40.000000000",
        "Duration: 00:00:40.000000000", "after the hole"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  std::string json;
  ASSERT_EQ(twtest::Run("mkvmerge -J '" + path + "'", &json), 0) << json;
  json = NoSpace(json);
  // 40000 ms is 40000000000 ns, the timestamp of the last frame; this track sets no default
  // duration that could extend it.
  EXPECT_NE(json.find("\"duration\":40000000000"), std::string::npos) << json;
  EXPECT_NE(json.find("\"chapters\":[{\"num_entries\":1}]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"warnings\":[]"), std::string::npos) << json;
}

}  // namespace

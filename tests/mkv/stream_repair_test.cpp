// Streamed Clusters (every block in the file as it is written), the cut back after a failed
// write, and the repair of files whose writer never closed them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mkv/matroska.h"
#include "mkv/repair.h"
#include "mkv_test_util.h"
#include "support/tools.h"

using mkvtest::Bytes;
using mkvtest::Children;
using mkvtest::Element;
using mkvtest::Find;
using mkvtest::UIntAt;

namespace {

constexpr uint64_t kMs = 1000000;

// One block as stored: track, absolute timecode, key flag, frame bytes.
struct Stored {
  unsigned track;
  uint64_t timecode;
  bool key;
  std::string data;
  bool operator==(const Stored& o) const {
    return track == o.track && timecode == o.timecode && key == o.key && data == o.data;
  }
};

// A finished file's top level and blocks; fails the test on anything malformed (an unknown
// size included) or a Segment size that is not the file's.
struct Finished {
  std::vector<Element> top;
  std::vector<Stored> blocks;
  std::vector<uint64_t> cueTimes;
  uint64_t segmentData = 0;
  double duration = -1;
};

Finished ReadFinished(const std::string& f) {
  Finished out;
  Element ebml, seg;
  EXPECT_TRUE(mkvtest::ReadElement(f, 0, &ebml));
  EXPECT_TRUE(mkvtest::ReadElement(f, ebml.end(), &seg));
  EXPECT_NE(seg.size, UINT64_MAX) << "Segment size unknown";
  if (seg.size == UINT64_MAX) return out;
  EXPECT_EQ(seg.end(), f.size());
  out.segmentData = seg.data();
  out.top = Children(f, seg.data(), std::min<uint64_t>(seg.end(), f.size()));
  for (const Element& c : out.top) {
    if (c.id == MK_ID_INFO) {
      for (const Element& e : Children(f, c.data(), c.end())) {
        if (e.id == MK_ID_DURATION && e.size == 4) {
          uint32_t bits = uint32_t(UIntAt(f, e));
          float v;
          std::memcpy(&v, &bits, 4);
          out.duration = v;
        }
      }
    }
    if (c.id == MK_ID_CUES) {
      for (const Element& p : Children(f, c.data(), c.end())) {
        auto kids = Children(f, p.data(), p.end());
        const Element* t = Find(kids, MK_ID_CUETIME);
        EXPECT_NE(t, nullptr);
        if (t) out.cueTimes.push_back(UIntAt(f, *t));
      }
    }
    if (c.id != MK_ID_CLUSTER) continue;
    auto kids = Children(f, c.data(), c.end());
    const Element* tc = Find(kids, MK_ID_CLUSTERTIMECODE);
    EXPECT_NE(tc, nullptr);
    const uint64_t base = tc ? UIntAt(f, *tc) : 0;
    for (const Element& g : kids) {
      if (g.id != MK_ID_BLOCKGROUP) continue;
      auto parts = Children(f, g.data(), g.end());
      const Element* b = Find(parts, MK_ID_BLOCK);
      EXPECT_NE(b, nullptr);
      if (!b) continue;
      const int16_t rel = int16_t(uint8_t(f[b->data() + 1]) << 8 | uint8_t(f[b->data() + 2]));
      out.blocks.push_back({uint8_t(f[b->data()]) & 0x7Fu, base + rel,
                            Find(parts, MK_ID_REFERENCEBLOCK) == nullptr,
                            f.substr(b->data() + 4, b->size - 4)});
    }
  }
  return out;
}

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("mkv-stream");
    path_ = dir_ + "/out.mkv";
    video_.trackType = MK_TRACK_VIDEO;
    video_.flagEnabled = video_.flagDefault = 1;
    video_.defaultDuration = 40 * kMs;
    video_.codecID = "V_MS/VFW/FOURCC";
    video_.video.pixelWidth = video_.video.displayWidth = 16;
    video_.video.pixelHeight = video_.video.displayHeight = 8;
    audio_.trackType = MK_TRACK_AUDIO;
    audio_.flagEnabled = audio_.flagDefault = 1;
    audio_.codecID = "A_PCM/INT/LIT";
    audio_.audio.samplingFrequency = 8000.0f;
    audio_.audio.channels = 1;
    audio_.audio.bitDepth = 16;
  }
  void TearDown() override {
    if (w_) mk_close(w_);
    for (const std::string& p : made_) std::remove(p.c_str());
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Made(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  void Open(const std::string& path, bool stream) {
    w_ = mk_createWriter(path.c_str(), kMs, 1);
    ASSERT_NE(w_, nullptr);
    if (stream) {
      ASSERT_EQ(mk_setStreamClusters(w_, 1), 0);
    }
    v_ = mk_createTrack(w_, &video_);
    a_ = mk_createTrack(w_, &audio_);
    ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
  }
  // Frame i of a fixed sequence: video every 40 ms (a key frame every 15, so Clusters close
  // at key frames), 320 samples of audio (40 ms) after each video frame.
  int Put(unsigned i, std::vector<Stored>* want) {
    const bool video = i % 2 == 0;
    const unsigned n = i / 2;
    const bool key = !video || n % 15 == 0;
    std::string data(video ? 50 + (i * 7) % 90 : 640, char('a' + i % 26));
    data[0] = char(i);
    mk_Track* t = video ? v_ : a_;
    int r = mk_startFrame(w_, t);
    r |= mk_addFrameData(w_, t, data.data(), uint32_t(data.size()));
    r |= mk_setFrameFlags(w_, t, uint64_t(n) * 40 * kMs, key, 0);
    r |= mk_flushFrame(w_, t);
    if (r == 0 && want) want->push_back({video ? 1u : 2u, n * 40ull, key, data});
    return r;
  }
  std::string Repair(const std::string& in, mk_RepairReport* report, int* result) {
    const std::string out = Made("repaired-" + std::to_string(made_.size()) + ".mkv");
    const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::string error;
    *result = mk_repair(in.c_str(), fd, report, &error);
    close(fd);
    std::string f;
    EXPECT_TRUE(twtest::ReadFile(out, &f));
    return f;
  }

  std::string dir_, path_;
  std::vector<std::string> made_;
  mk_TrackSetup video_{}, audio_{};
  mk_Writer* w_ = nullptr;
  mk_Track* v_ = nullptr;
  mk_Track* a_ = nullptr;
};

TEST_F(Stream, EveryBlockIsInTheFileAsItIsWrittenAndTheCloseGivesTheSameFrames) {
  // The same frames through a writer that holds whole Clusters, for comparison.
  const std::string whole = Made("whole.mkv");
  Open(whole, false);
  std::vector<Stored> want;
  for (unsigned i = 0; i < 120; ++i) ASSERT_EQ(Put(i, &want), 0);
  ASSERT_EQ(mk_close(w_), 0);
  w_ = nullptr;

  Open(path_, true);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  std::vector<Stored> sofar;
  for (unsigned i = 0; i < 120; ++i) {
    const off_t before = st.st_size;
    ASSERT_EQ(Put(i, &sofar), 0);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Written, not held: the file grew by at least the frame's bytes.
    EXPECT_GE(uint64_t(st.st_size - before), sofar.back().data.size()) << i;
    if (i % 29 == 0 || i == 119) {
      // What a kill at this moment would leave: repaired, it holds every block so far.
      mk_RepairReport report;
      int r;
      const std::string repaired = Repair(path_, &report, &r);
      ASSERT_EQ(r, 0) << i;
      EXPECT_EQ(report.cutBytes, 0u) << i;
      EXPECT_GE(report.unknownSizes, 1u);
      Finished fin = ReadFinished(repaired);
      EXPECT_EQ(fin.blocks, sofar) << i;
      EXPECT_EQ(report.blocks, sofar.size());
    }
  }
  ASSERT_EQ(mk_close(w_), 0);
  w_ = nullptr;
  std::string a, b;
  ASSERT_TRUE(twtest::ReadFile(whole, &a));
  ASSERT_TRUE(twtest::ReadFile(path_, &b));
  Finished fa = ReadFinished(a), fb = ReadFinished(b);
  EXPECT_EQ(fb.blocks, want);
  EXPECT_EQ(fa.blocks, want);
  EXPECT_EQ(fb.cueTimes, fa.cueTimes);
  EXPECT_EQ(fb.duration, fa.duration);
  size_t clusters = 0;
  for (const Element& e : fb.top) clusters += e.id == MK_ID_CLUSTER;
  EXPECT_EQ(clusters, 4u);  // one per key frame, each with its size written
  // A finished file repaired again keeps everything, and its index.
  mk_RepairReport report;
  int r;
  Finished again = ReadFinished(Repair(path_, &report, &r));
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(report.alreadyFinished);
  EXPECT_EQ(again.blocks, want);
  EXPECT_EQ(again.cueTimes, fa.cueTimes);
}

TEST_F(Stream, RepairKeepsEveryWholeBlockBeforeATornTail) {
  Open(path_, true);
  std::vector<Stored> want;
  std::vector<uint64_t> ends;  // file length after each block
  for (unsigned i = 0; i < 60; ++i) {
    ASSERT_EQ(Put(i, &want), 0);
    ends.push_back(w_->position);
  }
  // Left unclosed, as a killed process leaves it.
  std::string live;
  ASSERT_TRUE(twtest::ReadFile(path_, &live));
  mk_close(w_);
  w_ = nullptr;
  std::mt19937 rng(30);
  std::vector<uint64_t> cuts = {ends[0] - 1, ends[0], ends[0] + 1, ends[1] + 3, ends.back()};
  for (int k = 0; k < 40; ++k) cuts.push_back(ends[0] + rng() % (live.size() - ends[0]));
  const std::string torn = Made("torn.mkv");
  for (uint64_t cut : cuts) {
    ASSERT_TRUE(twtest::WriteFile(torn, live.data(), cut));
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    mk_RepairReport report;
    int r;
    const std::string repaired = Repair(torn, &report, &r);
    if (whole == 0) {
      EXPECT_EQ(r, -1) << cut;  // no whole block: nothing to make a file of
      continue;
    }
    ASSERT_EQ(r, 0) << cut;
    Finished fin = ReadFinished(repaired);
    EXPECT_EQ(fin.blocks, std::vector<Stored>(want.begin(), want.begin() + long(whole))) << cut;
    EXPECT_EQ(report.cutBytes, cut - ends[whole - 1]) << cut;
    // Every video key frame kept has its cue point; the Duration runs to the end of the
    // last frame (video: one frame duration; audio: its 320 samples at 8 kHz, 40 ms).
    size_t keys = 0;
    uint64_t last = 0;
    for (const Stored& s : fin.blocks) {
      keys += s.track == 1 && s.key;
      last = std::max<uint64_t>(last, s.timecode + 40);
    }
    EXPECT_EQ(fin.cueTimes.size(), keys) << cut;
    EXPECT_FLOAT_EQ(float(fin.duration), float(last)) << cut;
  }
}

TEST_F(Stream, AWriteFailureCutsBackToWhereTheIndexFitsAndFinishesTheFile) {
  // A file-size limit, as `ulimit -f` sets: the child writes until the output takes no more.
  for (const rlim_t limit : {rlim_t(6000), rlim_t(9000), rlim_t(20011)}) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      mk_Writer* w = mk_createWriter(path_.c_str(), kMs, 1);
      if (!w || mk_setStreamClusters(w, 1) != 0) _exit(2);
      w_ = w;
      v_ = mk_createTrack(w, &video_);
      a_ = mk_createTrack(w, &audio_);
      if (mk_writeHeader(w, "tarnwick") != 0) _exit(3);
      unsigned i = 0;
      while (i < 1000 && Put(i, nullptr) == 0) ++i;
      mk_CloseReport rep;
      const int closed = mk_closeReporting(w, &rep);
      w_ = nullptr;
      const uint64_t counts[6] = {i,
                                  rep.blocksCut,
                                  uint64_t(closed == -1),
                                  rep.outputFailed,
                                  rep.finishedAtCut,
                                  rep.blocksKept};
      if (write(report[1], counts, sizeof counts) != sizeof counts) _exit(4);
      _exit(0);
    }
    close(report[1]);
    uint64_t counts[6] = {};
    ASSERT_EQ(read(report[0], counts, sizeof counts), ssize_t(sizeof counts));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(counts[2], 1u) << "the close reports the failure";
    std::string f;
    ASSERT_TRUE(twtest::ReadFile(path_, &f));
    EXPECT_LE(f.size(), limit);
    Finished fin = ReadFinished(f);  // whole: sized Clusters, Segment size, Cues
    ASSERT_NE(Find(fin.top, MK_ID_CUES), nullptr);
    // The blocks kept are the first ones written, all of them but those cut for the index.
    std::vector<Stored> want;
    for (unsigned i = 0; want.size() < fin.blocks.size() && i < counts[0]; ++i) {
      const bool video = i % 2 == 0;
      const unsigned n = i / 2;
      std::string data(video ? 50 + (i * 7) % 90 : 640, char('a' + i % 26));
      data[0] = char(i);
      want.push_back({video ? 1u : 2u, n * 40ull, !video || n % 15 == 0, data});
    }
    EXPECT_EQ(fin.blocks, want) << limit;
    EXPECT_EQ(fin.blocks.size() + counts[1], counts[0]) << limit;
    EXPECT_GE(fin.blocks.size(), 1u) << limit;
    EXPECT_LE(counts[1], 3u) << limit << ": the index is small; few blocks make room for it";
    // The close's report tells what the file holds.
    EXPECT_EQ(counts[3], 1u) << limit << ": the failed write is reported";
    EXPECT_EQ(counts[4], 1u) << limit << ": the file is reported finished at the cut";
    EXPECT_EQ(counts[5], fin.blocks.size()) << limit;
  }
}

TEST(PartTarget, NamesTheFileATemporaryRecordingStandsFor) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"out.mkv.AbC123.part", "out.mkv"},
      {"/a/b/x y.mkv.zzzzzz.part", "/a/b/x y.mkv"},
      {"out.mkv", ""},
      {"out.mkv.part", ""},
      {"out.mkv.AbC12.part", ""},
      {".AbC123.part", ""},
      {"dir/.AbC123.part", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mk_partTarget(c.in), c.out) << c.in;
}

TEST_F(Stream, RepairRefusesWhatIsNoRecording) {
  const std::string junk = Made("junk.mkv");
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"RIFF....AVI LIST", "EBML"},
      {std::string("\x1A\x45\xDF\xA3\x84\x42\x82\x81x", 9), "DocType"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(twtest::WriteFile(junk, c.bytes.data(), c.bytes.size()));
    const int fd = open(Made("r.mkv").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    mk_RepairReport report;
    std::string error;
    EXPECT_EQ(mk_repair(junk.c_str(), fd, &report, &error), -1);
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    close(fd);
  }
  // A header without any block.
  Open(path_, true);
  std::string live;
  ASSERT_TRUE(twtest::ReadFile(path_, &live));
  ASSERT_TRUE(twtest::WriteFile(junk, live.data(), live.size()));
  const int fd = open(Made("r2.mkv").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  mk_RepairReport report;
  std::string error;
  EXPECT_EQ(mk_repair(junk.c_str(), fd, &report, &error), -1);
  EXPECT_NE(error.find("no whole block"), std::string::npos) << error;
  close(fd);
}

}  // namespace

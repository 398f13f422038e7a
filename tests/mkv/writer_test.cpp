// Writer, header and tracks; frames, Clusters, Cues and closing: bytes and layouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "mkv/matroska.h"
#include "mkv_test_util.h"
#include "support/tools.h"

using mkvtest::Bytes;
using mkvtest::Children;
using mkvtest::ContextBytes;
using mkvtest::Element;
using mkvtest::Find;
using mkvtest::Hex;
using mkvtest::ToHex;
using mkvtest::UIntAt;

namespace {

constexpr uint64_t kMs = 1000000;  // ns per timecode unit

// The video setup's codecPrivate points into this same object's bitmapHeader, so a Setups must
// stay alive and in place while a track is created from it. Copying a whole Setups would leave the
// copy pointing at the first one's header. Tests copy a single mk_TrackSetup instead, which is
// fine while the fixture lives.
struct Setups {
  uint8_t bitmapHeader[40] = {};
  mk_TrackSetup video{};
  mk_TrackSetup audio{};
  Setups() {
    std::memcpy(bitmapHeader + 16, "ZMBV", 4);
    video.trackType = MK_TRACK_VIDEO;
    video.flagEnabled = 1;
    video.flagDefault = 1;
    // In nanoseconds, so 166.39266 ms. Several tests expect Duration values worked out from this
    // number, and those that want a round figure replace it with 40 ms first.
    video.defaultDuration = 166392660;
    video.codecID = "V_MS/VFW/FOURCC";
    video.codecPrivate = bitmapHeader;
    video.codecPrivateSize = 40;
    video.codecName = "ZMBV";
    video.video.pixelWidth = video.video.displayWidth = 320;
    video.video.pixelHeight = video.video.displayHeight = 200;
    video.video.aspectRatioType = 2;
    audio.trackType = MK_TRACK_AUDIO;
    audio.flagEnabled = 1;
    audio.flagDefault = 1;
    audio.codecID = "A_PCM/INT/LIT";
    audio.audio.samplingFrequency = 48000.0f;
    audio.audio.channels = 2;
    audio.audio.bitDepth = 16;
  }
};

// Fixture that gives each test its own directory and output path, with the writer and its two
// tracks as shared state. w_ owns an open writer: whoever closes it must set w_ back to null, or
// TearDown closes it a second time. Tests that loop over cases reuse the same path, so they close
// one writer before creating the next.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("mkv-writer");
    path_ = dir_ + "/out.mkv";
  }
  void TearDown() override {
    // Reached with a live writer when a test stops at a failed ASSERT or simply leaves its writer
    // open.
    if (w_) mk_close(w_);
    std::remove(path_.c_str());
    // rmdir removes empty directories only, so the output file has to be gone by now.
    rmdir(dir_.c_str());
  }
  // A writer with the program's two tracks (video, then audio), header written.
  void Open(bool front, bool header = true) {
    // The third argument picks the layout: nonzero reserves room at the front for the SeekHead,
    // zero writes just a short pointer there. A failed ASSERT in this function returns from Open
    // alone; the calling test runs on.
    w_ = mk_createWriter(path_.c_str(), kMs, front);
    ASSERT_NE(w_, nullptr);
    v_ = mk_createTrack(w_, &setups_.video);
    a_ = mk_createTrack(w_, &setups_.audio);
    ASSERT_NE(v_, nullptr);
    ASSERT_NE(a_, nullptr);
    if (header) {
      ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
    }
  }
  // Runs one frame through start, data, flags and flush, taking milliseconds and handing the
  // writer nanoseconds. The results are OR-ed, so a failed step does not stop the later ones, and
  // with 0 and -1 as results the sum is -1 if any step failed. Empty data skips the data call
  // altogether, which yields a Block without payload.
  int Frame(mk_Track* t, uint64_t ms, bool key, const Bytes& data = {}, uint64_t durationNs = 0) {
    int r = mk_startFrame(w_, t);
    if (!data.empty()) r |= mk_addFrameData(w_, t, data.data(), static_cast<uint32_t>(data.size()));
    r |= mk_setFrameFlags(w_, t, ms * kMs, key, durationNs);
    r |= mk_flushFrame(w_, t);
    return r;
  }
  // For tests that expect a successful close. The file is read after the close because closing
  // writes the last Cluster and the index and patches the front.
  std::string Close() {
    EXPECT_EQ(mk_close(w_), 0);
    w_ = nullptr;
    std::string f;
    EXPECT_TRUE(twtest::ReadFile(path_, &f));
    return f;
  }
  // Bytes of the open Cluster after its Timecode element.
  Bytes ClusterBlocks() {
    Bytes c = ContextBytes(w_->clusterCtx);
    EXPECT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], 0xE7);
    // The low seven bits of the size byte give the length of the Timecode's value. Timecode 0 is
    // stored as E7 81 00, so 3 bytes are skipped; 20000 is E7 82 4E 20, so 4 are.
    size_t skip = 2 + (c[1] & 0x7F);
    return Bytes(c.begin() + skip, c.end());
  }

  std::string dir_, path_;
  Setups setups_;
  mk_Writer* w_ = nullptr;
  mk_Track* v_ = nullptr;
  mk_Track* a_ = nullptr;
};

// Top-level structure of a finished file; fails the test when anything is malformed.
struct Layout {
  Element ebml, segment;
  std::vector<Element> children;
  // Gives null when the file has no such child, so callers check the result before using it where
  // the element may be missing.
  const Element* Get(uint32_t id) const { return Find(children, id); }
};

// Reads the EBML header, then the Segment right behind it, and lists the Segment's children. The
// checks are EXPECTs, since a function returning a value cannot use ASSERT; callers that index
// into children must check its size themselves.
Layout Parse(const std::string& f) {
  Layout l;
  EXPECT_TRUE(mkvtest::ReadElement(f, 0, &l.ebml));
  EXPECT_EQ(l.ebml.id, MK_ID_EBML);
  EXPECT_TRUE(mkvtest::ReadElement(f, l.ebml.end(), &l.segment));
  EXPECT_EQ(l.segment.id, MK_ID_SEGMENT);
  // An unknown Segment size reads as UINT64_MAX, which is what output to a pipe keeps. The Segment
  // then runs to the end of the file. With a known size the next check demands that no byte
  // follows the Segment.
  uint64_t end = l.segment.size == UINT64_MAX ? f.size() : l.segment.end();
  EXPECT_EQ(end, f.size());
  l.children = Children(f, l.segment.data(), end);
  return l;
}

// SeekHead entries as (ID, segment-relative position).
std::vector<std::pair<uint32_t, uint64_t>> Seeks(const std::string& f, const Element& head) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const auto& seek : Children(f, head.data(), head.end())) {
    EXPECT_EQ(seek.id, MK_ID_SEEK);
    auto kids = Children(f, seek.data(), seek.end());
    const Element* id = Find(kids, MK_ID_SEEKID);
    const Element* pos = Find(kids, MK_ID_SEEKPOSITION);
    // A Seek lacking either half fails the test but is skipped, so the remaining entries are still
    // returned and checked.
    if (!id || !pos) {
      ADD_FAILURE() << "incomplete Seek";
      continue;
    }
    out.emplace_back(static_cast<uint32_t>(UIntAt(f, *id)), UIntAt(f, *pos));
  }
  return out;
}

// Every Seek entry must land on an element with its ID.
void ExpectSeeksResolve(const std::string& f, const Layout& l, const Element& head) {
  for (auto [id, pos] : Seeks(f, head)) {
    Element e;
    // Seek positions count from the first byte of the Segment's data, not from the start of the
    // file. With that data at 52, a position of 4358 leads to file offset 4410.
    ASSERT_TRUE(mkvtest::ReadElement(f, l.segment.data() + pos, &e)) << std::hex << id;
    EXPECT_EQ(e.id, id) << std::hex << id << " at " << std::dec << pos;
  }
}

// Every UID takes four bytes: two files of the same frames differ in the UIDs' values only,
// never in the place of what follows them. (Drawn from the whole range, 1 in 128 would be
// shorter.)
TEST_F(Writer, UidsAlwaysTakeFourBytes) {
  w_ = mk_createWriter(path_.c_str(), kMs, 1);
  ASSERT_NE(w_, nullptr);
  // Enough draws to catch a wrong range: if 1 in 128 came out shorter, 4000 draws would hold about
  // 31 of them. The bounds 2^24 and 2^31 are those between which a number needs exactly four
  // bytes.
  for (int i = 0; i < 4000; ++i) {
    const uint64_t uid = mk_randomUID(w_);
    ASSERT_GE(uid, uint64_t(1) << 24) << i;
    ASSERT_LT(uid, uint64_t(1) << 31) << i;
  }
}

TEST_F(Writer, GoldenFileStartFrontLayout) {
  Open(true);
  std::string f;
  ASSERT_TRUE(twtest::ReadFile(path_, &f));  // the header is on disk at once
  std::string want;
  auto add = [&](const std::string& hex) {
    Bytes b = Hex(hex);
    want.append(b.begin(), b.end());
  };
  // The EBML header is 5 bytes of ID and size plus A3 = 35 bytes of content, 40 in all. The
  // Segment's ID then takes 40 to 43 and its size 44 to 51, which is why Segment data starts at 52
  // throughout these tests.
  add("1A 45 DF A3 A3 42 86 81 01 42 F7 81 01 42 F2 81 04 42 F3 81 08 42 82 88");
  want += "matroska";
  // The Segment size starts out as unknown, in its 8-byte form, so that the close can put the real
  // size in the same place without moving anything.
  add("42 87 81 02 42 85 81 02 18 53 80 67 01 FF FF FF FF FF FF FF");
  // First reserved Void: 41 00 is a two-byte size of 256, so with its 3-byte head it covers 259
  // bytes, from 52 to 311. The second, with 50 00 for 4096, covers 4099 and ends at 4410, where
  // Info begins.
  add("EC 41 00");
  want.append(256, '\0');
  add("EC 50 00");
  want.append(4096, '\0');
  // Info holds BD = 61 bytes and opens with a Void of 2 + 17 = 19 bytes. That is exactly the room
  // a SegmentUID needs (73 A4 90 and 16 bytes), so the close can overwrite the Void once the
  // digest is known.
  add("15 49 A9 66 BD EC 91");
  want.append(17, '\0');
  add("4D 80 8E");
  want += "tarnwick-mux 1";
  add("57 41 88");
  want += "tarnwick";
  // TimecodeScale 0F 42 40 is 1000000, followed by a Duration of 0.0 as a four-byte float. Its
  // value lies at 4472 to 4475, the bytes that the close replaces.
  add("2A D7 B1 83 0F 42 40 44 89 84 00 00 00 00");
  ASSERT_EQ(want.size(), 4476u);
  ASSERT_GT(f.size(), 4480u);
  EXPECT_EQ(f.substr(0, 4476), want);
  EXPECT_EQ(ToHex(f, 4476, 4), "16 54 AE 6B");
  EXPECT_EQ(w_->segmentDataPos, 52u);
  EXPECT_EQ(w_->segmentUidPos, 4415u);
  EXPECT_EQ(w_->durationPos, 4472u);
  // Saved seek positions are relative to the Segment's data: 4410 - 52 = 4358 for Info and 4476 -
  // 52 = 4424 for Tracks.
  EXPECT_EQ(w_->seekPositions[MK_SEEK_INFO], 4358u);
  EXPECT_EQ(w_->seekPositions[MK_SEEK_TRACKS], 4424u);
  EXPECT_EQ(f.size(), w_->endPosition);
}

TEST_F(Writer, FrontLayoutAfterClose) {
  Open(true);
  ASSERT_EQ(Frame(v_, 0, true, {1, 2, 3}), 0);
  ASSERT_EQ(Frame(a_, 0, true, {4, 5}), 0);
  std::string f = Close();
  Layout l = Parse(f);
  // The checks below index the children up to 7, so this has to be an ASSERT.
  ASSERT_GE(l.children.size(), 8u);
  // SeekHead + Void fill 259 bytes, the untouched Void 4099, then Info at 4410.
  EXPECT_EQ(l.children[0].id, MK_ID_SEEKHEAD);
  EXPECT_EQ(l.children[0].offset, 52u);
  EXPECT_EQ(l.children[1].id, MK_ID_VOID);
  EXPECT_EQ(l.children[1].end(), 52u + 259);
  EXPECT_EQ(l.children[2].id, MK_ID_VOID);
  EXPECT_EQ(l.children[2].end(), 4410u);
  EXPECT_EQ(l.children[3].id, MK_ID_INFO);
  EXPECT_EQ(l.children[3].offset, 4410u);
  EXPECT_EQ(l.children[4].id, MK_ID_TRACKS);
  EXPECT_EQ(l.children[5].id, MK_ID_CLUSTER);
  EXPECT_EQ(l.children[6].id, MK_ID_CUES);
  EXPECT_EQ(l.children[7].id, MK_ID_SEEKHEAD);
  // The unknown size has been replaced by the real one: everything after the first 52 bytes.
  EXPECT_EQ(l.segment.size, f.size() - 52);
  uint64_t segSize = 0;
  // Byte 44 is the marker 01 of an 8-byte size, and the value is the seven bytes after it, highest
  // first. Reading them by hand also proves that the field kept its full width.
  for (int i = 1; i < 8; ++i) segSize = segSize << 8 | static_cast<uint8_t>(f[44 + i]);
  EXPECT_EQ(static_cast<uint8_t>(f[44]), 0x01);
  EXPECT_EQ(segSize, f.size() - 52);
  auto seeks = Seeks(f, l.children[0]);
  std::vector<uint32_t> ids;
  for (auto& s : seeks) ids.push_back(s.first);
  // The first entry leads to the SeekHead at the end of the file, which lists the Clusters. The
  // front thus reaches the Clusters through that second index and needs no room for them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{MK_ID_SEEKHEAD, MK_ID_INFO, MK_ID_TRACKS, MK_ID_CUES}));
  ExpectSeeksResolve(f, l, l.children[0]);
  // The Cluster SeekHead lists the one Cluster.
  auto clusters = Seeks(f, l.children[7]);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].first, MK_ID_CLUSTER);
  EXPECT_EQ(clusters[0].second, l.children[5].offset - 52);
}

TEST_F(Writer, ClearLayoutPointsToFullSeekHeadAtTheEnd) {
  Open(false);
  std::string before;
  ASSERT_TRUE(twtest::ReadFile(path_, &before));
  // A SeekHead with one Seek: 5 bytes of head and 0x11 = 17 of content make 22, so Info starts at
  // 52 + 22 = 74. The position is still the placeholder 80 00 00 00, four bytes wide whatever
  // value replaces it.
  EXPECT_EQ(ToHex(before, 52, 22),
            "11 4D 9B 74 91 4D BB 8E 53 AB 84 11 4D 9B 74 53 AC 84 80 00 00 00");
  EXPECT_EQ(ToHex(before, 74, 4), "15 49 A9 66");
  ASSERT_EQ(Frame(v_, 0, true, {1}), 0);
  std::string f = Close();
  Layout l = Parse(f);
  // The rewritten pointer keeps the 22 bytes: no gap before Info, whatever the position's size.
  ASSERT_GE(l.children.size(), 2u);
  EXPECT_EQ(l.children[0].id, MK_ID_SEEKHEAD);
  EXPECT_EQ(l.children[0].end(), 74u);
  EXPECT_EQ(l.children[1].id, MK_ID_INFO);
  auto front = Seeks(f, l.children[0]);
  ASSERT_EQ(front.size(), 1u);
  EXPECT_EQ(front[0].first, MK_ID_SEEKHEAD);
  const Element& last = l.children.back();
  EXPECT_EQ(last.id, MK_ID_SEEKHEAD);
  // The front pointer names the last SeekHead, which in turn lists the main elements, among them
  // the SeekHead for the Clusters. A reader needs two steps here where the front layout needs one.
  EXPECT_EQ(front[0].second, last.offset - 52);
  auto full = Seeks(f, last);
  std::vector<uint32_t> ids;
  for (auto& s : full) ids.push_back(s.first);
  EXPECT_EQ(ids, (std::vector<uint32_t>{MK_ID_SEEKHEAD, MK_ID_INFO, MK_ID_TRACKS, MK_ID_CUES}));
  ExpectSeeksResolve(f, l, last);
  ExpectSeeksResolve(f, l, l.children[0]);
}

TEST_F(Writer, BlockExamples) {
  Open(true);
  ASSERT_EQ(Frame(v_, 0, true, {0xAA, 0xBB, 0xCC}), 0);
  // The BlockGroup holds 9 bytes: A1 87 and a Block of 7, made of track 81, relative time 00 00,
  // flags 00 and three data bytes.
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 89 A1 87 81 00 00 00 AA BB CC");
  // The open Cluster's buffer begins with E7 81 00, three bytes, as its time is 0. Shortening the
  // length drops the blocks but leaves the Cluster open and the track's last block time as it was.
  w_->clusterCtx->length = 3;  // keep only the Timecode for the next example
  ASSERT_EQ(Frame(v_, 40, false, {0xDD, 0xEE, 0xFF}), 0);
  // 00 28 is 40 ms after the Cluster's time. The frame is no keyframe, so a ReferenceBlock follows
  // with the signed distance back to the track's last block: 0 - 40 = -40, stored as D8. Those
  // three bytes raise the group's size from 89 to 8C.
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 8C A1 87 81 00 28 00 DD EE FF FB 81 D8");
}

TEST_F(Writer, BlockVariants) {
  Open(true);
  // No data: a Block of 4 payload bytes. Audio on track 2.
  ASSERT_EQ(Frame(v_, 0, true), 0);
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 86 A1 84 81 00 00 00");
  w_->clusterCtx->length = 3;
  ASSERT_EQ(Frame(a_, 7, true, {9}), 0);
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 87 A1 85 82 00 07 00 09");
  w_->clusterCtx->length = 3;
  // A duration gives BlockDuration; later frames without one reuse it.
  ASSERT_EQ(Frame(a_, 8, true, {9}, 40 * kMs), 0);
  // BlockDuration is stored in timecode units: 40 ms in nanoseconds divided by kMs gives 40, or 28
  // in hex.
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 8A A1 85 82 00 08 00 09 9B 81 28");
  w_->clusterCtx->length = 3;
  ASSERT_EQ(Frame(a_, 9, true, {9}), 0);
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 8A A1 85 82 00 09 00 09 9B 81 28");
  w_->clusterCtx->length = 3;
  // A second flush of the same frame writes nothing.
  ASSERT_EQ(mk_startFrame(w_, v_), 0);
  ASSERT_EQ(mk_setFrameFlags(w_, v_, 10 * kMs, 1, 0), 0);
  ASSERT_EQ(mk_flushFrame(w_, v_), 0);
  size_t once = w_->clusterCtx->length;
  // Success, not an error: flushing with no frame pending is allowed, and the unchanged length
  // shows that the block was not stored twice.
  EXPECT_EQ(mk_flushFrame(w_, v_), 0);
  EXPECT_EQ(w_->clusterCtx->length, once);
}

TEST_F(Writer, FirstNonKeyframeRefersToZero) {
  Open(true);
  ASSERT_EQ(Frame(v_, 100, false, {1}), 0);
  EXPECT_EQ(w_->clusterTimecode, 100u);
  // The Cluster takes the frame's own time, 100, so the block's relative time is 0. The reference
  // still counts from the track's initial last time of 0: 0 - 100 = -100, stored as 9C.
  EXPECT_EQ(ToHex(ClusterBlocks()), "A0 8A A1 85 81 00 00 00 01 FB 81 9C");
  EXPECT_EQ(v_->lastBlockTimecode, 100u);
}

TEST_F(Writer, LacingHeaders) {
  Open(true);
  struct Case {
    int32_t kind;
    std::vector<uint64_t> sizes;
    const char* head;  // flags byte and lace header
  } cases[] = {
      {MK_LACING_XIPH, {300, 5}, "02 02 FF 2D 05"},
      {MK_LACING_XIPH, {255, 0}, "02 02 FF 00 00"},
      {MK_LACING_FIXED, {10, 10, 10}, "04 03"},
      {MK_LACING_EBML, {300, 290, 310}, "06 03 41 2C B5 D3"},
      {MK_LACING_EBML, {}, "06 00"},
  };
  for (const auto& c : cases) {
    // Before the first case is flushed there is no open Cluster, hence the null check. All frames
    // here have time 0, so its Timecode stays three bytes.
    if (w_->clusterCtx) w_->clusterCtx->length = 3;  // keep only the Cluster's Timecode
    ASSERT_EQ(mk_startFrame(w_, v_), 0);
    ASSERT_EQ(mk_addFrameData(w_, v_, "\x11", 1), 0);
    ASSERT_EQ(
        mk_setFrameLacing(w_, v_, c.kind, static_cast<uint8_t>(c.sizes.size()), c.sizes.data()), 0);
    ASSERT_EQ(mk_setFrameFlags(w_, v_, 0, 1, 0), 0);
    ASSERT_EQ(mk_flushFrame(w_, v_), 0);
    Bytes blocks = ClusterBlocks();
    Bytes head = Hex(c.head);
    // A0 size A1 size 81 00 00, then flags and lace header, then the data byte.
    ASSERT_EQ(blocks.size(), 7 + head.size() + 1) << c.head;
    // With one-byte sizes, the group's size counts everything after its first two bytes, and the
    // Block's everything after the first four. Both must include the lace header.
    EXPECT_EQ(blocks[1], 0x80 | (blocks.size() - 2)) << c.head;
    EXPECT_EQ(blocks[3], 0x80 | (blocks.size() - 4)) << c.head;
    EXPECT_EQ(ToHex(Bytes(blocks.begin() + 7, blocks.end() - 1)), ToHex(head)) << c.head;
    EXPECT_EQ(blocks.back(), 0x11);
    EXPECT_EQ(v_->laceCount, 0) << "sizes are dropped once written";
  }
  uint64_t length = 0;
  const uint64_t sizes[] = {300, 5, 510};
  uint8_t* x = mk_laceXiph(sizes, 3, &length);
  ASSERT_NE(x, nullptr);
  // 510 is two full bytes of 255 and the closing zero: FF FF 00. The lead byte 03 is the number of
  // sizes given.
  EXPECT_EQ(ToHex(x, length), "03 FF 2D 05 FF FF 00");
  // The lace header is allocated for the caller, who releases it with free.
  std::free(x);
  ASSERT_EQ(mk_startFrame(w_, v_), 0);
  EXPECT_EQ(mk_setFrameLacing(w_, v_, 4, 0, nullptr), -1);  // no such kind
  // A count without an array of sizes is refused.
  EXPECT_EQ(mk_setFrameLacing(w_, v_, MK_LACING_XIPH, 1, nullptr), -1);
}

// Pins both sides of each limit. A video keyframe opens a new Cluster when it comes more than 500
// ms after the Cluster's time; any other frame stays until it is more than 10000 ms away, earlier
// or later. Exactly 500 or 10000 still stays.
TEST_F(Writer, ClusterTimeRules) {
  struct Case {
    bool video, key;
    uint64_t first, second;  // timecodes of two frames
    bool newCluster;
  } cases[] = {
      {true, true, 0, 500, false},        {true, true, 0, 501, true},
      {true, false, 0, 10000, false},     {true, false, 0, 10001, true},
      {false, true, 0, 10000, false},     {false, true, 0, 10001, true},
      {true, false, 20000, 10000, false}, {true, false, 20000, 9999, true},
      {false, true, 20000, 10000, false}, {false, true, 20000, 9999, true},
  };
  for (const auto& c : cases) {
    Open(true);
    mk_Track* t = c.video ? v_ : a_;
    // The first frame sets the Cluster's time, from which the second one's distance is measured.
    ASSERT_EQ(Frame(v_, c.first, true, {1}), 0);
    ASSERT_EQ(Frame(t, c.second, c.key, {2}), 0);
    EXPECT_EQ(w_->clusterTimecode, c.newCluster ? c.second : c.first)
        << c.video << c.key << " " << c.first << "->" << c.second;
    if (!c.newCluster) {
      // The block's relative timecode is the signed 16-bit distance.
      Bytes blocks = ClusterBlocks();
      // Skips the first BlockGroup: two bytes of head plus its size. In the second group, A0,
      // size, A1, size and track fill bytes 0 to 4, so the relative time is at 5 and 6.
      size_t second = 2 + (blocks[1] & 0x7F);
      // The cast to 16 bits restores the sign: for 10000 in a Cluster at 20000 the bytes D8 F0
      // read as -10000.
      int16_t rel = static_cast<int16_t>(blocks[second + 5] << 8 | blocks[second + 6]);
      EXPECT_EQ(rel, static_cast<int64_t>(c.second) - static_cast<int64_t>(c.first));
    }
    std::string f = Close();
    Layout l = Parse(f);
    size_t clusters = 0;
    for (const auto& e : l.children) clusters += e.id == MK_ID_CLUSTER;
    EXPECT_EQ(clusters, c.newCluster ? 2u : 1u);
  }
}

TEST_F(Writer, OnlyVideoKeyframesAreCued) {
  Open(true);
  ASSERT_EQ(Frame(v_, 0, true, {1}), 0);
  ASSERT_EQ(Frame(a_, 0, true, {2}), 0);
  ASSERT_EQ(Frame(v_, 40, false, {3}), 0);
  ASSERT_EQ(Frame(a_, 40, true, {4}), 0);
  ASSERT_EQ(Frame(v_, 12000, true, {5}), 0);  // in a second Cluster
  // Taken while the second Cluster is still open. Like the position in a cue point, it is relative
  // to the Segment's data, so 52 is added below to find the Cluster in the file.
  uint64_t secondCluster = w_->clusterPos;
  std::string f = Close();
  Layout l = Parse(f);
  const Element* cues = l.Get(MK_ID_CUES);
  ASSERT_NE(cues, nullptr);
  auto points = Children(f, cues->data(), cues->end());
  // Five frames but two points. The audio frames are flagged as keyframes too and still get none,
  // nor does the video frame at 40 ms.
  ASSERT_EQ(points.size(), 2u);
  uint64_t want[2][2] = {{0, l.Get(MK_ID_CLUSTER)->offset - 52}, {12000, secondCluster}};
  for (int i = 0; i < 2; ++i) {
    auto kids = Children(f, points[i].data(), points[i].end());
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].id, 0xB3u);
    EXPECT_EQ(UIntAt(f, kids[0]), want[i][0]);
    auto pos = Children(f, kids[1].data(), kids[1].end());
    ASSERT_EQ(pos.size(), 2u);
    EXPECT_EQ(UIntAt(f, pos[0]), 1u);  // CueTrack
    EXPECT_EQ(UIntAt(f, pos[1]), want[i][1]);
    Element cluster;
    ASSERT_TRUE(mkvtest::ReadElement(f, 52 + want[i][1], &cluster));
    EXPECT_EQ(cluster.id, MK_ID_CLUSTER);
  }
}

TEST_F(Writer, DurationAndSegmentUID) {
  Open(true);
  Bytes a = {1, 2, 3}, b = {4, 5};
  ASSERT_EQ(Frame(v_, 0, true, a), 0);
  ASSERT_EQ(Frame(a_, 5, true, b), 0);
  // This frame carries no data, so it moves the Duration to 10000 ms plus its default duration
  // while adding nothing to the digest.
  ASSERT_EQ(Frame(v_, 10000000000ull / kMs, true, {}), 0);
  std::string f = Close();
  EXPECT_EQ(ToHex(f, 4472, 4), "46 1E D9 92");  // (10^10 + 166392660) / 10^6 = 10166.392578125
  Bytes all = {1, 2, 3, 4, 5};
  unsigned char digest[16];
  md5(all.data(), all.size(), digest);
  // The SegmentUID now stands where the 19-byte Void was. Its value is the MD5 of the frame bytes
  // of both tracks in the order they were written, here 1 2 3 4 5, without any block or Cluster
  // heads.
  EXPECT_EQ(ToHex(f, 4415, 19), "73 A4 90 " + ToHex(digest, 16));
}

TEST_F(Writer, DurationRunsToTheEndOfTheTrackThatEndsLast) {
  // Audio created first (as when blending sends audio before the first frame): its blocks
  // have no default duration, and the file still lasts until the last frame has been shown.
  w_ = mk_createWriter(path_.c_str(), kMs, 1);
  ASSERT_NE(w_, nullptr);
  setups_.video.defaultDuration = 40 * kMs;
  a_ = mk_createTrack(w_, &setups_.audio);
  v_ = mk_createTrack(w_, &setups_.video);
  ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
  for (uint64_t ms = 0; ms <= 1000; ms += 40) {
    ASSERT_EQ(Frame(a_, ms, true, {1}), 0);
    ASSERT_EQ(Frame(v_, ms, ms == 0, {2}), 0);
  }
  std::string f = Close();
  EXPECT_EQ(ToHex(f, 4472, 4), "44 82 00 00");  // 1040.0: the last frame at 1000 ms, 40 ms long
}

// Audio that goes on after the last frame: the file lasts until its last sample, which the
// caller gives, not until the start of its last block. A block's own duration counts too.
TEST_F(Writer, DurationRunsToTheEndOfTheLastSample) {
  struct Case {
    uint64_t audio_end_ms;  // end of the last sample (given), 0: not given
    uint64_t block_ms;      // duration of the last audio block (0: none)
    const char* duration;   // the Duration's 4 bytes
  } cases[] = {
      {0, 0, "44 82 00 00"},     // 1040.0: the video's end; the last block starts at 1000
      {2000, 0, "44 FA 00 00"},  // 2000.0: the audio's end
      {1020, 0, "44 82 00 00"},  // audio ending before the video: the video's end
      {0, 960, "44 F8 00 00"},   // 1984.0: the last block at 1024 ms lasts 960 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    w_ = mk_createWriter(path_.c_str(), kMs, 1);
    ASSERT_NE(w_, nullptr);
    setups_.video.defaultDuration = 40 * kMs;
    v_ = mk_createTrack(w_, &setups_.video);
    a_ = mk_createTrack(w_, &setups_.audio);
    ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
    for (uint64_t ms = 0; ms <= 1000; ms += 40) ASSERT_EQ(Frame(v_, ms, ms == 0, {2}), 0);
    // With a block duration the block is moved to 1024 ms, so the file must last 1024 + 960 = 1984
    // ms. Without one it starts at 1000 ms, before the video's end at 1040.
    const uint64_t last = c.block_ms ? 1024 : 1000;
    ASSERT_EQ(mk_startFrame(w_, a_), 0);
    ASSERT_EQ(mk_addFrameData(w_, a_, "a", 1), 0);
    // The audio frame is not flushed here. The close has to write it and count its duration, or
    // the 1984.0 case would come out as the video's 1040.0.
    ASSERT_EQ(mk_setFrameFlags(w_, a_, last * kMs, 1, c.block_ms * kMs), 0);
    if (c.audio_end_ms) {
      ASSERT_EQ(mk_setTrackEnd(w_, a_, c.audio_end_ms * kMs), 0);
    }
    std::string f = Close();
    EXPECT_EQ(ToHex(f, 4472, 4), c.duration);
  }
}

TEST_F(Writer, NoFramesGivesEmptyIndexAndDigestOfNothing) {
  Open(true);
  std::string f = Close();
  // The 16 bytes after 73 A4 90 are the MD5 of empty input.
  EXPECT_EQ(ToHex(f, 4415, 19), "73 A4 90 D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E");
  float d;
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = bits << 8 | static_cast<uint8_t>(f[4472 + i]);
  std::memcpy(&d, &bits, 4);
  // Even without frames the Duration is the video's default duration, 166.39266 ms, not 0.
  EXPECT_EQ(d, static_cast<float>(166392660.0 / 1e6));
  Layout l = Parse(f);
  ASSERT_GE(l.children.size(), 2u);
  // Cues and the Cluster SeekHead are written even when empty: a four-byte ID and a size byte of
  // 80 each, which makes 5 + 5 = 10 bytes.
  EXPECT_EQ(ToHex(f, l.children[l.children.size() - 2].offset, 10),
            "1C 53 BB 6B 80 11 4D 9B 74 80");
}

TEST_F(Writer, ClosedBeforeAnythingLeavesTenBytes) {
  w_ = mk_createWriter(path_.c_str(), kMs, 1);
  ASSERT_NE(w_, nullptr);
  std::string f = Close();
  // With no header written, the close still appends the empty Cues and SeekHead, and there is no
  // front for it to patch.
  EXPECT_EQ(ToHex(Bytes(f.begin(), f.end())), "1C 53 BB 6B 80 11 4D 9B 74 80");
}

TEST_F(Writer, CallsOutOfOrderFail) {
  w_ = mk_createWriter(path_.c_str(), kMs, 1);
  ASSERT_NE(w_, nullptr);
  EXPECT_EQ(mk_writeHeader(w_, "x"), -1);  // no track yet
  mk_TrackSetup bad = setups_.video;
  bad.trackType = 3;
  EXPECT_EQ(mk_createTrack(w_, &bad), nullptr);
  // The next valid track therefore gets number 2, although the file will hold one TrackEntry, as
  // the end of this test checks.
  EXPECT_EQ(w_->trackCount, 1);  // counted and numbered all the same
  v_ = mk_createTrack(w_, &setups_.video);
  ASSERT_NE(v_, nullptr);
  EXPECT_EQ(v_->number, 2);
  EXPECT_EQ(mk_startFrame(w_, v_), -1);  // before the header
  EXPECT_EQ(mk_addFrameData(w_, v_, "a", 1), -1);
  EXPECT_EQ(mk_setFrameFlags(w_, v_, 0, 1, 0), -1);
  EXPECT_EQ(mk_setFrameLacing(w_, v_, 0, 0, nullptr), -1);
  // Unlike the four calls before it, flushing is no error here, because there is no pending frame
  // to write.
  EXPECT_EQ(mk_flushFrame(w_, v_), 0);
  ASSERT_EQ(mk_writeHeader(w_, "x"), 0);
  off_t size = 0;
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  size = st.st_size;
  // The second header must fail without leaving bytes behind, which the unchanged file size shows.
  // The first one had reached the disk by the time of the stat above.
  EXPECT_EQ(mk_writeHeader(w_, "x"), -1);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(mk_createTrack(w_, &setups_.audio), nullptr);  // the Tracks element is written
  EXPECT_EQ(mk_addFrameData(w_, v_, "a", 1), -1);          // no frame started
  std::string f = Close();
  Layout l = Parse(f);
  const Element* tracks = l.Get(MK_ID_TRACKS);
  ASSERT_NE(tracks, nullptr);
  EXPECT_EQ(Children(f, tracks->data(), tracks->end()).size(), 1u);
}

TEST_F(Writer, CreationFailures) {
  EXPECT_EQ(mk_createWriter((dir_ + "/no/such/dir.mkv").c_str(), kMs, 1), nullptr);
  EXPECT_EQ(mk_createWriter(path_.c_str(), 0, 1), nullptr);
  w_ = mk_createWriter(path_.c_str(), kMs, 1);
  // A block stores its track number in one byte with the top bit as length marker, so 126 becomes
  // FE. 127 would give FF, which EBML reserves.
  for (int i = 1; i <= 126; ++i) ASSERT_NE(mk_createTrack(w_, &setups_.audio), nullptr) << i;
  EXPECT_EQ(w_->tracks[125]->number, 126);
  EXPECT_EQ(mk_createTrack(w_, &setups_.audio), nullptr);  // 127 does not fit a block's byte
  // Past the limit the count stays as it was, whereas a setup with a bad type is counted.
  EXPECT_EQ(w_->trackCount, 126);
}

// Fields of one TrackEntry as (ID, payload).
std::vector<std::pair<uint32_t, std::string>> Entry(const std::string& bytes) {
  std::vector<std::pair<uint32_t, std::string>> out;
  auto entries = Children(bytes, 0, bytes.size());
  EXPECT_EQ(entries.size(), 1u);
  // A failed EXPECT does not stop this function, so the empty case has to leave before entries[0]
  // is read.
  if (entries.empty()) return out;
  for (const auto& e : Children(bytes, entries[0].data(), entries[0].end()))
    out.emplace_back(e.id, mkvtest::StrAt(bytes, e));
  return out;
}

TEST_F(Writer, TrackEntryContents) {
  struct Case {
    const char* name;
    // The edits capture nothing, so they convert to plain function pointers. Each is applied to a
    // copy of the video setup and leaves setups_ untouched for the next case.
    void (*edit)(mk_TrackSetup*);
    std::vector<uint32_t> ids;  // element IDs in order
  } cases[] = {
      {"video",
       [](mk_TrackSetup*) {},
       {0xD7, 0x73C5, 0x83, 0x9C, 0x86, 0x63A2, 0x23E383, 0x88, 0xE0}},
      {"all optional",
       [](mk_TrackSetup* s) {
         s->language = "eng";
         s->flagEnabled = 0;
         s->flagForced = 1;
         s->minCache = 1;
         s->maxCache = 2;
         s->codecPrivateSize = 0;  // given but empty: not written
       },
       {0xD7, 0x73C5, 0x83, 0x9C, 0x86, 0x23E383, 0x22B59C, 0xB9, 0x88, 0x55AA, 0x6DE7, 0x6DF8,
        0xE0}},
      {"subtitle",
       [](mk_TrackSetup* s) {
         s->trackType = MK_TRACK_SUBTITLE;
         s->codecPrivate = nullptr;
         s->defaultDuration = 0;
         s->flagDefault = 0;
       },
       {0xD7, 0x73C5, 0x83, 0x9C, 0x86, 0x88}},
  };
  for (const auto& c : cases) {
    w_ = mk_createWriter(path_.c_str(), kMs, 1);
    mk_TrackSetup s = setups_.video;
    c.edit(&s);
    ASSERT_NE(mk_createTrack(w_, &s), nullptr);
    // mk_createTrack builds the entry in the writer's Tracks buffer, so it can be read from there
    // without writing a header.
    std::string bytes(reinterpret_cast<char*>(w_->tracksCtx->data), w_->tracksCtx->length);
    auto fields = Entry(bytes);
    std::vector<uint32_t> ids;
    for (auto& fd : fields) ids.push_back(fd.first);
    EXPECT_EQ(ids, c.ids) << c.name;
    for (auto& fd : fields) {
      if (fd.first == 0x73C5) {  // random TrackUID within 1 .. 2^31 - 1
        uint64_t uid = 0;
        for (char ch : fd.second) uid = uid << 8 | static_cast<uint8_t>(ch);
        EXPECT_GT(uid, 0u);
        EXPECT_LT(uid, 1ull << 31);
      }
      // These flags must keep a one-byte payload even for the value 0, as in the subtitle case,
      // where flagDefault is 0.
      if (fd.first == 0x9C || fd.first == 0x88) {
        EXPECT_EQ(fd.second.size(), 1u);
      }
    }
    // No header was written, so the result is not checked; the close just releases the writer
    // before the next case opens the same path.
    mk_close(w_);
    w_ = nullptr;
  }
}

TEST_F(Writer, VideoAndAudioElements) {
  struct Case {
    bool video;
    void (*edit)(mk_TrackSetup*);
    std::vector<uint32_t> ids;
  } cases[] = {
      {true, [](mk_TrackSetup*) {}, {0xB0, 0xBA, 0x54B0, 0x54BA, 0x54B3}},
      {true,
       [](mk_TrackSetup* s) {
         // One nonzero crop is enough to write all four elements, zeros included. Index 2 must
         // land in the third of them, 54CC, as checked below.
         s->video.pixelCrop[2] = 8;
         s->video.displayUnit = 1;
         // A ratio type of 0 is left out, so 54B3 vanishes from the list, while the nonzero
         // display unit adds 54B2.
         s->video.aspectRatioType = 0;
       },
       {0x54AA, 0x54BB, 0x54CC, 0x54DD, 0xB0, 0xBA, 0x54B0, 0x54BA, 0x54B2}},
      {false, [](mk_TrackSetup*) {}, {0xB5, 0x9F, 0x6264}},
      {false, [](mk_TrackSetup* s) { s->audio.bitDepth = 0; }, {0xB5, 0x9F}},
  };
  for (const auto& c : cases) {
    w_ = mk_createWriter(path_.c_str(), kMs, 1);
    mk_TrackSetup s = c.video ? setups_.video : setups_.audio;
    // A UID given by the caller is stored as it is, in the two bytes it needs, instead of a random
    // one.
    s.trackUID = 0x1234;
    c.edit(&s);
    ASSERT_NE(mk_createTrack(w_, &s), nullptr);
    std::string bytes(reinterpret_cast<char*>(w_->tracksCtx->data), w_->tracksCtx->length);
    auto fields = Entry(bytes);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[1].first, 0x73C5u);
    EXPECT_EQ(ToHex(Bytes(fields[1].second.begin(), fields[1].second.end())), "12 34");
    // The Video or Audio element is the last field of its entry; its payload is parsed as a list
    // of elements of its own.
    const std::string& sub = fields.back().second;
    EXPECT_EQ(fields.back().first, c.video ? 0xE0u : 0xE1u);
    std::vector<uint32_t> ids;
    for (const auto& e : Children(sub, 0, sub.size())) {
      ids.push_back(e.id);
      if (e.id == 0xB5) {
        // Starts one byte before the payload to include the size: 84 for four bytes, then 48000.0
        // as a big-endian float, 47 3B 80 00.
        EXPECT_EQ(ToHex(sub, e.data() - 1, 5), "84 47 3B 80 00");
      }
      if (e.id == 0x54CC) {
        EXPECT_EQ(UIntAt(sub, e), 8u);
      }
    }
    EXPECT_EQ(ids, c.ids);
    mk_close(w_);
    w_ = nullptr;
  }
}

TEST_F(Writer, FullDiskIsReportedOnce) {
  testing::internal::CaptureStderr();
  // Linux's /dev/full opens normally, but writes to it fail with ENOSPC. Creation therefore
  // succeeds and the header is the first call to fail.
  w_ = mk_createWriter("/dev/full", kMs, 1);
  ASSERT_NE(w_, nullptr);
  v_ = mk_createTrack(w_, &setups_.video);
  EXPECT_EQ(mk_writeHeader(w_, "tarnwick"), -1);
  int results = 0;
  for (int i = 0; i < 3; ++i) {
    // Every frame is a keyframe 600 ms after the last: each one closes a Cluster and writes.
    results |= Frame(v_, 600 * i, true, {1, 2, 3});
  }
  EXPECT_EQ(mk_close(w_), -1);
  w_ = nullptr;
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "/dev/full: No space left on device\n";
  size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // The close and the three refused frames must not repeat the message.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_EQ(results, -1);  // the header never made it, so frames are refused too
}

TEST_F(Writer, WriteFailureAfterHeaderFailsFramesAndClose) {
  // A pipe whose reader goes away: writes fail with EPIPE once the header is through.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Without this, writing to a pipe with no reader would kill the test process instead of failing
  // with EPIPE. The setting holds for the whole process and is not undone here.
  signal(SIGPIPE, SIG_IGN);
  std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
  testing::internal::CaptureStderr();
  w_ = mk_createWriter(path.c_str(), kMs, 1);
  ASSERT_NE(w_, nullptr);
  // Must come after the writer was created, since the path names this descriptor. The writer has
  // its own through /proc.
  close(fds[1]);
  v_ = mk_createTrack(w_, &setups_.video);
  std::string got;
  // Takes one read of the header and then closes the last reading end. Joining the thread before
  // any frame is sent makes sure that the next write finds no reader.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) got.assign(buf, n);
    close(fds[0]);
  });
  ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
  reader.join();
  // Succeeds although the pipe is already broken, because the frame stays in the open Cluster's
  // buffer and nothing is written yet.
  ASSERT_EQ(Frame(v_, 0, true, {1}), 0);
  EXPECT_EQ(Frame(v_, 600, true, {2}), -1);  // closes and writes the first Cluster
  EXPECT_EQ(mk_close(w_), -1);
  w_ = nullptr;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not seekable"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ": Broken pipe\n"), std::string::npos) << err;
  EXPECT_FALSE(got.empty());
}

TEST_F(Writer, PipeOutputStaysAValidStream) {
  for (bool front : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    std::string got;
    // The header and Clusters are drained while they are written, so a full pipe cannot block the
    // writer. The loop ends at end of file, which needs both the test's descriptor and the
    // writer's to be closed.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
      close(fds[0]);
    });
    testing::internal::CaptureStderr();
    w_ = mk_createWriter(path.c_str(), kMs, front);
    close(fds[1]);  // the writer holds its own descriptor
    ASSERT_NE(w_, nullptr);
    v_ = mk_createTrack(w_, &setups_.video);
    ASSERT_EQ(mk_writeHeader(w_, "tarnwick"), 0);
    ASSERT_EQ(Frame(v_, 0, true, {1, 2}), 0);
    // 600 ms is past the 500 ms limit for a video keyframe, so the output holds two Clusters.
    ASSERT_EQ(Frame(v_, 600, true, {3}), 0);
    ASSERT_EQ(mk_createChapterSimple(w_, 0, 0, "start"), 0);
    EXPECT_EQ(mk_close(w_), 0);
    w_ = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    // The thread fills got, so it must have ended before the bytes are parsed.
    reader.join();
    size_t note = err.find("not seekable");
    EXPECT_NE(note, std::string::npos) << err;
    EXPECT_EQ(err.find("not seekable", note + 1), std::string::npos) << err;
    // Nothing was patched: Segment size unknown, SegmentUID place still a Void. A Duration
    // would stay 0, which readers take at its word: a Void of its 7 bytes stands there.
    Layout l = Parse(got);
    EXPECT_EQ(l.segment.size, UINT64_MAX);
    const Element* info = l.Get(MK_ID_INFO);
    ASSERT_NE(info, nullptr);
    auto fields = Children(got, info->data(), info->end());
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0].id, MK_ID_VOID);
    EXPECT_EQ(Find(fields, 0x4489), nullptr);
    EXPECT_EQ(ToHex(got, info->end() - 7, 7), "EC 85 00 00 00 00 00");
    // The same 61 bytes (BD) as in the golden header: replacing the Duration by a Void of equal
    // length shifts nothing.
    EXPECT_EQ(info->size, 61u);  // the front layout's offsets are those of a seekable file
    // The front holds no pointer that nothing came back to fix; the full index is at the end.
    EXPECT_EQ(l.children[0].id, MK_ID_VOID);
    EXPECT_EQ(l.children.back().id, MK_ID_SEEKHEAD);
    ExpectSeeksResolve(got, l, l.children.back());
    auto seeks = Seeks(got, l.children.back());
    bool chapters = false;
    for (auto& s : seeks) chapters |= s.first == MK_ID_CHAPTERS;
    EXPECT_TRUE(chapters);
    size_t clusters = 0;
    for (const auto& e : l.children) clusters += e.id == MK_ID_CLUSTER;
    EXPECT_EQ(clusters, 2u);
  }
}

// The blocks of a finished file in file order: track, absolute timecode, keyframe flag,
// payload, and the index of the Cluster holding each.
struct StoredBlock {
  // cluster counts Clusters from 0 in file order, so it can index a list of Cluster positions
  // gathered in the same order.
  unsigned track;
  uint64_t timecode;
  bool key;
  std::string data;
  size_t cluster;
};

// Walks Clusters, their BlockGroups and the Block in each. The payload size of each Cluster goes
// to clusterSizes, which is appended to and not cleared, so callers pass an empty vector.
std::vector<StoredBlock> StoredBlocks(const std::string& f, const Layout& l,
                                      std::vector<uint64_t>* clusterSizes) {
  std::vector<StoredBlock> out;
  size_t index = 0;
  for (const auto& c : l.children) {
    if (c.id != MK_ID_CLUSTER) continue;
    clusterSizes->push_back(c.size);
    auto kids = Children(f, c.data(), c.end());
    const Element* tc = Find(kids, 0xE7);
    EXPECT_NE(tc, nullptr);
    const uint64_t base = tc ? UIntAt(f, *tc) : 0;
    for (const auto& g : kids) {
      if (g.id != 0xA0) continue;
      auto parts = Children(f, g.data(), g.end());
      const Element* b = Find(parts, 0xA1);
      EXPECT_NE(b, nullptr);
      if (!b) continue;
      // The two bytes after the track number are a signed 16-bit distance. Adding a negative one
      // to the unsigned base wraps to the right time: 20000 with -10000 gives 10000.
      const int16_t rel = static_cast<int16_t>(static_cast<uint8_t>(f[b->data() + 1]) << 8 |
                                               static_cast<uint8_t>(f[b->data() + 2]));
      // Masking with 7F strips the length marker from the track byte, 81 becoming 1. A block
      // counts as a keyframe when its group has no ReferenceBlock. The data starts after track,
      // time and flags, four bytes.
      out.push_back({static_cast<uint8_t>(f[b->data()]) & 0x7Fu, base + rel,
                     Find(parts, 0xFB) == nullptr, f.substr(b->data() + 4, b->size - 4), index});
    }
    ++index;
  }
  return out;
}

TEST_F(Writer, ClustersEndBeforeTheirLimitAndEveryFrameStaysItsOwnBlock) {
  // Lowered from the 4 GiB a Cluster buffer can hold: the frames below fit 200 bytes only a
  // few at a time, all within the time rules of one Cluster.
  Open(true);
  w_->clusterLimit = 200;
  std::vector<StoredBlock> want;
  // The last frame is at 39 * 7 = 273 ms, below the 500 ms limit, so size alone can split the
  // Clusters. Payloads grow from 20 to 59 bytes, each of which fits the limit by itself.
  for (unsigned i = 0; i < 40; ++i) {
    const bool video = i % 5 != 4;
    const bool key = video && i % 10 == 0;
    Bytes data(20 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(Frame(video ? v_ : a_, i * 7, key || !video, data), 0) << i;
    want.push_back(
        {video ? 1u : 2u, i * 7, key || !video, std::string(data.begin(), data.end()), 0});
  }
  std::string f = Close();
  Layout l = Parse(f);
  std::vector<uint64_t> sizes;
  auto got = StoredBlocks(f, l, &sizes);
  ASSERT_EQ(got.size(), want.size());
  // The payloads add up to 40 * 20 + 780 = 1580 bytes, and 200 bytes per Cluster hold that in no
  // fewer than 8.
  EXPECT_GE(sizes.size(), 8u);
  for (uint64_t size : sizes) EXPECT_LE(size, 200u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].track, want[i].track) << i;
    EXPECT_EQ(got[i].timecode, want[i].timecode) << i;
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
  // Each video keyframe's cue point names the Cluster that holds it.
  const Element* cues = l.Get(MK_ID_CUES);
  ASSERT_NE(cues, nullptr);
  std::vector<uint64_t> clusterPos;
  for (const auto& c : l.children)
    if (c.id == MK_ID_CLUSTER) clusterPos.push_back(c.offset - l.segment.data());
  size_t points = 0;
  for (const auto& point : Children(f, cues->data(), cues->end())) {
    auto kids = Children(f, point.data(), point.end());
    const Element* time = Find(kids, 0xB3);
    const Element* where = Find(kids, 0xB7);
    ASSERT_TRUE(time && where);
    auto pos = Children(f, where->data(), where->end());
    const Element* cluster = Find(pos, 0xF1);
    ASSERT_NE(cluster, nullptr);
    const uint64_t t = UIntAt(f, *time);
    bool found = false;
    // A point counts as right when one and the same block is a video keyframe, has the point's
    // time and lies in the Cluster named. Comparing times alone would miss a point to a
    // neighbouring Cluster.
    for (const auto& b : got)
      found |=
          b.track == 1 && b.key && b.timecode == t && clusterPos[b.cluster] == UIntAt(f, *cluster);
    EXPECT_TRUE(found) << "cue at " << t;
    ++points;
  }
  // Video keyframes are frames 0, 10, 20 and 30.
  EXPECT_EQ(points, 4u);
}

TEST_F(Writer, AFrameNoClusterCanHoldIsDroppedAloneAndTheCloseFails) {
  Open(true);
  w_->clusterLimit = 100;
  ASSERT_EQ(Frame(v_, 0, true, Bytes(10, 1)), 0);
  // Too large for any Cluster: it stays pending, and the next frame must not collect it.
  ASSERT_EQ(mk_startFrame(w_, v_), 0);
  Bytes big(120, 2);
  ASSERT_EQ(mk_addFrameData(w_, v_, big.data(), static_cast<uint32_t>(big.size())), 0);
  ASSERT_EQ(mk_setFrameFlags(w_, v_, 40 * kMs, 0, 0), 0);
  // The frame's 120 data bytes alone exceed the limit of 100, so a fresh Cluster would not help
  // either.
  EXPECT_EQ(mk_flushFrame(w_, v_), -1);
  // The -1 reports the lost frame, yet the new frame is open: the calls after it succeed and the
  // block at 80 ms is stored.
  EXPECT_EQ(mk_startFrame(w_, v_), -1);  // the big frame is dropped, a new one started
  Bytes next(10, 3);
  EXPECT_EQ(mk_addFrameData(w_, v_, next.data(), static_cast<uint32_t>(next.size())), 0);
  EXPECT_EQ(mk_setFrameFlags(w_, v_, 80 * kMs, 0, 0), 0);
  EXPECT_EQ(mk_flushFrame(w_, v_), 0);
  EXPECT_EQ(mk_close(w_), -1);  // a frame was lost
  w_ = nullptr;
  std::string f;
  ASSERT_TRUE(twtest::ReadFile(path_, &f));
  Layout l = Parse(f);
  std::vector<uint64_t> sizes;
  auto got = StoredBlocks(f, l, &sizes);
  // The first and third frames remain as separate blocks, with no byte of the dropped one between
  // or inside them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, std::string(10, '\1'));
  EXPECT_EQ(got[1].data, std::string(10, '\3'));
  EXPECT_EQ(got[1].timecode, 80u);
}

// Reads n bytes at an offset of a (possibly sparse, large) file.
std::string ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = pread(fd, s.data(), n, static_cast<off_t>(offset));
  close(fd);
  // A short read gives a shorter string and a failed one an empty string, so a caller sees missing
  // bytes as a failed parse.
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// Writes frames, then a 5 GiB Void as a hole in a sparse file, then more frames; returns
// the offset where the hole ends.
uint64_t WriteHugeFile(mk_Writer* w, mk_Track* v) {
  auto frame = [&](uint64_t ms, uint8_t b) {
    EXPECT_EQ(mk_startFrame(w, v), 0);
    EXPECT_EQ(mk_addFrameData(w, v, &b, 1), 0);
    EXPECT_EQ(mk_setFrameFlags(w, v, ms * kMs, 1, 0), 0);
    EXPECT_EQ(mk_flushFrame(w, v), 0);
  };
  frame(0, 1);
  // The open Cluster has to be written first, so that the Void follows it as a child of the
  // Segment.
  EXPECT_EQ(mk_closeCluster(w), 0);
  const uint64_t hole = 5ull << 30;
  EXPECT_EQ(mk_writeID(w->root, MK_ID_VOID), 0);
  EXPECT_EQ(mk_writeSize(w->root, hole), 0);
  EXPECT_EQ(mk_flushContextData(w->root), 0);
  // Only the Void's head is written; its 5 GiB are skipped by seeking, so they take no disk space.
  // The later frames are written beyond them, which gives the file its full length.
  EXPECT_EQ(mk_seekFile(w, w->position + hole), 0);
  uint64_t end = w->position;
  frame(1000, 2);
  // Each keyframe comes 1000 ms after the previous one, past the 500 ms limit, so the three frames
  // end up in three Clusters with a cue point each.
  frame(2000, 3);
  return end;
}

TEST_F(Writer, FilesOverFourGiBKeepTheirIndex) {
  for (bool front : {true, false}) {
    Open(front);
    const uint64_t holeEnd = WriteHugeFile(w_, v_);
    EXPECT_EQ(mk_close(w_), 0);
    w_ = nullptr;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    ASSERT_GT(size, 5ull << 30);
    std::string head = ReadAt(path_, 0, 8192);
    // Starts right behind the hole, so offsets in tail are file offsets less holeEnd. The hole
    // itself is not read into memory.
    std::string tail = ReadAt(path_, holeEnd, static_cast<size_t>(size - holeEnd));
    // Everything needed is in head and tail by now, and the second round creates the path anew.
    std::remove(path_.c_str());
    EXPECT_EQ(static_cast<uint8_t>(head[44]), 0x01);
    uint64_t segSize = 0;
    for (int i = 1; i < 8; ++i) segSize = segSize << 8 | static_cast<uint8_t>(head[44 + i]);
    EXPECT_EQ(segSize, size - 52);
    auto elementAt = [&](uint64_t pos) {
      uint64_t abs = 52 + pos;
      // Picks the half of the file that a position falls in and reads 16 bytes there, enough for
      // the longest ID and size (4 + 8). It serves positions near the start or past the hole.
      std::string bytes = abs < holeEnd ? head.substr(abs, 16) : tail.substr(abs - holeEnd, 16);
      Element e;
      EXPECT_TRUE(mkvtest::ReadElement(bytes, 0, &e)) << pos;
      return e.id;
    };
    auto resolve = [&](const std::string& bytes, const Element& headElement) {
      size_t past = 0;
      // Checks that each entry leads to its element and counts those whose position does not fit
      // 32 bits, so the caller can tell that large positions really were stored.
      for (auto [id, pos] : Seeks(bytes, headElement)) {
        EXPECT_EQ(elementAt(pos), id) << std::hex << id;
        past += pos > UINT32_MAX;
      }
      return past;
    };
    auto rest = Children(tail, 0, tail.size());  // Clusters, Cues, SeekHead(s) after the hole
    // Two Clusters, the Cues and at least one SeekHead.
    ASSERT_GE(rest.size(), 4u);
    Element first;
    ASSERT_TRUE(mkvtest::ReadElement(head, 52, &first));
    if (front) {
      ASSERT_EQ(first.id, MK_ID_SEEKHEAD);
      EXPECT_EQ(resolve(head, first), 2u);  // Cues and the Cluster SeekHead lie past 4 GiB
    } else {
      // The front pointer cannot hold a position past 4 GiB: that area is a 22-byte Void.
      EXPECT_EQ(first.id, MK_ID_VOID);
      EXPECT_EQ(first.end(), 74u);
      ASSERT_EQ(rest.back().id, MK_ID_SEEKHEAD);
      EXPECT_EQ(resolve(tail, rest.back()), 2u);  // Cues and the Cluster SeekHead
    }
    const Element* cues = Find(rest, MK_ID_CUES);
    ASSERT_NE(cues, nullptr);
    auto points = Children(tail, cues->data(), cues->end());
    ASSERT_EQ(points.size(), 3u);
    // Skips the first point, whose Cluster lies before the hole; the other two must carry
    // positions that need more than 32 bits.
    for (size_t i = 1; i < 3; ++i) {
      auto kids = Children(tail, points[i].data(), points[i].end());
      ASSERT_EQ(kids.size(), 2u);
      auto pos = Children(tail, kids[1].data(), kids[1].end());
      ASSERT_EQ(pos.size(), 2u);
      uint64_t clusterPos = UIntAt(tail, pos[1]);
      EXPECT_GT(clusterPos, UINT32_MAX);
      EXPECT_EQ(elementAt(clusterPos), MK_ID_CLUSTER);
    }
  }
}

}  // namespace

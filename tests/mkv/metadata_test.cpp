// Tags, chapters and attachments: element contents and where close places them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mkv/matroska.h"
#include "mkv_test_util.h"
#include "support/tools.h"

using mkvtest::Children;
using mkvtest::Element;
using mkvtest::Find;
using mkvtest::StrAt;
using mkvtest::UIntAt;

namespace {

// Writes small Matroska files, parses the bytes back into elements and checks the content and
// place of tags, chapters and attachments. A typical test opens a writer through the fixture, adds
// metadata, takes the finished file from Close as a string and hands it to Parse, which lists the
// Segment's children. Element offsets count from the start of the file but SeekHead positions
// count from the Segment's payload, which begins at byte 52 here; hence the 52 in many checks. In
// the front layout two reserved areas follow, bytes 52 to 311 and 311 to 4410, with Info right
// after them.
constexpr uint64_t kMs = 1000000;

class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("mkv-meta");
    path_ = dir_ + "/out.mkv";
    setup_.trackType = MK_TRACK_AUDIO;
    setup_.flagEnabled = 1;
    setup_.codecID = "A_PCM/INT/LIT";
    setup_.audio.samplingFrequency = 8000;
    setup_.audio.channels = 1;
  }
  void TearDown() override {
    // Still set when a test ends without calling Close, for example after a failed ASSERT. Close
    // clears the pointer, so a writer is not closed twice.
    if (w_) mk_close(w_);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Open(bool front) {
    w_ = mk_createWriter(path_.c_str(), kMs, front);
    ASSERT_NE(w_, nullptr);
    w_->randomState = 7;  // fixed UIDs, so element sizes repeat
    ASSERT_NE(mk_createTrack(w_, &setup_), nullptr);
  }
  std::string Close() {
    // Tests that don't care when the header is written leave it to this call; those that wrote it
    // themselves skip it.
    if (!w_->wroteHeader) {
      EXPECT_EQ(mk_writeHeader(w_, "test"), 0);
    }
    EXPECT_EQ(mk_close(w_), 0);
    // Cleared before the file is read, so TearDown leaves the finished writer alone.
    w_ = nullptr;
    std::string f;
    EXPECT_TRUE(twtest::ReadFile(path_, &f));
    return f;
  }
  std::string dir_, path_;
  mk_TrackSetup setup_{};
  mk_Writer* w_ = nullptr;
};

// The Segment and its direct children. Offsets are positions in the whole file, so they can be
// passed straight to Children, UIntAt and StrAt with the same string.
struct Top {
  Element segment;
  std::vector<Element> children;
};

Top Parse(const std::string& f) {
  Top t;
  Element ebml;
  EXPECT_TRUE(mkvtest::ReadElement(f, 0, &ebml));
  EXPECT_TRUE(mkvtest::ReadElement(f, ebml.end(), &t.segment));
  // Holds only if the Segment's size was filled in at close: a size still marked unknown, or one
  // that misses trailing elements, fails here.
  EXPECT_EQ(t.segment.end(), f.size());
  t.children = Children(f, t.segment.data(), t.segment.end());
  return t;
}

// The SeekHead entry for id in the SeekHead element head, or 0.
uint64_t SeekTo(const std::string& f, const Element& head, uint32_t id) {
  for (const auto& seek : Children(f, head.data(), head.end())) {
    auto kids = Children(f, seek.data(), seek.end());
    // The first child's payload is the wanted element's ID stored as bytes, so reading it as a
    // big-endian number gives a value comparable with the MK_ID constants. The second child is the
    // position.
    if (kids.size() == 2 && UIntAt(f, kids[0]) == id) return UIntAt(f, kids[1]);
  }
  return 0;
}

std::vector<uint32_t> Ids(const std::vector<Element>& list) {
  std::vector<uint32_t> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

TEST_F(Metadata, TagsShareOneTagWithTargetsFirst) {
  Open(true);
  ASSERT_EQ(mk_createTagSimple(w_, "TITLE", "Level 1"), 0);
  ASSERT_EQ(mk_writeHeader(w_, "test"), 0);  // before or after the header alike
  // The data starts with a zero byte, so it survives only if the given length of 3 is used and not
  // a C string length.
  ASSERT_EQ(mk_createTagSimpleBin(w_, "BLOB", "\x00\x01\x02", 3), 0);
  // Tags exist already, so this call must succeed without starting a second Tag; the single 0x7373
  // expected below shows it.
  ASSERT_EQ(mk_initTags(w_), 0);
  // A refused call must leave nothing behind: the Tag below holds just the two entries made before
  // it.
  EXPECT_EQ(mk_createTagSimple(w_, nullptr, "x"), -1);
  std::string f = Close();
  Top t = Parse(f);
  const Element* tags = Find(t.children, MK_ID_TAGS);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags, &t.children.back());  // after Cues and the Cluster SeekHead
  auto tagList = Children(f, tags->data(), tags->end());
  ASSERT_EQ(Ids(tagList), std::vector<uint32_t>{0x7373});
  auto inTag = Children(f, tagList[0].data(), tagList[0].end());
  // Targets (0x63C0) has to come before the two SimpleTags (0x67C8).
  ASSERT_EQ(Ids(inTag), (std::vector<uint32_t>{0x63C0, 0x67C8, 0x67C8}));
  auto targets = Children(f, inTag[0].data(), inTag[0].end());
  ASSERT_EQ(Ids(targets), std::vector<uint32_t>{0x68CA});
  EXPECT_EQ(UIntAt(f, targets[0]), 50u);
  auto first = Children(f, inTag[1].data(), inTag[1].end());
  ASSERT_EQ(Ids(first), (std::vector<uint32_t>{0x45A3, 0x4487}));
  EXPECT_EQ(StrAt(f, first[0]), "TITLE");
  EXPECT_EQ(StrAt(f, first[1]), "Level 1");
  auto second = Children(f, inTag[2].data(), inTag[2].end());
  // The binary value sits in 0x4485, where the text one above used 0x4487.
  ASSERT_EQ(Ids(second), (std::vector<uint32_t>{0x45A3, 0x4485}));
  EXPECT_EQ(StrAt(f, second[1]), std::string("\x00\x01\x02", 3));
  const Element& head = t.children[0];
  EXPECT_EQ(SeekTo(f, head, MK_ID_TAGS), tags->offset - t.segment.data());
}

TEST_F(Metadata, ChapterAtomsOmitEqualEndAndMissingName) {
  Open(true);
  // Start and end are equal and the name is null, so this atom should shrink to its UID and start
  // time.
  ASSERT_EQ(mk_createChapterSimple(w_, 0, 0, nullptr), 0);
  ASSERT_EQ(mk_createChapterSimple(w_, 5000000000ull, 9000000000ull, "Boss"), 0);
  std::string f = Close();
  Top t = Parse(f);
  // Front layout: the Chapters sit in the second reserved area, a Void after them up to Info.
  ASSERT_GE(t.children.size(), 5u);
  EXPECT_EQ(t.children[1].id, MK_ID_VOID);
  const Element& chapters = t.children[2];
  ASSERT_EQ(chapters.id, MK_ID_CHAPTERS);
  // The first reserved area is 259 bytes from byte 52: 52 + 259 = 311.
  EXPECT_EQ(chapters.offset, 311u);
  EXPECT_EQ(t.children[3].id, MK_ID_VOID);
  // The second area is 4099 bytes: 311 + 4099 = 4410. The Void must end exactly there, or a reader
  // stepping from element to element would miss Info.
  EXPECT_EQ(t.children[3].end(), 4410u);
  EXPECT_EQ(t.children[4].id, MK_ID_INFO);
  EXPECT_EQ(SeekTo(f, t.children[0], MK_ID_CHAPTERS), 311u - 52);
  auto editions = Children(f, chapters.data(), chapters.end());
  ASSERT_EQ(Ids(editions), std::vector<uint32_t>{0x45B9});
  auto inEdition = Children(f, editions[0].data(), editions[0].end());
  // The edition's own three fields, its UID and two flags, come before the two chapter atoms.
  ASSERT_EQ(Ids(inEdition), (std::vector<uint32_t>{0x45BC, 0x45DB, 0x45DD, 0xB6, 0xB6}));
  EXPECT_GT(UIntAt(f, inEdition[0]), 0u);
  EXPECT_EQ(UIntAt(f, inEdition[1]), 1u);
  EXPECT_EQ(UIntAt(f, inEdition[2]), 0u);
  auto plain = Children(f, inEdition[3].data(), inEdition[3].end());
  // Only UID and start time: neither an end (0x92) nor a display (0x80) is written.
  EXPECT_EQ(Ids(plain), (std::vector<uint32_t>{0x73C4, 0x91}));
  auto named = Children(f, inEdition[4].data(), inEdition[4].end());
  ASSERT_EQ(Ids(named), (std::vector<uint32_t>{0x73C4, 0x91, 0x92, 0x80}));
  EXPECT_EQ(UIntAt(f, named[1]), 5000000000ull);
  EXPECT_EQ(UIntAt(f, named[2]), 9000000000ull);
  auto display = Children(f, named[3].data(), named[3].end());
  ASSERT_EQ(Ids(display), std::vector<uint32_t>{0x85});
  EXPECT_EQ(StrAt(f, display[0]), "Boss");
}

TEST_F(Metadata, ChaptersFollowTheTagsInTheClearLayout) {
  Open(false);
  ASSERT_EQ(mk_createChapterSimple(w_, 0, 1, "a"), 0);
  ASSERT_EQ(mk_createTagSimple(w_, "T", "v"), 0);
  std::string f = Close();
  Top t = Parse(f);
  size_t n = t.children.size();
  // Keeps the unsigned n - 3 below from wrapping.
  ASSERT_GE(n, 4u);
  EXPECT_EQ(t.children[n - 3].id, MK_ID_TAGS);
  EXPECT_EQ(t.children[n - 2].id, MK_ID_CHAPTERS);
  ASSERT_EQ(t.children[n - 1].id, MK_ID_SEEKHEAD);
  // In this layout the SeekHead is the last child, so its entries point backwards to elements
  // already written.
  EXPECT_EQ(SeekTo(f, t.children[n - 1], MK_ID_CHAPTERS), t.children[n - 2].offset - 52);
}

// Adds equal chapters until the Chapters element is within 300 bytes of target.
bool FillChapters(mk_Writer* w, uint64_t target) {
  // Leaves up to 300 bytes open, which the caller closes by choosing the length of one last
  // chapter name.
  while (mk_chaptersSize(w) + 300 < target) {
    if (mk_createChapterSimple(w, 1000, 2000, "chapter") < 0) return false;
  }
  return true;
}

TEST_F(Metadata, ChapterListsAroundTheReservedSize) {
  struct Case {
    // The area holds 4099 bytes, and a Void needs at least 2. So 4097 fits with the smallest Void
    // and 4099 fits exactly, but 4098 leaves a single byte that no element can fill, and 4100 is
    // too long. 3970 leaves 129 bytes, where a one-byte Void size would have to be 127, the
    // pattern EBML reserves for unknown size; 3969 is its neighbour.
    uint64_t size;  // of the Chapters element
    bool atFront;
  } cases[] = {{3969, true},  {3970, true}, {4097, true},
               {4098, false}, {4099, true}, {4100, false}};
  for (const auto& c : cases) {
    // Find a name length for the last chapter that gives the size wanted.
    bool found = false;
    // Each length is tried on a fresh writer with the same filler, so only the last name differs
    // between attempts. On a match the writer stays open for Close below.
    for (size_t len = 0; len < 400 && !found; ++len) {
      Open(true);
      ASSERT_TRUE(FillChapters(w_, c.size));
      ASSERT_EQ(mk_createChapterSimple(w_, 1, 2, std::string(len, 'n').c_str()), 0);
      if (mk_chaptersSize(w_) == c.size) {
        found = true;
        break;
      }
      mk_close(w_);
      // Cleared so that a failed ASSERT in the next round does not make TearDown close this writer
      // again.
      w_ = nullptr;
    }
    ASSERT_TRUE(found) << c.size;
    std::string f = Close();
    Top t = Parse(f);
    const Element* chapters = Find(t.children, MK_ID_CHAPTERS);
    ASSERT_NE(chapters, nullptr) << c.size;
    EXPECT_EQ(chapters->end() - chapters->offset, c.size);
    const Element* info = Find(t.children, MK_ID_INFO);
    ASSERT_NE(info, nullptr);
    // Info stays put whether or not the chapters fit, because the reserved area keeps its size.
    EXPECT_EQ(info->offset, 4410u) << c.size;
    if (c.atFront) {
      EXPECT_EQ(chapters->offset, 311u) << c.size;
    } else {
      EXPECT_GT(chapters->offset, info->offset) << c.size;
      EXPECT_EQ(t.children[2].id, MK_ID_VOID);  // the reserved area stays a Void
      EXPECT_EQ(t.children[2].end(), 4410u);
    }
    EXPECT_EQ(SeekTo(f, t.children[0], MK_ID_CHAPTERS), chapters->offset - 52) << c.size;
  }
}

TEST_F(Metadata, HundredsOfChapters) {
  Open(true);
  for (int i = 0; i < 400; ++i) {
    std::string name = "Chapter " + std::to_string(i);
    // The ull factor lifts the product to 64 bits; the last end time is 400000000000, far beyond
    // 32 bits.
    ASSERT_EQ(mk_createChapterSimple(w_, i * 1000000000ull, (i + 1) * 1000000000ull, name.c_str()),
              0);
  }
  // Makes sure the list is too long for the reserved area, so the checks below cover chapters
  // placed later in the file.
  ASSERT_GT(mk_chaptersSize(w_), 4099u);
  std::string f = Close();
  Top t = Parse(f);
  const Element* chapters = Find(t.children, MK_ID_CHAPTERS);
  ASSERT_NE(chapters, nullptr);
  auto editions = Children(f, chapters->data(), chapters->end());
  ASSERT_EQ(editions.size(), 1u);
  // Three fields of the edition itself plus one atom for each chapter.
  EXPECT_EQ(Children(f, editions[0].data(), editions[0].end()).size(), 3u + 400);
  EXPECT_EQ(SeekTo(f, t.children[0], MK_ID_CHAPTERS), chapters->offset - 52);
  EXPECT_EQ(Find(t.children, MK_ID_INFO)->offset, 4410u);
}

TEST_F(Metadata, Attachments) {
  Open(true);
  const std::string data(1000, 'z');
  // Null data with a size and data with a zero size are both refused.
  EXPECT_EQ(mk_createAttachment(w_, "a.txt", "d", "text/plain", nullptr, 5), -1);
  EXPECT_EQ(mk_createAttachment(w_, "a.txt", "d", "text/plain", data.data(), 0), -1);
  EXPECT_EQ(w_->attachmentsCtx, nullptr);  // nothing made for a refused call
  ASSERT_EQ(mk_createAttachment(w_, "one.txt", "", "text/plain", data.data(), 10), 0);
  ASSERT_EQ(mk_createAttachment(w_, "two.bin", "the second", "application/octet-stream",
                                data.data(), 1000),
            0);
  ASSERT_EQ(mk_createAttachment(w_, "three", nullptr, "x/y", "abc", 3), 0);
  ASSERT_EQ(mk_createTagSimple(w_, "T", "v"), 0);
  std::string f = Close();
  Top t = Parse(f);
  size_t n = t.children.size();
  ASSERT_EQ(t.children[n - 2].id, MK_ID_ATTACHMENTS);  // then the Tags
  EXPECT_EQ(t.children[n - 1].id, MK_ID_TAGS);
  const Element& att = t.children[n - 2];
  EXPECT_EQ(SeekTo(f, t.children[0], MK_ID_ATTACHMENTS), att.offset - 52);
  auto files = Children(f, att.data(), att.end());
  ASSERT_EQ(Ids(files), (std::vector<uint32_t>{0x61A7, 0x61A7, 0x61A7}));
  auto first = Children(f, files[0].data(), files[0].end());
  // No description element (0x467E): an empty string here and a null pointer for the third file
  // are both left out, while the second file has one.
  EXPECT_EQ(Ids(first), (std::vector<uint32_t>{0x466E, 0x4660, 0x46AE, 0x465C}));
  auto second = Children(f, files[1].data(), files[1].end());
  ASSERT_EQ(Ids(second), (std::vector<uint32_t>{0x466E, 0x467E, 0x4660, 0x46AE, 0x465C}));
  EXPECT_EQ(StrAt(f, second[0]), "two.bin");
  EXPECT_EQ(StrAt(f, second[1]), "the second");
  EXPECT_EQ(StrAt(f, second[2]), "application/octet-stream");
  EXPECT_GT(UIntAt(f, second[3]), 0u);
  EXPECT_EQ(StrAt(f, second[4]), data);
  auto third = Children(f, files[2].data(), files[2].end());
  EXPECT_EQ(Ids(third), (std::vector<uint32_t>{0x466E, 0x4660, 0x46AE, 0x465C}));
}

TEST_F(Metadata, FullSeekHeadAtTheFront) {
  // All seven entries in the first reserved area, the rest filled by a Void.
  Open(true);
  ASSERT_EQ(mk_createTagSimple(w_, "T", "v"), 0);
  ASSERT_EQ(mk_createChapterSimple(w_, 0, 0, "c"), 0);
  ASSERT_EQ(mk_createAttachment(w_, "f", nullptr, "x/y", "1", 1), 0);
  std::string f = Close();
  Top t = Parse(f);
  const Element& head = t.children[0];
  ASSERT_EQ(head.id, MK_ID_SEEKHEAD);
  EXPECT_EQ(Children(f, head.data(), head.end()).size(), 7u);
  EXPECT_EQ(t.children[1].id, MK_ID_VOID);
  EXPECT_EQ(t.children[1].end(), 52u + 259);
  // Follows each entry as a reader would: byte 52 plus the stored position must land on an element
  // with the entry's own ID. The SeekHead's own position is 0, as it is the first child of the
  // Segment.
  for (uint32_t id : {MK_ID_SEEKHEAD, MK_ID_INFO, MK_ID_TRACKS, MK_ID_CUES, MK_ID_ATTACHMENTS,
                      MK_ID_CHAPTERS, MK_ID_TAGS}) {
    uint64_t pos = SeekTo(f, head, id);
    Element e;
    ASSERT_TRUE(mkvtest::ReadElement(f, 52 + pos, &e)) << std::hex << id;
    EXPECT_EQ(e.id, id);
  }
}

// With nothing added, each write call reports failure and the chapter size is 0, not the size of
// an empty element. The writer is left to TearDown.
TEST_F(Metadata, WriteCallsWithoutContentFail) {
  Open(true);
  EXPECT_EQ(mk_writeTags(w_), -1);
  EXPECT_EQ(mk_writeChapters(w_), -1);
  EXPECT_EQ(mk_writeAttachments(w_), -1);
  EXPECT_EQ(mk_chaptersSize(w_), 0u);
}

}  // namespace

// Byte encodings of EBML IDs, sizes and values; write contexts, pooling, flushing, seeking.
#include "mkv/ebml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "mkv/matroska.h"
#include "mkv_test_util.h"
#include "support/tools.h"

using mkvtest::Bytes;
using mkvtest::ContextBytes;
using mkvtest::Hex;
using mkvtest::ToHex;

namespace {

// Runs write() into a fresh context and returns what it appended.
template <typename F>
Bytes Encode(F write, int* result = nullptr) {
  // The context has no parent and ID 0, so the bytes come back without a header around them. They
  // are collected before bw goes out of scope.
  mkvtest::BareWriter bw;
  mk_Context* c = mk_createContext(&bw.w, nullptr, 0);
  EXPECT_NE(c, nullptr);
  int r = write(c);
  // A caller that passes result judges the code itself, which the failure tests need; otherwise a
  // nonzero code fails the test here.
  if (result)
    *result = r;
  else
    EXPECT_EQ(r, 0);
  return ContextBytes(c);
}

TEST(EbmlSize, EveryLengthBoundary) {
  // A size of n bytes has 7n value bits, and the pattern with all of them set is reserved for
  // unknown size. So one byte ends at 126, and 127 moves on to 40 7F. The table takes the last
  // value of a width and the first of the next.
  struct Case {
    uint64_t size;
    const char* hex;
  } cases[] = {
      {0, "80"},
      {1, "81"},
      {126, "FE"},
      {127, "40 7F"},
      {256, "41 00"},
      {16382, "7F FE"},
      {16383, "20 3F FF"},
      {2097150, "3F FF FE"},
      {2097151, "10 1F FF FF"},
      {268435454, "1F FF FF FE"},
      {268435455, "08 0F FF FF FF"},
      {34359738366ull, "0F FF FF FF FE"},
      {34359738367ull, "04 07 FF FF FF FF"},
      {4398046511102ull, "07 FF FF FF FF FE"},
      {4398046511103ull, "02 03 FF FF FF FF FF"},
      {562949953421310ull, "03 FF FF FF FF FF FE"},
      {562949953421311ull, "01 01 FF FF FF FF FF FF"},
      {(1ull << 56) - 2, "01 FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) {
    Bytes want = Hex(c.hex);
    EXPECT_EQ(ToHex(Encode([&](mk_Context* x) { return mk_writeSize(x, c.size); })), ToHex(want))
        << c.size;
    // The predicted width must agree with the bytes written, or offsets computed ahead of writing
    // would be off.
    EXPECT_EQ(mk_ebmlSizeSize(c.size), want.size()) << c.size;
  }
}

TEST(EbmlSize, UnrepresentableSizesFail) {
  int r = 0;
  // 2^56 - 1 would be the unknown-size marker.
  EXPECT_TRUE(Encode([](mk_Context* x) { return mk_writeSize(x, (1ull << 56) - 1); }, &r).empty());
  EXPECT_EQ(r, -1);
  Encode([](mk_Context* x) { return mk_writeSize(x, UINT64_MAX); }, &r);
  EXPECT_EQ(r, -1);
}

TEST(EbmlSize, FixedWidth) {
  // The shortest form of 126 is FE; the fixed width moves the length marker instead, giving 0x4000
  // | 126.
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeSizeWidth(x, 126, 2); })), "40 7E");
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeSizeWidth(x, 5, 4); })), "10 00 00 05");
  int r = 0;
  // In one byte 127 would be FF, the unknown-size marker, so the call fails rather than widen the
  // field.
  Encode([](mk_Context* x) { return mk_writeSizeWidth(x, 127, 1); }, &r);
  EXPECT_EQ(r, -1);
}

TEST(EbmlId, OneToFourBytes) {
  struct Case {
    uint32_t id;
    const char* hex;
  } cases[] = {
      {0xEC, "EC"}, {0x4286, "42 86"}, {0x2AD7B1, "2A D7 B1"}, {0x1A45DFA3, "1A 45 DF A3"}};
  // An ID already contains its length marker, so it is written as it stands and its highest
  // nonzero byte sets the width.
  for (const auto& c : cases)
    EXPECT_EQ(ToHex(Encode([&](mk_Context* x) { return mk_writeID(x, c.id); })), c.hex);
}

TEST(EbmlInt, Unsigned) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "42 86 81 00"},
      {255, "42 86 81 FF"},
      {256, "42 86 82 01 00"},
      {1ull << 32, "42 86 85 01 00 00 00 00"},
      {UINT64_MAX, "42 86 88 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    Bytes got = Encode([&](mk_Context* x) { return mk_writeUInt(x, 0x4286, c.v); });
    EXPECT_EQ(ToHex(got), c.hex) << c.v;
    // The 3 stands for the two ID bytes and one size byte. For 2^32 the payload is 5 bytes and the
    // element 8. Zero still takes one payload byte.
    EXPECT_EQ(mk_ebmlUIntSize(c.v) + 3, got.size()) << c.v;
  }
  // The width is a minimum: 0x1234 is padded with zeros to 4 bytes, but 2^40 below needs 6 and
  // gets them, so no high bytes are lost.
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeUIntWidth(x, 0x53AC, 0x1234, 4); })),
            "53 AC 84 00 00 12 34");
  EXPECT_EQ(
      ToHex(Encode([](mk_Context* x) { return mk_writeUIntWidth(x, 0x53AC, 1ull << 40, 4); })),
      "53 AC 86 01 00 00 00 00 00");
}

TEST(EbmlInt, Signed) {
  struct Case {
    int64_t v;
    const char* payload;
  } cases[] = {
      {0, "00"},
      {-1, "FF"},
      {127, "7F"},
      {128, "00 80"},
      {-128, "80"},
      {-129, "FF 7F"},
      {32767, "7F FF"},
      {-32769, "FF 7F FF"},
      {INT64_MIN, "80 00 00 00 00 00 00 00"},
      {INT64_MAX, "7F FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    // Payloads are the shortest two's complement form that keeps the sign. 128 needs 00 80,
    // because 80 alone reads as -128, and -129 needs FF 7F, because 7F alone reads as 127.
    Bytes got = Encode([&](mk_Context* x) { return mk_writeSInt(x, 0xFB, c.v); });
    Bytes payload = Hex(c.payload);
    // The 2 covers the one-byte ID and the one-byte size.
    ASSERT_EQ(got.size(), 2 + payload.size()) << c.v;
    EXPECT_EQ(got[1], 0x80 | payload.size()) << c.v;
    EXPECT_EQ(ToHex(Bytes(got.begin() + 2, got.end())), ToHex(payload)) << c.v;
    EXPECT_EQ(mk_ebmlSIntSize(c.v), payload.size()) << c.v;
  }
}

TEST(EbmlInt, SignedCodedValues) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "BF"},       {-1, "BE"},         {63, "FE"},
      {-63, "80"},     {64, "60 3F"},      {-8100, "40 5B"},
      {8191, "7F FE"}, {8192, "30 1F FF"}, {281474976710655ll, "03 FF FF FF FF FF FE"},
  };
  // The value is shifted by 2^(7n-1) - 1 and then coded like a size of n bytes. With n = 1, 0
  // becomes 63, hence BF. 64 would become 127, the reserved pattern, so it takes two bytes: 64 +
  // 8191 = 0x203F, with the marker 60 3F.
  for (const auto& c : cases)
    EXPECT_EQ(ToHex(Encode([&](mk_Context* x) { return mk_writeSSize(x, c.v); })), c.hex) << c.v;
  // Beyond 7 bytes the value cannot be written.
  for (int64_t v : std::initializer_list<int64_t>{281474976710656ll, -281474976710656ll, INT64_MIN,
                                                  INT64_MAX}) {
    int r = 0;
    // A refused value must leave the context untouched, so the result is checked for emptiness as
    // well as for -1.
    EXPECT_TRUE(Encode([&](mk_Context* x) { return mk_writeSSize(x, v); }, &r).empty()) << v;
    EXPECT_EQ(r, -1) << v;
  }
}

TEST(EbmlFloat, BigEndianSingle) {
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeFloat(x, 0x4489, 0.0f); })),
            "44 89 84 00 00 00 00");
  // The raw form writes just the four payload bytes, while mk_writeFloat puts the ID and size 84
  // in front.
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeFloatRaw(x, 1.0f); })), "3F 80 00 00");
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeFloatRaw(x, -2.5f); })), "C0 20 00 00");
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeFloat(x, 0xB5, 48000.0f); })),
            "B5 84 47 3B 80 00");
}

TEST(EbmlVoid, Totals) {
  struct Case {
    uint64_t payload;
    const char* head;
    size_t total;
  } cases[] = {
      {0, "EC 80", 2}, {17, "EC 91", 19}, {256, "EC 41 00", 259}, {4096, "EC 50 00", 4099}};
  for (const auto& c : cases) {
    // The argument counts payload only. For 256 the element is 1 ID byte, 2 size bytes and 256
    // zeros, 259 in all.
    Bytes got = Encode([&](mk_Context* x) { return mk_writeVoid(x, c.payload); });
    Bytes head = Hex(c.head);
    ASSERT_EQ(got.size(), c.total);
    // The size check above must stay first: it ensures that got is at least as long as head before
    // the two are compared.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin())) << c.payload;
    for (size_t i = head.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
  }
}

TEST(EbmlVoid, SpanFillsExactlyWhereAMinimalSizeCannot) {
  // 129 bytes: a 1-byte size holds at most 126 (128 in all), a 127 payload needs 2 (130 in all).
  for (uint64_t total :
       {2ull, 3ull, 127ull, 128ull, 129ull, 130ull, 4099ull, 16384ull, 16385ull, 16386ull}) {
    // Here the argument is the whole element, header included. 16386 is the second gap: two size
    // bytes reach 16385 at most, and a third leaves a payload of 16382, which must then be coded
    // wider than its shortest form.
    Bytes got = Encode([&](mk_Context* x) { return mk_writeVoidSpan(x, total); });
    ASSERT_EQ(got.size(), total);
    std::string s(got.begin(), got.end());
    mkvtest::Element e;
    // Reading the element back shows that header and payload together end exactly at the requested
    // total.
    ASSERT_TRUE(mkvtest::ReadElement(s, 0, &e)) << total;
    EXPECT_EQ(e.id, 0xECu);
    EXPECT_EQ(e.end(), total) << total;
  }
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeVoidSpan(x, 129); })).substr(0, 8),
            "EC 40 7E");
  int r = 0;
  // The ID and the shortest size take two bytes, so a span of one cannot be filled.
  Encode([](mk_Context* x) { return mk_writeVoidSpan(x, 1); }, &r);
  EXPECT_EQ(r, -1);
}

TEST(EbmlStrBin, EmptyAndPlain) {
  // Strings are stored without a terminating zero. An empty one is still written, as ID and size
  // 80.
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeStr(x, 0x4D80, ""); })), "4D 80 80");
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeStr(x, 0x86, "AB"); })), "86 82 41 42");
  const uint8_t b[3] = {1, 2, 3};
  EXPECT_EQ(ToHex(Encode([&](mk_Context* x) { return mk_writeBin(x, 0x63A2, b, 3); })),
            "63 A2 83 01 02 03");
  EXPECT_EQ(ToHex(Encode([](mk_Context* x) { return mk_writeBin(x, 0x63A2, nullptr, 0); })),
            "63 A2 80");
}

TEST(EbmlContext, GrowthDoublesFromSixteen) {
  mkvtest::BareWriter bw;
  mk_Context* c = mk_createContext(&bw.w, nullptr, 0);
  uint8_t buf[200] = {};
  ASSERT_EQ(mk_appendContextData(c, buf, 1), 0);
  EXPECT_EQ(c->capacity, 16u);
  // 17 bytes are needed, one more than the first buffer holds, so it doubles once.
  ASSERT_EQ(mk_appendContextData(c, buf, 16), 0);
  EXPECT_EQ(c->capacity, 32u);
  ASSERT_EQ(mk_appendContextData(c, buf, 100), 0);  // 117 needed: 64, then 128
  EXPECT_EQ(c->capacity, 128u);
  EXPECT_EQ(c->length, 117u);
  // Lengths are 32-bit: a request beyond that fails and leaves the buffer alone.
  EXPECT_EQ(mk_appendContextData(c, buf, 1ull << 32), -1);
  // The refusal has to come before any copying, since buf holds just 200 of the bytes asked for.
  EXPECT_EQ(c->length, 117u);
  EXPECT_EQ(c->capacity, 128u);
}

TEST(EbmlContext, CloseWritesHeaderIntoParentAndReportsPayloadOffset) {
  mkvtest::BareWriter bw;
  mk_Context* parent = mk_createContext(&bw.w, nullptr, 0);
  ASSERT_EQ(mk_writeID(parent, 0xEC), 0);  // one byte already in the parent
  mk_Context* child = mk_createContext(&bw.w, parent, 0x1549A966);
  ASSERT_EQ(mk_writeUInt(child, 0xD7, 1), 0);
  // Starting from 100 rather than 0 shows that closing adds to the caller's offset instead of
  // replacing it.
  uint64_t offset = 100;
  ASSERT_EQ(mk_closeContext(child, &offset), 0);
  EXPECT_EQ(offset, 100u + 1 + 5);  // start value + parent bytes before the payload
  // The child's size, 83 for its three bytes, is known only at closing, which is why the child is
  // buffered apart from its parent until then.
  EXPECT_EQ(ToHex(ContextBytes(parent)), "EC 15 49 A9 66 83 D7 81 01");

  // An empty element is still written; an ID 0 context passes its payload through bare.
  mk_Context* empty = mk_createContext(&bw.w, parent, 0x1C53BB6B);
  ASSERT_EQ(mk_closeContext(empty, nullptr), 0);
  mk_Context* bare = mk_createContext(&bw.w, parent, 0);
  ASSERT_EQ(mk_writeID(bare, 0xAB), 0);
  ASSERT_EQ(mk_closeContext(bare, nullptr), 0);
  EXPECT_EQ(ToHex(ContextBytes(parent)), "EC 15 49 A9 66 83 D7 81 01 1C 53 BB 6B 80 AB");
}

TEST(EbmlContext, UnknownSizeHeader) {
  mkvtest::BareWriter bw;
  mk_Context* root = mk_createContext(&bw.w, nullptr, 0);
  mk_Context* seg = mk_createContext(&bw.w, root, 0x18538067);
  ASSERT_EQ(mk_flushContextID(seg), 0);
  // Clearing the ID marks the header as written. The second flush and the close then add no other
  // header, and the later payload follows bare.
  EXPECT_EQ(seg->id, 0u);
  ASSERT_EQ(mk_flushContextID(seg), 0);  // second call writes nothing
  ASSERT_EQ(mk_writeID(seg, 0xEC), 0);
  ASSERT_EQ(mk_closeContext(seg, nullptr), 0);
  // Unknown size is written in its 8-byte form: 01 followed by seven FF bytes.
  EXPECT_EQ(ToHex(ContextBytes(root)), "18 53 80 67 01 FF FF FF FF FF FF FF EC");
}

TEST(EbmlContext, PoolReusesLastClosedEmptyWithCapacity) {
  mkvtest::BareWriter bw;
  mk_Context* parent = mk_createContext(&bw.w, nullptr, 0);
  mk_Context* a = mk_createContext(&bw.w, parent, 0xA0);
  mk_Context* b = mk_createContext(&bw.w, parent, 0xA1);
  Bytes big(5000, 7);
  // The large payload grows b's buffer, so that the kept capacity can be told from that of a fresh
  // context.
  ASSERT_EQ(mk_appendContextData(b, big.data(), big.size()), 0);
  uint32_t cap = b->capacity;
  ASSERT_EQ(mk_closeContext(a, nullptr), 0);
  ASSERT_EQ(mk_closeContext(b, nullptr), 0);
  EXPECT_EQ(bw.w.freeContexts, b);  // last closed on top
  mk_Context* again = mk_createContext(&bw.w, parent, 0xEC);
  // The pool is last in, first out: b comes back with its length reset and its buffer kept, and a
  // moves to the top of the pool.
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->length, 0u);
  EXPECT_EQ(again->capacity, cap);
  EXPECT_EQ(again->id, 0xECu);
  EXPECT_EQ(bw.w.freeContexts, a);
  EXPECT_EQ(bw.w.liveContexts, again);  // new ones go to the head of the live list
}

TEST(EbmlContext, LiveListUnlinksAnyMember) {
  mkvtest::BareWriter bw;
  mk_Context* p = mk_createContext(&bw.w, nullptr, 0);
  mk_Context* a = mk_createContext(&bw.w, p, 0xA0);
  mk_Context* b = mk_createContext(&bw.w, p, 0xA1);
  mk_Context* c = mk_createContext(&bw.w, p, 0xA2);
  // The newest context is at the head, so the list runs c, b, a, p. This close unlinks from the
  // middle; those of c and then a unlink from the head.
  ASSERT_EQ(mk_closeContext(b, nullptr), 0);
  std::vector<mk_Context*> live;
  for (mk_Context* x = bw.w.liveContexts; x; x = x->next) live.push_back(x);
  EXPECT_EQ(live, (std::vector<mk_Context*>{c, a, p}));
  ASSERT_EQ(mk_closeContext(c, nullptr), 0);
  ASSERT_EQ(mk_closeContext(a, nullptr), 0);
  EXPECT_EQ(bw.w.liveContexts, p);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(ToHex(ContextBytes(p)), "A1 80 A2 80 A0 80");  // in closing order
  // This empties both lists, the live p as well as the pooled a, b and c, so none of the four
  // pointers may be used afterwards.
  mk_destroyContexts(&bw.w);
  EXPECT_EQ(bw.w.liveContexts, nullptr);
  EXPECT_EQ(bw.w.freeContexts, nullptr);
}

// Gives each test a writer on a real temporary file. The root context has no parent, so flushing
// it writes to the file and moves the writer's position.
class EbmlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("mkv-ebml");
    path_ = dir_ + "/out.bin";
    bw_.w.file = std::fopen(path_.c_str(), "w+b");
    ASSERT_NE(bw_.w.file, nullptr);
    std::setbuf(bw_.w.file, nullptr);  // as the writer sets its output
    bw_.w.seekable = 1;
    root_ = mk_createContext(&bw_.w, nullptr, 0);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, so the file may be null here.
    if (bw_.w.file) std::fclose(bw_.w.file);
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Contents() {
    std::fflush(bw_.w.file);
    std::string s;
    twtest::ReadFile(path_, &s);
    return s;
  }
  std::string dir_, path_;
  mkvtest::BareWriter bw_;
  mk_Context* root_ = nullptr;
};

TEST_F(EbmlFile, RootFlushWritesAndAdvances) {
  mk_Context* child = mk_createContext(&bw_.w, root_, 0xA3);
  ASSERT_EQ(mk_writeID(child, 0xBB), 0);
  ASSERT_EQ(mk_closeContext(child, nullptr), 0);
  EXPECT_EQ(bw_.w.position, 0u);  // still in memory
  // Closing the child merely moved its three bytes into the root's buffer; this flush is what puts
  // them in the file.
  ASSERT_EQ(mk_flushContextData(root_), 0);
  EXPECT_EQ(root_->length, 0u);
  EXPECT_EQ(bw_.w.position, 3u);
  EXPECT_EQ(bw_.w.endPosition, 3u);
  ASSERT_EQ(mk_flushContextData(root_), 0);  // nothing pending: nothing happens
  EXPECT_EQ(bw_.w.position, 3u);
  EXPECT_EQ(ToHex(Contents(), 0, 3), "A3 81 BB");
}

TEST_F(EbmlFile, SeekBackKeepsEndPosition) {
  ASSERT_EQ(mk_writeVoid(root_, 8), 0);
  ASSERT_EQ(mk_flushContextData(root_), 0);
  EXPECT_EQ(bw_.w.endPosition, 10u);
  // Offset 2 is just behind the header EC 88, at the first payload byte.
  ASSERT_EQ(mk_seekFile(&bw_.w, 2), 0);
  EXPECT_EQ(bw_.w.position, 2u);
  ASSERT_EQ(mk_writeID(root_, 0x4286), 0);
  ASSERT_EQ(mk_flushContextData(root_), 0);
  EXPECT_EQ(bw_.w.position, 4u);
  // The end is a high-water mark: overwriting bytes 2 and 3 moves the position to 4 but leaves the
  // end at 10.
  EXPECT_EQ(bw_.w.endPosition, 10u);
  std::string f = Contents();
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(ToHex(f, 0, 5), "EC 88 42 86 00");
}

TEST_F(EbmlFile, OffsetsBeyondFourGiB) {
  // A sparse file: seeking past 4 GiB and writing keeps full 64-bit positions.
  const uint64_t far = (5ull << 30) + 123;
  ASSERT_EQ(mk_seekFile(&bw_.w, far), 0);
  EXPECT_EQ(bw_.w.position, far);
  // Seeking past the end already raises the end position, before anything is written there. In 32
  // bits this offset would wrap to 1073741947.
  EXPECT_EQ(bw_.w.endPosition, far);
  ASSERT_EQ(mk_writeID(root_, 0x1A45DFA3), 0);
  ASSERT_EQ(mk_flushContextData(root_), 0);
  EXPECT_EQ(bw_.w.position, far + 4);
  EXPECT_EQ(bw_.w.endPosition, far + 4);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), far + 4);
  ASSERT_EQ(mk_seekFile(&bw_.w, 0), 0);
  // Seeking back does not lower the end position.
  EXPECT_EQ(bw_.w.endPosition, far + 4);
  ftruncate(fileno(bw_.w.file), 0);  // free the sparse file at once
}

TEST_F(EbmlFile, FailedWriteKeepsStateAndIsRecorded) {
  std::fclose(bw_.w.file);
  // SetUp has already created the file, so opening it for reading succeeds and the failure comes
  // from the write itself.
  bw_.w.file = std::fopen(path_.c_str(), "rb");  // writes fail on a read-only stream
  ASSERT_NE(bw_.w.file, nullptr);
  ASSERT_EQ(mk_writeVoid(root_, 3), 0);
  // Capturing has to start before the flush, which reports the system's error text on stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(mk_flushContextData(root_), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The 5 bytes, 2 of header and 3 of payload, stay pending and neither position moves, so the
  // state does not claim bytes that never reached the file.
  EXPECT_EQ(root_->length, 5u);
  EXPECT_EQ(bw_.w.position, 0u);
  EXPECT_EQ(bw_.w.endPosition, 0u);
  EXPECT_EQ(bw_.w.writeFailed, 1);
  EXPECT_NE(err.find("Bad file descriptor"), std::string::npos) << err;
}

}  // namespace

// The ring of frames shared by the producer and the encoder process: across a
// fork, through the message loop, and at its bounds.
#include "capture/zmbv_mkv/frame_ring.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/zmbv_mkv/message_loop.h"

namespace {

// The bytes of frame k (of n bytes): they differ from frame to frame and within a frame.
void Fill(unsigned char* p, size_t n, uint32_t k) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>((i * 131 + k * 7919) >> 3);
}

bool Same(const unsigned char* p, size_t n, uint32_t k) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<unsigned char>((i * 131 + k * 7919) >> 3)) return false;
  return true;
}

// A producer writes frames of random sizes into a small ring and names them on a pipe; a
// forked reader that is slower now and then checks every byte and releases them. The ring
// fills, wraps and empties many times; every frame arrives whole and in order.
TEST(FrameRing, FramesCrossAForkWholeAndInOrder) {
  auto ring = FrameRing::Create(64 << 10);
  ASSERT_TRUE(ring);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  constexpr uint32_t kFrames = 400;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(p[1]);
    int bad = 0;
    for (uint32_t k = 0; k < kFrames; ++k) {
      uint64_t msg[2];
      if (read(p[0], msg, sizeof msg) != ssize_t(sizeof msg)) _exit(3);
      const unsigned char* f = ring->Frame(msg[0], size_t(msg[1]));
      if (!f || !Same(f, size_t(msg[1]), k)) ++bad;
      if (k % 50 == 0) usleep(20000);  // the producer finds the ring full
      ring->Release(msg[0] + msg[1]);
    }
    _exit(bad == 0 ? 0 : 4);
  }
  close(p[0]);
  std::mt19937 rng(31);
  uint64_t last_end = 0;
  bool restarted = false;
  for (uint32_t k = 0; k < kFrames; ++k) {
    const size_t n = 1 + rng() % (ring->Capacity() / 2);
    uint64_t at = 0;
    ASSERT_TRUE(ring->Reserve(n, &at, [] { return true; }));
    ASSERT_GE(at, last_end) << "positions only grow";
    ASSERT_LE(at % ring->Capacity() + n, ring->Capacity()) << "a frame never crosses the end";
    restarted |= at > last_end && at % ring->Capacity() == 0;
    Fill(ring->At(at), n, k);
    ring->Publish(at, n);
    last_end = at + n;
    const uint64_t msg[2] = {at, n};
    ASSERT_EQ(write(p[1], msg, sizeof msg), ssize_t(sizeof msg));
  }
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: message lost, 4: a frame arrived wrong";
  EXPECT_TRUE(restarted);
}

// The reader sees only what was published and not yet released, never a frame that would
// cross the end; a full ring whose reader is gone ends the producer's wait with false; an
// empty ring starts over at its beginning.
TEST(FrameRing, BoundsOfWhatEachSideSees) {
  auto ring = FrameRing::Create(4096);
  ASSERT_TRUE(ring);
  const size_t cap = ring->Capacity();
  EXPECT_FALSE(ring->Fits(0));
  EXPECT_FALSE(ring->Fits(cap / 2 + 1));
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(ring->Reserve(cap / 2, &a, [] { return true; }));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(ring->Frame(a, cap / 2), nullptr) << "not published yet";
  ring->Publish(a, cap / 2);
  EXPECT_NE(ring->Frame(a, cap / 2), nullptr);
  EXPECT_EQ(ring->Frame(a, cap / 2 + 1), nullptr) << "more than was published";
  EXPECT_EQ(ring->Frame(cap - 10, 20), nullptr) << "across the end";
  ASSERT_TRUE(ring->Reserve(cap / 2, &b, [] { return true; }));
  EXPECT_EQ(b, cap / 2);
  ring->Publish(b, cap / 2);
  // Full: the next frame waits; a reader found gone ends the wait.
  int asked = 0;
  uint64_t c = 0;
  EXPECT_FALSE(ring->Reserve(16, &c, [&] { return ++asked < 3; }));
  EXPECT_EQ(asked, 3);
  ring->Release(a + cap / 2);
  EXPECT_EQ(ring->Frame(a, cap / 2), nullptr) << "released";
  ring->Release(b + cap / 2);
  ASSERT_TRUE(ring->Reserve(16, &c, [] { return true; }));
  EXPECT_EQ(c, cap) << "an empty ring starts over at its beginning";
  ring->Publish(c, 16);
  // The end of the last lap, skipped by the restart, is free: frames up to the ring's size
  // fit behind the one the reader still holds, without waiting.
  const auto never = [] { return false; };
  uint64_t d = 0, e = 0;
  ASSERT_TRUE(ring->Reserve(cap / 2, &d, never)) << "after a restart, the ring is not full";
  EXPECT_EQ(d, cap + 16);
  ring->Publish(d, cap / 2);
  EXPECT_FALSE(ring->Reserve(cap / 2, &e, never)) << "this one would cross the end";
  ASSERT_TRUE(ring->Reserve(cap / 2 - 16, &e, never));
  EXPECT_EQ(e, cap + 16 + cap / 2);
  ring->Publish(e, cap / 2 - 16);
  EXPECT_FALSE(ring->Reserve(1, &e, never)) << "full to the byte";
}

// Records what the loop hands over.
class Recorder : public MessageHandler {
 public:
  void OnVideo(uint32_t w, uint32_t h, uint32_t, uint32_t bpp, const unsigned char* d) override {
    frames.emplace_back(d, d + size_t(w) * h * ((bpp + 7) / 8));
  }
  void OnAudio(uint32_t, uint32_t, uint32_t, uint32_t, const unsigned char*) override {}
  std::vector<std::vector<unsigned char>> frames;
};

std::string RingMessage(uint32_t w, uint32_t h, uint32_t bpp, uint64_t at) {
  std::string s = "R";
  const uint32_t f[4] = {w, h, 419430400, bpp};
  s.append(reinterpret_cast<const char*>(f), sizeof f);
  s.append(reinterpret_cast<const char*>(&at), sizeof at);
  return s;
}

// A message naming a frame in the ring hands the handler the ring's bytes and releases
// them; a position the ring does not hold, or no ring at all, ends the stream there.
TEST(FrameRing, MessageLoopTakesFramesFromTheRing) {
  auto ring = FrameRing::Create(1 << 16);
  ASSERT_TRUE(ring);
  uint64_t at = 0;
  ASSERT_TRUE(ring->Reserve(4 * 3 * 2, &at, [] { return true; }));
  Fill(ring->At(at), 24, 5);
  ring->Publish(at, 24);
  const std::string stream = RingMessage(4, 3, 16, at) + RingMessage(4, 3, 16, at) + "Q";
  {
    Recorder rec;
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RunMessageLoop(rec, src, ring.get())) << "the second names a released frame";
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_TRUE(Same(rec.frames[0].data(), 24, 5));
    EXPECT_NE(err.find("not in the shared ring"), std::string::npos) << err;
    uint64_t next = 0;
    ASSERT_TRUE(ring->Reserve(8, &next, [] { return false; })) << "the frame was released";
  }
  {
    Recorder rec;
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RunMessageLoop(rec, src));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.frames.empty());
  }
}

std::string RepeatMessage(uint32_t count) {
  std::string s = "D";
  const uint32_t f[4] = {count, 0, 0, 0};
  s.append(reinterpret_cast<const char*>(f), sizeof f);
  return s;
}

// A repeat message hands the latest frame on again: a pipe frame always, a ring frame when
// the loop keeps a copy of it (the ring's place is released before the frame is handled
// either way); before any frame, or behind a ring frame not kept, it hands nothing on.
TEST(FrameRing, RepeatMessageHandsTheLatestFrameAgain) {
  auto ring = FrameRing::Create(1 << 16);
  ASSERT_TRUE(ring);
  std::string pipe_frame = "V";
  const uint32_t f[4] = {4, 3, 419430400, 16};
  pipe_frame.append(reinterpret_cast<const char*>(f), sizeof f);
  pipe_frame.append(24, '\x07');
  const struct {
    const char* label;
    bool through_ring, keep;
    size_t frames;  // handed on: the frame, then two repeats when they can be made
  } cases[] = {
      {"pipe frame", false, false, 3},
      {"ring frame kept", true, true, 3},
      {"ring frame not kept", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stream = RepeatMessage(1);  // nothing to repeat yet
    uint64_t at = 0;
    if (c.through_ring) {
      ASSERT_TRUE(ring->Reserve(24, &at, [] { return true; }));
      Fill(ring->At(at), 24, 9);
      ring->Publish(at, 24);
      stream += RingMessage(4, 3, 16, at);
    } else {
      stream += pipe_frame;
    }
    stream += RepeatMessage(2) + "Q";
    Recorder rec;
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(RunMessageLoop(rec, src, ring.get(), c.keep));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rec.frames.size(), c.frames) << err;
    for (const auto& frame : rec.frames) EXPECT_EQ(frame, rec.frames[0]);
    if (c.through_ring) {
      EXPECT_TRUE(Same(rec.frames[0].data(), 24, 9));
      uint64_t next = 0;
      ASSERT_TRUE(ring->Reserve(8, &next, [] { return false; })) << "the frame was released";
      ring->Publish(next, 8);
      ring->Release(next + 8);
    }
    EXPECT_NE(err.find("a repeat with no frame kept to repeat is dropped"), std::string::npos);
  }
}

}  // namespace

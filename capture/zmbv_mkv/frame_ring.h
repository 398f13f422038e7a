// FrameRing: video frames passed from the producer to the encoder process
// through memory the two share, instead of being copied through both pipes
// and slackwell. The pipe still carries every message, in order (a video
// message then names the frame's place in the ring instead of carrying it),
// so the encoder process sees what it always saw: a frame whose message was
// never sent (the producer died while copying it) is not there. The ring holds
// what slackwell would have held, up to the same bound: the producer waits
// while it is full, as it waited on a full pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class FrameRing {
 public:
  // A ring of `capacity` bytes (rounded up to whole pages) in memory shared with the
  // processes forked after it; null when the memory cannot be mapped.
  static std::unique_ptr<FrameRing> Create(size_t capacity);
  // Unmaps the ring in this process.
  ~FrameRing();
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // Bytes the ring holds at most.
  size_t Capacity() const { return capacity_; }
  // True when a frame of n bytes may go through the ring (at most half of it, so that the
  // place it takes never waits for more than half the ring to empty).
  bool Fits(size_t n) const { return n > 0 && n <= capacity_ / 2; }
  // Keeps the ring out of processes that the caller forks from now on (the host's own
  // children), so that none of them holds or touches it.
  void KeepFromLaterChildren();

  // Producer: reserves n contiguous bytes (Fits(n)) and returns their position, waiting
  // while the ring is too full; `reader_alive` is asked every few milliseconds while it
  // waits, and a false answer ends the wait with false. Positions only grow; a frame that
  // would cross the ring's end starts at its beginning, and so does every frame given to
  // an empty ring (the memory in use stays near the largest backlog).
  bool Reserve(size_t n, uint64_t* position, const std::function<bool()>& reader_alive);
  // Producer: where the bytes reserved at `position` go.
  unsigned char* At(uint64_t position) { return data_ + position % capacity_; }
  // Producer: the n bytes at `position` are written (the message naming them may go out).
  void Publish(uint64_t position, size_t n);

  // Encoder process: the n bytes of the frame at `position`, or null when the producer has
  // published no such frame (a position behind what was released, beyond what was
  // published, or one that would cross the ring's end).
  const unsigned char* Frame(uint64_t position, size_t n) const;
  // Encoder process: every frame ending at or before `end` is done with; wakes the producer.
  void Release(uint64_t end);
  // Encoder process: the end of the last frame the producer has published; the bytes from
  // the end of a frame being read to here are the frames waiting behind it.
  uint64_t Published() const { return shared_->published.load(std::memory_order_acquire); }

 private:
  struct Shared {
    std::atomic<uint64_t> published{0};  // end of the last frame written
    std::atomic<uint64_t> released{0};   // end of the last frame the reader is done with
    std::atomic<uint32_t> wakes{0};      // counted up by every Release (a futex word)
  };
  FrameRing(void* map, size_t map_size, size_t capacity);

  void* map_;
  size_t map_size_;
  size_t capacity_;
  Shared* shared_;
  unsigned char* data_;
  uint64_t next_ = 0;  // producer: where the next frame may start
  // Producer: start and end of the frames published and not yet seen released, oldest first.
  std::deque<std::pair<uint64_t, uint64_t>> pending_;
};

// FrameRing: shared memory, positions and the producer's wait.
#include "capture/zmbv_mkv/frame_ring.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <new>

namespace {

// How long the producer sleeps on a full ring before asking whether the reader is alive.
constexpr long kWaitNanoseconds = 20 * 1000 * 1000;

// The first multiple of m at or after v.
uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

}  // namespace

std::unique_ptr<FrameRing> FrameRing::Create(size_t capacity) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const size_t page = page_size > 0 ? size_t(page_size) : 4096;
  if (capacity == 0 || capacity > (size_t(1) << 40)) return nullptr;
  capacity = RoundUp(capacity, page);
  // The counters take the first page, the frames the rest. Pages are given only as
  // they are first touched, so a ring that never fills costs what it holds.
  const size_t map_size = page + capacity;
  void* map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::unique_ptr<FrameRing>(new FrameRing(map, map_size, capacity));
}

FrameRing::FrameRing(void* map, size_t map_size, size_t capacity)
    : map_(map),
      map_size_(map_size),
      capacity_(capacity),
      shared_(new (map) Shared),
      data_(static_cast<unsigned char*>(map) + (map_size - capacity)) {}

FrameRing::~FrameRing() { munmap(map_, map_size_); }

void FrameRing::KeepFromLaterChildren() { madvise(map_, map_size_, MADV_DONTFORK); }

bool FrameRing::Reserve(size_t n, uint64_t* position, const std::function<bool()>& reader_alive) {
  if (!Fits(n)) return false;
  for (;;) {
    const uint32_t wakes = shared_->wakes.load(std::memory_order_acquire);
    const uint64_t released = shared_->released.load(std::memory_order_acquire);
    while (!pending_.empty() && pending_.front().second <= released) pending_.pop_front();
    // An empty ring starts over at its beginning.
    if (pending_.empty()) {
      *position = RoundUp(next_, capacity_);
      return true;
    }
    // A frame never crosses the ring's end. The bytes in use run from the oldest frame the
    // reader still holds (what lies before it, a skipped end of the ring included, is free)
    // to the last one published.
    uint64_t start = next_;
    if (start % capacity_ + n > capacity_) start = RoundUp(start, capacity_);
    if (start + n - pending_.front().first <= capacity_) {
      *position = start;
      return true;
    }
    const struct timespec wait = {0, kWaitNanoseconds};
    syscall(SYS_futex, &shared_->wakes, FUTEX_WAIT, wakes, &wait, nullptr, 0);
    if (!reader_alive()) return false;
  }
}

void FrameRing::Publish(uint64_t position, size_t n) {
  next_ = position + n;
  pending_.emplace_back(position, next_);
  shared_->published.store(next_, std::memory_order_release);
}

const unsigned char* FrameRing::Frame(uint64_t position, size_t n) const {
  if (n == 0 || n > capacity_ || position % capacity_ + n > capacity_) return nullptr;
  if (position < shared_->released.load(std::memory_order_relaxed)) return nullptr;
  if (position + n > shared_->published.load(std::memory_order_acquire)) return nullptr;
  return data_ + position % capacity_;
}

void FrameRing::Release(uint64_t end) {
  shared_->released.store(end, std::memory_order_release);
  shared_->wakes.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &shared_->wakes, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

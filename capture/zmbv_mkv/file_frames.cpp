// InputFileFrames: frames mapped from the input file, and the fault handler that keeps a cut
// input from ending the process.
#include "capture/zmbv_mkv/file_frames.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// The mappings a fault may hit: the frame being read, and the next one mapped ahead (zero
// where none), and whether a fault hit one. Atomics, because the fault may happen on any thread
// that reads the frame (the workers), and the helper sets the second range.
std::atomic<uintptr_t> mapped_begin[2] = {0, 0};
std::atomic<uintptr_t> mapped_end[2] = {0, 0};
std::atomic<bool> pages_lost{false};

bool InMapping(uintptr_t at) {
  for (int i = 0; i < 2; ++i)
    if (at >= mapped_begin[i].load() && at < mapped_end[i].load()) return true;
  return false;
}
struct sigaction previous_bus;
uintptr_t page_mask = 0;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  // Only a fault the kernel raised (si_code > 0) has an address; a SIGBUS sent by kill() is
  // what it always was.
  if (info->si_code > 0 && InMapping(at)) {
    // The file no longer holds this page: a page of zeros takes its place, and the reading
    // instruction runs again on it. mmap is safe here (a system call, nothing more).
    void* page = reinterpret_cast<void*>(at & page_mask);
    if (mmap(page, page_mask ? ~page_mask + 1 : 4096, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      pages_lost.store(true);
      return;
    }
  }
  // Any other bus error is what it always was.
  if (previous_bus.sa_flags & SA_SIGINFO) {
    if (previous_bus.sa_sigaction) return previous_bus.sa_sigaction(sig, info, context);
  } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
    return previous_bus.sa_handler(sig);
  }
  // At its default the signal ends the process as it would have: raised again at once (the
  // handler does not hold it back), for a sent signal, which would not repeat as a fault does.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallBusHandler(size_t page) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  page_mask = ~uintptr_t(page - 1);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous_bus);
}

// A test's hook: with TARNWICK_TEST_CUT_INPUT=B@INODE:DEVICE the input is cut to its first B
// bytes once the frame holding byte B is mapped, before it is read (with "B:before@INODE:DEVICE",
// before the frame is looked at), so that the cut lands at the same place on every run, however
// far ahead the producer is. It acts only on the input with that inode on that device (st_ino,
// st_dev), the file the test made: a variable left set in a shell, or inherited, never cuts
// anyone's recording.
struct TestCut {
  long long at = -1;
  bool before = false;
  unsigned long long inode = 0, device = 0;
};
TestCut& CutHook() {
  static TestCut cut = [] {
    TestCut c;
    const char* v = std::getenv("TARNWICK_TEST_CUT_INPUT");
    const char* at = v ? std::strchr(v, '@') : nullptr;
    char* end = nullptr;
    const unsigned long long inode = at ? std::strtoull(at + 1, &end, 10) : 0;
    if (v && *v && at && end && end != at + 1 && *end == ':' && end[1]) {
      c.at = std::atoll(v);
      c.before = std::strstr(v, ":before") != nullptr;
      c.inode = inode;
      c.device = std::strtoull(end + 1, nullptr, 10);
    }
    return c;
  }();
  return cut;
}

// Cuts the input open at `fd` as the hook asks, when the frame at `offset` (n bytes) holds the
// byte it names and `before` is the moment it names; once.
void TestCutAt(int fd, uint64_t offset, size_t n, bool before) {
  TestCut& c = CutHook();
  if (c.at < 0 || c.before != before || uint64_t(c.at) < offset || uint64_t(c.at) >= offset + n)
    return;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_ino) != c.inode ||
      static_cast<unsigned long long>(st.st_dev) != c.device)
    return;
  // Through a descriptor of its own, as another program would cut it.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (truncate(path, off_t(c.at)) != 0) std::perror("tarnwick: test cut");
  c.at = -1;
}

}  // namespace

InputFileFrames::InputFileFrames(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  const long p = sysconf(_SC_PAGESIZE);
  page_ = p > 0 ? size_t(p) : 4096;
  InstallBusHandler(page_);
  helper_ = std::thread([this] { Help(); });
}

InputFileFrames::~InputFileFrames() {
  Done();
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  helper_.join();
  if (ahead_.base) Unmap(ahead_);
  for (const Mapping& m : to_unmap_) Unmap(m);
  mapped_begin[1].store(0);
  mapped_end[1].store(0);
}

InputFileFrames::Mapping InputFileFrames::MapNow(uint64_t offset, size_t n) const {
  Mapping m;
  const uint64_t start = offset / page_ * page_;
  m.lead = size_t(offset - start);
  m.bytes = m.lead + n;
  m.offset = offset;
  m.n = n;
  // Populated in one call (a file not in the page cache is read here, as a read would read
  // it): faulting the pages in one by one would cost more than the copy this replaces.
  void* base = mmap(nullptr, m.bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, off_t(start));
  m.base = base == MAP_FAILED ? nullptr : base;
  return m;
}

void InputFileFrames::Unmap(const Mapping& m) { munmap(m.base, m.bytes); }

void InputFileFrames::Help() {
  // Maps the frame after the one being read while it is encoded, and unmaps finished ones, so
  // that the encoding thread waits for neither.
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || want_n_ != 0 || !to_unmap_.empty(); });
    if (quit_) return;
    std::vector<Mapping> done;
    done.swap(to_unmap_);
    const uint64_t offset = want_offset_;
    const size_t n = want_n_;
    want_n_ = 0;
    lock.unlock();
    for (const Mapping& m : done) Unmap(m);
    Mapping m;
    if (n != 0) m = MapNow(offset, n);
    if (m.base) {
      mapped_begin[1].store(reinterpret_cast<uintptr_t>(m.base));
      mapped_end[1].store(reinterpret_cast<uintptr_t>(m.base) + m.bytes);
    }
    lock.lock();
    if (n != 0) {
      ahead_ = m;
      busy_ = false;
      ready_.notify_all();
    }
  }
}

void InputFileFrames::SayCut(uint64_t offset) {
  struct stat st;
  const uint64_t size = fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  if (size > offset) {
    std::fprintf(stderr,
                 "tarnwick: %s: the input was cut while it was encoded, %llu bytes into its frame "
                 "at byte %llu: the rest of that frame is black, and the recording ends with it\n",
                 name_.c_str(), static_cast<unsigned long long>(size - offset),
                 static_cast<unsigned long long>(offset));
  } else {
    std::fprintf(stderr,
                 "tarnwick: %s: the input was cut while it was encoded, before its frame at byte "
                 "%llu: the recording ends before that frame\n",
                 name_.c_str(), static_cast<unsigned long long>(offset));
  }
}

const unsigned char* InputFileFrames::Map(uint64_t offset, size_t n) {
  Done();
  // The frame mapped ahead, once the helper has it.
  Mapping ahead;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !busy_; });
    ahead = ahead_;
    ahead_ = Mapping();
  }
  mapped_begin[1].store(0);
  mapped_end[1].store(0);
  const bool ahead_fits = ahead.base && ahead.offset == offset && ahead.n == n;
  if (ahead.base && !ahead_fits) Unmap(ahead);
  auto drop_ahead = [&] {
    if (ahead_fits) Unmap(ahead);
  };
  if (cut_) return drop_ahead(), nullptr;
  TestCutAt(fd_, offset, n, true);
  struct stat st;
  if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) <= offset) {
    // Nothing of the frame is left: the input ends before it.
    cut_ = true;
    SayCut(offset);
    return drop_ahead(), nullptr;
  }
  // What is left of a frame the file holds only in part is read, the rest is black: as a
  // read of an input that ends inside a frame gives it.
  if (uint64_t(st.st_size) < offset + n) return drop_ahead(), ReadCopy(offset, n);
  map_ = ahead_fits ? ahead : MapNow(offset, n);
  if (!map_.base) return ReadCopy(offset, n);
  pages_lost.store(false);
  mapped_begin[0].store(reinterpret_cast<uintptr_t>(map_.base));
  mapped_end[0].store(reinterpret_cast<uintptr_t>(map_.base) + map_.bytes);
  TestCutAt(fd_, offset, n, false);
  // Raw frames follow each other: the next is most likely the one after this in the file.
  if (uint64_t(st.st_size) >= offset + 2 * uint64_t(n)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      want_offset_ = offset + n;
      want_n_ = n;
      busy_ = true;  // until the helper has it: the next Map waits for it
    }
    wake_.notify_all();
  }
  return static_cast<const unsigned char*>(map_.base) + map_.lead;
}

const unsigned char* InputFileFrames::ReadCopy(uint64_t offset, size_t n) {
  copy_.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd_, copy_.data() + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got < n) {
    std::memset(copy_.data() + got, 0, n - got);
    cut_ = true;
    SayCut(offset);
  }
  return copy_.data();
}

void InputFileFrames::Done() {
  if (!map_.base) return;
  mapped_begin[0].store(0);
  mapped_end[0].store(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    to_unmap_.push_back(map_);
  }
  wake_.notify_all();
  if (pages_lost.exchange(false) && !cut_) {
    cut_ = true;
    SayCut(map_.offset);
  }
  map_ = Mapping();
}

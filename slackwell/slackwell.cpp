// slackwell: copies standard input to standard output through a large buffer
// that grows as needed, so the writer on its input can run ahead of a slow
// reader on its output.
//
// Usage: slackwell [SIZE]
//   SIZE (a number such as "2e5") is the most the buffer may hold, in KiB;
//   2e5 KiB is about 195 MiB. When the buffer is full, slackwell stops reading
//   until the reader catches up. Default: 2e5.
//
// Every byte is passed on in order. At the end of the input slackwell writes
// out what it holds and exits 0; if its output is closed it exits 1.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // splice
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr size_t kChunk = 1 << 20;  // buffer grows and shrinks by whole chunks
// Emptied chunks kept for reuse: refilling a kept chunk costs no page faults,
// and the buffer still shrinks back to this much when the reader catches up.
constexpr size_t kSpareChunks = 16;

struct Chunk {
  std::unique_ptr<char[]> data{new char[kChunk]};
  size_t begin = 0;  // first byte not yet written out
  size_t end = 0;    // one past the last byte read in
};

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  double kib = 2e5;
  if (argc > 1) {
    char* end = nullptr;
    kib = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != 0 || !(kib >= 1)) {
      std::fprintf(stderr, "usage: slackwell [SIZE in KiB, e.g. 2e5]\n");
      return 2;
    }
  }
  const double limit_bytes = kib * 1024.0;
  const size_t max_chunks = limit_bytes / kChunk < 1 ? 1 : size_t(limit_bytes / kChunk);

  signal(SIGPIPE, SIG_IGN);
  SetNonBlocking(0);
  SetNonBlocking(1);

  std::deque<Chunk> chunks;
  std::vector<Chunk> spare;  // emptied chunks kept to avoid allocation churn
  size_t held = 0;
  bool input_open = true;
  // While nothing is held, bytes go from input to output with splice (the
  // kernel moves pipe pages instead of copying them twice through the buffer);
  // off for good once splice reports it cannot serve these descriptors.
  bool try_splice = true;

  for (;;) {
    const bool have_data = held > 0;
    const bool room = chunks.size() < max_chunks || (!chunks.empty() && chunks.back().end < kChunk);
    if (!input_open && !have_data) break;

    struct pollfd p[2];
    int count = 0;
    int in_index = -1, out_index = -1;
    if (input_open && room) {
      p[count] = {0, POLLIN, 0};
      in_index = count++;
    }
    if (have_data) {
      p[count] = {1, POLLOUT, 0};
      out_index = count++;
    }
    if (poll(p, nfds_t(count), -1) < 0) {
      if (errno == EINTR) continue;
      perror("slackwell: poll");
      return 1;
    }

    if (in_index >= 0 && (p[in_index].revents & (POLLIN | POLLHUP | POLLERR)) && held == 0 &&
        try_splice) {
      ssize_t r = splice(0, nullptr, 1, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) continue;
      if (r == 0) {
        input_open = false;
        continue;
      }
      if (errno == EPIPE) return 1;
      // EAGAIN: the output is full (or the input empty), so buffer instead.
      if (errno != EAGAIN && errno != EINTR) try_splice = false;
    }

    if (in_index >= 0 && (p[in_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (chunks.empty() || chunks.back().end == kChunk) {
        if (!spare.empty()) {
          chunks.push_back(std::move(spare.back()));
          spare.pop_back();
          chunks.back().begin = chunks.back().end = 0;
        } else {
          chunks.emplace_back();
        }
      }
      Chunk& c = chunks.back();
      ssize_t r = read(0, c.data.get() + c.end, kChunk - c.end);
      if (r > 0) {
        c.end += size_t(r);
        held += size_t(r);
      } else if (r == 0) {
        input_open = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        perror("slackwell: read");
        input_open = false;
      }
    }

    if (out_index >= 0 && (p[out_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
      Chunk& c = chunks.front();
      ssize_t w = write(1, c.data.get() + c.begin, c.end - c.begin);
      if (w > 0) {
        c.begin += size_t(w);
        held -= size_t(w);
        if (c.begin == c.end && (c.end == kChunk || chunks.size() > 1)) {
          if (spare.size() < kSpareChunks) spare.push_back(std::move(c));
          chunks.pop_front();
        } else if (c.begin == c.end) {
          c.begin = c.end = 0;  // the only chunk: reuse it from the start
        }
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno != EPIPE) perror("slackwell: write");
        return 1;
      }
    }
  }
  return 0;
}

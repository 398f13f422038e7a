// The floor effort 0 is measured against: one core reading a raw clip, taking the XOR of each
// frame with the one before (key frames as they are) and deflating it with ISA-L's igzip at
// level 1 as one continuing zlib stream, a sync flush per frame and a new stream at each key
// frame (where the encoder process puts them). No motion search, no container, no output
// file: what is left of effort 0 when everything but its deflate is taken away.
//
// Prints the wall seconds of the whole run (reading the file included, as the encoder reads
// it), the CPU seconds of the XOR and deflate alone, and the deflated bytes.
//
// Usage: xor_isal_bench RAW WIDTH HEIGHT BPP [FRAMES]
//   BPP 8, 15, 16, 24 or 32; FRAMES defaults to all of the file.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define BENCH_HAVE_ISAL 1
#endif

namespace {

double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The encoder process's key frames at its default interval.
bool KeyFrame(long n) { return n % 300 == 0 || n == 60 || n == 71; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RAW WIDTH HEIGHT BPP [FRAMES]\n", argv[0]);
    return 2;
  }
#ifndef BENCH_HAVE_ISAL
  std::fprintf(stderr, "%s: built without ISA-L\n", argv[0]);
  return 1;
#else
  const double wall0 = Seconds(CLOCK_MONOTONIC);
  const long w = std::atol(argv[2]), h = std::atol(argv[3]), bpp = std::atol(argv[4]);
  const long frames = argc > 5 ? std::atol(argv[5]) : -1;
  const long bytes_pp = bpp == 8                 ? 1
                        : bpp == 15 || bpp == 16 ? 2
                        : bpp == 24              ? 3
                        : bpp == 32              ? 4
                                                 : 0;
  if (w <= 0 || h <= 0 || bytes_pp == 0) {
    std::fprintf(stderr, "bad geometry or bpp\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t frame_bytes = size_t(w) * size_t(h) * size_t(bytes_pp);
  std::vector<uint8_t> now(frame_bytes), before(frame_bytes), payload(frame_bytes),
      out(frame_bytes + frame_bytes / 8 + 1024), level_buf(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream s;
  double cpu = 0;
  uint64_t deflated = 0;
  long n = 0;
  for (; frames < 0 || n < frames; ++n) {
    if (std::fread(now.data(), 1, frame_bytes, in) != frame_bytes) break;
    const double t0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const bool key = KeyFrame(n);
    if (key) {
      isal_deflate_init(&s);
      s.level = 1;
      s.level_buf = level_buf.data();
      s.level_buf_size = uint32_t(level_buf.size());
      s.gzip_flag = IGZIP_ZLIB;
      s.flush = SYNC_FLUSH;
      s.end_of_stream = 0;
    }
    const uint8_t* data = now.data();
    if (!key) {
      // Eight bytes at a time; frame_bytes need not be a multiple of eight.
      size_t i = 0;
      for (; i + 8 <= frame_bytes; i += 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, now.data() + i, 8);
        __builtin_memcpy(&b, before.data() + i, 8);
        a ^= b;
        __builtin_memcpy(payload.data() + i, &a, 8);
      }
      for (; i < frame_bytes; ++i) payload[i] = uint8_t(now[i] ^ before[i]);
      data = payload.data();
    }
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uint32_t(frame_bytes);
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    if (isal_deflate(&s) != COMP_OK || s.avail_in != 0) {
      std::fprintf(stderr, "frame %ld: isal_deflate failed\n", n);
      return 1;
    }
    deflated += out.size() - s.avail_out;
    cpu += Seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    now.swap(before);
  }
  std::fclose(in);
  std::printf("frames %ld wall %.3f cpu %.3f bytes %llu\n", n, Seconds(CLOCK_MONOTONIC) - wall0,
              cpu, static_cast<unsigned long long>(deflated));
  return 0;
#endif
}

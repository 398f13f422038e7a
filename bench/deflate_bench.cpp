// The deflate coders per effort on real ZMBV payloads: each effort's search builds the
// payloads of a raw clip (true colour, as -q 0; key frames where the encoder process puts
// them, block sizes changed at key frames), and every coder deflates that same stream of
// payloads (restarted at key frames, a sync flush per frame): zlib at levels 1, 6 and 9
// (memory level 9, filtered: level 9 is effort 1's full deflate), zlib 9 with the searches of
// BENCH_TUNE, effort 1's default coder, ISA-L's igzip at levels 1 to 3 and our own deflate
// (at effort 2, or with BENCH_OURS=1). Prints per effort and coder the deflate seconds (CPU time of
// this thread), the payload megabytes per second, the bytes, and both as ratios to zlib 9.
//
// Usage: deflate_bench RAW WIDTH HEIGHT BPP [FRAMES] [EFFORTS]
//   BPP 15, 16, 24 or 32; FRAMES defaults to all of the file; EFFORTS e.g. 0,1 (default 0,1,2).
//   BENCH_TUNE="good/lazy/nice/chain[/d],...": zlib 9 with deflateTune's four numbers (and with
//   /d the default strategy instead of the filtered one), one coder each.
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/deflate_engine.h"
#include "codec/zmbv.h"

#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define BENCH_HAVE_ISAL 1
#endif

namespace {

// CPU seconds of the calling thread.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One coder of a continuing stream: Restart at key frames, Frame for each payload.
class Coder {
 public:
  virtual ~Coder() = default;
  virtual const char* Name() const = 0;
  virtual void Restart() = 0;
  // Deflates n bytes ending on a sync flush; returns the bytes written.
  virtual size_t Frame(const uint8_t* in, size_t n) = 0;
};

// zlib's search settings (deflateTune): a level's own when `chain` is 0.
// With `plain`, the default strategy instead of the filtered one.
struct Tuning {
  int good = 0, lazy = 0, nice = 0, chain = 0;
  bool plain = false;
};

class ZlibCoder : public Coder {
 public:
  explicit ZlibCoder(int level, Tuning t = {}) : name_("zlib " + std::to_string(level)), tune_(t) {
    if (t.chain > 0) {
      char tune[64];
      std::snprintf(tune, sizeof tune, " %d/%d/%d/%d%s", t.good, t.lazy, t.nice, t.chain,
                    t.plain ? "/d" : "");
      name_ += tune;
    }
    std::memset(&z_, 0, sizeof z_);
    deflateInit2(&z_, level, Z_DEFLATED, 15, 9, t.plain ? Z_DEFAULT_STRATEGY : Z_FILTERED);
    Restart();
  }
  ~ZlibCoder() override { deflateEnd(&z_); }
  const char* Name() const override { return name_.c_str(); }
  // A reset takes the level's settings back: the tuning is set again after each.
  void Restart() override {
    deflateReset(&z_);
    if (tune_.chain > 0) deflateTune(&z_, tune_.good, tune_.lazy, tune_.nice, tune_.chain);
  }
  size_t Frame(const uint8_t* in, size_t n) override {
    out_.resize(deflateBound(&z_, uLong(n)) + 64);
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = uInt(n);
    z_.next_out = out_.data();
    z_.avail_out = uInt(out_.size());
    deflate(&z_, Z_SYNC_FLUSH);
    return out_.size() - z_.avail_out;
  }

 private:
  std::string name_;
  Tuning tune_;
  z_stream z_;
  std::vector<uint8_t> out_;
};

// Tunings from text "good/lazy/nice/chain[/d],..." (BENCH_TUNE; /d for the default strategy);
// malformed entries are skipped.
std::vector<Tuning> TuningsFrom(const char* text) {
  std::vector<Tuning> v;
  while (text && *text) {
    Tuning t;
    int used = 0;
    if (std::sscanf(text, "%d/%d/%d/%d%n", &t.good, &t.lazy, &t.nice, &t.chain, &used) == 4 &&
        t.chain > 0) {
      t.plain = std::strncmp(text + used, "/d", 2) == 0;
      v.push_back(t);
    }
    const char* comma = std::strchr(text, ',');
    if (!comma) break;
    text = comma + 1;
  }
  return v;
}

#ifdef BENCH_HAVE_ISAL
class IsalCoder : public Coder {
 public:
  explicit IsalCoder(int level) : level_(level), name_("igzip " + std::to_string(level)) {
    const size_t sizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                            ISAL_DEF_LVL3_DEFAULT};
    level_buf_.resize(sizes[level]);
    Restart();
  }
  const char* Name() const override { return name_.c_str(); }
  void Restart() override {
    isal_deflate_init(&s_);
    s_.level = uint32_t(level_);
    s_.level_buf = level_buf_.data();
    s_.level_buf_size = uint32_t(level_buf_.size());
    s_.gzip_flag = IGZIP_ZLIB;
    s_.flush = SYNC_FLUSH;
    s_.end_of_stream = 0;
  }
  size_t Frame(const uint8_t* in, size_t n) override {
    out_.resize(n + n / 8 + 1024);
    s_.next_in = const_cast<uint8_t*>(in);
    s_.avail_in = uint32_t(n);
    s_.next_out = out_.data();
    s_.avail_out = uint32_t(out_.size());
    isal_deflate(&s_);
    return out_.size() - s_.avail_out;
  }

 private:
  int level_;
  std::string name_;
  isal_zstream s_;
  std::vector<uint8_t> level_buf_, out_;
};
#endif

// A codec engine as the codec uses it on one thread.
class EngineCoder : public Coder {
 public:
  EngineCoder(const char* name, const zmbv_deflate::DeflateSettings& s)
      : name_(name), engine_(zmbv_deflate::MakeStreamEngine(s)) {}
  const char* Name() const override { return name_; }
  void Restart() override { engine_->Restart(); }
  size_t Frame(const uint8_t* in, size_t n) override {
    out_.resize(n + n / 8 + 1024);
    size_t produced = 0;
    engine_->Deflate(in, n, out_.data(), out_.size(), &produced);
    return produced;
  }

 private:
  const char* name_;
  std::unique_ptr<zmbv_deflate::StreamEngine> engine_;
  std::vector<uint8_t> out_;
};

struct Tally {
  double seconds = 0;
  uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RAW WIDTH HEIGHT BPP [FRAMES] [EFFORTS]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), bpp = std::atoi(argv[4]);
  long frames = argc > 5 ? std::atol(argv[5]) : -1;
  const std::string efforts = argc > 6 ? argv[6] : "0,1,2";
  const zmbv_format_t fmt = ZMBV_Codec::BPPFormat(bpp);
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  if (w <= 0 || h <= 0 || p == 0) {
    std::fprintf(stderr, "bad geometry or bpp\n");
    return 2;
  }
  const size_t frame_bytes = size_t(w) * h * p;
  for (const char* e = efforts.c_str(); *e; ++e) {
    if (*e < '0' || *e > '2') continue;
    const int effort = *e - '0';
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
      std::perror(argv[1]);
      return 1;
    }
    ZMBV_Codec codec;
    codec.SetVerbose(false);
    codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
    codec.SetEffort(effort);
    if (!codec.SetupCompress(w, h)) return 1;
    std::vector<std::unique_ptr<Coder>> coders;
    for (int level : {1, 6, 9}) coders.push_back(std::make_unique<ZlibCoder>(level));
    for (const Tuning& t : TuningsFrom(std::getenv("BENCH_TUNE")))
      coders.push_back(std::make_unique<ZlibCoder>(9, t));
#ifdef BENCH_HAVE_ISAL
    for (int level : {1, 2, 3}) coders.push_back(std::make_unique<IsalCoder>(level));
#endif
    // Effort 1's coder by default (zlib 9 is its full deflate).
    coders.push_back(
        std::make_unique<EngineCoder>("effort 1", zmbv_deflate::ChooseEngine(1, 1, false, p)));
    if (effort == 2 || std::getenv("BENCH_OURS"))
      coders.push_back(std::make_unique<EngineCoder>("ours", zmbv_deflate::ChooseEngine(2, 1)));
    std::vector<Tally> tally(coders.size());
    std::vector<uint8_t> pixels(frame_bytes), out(size_t(ZMBV_Codec::NeededSize(w, h, fmt)) * 2);
    double search = 0;
    uint64_t payload_bytes = 0;
    long n = 0;
    for (; frames < 0 || n < frames; ++n) {
      if (std::fread(pixels.data(), 1, frame_bytes, in) != frame_bytes) break;
      const bool key = n % 300 == 0 || n == 60 || n == 71;
      const double t0 = ThreadSeconds();
      if (!codec.PrepareCompressFrame(key ? 1 : 0, fmt, nullptr, out.data(), int(out.size()), 8, 8))
        return 1;
      for (int r = 0; r < h; ++r) {
        const void* line = pixels.data() + size_t(r) * w * p;
        codec.CompressLines(1, &line);
      }
      ZMBV_Codec::FramePayload pl;
      if (!codec.FinishPayload(&pl, size_t(1) << 30)) return 1;
      search += ThreadSeconds() - t0;
      payload_bytes += uint64_t(pl.size);
      for (size_t c = 0; c < coders.size(); ++c) {
        const double s0 = ThreadSeconds();
        if (pl.key) coders[c]->Restart();
        tally[c].bytes += coders[c]->Frame(pl.data, size_t(pl.size)) + size_t(pl.head_size);
        tally[c].seconds += ThreadSeconds() - s0;
      }
    }
    std::fclose(in);
    std::printf(
        "effort %d: %ld frames of %d x %d at %d bits, payload %.1f MB, search and "
        "payload %.2f s\n",
        effort, n, w, h, bpp, double(payload_bytes) / 1e6, search);
    std::printf("  %-24s %9s %9s %12s %8s %8s\n", "coder", "seconds", "MB/s", "bytes", "t/zlib9",
                "b/zlib9");
    const Tally& z9 = tally[2];
    for (size_t c = 0; c < coders.size(); ++c)
      std::printf("  %-24s %9.3f %9.1f %12llu %8.3f %8.3f\n", coders[c]->Name(), tally[c].seconds,
                  double(payload_bytes) / 1e6 / (tally[c].seconds > 0 ? tally[c].seconds : 1e-9),
                  static_cast<unsigned long long>(tally[c].bytes), tally[c].seconds / z9.seconds,
                  double(tally[c].bytes) / double(z9.bytes));
  }
  return 0;
}

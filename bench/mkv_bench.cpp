// Matroska writer throughput: frames per second and MB/s for a video track of frames of a
// given size plus a PCM track (one 40 ms block per frame), written to a temporary file, and
// the MD5 speed that bounds it (every frame byte is hashed for the SegmentUID).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mkv/matroska.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool WriteRun(const char* path, uint32_t frameBytes, int frames) {
  std::vector<uint8_t> frame(frameBytes), pcm(48000 / 25 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37);
  mk_Writer* w = mk_createWriter(path, 1000000, 1);
  if (!w) {
    std::perror(path);
    return false;
  }
  mk_TrackSetup vs{};
  vs.trackType = MK_TRACK_VIDEO;
  vs.flagEnabled = vs.flagDefault = 1;
  vs.defaultDuration = 40000000;
  vs.codecID = "V_MS/VFW/FOURCC";
  vs.video.pixelWidth = vs.video.displayWidth = 640;
  vs.video.pixelHeight = vs.video.displayHeight = 480;
  mk_TrackSetup as{};
  as.trackType = MK_TRACK_AUDIO;
  as.flagEnabled = as.flagDefault = 1;
  as.codecID = "A_PCM/INT/LIT";
  as.audio.samplingFrequency = 48000;
  as.audio.channels = 2;
  as.audio.bitDepth = 16;
  mk_Track* v = mk_createTrack(w, &vs);
  mk_Track* a = mk_createTrack(w, &as);
  mk_writeHeader(w, "bench");
  auto t0 = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < frames; ++i) {
    uint64_t t = static_cast<uint64_t>(i) * 40000000;
    failed |= mk_startFrame(w, v) | mk_addFrameData(w, v, frame.data(), frameBytes) |
              mk_setFrameFlags(w, v, t, i % 300 == 0, 0) | mk_flushFrame(w, v);
    failed |= mk_startFrame(w, a) |
              mk_addFrameData(w, a, pcm.data(), static_cast<uint32_t>(pcm.size())) |
              mk_setFrameFlags(w, a, t, 1, 0) | mk_flushFrame(w, a);
  }
  failed |= mk_close(w);
  auto t1 = std::chrono::steady_clock::now();
  double s = Seconds(t0, t1);
  double mb = (static_cast<double>(frameBytes) + pcm.size()) * frames / 1e6;
  std::printf("frames of %7u bytes: %9.0f frames/s, %7.1f MB/s (%d frames, %.1f MB)%s\n",
              frameBytes, frames / s, mb / s, frames, mb, failed ? " [a call failed]" : "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The file goes where it is asked to, else into a folder of this run's own under TMPDIR
  // (removed at the end), so that two runs at once never write the same file.
  std::string path, folder;
  if (argc > 1) {
    path = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = tmp && *tmp ? tmp : "/tmp";
    std::string name = root + "/tarnwick-mkv-bench-XXXXXX";
    if (!mkdtemp(name.data())) {
      std::fprintf(stderr, "mkv_bench: cannot make a folder in %s: %s\n", root.c_str(),
                   std::strerror(errno));
      return 1;
    }
    folder = name;
    path = folder + "/bench.mkv";
  }
  struct {
    uint32_t bytes;
    int frames;
  } runs[] = {{64, 200000}, {2000, 100000}, {50000, 20000}, {1200000, 800}};
  bool written = true;
  for (const auto& r : runs) written = written && WriteRun(path.c_str(), r.bytes, r.frames);
  unlink(path.c_str());
  if (!folder.empty()) rmdir(folder.c_str());
  if (!written) return 1;

  std::vector<uint8_t> data(64 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  unsigned char digest[16];
  auto t0 = std::chrono::steady_clock::now();
  md5(data.data(), data.size(), digest);
  auto t1 = std::chrono::steady_clock::now();
  std::printf("md5: %.0f MB/s [%02x]\n", data.size() / 1e6 / Seconds(t0, t1), digest[0]);
  return 0;
}

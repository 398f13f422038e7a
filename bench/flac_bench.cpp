// FLAC coding of raw PCM cut into the audio blocks of a recording (BLOCK
// sample frames each, as the encoder process receives them): the bytes of
// the FLAC frames and the coding's CPU per second of audio.
//   flac_bench FILE RATE CHANNELS BITS BLOCK
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/audio/flac_audio.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FILE RATE CHANNELS BITS BLOCK\n", argv[0]);
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<unsigned char> pcm;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pcm.insert(pcm.end(), buf, buf + n);
  std::fclose(f);
  const uint32_t rate = std::atoi(argv[2]), chans = std::atoi(argv[3]), bits = std::atoi(argv[4]);
  const uint32_t block = std::atoi(argv[5]);
  FlacAudio flac;
  std::string error;
  if (!flac.Open(rate, bits, chans, &error)) return 1;
  const size_t frame_bytes = size_t(chans) * bits / 8;
  const uint64_t total = pcm.size() / frame_bytes;
  FlacAudio::Frames out;
  uint64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t pos = 0; pos < total; pos += block) {
    const uint32_t len = uint32_t(total - pos < block ? total - pos : block);
    if (!flac.EncodeBlock(pcm.data() + pos * frame_bytes, len, pos, &out, &error)) return 1;
    bytes += out.bytes.size();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu of %zu bytes (%.3f), %.4f s CPU per s of audio\n",
              static_cast<unsigned long long>(bytes), pcm.size(), double(bytes) / pcm.size(),
              s / (double(total) / rate));
  return 0;
}

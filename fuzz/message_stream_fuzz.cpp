// Arbitrary bytes into the encoder process's message loop (read from memory
// instead of a pipe): no crash, no allocation beyond what the bytes can fill,
// and the Matroska file is still closed properly.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/message_loop.h"
#include "capture/zmbv_mkv.h"

namespace {

const std::string& OutputPath() {
  static const std::string path = [] {
    std::string p = "/tmp/tw-fuzz-message-stream-" + std::to_string(getpid()) + ".mkv";
    // Diagnostics and progress lines would dominate the run time.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && !std::getenv("TW_FUZZ_VERBOSE")) dup2(null_fd, 2);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = OutputPath();
  ZMBV_MKV writer{ZMBV_MKV::EncoderOnly{}};
  if (!BeginEncoding(writer, path.c_str(), path.c_str())) std::abort();
  MemoryByteSource source(data, size);
  RunMessageLoop(writer, source);
  // A size field alone must not make the loop allocate: the inputs are small,
  // so the process may never have grown near a gigabyte.
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > (1L << 20)) std::abort();
  const bool tracks = writer.video_ready || writer.audio_ready;
  if (!EndEncoding(writer)) std::abort();  // writing to a local file must not fail
  if (tracks) {
    FILE* f = std::fopen(path.c_str(), "rb");
    unsigned char magic[4] = {};
    if (!f || std::fread(magic, 1, 4, f) != 4 || std::memcmp(magic, "\x1A\x45\xDF\xA3", 4) != 0)
      std::abort();
    std::fclose(f);
  }
  return 0;
}

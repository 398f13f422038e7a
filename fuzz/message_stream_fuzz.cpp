// Arbitrary bytes into the encoder process's message loop (read from memory
// instead of a pipe): no crash, no allocation beyond what the bytes can fill,
// and the Matroska file is still closed properly (its Segment size filled in
// and matching the file).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/message_loop.h"

namespace {

const std::string& OutputPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-fuzz-message-stream-" +
                    std::to_string(getpid()) + ".mkv";
    // Diagnostics and progress lines would dominate the run time.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && !std::getenv("TW_FUZZ_VERBOSE")) dup2(null_fd, 2);
    return p;
  }();
  return path;
}

// Reads an EBML number (ID when `keep_marker`, else size) at `*pos`; false when cut off.
bool ReadVint(const std::string& f, size_t* pos, bool keep_marker, uint64_t* value, bool* unknown) {
  if (*pos >= f.size()) return false;
  const unsigned char first = static_cast<unsigned char>(f[*pos]);
  unsigned len = 1;
  while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
  if (len > 8 || *pos + len > f.size()) return false;
  uint64_t v = keep_marker ? first : first & (0xFF >> len);
  bool all_ones = v == (0xFFu >> len);
  for (unsigned i = 1; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(f[*pos + i]);
    v = v << 8 | b;
    all_ones = all_ones && b == 0xFF;
  }
  *pos += len;
  *value = v;
  if (unknown) *unknown = all_ones;
  return true;
}

// A closed file: the EBML header, then a Segment whose size was filled in
// and reaches exactly to the end of the file.
bool ClosedProperly(const std::string& f) {
  size_t pos = 0;
  uint64_t id, size;
  bool unknown;
  if (!ReadVint(f, &pos, true, &id, nullptr) || id != 0x1A45DFA3) return false;
  if (!ReadVint(f, &pos, false, &size, &unknown) || unknown || size > f.size() - pos) return false;
  pos += size_t(size);
  if (!ReadVint(f, &pos, true, &id, nullptr) || id != 0x18538067) return false;
  if (!ReadVint(f, &pos, false, &size, &unknown) || unknown) return false;
  return size == f.size() - pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = OutputPath();
  MkvEncoder writer;
  if (!writer.Begin(path.c_str(), path.c_str())) std::abort();
  MemoryByteSource source(data, size);
  RunMessageLoop(writer, source);
  // A size field alone must not make the loop allocate: the inputs are small,
  // so the process may never have grown near a gigabyte.
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > (1L << 20)) std::abort();
  const bool tracks = writer.has_tracks();
  if (!writer.End()) std::abort();  // writing to a local file must not fail
  if (tracks) {
    std::string file;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    std::fclose(f);
    if (!ClosedProperly(file)) std::abort();
  }
  std::remove(path.c_str());  // each input writes a new file; none outlives the run
  return 0;
}

// Replays every file of the given folders (or the given files) through the
// fuzz target once, so the corpus runs in CTest without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Each path argument is read whole into memory and passed to the linked target, a folder standing
// for its entries; the first path that cannot be opened ends the run with status 1. The target's
// return value is ignored, so a failed check shows only by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
  std::fclose(f);
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
  return true;
}

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::perror(argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!RunFile(argv[i])) return 1;
      ++files;
      continue;
    }
    DIR* d = opendir(argv[i]);
    if (!d) {
      std::perror(argv[i]);
      return 1;
    }
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // This filter applies to folder entries only; a README.md named directly as an argument is
      // replayed.
      if (name == "." || name == ".." || name == "README.md") continue;
      if (!RunFile(std::string(argv[i]) + "/" + name)) return 1;
      ++files;
    }
    closedir(d);
  }
  std::printf("replayed %d inputs\n", files);
  // Replaying nothing counts as failure, so an empty folder cannot pass as a successful test.
  return files > 0 ? 0 : 1;
}

// The checks of the outputs a run would create.
#include "frontend/outputs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "frontend/options.h"
#include "frontend/settings.h"

namespace {

// The absolute name of `name` with its folder's links resolved; a name that is itself a link is
// followed while it can be (a link to a file not yet made still names where it would go).
std::string Canonical(const std::string& name) {
  std::string path = name;
  for (int depth = 0; depth < 40; ++depth) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    path = target[0] == '/' ? std::string(target) : folder + "/" + target;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) return path;
  return std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + base;
}

bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

bool ExistsAsFile(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && IsRegular(st);
}

// Why a file of this name could not be written, as an errno (0 when it could): an existing file
// must take writing and must not be a folder; a new one needs a folder that takes new files.
// Asked before the run starts, so that an output that cannot be made refuses it before any input
// is read, instead of failing in the encoder process once frames are on their way.
int WhyNotWritable(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return access(name.c_str(), W_OK) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;  // a path through a file, a folder that cannot be searched
  // A new file (or a link to one not yet made) goes into the folder its resolved name names.
  const std::string path = Canonical(name);
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace

bool SameFileName(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  // Devices and pipes are left out: /dev/null may well be more than one of them.
  if (ea && eb) return IsRegular(sa) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  return Canonical(a) == Canonical(b);
}

bool SameFileAsInput(FILE* in, const std::string& name) {
  struct stat a, b;
  if (!in || fstat(fileno(in), &a) != 0 || !IsRegular(a)) return false;
  return stat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ExitStatus CheckOutputNames() {
  if (OutputFileName == "/dev/stdout" && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "tarnwick: standard output is a terminal, not a place for Matroska: give -o "
                 "FILE, or redirect standard output to a file or a pipe\n");
    return 1;
  }
  for (const std::string* name : {&OutputFileName, &StatsFileName}) {
    // The standard output is the encoder's own, reached whatever its name resolves to.
    if (name->empty() || *name == "/dev/stdout") continue;
    if (const int err = WhyNotWritable(*name)) {
      std::fprintf(stderr, "tarnwick: cannot write %s: %s; nothing was written\n", name->c_str(),
                   std::strerror(err));
      return 1;
    }
  }
  if (!StatsFileName.empty() && SameFileName(StatsFileName, OutputFileName)) {
    std::fprintf(stderr, "tarnwick: the --stats file %s is the output %s; nothing was written\n",
                 StatsFileName.c_str(), OutputFileName.c_str());
    return 1;
  }
  if (NoOverwrite) {
    for (const std::string* name : {&OutputFileName, &StatsFileName}) {
      if (!name->empty() && ExistsAsFile(*name)) {
        std::fprintf(stderr, "tarnwick: %s exists and -n keeps it; nothing was written\n",
                     name->c_str());
        return 1;
      }
    }
  }
  return std::nullopt;
}

ExitStatus CheckOutputsAgainstInputs(const PumpInputs& in) {
  const struct {
    const std::string* name;
    const char* what;
  } outputs[] = {{&OutputFileName, "the output"}, {&StatsFileName, "the --stats file"}};
  for (const auto& out : outputs) {
    if (out.name->empty()) continue;
    for (auto [f, name, what] : {std::tuple{in.video, &VideoInputFileName, "video"},
                                 std::tuple{in.audio, &AudioInputFileName, "audio"}}) {
      if (f == in.audio && RATE == 0) continue;  // an audio input that is never read
      if (SameFileAsInput(f, *out.name)) {
        std::fprintf(stderr, "tarnwick: %s %s is the %s input %s; nothing was written\n", out.what,
                     out.name->c_str(), what, name->c_str());
        return 1;
      }
    }
  }
  return std::nullopt;
}

// Repairing a recording into a finished file.
#include "capture/zmbv_mkv/repair_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mkv/repair.h"

// Builds the repaired copy under a temporary name in the output's own directory, then renames it
// over the output as the last step. From the creation of that copy on, a failure sets r and error
// instead of returning, so one exit closes the descriptor, removes the copy and prints the
// message. The input is replaced only when the output name is the input's own.
int RepairRecording(const std::string& in, const std::string& out_given) {
  std::string out = out_given;
  const std::string target = mk_partTarget(in);
  if (out.empty()) {
    out = target.empty() ? in : target;
    struct stat st;
    // Only a derived name is refused when taken; a name given with -o skips this test, and the
    // rename replaces what stands there.
    if (!target.empty() && stat(out.c_str(), &st) == 0) {
      std::fprintf(stderr,
                   "tarnwick: %s is there already (the recording that %s was to replace); give "
                   "-o with the name the repaired file should have, or -o %s to replace it\n",
                   out.c_str(), in.c_str(), out.c_str());
      return 1;
    }
  }
  struct stat in_st;
  if (stat(in.c_str(), &in_st) != 0) {
    std::fprintf(stderr, "tarnwick: %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  // The repaired file is written beside its name and takes it only when whole, so a
  // failed repair leaves both the input and an earlier file of that name as they were.
  std::string tmpl = out + ".XXXXXX.repair";
  // mkostemps writes the chosen letters over the six X's, so it needs a writable, terminated
  // buffer; its 7 is the length of ".repair".
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkostemps(name.data(), 7, O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "tarnwick: cannot write beside %s: %s\n", out.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // mkostemps creates the file readable by its owner alone; the input's read and write bits are
  // carried over, execute and set-id bits are not.
  if (fchmod(fd, in_st.st_mode & 0666) != 0) {
    // Kept private then; the contents are what matter.
  }
  mk_RepairReport report;
  std::string error;
  int r = mk_repair(in.c_str(), fd, &report, &error);
  // Synced before the rename, so the name never passes to data still unwritten. EINVAL means the
  // output cannot be synced at all, which is no failure.
  if (r == 0 && fsync(fd) != 0 && errno != EINVAL) {
    error = std::string("cannot write the repaired file: ") + std::strerror(errno);
    r = -1;
  }
  // The close runs after a failed repair too; testing r keeps the first error's text.
  if (close(fd) != 0 && r == 0) {
    error = std::string("cannot write the repaired file: ") + std::strerror(errno);
    r = -1;
  }
  if (r == 0 && rename(name.data(), out.c_str()) != 0) {
    error = std::string("cannot put it in place: ") + std::strerror(errno);
    r = -1;
  }
  if (r != 0) {
    unlink(name.data());
    std::fprintf(stderr, "tarnwick: %s: %s; nothing was written\n", in.c_str(), error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "tarnwick: %s: %llu video frames (%llu key frames), %llu blocks in all, %.3f s, "
               "in %llu clusters%s\n",
               out.c_str(), static_cast<unsigned long long>(report.videoFrames),
               static_cast<unsigned long long>(report.keyFrames),
               static_cast<unsigned long long>(report.blocks), report.durationSeconds,
               static_cast<unsigned long long>(report.clusters),
               report.alreadyFinished ? " (the input was finished already)" : "");
  if (report.cutBytes > 0)
    std::fprintf(stderr, "tarnwick: the last %llu bytes of %s held no whole block and were cut\n",
                 static_cast<unsigned long long>(report.cutBytes), in.c_str());
  if (out != in) std::fprintf(stderr, "tarnwick: %s is left as it was\n", in.c_str());
  return 0;
}

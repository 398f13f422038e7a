// The encoder process's output file and its replacement of an earlier file.
#include "capture/zmbv_mkv/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Read by the encoder process as it stands at the fork. On for every writer, library hosts'
// too: an earlier file of the same name stays whole until the new recording is complete.
bool via_temporary_file = true;

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool OpenDirectly(const std::string& name, OutputFile* out) {
  out->fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out->fd < 0) {
    std::fprintf(stderr, "tarnwick: %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Makes the temporary file for `target`; false (nothing made) when this
// output is not one to replace or the folder takes no new file.
bool OpenTemporary(OutputFile* out) {
  const std::string& name = out->name;
  if (name.empty() || name.back() == '/' || StartsWith(name, "/dev/") || StartsWith(name, "/proc/"))
    return false;
  std::string target = name;
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link is followed: the file it names is the one replaced, the link stays.
    char* real = realpath(name.c_str(), nullptr);
    if (!real) return false;
    target = real;
    std::free(real);
  }
  mode_t mode;
  bool replaces = false;
  if (stat(target.c_str(), &st) == 0) {
    // Only a regular file the user may write is replaced; anything else is
    // opened as before, which reports what is wrong with it.
    if (!S_ISREG(st.st_mode) || access(target.c_str(), W_OK) != 0) return false;
    mode = st.st_mode & 07777;
    replaces = true;
  } else {
    if (errno != ENOENT) return false;
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string tmpl = target + ".XXXXXX.part";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkostemps(buf.data(), 5, O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemps makes the file private; it gets the mode the output would have had.
  if (fchmod(fd, mode) != 0) {
  }
  if (replaces && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
  }
  out->fd = fd;
  out->target = target;
  out->temp = buf.data();
  out->replaces = replaces;
  return true;
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) {
    // Some file systems cannot sync a folder; the rename itself has been made.
  }
  close(fd);
}

}  // namespace

bool OpenOutputFile(const std::string& name, bool via_temp, OutputFile* out) {
  *out = OutputFile();
  out->name = name;
  out->target = name;
  if (via_temp && OpenTemporary(out)) return true;
  return OpenDirectly(name, out);
}

bool CloseOutputFile(OutputFile* out, OutputEnd how) {
  if (out->fd < 0) return false;
  bool ok = how != OutputEnd::kFailed;
  if (!out->temp.empty() && how == OutputEnd::kFinished) {
    // The data reaches the disk before the name does, so a crash of the
    // machine cannot leave a renamed file with holes in it.
    if (fsync(out->fd) != 0 && errno != EINVAL) {
      std::fprintf(stderr, "tarnwick: %s: %s\n", out->name.c_str(), std::strerror(errno));
      how = OutputEnd::kFailed;
      ok = false;
    }
  }
  close(out->fd);
  out->fd = -1;
  if (out->temp.empty()) return ok;
  switch (how) {
    case OutputEnd::kFinished:
      if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
        const int err = errno;
        std::fprintf(stderr,
                     "tarnwick: cannot put the recording in place of %s (%s); it is in %s\n",
                     out->name.c_str(), std::strerror(err), out->temp.c_str());
        return false;
      }
      SyncFolderOf(out->target);
      return true;
    case OutputEnd::kDiscard: unlink(out->temp.c_str()); return true;
    case OutputEnd::kFailed:
      std::fprintf(stderr, "tarnwick: %s %s; what was recorded is in %s\n", out->name.c_str(),
                   out->replaces ? "was left as it was" : "was not made", out->temp.c_str());
      return false;
  }
  return false;
}

void SetOutputViaTemporaryFile(bool on) { via_temporary_file = on; }

bool OutputViaTemporaryFile() { return via_temporary_file; }

// Helpers for tests that drive external programs (ffmpeg, mkvtoolnix, mencoder)
// as black boxes, and for running our own binaries from the build tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace twtest {

// True when `name` is found on PATH.
inline bool HaveTool(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Skips the current test when the tool is missing, but fails it when the
// environment variable CI is set: CI installs every tool, so a missing one
// there is a broken set-up, not a reason to pass.
#define TW_REQUIRE_TOOL(name)                                                     \
  do {                                                                            \
    if (!::twtest::HaveTool(name)) {                                              \
      if (std::getenv("CI")) FAIL() << "required tool missing in CI: " << (name); \
      GTEST_SKIP() << "tool not installed: " << (name);                           \
    }                                                                             \
  } while (0)

// Runs a shell command, returns its exit status (-1 when it did not exit)
// and collects its standard output.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = std::move(text);
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// True when GStreamer has every one of these elements.
inline bool HaveGstElements(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (Run(std::string("gst-inspect-1.0 ") + n + " >/dev/null 2>&1") != 0) return false;
  return true;
}

// Skips (fails in CI) when GStreamer lacks the Matroska demuxer or the ZMBV decoder.
#define TW_REQUIRE_GST_ZMBV()                                                         \
  do {                                                                                \
    TW_REQUIRE_TOOL("gst-inspect-1.0");                                               \
    if (!::twtest::HaveGstElements({"matroskademux", "avdec_zmbv"})) {                \
      if (std::getenv("CI")) FAIL() << "GStreamer lacks matroskademux or avdec_zmbv"; \
      GTEST_SKIP() << "GStreamer lacks matroskademux or avdec_zmbv";                  \
    }                                                                                 \
  } while (0)

inline std::string BuildDir() { return TW_BUILD_DIR; }
inline std::string SourceDir() { return TW_SOURCE_DIR; }

// The folder scratch files go into: TMPDIR when it is set, else /tmp.
inline std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string root = t && *t ? t : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A fresh, empty scratch folder for one test; the test removes it.
inline std::string TempDir(const std::string& tag) {
  std::string tmpl = TempRoot() + "/tw-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// Removes `path` and everything below it; a missing path is no error.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A scratch folder that is removed with everything in it when it goes out of
// scope, also when an assertion ended the test early. With TW_KEEP_SCRATCH set
// a failed test's folder is kept and named, to look at.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) : path_(TempDir(tag)) {
    EXPECT_FALSE(path_.empty()) << "cannot make a scratch folder in " << TempRoot();
  }
  ~ScratchDir() {
    if (std::getenv("TW_KEEP_SCRATCH") && ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "scratch folder kept: %s\n", path_.c_str());
      return;
    }
    RemoveTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder's path; empty when it could not be made.
  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  *out = std::move(s);
  return true;
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The lines of text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A sanitized build's run may print a note of the leak checker's own on a clean exit
// ("==PID==Unable to get registers from thread N." when a thread was ending as the check stopped
// it); that line is not one of the program's messages, so tests comparing messages read stderr
// without it. Reports of real faults are kept: they come with a failing exit status anyway.
inline std::string WithoutSanitizerNotes(const std::string& err) {
  std::string kept;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    const bool note = l.rfind("==", 0) == 0 &&
                      l.find("==Unable to get registers from thread ") != std::string::npos;
    if (note) continue;
    kept += l;
    if (!in.eof()) kept += '\n';
  }
  return kept;
}

}  // namespace twtest

// libtarnwick.so exports exactly the public C interface, unmangled.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/tools.h"

namespace {

// Checks the export table in both directions: each name listed below must be there, and each name
// found must fit a public pattern.
TEST(LibraryExports, OnlyThePublicCNames) {
  TW_REQUIRE_TOOL("nm");
  std::string out;
  // Imported symbols are left out by --defined-only, so what the library merely uses is not taken
  // for an export.
  ASSERT_EQ(twtest::Run("nm -D --defined-only --with-symbol-versions '" + twtest::BuildDir() +
                            "/libtarnwick.so'",
                        &out),
            0);
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "VALUE TYPE NAME@@NODE"; type A is a version node's own entry, no symbol.
    const std::string field = line.substr(line.rfind(' ') + 1);
    // The type letter sits two places before the name: in "0000 A X" (size 8, field 1) it is index
    // 5. The size test keeps the unsigned subtraction from wrapping on short lines.
    if (line.size() > field.size() + 2 && line[line.size() - field.size() - 2] == 'A') continue;
    const size_t at = field.find('@');
    EXPECT_NE(at, std::string::npos) << "exported without a version node: " << field;
    if (at != std::string::npos) {
      EXPECT_EQ(field.compare(at, 11, "@@TARNWICK_"), 0) << "version node of " << field;
    }
    // Without an '@', at is npos and the whole field is kept, so an unversioned name still goes
    // through the checks below.
    names.insert(field.substr(0, at));
  }
  for (const char* want :
       {"KivVideoGetVideoCmd", "KivVideoSetVideoCmd", "KivVideoNextAVI", "KivVideoFlush",
        "KivVideoOpenNow", "KivVideoLoggingVideoPtr", "KivVideoLoggingAudioPtr", "KivVideoStatus",
        "LoggingEnabled", "tarnwick_version", "tw_recorder_options_init", "tw_recorder_open",
        "tw_recorder_video", "tw_recorder_repeat", "tw_recorder_audio", "tw_recorder_finish",
        "tw_recorder_close", "tw_recorder_error"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  for (const std::string& n : names) {
    // rfind with position 0 matches only at the start. The zmbv_ names are allowed here but not
    // required by the list above.
    const bool public_name = n.rfind("KivVideo", 0) == 0 || n.rfind("zmbv_", 0) == 0 ||
                             n.rfind("tw_recorder_", 0) == 0 || n == "LoggingEnabled" ||
                             n == "tarnwick_version";
    EXPECT_TRUE(public_name) << "exported: " << n;
    EXPECT_NE(n.rfind("_Z", 0), 0u) << "C++ symbol exported: " << n;
  }
}

TEST(LibraryExports, ACHostLinksAndRuns) {
  std::string out;
  EXPECT_EQ(twtest::Run("'" + twtest::BuildDir() + "/tests/capture_header_check'", &out), 0);
  // An exact match, so extra output fails too.
  EXPECT_EQ(out, "MKV:never-opened.mkv\n");
}

}  // namespace

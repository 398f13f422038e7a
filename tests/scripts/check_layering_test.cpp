// scripts/check-layering on small trees of two libraries, and on the real tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/tools.h"

namespace {

// A tree is a list of paths and texts that Check writes into a scratch folder and hands to the
// script, returning its status and output. The clean tree must pass in silence, and each breach
// replaces one file's text in a fresh copy of it and must give status 1 with a given message. The
// last test names no folder and so runs the script on its default tree.
struct File {
  std::string path, text;
};

// hi/sub/ lies inside hi/ but is a library of its own, so a file there has to be matched to the
// deeper folder: hi/sub/sub.h belongs to tw_sub, not tw_hi.
const char kTable[] =
    "# Working\n\n## Layering\n\n"
    "| Folder | Library | May use |\n|---|---|---|\n"
    "| `lo/` | `tw_lo` | nothing of ours |\n"
    "| `hi/` | `tw_hi` | `tw_lo` |\n"
    "| `hi/sub/` | `tw_sub` | nothing of ours |\n"
    "\nMore text.\n";

// A tree where hi uses lo, and nothing else crosses a library's bounds.
std::vector<File> CleanTree() {
  // Several lines are here because they must not be reported: an include with no folder, includes
  // in angle brackets, a DEPS list that runs over a line break, and a link to the outside library
  // z.
  return {
      {"CONTRIBUTING.md", kTable},
      {"lo/CMakeLists.txt", "tw_subsystem(tw_lo)\n"},
      {"lo/lo.h", "#pragma once\n#include <cstdint>\n"},
      {"lo/lo.cpp", "#include \"lo/lo.h\"\n#include \"near.h\"\n"},
      {"hi/CMakeLists.txt", "add_subdirectory(sub)\ntw_subsystem(tw_hi DEPS\n  tw_lo)\n"},
      {"hi/hi.cpp", "#include \"lo/lo.h\"\n#include <tarnwick/zmbv.h>\n"},
      {"hi/sub/CMakeLists.txt", "tw_subsystem(tw_sub)\ntarget_link_libraries(tw_sub PUBLIC z)\n"},
      {"hi/sub/sub.h", "#pragma once\n"},
  };
}

struct Result {
  int status;
  std::string out;
};

Result Check(const std::vector<File>& files) {
  const twtest::ScratchDir scratch("layering");
  const std::string& dir = scratch.path();
  for (const File& f : files) {
    // Only the folder part is made first, as WriteFile does not create folders: hi/sub/sub.h needs
    // DIR/hi/sub, while CONTRIBUTING.md needs just DIR, which mkdir -p accepts as existing.
    const std::string path = dir + "/" + f.path;
    twtest::Run("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    EXPECT_TRUE(twtest::WriteFile(path, f.text.data(), f.text.size()));
  }
  Result r;
  r.status =
      twtest::Run(twtest::SourceDir() + "/scripts/check-layering '" + dir + "' 2>&1", &r.out);
  return r;
}

TEST(CheckLayering, CleanTreePasses) {
  const Result r = Check(CleanTree());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

// Each breach, made in an otherwise clean tree, fails the check naming the file.
TEST(CheckLayering, EachBreachFails) {
  // Neither hi/hi.h nor hi/x.h is in the tree, so an include's library has to be told from its
  // path, not from a file that exists. The spaces around `#` in one case must not hide the
  // directive.
  struct Case {
    const char* name;
    File change;
    const char* want;  // expected in the output
  } cases[] = {
      {"upward include",
       {"lo/lo.cpp", "#include \"hi/hi.h\"\n"},
       "lo/lo.cpp: includes \"hi/hi.h\" of tw_hi; tw_lo may use only"},
      {"into a sub-library not linked",
       {"hi/hi.cpp", "#include \"hi/sub/sub.h\"\n"},
       "hi/hi.cpp: includes \"hi/sub/sub.h\" of tw_sub"},
      {"header in a header",
       {"lo/lo.h", "#pragma once\n  #  include \"hi/x.h\"\n"},
       "lo/lo.h: includes \"hi/x.h\" of tw_hi"},
      {"folder of no library",
       {"hi/hi.cpp", "#include \"tests/support/tools.h\"\n"},
       "hi/hi.cpp: includes \"tests/support/tools.h\", which is in no library's folder"},
      {"link the table does not name",
       {"lo/CMakeLists.txt", "tw_subsystem(tw_lo DEPS tw_hi)\n"},
       "lo/CMakeLists.txt: tw_lo links [ tw_hi ] but the table says [ ]"},
      {"link the table names, missing",
       {"hi/CMakeLists.txt", "tw_subsystem(tw_hi)\n"},
       "hi/CMakeLists.txt: tw_hi links [ ] but the table says [ tw_lo ]"},
      {"no table", {"CONTRIBUTING.md", "# Working\n\nNo table here.\n"}, "no layering table"},
  };
  for (const Case& c : cases) {
    std::vector<File> tree = CleanTree();
    // A change replaces a file and never adds one, so its path must be one that CleanTree lists;
    // otherwise the tree stays clean and the expected status 1 does not come.
    for (File& f : tree)
      if (f.path == c.change.path) f.text = c.change.text;
    const Result r = Check(tree);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST(CheckLayering, TheTreeKeepsItsTable) {
  std::string out;
  EXPECT_EQ(twtest::Run(twtest::SourceDir() + "/scripts/check-layering 2>&1", &out), 0) << out;
}

}  // namespace

// scripts/check-abi on a small versioned library built in the test (its baseline made with
// --update from the first version, then later versions checked against it), and on the real
// libtarnwick.so against the baseline in cmake/.
#include <gtest/gtest.h>

#include <string>

#include "support/tools.h"

namespace {

// Each fixture test turns a Version, which is just text, into a shared library with the C
// compiler, then runs the script on it in a shell and judges the exit status and the printed
// output. The scratch folder of the fixture holds one baseline shared by all runs of a test, so
// the run with --update has to come before the checks that compare against it. Changed versions
// are made by editing the first version's text. The last test stands apart from the fixture and
// uses a library that is already built.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// One version of the small library: its public header, its source and its map.
struct Version {
  // The source includes the header, so a changed declaration has to be edited in both or the
  // compiler rejects the pair.
  std::string header, source, map;
};

const char kHeader[] =
    "extern int demo_level;\n"
    "struct demo_size { int w, h; };\n"
    "int demo_area(const struct demo_size* s);\n"
    "double demo_scale(double x);\n";
// Build compiles with hidden visibility, so each definition needs the attribute: the map cannot
// export a hidden symbol, even when it names it.
const char kSource[] =
    "#include \"demo.h\"\n"
    "__attribute__((visibility(\"default\"))) int demo_level = 1;\n"
    "__attribute__((visibility(\"default\"))) int demo_area(const struct demo_size* s) "
    "{ return s->w * s->h; }\n"
    "__attribute__((visibility(\"default\"))) double demo_scale(double x) { return 2 * x; }\n";
// `local: *` keeps every unnamed symbol out of the exports, so dropping a name from the global
// list is enough to remove it from the library's interface.
const char kMap[] = "DEMO_1 { global: demo_level; demo_area; demo_scale; local: *; };\n";

Version First() { return {kHeader, kSource, kMap}; }

// Replaces the first `from` in `s` by `to` (the test fails when it is missing).
std::string Edit(std::string s, const std::string& from, const std::string& to) {
  // Only the first match is changed. A missing `from` is reported with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and the text then goes on unchanged.
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class CheckAbi : public ::testing::Test {
 protected:
  // The macro returns from SetUp when a tool is missing, and a skip or fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    TW_REQUIRE_TOOL("cc");
    TW_REQUIRE_TOOL("readelf");
    TW_REQUIRE_TOOL("abidw");
    TW_REQUIRE_TOOL("abidiff");
    ASSERT_FALSE(dir_.empty());
  }

  // Builds `v` as DIR/NAME/libdemo.so (with debug information unless `plain`); its path.
  std::string Build(const std::string& name, const Version& v, bool plain = false) {
    // Each name has its own folder, so a later build does not overwrite an earlier one. CheckAbiOn
    // relies on this layout to find the headers.
    const std::string d = dir_ + "/" + name;
    EXPECT_EQ(twtest::Run("mkdir -p " + Q(d + "/include")), 0);
    EXPECT_TRUE(twtest::WriteFile(d + "/include/demo.h", v.header.data(), v.header.size()));
    EXPECT_TRUE(twtest::WriteFile(d + "/demo.c", v.source.data(), v.source.size()));
    EXPECT_TRUE(twtest::WriteFile(d + "/demo.map", v.map.data(), v.map.size()));
    std::string out;
    EXPECT_EQ(
        twtest::Run("cc -shared -fPIC -fvisibility=hidden " + std::string(plain ? "" : "-g") +
                        " -I" + Q(d + "/include") + " -o " + Q(d + "/libdemo.so") + " " +
                        Q(d + "/demo.c") + " -Wl,--version-script=" + Q(d + "/demo.map") + " 2>&1",
                    &out),
        0)
        << out;
    return d + "/libdemo.so";
  }

  // Runs the script on `lib` with the baseline of this test; its status and output.
  int CheckAbiOn(const std::string& lib, const std::string& options, std::string* out) {
    // The headers are found from the library's path: DIR/first/libdemo.so gives DIR/first/include.
    // `options` is left unquoted, so an empty string adds no argument.
    return twtest::Run(twtest::SourceDir() + "/scripts/check-abi " + options + " --baseline " +
                           Q(dir_ + "/baseline") + " --headers " +
                           Q(lib.substr(0, lib.rfind('/')) + "/include") + " " + Q(lib) + " 2>&1",
                       out);
  }

  // This must be declared before dir_, which is bound to the path inside it; members are
  // initialized in the order of declaration.
  const twtest::ScratchDir scratch_{"check-abi"};
  const std::string& dir_ = scratch_.path();
};

TEST_F(CheckAbi, GrowingPassesAndEveryBreakFails) {
  std::string out;
  ASSERT_EQ(CheckAbiOn(Build("first", First()), "--update", &out), 0) << out;
  std::string symbols;
  ASSERT_TRUE(twtest::ReadFile(dir_ + "/baseline.symbols", &symbols));
  // Functions are listed without a size, while the variable carries its 4 bytes, those of an int.
  // That figure is what lets a grown variable show up even without type information.
  EXPECT_EQ(symbols,
            "demo_area@@DEMO_1 FUNC\n"
            "demo_level@@DEMO_1 OBJECT 4\n"
            "demo_scale@@DEMO_1 FUNC\n");

  // Every case is compared with the first version, not with the case before it, because none of
  // these runs passes --update. For example, turning demo_level into a long makes it 8 bytes on
  // 64-bit Linux, so the baseline's "OBJECT 4" entry no longer holds and the script must fail
  // naming it.
  const struct Case {
    const char* name;
    Version v;
    int status;
    const char* says;  // in the script's output
  } cases[] = {
      {"unchanged", First(), 0, ""},
      {"a function added in a new node",
       {std::string(kHeader) + "int demo_new(void);\n",
        std::string(kSource) +
            "__attribute__((visibility(\"default\"))) int demo_new(void) { return 3; }\n",
        std::string(kMap) + "DEMO_2 { global: demo_new; } DEMO_1;\n"},
       0,
       "demo_new@@DEMO_2 FUNC"},
      {"a function removed",
       {kHeader,
        Edit(kSource,
             "__attribute__((visibility(\"default\"))) double demo_scale(double x) { return 2 * x; "
             "}\n",
             ""),
        Edit(kMap, " demo_scale;", "")},
       1,
       "demo_scale@@DEMO_1 FUNC"},
      {"a function moved to another node",
       {kHeader, kSource,
        Edit(kMap, " demo_scale;", "") + "DEMO_2 { global: demo_scale; } DEMO_1;\n"},
       1,
       "demo_scale@@DEMO_1 FUNC"},
      {"a variable grown",
       {Edit(kHeader, "int demo_level", "long demo_level"),
        Edit(kSource, "int demo_level", "long demo_level"), kMap},
       1,
       "demo_level@@DEMO_1 OBJECT 4"},
      {"a parameter's type changed",
       {Edit(kHeader, "double demo_scale(double x)", "double demo_scale(float x)"),
        Edit(kSource, "double demo_scale(double x)", "double demo_scale(float x)"), kMap},
       1,
       "demo_scale"},
      {"a public struct changed",
       {Edit(kHeader, "int w, h;", "int w, h, depth;"), kSource, kMap},
       1,
       "demo_size"},
      {"a symbol exported without a node",
       {std::string(kHeader) + "int demo_loose(void);\n",
        std::string(kSource) +
            "__attribute__((visibility(\"default\"))) int demo_loose(void) { return 4; }\n",
        "{ global: demo_level; demo_area; demo_scale; demo_loose; local: *; };\n"},
       1,
       "demo_loose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is named by the case's index, v0 to v7, since the case names hold spaces and one
    // has an apostrophe that would end Q's quoting. The subtraction works only while `c` is a
    // reference into the array.
    EXPECT_EQ(CheckAbiOn(Build(std::string("v") + std::to_string(&c - cases), c.v), "", &out),
              c.status)
        << out;
    // An empty `says` is found at position 0, so the unchanged case is judged by its status alone.
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(CheckAbi, ALibraryWithoutDebugInformationIsCheckedByItsSymbols) {
  std::string out;
  // The baseline is made from a build with debug information, so it has types that the plain
  // builds below cannot be compared with.
  ASSERT_EQ(CheckAbiOn(Build("first", First()), "--update", &out), 0) << out;
  EXPECT_EQ(CheckAbiOn(Build("plain", First(), true), "", &out), 0) << out;
  EXPECT_NE(out.find("no debug information: types not compared"), std::string::npos) << out;
  // The source still defines demo_area; without its entry in the map it falls under `local: *` and
  // is no longer exported.
  const Version removed = {kHeader, kSource, Edit(kMap, " demo_area;", "")};
  EXPECT_EQ(CheckAbiOn(Build("plain-removed", removed, true), "", &out), 1) << out;
  EXPECT_NE(out.find("demo_area@@DEMO_1 FUNC"), std::string::npos) << out;
  // The baseline's types come from debug information only.
  EXPECT_EQ(CheckAbiOn(Build("plain-update", First(), true), "--update", &out), 2) << out;
}

// The library of this build against the baseline kept in the tree.
TEST(LibraryAbi, OnlyGrowsAgainstTheBaseline) {
  // Neither cc nor abidw is required here, as nothing is compiled and no baseline is made.
  TW_REQUIRE_TOOL("readelf");
  TW_REQUIRE_TOOL("abidiff");
  std::string out;
  EXPECT_EQ(twtest::Run(twtest::SourceDir() + "/scripts/check-abi " +
                            Q(twtest::BuildDir() + "/libtarnwick.so") + " 2>&1",
                        &out),
            0)
      << out;
}

}  // namespace

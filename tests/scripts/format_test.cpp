// scripts/format on scratch files: --check lists what is not formatted, and
// formatting follows the tree's .clang-format wherever the file lies.
#include <gtest/gtest.h>

#include <string>

#include "support/tools.h"

namespace {

// One badly laid out file and one good file go through a check, a formatting run on the bad one
// and a second check. The order matters: the last check can be silent only because the run before
// it rewrote the file on disk. Arguments reach the shell as they are, so callers quote their
// paths.
std::string Format(const std::string& args, int* status) {
  std::string out;
  *status = twtest::Run(twtest::SourceDir() + "/scripts/format " + args + " 2>&1", &out);
  return out;
}

TEST(Format, CheckListsThenFormatFixes) {
  TW_REQUIRE_TOOL("clang-format-14");
  const twtest::ScratchDir scratch("format");
  const std::string& dir = scratch.path();
  const std::string bad = dir + "/bad.cpp", good = dir + "/good.h";
  // 90 columns: within the limit, so it stays on one line.
  const std::string long_line =
      "int Sum(int first_value, int second_value, int third_value, int fourth_value_x);\n";
  // The long line sits in the bad file, so the exact comparison after formatting also proves that
  // it was not split.
  const std::string bad_text = "void f(int *p) {if (p) {*p=1;}}\n" + long_line;
  const std::string good_text = "// Fine.\nvoid g(int* p);\n";
  ASSERT_TRUE(twtest::WriteFile(bad, bad_text.data(), bad_text.size()));
  ASSERT_TRUE(twtest::WriteFile(good, good_text.data(), good_text.size()));

  int status;
  std::string out = Format("--check '" + bad + "' '" + good + "'", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, bad + "\n") << "only the unformatted file is listed";

  out = Format("'" + bad + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::string text;
  ASSERT_TRUE(twtest::ReadFile(bad, &text));
  EXPECT_EQ(text, "void f(int* p) {\n  if (p) {\n    *p = 1;\n  }\n}\n" + long_line);
  ASSERT_TRUE(twtest::ReadFile(good, &text));
  EXPECT_EQ(text, good_text) << "a file not named is left alone";

  out = Format("--check '" + bad + "' '" + good + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace

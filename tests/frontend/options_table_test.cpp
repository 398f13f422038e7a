// The option table against what is made from it or must agree with it: the help after the
// original list, the bash completion's option lines and what it completes, the manual page's
// option list. With TARNWICK_UPDATE_LISTS=1 the completion's lines are rewritten from the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

const std::string kCompletion = twtest::SourceDir() + "/scripts/bash-completion/tarnwick";
constexpr char kBegin[] = "# options: begin\n";
constexpr char kEnd[] = "# options: end\n";

// The completion's option lines as the table gives them.
std::string CompletionLines() {
  std::string text = "_tarnwick_options='\n";
  for (const OptionRow& row : OptionTable()) {
    text.append("--").append(row.name);
    if (row.letter) text.append(" -").push_back(row.letter);
    text.append("\t").append(row.value ? row.complete : "-").append("\n");
  }
  return text + "'\n";
}

TEST(OptionTable, RowsAreWellFormed) {
  std::set<std::string> names;
  std::set<char> letters;
  for (const OptionRow& row : OptionTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << "--" << row.name << " twice";
    if (row.letter) {
      EXPECT_TRUE(letters.insert(row.letter).second) << "-" << row.letter << " twice";
    }
    EXPECT_NE(row.apply, nullptr) << row.name;
    if (row.value) {
      EXPECT_STRNE(row.takes, "") << row.name << ": say what the value may be";
    } else {
      EXPECT_STREQ(row.complete, "") << row.name;
    }
  }
}

// Every row with a help text is in --help, in the table's order, with its short form and value.
TEST(OptionTable, HelpListsTheRowsInOrder) {
  const std::string help = MoreHelpText();
  size_t at = 0;
  for (const OptionRow& row : OptionTable()) {
    if (!row.help) {
      EXPECT_NE(std::string(kHelpText).find(std::string("--") + row.name), std::string::npos)
          << row.name << " is neither in the original list nor given a help text";
      continue;
    }
    std::string head = std::string("\n --") + row.name;
    if (row.letter) head += std::string(", -") + row.letter;
    if (row.value) head += std::string(" ") + row.value;
    const size_t found = help.find(head + " ", at);
    ASSERT_NE(found, std::string::npos) << head << " in\n" << help;
    at = found + 1;
  }
  for (const std::string& line : twtest::Lines(help))
    EXPECT_LE(line.size(), 86u) << "too long for a terminal: " << line;
}

TEST(OptionTable, CompletionHasTheTablesLines) {
  std::string script;
  ASSERT_TRUE(twtest::ReadFile(kCompletion, &script));
  const size_t begin = script.find(kBegin), end = script.find(kEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string have =
      script.substr(begin + sizeof kBegin - 1, end - begin - sizeof kBegin + 1);
  const std::string want = CompletionLines();
  if (have != want && std::getenv("TARNWICK_UPDATE_LISTS")) {
    script.replace(begin + sizeof kBegin - 1, have.size(), want);
    ASSERT_TRUE(twtest::WriteFile(kCompletion, script.data(), script.size()));
    return;
  }
  EXPECT_EQ(have, want) << "scripts/bash-completion/tarnwick needs these lines between "
                           "its markers (TARNWICK_UPDATE_LISTS=1 writes them):\n"
                        << want;
}

// What bash offers, sourced from the completion file as bash-completion sources it.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("complete");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(twtest::Run("cd " + Quote(dir_) +
                          " && mkdir 'my takes' && touch 'my clip.raw' notes.csv 'old notes.csv'"),
              0);
  }
  void TearDown() override { twtest::Run("rm -rf " + Quote(dir_)); }

  // The completions of the last word of `words` (a shell word list), sorted, one a line.
  std::string Complete(const std::string& words) {
    const std::string script = "cd " + Quote(dir_) + "\nsource " + Quote(kCompletion) +
                               "\nCOMP_WORDS=(" + words +
                               ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tarnwick\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
    const std::string file = dir_ + "/complete.sh";
    EXPECT_TRUE(twtest::WriteFile(file, script.data(), script.size()));
    std::string out;
    EXPECT_EQ(twtest::Run("bash " + Quote(file), &out), 0) << words;
    return out == "\n" ? "" : out;
  }
  std::string dir_;
};

TEST_F(Completion, NamesWithSpacesAndFolders) {
  EXPECT_EQ(Complete("tarnwick -i my"), "my clip.raw\nmy takes\n");
  EXPECT_EQ(Complete("tarnwick --output = my"), "my clip.raw\nmy takes\n");
  EXPECT_EQ(Complete("tarnwick -I 'my c'"), "my clip.raw\n");
  EXPECT_EQ(Complete("tarnwick --stats ''"), "my takes\nnotes.csv\nold notes.csv\n");
  EXPECT_EQ(Complete("tarnwick -x 4 --quiet ''"), "");
}

// Each option completes by its row: the words it lists, files, or nothing; every long name
// completes after "--".
TEST_F(Completion, EveryRowCompletesAsTheTableSays) {
  std::string all;
  std::set<std::string> sorted;
  for (const OptionRow& row : OptionTable()) sorted.insert(std::string("--") + row.name);
  for (const std::string& name : sorted) all += name + "\n";
  EXPECT_EQ(Complete("tarnwick --"), all);
  for (const OptionRow& row : OptionTable()) {
    if (!row.value) continue;
    const std::string complete = row.complete;
    std::string want;
    if (complete == "<file>") {
      want = "complete.sh\nmy clip.raw\nmy takes\nnotes.csv\nold notes.csv\n";
    } else if (complete == "<csv>") {
      want = "my takes\nnotes.csv\nold notes.csv\n";
    } else if (!complete.empty()) {
      std::set<std::string> words;
      for (size_t at = 0; at < complete.size();) {
        const size_t end = std::min(complete.find(' ', at), complete.size());
        words.insert(complete.substr(at, end - at));
        at = end + 1;
      }
      for (const std::string& w : words) want += w + "\n";
    }
    EXPECT_EQ(Complete(std::string("tarnwick --") + row.name + " ''"), want) << row.name;
    if (row.letter) {
      EXPECT_EQ(Complete(std::string("tarnwick -") + row.letter + " ''"), want) << row.letter;
    }
  }
}

// The long names in a line of the manual page: "--" followed by lowercase letters and dashes.
std::vector<std::string> LongNames(const std::string& line) {
  std::vector<std::string> names;
  size_t at = line.find("--");
  while (at != std::string::npos) {
    size_t end = at + 2;
    while (end < line.size() &&
           (std::islower(static_cast<unsigned char>(line[end])) || line[end] == '-'))
      ++end;
    size_t last = end;
    while (last > at + 2 && line[last - 1] == '-') --last;
    if (last > at + 2) names.push_back(line.substr(at + 2, last - at - 2));
    at = line.find("--", end);
  }
  return names;
}

// True when `line` names the short option -`letter` as a word of its own.
bool NamesShort(const std::string& line, char letter) {
  for (size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1)) {
    const bool starts =
        at == 0 || !(line[at - 1] == '-' || std::islower(static_cast<unsigned char>(line[at - 1])));
    const bool ends =
        at + 2 >= line.size() || !std::isalpha(static_cast<unsigned char>(line[at + 2]));
    if (starts && at + 1 < line.size() && line[at + 1] == letter && ends) return true;
  }
  return false;
}

// The manual page's OPTIONS section names exactly the table's options, each with its short form.
TEST(OptionTable, ManualPageListsEveryOption) {
  std::string page;
  ASSERT_TRUE(twtest::ReadFile(twtest::SourceDir() + "/docs/tarnwick.1", &page));
  const size_t begin = page.find("\n.SH OPTIONS\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = page.find("\n.SH ", begin + 1);
  const std::vector<std::string> lines = twtest::Lines(page.substr(begin, end - begin));
  // The heads: the line after each .TP.
  std::map<std::string, std::string> heads;  // long name -> its head line
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::string head;  // with roff's \- as plain dashes
    for (size_t k = 0; k < lines[i + 1].size(); ++k) {
      if (lines[i + 1].compare(k, 2, "\\-") == 0) ++k;
      head += lines[i + 1][k];
    }
    for (const std::string& name : LongNames(head)) heads[name] = head;
  }
  std::set<std::string> table;
  for (const OptionRow& row : OptionTable()) {
    table.insert(row.name);
    const auto h = heads.find(row.name);
    if (h == heads.end()) {
      ADD_FAILURE() << "docs/tarnwick.1 has no .TP paragraph for --" << row.name;
      continue;
    }
    if (row.letter) {
      EXPECT_TRUE(NamesShort(h->second, row.letter))
          << "--" << row.name << "'s paragraph does not name -" << row.letter << ": " << h->second;
    }
  }
  for (const auto& [name, head] : heads)
    EXPECT_TRUE(table.count(name))
        << "docs/tarnwick.1 describes --" << name << ", which the table does not have";
}

}  // namespace

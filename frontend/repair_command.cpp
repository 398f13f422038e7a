// The --repair command line.
#include "frontend/repair_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/zmbv_mkv/repair_file.h"

namespace {

// Returns 1 so that a caller can print the reason and hand back the exit status in one statement.
int Usage(const char* why) {
  std::fprintf(stderr, "tarnwick: %s\nUsage: tarnwick --repair FILE [-o OUT]\n", why);
  return 1;
}

}  // namespace

ExitStatus RunRepairIfAsked(int argc, char** argv) {
  bool asked = false;
  // Looks through all arguments before parsing, so a command line without --repair is left to the
  // caller with nothing printed.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repair") == 0 || std::strncmp(argv[i], "--repair=", 9) == 0)
      asked = true;
  }
  if (!asked) return std::nullopt;
  std::string in, out;
  bool have_in = false, have_out = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Advances the outer `i` when the value is a separate argument. False means either no match or
    // a missing value; the checks after the calls tell these apart. A repeated option overwrites
    // the earlier value.
    auto value = [&](const char* option, std::string* to, bool* have) -> bool {
      // For "--repair=a.mkv", n is 8, a[8] is '=' and the value starts at a + 9.
      const size_t n = std::strlen(option);
      if (std::strcmp(a, option) == 0) {
        if (i + 1 >= argc) return false;
        *to = argv[++i];
      } else if (std::strncmp(a, option, n) == 0 && a[n] == '=' && option[1] == '-') {
        *to = a + n + 1;
      } else {
        return false;
      }
      *have = true;
      return true;
    };
    if (value("--repair", &in, &have_in)) continue;
    if (value("-o", &out, &have_out) || value("--output", &out, &have_out)) continue;
    if (std::strcmp(a, "--repair") == 0) return Usage("--repair needs the file to repair");
    if (std::strcmp(a, "-o") == 0 || std::strcmp(a, "--output") == 0)
      return Usage("-o needs the name of the repaired file");
    return Usage((std::string("--repair takes only FILE and -o OUT, not ") + a).c_str());
  }
  // `have_in` stays false for "-o --repair", where -o takes "--repair" as its value.
  if (!have_in || in.empty()) return Usage("--repair needs the file to repair");
  if (have_out && out.empty()) return Usage("-o needs the name of the repaired file");
  return RepairRecording(in, out);
}

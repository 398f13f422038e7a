// The settings of one recording: the -q levels, the thread and effort texts, and what a host
// program's environment asks for.
#include "capture/zmbv_mkv/encoder_settings.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/zmbv_mkv/zmbv_settings.h"

// Turns option texts, -q levels and environment variables into one EncoderSettings value.
// SettingsFromEnvironment drives it: for effort, threads, key interval, aspect and blanking, a
// front end's choice wins; otherwise Variable fetches the text, a parser checks it, and a text
// that is refused is reported and replaced by a default. The parsers write their results only on
// success, so a false return leaves the caller's value alone. ApplyQuantLevel changes flags in
// place, so the policy must hold its starting values before a level is applied.
bool ApplyQuantLevel(int level, QuantPolicy* q) {
  switch (level) {
    case 0:
      q->never_quantize = true;
      q->paletted_without_changes = false;
      return true;
    case 1:
      q->never_quantize = false;
      q->custom_palette = false;
      q->advanced_dithering = false;
      return true;
    case 2:
      q->never_quantize = false;
      q->custom_palette = true;
      return true;
    // Levels 3 and 4 touch the dithering flag alone: given after level 0, never_quantize stays
    // true.
    case 3: q->advanced_dithering = false; return true;
    case 4: q->advanced_dithering = true; return true;
    case 5:
      q->never_quantize = true;
      q->paletted_without_changes = true;
      return true;
    default: return false;
  }
}

int ResolvedThreadCount(int threads) {
  // A nonzero count is returned without a range check, so it must have been checked before.
  if (threads != 0) return threads;
  cpu_set_t set;
  // The affinity mask, not the machine's core count, decides: a process pinned to 2 of 16 cores
  // gets 2. If the mask cannot be read, one worker is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

bool ParseThreadCount(const char* text, int* out) {
  // strtol would skip leading blanks and take a sign, so " 4" and "+4" are refused here.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // errno catches a number too large for long, and *end a tail as in "4x"; 256 passes, 257 does
  // not.
  if (errno != 0 || *end != 0 || v < 0 || v > kMaxEncoderThreads) return false;
  *out = int(v);
  return true;
}

bool ParseEffort(const char* text, int* out) {
  if (text && std::strcmp(text, "auto") == 0) {
    *out = kAutoEffort;
    return true;
  }
  // One digit and nothing else: "1x" or " 2" are more likely typing errors than intent.
  if (!text || std::strlen(text) != 1 || text[0] < '0' || text[0] > '2') return false;
  *out = text[0] - '0';
  return true;
}

namespace {

// A whole number of 1..most at the start of `text`, up to `*end`; false when there is none.
bool ParseWhole(const char* text, unsigned long most, unsigned long* out, const char** end) {
  // Without the digit test strtoul would accept "-1" and wrap it to a huge value.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* stop = nullptr;
  const unsigned long v = std::strtoul(text, &stop, 10);
  // Zero is refused because the settings use it for "not set". What follows the number is left for
  // the caller to judge through `end`.
  if (errno != 0 || v < 1 || v > most) return false;
  *out = v;
  *end = stop;
  return true;
}

}  // namespace

bool ParseKeyint(const char* text, uint32_t* out) {
  unsigned long v;
  const char* end;
  if (!ParseWhole(text, kMaxKeyint, &v, &end) || *end != 0) return false;
  *out = uint32_t(v);
  return true;
}

bool ParseAspect(const char* text, uint32_t* w, uint32_t* h) {
  unsigned long a, b;
  const char* end;
  if (!ParseWhole(text, 65535, &a, &end) || (*end != ':' && *end != '/')) return false;
  if (!ParseWhole(end + 1, 65535, &b, &end) || *end != 0) return false;
  unsigned long x = a, y = b;
  // Euclid's algorithm leaves the greatest common divisor in x. For 1920:1080 the remainders are
  // 840, 240, 120 and 0, so x ends as 120 and the result is 16:9. Both numbers are at least 1, so
  // x is never 0 in the divisions below.
  while (y) {
    const unsigned long r = x % y;
    x = y;
    y = r;
  }
  *w = uint32_t(a / x);
  *h = uint32_t(b / x);
  return true;
}

bool ParseSwitch(const char* text, bool* out) {
  if (!text) return false;
  // The comparison is exact and case-sensitive: "Yes" and "true" are refused.
  for (const char* on : {"1", "yes", "on"}) {
    if (std::strcmp(text, on) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char* off : {"0", "no", "off"}) {
    if (std::strcmp(text, off) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

namespace {

// The variable `name` when it is set to something; null when unset or empty.
const char* Variable(const char* name) {
  const char* text = std::getenv(name);
  return text && *text ? text : nullptr;
}

int EffortSetting(int chosen) {
  if (chosen >= 0) return chosen;
  const char* text = Variable("TARNWICK_EFFORT");
  int effort = 1;
  if (text && !ParseEffort(text, &effort)) {
    std::fprintf(stderr, "tarnwick: TARNWICK_EFFORT=%s is not 0, 1, 2 or auto; effort 1 is used\n",
                 text);
    effort = 1;
  }
  return effort;
}

int ThreadsSetting(int chosen) {
  // A chosen 0 counts as a choice and is kept as 0, not resolved to a core count here.
  if (chosen >= 0) return chosen;
  const char* text = Variable("TARNWICK_THREADS");
  int n = 1;
  if (text && !ParseThreadCount(text, &n)) {
    // A host's environment should not stop its recording: the default applies.
    std::fprintf(stderr,
                 "tarnwick: TARNWICK_THREADS=%s is not a thread count (0 to %d); one thread "
                 "is used\n",
                 text, kMaxEncoderThreads);
    n = 1;
  }
  return n;
}

uint32_t KeyintSetting(uint32_t chosen) {
  // Zero means no choice was made, so a front end cannot use it to override TARNWICK_KEYINT with
  // the fixed schedule.
  if (chosen != 0) return chosen;
  const char* text = Variable("TARNWICK_KEYINT");
  if (!text) return 0;
  uint32_t n;
  if (ParseKeyint(text, &n)) return n;
  std::fprintf(stderr,
               "tarnwick: TARNWICK_KEYINT=%s is not a key interval (1 to %u); the fixed one is "
               "used\n",
               text, unsigned(kMaxKeyint));
  return 0;
}

void AspectSetting(uint32_t chosen_w, uint32_t chosen_h, uint32_t* w, uint32_t* h) {
  *w = chosen_w;
  *h = chosen_h;
  // A pair with one side zero counts as unset, and both are cleared so that no half ratio remains.
  // A complete pair is taken without reduction, so it must arrive in lowest terms.
  if (*w != 0 && *h != 0) return;
  *w = *h = 0;
  const char* text = Variable("TARNWICK_ASPECT");
  if (!text) return;
  if (ParseAspect(text, w, h)) return;
  *w = *h = 0;
  std::fprintf(stderr,
               "tarnwick: TARNWICK_ASPECT=%s is not an aspect ratio W:H; square pixels are "
               "used\n",
               text);
}

}  // namespace

// Takes the count as asked for, not the one from ResolvedThreadCount: a 0 resolved to 1 on a
// single core would give false.
bool EncoderDeflatesInPieces(int requested_threads) { return requested_threads != 1; }

namespace {

// The on/off variable `name`; off when unset, and when it is not a switch after saying so and
// what is done instead (`otherwise`).
bool SwitchVariable(const char* name, const char* otherwise) {
  const char* text = Variable(name);
  if (!text) return false;
  bool on;
  if (ParseSwitch(text, &on)) return on;
  std::fprintf(stderr, "tarnwick: %s=%s is not 1 or 0; %s\n", name, text, otherwise);
  return false;
}

}  // namespace

bool BlankUnicolourSetting(int chosen) {
  if (chosen >= 0) return chosen != 0;
  return SwitchVariable("TARNWICK_BLANK_UNICOLOUR", "frames are kept as they are");
}

EncoderSettings SettingsFromEnvironment(const ChosenSettings& chosen) {
  EncoderSettings s;
  s.quant.paletted_without_changes = ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES;
  s.quant.never_quantize = ZMBV_NEVER_QUANTIZE;
  s.quant.custom_palette = ZMBV_QUANTIZE_CUSTOM_PALETTE;
  s.quant.advanced_dithering = ZMBV_QUANTIZE_ADVANCED_DITHERING;
  // The storage policy as tarnwick -q sets it: 0 stores every frame exactly.
  if (const char* text = Variable("TARNWICK_QUANT")) {
    // The length test keeps "12" from being read as level 1. A character that is no digit gives a
    // number outside 0 to 5, which ApplyQuantLevel refuses with the flags untouched.
    if (std::strlen(text) != 1 || !ApplyQuantLevel(text[0] - '0', &s.quant))
      std::fprintf(stderr,
                   "tarnwick: TARNWICK_QUANT=%s is not a -q level (0 to 5); the default policy is "
                   "used\n",
                   text);
  }
  // The front end's choices where it made them, else the environment's.
  const int effort = EffortSetting(chosen.effort);
  // kAutoEffort is a code, not an effort, so it becomes the flag and the number stored beside it
  // is 1.
  s.effort_auto = effort == kAutoEffort;
  s.effort = s.effort_auto ? 1 : effort;
  s.threads = ThreadsSetting(chosen.threads);
  s.audio_codec = ChosenAudioCodec();
  // Must come before the level is read below, so that the copy holds what was chosen.
  ChooseLogLevel();
  s.log_level = CurrentLogLevel();
  s.keyint = KeyintSetting(chosen.keyint);
  AspectSetting(chosen.aspect_w, chosen.aspect_h, &s.aspect_w, &s.aspect_h);
  s.blank_unicolour = BlankUnicolourSetting(chosen.blank_unicolour);
  s.full_deflate = SwitchVariable("TARNWICK_FULL_DEFLATE", "effort 1 deflates as by default");
  // The frame rate, declared tracks, repeats and piece size keep their defaults here.
  return s;
}

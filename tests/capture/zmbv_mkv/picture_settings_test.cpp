// The settings of the pictures' key interval, display aspect and opening single-coloured
// frames: what the texts read as, the command line's value before the environment's, and the
// display size each aspect gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/track_writer.h"
#include "capture/zmbv_mkv/zmbv_settings.h"

namespace {

// Sets the variable, or removes it for null.
void SetEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// The settings `chosen` gives with the variable `name` set to `value` (null: unset; it is
// removed after); `*noted` says whether standard error then holds `complaint`.
EncoderSettings WithVariable(const char* name, const char* value, const ChosenSettings& chosen,
                             const char* complaint, bool* noted) {
  SetEnv(name, value);
  testing::internal::CaptureStderr();
  const EncoderSettings got = SettingsFromEnvironment(chosen);
  *noted = testing::internal::GetCapturedStderr().find(complaint) != std::string::npos;
  unsetenv(name);
  return got;
}

TEST(PictureSettings, TextsReadAsKeyIntervalsAspectsAndSwitches) {
  const struct {
    const char* text;
    bool keyint_ok;
    uint32_t keyint;
    bool aspect_ok;
    uint32_t w, h;
  } cases[] = {
      {"1", true, 1, false, 0, 0},
      {"250", true, 250, false, 0, 0},
      {"1000000", true, 1000000, false, 0, 0},
      {"1000001", false, 0, false, 0, 0},
      {"0", false, 0, false, 0, 0},
      {"-5", false, 0, false, 0, 0},
      {"12x", false, 0, false, 0, 0},
      {"", false, 0, false, 0, 0},
      {"4:3", false, 0, true, 4, 3},
      {"16/10", false, 0, true, 8, 5},
      {"320:200", false, 0, true, 8, 5},
      {"65535:1", false, 0, true, 65535, 1},
      {"65536:1", false, 0, false, 0, 0},
      {"0:3", false, 0, false, 0, 0},
      {"4:", false, 0, false, 0, 0},
      {"4:3:1", false, 0, false, 0, 0},
      {" 4:3", false, 0, false, 0, 0},
      {"1.33", false, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t k = 77, w = 77, h = 77;
    EXPECT_EQ(ParseKeyint(c.text, &k), c.keyint_ok);
    if (c.keyint_ok) {
      EXPECT_EQ(k, c.keyint);
    }
    EXPECT_EQ(ParseAspect(c.text, &w, &h), c.aspect_ok);
    if (c.aspect_ok) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
  bool on = false;
  for (const char* t : {"1", "yes", "on"}) EXPECT_TRUE(ParseSwitch(t, &on) && on) << t;
  for (const char* t : {"0", "no", "off"}) EXPECT_TRUE(ParseSwitch(t, &on) && !on) << t;
  for (const char* t : {"", "2", "true ", "On"}) EXPECT_FALSE(ParseSwitch(t, &on)) << t;
}

// The command line's value wins; the environment's applies without it; a value that is not
// one is reported and the default applies (a host's environment must not stop its recording).
TEST(PictureSettings, CommandLineThenEnvironmentThenDefault) {
  struct Case {
    uint32_t option;
    const char* env;
    uint32_t want;
    bool note;
  };
  for (const Case& c : {Case{0, nullptr, 0, false}, Case{0, "30", 30, false}, Case{0, "0", 0, true},
                        Case{0, "x", 0, true}, Case{12, "30", 12, false}}) {
    SCOPED_TRACE(std::to_string(c.option) + " / " + (c.env ? c.env : "(unset)"));
    ChosenSettings chosen;
    chosen.keyint = c.option;
    bool noted = false;
    EXPECT_EQ(
        WithVariable("TARNWICK_KEYINT", c.env, chosen, "is not a key interval", &noted).keyint,
        c.want);
    EXPECT_EQ(noted, c.note);
  }

  struct AspectCase {
    uint32_t w, h;
    const char* env;
    uint32_t want_w, want_h;
    bool note;
  };
  for (const AspectCase& c :
       {AspectCase{0, 0, nullptr, 0, 0, false}, AspectCase{0, 0, "16:9", 16, 9, false},
        AspectCase{0, 0, "wide", 0, 0, true}, AspectCase{4, 3, "16:9", 4, 3, false}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ChosenSettings chosen;
    chosen.aspect_w = c.w;
    chosen.aspect_h = c.h;
    bool noted = false;
    const EncoderSettings got =
        WithVariable("TARNWICK_ASPECT", c.env, chosen, "is not an aspect ratio", &noted);
    EXPECT_EQ(noted, c.note);
    EXPECT_EQ(got.aspect_w, c.want_w);
    EXPECT_EQ(got.aspect_h, c.want_h);
  }

  struct BlankCase {
    int option;
    const char* env;
    bool want, note;
  };
  for (const BlankCase& c : {BlankCase{-1, nullptr, false, false}, BlankCase{-1, "1", true, false},
                             BlankCase{-1, "off", false, false}, BlankCase{-1, "sure", false, true},
                             BlankCase{1, "0", true, false}, BlankCase{0, "1", false, false}}) {
    SCOPED_TRACE(std::to_string(c.option) + " / " + (c.env ? c.env : "(unset)"));
    ChosenSettings chosen;
    chosen.blank_unicolour = c.option;
    bool noted = false;
    EXPECT_EQ(WithVariable("TARNWICK_BLANK_UNICOLOUR", c.env, chosen, "is not 1 or 0", &noted)
                  .blank_unicolour,
              c.want);
    EXPECT_EQ(noted, c.note);
  }
}

// The display size shows exactly the aspect asked for, as close to the stored picture as whole
// pixels allow; the stored size itself never changes.
TEST(PictureSettings, DisplaySizeShowsTheAspectExactly) {
  const struct {
    uint32_t width, height, w, h, display_w, display_h;
  } cases[] = {
      {320, 200, 0, 0, 320, 200},   // square pixels
      {320, 200, 4, 3, 320, 240},   // the width stays, the height grows
      {640, 480, 4, 3, 640, 480},   // already 4:3
      {640, 400, 4, 3, 640, 480},   // VGA's 16:10 grid shown at 4:3
      {320, 240, 16, 9, 432, 243},  // 426.67 x 240 is no whole size: 27 x 16:9
      {256, 224, 8, 7, 256, 224},   // 8:7 is the grid itself
      {256, 224, 4, 3, 300, 225},   // 298.67 x 224 is no whole size: 75 x 4:3
      {720, 480, 16, 9, 864, 486},  // 853.33 x 480: 54 x 16:9
      {1, 1, 16, 9, 16, 9},         // one pixel shown 16:9
      {320, 180, 16, 9, 320, 180},  // already 16:9
      {300, 200, 16, 9, 368, 207},  // 355.56 x 200 is no whole size: 23 x 16:9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                 std::to_string(c.w) + ":" + std::to_string(c.h));
    uint32_t dw = 0, dh = 0;
    DisplaySize(c.width, c.height, c.w, c.h, &dw, &dh);
    if (c.w != 0) {
      // Exactly the ratio asked for.
      EXPECT_EQ(uint64_t(dw) * c.h, uint64_t(dh) * c.w);
    }
    EXPECT_EQ(dw, c.display_w);
    EXPECT_EQ(dh, c.display_h);
  }
}

}  // namespace

// The tarnwick program's command line, run as a user runs it.
#include <gtest/gtest.h>
#include <tarnwick/tarnwick_api.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "frontend/options.h"
#include "support/clips.h"
#include "support/tools.h"

namespace {

// The tests put this path unquoted at the front of shell command lines, so the build directory's
// path must hold no spaces or shell characters.
std::string Tarnwick() { return twtest::BuildDir() + "/tarnwick"; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A scratch folder with in.raw (six 8 x 8 16-bit frames), a.raw (their audio at 8000 Hz, 8-bit)
// and out.mkv, an earlier recording that a refused run must leave as it was.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("cli");
    ASSERT_FALSE(dir_.empty());
    const auto clip = twtest::MovingClip(16, 8, 8, 6);
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/in.raw", clip.data(), clip.size()));
    const std::string audio(8000 / 25 * 6, '\x80');
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/a.raw", audio.data(), audio.size()));
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/out.mkv", kEarlier, sizeof kEarlier - 1));
  }
  void TearDown() override { twtest::Run("rm -rf " + Quote(dir_)); }

  // Runs tarnwick in the folder; returns its status, with its standard output and error.
  int Run(const std::string& args, std::string* out, std::string* err,
          const std::string& env = "") {
    const int st = twtest::Run("cd " + Quote(dir_) + " && " + env + " " + Tarnwick() + " " + args +
                               " </dev/null >stdout.txt 2>stderr.txt");
    twtest::ReadFile(dir_ + "/stdout.txt", out);
    twtest::ReadFile(dir_ + "/stderr.txt", err);
    *err = twtest::WithoutSanitizerNotes(*err);
    return st;
  }
  std::string Earlier() {
    std::string now;
    twtest::ReadFile(dir_ + "/out.mkv", &now);
    return now;
  }
  // The frames and the audio streams of a file, as ffprobe counts them: "frames,audio streams".
  std::string Probe(const std::string& file) {
    std::string frames, streams;
    twtest::Run(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "stream=nb_read_packets -of csv=p=0 " +
            Quote(dir_ + "/" + file),
        &frames);
    twtest::Run("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " +
                    Quote(dir_ + "/" + file) + " | wc -l",
                &streams);
    return twtest::Lines(frames).at(0) + "," + twtest::Lines(streams).at(0);
  }

  static constexpr char kEarlier[] = "an earlier recording\n";
  std::string dir_;
};

TEST_F(Cli, HelpTextIsExact) {
  std::string out, err, golden;
  ASSERT_TRUE(twtest::ReadFile(twtest::SourceDir() + "/tests/frontend/help.golden", &golden));
  ASSERT_EQ(Run("-x 3 --help -y 2", &out, &err), 0);
  // The original text byte for byte, then the options added since.
  ASSERT_GE(out.size(), golden.size());
  EXPECT_EQ(out.substr(0, golden.size()), golden);
  EXPECT_EQ(out.substr(golden.size()), MoreHelpText());
  EXPECT_EQ(err, "");
  for (const char* line :
       {"\nFurther options:\n", "\n --threads <n>  ", "\n --effort, -e <n>  ", "\n --frames <n>  ",
        "\n --time, -t <seconds>  ", "\n --no-overwrite, -n  ", "\nExit status:\n", " 12 yuv420p ",
        "Without -I the file has no audio track"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// --help answers wherever it stands, whatever else the line holds, before anything is checked.
TEST_F(Cli, HelpWhereverItStands) {
  std::string help, out, err;
  ASSERT_EQ(Run("--help", &help, &err), 0);
  for (const char* args :
       {"--frobnicate --help", "-q 9 -x --help", "-h -x junk stray", "-o in.raw -i in.raw --help",
        "--threads=99999 --quiet --verbose -h", "--repair out.mkv --help"}) {
    EXPECT_EQ(Run(args, &out, &err), 0) << args;
    EXPECT_EQ(out, help) << args;
    EXPECT_EQ(err, "") << args;
  }
  EXPECT_EQ(Earlier(), kEarlier);
}

// --version names the program and the libraries it codes with, and ends the run at once.
TEST_F(Cli, VersionNamesTheProgramAndItsLibraries) {
  std::string out, err;
  ASSERT_EQ(Run("-x junk --version", &out, &err), 0);
  const std::vector<std::string> lines = twtest::Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], std::string("tarnwick ") + TARNWICK_VERSION_STRING);
  EXPECT_EQ(lines[1], std::string("zlib ") + zlibVersion());
  EXPECT_EQ(lines[2].rfind("libFLAC 1.", 0), 0u) << lines[2];
  EXPECT_EQ(err, "");
}

// Every usage error stops the run before anything is made: one line on standard error naming
// the option and what it takes, then where the help is; nothing on standard output (with -o -
// too, where the Matroska stream would go), status 1, the earlier output byte for byte.
TEST_F(Cli, UsageErrorsStopTheRun) {
  const std::string base = "-x 8 -y 8 --fps 25 -i in.raw ";
  const struct {
    std::string args;
    const char* message;  // the line begins "tarnwick: " and holds this
  } cases[] = {
      {base + "--threds=2", "unknown option '--threds' (did you mean --threads?)"},
      {base + "-Z", "unknown option '-Z'"},
      {base + "--quite", "unknown option '--quite' (did you mean --quiet?)"},
      {base + "--qu", "option '--qu' is ambiguous: it may be --quant, --quiet"},
      {base + "--quiet=yes", "--quiet takes no value"},
      {base + "-q 7", "Illegal parameter: -q7 (-q takes 0 to 5)"},
      {base + "-q -1", "Illegal parameter: -q-1 (-q takes 0 to 5)"},
      {base + "-e 3", "invalid value '3' for -e: it takes 0, 1, 2 or auto"},
      {base + "--effort=-1", "invalid value '-1' for --effort: it takes 0, 1, 2 or auto"},
      {base + "-I a.raw -s 12", "invalid value '12' for -s: it takes 8, 16, 24 or 32"},
      {base + "-s 12", "invalid value '12' for -s"},
      {base + "-I a.raw -c 0", "invalid value '0' for -c: it takes 1 to 8 channels"},
      {base + "-I a.raw -c 9", "invalid value '9' for -c: it takes 1 to 8 channels"},
      {base + "-I a.raw -r -1", "invalid value '-1' for -r: it takes sample frames per second"},
      {base + "-I a.raw -r 16777217", "invalid value '16777217' for -r"},
      {base + "--audio-codec mp3", "invalid value 'mp3' for --audio-codec: it takes pcm or flac"},
      {base + "--threads 257", "invalid value '257' for --threads: it takes 0 (one per core)"},
      {base + "-b 20", "invalid value '20' for -b: it takes 12, 15, 16, 17, 24 or 32, or yuv420p"},
      {base + "-b rgb24", "invalid value 'rgb24' for -b"},
      {base + "-B yuv444p", "invalid value 'yuv444p' for -B"},
      {base + "--frames 0", "invalid value '0' for --frames: it takes a number of output frames"},
      {base + "-t -2", "invalid value '-2' for -t: it takes a number of seconds above 0"},
      {"-x 8 -y 8 -i in.raw --fps 0", "invalid value '0' for --fps: it takes a frame rate above 0"},
      {"-x 8 -y 8 -i in.raw --fps -25", "invalid value '-25' for --fps"},
      {"-x 8 -y 8 -i in.raw --fps 0/1", "invalid value '0/1' for --fps"},
      {base + "--tgtfps 0", "invalid value '0' for --tgtfps"},
      {base + "-x", "-x needs a value: the input width in pixels"},
      {base + "-X -2", "invalid value '-2' for -X: it takes the output width in pixels"},
      {base + "--stats", "--stats needs a value"},
      {base + "stray", "Invalid parameters. Use the --help option for list of valid parameters."},
      {"-x 8 --fps 25 -i in.raw", "At least please tell me the input video geometry."},
      {"-x 8 -y 8 -i in.raw", "ERROR: FPSLO = 0, THUS INPUT FPS = INFINITE (--fps takes"},
      // Options that cannot hold together.
      {base + "--quiet --verbose", "--quiet and --verbose conflict: choose one message level"},
      {base + "--progress --quiet", "--quiet and --progress conflict"},
      {base + "--frames 3 -t 1", "--frames and -t conflict"},
      {"-x 8 -y 8 --fps 25 -i - -I -", "-i and -I both read standard input"},
      {base + "-I a.raw -r 0", "-I names an audio input but -r 0 reads no audio"},
      // Values the file could not hold or its readers could not read.
      {"-x 8 -y 8 --fps 0.0001 -i in.raw -I a.raw -r 48000 -c 2",
       "makes audio blocks of 1920000004 bytes per frame (at most 64 MiB): raise --fps or lower "
       "-r, -c or -s"},
  };
  for (const auto& c : cases) {
    for (const char* output : {"-o out.mkv ", "-o - "}) {
      const std::string args = output + c.args;
      std::string out, err;
      EXPECT_EQ(Run(args, &out, &err), 1) << args;
      EXPECT_EQ(out, "") << args;
      const auto lines = twtest::Lines(err);
      ASSERT_EQ(lines.size(), 1u) << args << ":\n" << err;
      EXPECT_EQ(lines[0].rfind("tarnwick: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.message), std::string::npos) << args << ":\n" << lines[0];
      EXPECT_EQ(lines[0].substr(lines[0].size() - 24), ". Try 'tarnwick --help'.") << lines[0];
      EXPECT_EQ(Earlier(), kEarlier) << args;
    }
  }
  std::string left;
  twtest::Run("cd " + Quote(dir_) + " && ls", &left);
  EXPECT_EQ(left, "a.raw\nin.raw\nout.mkv\nstderr.txt\nstdout.txt\n");
}

// With -o - only the Matroska stream is on standard output; every note goes to standard error.
TEST_F(Cli, StandardOutputCarriesOnlyTheStream) {
  TW_REQUIRE_TOOL("ffprobe");
  std::string out, err;
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -b 12 -r 44100 -i in.raw -o - --verbose", &out, &err), 0)
      << err;
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/piped.mkv", out.data(), out.size()));
  EXPECT_EQ(out.compare(0, 4, "\x1A\x45\xDF\xA3"), 0);
  EXPECT_EQ(Probe("piped.mkv"), "8,0");  // 96 bytes a frame: eight I420 frames in 6 * 128
  EXPECT_NE(err.find("tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. "
                     "Converting to RGB32.\n"),
            std::string::npos)
      << err;
}

// No Matroska onto a terminal: without -o (or with -o -) and a terminal on standard output the
// run is refused, and says how to go on.
TEST_F(Cli, NoMatroskaOntoATerminal) {
  TW_REQUIRE_TOOL("python3");
  for (const char* output : {"", " -o -"}) {
    // Standard output on a pty, standard error into a file.
    const std::string script =
        "import os, pty, sys\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    err = os.open('stderr.txt', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
        "    os.dup2(err, 2)\n"
        "    os.execv(sys.argv[1], sys.argv[1:])\n"
        "seen = b''\n"
        "while True:\n"
        "    try:\n"
        "        b = os.read(fd, 65536)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not b:\n"
        "        break\n"
        "    seen += b\n"
        "st = os.waitpid(pid, 0)[1]\n"
        "open('tty.txt', 'wb').write(seen)\n"
        "sys.exit(os.WEXITSTATUS(st))\n";
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/on_pty.py", script.data(), script.size()));
    const int st = twtest::Run("cd " + Quote(dir_) + " && python3 on_pty.py " + Tarnwick() +
                               " -x 8 -y 8 --fps 25 -i in.raw" + output);
    EXPECT_EQ(st, 1) << output;
    std::string tty, err;
    twtest::ReadFile(dir_ + "/tty.txt", &tty);
    twtest::ReadFile(dir_ + "/stderr.txt", &err);
    EXPECT_EQ(tty, "") << output;
    EXPECT_EQ(err,
              "tarnwick: standard output is a terminal, not a place for Matroska: give -o FILE, "
              "or redirect standard output to a file or a pipe\n")
        << output;
  }
}

// An output that cannot be written is refused before any input is read, on one line naming it
// and why, status 1, with nothing made: the input here is a FIFO nobody writes, so a run that
// opened it before checking would hang (and be ended by the timeout) instead.
TEST_F(Cli, UnwritableOutputIsRefusedBeforeAnyInputIsRead) {
  ASSERT_EQ(twtest::Run("cd " + Quote(dir_) + " && touch stdout.txt stderr.txt && mkfifo feed && " +
                        "mkdir sub locked && chmod 0555 locked && chmod 0755 ."),
            0);
  // Permissions bind only a user who is not root: as root the run is made as nobody.
  const std::string as_user =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  const struct {
    std::string args, env;
    const char* line;  // all of standard error
  } cases[] = {
      {"-o missing/x.mkv", "",
       "tarnwick: cannot write missing/x.mkv: No such file or directory; nothing was written\n"},
      {"-o in.raw/x.mkv", "",
       "tarnwick: cannot write in.raw/x.mkv: Not a directory; nothing was written\n"},
      {"-o sub", "", "tarnwick: cannot write sub: Is a directory; nothing was written\n"},
      {"-o out.mkv --stats missing/s.csv", "",
       "tarnwick: cannot write missing/s.csv: No such file or directory; nothing was written\n"},
      {"-o - --stats sub/", "",
       "tarnwick: cannot write sub/: Is a directory; nothing was written\n"},
      {"-o locked/x.mkv", as_user,
       "tarnwick: cannot write locked/x.mkv: Permission denied; nothing was written\n"},
  };
  std::string before;
  twtest::Run("cd " + Quote(dir_) + " && ls -R", &before);
  for (const auto& c : cases) {
    std::string out, err;
    const std::string args = c.args + " -x 8 -y 8 --fps 25 -i feed";
    EXPECT_EQ(Run(args, &out, &err, "timeout 20 " + c.env), 1) << args;
    EXPECT_EQ(out, "") << args;
    EXPECT_EQ(err, c.line) << args;
    EXPECT_EQ(Earlier(), kEarlier) << args;
    std::string after;
    twtest::Run("cd " + Quote(dir_) + " && ls -R", &after);
    EXPECT_EQ(after, before) << args;
  }
  twtest::Run("chmod 0755 " + Quote(dir_ + "/locked"));
}

// -b takes ffmpeg's names; --frames and -t end the recording after that much output, finished
// as usual; -n refuses to replace a file.
TEST_F(Cli, FamiliarOptions) {
  TW_REQUIRE_TOOL("ffprobe");
  std::string out, err, by_number, by_name;
  const auto clip = twtest::MovingClip(32, 8, 8, 6);
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/in32.raw", clip.data(), clip.size()));
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 --threads 1 -q 0 -b 32 -i in32.raw -o n.mkv", &out, &err), 0);
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 --threads 1 -q 0 -b bgr0 -i in32.raw -o b.mkv", &out, &err), 0);
  twtest::Run("ffmpeg -v error -i " + Quote(dir_ + "/n.mkv") + " -f rawvideo -", &by_number);
  twtest::Run("ffmpeg -v error -i " + Quote(dir_ + "/b.mkv") + " -f rawvideo -", &by_name);
  EXPECT_EQ(by_number, by_name);
  EXPECT_EQ(by_number.size(), clip.size());

  const struct {
    std::string args;
    const char* probe;  // frames, audio streams
  } ends[] = {
      {"--frames 4", "4,0"},
      {"--frames 99", "6,0"},
      {"-t 0.1", "3,0"},                            // 2.5 frames at 25 fps: the third begins
      {"-t 0.2 --tgtfps 50", "10,0"},               // repeated frames count as output
      {"--frames 3 --tgtfps 50", "3,0"},            // stops inside a repetition
      {"--frames 3 --tgtfps 20", "3,0"},            // blended frames count too
      {"--frames 4 -I a.raw -r 8000 -s 8", "4,1"},  // the audio ends with the video
  };
  for (const auto& e : ends) {
    ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -o end.mkv " + e.args, &out, &err), 0) << err;
    EXPECT_EQ(Probe("end.mkv"), e.probe) << e.args;
  }
  std::string audio;
  twtest::Run("ffmpeg -v error -i " + Quote(dir_ + "/end.mkv") + " -map 0:a -f u8 -", &audio);
  EXPECT_EQ(audio.size(), 8000u / 25 * 4);

  ASSERT_EQ(Run("-n -x 8 -y 8 --fps 25 -i in.raw -o out.mkv", &out, &err), 1);
  EXPECT_EQ(err, "tarnwick: out.mkv exists and -n keeps it; nothing was written\n");
  EXPECT_EQ(Earlier(), kEarlier);
  ASSERT_EQ(
      Run("--no-overwrite -x 8 -y 8 --fps 25 -i in.raw -o new.mkv --stats out.mkv", &out, &err), 1);
  EXPECT_EQ(err, "tarnwick: out.mkv exists and -n keeps it; nothing was written\n");
  EXPECT_EQ(Earlier(), kEarlier);
  EXPECT_EQ(twtest::Run("test -e " + Quote(dir_ + "/new.mkv")), 1);
  ASSERT_EQ(Run("-n -x 8 -y 8 --fps 25 -i in.raw -o new.mkv", &out, &err), 0) << err;
  EXPECT_EQ(Probe("new.mkv"), "6,0");
}

// Without -I there is no audio track, and audio options given anyway are named as ignored.
TEST_F(Cli, NoAudioInputNoAudioTrack) {
  TW_REQUIRE_TOOL("ffprobe");
  std::string out, err;
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -o plain.mkv", &out, &err), 0) << err;
  EXPECT_EQ(Probe("plain.mkv"), "6,0");
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -o plain.mkv -r 44100 --channels 2", &out, &err), 0);
  EXPECT_EQ(twtest::Lines(err).at(0),
            "tarnwick: no -I given, so the file has no audio track (-r, --channels ignored)");
  EXPECT_EQ(Probe("plain.mkv"), "6,0");
  // The silent track of before stays one option away.
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -o silent.mkv -I /dev/null", &out, &err), 0);
  EXPECT_EQ(Probe("silent.mkv"), "6,1");
}

// The default speaks once a second and sums up; --quiet is silent about a run that goes well,
// blending and I420 input included; per-frame lines only with --verbose.
TEST_F(Cli, MessageLevels) {
  std::string out, err;
  const auto i420 = std::string(8 * 8 * 3 / 2 * 6, '\x50');
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/in420.raw", i420.data(), i420.size()));
  const std::string run = "-x 8 -y 8 --fps 25 --tgtfps 30 -b 12 -i in420.raw -o lv.mkv ";
  ASSERT_EQ(Run(run + "--quiet", &out, &err), 0);
  EXPECT_EQ(err, "");
  ASSERT_EQ(Run(run, &out, &err), 0);
  const auto lines = twtest::Lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0],
            "tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. "
            "Converting to RGB32.");
  EXPECT_EQ(lines[1].rfind("tarnwick: lv.mkv: 7 frames (", 0), 0u) << lines[1];
  ASSERT_EQ(Run(run + "--verbose", &out, &err), 0);
  EXPECT_NE(err.find("Sampling frame at"), std::string::npos);
  EXPECT_NE(err.find("ZMBV frame ("), std::string::npos);
  EXPECT_NE(err.find("Closing MKV file\n"), std::string::npos) << err;
  for (const char* untrue : {"Closing AVI", "read: ", "/dev/fd/", "Success"})
    EXPECT_EQ(err.find(untrue), std::string::npos) << untrue << " in:\n" << err;
}

// A wrong -x, -y or -b shows as an input that ends inside a frame: the warning gives the numbers.
// Audio that is shorter or longer than the video is named with both lengths.
TEST_F(Cli, WrongInputNamed) {
  std::string out, err;
  ASSERT_EQ(Run("-x 8 -y 7 --fps 25 -i in.raw -o w.mkv", &out, &err), 0);
  EXPECT_NE(err.find("tarnwick: input ended 96 bytes into frame 6; a frame is 112 bytes: check "
                     "-x, -y and -b\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -I a.raw -r 16000 -s 8 -o w.mkv", &out, &err), 0);
  EXPECT_NE(err.find("tarnwick: the audio input holds 0.120 s, the video 0.240 s (the rest of the "
                     "audio track is silence): check -r, -c and -s\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(Run("-x 8 -y 8 --fps 25 -i in.raw -I a.raw -r 8000 -s 8 -o w.mkv", &out, &err), 0);
  EXPECT_EQ(err.find("the audio input holds"), std::string::npos) << err;
}

}  // namespace

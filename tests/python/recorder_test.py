"""The tarnwick module as an environment uses it: numpy frames in, every frame decoded by ffmpeg
and compared. Run by CTest with the module of the source tree and the library of the build tree;
where ffmpeg or numpy is missing it skips, but fails when CI is set."""

import fractions
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

try:
    import numpy as np
except ImportError:
    # CTest counts 77 as skipped; under CI a missing numpy is a failure.
    print(sys.executable + " has no numpy: configure with -DTARNWICK_PYTHON=<a Python with "
          "numpy> (scripts/deps test installs python3-numpy)", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else 77)

import tarnwick


def require(tool):
    if shutil.which(tool) is None:
        if os.environ.get("CI"):
            raise AssertionError("required tool missing in CI: " + tool)
        raise unittest.SkipTest(tool + " not installed")


def decode(path, width, height, pix_fmt, channels, dtype=np.uint8):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo",
                          "-pix_fmt", pix_fmt, "-"], check=True, capture_output=True).stdout
    shape = (-1, height, width) + (() if channels is None else (channels,))
    return np.frombuffer(raw, dtype).reshape(shape)


def decode_audio(path, channels):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, "<i2").reshape(-1, channels)


class Env:
    """A toy environment: a moving square over a gradient of many colours."""

    def __init__(self, height, width, seed):
        self.h, self.w = height, width
        self.rng = np.random.default_rng(seed)
        self.t = 0

    def step(self):
        y, x = np.mgrid[0:self.h, 0:self.w]
        frame = np.empty((self.h, self.w, 3), np.uint8)
        frame[..., 0] = (x * 3 + self.t) & 255
        frame[..., 1] = (y * 5) & 255
        frame[..., 2] = ((x ^ y) + self.t * 7) & 255
        sx, sy = (self.t * 3) % self.w, (self.t * 2) % self.h
        frame[sy:sy + 8, sx:sx + 8] = self.rng.integers(0, 256, 3, dtype=np.uint8)
        self.t += 1
        return frame


class RecorderTest(unittest.TestCase):
    def setUp(self):
        require("ffmpeg")
        self.dir = tempfile.mkdtemp(prefix="tw-python-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_vectorised_environments_in_threads(self):
        # Three environments of their own sizes and layouts, stepped and recorded in threads at
        # once; views with strides of every kind.
        setups = [("rgb24", 84, 84, lambda f: f),
                  ("rgba", 61, 97, lambda f: np.dstack([f, np.full(f.shape[:2], 255, np.uint8)])),
                  ("bgr24", 40, 64, lambda f: f[..., ::-1])]
        written = {}
        errors = []

        def run(i, fmt, h, w, convert):
            try:
                env = Env(h, w, i)
                frames = []
                with tarnwick.Recorder(self.path("env%d.mkv" % i), w, h, 60, pixel_format=fmt,
                                       threads=1) as rec:
                    for step in range(40):
                        frame = convert(env.step())
                        if step % 3 == 1:
                            # Stored bottom-up, seen top-down: a negative row stride.
                            frame = np.flipud(np.ascontiguousarray(np.flipud(frame)))
                        if step % 3 == 2:
                            wide = np.zeros((h, w + 5) + frame.shape[2:], np.uint8)
                            wide[:, :w] = frame
                            frame = wide[:, :w]  # rows with padding
                        rec.write(frame)
                        frames.append(np.array(frame))
                written[i] = frames
            except Exception as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i,) + s) for i, s in enumerate(setups)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for i, (fmt, h, w, _) in enumerate(setups):
            channels = 4 if fmt == "rgba" else 3
            pix_fmt = {"rgb24": "rgb24", "rgba": "rgb0", "bgr24": "bgr24"}[fmt]
            got = decode(self.path("env%d.mkv" % i), w, h, pix_fmt, channels)
            self.assertEqual(len(got), 40)
            for k, want in enumerate(written[i]):
                if channels == 4:
                    want, have = want[..., :3], got[k][..., :3]
                else:
                    have = got[k]
                self.assertTrue(np.array_equal(have, want), "env %d frame %d" % (i, k))

    def test_bottom_up_and_565(self):
        h, w = 30, 50
        y, x = np.mgrid[0:h, 0:w]
        frames = [((x * 1000 + y * 37 + t * 11) & 0xFFFF).astype(np.uint16) for t in range(6)]
        with tarnwick.Recorder(self.path("565.mkv"), w, h, (60000, 1001),
                               pixel_format="rgb565", threads=1) as rec:
            for f in frames:
                bottom_up = np.ascontiguousarray(np.flipud(f))
                view = np.flipud(bottom_up)
                self.assertLess(view.strides[0], 0)
                rec.write(view)
        self.assertEqual(rec.fps, fractions.Fraction(60000, 1001))
        # Frame n starts at n * 1001 / 60000 s (stored in milliseconds).
        times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", self.path("565.mkv")],
                               check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(len(times), len(frames))
        for n, t in enumerate(times):
            self.assertLess(abs(float(t) - n * 1001 / 60000), 0.001, "frame %d at %s" % (n, t))
        got = decode(self.path("565.mkv"), w, h, "rgb565le", None, "<u2")
        self.assertEqual(len(got), len(frames))
        for k, f in enumerate(frames):
            self.assertTrue(np.array_equal(got[k], f), "frame %d" % k)

    def test_keyint_and_aspect(self):
        h, w = 200, 320
        y, x = np.mgrid[0:h, 0:w]
        with tarnwick.Recorder(self.path("shape.mkv"), w, h, 25, pixel_format="rgb565",
                               keyint=10, aspect=(4, 3)) as rec:
            for t in range(40):
                rec.write(((x * 3 + y * 7 + t) & 0x3F).astype(np.uint16))
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=display_aspect_ratio", "-of", "csv=p=0",
                              self.path("shape.mkv")],
                             check=True, capture_output=True, text=True).stdout
        self.assertEqual(out, "4:3\n")
        flags = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=flags", "-of", "csv=p=0",
                                self.path("shape.mkv")],
                               check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(len(flags), 40)
        keys = [n for n, f in enumerate(flags) if f.startswith("K")] + [len(flags)]
        self.assertEqual(keys[0], 0)
        self.assertLessEqual(max(b - a for a, b in zip(keys, keys[1:])), 10)

    def test_repeat_and_late_audio(self):
        h, w = 48, 64
        env = Env(h, w, 7)
        shown = []
        tone = (np.arange(800 * 2, dtype=np.int16).reshape(800, 2) % 3000)
        with tarnwick.Recorder(self.path("av.mkv"), w, h, 60, audio=(48000, 2, 16),
                               threads=1) as rec:
            for step in range(20):
                frame = env.step()
                rec.write(frame)
                shown.append(frame)
                if step % 4 == 3:
                    rec.repeat()
                    shown.append(frame)
                if step >= 10:
                    rec.write_audio(tone)
        got = decode(self.path("av.mkv"), w, h, "rgb24", 3)
        self.assertEqual(len(got), len(shown))
        for k, want in enumerate(shown):
            self.assertTrue(np.array_equal(got[k], want), "frame %d" % k)
        pcm = decode_audio(self.path("av.mkv"), 2)
        # The audio came with frame 10 of the 20 written (12 stored, two repeats before it): the
        # stored frames before it, 12 at 60 fps, are silence.
        silence = 12 * 800
        self.assertEqual(len(pcm), silence + 10 * 800)
        self.assertFalse(pcm[:silence].any())
        self.assertTrue(np.array_equal(pcm[silence:silence + 800], tone))

    def test_effort_auto(self):
        # Frames as fast as the environment makes them, key frames every 5: the effort may change
        # at each; every frame is stored exactly whatever it chose.
        h, w = 48, 64
        env = Env(h, w, 3)
        shown = []
        # The encoder process writes its summary to the standard error it inherits at open: the
        # line of auto's efforts shows the setting reached it (any effort stores the same frames).
        with tempfile.TemporaryFile() as said:
            saved = os.dup(2)
            os.dup2(said.fileno(), 2)
            try:
                with tarnwick.Recorder(self.path("auto.mkv"), w, h, 60, effort="auto", keyint=5,
                                       log="progress") as rec:
                    for _ in range(30):
                        frame = env.step()
                        rec.write(frame)
                        shown.append(frame)
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            said.seek(0)
            text = said.read().decode()
        counts = [line.split(": ")[3].split(",")[0] for line in text.splitlines()
                  if line.startswith("tarnwick: effort auto: frames at effort 0/1/2: ")]
        self.assertEqual(len(counts), 1, text)
        self.assertEqual(sum(int(n) for n in counts[0].split("/")), 30, text)
        got = decode(self.path("auto.mkv"), w, h, "rgb24", 3)
        self.assertEqual(len(got), len(shown))
        for k, want in enumerate(shown):
            self.assertTrue(np.array_equal(got[k], want), "frame %d" % k)
        with self.assertRaises(tarnwick.TarnwickError):
            tarnwick.Recorder(self.path("bad.mkv"), 16, 16, 60, effort=3)

    def test_failures_raise(self):
        with self.assertRaises(tarnwick.TarnwickError):
            tarnwick.Recorder(self.path("no/such/folder/x.mkv"), 16, 16, 60)
        with self.assertRaises(ValueError):
            tarnwick.Recorder(self.path("x.mkv"), 16, 16, 60, pixel_format="yuv9")
        rec = tarnwick.Recorder(self.path("empty.mkv"), 16, 16, 60)
        with self.assertRaises(ValueError):
            rec.write(np.zeros((16, 17, 3), np.uint8))
        with self.assertRaises(TypeError):
            rec.write(np.zeros((16, 16, 3), np.float32))
        with self.assertRaises(tarnwick.TarnwickError):
            rec.write_audio(np.zeros((10, 2), np.int16))  # no audio track
        # No frame was written: the file is not complete, and close says so.
        with self.assertRaises(tarnwick.TarnwickError) as e:
            rec.close()
        self.assertIn("no frame", str(e.exception))
        rec.close()  # a second close does nothing
        with self.assertRaises(tarnwick.TarnwickError):
            rec.write(np.zeros((16, 16, 3), np.uint8))

    def test_example_records_every_episode_exactly(self):
        # examples/python/record_episodes.py as a user runs it; its environments are seeded, so
        # the episodes it recorded are stepped again here and compared frame by frame.
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        script = os.path.join(source, "examples", "python", "record_episodes.py")
        run = subprocess.run([sys.executable, script, self.dir], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = importlib.util.spec_from_file_location("record_episodes", script)
        example = importlib.util.module_from_spec(found)
        found.loader.exec_module(example)
        for env_index in range(4):
            env = example.BallEnv(env_index)
            for episode in range(2):
                frame, done, want = env.reset(), False, []
                while not done:
                    want.append(frame)
                    frame, done = env.step(env.rng.integers(0, 3))
                path = self.path("episode-%d-%d.mkv" % (env_index, episode))
                got = decode(path, example.WIDTH, example.HEIGHT, "rgb24", 3)
                self.assertEqual(len(got), len(want), path)
                for k, f in enumerate(want):
                    self.assertTrue(np.array_equal(got[k], f), "%s frame %d" % (path, k))


if __name__ == "__main__":
    unittest.main()

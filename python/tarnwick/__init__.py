"""Record numpy frames (and audio) into lossless ZMBV video in a Matroska file.

    import numpy as np, tarnwick

    with tarnwick.Recorder("episode.mkv", 160, 210, 60) as rec:
        for frame in frames:            # H x W x 3 uint8, RGB
            rec.write(frame)

Each Recorder is a recording of its own, encoded by a process of its own, so several can run
at once (one per environment of a vectorised set, from several threads). Frames and samples
are copied before the calls return: the caller may reuse its arrays at once. The calls release
the GIL while the library copies and sends.

The module is a thin layer over the C library libtarnwick.so (<tarnwick/recorder.h>); it needs
numpy and nothing else.
"""

import ctypes
import fractions
import numbers
import os

import numpy as np

__all__ = ["Recorder", "TarnwickError", "PIXEL_FORMATS", "library_version"]


class TarnwickError(RuntimeError):
    """A recording could not be opened, fed or finished; the message says why."""


# Pixel layouts by name: (C value, dtype, channels per pixel or None for a 2-D array, bytes
# per pixel). The 5:6:5 and 5:5:5 layouts are H x W uint16 arrays.
PIXEL_FORMATS = {
    "rgb555": (1, np.uint16, None, 2),
    "rgb565": (2, np.uint16, None, 2),
    "bgr24": (3, np.uint8, 3, 3),
    "rgb24": (4, np.uint8, 3, 3),
    "bgr0": (5, np.uint8, 4, 4),
    "bgra": (5, np.uint8, 4, 4),
    "rgb0": (8, np.uint8, 4, 4),
    "rgba": (8, np.uint8, 4, 4),
}

_AUDIO_DTYPES = {8: np.uint8, 16: np.int16, 24: np.int32, 32: np.int32}
_AUDIO_CODECS = {"pcm": 0, "flac": 1}
_LOG_LEVELS = {"quiet": 0, "progress": 1, "verbose": 2}
# effort="auto": TW_EFFORT_AUTO of <tarnwick/recorder.h>.
_EFFORT_AUTO = -1


class _Options(ctypes.Structure):
    # The fields of tw_recorder_options this module knows, in order. The library reads only
    # the `size` bytes given, so a newer library with more fields takes its defaults for them.
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("path", ctypes.c_char_p),
        ("fd", ctypes.c_int),
        ("width", ctypes.c_uint),
        ("height", ctypes.c_uint),
        ("pixel_format", ctypes.c_int),
        ("fps_num", ctypes.c_uint),
        ("fps_den", ctypes.c_uint),
        ("audio_rate", ctypes.c_uint),
        ("audio_channels", ctypes.c_uint),
        ("audio_bits", ctypes.c_uint),
        ("lossless", ctypes.c_int),
        ("quant", ctypes.c_int),
        ("effort", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("audio_codec", ctypes.c_int),
        ("log_level", ctypes.c_int),
        ("keyint", ctypes.c_uint),
        ("aspect_w", ctypes.c_uint),
        ("aspect_h", ctypes.c_uint),
    ]


def _library_candidates():
    named = os.environ.get("TARNWICK_LIBRARY")
    if named:
        yield named
    try:
        from . import _install  # written by `cmake --install`

        yield _install.LIBRARY
    except ImportError:
        pass
    yield "libtarnwick.so.0"
    yield "libtarnwick.so"


def _load():
    errors = []
    for name in _library_candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
            continue
        lib.tw_recorder_options_init_size.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        lib.tw_recorder_options_init_size.restype = None
        lib.tw_recorder_open.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.tw_recorder_open.restype = ctypes.c_void_p
        lib.tw_recorder_video.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t]
        lib.tw_recorder_video.restype = ctypes.c_int
        lib.tw_recorder_repeat.argtypes = [ctypes.c_void_p]
        lib.tw_recorder_repeat.restype = ctypes.c_int
        lib.tw_recorder_audio.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.tw_recorder_audio.restype = ctypes.c_int
        lib.tw_recorder_finish.argtypes = [ctypes.c_void_p]
        lib.tw_recorder_finish.restype = ctypes.c_int
        lib.tw_recorder_close.argtypes = [ctypes.c_void_p]
        lib.tw_recorder_close.restype = ctypes.c_int
        lib.tw_recorder_error.argtypes = [ctypes.c_void_p]
        lib.tw_recorder_error.restype = ctypes.c_char_p
        lib.tarnwick_version.argtypes = []
        lib.tarnwick_version.restype = ctypes.c_char_p
        return lib
    raise ImportError("tarnwick: cannot load libtarnwick.so (" + "; ".join(errors) + ")")


_lib = _load()


def library_version():
    """The version of libtarnwick.so in use, as "MAJOR.MINOR.PATCH"."""
    return _lib.tarnwick_version().decode()


def _rate(fps):
    """fps as an exact (numerator, denominator): an int, a Fraction, a (num, den) pair, or a
    float taken as the nearest fraction with a denominator of at most 1001000."""
    if isinstance(fps, tuple):
        num, den = fps
        value = fractions.Fraction(int(num), int(den))
    elif isinstance(fps, numbers.Rational):
        value = fractions.Fraction(fps)
    elif isinstance(fps, numbers.Real):
        value = fractions.Fraction(float(fps)).limit_denominator(1001000)
    else:
        raise TypeError("fps must be a number or a (numerator, denominator) pair")
    if value <= 0:
        raise ValueError("fps must be positive")
    if value.numerator >= 2**32 or value.denominator >= 2**32:
        raise ValueError("fps %s does not fit 32-bit numerator and denominator" % value)
    return value.numerator, value.denominator


class Recorder:
    """One recording into `path`: frames of `width` x `height` pixels at `fps` frames per
    second (int, float, Fraction or (num, den)), in `pixel_format` (a key of PIXEL_FORMATS;
    "rgb24" takes H x W x 3 uint8 arrays, "rgba"/"rgb0" H x W x 4, "rgb565" H x W uint16).

    audio: None for no audio track, or (rate, channels, bits) with bits 8, 16, 24 or 32;
    samples are then written as arrays of shape (n, channels) (uint8 for 8 bits, int16 for 16,
    int32 for 24 and 32).
    lossless: True stores every frame exactly; False quantizes frames of more than 256 colours
    (or gives `quant`, tarnwick's -q level 0..5).
    threads: deflate threads of the encoder process, 0 for one per core. effort: 0, 1, 2, or
    "auto" for a live source (one effort down at a key frame while frames wait for the encoder,
    one up while none do; the bytes then depend on timing).
    audio_codec: "pcm" or "flac". log: "quiet", "progress" or "verbose".
    keyint: at most this many frames between key frames (None: frames 0, 60, 71, every 300th).
    aspect: (w, h) the pictures are shown at, such as (4, 3) for 320 x 200 (None: square pixels).

    Raises TarnwickError when the recording cannot be opened.
    """

    def __init__(self, path, width, height, fps, pixel_format="rgb24", audio=None,
                 lossless=True, threads=0, effort=1, quant=None, audio_codec="pcm",
                 log="quiet", keyint=None, aspect=None):
        if pixel_format not in PIXEL_FORMATS:
            raise ValueError("pixel_format %r: one of %s" % (pixel_format,
                                                             ", ".join(sorted(PIXEL_FORMATS))))
        self._handle = None
        self._format = pixel_format
        value, self._dtype, self._channels, self._bytes_per_pixel = PIXEL_FORMATS[pixel_format]
        self.width, self.height = int(width), int(height)
        self.path = os.fspath(path)
        # The library fills only the fields this module declares (it may know more).
        storage = ctypes.create_string_buffer(ctypes.sizeof(_Options))
        _lib.tw_recorder_options_init_size(storage, ctypes.sizeof(_Options))
        o = _Options.from_buffer(storage)
        path_bytes = os.fsencode(self.path)
        o.path = path_bytes
        o.width, o.height = self.width, self.height
        o.pixel_format = value
        o.fps_num, o.fps_den = _rate(fps)
        self.fps = fractions.Fraction(o.fps_num, o.fps_den)
        self.audio = None
        if audio is not None:
            rate, channels, bits = (int(v) for v in audio)
            if bits not in _AUDIO_DTYPES:
                raise ValueError("audio bits %d: 8, 16, 24 or 32" % bits)
            if rate <= 0:
                raise ValueError("audio rate must be positive (use audio=None for no audio)")
            o.audio_rate, o.audio_channels, o.audio_bits = rate, channels, bits
            self.audio = (rate, channels, bits)
        o.lossless = 1 if lossless and quant is None else 0
        o.quant = -1 if quant is None else int(quant)
        o.threads = int(threads)
        o.effort = _EFFORT_AUTO if effort == "auto" else int(effort)
        if audio_codec not in _AUDIO_CODECS:
            raise ValueError("audio_codec %r: 'pcm' or 'flac'" % (audio_codec,))
        o.audio_codec = _AUDIO_CODECS[audio_codec]
        if log not in _LOG_LEVELS:
            raise ValueError("log %r: 'quiet', 'progress' or 'verbose'" % (log,))
        o.log_level = _LOG_LEVELS[log]
        if keyint is not None:
            o.keyint = int(keyint)
        if aspect is not None:
            o.aspect_w, o.aspect_h = (int(v) for v in aspect)
        err = ctypes.create_string_buffer(512)
        handle = _lib.tw_recorder_open(storage, err, len(err))
        if not handle:
            raise TarnwickError("%s: %s" % (self.path, err.value.decode(errors="replace")))
        self._handle = handle
        self.frames = 0

    def _check(self, result):
        if result != 0:
            raise TarnwickError(_lib.tw_recorder_error(self._handle).decode(errors="replace"))

    def _open_handle(self):
        if self._handle is None:
            raise TarnwickError("the recording is closed")
        return self._handle

    def write(self, frame):
        """Records one frame: a numpy array of the recording's layout and size, in any strides
        (flipped, cropped or channel-reordered views are copied as needed)."""
        handle = self._open_handle()
        a = np.asarray(frame)
        if a.dtype != self._dtype:
            raise TypeError("%s frames are %s arrays, not %s" % (self._format,
                                                                 np.dtype(self._dtype).name,
                                                                 a.dtype.name))
        want = (self.height, self.width) + (() if self._channels is None else (self._channels,))
        if a.shape != want:
            raise ValueError("frame of shape %s: the recording takes %s" % (a.shape, want))
        bpp = self._bytes_per_pixel
        inner_packed = a.strides[1] == bpp and (self._channels is None or a.strides[2] == 1)
        if not inner_packed or a.strides[0] == 0 or abs(a.strides[0]) < self.width * bpp:
            # The library takes any row pitch, but pixels and channels side by side.
            a = np.ascontiguousarray(a)
        self._check(_lib.tw_recorder_video(handle, a.ctypes.data, a.strides[0]))
        self.frames += 1

    def repeat(self):
        """Records the previous frame again, at almost no cost."""
        self._check(_lib.tw_recorder_repeat(self._open_handle()))
        self.frames += 1

    def write_audio(self, samples):
        """Records audio: an array of shape (n, channels) (or (n,) for one channel) of the
        recording's sample type. Audio before the first call is silence."""
        handle = self._open_handle()
        if self.audio is None:
            raise TarnwickError("the recording has no audio track (open it with audio=...)")
        rate, channels, bits = self.audio
        a = np.asarray(samples)
        if a.ndim == 1 and channels == 1:
            a = a.reshape(-1, 1)
        if a.ndim != 2 or a.shape[1] != channels:
            raise ValueError("samples of shape %s: the recording takes (n, %d)" % (a.shape,
                                                                                   channels))
        want = _AUDIO_DTYPES[bits]
        if a.dtype != want:
            raise TypeError("%d-bit audio takes %s arrays, not %s" % (bits, np.dtype(want).name,
                                                                      a.dtype.name))
        n = a.shape[0]
        if bits == 24:
            # Three little-endian bytes per sample, the low ones of each int32.
            a = np.ascontiguousarray(a.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3])
        else:
            a = np.ascontiguousarray(a.astype(a.dtype.newbyteorder("<"), copy=False))
        self._check(_lib.tw_recorder_audio(handle, a.ctypes.data, n))

    def close(self):
        """Finishes the file; raises TarnwickError when it is not complete. Closing twice is
        allowed (the second does nothing)."""
        handle, self._handle = self._handle, None
        if handle is None:
            return
        result = _lib.tw_recorder_finish(handle)
        message = _lib.tw_recorder_error(handle).decode(errors="replace")
        _lib.tw_recorder_close(handle)
        if result != 0:
            raise TarnwickError("%s: %s" % (self.path, message))

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            # The body's exception is the one to see; the file is finished all the same.
            try:
                self.close()
            except TarnwickError:
                pass
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

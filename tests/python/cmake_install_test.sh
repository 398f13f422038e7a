#!/usr/bin/env bash
# `cmake --install` installs the module where its Python looks under the prefix, with a note of
# the library installed beside it: the module found by that Python alone (no TARNWICK_LIBRARY,
# no build tree on PATH) loads the installed library and records a file ffmpeg decodes.
#   cmake_install_test.sh PYTHON BUILD_DIR MODULE_DIR
# MODULE_DIR is where the module goes under the prefix; TW_PRELOAD, when set, is preloaded for
# the recording (the sanitizers' runtimes).
set -euo pipefail
python=$1 build=$2 module_dir=$3
. "$(dirname "$0")/need_numpy.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tw-pyinstall-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  exit 1
}
cd "$tmp"
env -u TARNWICK_LIBRARY PATH=/usr/bin:/bin PYTHONPATH="$tmp/prefix/$module_dir" \
  PYTHONDONTWRITEBYTECODE=1 ${TW_PRELOAD:+LD_PRELOAD="$TW_PRELOAD"} "$python" - "$tmp/prefix" <<'PY'
import subprocess, sys
import numpy as np
import tarnwick
prefix = sys.argv[1]
assert tarnwick.__file__.startswith(prefix), tarnwick.__file__
assert tarnwick._lib._name.startswith(prefix), tarnwick._lib._name
frames = [np.full((8, 16, 3), (i * 40, 255 - i, i), np.uint8) for i in range(5)]
with tarnwick.Recorder("t.mkv", 16, 8, 30) as rec:
    for f in frames:
        rec.write(f)
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "t.mkv", "-f", "rawvideo", "-pix_fmt", "rgb24",
                      "-"], check=True, capture_output=True).stdout
assert raw == b"".join(f.tobytes() for f in frames), "the frames differ"
print("installed by cmake:", tarnwick.__file__, tarnwick._lib._name)
PY

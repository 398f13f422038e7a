#!/usr/bin/env bash
# `pip install ./python` without network: into a virtual environment that sees the system's
# numpy, from a copy of the sources (pip builds in the tree it is given); then a recording made
# by the installed module, decoded by ffmpeg.
#   pip_install_test.sh PYTHON SOURCE_DIR LIBRARY
# TW_PRELOAD, when set, is preloaded for the recording (the sanitizers' runtimes).
set -euo pipefail
python=$1 src=$2 lib=$3
. "$(dirname "$0")/need_numpy.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tw-pip-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$python" -m venv --system-site-packages "$tmp/venv"
cp -r "$src/python" "$src/include" "$tmp/"
if ! "$tmp/venv/bin/pip" install --no-index --no-cache-dir "$tmp/python" >"$tmp/pip.log" 2>&1; then
  cat "$tmp/pip.log"
  exit 1
fi
cd "$tmp"
env ${TW_PRELOAD:+LD_PRELOAD="$TW_PRELOAD"} TARNWICK_LIBRARY="$lib" "$tmp/venv/bin/python" - <<'PY'
import os, subprocess
import numpy as np
import tarnwick
assert tarnwick.__file__.startswith(os.path.join(os.getcwd(), "venv")), tarnwick.__file__
frame = np.arange(8 * 16 * 3, dtype=np.uint8).reshape(8, 16, 3)
with tarnwick.Recorder("t.mkv", 16, 8, 30) as rec:
    rec.write(frame)
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "t.mkv", "-f", "rawvideo", "-pix_fmt", "rgb24",
                      "-"], check=True, capture_output=True).stdout
assert raw == frame.tobytes(), "the frame differs"
print("installed by pip:", tarnwick.__file__)
PY

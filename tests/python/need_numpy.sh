# Sourced by the Python module's shell tests: ends the test unless $python has numpy, as a
# skip (77, which CTest counts as skipped) or, when CI is set, as a failure.
if ! "$python" -c 'import numpy' 2>/dev/null; then
  echo "$python has no numpy: configure with -DTARNWICK_PYTHON=<a Python with numpy>" >&2
  [[ -n ${CI:-} ]] && exit 1
  exit 77
fi

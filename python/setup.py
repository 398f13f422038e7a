"""Installs the tarnwick module: `pip install ./python` (no network needed: it builds with the
setuptools of the system and needs nothing beyond numpy; in a virtual environment made with
--system-site-packages the system's numpy serves).

The module loads libtarnwick.so at import: the one TARNWICK_LIBRARY names, else the library
`cmake --install` installed with it, else the one the dynamic loader finds."""
import os
import re

from setuptools import setup


def version():
    # The version is written once, in the library's public header.
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "tarnwick",
                          "tarnwick_api.h")
    try:
        with open(header) as f:
            return re.search(r'#define TARNWICK_VERSION_STRING "([0-9.]+)"', f.read()).group(1)
    except (OSError, AttributeError):
        return "0+unknown"


setup(
    name="tarnwick",
    version=version(),
    description="Record numpy frames into lossless ZMBV video in Matroska files",
    packages=["tarnwick"],
    python_requires=">=3.8",
    install_requires=["numpy"],
)

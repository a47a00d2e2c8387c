"""Builds the tarvelo package with the native library inside it, where the
package looks for it first (pyproject.toml holds everything else).

The library to bundle:
  - the path in TARVELO_BUNDLE_LIBRARY (libtarvelo.so or Tarvelo.dll; an
    empty value bundles none and makes a pure-Python package that finds the
    library through TARVELO_LIBRARY or the system search path);
  - otherwise, on Linux, the checkout's build/linux/libtarvelo.so when it
    has been built, so that `pip install ./python` just works.

A wheel that carries a library is tagged for that library's platform, read
from the file itself: linux_x86_64 for an x86-64 ELF library, win_amd64 for
an x86-64 PE one.
"""

import os
import struct
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist or installing without wheel
    bdist_wheel = None

BUNDLE_VARIABLE = "TARVELO_BUNDLE_LIBRARY"
HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAMES = {"linux_x86_64": "libtarvelo.so", "win_amd64": "Tarvelo.dll"}


def bundled_library():
    """The path of the library to ship in the package, or None."""
    chosen = os.environ.get(BUNDLE_VARIABLE)
    if chosen is not None:
        return chosen or None
    built = os.path.join(HERE, "..", "build", "linux", "libtarvelo.so")
    if sys.platform.startswith("linux") and os.path.exists(built):
        return built
    return None


def platform_tag(path):
    """The wheel platform tag of the library at `path`, from its header."""
    with open(path, "rb") as file:
        head = file.read(4096)
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        if head[4] == 2 and struct.unpack_from("<H", head, 18)[0] == 62:  # 64-bit, x86-64
            return "linux_x86_64"
    elif head[:2] == b"MZ" and len(head) >= 0x40:
        offset = struct.unpack_from("<I", head, 0x3C)[0]
        if head[offset:offset + 4] == b"PE\0\0" and struct.unpack_from("<H", head, offset + 4)[0] == 0x8664:
            return "win_amd64"
    sys.exit(f"{path} is neither an x86-64 Linux library nor a 64-bit Windows DLL")


class build_py_with_library(build_py):
    """Copies the bundled library into the package, and clears a library
    left in the build directory by an earlier build of another kind."""

    def run(self):
        super().run()
        package_dir = os.path.join(self.build_lib, "tarvelo")
        for name in LIBRARY_NAMES.values():
            stale = os.path.join(package_dir, name)
            if os.path.exists(stale):
                os.remove(stale)
        library = bundled_library()
        if library:
            name = LIBRARY_NAMES[platform_tag(library)]
            self.copy_file(library, os.path.join(package_dir, name), preserve_mode=True)


class DistributionWithLibrary(Distribution):
    """With a library inside, the package installs as platform-specific
    (platlib, and a wheel that is not pure)."""

    def has_ext_modules(self):
        return bundled_library() is not None


commands = {"build_py": build_py_with_library}

if bdist_wheel is not None:

    class bdist_wheel_for_library(bdist_wheel):
        """A wheel with a library is platform-specific: py3-none-PLATFORM."""

        def get_tag(self):
            library = bundled_library()
            if not library:
                return super().get_tag()
            return "py3", "none", platform_tag(library)

    commands["bdist_wheel"] = bdist_wheel_for_library

setup(cmdclass=commands, distclass=DistributionWithLibrary)

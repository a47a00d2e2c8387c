"""Builds the tarvelo package with the native library inside it, where the
package looks for it first (pyproject.toml holds everything else).

The library to bundle:
  - the path in TARVELO_BUNDLE_LIBRARY (libtarvelo.so or Tarvelo.dll; an
    empty value bundles none and makes a pure-Python package that finds the
    library through TARVELO_LIBRARY or the system search path);
  - otherwise, on Linux, the checkout's build/linux/libtarvelo.so when it
    has been built, so that `pip install ./python` just works.

A wheel that carries a library is tagged for that library's platform, read
from the file itself: win_amd64 for an x86-64 PE library; for an ELF one,
manylinux_2_N_ARCH where ARCH is its processor (x86_64 or aarch64) and 2.N
the newest glibc version it needs, at least the processor's oldest
manylinux (2.17 on x86-64, also tagged manylinux2014_x86_64, the name older
pips know; 2.28 on aarch64), or plain linux_ARCH when it needs anything
besides glibc (a system's libstdc++, say), which no manylinux tag allows.
"""

import os
import re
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
LIBRARY_NAMES = {"linux": "libtarvelo.so", "windows": "Tarvelo.dll"}
# The libraries of glibc itself, with the processor's dynamic loader all a
# manylinux library may need.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
# By ELF e_machine: the processor's name in platform tags, its oldest
# manylinux glibc (the library's baseline, tests/check_glibc_baseline.py),
# glibc's dynamic loader there.
ELF_MACHINES = {62: ("x86_64", (2, 17), "ld-linux-x86-64.so.2"),
                183: ("aarch64", (2, 28), "ld-linux-aarch64.so.1")}
LEGACY_MANYLINUX = {(2, 17): "manylinux2014"}  # the names older pips know


def bundled_library():
    """The path of the library to ship in the package, or None."""
    chosen = os.environ.get(BUNDLE_VARIABLE)
    if chosen is not None:
        return chosen or None
    built = os.path.join(HERE, "..", "build", "linux", "libtarvelo.so")
    if sys.platform.startswith("linux") and os.path.exists(built):
        return built
    return None


def library_kind(path):
    """"linux" for an x86-64 or aarch64 ELF library, "windows" for an x86-64
    PE one."""
    with open(path, "rb") as file:
        head = file.read(4096)
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        if head[4] == 2 and head[5] == 1 and elf_machine_number(head) in ELF_MACHINES:  # 64-bit LE
            return "linux"
    elif head[:2] == b"MZ" and len(head) >= 0x40:
        offset = struct.unpack_from("<I", head, 0x3C)[0]
        if head[offset:offset + 4] == b"PE\0\0" and struct.unpack_from("<H", head, offset + 4)[0] == 0x8664:
            return "windows"
    sys.exit(f"{path} is neither an x86-64 or aarch64 Linux library nor a 64-bit Windows DLL")


def elf_machine_number(head):
    return struct.unpack_from("<H", head, 18)[0]


def elf_requirements(path):
    """What the dynamic loader must find for the 64-bit little-endian ELF
    library at `path`: the libraries it names (DT_NEEDED) and the symbol versions it
    needs ({"GLIBC_2.14", ...}, from .gnu.version_r)."""
    with open(path, "rb") as file:
        data = file.read()
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    # (type, offset, size, link, info) of each section
    sections = [struct.unpack_from("<4xI16xQQII", data, section_offset + i * entry_size) for i in range(count)]

    def string(table, offset):
        start = sections[table][1] + offset
        return data[start:data.index(b"\0", start)].decode()

    libraries, versions = [], set()
    for kind, offset, size, link, info in sections:
        if kind == 6:  # SHT_DYNAMIC: (tag, value) pairs
            for entry in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, entry)
                if tag == 1:  # DT_NEEDED
                    libraries.append(string(link, value))
        elif kind == 0x6FFFFFFE:  # SHT_GNU_verneed: a list per library of the versions it needs
            needed = offset
            for _ in range(info):
                _, names, _, first, following = struct.unpack_from("<HHIII", data, needed)
                auxiliary = needed + first
                for _ in range(names):
                    _, _, _, name, step = struct.unpack_from("<IHHII", data, auxiliary)
                    versions.add(string(link, name))
                    auxiliary += step
                needed += following
    return libraries, versions


def linux_tag(path):
    """The manylinux tag that the library's requirements allow, or
    linux_ARCH when none does."""
    with open(path, "rb") as file:
        machine, oldest, loader = ELF_MACHINES[elf_machine_number(file.read(20))]
    libraries, versions = elf_requirements(path)
    glibc = [re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", version) for version in versions]
    if not set(libraries) <= GLIBC_LIBRARIES | {loader} or not all(glibc):
        return f"linux_{machine}"
    newest = max([oldest] + [(int(match[1]), int(match[2])) for match in glibc])
    tag = "manylinux_{}_{}_{}".format(*newest, machine)
    return f"{tag}.{LEGACY_MANYLINUX[newest]}_{machine}" if newest in LEGACY_MANYLINUX else tag


def platform_tag(path):
    """The wheel platform tag of the library at `path`, from the file."""
    return linux_tag(path) if library_kind(path) == "linux" else "win_amd64"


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
            name = LIBRARY_NAMES[library_kind(library)]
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

# setuptools runs this file as __main__; the packaging tests import it to
# read the tags it gives.
if __name__ == "__main__":
    setup(cmdclass=commands, distclass=DistributionWithLibrary)

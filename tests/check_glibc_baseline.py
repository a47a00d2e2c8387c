#!/usr/bin/env python3
"""Checks that a Linux library loads on every glibc since its processor's
baseline, with no C++ runtime of the system's: every versioned symbol it
needs (objdump -T) is glibc's, no newer than the baseline and no older than
the processor's first glibc, none is libstdc++'s (GLIBCXX_, CXXABI_) or
libgcc_s's (GCC_), and every library it names (NEEDED) is part of glibc.
The processor is the ELF header's (e_machine). Prints every offence and
exits 1 if there is one.

    check_glibc_baseline.py LIBRARY...
    check_glibc_baseline.py --self-test  (shows that it catches each kind of offence)

The baselines are manylinux's: glibc 2.17 on x86-64 (manylinux2014), 2.28
on aarch64 (manylinux_2_28). python/setup.py tags the wheel from the
library's own requirements, and the packaging tests check that tag against
these.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from typing import NamedTuple


class Machine(NamedTuple):
    name: str  # as in the wheel's platform tag and the packages' names
    first: tuple  # the processor's first glibc version: nothing older exists there
    baseline: tuple  # the oldest glibc the library loads on
    loader: str  # glibc's dynamic loader there


# By ELF e_machine.
MACHINES = {62: Machine("x86_64", (2, 2, 5), (2, 17), "ld-linux-x86-64.so.2"),
            183: Machine("aarch64", (2, 17), (2, 28), "ld-linux-aarch64.so.1")}
X86_64, AARCH64 = MACHINES[62], MACHINES[183]
# The libraries of glibc itself, besides the loader: with it, the only ones
# libtarvelo.so may name.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"}

# An undefined symbol of `objdump -T` with its version, "(GLIBC_2.2.5)" or
# (older binutils) "GLIBC_2.2.5": flags, section, size, version, name.
UNDEFINED = re.compile(r"^[0-9a-f]+\s.*\*UND\*\s+[0-9a-f]+\s+\(?([A-Za-z][A-Za-z0-9_.]*?)\)?\s+(\S+)$")
GLIBC_VERSION = re.compile(r"GLIBC_(\d+(?:\.\d+)+)")
RUNTIME_PREFIXES = ("GLIBCXX_", "CXXABI_", "GCC_")


def version_text(version):
    return ".".join(map(str, version))


def needed_versions(symbol_table):
    """(version, symbol) of each undefined symbol that names a version, from
    the text of `objdump -T`."""
    found = []
    for line in symbol_table.splitlines():
        match = UNDEFINED.match(line.strip())
        if match and match.group(1) != "Base":
            found.append((match.group(1), match.group(2)))
    return found


def needed_libraries(headers):
    """The NEEDED entries, from the text of `objdump -p`."""
    return re.findall(r"^\s*NEEDED\s+(\S+)$", headers, re.MULTILINE)


def machine_of(path):
    """The Machine of the 64-bit little-endian ELF file at `path`."""
    with open(path, "rb") as file:
        head = file.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[4:6] != b"\x02\x01":
        raise ValueError(f"{path} is not a 64-bit little-endian ELF file")
    number = struct.unpack_from("<H", head, 18)[0]
    if number not in MACHINES:
        raise ValueError(f"{path} is for ELF machine {number}, whose glibc baseline is not known here")
    return MACHINES[number]


def offences_of(versions, libraries, machine):
    offences = []
    for version, symbol in versions:
        glibc = GLIBC_VERSION.fullmatch(version)
        if glibc:
            needed = tuple(int(part) for part in glibc.group(1).split("."))
            if needed > machine.baseline:
                offences.append(f"{symbol} needs {version}, newer than glibc {version_text(machine.baseline)}, "
                                f"the {machine.name} baseline")
            elif needed < machine.first:
                offences.append(f"{symbol} needs {version}, which no {machine.name} glibc has (the first "
                                f"is {version_text(machine.first)})")
        elif version.startswith(RUNTIME_PREFIXES):
            offences.append(f"{symbol} needs {version} of the system's C++ runtime, which the library "
                            "must carry inside (-static-libstdc++ -static-libgcc)")
        else:
            offences.append(f"{symbol} needs {version}, which no public glibc version names")
    for library in libraries:
        if library not in GLIBC_LIBRARIES | {machine.loader}:
            offences.append(f"needs {library}, which is not part of glibc")
    return offences


def objdump(*arguments):
    return subprocess.run(["objdump", *arguments], check=True, capture_output=True, text=True).stdout


def check(path):
    """Every offence of the library at `path`."""
    machine = machine_of(path)
    return offences_of(needed_versions(objdump("-T", path)), needed_libraries(objdump("-p", path)), machine)


def compilers():
    """(compiler, the Machine it builds for) of the fixture: the build's
    ($CXX) or the system's C++ compiler, and the aarch64 cross compiler when
    it is installed."""
    native = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    found = [native]
    cross = shutil.which("aarch64-linux-gnu-g++")
    if cross and os.path.realpath(cross) != os.path.realpath(shutil.which(native) or native):
        found.append(cross)
    return [(compiler, AARCH64 if "aarch64" in os.path.basename(compiler) else X86_64) for compiler in found]


def self_test():
    """Each kind of offence is caught in a table of objdump lines, and in a
    library built here that needs libstdc++ and a newer glibc (by each
    compiler at hand: the native one, the aarch64 cross compiler)."""
    failures = []
    x86_64, aarch64 = X86_64, AARCH64
    cases = [
        # objdump -T line, NEEDED, machine, offences expected
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.2.5) malloc", [], x86_64, 0),  # 2.2.5 < 2.17
        ("0000000000000000      DF *UND*\t0000000000000000  GLIBC_2.17  clock_gettime", [], x86_64, 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.18) __cxa_thread_atexit_impl", [], x86_64, 1),
        ("0000000000000000  w   DF *UND*\t0000000000000000 (GLIBC_2.34) pthread_once", [], x86_64, 1),
        ("0000000000000000      DO *UND*\t0000000000000000 (GLIBC_2.32) __libc_single_threaded", [], x86_64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.3.4) __memcpy_chk", [], x86_64, 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBCXX_3.4) _Znwm", [], x86_64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (CXXABI_1.3) __cxa_throw", [], x86_64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GCC_3.0) _Unwind_Resume", [], x86_64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_PRIVATE) _dl_catch_error", [], x86_64, 1),
        ("0000000000000000  w   D  *UND*\t0000000000000000  Base        __gmon_start__", [], x86_64, 0),
        ("0000000000001230 g    DF .text\t0000000000000020  Base        NN_Create", [], x86_64, 0),
        ("", ["libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"], x86_64, 0),
        ("", ["libstdc++.so.6"], x86_64, 1),
        ("", ["libgcc_s.so.1"], x86_64, 1),
        # aarch64: glibc starts at 2.17, the baseline is 2.28.
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.17) memcpy", [], aarch64, 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.28) statx", [], aarch64, 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.28) statx", [], x86_64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.29) posix_spawn_file_actions_addchdir_np",
         [], aarch64, 1),
        ("0000000000000000  w   DF *UND*\t0000000000000000 (GLIBC_2.34) pthread_once", [], aarch64, 1),
        # x86-64's first version, which an aarch64 loader never finds.
        ("0000000000000000  w   DF *UND*\t0000000000000000 (GLIBC_2.2.5) pthread_once", [], aarch64, 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBCXX_3.4.29) _ZSt4cout", [], aarch64, 1),
        ("", ["libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-aarch64.so.1"], aarch64, 0),
        ("", ["ld-linux-x86-64.so.2"], aarch64, 1),
        ("", ["ld-linux-aarch64.so.1"], x86_64, 1),
    ]
    for line, libraries, machine, expected in cases:
        offences = offences_of(needed_versions(line), libraries, machine)
        if len(offences) != expected:
            failures.append(f"{machine.name}: {line or libraries}: {offences}")

    built = compilers()
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "needs_more.cpp")
        with open(source, "w") as file:
            # close_range is glibc 2.34's, newer than every baseline.
            file.write("#include <unistd.h>\n#include <string>\n"
                       "extern \"C\" int close_all() { return close_range(3, ~0U, 0) + std::to_string(1).size(); }\n")
        for compiler, machine in built:
            library = os.path.join(work, f"libneeds_more_{machine.name}.so")
            subprocess.run([compiler, "-shared", "-fPIC", "-O1", source, "-o", library], check=True)
            if machine_of(library) != machine:
                failures.append(f"{compiler} built for {machine_of(library).name}, read as {machine.name}")
            offences = "\n".join(check(library))
            for expected in ("close_range needs GLIBC_2.34", "needs GLIBCXX_", "needs libstdc++.so.6"):
                if expected not in offences:
                    failures.append(f"a library built by {compiler} with the system's runtime: "
                                    f"no '{expected}' in\n{offences}")
    for failure in failures:
        print(f"NOT CAUGHT: {failure}")
    machines = ", ".join(machine.name for _, machine in built)
    print(f"glibc baseline check (libraries built for {machines}): "
          f"{len(cases) + 3 * len(built) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if not arguments:
        print(__doc__)
        return 2
    failed = False
    for path in arguments:
        try:
            offences = check(path)
        except ValueError as error:  # not an ELF library of a known processor
            offences = [str(error)]
        for offence in offences:
            print(f"{path}: {offence}")
        failed = failed or bool(offences)
        if not offences:
            machine = machine_of(path)
            print(f"{path}: loads on {machine.name} glibc {version_text(machine.baseline)} and later, "
                  "needs no system C++ runtime")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks that a Linux library loads on every glibc since BASELINE, with no
C++ runtime of the system's: every versioned symbol it needs (objdump -T) is
glibc's and no newer than BASELINE, none is libstdc++'s (GLIBCXX_, CXXABI_)
or libgcc_s's (GCC_), and every library it names (NEEDED) is part of glibc.
Prints every offence and exits 1 if there is one.

    check_glibc_baseline.py LIBRARY...
    check_glibc_baseline.py --self-test  (shows that it catches each kind of offence)

The baseline, (2, 17), is manylinux2014's: python/setup.py tags the wheel
from the library's own requirements, and the packaging tests check that tag
against this one.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BASELINE = (2, 17)
# The libraries of glibc itself, the only ones libtarvelo.so may name.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                   "ld-linux-x86-64.so.2"}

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


def offences_of(versions, libraries):
    offences = []
    for version, symbol in versions:
        glibc = GLIBC_VERSION.fullmatch(version)
        if glibc:
            needed = tuple(int(part) for part in glibc.group(1).split("."))
            if needed > BASELINE:
                offences.append(f"{symbol} needs {version}, newer than glibc {version_text(BASELINE)}")
        elif version.startswith(RUNTIME_PREFIXES):
            offences.append(f"{symbol} needs {version} of the system's C++ runtime, which the library "
                            "must carry inside (-static-libstdc++ -static-libgcc)")
        else:
            offences.append(f"{symbol} needs {version}, which no public glibc version names")
    for library in libraries:
        if library not in GLIBC_LIBRARIES:
            offences.append(f"needs {library}, which is not part of glibc")
    return offences


def objdump(*arguments):
    return subprocess.run(["objdump", *arguments], check=True, capture_output=True, text=True).stdout


def check(path):
    """Every offence of the library at `path`."""
    return offences_of(needed_versions(objdump("-T", path)), needed_libraries(objdump("-p", path)))


def self_test():
    """Each kind of offence is caught in a table of objdump lines, and in a
    library built here that needs libstdc++ and a newer glibc."""
    failures = []
    cases = [
        # objdump -T line, NEEDED, offences expected
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.2.5) malloc", [], 0),  # 2.2.5 < 2.17
        ("0000000000000000      DF *UND*\t0000000000000000  GLIBC_2.17  clock_gettime", [], 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.18) __cxa_thread_atexit_impl", [], 1),
        ("0000000000000000  w   DF *UND*\t0000000000000000 (GLIBC_2.34) pthread_once", [], 1),
        ("0000000000000000      DO *UND*\t0000000000000000 (GLIBC_2.32) __libc_single_threaded", [], 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.3.4) __memcpy_chk", [], 0),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBCXX_3.4) _Znwm", [], 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (CXXABI_1.3) __cxa_throw", [], 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GCC_3.0) _Unwind_Resume", [], 1),
        ("0000000000000000      DF *UND*\t0000000000000000 (GLIBC_PRIVATE) _dl_catch_error", [], 1),
        ("0000000000000000  w   D  *UND*\t0000000000000000  Base        __gmon_start__", [], 0),
        ("0000000000001230 g    DF .text\t0000000000000020  Base        NN_Create", [], 0),
        ("", ["libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"], 0),
        ("", ["libstdc++.so.6"], 1),
        ("", ["libgcc_s.so.1"], 1),
    ]
    for line, libraries, expected in cases:
        offences = offences_of(needed_versions(line), libraries)
        if len(offences) != expected:
            failures.append(f"{line or libraries}: {offences}")

    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "needs_more.cpp")
        with open(source, "w") as file:
            file.write("#include <unistd.h>\n#include <string>\n"
                       "extern \"C\" int draw(char *to) { return getentropy(to, 4) + std::to_string(1).size(); }\n")
        library = os.path.join(work, "libneeds_more.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", source, "-o", library], check=True)
        offences = "\n".join(check(library))
        for expected in ("getentropy needs GLIBC_2.25", "needs GLIBCXX_", "needs libstdc++.so.6"):
            if expected not in offences:
                failures.append(f"a library built with the system's runtime: no '{expected}' in\n{offences}")
    for failure in failures:
        print(f"NOT CAUGHT: {failure}")
    print(f"glibc baseline check: {len(cases) + 3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if not arguments:
        print(__doc__)
        return 2
    failed = False
    for path in arguments:
        offences = check(path)
        for offence in offences:
            print(f"{path}: {offence}")
        failed = failed or bool(offences)
        if not offences:
            print(f"{path}: loads on glibc {version_text(BASELINE)} and later, needs no system C++ runtime")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

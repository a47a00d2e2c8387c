#!/usr/bin/env python3
"""The version is written once, as TARVELO_VERSION_* in include/tarvelo.h:
no README, doc or example names it (they say VERSION), so a release changes
the header alone (and python/tarvelo/_version.py, which a test holds to
it). CHANGELOG.md, whose headings are versions, is the exception.

    check_version_prose.py [--self-test]
"""
import glob
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PROSE = ["README.md", "*/README.md", "docs/*.md", "examples/**/*.*", "demo/*.c", "cmake/*.in"]


def header_version(text):
    return ".".join(re.search(rf"^#define TARVELO_VERSION_{part} +(\d+)$", text, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def mentions(version, files):
    """(path, line number, line) of each line naming `version`."""
    pattern = re.compile(rf"(?<![\d.]){re.escape(version)}(?![\d])")
    found = []
    for path, text in files:
        for number, line in enumerate(text.splitlines(), 1):
            if pattern.search(line):
                found.append((path, number, line.strip()))
    return found


def self_test():
    files = [("a.md", "tarvelo-1.2.3-linux.tar.gz\nlibtarvelo.so.1\n"), ("b.md", "11.2.3 and 1.2.34\nAssembly 1.2.3.0")]
    assert [(path, number) for path, number, _ in mentions("1.2.3", files)] == [("a.md", 1), ("b.md", 2)]
    assert header_version("#define TARVELO_VERSION_MAJOR 2\n#define TARVELO_VERSION_MINOR 10\n"
                          "#define TARVELO_VERSION_PATCH 0\n") == "2.10.0"


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return 0
    with open(os.path.join(ROOT, "include", "tarvelo.h")) as file:
        version = header_version(file.read())
    paths = sorted({path for pattern in PROSE for path in glob.glob(os.path.join(ROOT, pattern), recursive=True)
                    if os.path.isfile(path)})
    files = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as file:
            files.append((os.path.relpath(path, ROOT), file.read()))
    found = mentions(version, files)
    for path, number, line in found:
        print(f"{path}:{number}: names the version {version} (write VERSION): {line}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs clang-format --dry-run --Werror over the C and C++ files of src/,
include/ and tests/ with the repository's .clang-format: fails, naming the
lines, when a file is not formatted. exp_table.inc is left as its generator
(tools/make_exp_table.py) writes it.

    check_format.py [CLANG_FORMAT]
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FOLDERS = ("src", "include", "tests")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
GENERATED = {os.path.join("src", "numerics", "exp_table.inc")}


def sources():
    for folder in FOLDERS:
        for directory, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                path = os.path.join(directory, name)
                if name.endswith(SUFFIXES) and os.path.relpath(path, ROOT) not in GENERATED:
                    yield path


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else shutil.which("clang-format")
    if tool is None:
        print("clang-format not found (scripts/setup.sh installs it)")
        return 1
    files = sorted(sources())
    result = subprocess.run([tool, "--dry-run", "--Werror", "--style=file", *files], cwd=ROOT)
    print(f"{len(files)} files {'formatted' if result.returncode == 0 else 'NOT all formatted'}")
    return 0 if result.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

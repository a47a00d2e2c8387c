#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and is missing,
# and prepares the wine prefix that runs the Windows programs.
set -euo pipefail

# python: ctest's docs_snippets runs the documentation's Python examples
# (NumPy, scikit-learn, Dask, matplotlib); the Python stage
# (scripts/test_python.sh) installs python-build itself.
"$(dirname "${BASH_SOURCE[0]}")/install_packages.sh" build aarch64 wine csharp checks clang release bench python

# A wine prefix made once, before any test runs, so that parallel tests do
# not race to create it.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
"$root/scripts/wine-run.sh" wineserver -w || true

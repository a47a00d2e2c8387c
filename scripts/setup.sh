#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and is missing,
# and prepares the wine prefix that runs the Windows programs.
set -euo pipefail

# The Python stage (scripts/test_python.sh) installs the Python groups.
"$(dirname "${BASH_SOURCE[0]}")/install_packages.sh" build wine csharp checks clang release bench

# A wine prefix made once, before any test runs, so that parallel tests do
# not race to create it.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
"$root/scripts/wine-run.sh" wineserver -w || true

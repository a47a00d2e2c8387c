#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and is missing,
# and prepares the wine prefix that runs the Windows programs.
set -euo pipefail

"$(dirname "${BASH_SOURCE[0]}")/install_packages.sh" libmpfr-dev cmake make g++ clang-format googletest g++-mingw-w64-x86-64-posix wine64 xvfb xauth binutils clang libclang-rt-14-dev valgrind pkg-config libbenchmark-dev libfann-dev libeigen3-dev mono-mcs mono-runtime nunit-console libnunit-cil-dev llvm lld python3

# A wine prefix made once, before any test runs, so that parallel tests do
# not race to create it.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
WINEPREFIX="${TARVELO_WINEPREFIX:-${TMPDIR:-/tmp}/tarvelo-wineprefix-$(id -u)}" /usr/lib/wine/wineserver -w || true

#!/usr/bin/env bash
# The release packages' test: writes them with scripts/package.sh from the
# preset builds (build/linux, build/windows, or TARVELO_LINUX_BUILD and
# TARVELO_WINDOWS_BUILD) into a scratch directory, builds the wheels with
# scripts/build_wheels.sh, and checks both with check_packages.py.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
linux_build="${TARVELO_LINUX_BUILD:-$root/build/linux}"
windows_build="${TARVELO_WINDOWS_BUILD:-$root/build/windows}"
# What the checks build and run the packaged hosts with.
"$root/scripts/install_packages.sh" build wine csharp clang release
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$root/scripts/package.sh" "$linux_build" "$windows_build" "$out/packages"
"$root/scripts/build_wheels.sh" >/dev/null
/usr/bin/python3 "$root/tests/package/check_packages.py" "$out/packages" \
  --linux-build "$linux_build" --windows-build "$windows_build" --wheels "$root/build/wheels"

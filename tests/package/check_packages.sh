#!/usr/bin/env bash
# The release packages' test: writes them with scripts/package.sh from the
# preset builds (build/linux, build/windows, build/linux-aarch64, or
# TARVELO_LINUX_BUILD, TARVELO_WINDOWS_BUILD and TARVELO_AARCH64_BUILD) into
# a scratch directory, builds the wheels with scripts/build_wheels.sh, and
# checks both with check_packages.py (the aarch64 hosts and wheel under
# qemu-aarch64, the wheel in an aarch64 Python that
# scripts/setup_aarch64_python.sh unpacks into build/aarch64-python once).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
linux_build="${TARVELO_LINUX_BUILD:-$root/build/linux}"
windows_build="${TARVELO_WINDOWS_BUILD:-$root/build/windows}"
aarch64_build="${TARVELO_AARCH64_BUILD:-$root/build/linux-aarch64}"
# What the checks build and run the packaged hosts with.
"$root/scripts/install_packages.sh" build aarch64 wine csharp clang release
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$root/scripts/package.sh" "$linux_build" "$windows_build" "$out/packages" "$aarch64_build"
"$root/scripts/build_wheels.sh" >/dev/null
/usr/bin/python3 "$root/tests/package/check_packages.py" "$out/packages" \
  --linux-build "$linux_build" --windows-build "$windows_build" --aarch64-build "$aarch64_build" \
  --wheels "$root/build/wheels"

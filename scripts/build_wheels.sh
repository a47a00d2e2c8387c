#!/usr/bin/env bash
# Builds the Python package's wheels into build/wheels: one for Linux x86-64
# carrying libtarvelo.so (tagged manylinux_2_17_x86_64, from the glibc
# versions the library needs: python/setup.py), one for 64-bit ARM Linux
# carrying the linux-aarch64 build's libtarvelo.so (manylinux_2_28_aarch64),
# one for 64-bit Windows carrying Tarvelo.dll (both made by cross
# toolchains). Offline: Debian's setuptools and wheel, no package index.
# Install one with
#   pip install build/wheels/tarvelo-*-manylinux_2_17_x86_64*.whl
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/install_packages.sh" build aarch64 python-build
source "$root/scripts/lib/build_presets.sh"
build_presets linux windows linux-aarch64 -- tarvelo >/dev/null

out="$root/build/wheels"
# Built from a copy, so that the source tree gets no build directories.
staging="$root/build/wheel-source"
rm -rf "$out" "$staging"
mkdir -p "$out"
cp -r "$root/python" "$staging"
rm -rf "$staging/tests" "$staging/build" "$staging"/*.egg-info
for library in "$root/build/linux/libtarvelo.so" "$root/build/linux-aarch64/libtarvelo.so" \
  "$root/build/windows/bin/Tarvelo.dll"; do
  TARVELO_BUNDLE_LIBRARY="$library" /usr/bin/python3 -m pip wheel --quiet --no-build-isolation \
    --no-deps --no-index -w "$out" "$staging"
done
rm -rf "$staging"
ls -l "$out"

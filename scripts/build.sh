#!/usr/bin/env bash
# Builds libtarvelo.so (build/linux) and Tarvelo.dll (build/windows), with
# warnings as errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
for preset in linux windows; do
  cmake --preset "$preset" -DTARVELO_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

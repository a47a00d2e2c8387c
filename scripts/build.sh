#!/usr/bin/env bash
# Builds libtarvelo.so (build/linux) and Tarvelo.dll (build/windows), with
# warnings as errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/build_presets.sh"
build_presets linux windows

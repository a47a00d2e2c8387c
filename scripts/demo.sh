#!/usr/bin/env bash
# The main job: set up, build both libraries, and run the demo host against
# libtarvelo.so natively and against Tarvelo.dll under wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null

echo "=== libtarvelo.so (Linux) ==="
(cd "$root/build/linux/bin" && ./demo_host "$root/build/linux/libtarvelo.so" demo_weights.bin)

echo
echo "=== Tarvelo.dll (Windows, under wine) ==="
(cd "$root/build/windows/bin" && "$root/scripts/wine-run.sh" demo_host.exe Tarvelo.dll demo_weights.bin)

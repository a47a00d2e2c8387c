#!/usr/bin/env bash
# The main job: set up, build both libraries, and run the demo host against
# libtarvelo.so natively and against Tarvelo.dll under wine; then show the
# two builds' fingerprints of the trained weights side by side.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
echo "Building libtarvelo.so and Tarvelo.dll ..."
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! "$root/scripts/build.sh" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "The build failed." >&2
  exit 1
fi

status=0
echo
echo "=== libtarvelo.so (Linux) ==="
linux="$(cd "$root/build/linux/bin" && ./demo_host "$root/build/linux/libtarvelo.so" demo_model.tarvelo)" || status=1
echo "$linux"

echo
echo "=== Tarvelo.dll (Windows, under wine) ==="
windows="$(cd "$root/build/windows/bin" && "$root/scripts/wine-run.sh" demo_host.exe Tarvelo.dll demo_model.tarvelo | tr -d '\r')" || status=1
echo "$windows"

fingerprint() { sed -n 's/^Fingerprint of the trained weights.*: //p' <<<"$1"; }
echo
echo "Trained weights, bit for bit:"
echo "  libtarvelo.so  $(fingerprint "$linux")"
echo "  Tarvelo.dll    $(fingerprint "$windows")"
exit $status

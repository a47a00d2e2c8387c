#!/usr/bin/env bash
# Every test: set up, build both libraries, run the Linux suite natively and
# the Windows suite under wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root"
status=0
ctest --preset linux -j 2 || status=1
ctest --preset windows || status=1
exit $status

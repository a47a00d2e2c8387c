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
# The monitor window needs a display: a private X server for the run.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows || status=1
exit $status

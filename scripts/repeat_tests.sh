#!/usr/bin/env bash
# Runs a test suite many times in a row and counts, per test, the runs in
# which it failed: a test that fails even once is a fault to find.
#   scripts/repeat_tests.sh linux|windows [runs]   (default 30 runs)
# The libraries must be built (scripts/build.sh). The Linux suite runs with
# -j 2, the Windows suite under wine with a private X server.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:?usage: $0 linux|windows [runs]}"
runs="${2:-30}"
cd "$root"
log="$(mktemp -d)"
for run in $(seq 1 "$runs"); do
  if [ "$preset" = windows ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows >"$log/run$run.txt" 2>&1 || true
  else
    ctest --preset linux -j 2 >"$log/run$run.txt" 2>&1 || true
  fi
  failed=$(grep -cE '\*\*\*(Failed|Exception|Timeout)|\(Failed\)|\(SEGFAULT\)' "$log/run$run.txt" || true)
  echo "run $run: $failed failing"
done
echo
echo "failures per test over $runs runs of the $preset suite:"
grep -hoE 'Test +#[0-9]+: [A-Za-z0-9_]+ \.+\*+[A-Za-z ]+' "$log"/run*.txt |
  sed -E 's/Test +#[0-9]+: ([A-Za-z0-9_]+) \.+\*+(.*)/\1 (\2)/' | sort | uniq -c || echo "  none"
grep -hoE 'Test +#[0-9]+: [A-Za-z0-9_]+ ' "$log/run1.txt" | awk '{print "  " $3}' | sort -u | tr '\n' ' '
echo
echo "logs: $log"

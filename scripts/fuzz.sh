#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes the exports for a bounded time.
#
#   scripts/fuzz.sh [SECONDS]        (default 60)
#
# Starts from a fresh copy of tests/fuzz/corpus in build/fuzz, so the seeds
# in the repository stay as committed. Fails on any finding: a crash, a
# sanitizer report, a leak, a broken promise of tarvelo.h, or a slow input;
# the input that caused it is left in build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

build="$root/build/fuzz"
corpus="$build/corpus"
findings="$build/findings"
log="$build/fuzz.log"
rm -rf "$corpus" "$findings"
mkdir -p "$corpus" "$findings"
cp "$root"/tests/fuzz/corpus/* "$corpus"/

echo "Fuzzing the exports for ${seconds} s ..."
status=0
start=$SECONDS
"$build/tests/fuzz/exports_fuzzer" "$corpus" \
  -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?

elapsed=$((SECONDS - start))
executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
corpus_size="$(find "$corpus" -type f | wc -l)"
echo "Fuzzing: ${executions:-?} executions in ${elapsed} s, corpus of ${corpus_size} inputs"

if ((status != 0)) || [[ -n "$(ls -A "$findings")" ]]; then
  tail -n 60 "$log"
  echo "Fuzzing FAILED (exit status $status); reproduce with:" >&2
  for finding in "$findings"/*; do
    [[ -e "$finding" ]] && echo "  TARVELO_FUZZ_TRACE=1 $build/tests/fuzz/exports_fuzzer $finding" >&2
  done
  exit 1
fi

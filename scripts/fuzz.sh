#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes the exports for SECONDS, then the
# model file reader of tarvelo_model.h for half as long.
#
#   scripts/fuzz.sh [SECONDS]        (default 60)
#
# Each target starts from a fresh copy of its seeds in build/fuzz, so the
# seeds in the repository stay as committed: tests/fuzz/corpus for the
# exports, and for the model file reader the corpus every reader is held to
# (contract/model_files/*.tarvelo), each file behind an options byte. Fails on any finding: a crash, a
# sanitizer report, a leak, a broken promise of tarvelo.h, or a slow input;
# the input that caused it is left in build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

source "$root/scripts/lib/build_presets.sh"
build_presets fuzz >/dev/null

build="$root/build/fuzz"
status=0

# fuzz NAME SEEDS SECONDS [libFuzzer options...]
fuzz() {
  local name="$1" seeds="$2" seconds="$3"
  shift 3
  local corpus="$build/$name.corpus" findings="$build/$name.findings" log="$build/$name.log"
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp "$seeds"/* "$corpus"/
  echo "Fuzzing $name for ${seconds} s ..."
  local result=0 start=$SECONDS
  "$build/bin/$name" "$corpus" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$@" >"$log" 2>&1 || result=$?
  local executions corpus_size
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  corpus_size="$(find "$corpus" -type f | wc -l)"
  echo "$name: ${executions:-?} executions in $((SECONDS - start)) s, corpus of ${corpus_size} inputs"
  if ((result != 0)) || [[ -n "$(ls -A "$findings")" ]]; then
    tail -n 60 "$log"
    echo "Fuzzing $name FAILED (exit status $result); reproduce with:" >&2
    for finding in "$findings"/*; do
      [[ -e "$finding" ]] && echo "  TARVELO_FUZZ_TRACE=1 $build/bin/$name $finding" >&2
    done
    status=1
  fi
}

fuzz exports_fuzzer "$root/tests/fuzz/corpus" "$seconds" -max_len=4096 -rss_limit_mb=2048

# model_file_fuzzer's input is an options byte, then the file: each file of
# the corpus as it is (0) and with non-finite values allowed (1), so that
# the fuzzer starts from every refusal and from files that load.
model_seeds="$build/model_file_fuzzer.seeds"
rm -rf "$model_seeds"
mkdir -p "$model_seeds"
for file in "$root"/contract/model_files/*.tarvelo; do
  name="$(basename "$file" .tarvelo)"
  { printf '\000'; cat "$file"; } >"$model_seeds/$name"
  { printf '\001'; cat "$file"; } >"$model_seeds/$name.allow_non_finite"
done
# An input of at most 4 KB must never make the reader allocate a megabyte.
fuzz model_file_fuzzer "$model_seeds" "$((seconds / 2 + 1))" -max_len=4096 -malloc_limit_mb=1 \
  -rss_limit_mb=2048
exit $status

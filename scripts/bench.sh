#!/usr/bin/env bash
# Speed figures against FANN double and a plain loop (bench/speed_bench.cpp):
# the built libtarvelo.so, then every kernel set this machine runs; then the
# same for Tarvelo.dll under wine (FANN is there only on Linux); then the
# cost per activation by band of pre-activations (bench/activation_bench.cpp)
# the same ways. Extra arguments go to every run, e.g. --rounds 15.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
source "$root/scripts/lib/build_presets.sh"
build_presets linux windows -- speed_bench activation_bench tarvelo >/dev/null
build/linux/bin/speed_bench --library "$root/build/linux/libtarvelo.so" "$@"
build/linux/bin/speed_bench --every-set "$@"
build/linux/bin/activation_bench --library "$root/build/linux/libtarvelo.so" "$@"
build/linux/bin/activation_bench --every-set "$@"
cd build/windows/bin
"$root/scripts/wine-run.sh" speed_bench.exe --library Tarvelo.dll "$@"
"$root/scripts/wine-run.sh" speed_bench.exe --every-set "$@"
"$root/scripts/wine-run.sh" activation_bench.exe --library Tarvelo.dll "$@"
"$root/scripts/wine-run.sh" activation_bench.exe --every-set "$@"

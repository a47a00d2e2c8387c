# shellcheck shell=bash
# Sourced by every script that builds: the one way they configure and build
# the presets of CMakePresets.json, with the warnings CI holds the code to
# (-DTARVELO_WERROR=ON) and the same number of parallel jobs (TARVELO_JOBS,
# by default one per processor). Configuring every build the same way also
# keeps one script's configure from changing the flags under another's
# build and recompiling everything.
#
#   configure_preset PRESET                 quiet unless it fails
#   build_presets PRESET... [-- TARGET...]  configures and builds each
#                                           preset: the targets named, or
#                                           the build preset's own

tarvelo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tarvelo_jobs="${TARVELO_JOBS:-$(nproc)}"
tarvelo_configure_options=(-DTARVELO_WERROR=ON)

configure_preset() {
  local output
  if ! output="$(cd "$tarvelo_root" && cmake --preset "$1" "${tarvelo_configure_options[@]}" 2>&1)"; then
    echo "$output" >&2
    echo "Configuring the $1 preset failed." >&2
    return 1
  fi
}

build_presets() {
  local presets=() preset command
  while (($#)) && [[ "$1" != -- ]]; do
    presets+=("$1")
    shift
  done
  (($#)) && shift
  for preset in "${presets[@]}"; do
    configure_preset "$preset" || return
    command=(cmake --build --preset "$preset" -j "$tarvelo_jobs")
    (($#)) && command+=(--target "$@")
    (cd "$tarvelo_root" && "${command[@]}") || return
  done
}

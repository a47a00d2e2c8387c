#!/usr/bin/env bash
# Every test: set up, build both libraries, run the Linux suite natively and
# the Windows suite under wine, the Python package, the 64-bit ARM build's
# suite under qemu, model files across every host, the release packages; then
# the reliability stages: the Linux suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests
# under ThreadSanitizer, the unit and host tests under valgrind, and a minute
# and a half of fuzzing the exports and the model file reader.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root"
status=0
ctest --preset linux -j 2 || status=1
# The monitor window needs a display: a private X server for the run.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows || status=1

# Runs one reliability stage, reporting its time; a failure fails the run
# but lets the later stages run too.
stage() {
  local name="$1" start=$SECONDS
  shift
  echo
  echo "=== $name ==="
  if "$@"; then
    echo "=== $name: passed in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - start)) s"
    status=1
  fi
}

source "$root/scripts/lib/build_presets.sh"
sanitized_suite() {
  build_presets "$1" >/dev/null && ctest --preset "$1" -j 2
}

# The linux-aarch64 build's whole suite under qemu-aarch64 (the unit tests
# on the NEON set and the definition, the reproducibility tests, the host
# tests with the floating-point environment's, a sample of the MPFR check,
# the installed package's hosts), then the demo's weights, which must be
# the x86-64 build's bit for bit.
fingerprint() { sed -n 's/^Fingerprint of the trained weights.*: //p'; }
aarch64_suite() {
  build_presets linux-aarch64 >/dev/null || return
  ctest --preset linux-aarch64 -j 2 -E '^demo_host$' || return
  local x86_64 aarch64
  x86_64="$(cd build/linux/bin && ./demo_host ../libtarvelo.so demo_model.tarvelo | fingerprint)"
  aarch64="$(cd build/linux-aarch64/bin &&
    ../../../scripts/qemu-aarch64-run.sh ./demo_host ../libtarvelo.so demo_model.tarvelo | fingerprint)"
  echo "Demo's trained weights: x86-64 ${x86_64:-none}, aarch64 ${aarch64:-none}"
  [[ -n "$x86_64" && "$x86_64" == "$aarch64" ]]
}

stage "Python package and its example" "$root/scripts/test_python.sh"
stage "64-bit ARM suite under qemu" aarch64_suite
stage "Model files across hosts" /usr/bin/python3 "$root/tests/interop/check_interop.py" \
  --aarch64 "$root/build/linux-aarch64"
stage "Release packages" "$root/tests/package/check_packages.sh"
stage "Linux suite under AddressSanitizer and UndefinedBehaviorSanitizer" sanitized_suite linux-asan
stage "Threaded tests under ThreadSanitizer" sanitized_suite linux-tsan
stage "Unit and host tests under valgrind" "$root/scripts/valgrind.sh"
stage "Fuzzing the exports and the model file reader" "$root/scripts/fuzz.sh" 60
exit $status

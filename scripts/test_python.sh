#!/usr/bin/env bash
# The Python bindings: installs what is missing with apt-get, builds
# libtarvelo.so if needed, then runs the pytest suite and the iris example
# against it. Uses Debian's python3 explicitly: the python3 first on PATH
# may be another installation without numpy.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS

# cmake, g++ and googletest for configuring the Linux build (its tests need
# googletest's sources even when only the library is built).
"$(dirname "${BASH_SOURCE[0]}")/install_packages.sh" python3 python3-numpy python3-pytest python3-sklearn cmake make g++ googletest

python=/usr/bin/python3
library="$root/build/linux/libtarvelo.so"
# The build is incremental: it only relinks when a source changed.
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target tarvelo >/dev/null
export TARVELO_LIBRARY="$library"

status=0
# Keep bytecode out of the source tree.
export PYTHONDONTWRITEBYTECODE=1
set +e
"$python" -m pytest -q -p no:cacheprovider python/tests
pytest_status=$?
set -e
if ((pytest_status == 5)); then
  echo "FAILED: pytest collected no tests" >&2
  status=1
elif ((pytest_status != 0)); then
  status=1
fi

if ! "$python" examples/python/iris_classifier.py; then
  echo "FAILED: iris example" >&2
  status=1
fi

echo "Python bindings: $([[ $status -eq 0 ]] && echo passed || echo FAILED) in $((SECONDS - start)) s"
exit $status

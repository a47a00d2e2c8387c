#!/usr/bin/env bash
# The Python package: installs what is missing with apt-get, builds
# libtarvelo.so and Tarvelo.dll if needed, then runs the pytest suite (which
# also builds both wheels and installs the Linux one into a fresh venv, and
# runs exported ONNX models in ONNX Runtime, installed by
# scripts/setup_onnxruntime.sh),
# flake8 over every Python file (.flake8), mypy over the package and the
# iris example against the Linux build. Uses Debian's python3 explicitly:
# the python3 first on PATH may be another installation without numpy; and
# leaves out the user's site-packages, so that only Debian's packages (from
# scripts/packages.txt) count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS

# build: configuring the builds needs GoogleTest even when only the library
# is built; aarch64: the cross compiler that builds the packaging tests'
# aarch64 fixtures; python-build builds and installs the package offline;
# python: its dependencies, tests and checks.
"$root/scripts/install_packages.sh" build aarch64 python-build python
# ONNX Runtime under node, which runs the exported ONNX models.
"$root/scripts/setup_onnxruntime.sh"

python=/usr/bin/python3
library="$root/build/linux/libtarvelo.so"
# The builds are incremental: they only relink when a source changed.
source "$root/scripts/lib/build_presets.sh"
build_presets linux windows -- tarvelo >/dev/null
export TARVELO_LIBRARY="$library"
# Matplotlib draws without a display.
export MPLBACKEND=Agg

status=0
# Keep bytecode out of the source tree.
export PYTHONDONTWRITEBYTECODE=1
export PYTHONNOUSERSITE=1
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

if ! "$python" -m flake8 python examples/python tests tools contract; then
  echo "FAILED: flake8" >&2
  status=1
fi

# The package ships py.typed, so its annotations must hold: any mypy error
# fails the stage. Its settings are python/pyproject.toml's [tool.mypy],
# read from that folder; the cache stays in build/, out of the source tree.
# mypy takes annotations from every folder the interpreter lists as
# site-packages: only Debian's (under /usr/lib; pip writes to /usr/local or
# the user's folder) may hold any, so that a package or stub installed by
# hand cannot make the check pass here and fail on a fresh machine.
if ! "$python" - <<'PY'; then
import os
import sys

from mypy import modulefinder

debian = "/usr/lib/python3"  # dist-packages, and python3.X/dist-packages
_, site_packages = modulefinder.get_search_dirs(sys.executable)
stray = sorted(
    f"{folder}/{name}" for folder in site_packages
    if not os.path.realpath(folder).startswith(debian) and os.path.isdir(folder)
    for name in os.listdir(folder) if not name.endswith(".pth")
)
modules = {name: __import__(name).__file__ for name in ("mypy", "numpy")}
stray += [f"{name}: {path}" for name, path in modules.items() if not path.startswith(debian)]
if stray:
    sys.exit("mypy would look outside Debian's packages (/usr/lib/python3*):\n  " + "\n  ".join(stray)
             + "\nadd what the check needs to scripts/packages.txt instead")
PY
  echo "FAILED: mypy's environment" >&2
  status=1
elif ! (cd python && "$python" -m mypy --cache-dir "$root/build/mypy_cache"); then
  echo "FAILED: mypy (python/pyproject.toml's files)" >&2
  status=1
fi

if ! "$python" examples/python/iris_classifier.py --plot "$root/build/linux/iris_training.png"; then
  echo "FAILED: iris example" >&2
  status=1
fi

echo "Python bindings: $([[ $status -eq 0 ]] && echo passed || echo FAILED) in $((SECONDS - start)) s"
exit $status

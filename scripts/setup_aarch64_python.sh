#!/usr/bin/env bash
# A private aarch64 Python for qemu-aarch64, where the aarch64 wheel is
# installed and trains (tests/package/check_packages.py): Debian's arm64
# packages of Python 3.11, NumPy and pip with the libraries they load,
# downloaded with apt-get (the arm64 architecture added to dpkg if missing)
# and unpacked with dpkg -x into a folder of their own, never installed:
# nothing touches the system's python3. Prints that folder, the aarch64
# root to give qemu-aarch64 (-L, QEMU_LD_PREFIX; scripts/qemu-aarch64-run.sh
# takes it as TARVELO_AARCH64_SYSROOT); its Python is usr/bin/python3.11,
# with PYTHONHOME=ROOT/usr. Usage:
#   scripts/setup_aarch64_python.sh [DIR]   (default build/aarch64-python)
# Done once: a folder unpacked from the same list of packages is reused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build/aarch64-python}")"

# What `python3.11 -m pip install` and `import tarvelo, numpy` load: the
# interpreter and its standard library with the libraries of the modules
# they import (ctypes's libffi, zlib, bz2, lzma, ssl, uuid, expat), NumPy
# with the reference BLAS and LAPACK, and pip (architecture all).
packages=(
  libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64
  python3.11-minimal:arm64 libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64
  libffi8:arm64 zlib1g:arm64 libbz2-1.0:arm64 liblzma5:arm64 libssl3:arm64 libcrypt1:arm64 libuuid1:arm64
  libexpat1:arm64
  python3-numpy:arm64 libblas3:arm64 liblapack3:arm64 libgfortran5:arm64
  python3-pip python3-distutils python3-lib2to3
)
python_root="$dir/root"
if [[ -f "$python_root/.packages" && "$(cat "$python_root/.packages")" == "${packages[*]}" ]]; then
  echo "$python_root"
  exit 0
fi

# apt-get knows arm64 packages once dpkg takes the architecture and the
# lists are updated.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -qq >&2
fi
mkdir -p "$dir/debs"
rm -f "$dir"/debs/*.deb
if ! (cd "$dir/debs" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]}" >&2); then
  apt-get update -qq >&2
  (cd "$dir/debs" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]}" >&2)
fi

rm -rf "$python_root.new"
mkdir -p "$python_root.new"
for deb in "$dir"/debs/*.deb; do
  dpkg -x "$deb" "$python_root.new"
done
# The links update-alternatives would make: libblas.so.3 and liblapack.so.3,
# which NumPy loads, are the reference implementations'.
lib="$python_root.new/usr/lib/aarch64-linux-gnu"
ln -sf blas/libblas.so.3 "$lib/libblas.so.3"
ln -sf lapack/liblapack.so.3 "$lib/liblapack.so.3"
echo "${packages[*]}" >"$python_root.new/.packages"
rm -rf "$python_root"
mv "$python_root.new" "$python_root"
echo "$python_root"

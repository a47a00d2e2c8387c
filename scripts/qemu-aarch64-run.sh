#!/bin/sh
# Runs an aarch64 Linux program under qemu-aarch64 (Debian's qemu-user): the
# emulator of the linux-aarch64 build's tests. Its C library is Debian's
# multiarch one for ARM (libc6:arm64, which scripts/packages.txt's aarch64
# group brings), or else the cross toolchain's own copy. Never both: this
# machine's dynamic-linker cache lists the multiarch folders, so a program
# started on the cross toolchain's loader would meet the multiarch C library
# of another release, and hang in its first thread. TARVELO_AARCH64_SYSROOT
# names another root (a whole unpacked system, such as
# scripts/setup_aarch64_python.sh's). QEMU_CPU picks the emulated processor
# (the default, "max", has every feature qemu knows, SVE included).
if [ -n "${TARVELO_AARCH64_SYSROOT:-}" ]; then
  QEMU_LD_PREFIX="$TARVELO_AARCH64_SYSROOT"
elif [ -e /lib/ld-linux-aarch64.so.1 ]; then
  QEMU_LD_PREFIX=/
else
  QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
fi
export QEMU_LD_PREFIX
exec qemu-aarch64 "$@"

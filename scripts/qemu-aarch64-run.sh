#!/bin/sh
# Runs an aarch64 Linux program under qemu-aarch64 (Debian's qemu-user),
# with the cross toolchain's root as its /lib: the emulator of the
# linux-aarch64 build's tests. QEMU_CPU picks the emulated processor (the
# default, "max", has every feature qemu knows, SVE included).
export QEMU_LD_PREFIX="${TARVELO_AARCH64_SYSROOT:-/usr/aarch64-linux-gnu}"
exec qemu-aarch64 "$@"

# Cross-compiles libtarvelo.so for 64-bit ARM Linux with Debian's
# g++-aarch64-linux-gnu and runs the built programs under qemu-aarch64
# (Debian's qemu-user, through scripts/qemu-aarch64-run.sh), so ctest runs
# the tests under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(TARVELO_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
# Libraries come from the cross toolchain's root, or from Debian's multiarch
# folders (/usr/lib/aarch64-linux-gnu: packages installed as :arm64, such as
# libmpfr-dev:arm64 for the rounding check), never from this machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${TARVELO_AARCH64_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-aarch64-run.sh)

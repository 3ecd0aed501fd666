# Cross-compiling for Linux on AArch64 with Debian's aarch64-linux-gnu tool chain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Debian has no aarch64-linux-gnu-pkg-config; point pkg-config at the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Tests run under user-mode emulation with the arm64 multiarch runtime (libc6:arm64,
# libstdc++6:arm64), whose loader is /lib/ld-linux-aarch64.so.1. Not "-L
# /usr/aarch64-linux-gnu": that loader comes from the cross packages while the libc it
# finds through /etc/ld.so.cache is the multiarch one, and with the two out of step a
# forked child spins forever inside glibc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

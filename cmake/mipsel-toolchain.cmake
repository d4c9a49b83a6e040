# Cross-build for 32-bit little-endian MIPS (Debian's mipsel ABI) against a
# sysroot made by scripts/mipsel-sysroot. Tests run under qemu-user: ctest and
# gtest_discover_tests go through CMAKE_CROSSCOMPILING_EMULATOR.
#
# The sysroot is KEST_MIPSEL_SYSROOT, else $KEST_SYSROOT, else
# /var/cache/kest/mipsel-sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

if(NOT KEST_MIPSEL_SYSROOT)
  if(DEFINED ENV{KEST_SYSROOT} AND NOT "$ENV{KEST_SYSROOT}" STREQUAL "")
    set(KEST_MIPSEL_SYSROOT "$ENV{KEST_SYSROOT}")
  else()
    set(KEST_MIPSEL_SYSROOT /var/cache/kest/mipsel-sysroot)
  endif()
endif()
set(KEST_MIPSEL_SYSROOT "${KEST_MIPSEL_SYSROOT}" CACHE PATH "mipsel sysroot made by scripts/mipsel-sysroot")
# try_compile projects read this file again; hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEST_MIPSEL_SYSROOT)
if(NOT EXISTS "${KEST_MIPSEL_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR "no mipsel sysroot at ${KEST_MIPSEL_SYSROOT}; make one with scripts/mipsel-sysroot")
endif()

set(CMAKE_SYSROOT "${KEST_MIPSEL_SYSROOT}")
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH "${KEST_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, with paths inside the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KEST_MIPSEL_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${KEST_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${KEST_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# KEST_EMULATED tells timing tests that they run under emulation and may take
# longer (tests/common/slack.h); a real device runs them without it.
# Without binfmt_misc a target program cannot exec another target program, so
# tests that start one (a daemon, a lab server) run it as "$KEST_EMULATOR
# PROGRAM ...", and QEMU_LD_PREFIX lets that qemu find the sysroot.
find_program(KEST_QEMU_MIPSEL qemu-mipsel)
if(NOT KEST_QEMU_MIPSEL)
  message(FATAL_ERROR "qemu-mipsel not found (Debian package qemu-user)")
endif()
find_program(KEST_ENV_PROGRAM env)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${KEST_ENV_PROGRAM};KEST_EMULATED=1;KEST_EMULATOR=${KEST_QEMU_MIPSEL};QEMU_LD_PREFIX=${KEST_MIPSEL_SYSROOT}"
  "${KEST_QEMU_MIPSEL};-L;${KEST_MIPSEL_SYSROOT}")

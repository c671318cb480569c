# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM with Debian's aarch64 cross compiler. The programs run under qemu-user
# with the cross sysroot as their root: CTest starts test executables through the emulator, and the
# tests start their fixture programs the same way.
#
# qemu-user 7.2 (Debian 12) differs from a kernel in three ways the suite meets, so the aarch64 test
# preset leaves out the tests that meet them (they run natively on x86-64 and i686):
# - a signal delivered on one thread while another sets its action to SIG_IGN makes qemu call the
#   guest at address 1, and the guest dies of SIGSEGV (a plain C program that raises SIGTRAP on
#   one thread while another switches its action between a handler and SIG_IGN dies the same
#   way): TrapHygiene.EachCaseEndsAsWithoutTheMonitor;
# - its /proc/self/stat gives 0 threads, so GoogleTest warns on standard error before each death
#   test that it cannot count them: the adapters' death_test_fast and death_test_threadsafe cases;
# - a process that dies of a signal makes qemu write "qemu: uncaught target signal ..." on its
#   standard error, which a test's own process shares with the run: the adapters' untrapped case
#   with isolation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUARV_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L ${QUARV_SYSROOT})

# Libraries, headers and packages come from the sysroot, never from the host, whose are built for
# x86-64; a prefix the builder names (an installed quarv, say) is searched as it is.
list(APPEND CMAKE_FIND_ROOT_PATH ${QUARV_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the host's .pc files describe host libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${QUARV_SYSROOT}/lib/pkgconfig:${QUARV_SYSROOT}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

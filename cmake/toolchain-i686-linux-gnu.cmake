# SPDX-License-Identifier: MIT
# 32-bit x86 with Debian's i686 cross compiler (its multilib twin cannot be installed beside the
# aarch64 cross compiler). An x86-64 kernel runs the programs natively, so the kernel's own 32-bit
# signal frames are what the tests see; the host's 32-bit C and C++ run times (libc6-i386,
# lib32stdc++6) load them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Libraries, headers and packages come from the sysroot, never from the host, whose are built for
# x86-64; a prefix the builder names (an installed quarv, say) is searched as it is.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the host's .pc files describe host libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/i686-linux-gnu/lib/pkgconfig:/usr/i686-linux-gnu/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# SPDX-License-Identifier: MIT
# clang with LLVM's C++ run time (libc++ and libc++abi) instead of libstdc++, so that exception
# handling, forced unwinding and the exception globals are exercised on the other C++ ABI library.
# Everything C++ in the build, GoogleTest included, must use the same run time.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
# Debian's Catch2 is a library built with libstdc++, which a libc++ program cannot safely link;
# its adapter is left out here (doctest, header-only, is built with libc++ like the rest).
set(CMAKE_DISABLE_FIND_PACKAGE_Catch2 ON)

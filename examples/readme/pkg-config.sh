# SPDX-License-Identifier: MIT
export PKG_CONFIG_PATH=/some/where/lib/pkgconfig
c++ hello.cpp $(pkg-config --cflags --libs quarv-veskal) -Wl,-rpath,/some/where/lib -o hello

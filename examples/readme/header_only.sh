# SPDX-License-Identifier: MIT
c++ -std=c++17 -I/some/where/include header_only.cpp -pthread -ldl -o header_only

// SPDX-License-Identifier: MIT
// The least a program needs: cpp_main and nothing from the monitor, so that with --as-needed the
// program depends on the library that supplies main alone, and that library has to bring the
// monitor (its own RUNPATH when shared; the archive order when static).
int cpp_main(int, char*[]) { return 0; }

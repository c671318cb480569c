// SPDX-License-Identifier: MIT
// Loads nothing itself: it is linked against the shared object that carries the monitor, and
// prints what that object reports.
#include <cstdio>

int plugin_report_code();

int main() {
  std::printf("plugin reported %d\n", plugin_report_code());
  return 0;
}
